// The registry layer on Windows: advapi32 below HKEY_CURRENT_USER. On Windows
// char16_t and wchar_t are both UTF-16 code units, so texts pass unchanged.
#include <windows.h>

#include "settings/registry.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

namespace zelmor::registry {

namespace {

inline HKEY Handle(Key* key) { return reinterpret_cast<HKEY>(key); }
inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

// Full access rights, not read-only ones: a key the user may not open with
// full access counts as absent, as the host's own settings code sees it.
Key* OpenKey(const char16_t* path) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(path), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
    return nullptr;
  return reinterpret_cast<Key*>(handle);
}

Key* CreateKey(const char16_t* path) {
  if (!path) return nullptr;
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, Wide(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return reinterpret_cast<Key*>(handle);
}

// The type is not asked for: a value of any type is read as its bytes.
bool QueryValueSize(Key* key, const char16_t* name, uint32_t* bytes) {
  DWORD size = 0;
  if (RegQueryValueExW(Handle(key), Wide(name), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return false;
  *bytes = size;
  return true;
}

bool QueryValueData(Key* key, const char16_t* name, uint8_t* buffer, uint32_t* bytes) {
  DWORD size = *bytes;
  if (RegQueryValueExW(Handle(key), Wide(name), nullptr, nullptr, buffer, &size) != ERROR_SUCCESS)
    return false;
  *bytes = size;
  return true;
}

void SetStringValue(Key* key, const char16_t* name, const char16_t* data, uint32_t bytes) {
  RegSetValueExW(Handle(key), Wide(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(data), bytes);
}

void FlushKey(Key* key) { RegFlushKey(Handle(key)); }

void CloseKey(Key* key) { RegCloseKey(Handle(key)); }

}  // namespace zelmor::registry
