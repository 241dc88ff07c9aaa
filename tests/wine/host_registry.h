// The host application's side of the registry for the Wine cases: the keys
// it keeps its settings under, and how it stores them. Cases share the
// prefix's registry, so each starts from ClearSettings().
#pragma once

#include <windows.h>

#include <string.h>
#include <wchar.h>

#include <vector>

#include "tests/wine/host.h"

namespace host {

inline const wchar_t kSetKey[] = L"Software\\VB and VBA Program Settings\\Zelmor\\Set";
inline const wchar_t kDacKey[] = L"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC";
inline const wchar_t kHarmonicsKey[] =
    L"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC\\Garmonics";
inline const wchar_t kSnapshotKey[] = L"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC\\Set";
inline const wchar_t kAdcKey[] = L"Software\\VB and VBA Program Settings\\Zelmor\\Set\\ADC";

inline void ClearSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, kSetKey); }

// Exactly these bytes of the given type. RegSetValueExW supplies a missing
// REG_SZ terminator when the next bytes in memory are zero, so the copy is
// followed by non-zero bytes that it must not pick up.
inline void StoreRaw(const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
                     size_t bytes) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                      nullptr) != ERROR_SUCCESS) {
    Fail(__FILE__, __LINE__, "cannot create a settings key");
    return;
  }
  std::vector<BYTE> copy(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
  copy.insert(copy.end(), 4, 0xFF);
  CHECK(RegSetValueExW(h, name, 0, type, copy.data(), static_cast<DWORD>(bytes)) == ERROR_SUCCESS);
  RegCloseKey(h);
}

// A REG_SZ text with its terminator, as the host's settings code stores it.
inline void StoreText(const wchar_t* key, const wchar_t* name, const wchar_t* text) {
  StoreRaw(key, name, REG_SZ, text, (wcslen(text) + 1) * sizeof(wchar_t));
}

}  // namespace host
