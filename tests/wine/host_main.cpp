/*
 * Runs the registered cases against one loaded DLL and turns the outcome into an exit code. Static
 * registrars have linked the cases into a list by the time main walks it, and main judges each
 * case by whether the failure count rose while it ran. Cases reach exports through CallExport,
 * which hands the argument words to an assembly routine and compares the stack movement it
 * measured with the words pushed and with the export table.
 */
#include "tests/wine/host.h"

#include <stdlib.h>

namespace host {

int g_checks = 0;
static int g_failures = 0;
// Null before any registrar runs, since constant initialisation precedes dynamic initialisation,
// so registrars in other source files can append in whatever order they start.
static Case* g_first = nullptr;
static Case* g_last = nullptr;
static HMODULE g_dll = nullptr;
static const char* g_current = "";

void Register(Case* c) {
  if (g_last) g_last->next = c; else g_first = c;
  g_last = c;
}

HMODULE Dll() { return g_dll; }

// Export addresses fetched earlier go stale here; CallExport looks its address up on each call and
// so follows the new handle. After a failed load Dll() returns null.
bool ReloadDll() {
  if (g_dll) FreeLibrary(g_dll);
  g_dll = LoadLibraryA("Zelmor_Dll.dll");
  return g_dll != nullptr;
}

const ExportInfo* FindExport(const char* name) {
  for (int i = 0; i < kExportCount; ++i)
    if (strcmp(kExports[i].name, name) == 0) return &kExports[i];
  return nullptr;
}

void Fail(const char* file, int line, const char* what) {
  ++g_failures;
  printf("FAIL [%s] %s:%d: %s\n", g_current, file, line, what);
  fflush(stdout);
}

// Pushes the words right to left, calls, and measures how far the callee moved
// the stack pointer on return.
extern "C" void HostCallRaw(const void* fn, const uint32_t* words, int count, uint32_t* out,
                            int popDouble);
// The callee must preserve edi and ebx, so the stack pointer saved before the call and the out
// pointer survive it. Two pushed words and a callee ending in "ret 8" give 8, a caller-cleans
// function gives 0. The final leal restores esp from ebp, whatever the callee removed.
asm(R"(
    .text
    .globl _HostCallRaw
_HostCallRaw:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  16(%ebp), %ecx
    movl  12(%ebp), %esi
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%esi,%ecx,4)
    jmp   1b
2:  movl  %esp, %edi
    movl  20(%ebp), %ebx
    call  *8(%ebp)
    movl  %eax, 0(%ebx)
    movl  %edx, 4(%ebx)
    movl  %esp, %ecx
    subl  %edi, %ecx
    movl  %ecx, 8(%ebx)
    cmpl  $0, 24(%ebp)
    je    3f
    fstpl 12(%ebx)
3:  leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");

Result CallExport(const char* name, const Args& args, bool returnsDouble) {
  Result r{0, 0.0};
  const ExportInfo* info = FindExport(name);
  FARPROC fn = GetProcAddress(g_dll, name);
  if (!info || !fn) {
    Fail(__FILE__, __LINE__, name);
    return r;
  }
  // Filled as eax, edx, bytes removed, then the two words of the float64.
  uint32_t out[5] = {0, 0, 0, 0, 0};
  // popDouble: the float64 result is in st(0) and must be popped.
  HostCallRaw(reinterpret_cast<const void*>(fn), args.words, args.count, out, returnsDouble ? 1 : 0);
  uint32_t popped = out[2];
  if (static_cast<int>(popped) != args.count * 4 || static_cast<int>(popped) != info->argBytes) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s removed %u bytes, pushed %d, table says %d", name, popped,
             args.count * 4, info->argBytes);
    Fail(__FILE__, __LINE__, buf);
  }
  r.i32 = static_cast<int32_t>(out[0]);
  if (returnsDouble) memcpy(&r.f64, &out[3], 8);
  return r;
}

static LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
  printf("CRASH [%s]: exception 0x%08lx at %p\n", g_current,
         static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
         info->ExceptionRecord->ExceptionAddress);
  fflush(stdout);
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace host

int main(int argc, char** argv) {
  using namespace host;
  // Under Wine an unhandled fault starts the debugger and the process may still
  // exit 0; this makes a crash fail the run.
  SetUnhandledExceptionFilter(CrashFilter);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

  const char* only = argc > 1 ? argv[1] : nullptr;
  g_dll = LoadLibraryA("Zelmor_Dll.dll");
  if (!g_dll) {
    printf("cannot load Zelmor_Dll.dll (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  int ran = 0, failedCases = 0;
  for (Case* c = g_first; c; c = c->next) {
    // A substring match, so one argument can select a group of cases.
    if (only && !strstr(c->name, only)) continue;
    g_current = c->name;
    int before = g_failures;
    c->fn();
    ++ran;
    if (g_failures != before) ++failedCases;
    printf("%s %s\n", g_failures == before ? "ok  " : "FAIL", c->name);
    fflush(stdout);
  }
  FreeLibrary(g_dll);
  printf("%d passed, %d failed\n", ran - failedCases, failedCases);
  // A filter that matches no case fails the run instead of passing it.
  return failedCases == 0 && ran > 0 ? 0 : 1;
}
