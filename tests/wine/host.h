// A small test host that loads the real Zelmor_Dll.dll the way the host
// application does (LoadLibrary, GetProcAddress) and calls its exports.
//
// Cases register themselves with WINE_CASE; each module keeps its cases in a
// file of its own (tests/wine/<module>_cases.cpp). Every call goes through
// CallExport, which pushes the arguments itself and checks that the export
// removed exactly the argument bytes of the export table.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace host {

struct ExportInfo {
  const char* name;
  int ordinal;
  int argBytes;
};

// The export table as the module-definition file states it (generated).
extern const ExportInfo kExports[];
extern const int kExportCount;

HMODULE Dll();
// Unloads the DLL and loads it afresh, as a host may; what the DLL reads once
// per load is then read again. False when it cannot be loaded.
bool ReloadDll();
const ExportInfo* FindExport(const char* name);

// One argument as pushed on the stack: 4-byte words. A double takes two.
struct Args {
  uint32_t words[64];
  int count = 0;
  Args& I(int32_t v) { words[count++] = static_cast<uint32_t>(v); return *this; }
  Args& F(float v) { uint32_t w; memcpy(&w, &v, 4); words[count++] = w; return *this; }
  Args& D(double v) { uint32_t w[2]; memcpy(w, &v, 8); words[count++] = w[0]; words[count++] = w[1]; return *this; }
  Args& P(const void* p) { words[count++] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); return *this; }
};

struct Result {
  int32_t i32;    // eax
  double f64;     // st(0), for the two exports that return a float64
};

// Calls the export by name with the arguments; records a failure when the
// export removed other than args.count * 4 bytes or other than the table's.
Result CallExport(const char* name, const Args& args, bool returnsDouble = false);

// Failure bookkeeping.
void Fail(const char* file, int line, const char* what);
extern int g_checks;

struct Case {
  const char* name;
  void (*fn)();
  Case* next;
};
void Register(Case* c);

struct Registrar {
  Registrar(Case* c) { Register(c); }
};

}  // namespace host

#define WINE_CASE(id)                                                  \
  static void id();                                                    \
  static host::Case id##_case = {#id, id, nullptr};                    \
  static host::Registrar id##_registrar(&id##_case);                   \
  static void id()

#define CHECK(cond)                                                    \
  do {                                                                 \
    ++host::g_checks;                                                  \
    if (!(cond)) host::Fail(__FILE__, __LINE__, #cond);                \
  } while (0)

#define CHECK_EQ(a, b)                                                 \
  do {                                                                 \
    ++host::g_checks;                                                  \
    if (!((a) == (b))) {                                               \
      char buf_[256];                                                  \
      snprintf(buf_, sizeof buf_, "%s == %s (%.17g vs %.17g)", #a, #b, \
               static_cast<double>(a), static_cast<double>(b));        \
      host::Fail(__FILE__, __LINE__, buf_);                            \
    }                                                                  \
  } while (0)
