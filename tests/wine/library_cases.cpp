// The library frame as the host sees it: export table, calling convention,
// version resource, and a load that leaves the registry alone.
#include "tests/wine/host.h"

// Looks each table entry up both ways and expects one address, so a host may bind by either.
// MAKEINTRESOURCEA passes the ordinal as a pointer with a zero high word, which GetProcAddress
// takes as an ordinal rather than a string.
WINE_CASE(EveryExportFoundByNameAndOrdinal) {
  for (int i = 0; i < host::kExportCount; ++i) {
    const host::ExportInfo& e = host::kExports[i];
    FARPROC byName = GetProcAddress(host::Dll(), e.name);
    FARPROC byOrdinal = GetProcAddress(host::Dll(), MAKEINTRESOURCEA(e.ordinal));
    CHECK(byName != nullptr);
    CHECK(byName == byOrdinal);
    // No decorated duplicate such as "TestDll@4" or "_TestDll@4".
    char decorated[64];
    snprintf(decorated, sizeof decorated, "%s@%d", e.name, e.argBytes);
    CHECK(GetProcAddress(host::Dll(), decorated) == nullptr);
    snprintf(decorated, sizeof decorated, "_%s@%d", e.name, e.argBytes);
    CHECK(GetProcAddress(host::Dll(), decorated) == nullptr);
  }
}

// Walks the PE export directory: it must hold exactly the table's names.
WINE_CASE(ExportDirectoryHoldsOnlyThePlainNames) {
  // A module handle is the address the image is mapped at, so the directory's relative addresses
  // need only this base added.
  const BYTE* base = reinterpret_cast<const BYTE*>(host::Dll());
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY* exp =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  CHECK_EQ(static_cast<int>(exp->NumberOfNames), host::kExportCount);
  // This counts address slots, including gaps between ordinals and exports without a name, so
  // either of those would push it above the name count.
  CHECK_EQ(static_cast<int>(exp->NumberOfFunctions), host::kExportCount);
  const DWORD* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  const WORD* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    const char* name = reinterpret_cast<const char*>(base + names[i]);
    const host::ExportInfo* e = host::FindExport(name);
    CHECK(e != nullptr);
    // The stored value is an index into the address table; the public ordinal is that index plus
    // Base. With Base 1, index 0 is ordinal 1. CHECK does not leave the case, hence the guard
    // against a null entry.
    if (e) CHECK_EQ(static_cast<int>(ordinals[i] + exp->Base), e->ordinal);
  }
}

WINE_CASE(TestDllAddsOneAndBalancesTheStack) {
  // The largest int32 must wrap to the smallest, written as a subtraction because 2147483648 does
  // not fit an int literal. The stack balance is checked inside CallExport.
  struct { int32_t in, out; } cases[] = {{0, 1}, {-1, 0}, {2147483647, -2147483647 - 1}, {41, 42}};
  for (auto& c : cases) CHECK_EQ(host::CallExport("TestDll", host::Args().I(c.in)).i32, c.out);
}

namespace {
BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list) {
  WORD* languages = reinterpret_cast<WORD*>(list);
  // Element 0 is the count and the languages follow from element 1. The limit of 7 keeps the last
  // write at index 7 of the caller's eight words, and further languages are dropped.
  if (languages[0] < 7) languages[1 + languages[0]++] = language;
  return TRUE;
}
}  // namespace

WINE_CASE(VersionResource) {
  // Filed under Russian only: the lookup by language finds it, and it is the
  // resource's one language.
  const WORD russian = MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT);
  const LPCSTR versionType = MAKEINTRESOURCEA(16);  // RT_VERSION
  // The sublanguage sits above the low ten bits: 1 * 1024 + 25 = 1049, or 0x0419.
  CHECK_EQ(russian, 1049);
  CHECK(FindResourceExA(host::Dll(), versionType, MAKEINTRESOURCEA(VS_VERSION_INFO),
                        russian) != nullptr);
  WORD languages[8] = {};
  EnumResourceLanguagesA(host::Dll(), versionType, MAKEINTRESOURCEA(VS_VERSION_INFO),
                         CollectLanguage, reinterpret_cast<LONG_PTR>(languages));
  CHECK_EQ(languages[0], 1);
  CHECK_EQ(languages[1], russian);

  char path[MAX_PATH];
  GetModuleFileNameA(host::Dll(), path, sizeof path);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  CHECK(size > 0);
  if (size == 0) return;
  static BYTE data[8192];
  CHECK(size <= sizeof data);
  CHECK(GetFileVersionInfoA(path, 0, size, data));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The query returns pointers into data instead of copies, so the buffer has to outlive fixed, tr
  // and value.
  CHECK(VerQueryValueA(data, "\\", reinterpret_cast<void**>(&fixed), &len));
  if (fixed) {
    CHECK_EQ(fixed->dwFileVersionMS, 0x00010000u);
    CHECK_EQ(fixed->dwFileVersionLS, 0x00000001u);
    CHECK_EQ(fixed->dwProductVersionMS, 0x00010000u);
    CHECK_EQ(fixed->dwProductVersionLS, 0x00000001u);
    CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  }
  struct { WORD lang, codepage; }* tr = nullptr;
  CHECK(VerQueryValueA(data, "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
  if (tr) CHECK_EQ(tr->lang, 1049);
  struct { const char* key; const char* value; } strings[] = {
      {"FileDescription", "Zelmor"}, {"ProductName", "Zelmor Dll"},
      {"InternalName", "Zelmor_Dll.dll"}, {"OriginalFilename", "Zelmor_Dll.dll"},
      {"FileVersion", "1.0.0.1"}, {"ProductVersion", "1.0.0.1"}};
  for (auto& s : strings) {
    char query[128];
    // The block name is language and code page in hexadecimal: 0419 is 1049, and 04b0 is 1200,
    // UTF-16.
    snprintf(query, sizeof query, "\\StringFileInfo\\041904b0\\%s", s.key);
    char* value = nullptr;
    CHECK(VerQueryValueA(data, query, reinterpret_cast<void**>(&value), &len));
    // A missing string has already failed the check above; skipping the comparison lets the
    // remaining keys still be tested.
    if (value) CHECK(strcmp(value, s.value) == 0);
  }
}
