// The soak's platform on Linux: libZelmor_Dll.so loaded with dlopen, so that
// the calls go to the shared object itself, and the host's settings written
// into the stand-in registry file as the host application would store them.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tests/soak/platform.h"
#include "settings/catalogue.h"
#include "settings/regfile.h"

namespace zelmor::soak {

namespace {

std::string RegistryFile() {
  const char* path = getenv("ZELMOR_REGISTRY_FILE");
  // An unset variable becomes an empty name, which ClearSettings checks for before it removes
  // anything.
  return path ? path : "";
}

std::u16string FullPath(const char16_t* key) {
  // The registry file names keys from the root down, while callers pass the path below
  // HKEY_CURRENT_USER.
  return std::u16string(regfile::kCurrentUserRoot) + u"\\" + key;
}

}  // namespace

bool LoadLibraryApi(Api* api) {
  const char* path = getenv("ZELMOR_SOAK_LIBRARY");
  // RTLD_NOW resolves the library's references at load time, so an unresolved one fails here and
  // not in the middle of a run. RTLD_LOCAL keeps its symbols out of the lookup for other objects.
  void* lib = dlopen(path ? path : "libZelmor_Dll.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load the library: %s\n", dlerror());
    return false;
  }
#define ZELMOR_SOAK_LOAD(name)                                               \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name));      \
  if (!api->name) {                                                          \
    fprintf(stderr, "the library has no export %s\n", #name);               \
    return false;                                                            \
  }
  ZELMOR_SOAK_EXPORTS(ZELMOR_SOAK_LOAD)
#undef ZELMOR_SOAK_LOAD
  return true;
}

void ClearSettings() {
  const std::string file = RegistryFile();
  if (file.empty()) abort();
  // A file that does not exist yet is already the cleared state, so the result is not checked.
  remove(file.c_str());
}

void StoreValue(const char16_t* keyPath, const char16_t* name, uint32_t type, const void* data,
                uint32_t bytes) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  // Takes exactly the given bytes and adds no terminator, which the hostile cases rely on.
  regfile::Value value{name, type, std::vector<uint8_t>(b, b + bytes)};
  std::string error;
  if (!regfile::UpdateFile(
          RegistryFile(), [&](regfile::Document& d) { return d.Set(FullPath(keyPath), value); },
          &error)) {
    fprintf(stderr, "cannot store a setting: %s\n", error.c_str());
    abort();
  }
}

long HandleCount() {
  long n = 0;
  // Each entry is one open descriptor, and the test for a leading dot skips "." and "..". The
  // count is 0 when the directory cannot be opened.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    --n;  // the directory stream itself
  }
  return n;
}

long HandleCountOther() { return -1; }

double Seconds() {
  // A monotonic clock has no meaningful zero, so only differences between two readings count;
  // changes to the system time do not disturb them.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace zelmor::soak
