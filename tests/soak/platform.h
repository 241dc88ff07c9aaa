// What the soak needs of the platform: the library, the host's settings (as
// the host application writes them, any registry type and any bytes), and
// the process's count of open handles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tests/soak/api.h"

namespace zelmor::soak {

// Loads the library and fills the table; false (with a message printed) when
// the library or one of its exports is missing.
bool LoadLibraryApi(Api* api);

// Removes every setting below the host's settings root, snapshot included.
void ClearSettings();

// Stores a value under a key below HKEY_CURRENT_USER, exactly these bytes and
// this registry type (REG_SZ = 1, REG_DWORD = 4, ...).
void StoreValue(const char16_t* keyPath, const char16_t* name, uint32_t type, const void* data,
                uint32_t bytes);

// Open handles of the process (files on Linux; kernel objects on Windows),
// and a second reading where the platform has one (-1 otherwise).
long HandleCount();
long HandleCountOther();

double Seconds();

}  // namespace zelmor::soak
