// The platform layer under the settings store: the registry operations the
// store needs (six advapi32 functions), always below HKEY_CURRENT_USER.
// registry_win32.cpp maps them onto advapi32; registry_standin.cpp onto a
// regedit-format text file, so the same store logic runs where no registry
// exists.
#pragma once

#include <stdint.h>

namespace zelmor::registry {

struct Key;  // opaque handle, valid from Open/Create to Close

// Opens an existing key with full access rights; nullptr when no handle results.
Key* OpenKey(const char16_t* path);

// Creates the key, or opens it when it exists; nullptr when no handle results.
Key* CreateKey(const char16_t* path);

// Size in bytes of the value's data, type not asked for. False when the value
// does not exist or the query fails.
bool QueryValueSize(Key* key, const char16_t* name, uint32_t* bytes);

// Reads the value's data into buffer, at most *bytes bytes; *bytes receives the
// count read. False when the read fails: the value vanished, or grew beyond
// *bytes since its size was asked (nothing is then read, as in the registry).
bool QueryValueData(Key* key, const char16_t* name, uint8_t* buffer, uint32_t* bytes);

// Stores data as REG_SZ; bytes counts the terminating zero the caller included.
void SetStringValue(Key* key, const char16_t* name, const char16_t* data, uint32_t bytes);

void FlushKey(Key* key);
void CloseKey(Key* key);

#ifndef _WIN32
// The stand-in's write groups (see WriteGroup in store.h): writes flushed
// between Begin and the matching End land together when the thread's
// outermost group ends, and read back in this process at once.
void BeginWriteGroup();
void EndWriteGroup();

// The stand-in's read scopes (see ReadScope in store.h): between Begin and
// the matching End, the thread's reads share the first one's proof that the
// kept version is the file's, until a write or a flush in this process.
void BeginReadScope();
void EndReadScope();
#endif

}  // namespace zelmor::registry
