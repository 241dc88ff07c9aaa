// Leaks the sanitizer builds of the command do not report: caches the font
// and drawing libraries keep for the life of the process, by their design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libfreetype.so\n";
}

// Quiet about the suppressions themselves: the command's standard error is
// part of what its tests compare.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
