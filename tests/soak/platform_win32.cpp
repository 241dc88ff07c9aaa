// The soak's platform on Windows: the real DLL loaded the way the host loads
// it, settings stored with the registry API as the host application stores
// them, and handle counts from the system.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/soak/platform.h"
#include "settings/catalogue.h"

namespace zelmor::soak {

namespace {

const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

// NtQuerySystemInformation(SystemHandleInformation): Wine answers it where
// GetProcessHandleCount only returns 0.
struct HandleEntry {
  ULONG pid;
  BYTE type;
  BYTE flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};
typedef LONG(NTAPI* QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

bool LoadLibraryApi(Api* api) {
  HMODULE dll = LoadLibraryA("Zelmor_Dll.dll");
  if (!dll) {
    fprintf(stderr, "cannot load Zelmor_Dll.dll (error %lu)\n", GetLastError());
    return false;
  }
#define ZELMOR_SOAK_LOAD(name)                                                       \
  api->name = reinterpret_cast<decltype(api->name)>(                                 \
      reinterpret_cast<void*>(GetProcAddress(dll, #name)));                          \
  if (!api->name) {                                                                  \
    fprintf(stderr, "the DLL has no export %s\n", #name);                           \
    return false;                                                                    \
  }
  ZELMOR_SOAK_EXPORTS(ZELMOR_SOAK_LOAD)
#undef ZELMOR_SOAK_LOAD
  return true;
}

void ClearSettings() {
  RegDeleteTreeW(HKEY_CURRENT_USER, W(settings::kSettingsRoot));
}

void StoreValue(const char16_t* keyPath, const char16_t* name, uint32_t type, const void* data,
                uint32_t bytes) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, W(keyPath), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    abort();
  // RegSetValueExW supplies a missing REG_SZ terminator when the next bytes
  // in memory are zero: non-zero bytes after the data keep exactly these.
  std::vector<BYTE> copy(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
  copy.insert(copy.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  if (RegSetValueExW(key, W(name), 0, type, copy.data(), bytes) != ERROR_SUCCESS) abort();
  RegCloseKey(key);
}

long HandleCount() {
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<BYTE> buffer(1 << 20);
  ULONG returned = 0;
  for (int tries = 0; tries < 6; ++tries) {
    LONG status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
    if (status == 0) {
      const HandleTable* table = reinterpret_cast<const HandleTable*>(buffer.data());
      long n = 0;
      const DWORD me = GetCurrentProcessId();
      for (ULONG i = 0; i < table->count; ++i) n += table->entries[i].pid == me;
      return n;
    }
    buffer.resize(buffer.size() * 4);
  }
  return -1;
}

long HandleCountOther() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<long>(n) : -1;
}

double Seconds() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace zelmor::soak
