// The settings store's own code built for Windows and run against the real
// registry of a throw-away Wine prefix: the same cases the native build runs
// against the stand-in file, plus what only the real registry can show.
// It also loads and unloads the DLL and checks that the registry stayed as
// it was.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/settings/convert_cases.h"
#include "tests/settings/raw_value_cases.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace {

using namespace zelmor::settings;

// Counts conditions evaluated, not cases. CHECK adds to it, and loops that call Fail directly add
// one per entry by hand.
int g_checks = 0;
int g_failures = 0;
// Set by main before each case so that Fail and CrashFilter can say which case was running.
const char* g_case = "";

// Records and prints a failure but does not stop the case. The flush gets the line out before a
// later step can end the process.
void Fail(int line, const char* what) {
  ++g_failures;
  printf("FAIL [%s] line %d: %s\n", g_case, line, what);
  fflush(stdout);
}

// Execution continues after a failed condition, so code that depends on it needs its own test, as
// with the DLL handle below. The condition is evaluated exactly once, so it may be a call with
// effects, such as RegSetValueExW.
#define CHECK(cond)                        \
  do {                                     \
    ++g_checks;                            \
    if (!(cond)) Fail(__LINE__, #cond);    \
  } while (0)

// Reinterprets without copying, as both types are 16-bit code units on Windows. The result lives
// only as long as the original text.
const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
std::u16string Text(const SettingText& t) { return std::u16string(t.data(), t.length()); }
// Stricter than ==: 0.0 and -0.0 differ, while a NaN equals a NaN with the same bits.
bool SameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Every case starts from a registry without the host's settings.
void ClearSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VB and VBA Program Settings\\Zelmor"); }

// Also creates missing parent keys. Returns null on failure; otherwise the caller closes the key.
HKEY Create(const char16_t* path) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, W(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

// Opens instead of creating, so the test itself cannot bring the key into being.
bool KeyExists(const char16_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, W(path), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Writes the whole table first and reads it back in a second pass, after closing its own handle.
// An entry's size must not exceed the 32-byte buffer.
void RawValuesReadAsTheirCodeUnits() {
  HKEY key = Create(kDacKey);
  CHECK(key != nullptr);
  for (const auto& c : cases::kRawValueCases) {
    // Nonzero bytes after the data, so the registry cannot quietly count a
    // terminator the value does not have.
    BYTE data[32];
    memset(data, 0xFF, sizeof data);
    memcpy(data, c.bytes, c.size);
    CHECK(RegSetValueExW(key, W(c.name), 0, c.type, data, c.size) == ERROR_SUCCESS);
  }
  RegCloseKey(key);
  for (const auto& c : cases::kRawValueCases) {
    const std::u16string got = Text(ReadSetting(kDacKey, c.name, u"default"));
    // A null text in the table means the store is expected to reject the value and hand back the
    // default.
    const std::u16string want = c.text ? c.text : u"default";
    if (got != want) {
      char what[160];
      snprintf(what, sizeof what, "value %s read as '%s'", Narrow(c.name).c_str(), Narrow(got).c_str());
      Fail(__LINE__, what);
    }
    ++g_checks;
  }
  // The empty string is stored, so both converters give 0, not the default.
  CHECK(ReadSettingInt(kDacKey, u"EmptyString", u"9") == 0);
  CHECK(SameBits(ReadSettingReal(kDacKey, u"EmptyString", u"9"), 0.0));
  // A value that exists with no bytes at all counts as missing, so the default 9 is converted
  // instead.
  CHECK(ReadSettingInt(kDacKey, u"ZeroBytes", u"9") == 9);
  CHECK(ReadSettingReal(kDacKey, u"Missing", u"50") == 50.0);
  CHECK(ReadSettingReal(kHarmonicsKey, u"Ch1F01", u"50") == 50.0);  // key absent
  CHECK(ReadSettingInt(kDacKey, u"Dword", u"9") == 0);               // "AB"
}

void DefaultIsTheCallersOwnText() {
  const char16_t* fallback = u"1,5";
  SettingText t = ReadSetting(kDacKey, u"Missing", fallback);
  // Compares pointers, not text: the result refers to the caller's buffer, which must therefore
  // outlive it.
  CHECK(t.data() == fallback);
  CHECK(Text(t) == u"1,5");
  // The default keeps its comma, and conversion stops there, so "1,5" gives 1. A stored comma is
  // read as a point instead, as the "0,5" check in the next case shows.
  CHECK(ReadSettingReal(kDacKey, u"Missing", fallback) == 1.0);
}

void WritesStoreTerminatedStrings() {
  WriteSetting(kSnapshotKey, u"Abc", u"abc");
  HKEY key = nullptr;
  CHECK(RegOpenKeyExW(HKEY_CURRENT_USER, W(kSnapshotKey), 0, KEY_READ, &key) == ERROR_SUCCESS);
  // Passed in as the buffer's capacity, and comes back as the number of bytes stored.
  DWORD type = 0, size = sizeof(BYTE) * 64;
  BYTE data[64];
  // A nonzero fill, so the zeros compared below must come from the registry.
  memset(data, 0xEE, sizeof data);
  CHECK(RegQueryValueExW(key, L"Abc", nullptr, &type, data, &size) == ERROR_SUCCESS);
  CHECK(type == REG_SZ);
  // Three letters and the terminator, two bytes each.
  CHECK(size == 8);
  const BYTE expected[8] = {'a', 0, 'b', 0, 'c', 0, 0, 0};
  CHECK(memcmp(data, expected, 8) == 0);
  RegCloseKey(key);

  WriteSetting(kSnapshotKey, u"SignalF1", u"0,5");
  CHECK(Text(ReadSetting(kSnapshotKey, u"SignalF1", u"x")) == u"0.5");
  CHECK(ReadSettingReal(kSnapshotKey, u"SignalF1", u"x") == 0.5);
  WriteSetting(kSnapshotKey, u"Empty", u"");
  CHECK(Text(ReadSetting(kSnapshotKey, u"Empty", u"x")) == u"");
}

// The null calls must come first, while the key is still absent; the last write shows that the
// same key does appear for valid arguments.
void AbsentNameOrTextWritesNothing() {
  WriteSetting(kSnapshotKey, u"A", nullptr);
  CHECK(!KeyExists(kSnapshotKey));
  WriteSetting(kSnapshotKey, nullptr, u"1");
  CHECK(!KeyExists(kSnapshotKey));
  WriteSetting(kSnapshotKey, u"A", u"1");
  CHECK(KeyExists(kSnapshotKey));
}

void NamesMatchWithoutRegardToCase() {
  WriteSetting(kDacKey, u"\u0427\u0430\u0441\u0442\u043E\u0442\u0430", u"7");  // Частота
  WriteSetting(kDacKey, u"SignalType1", u"3");
  CHECK(ReadSettingInt(u"SOFTWARE\\vb and vba program settings\\ZELMOR\\set\\dac",
                       u"\u0447\u0430\u0441\u0442\u043E\u0442\u0430", u"0") == 7);  // частота
  // Cyrillic letters need Unicode case matching; folding ASCII alone would find SIGNALTYPE1 but
  // not this name.
  CHECK(ReadSettingInt(kDacKey, u"\u0427\u0410\u0421\u0422\u041E\u0422\u0410", u"0") == 7);  // ЧАСТОТА
  CHECK(ReadSettingInt(kDacKey, u"SIGNALTYPE1", u"0") == 3);
}

void HugeValueReadsWhole() {
  // 1,048,576 code units, about 2 MB, so a fixed-size read buffer would show up as a shorter
  // length.
  std::u16string big(1 << 20, u'7');
  big[3] = u',';
  WriteSetting(kDacKey, u"Big", big.c_str());
  SettingText t = ReadSetting(kDacKey, u"Big", u"");
  CHECK(t.length() == big.size());
  CHECK(t.length() > 3 && t.data()[3] == u'.');
}

void ConversionsMatchTheNativeBuild() {
  for (const auto& c : cases::kIntCases) {
    const std::u16string_view text(c.text);
    if (TextToInt32(text.data(), text.size()) != c.value) Fail(__LINE__, Narrow(text).c_str());
    ++g_checks;
  }
  for (const auto& c : cases::kRealCases) {
    const std::u16string_view text(c.text);
    if (!SameBits(TextToReal(text.data(), text.size()), c.value)) Fail(__LINE__, Narrow(text).c_str());
    ++g_checks;
  }
  for (const auto& [text, value] : cases::LongRealCases()) CHECK(SameBits(TextToReal(text.data(), text.size()), value));
  // Through the registry as well: the host's text, converted on read.
  WriteSetting(kDacKey, u"Real", u" -12,5e-1x");
  // The leading space is skipped, the comma becomes a point and the x ends the number: -12.5e-1 is
  // -1.25.
  CHECK(ReadSettingReal(kDacKey, u"Real", u"0") == -1.25);
  WriteSetting(kDacKey, u"Int", u"99999999999");
  // Too large for 32 bits, so the result is held at the maximum rather than wrapping.
  CHECK(ReadSettingInt(kDacKey, u"Int", u"0") == 2147483647);
}

// A textual dump of a registry tree: every key, value name, type and byte.
void Dump(HKEY key, const std::wstring& path, std::string* out) {
  DWORD index = 0;
  while (true) {
    wchar_t name[16384];
    DWORD nameLength = 16384, type = 0, size = 0;
    // With no data buffer, this call reports only the name, type and byte count, which sizes the
    // buffer for the second call.
    LONG r = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) break;
    std::string data(size, '\0');
    // The first call replaced the capacity with the name's length, so it has to be restored.
    nameLength = 16384;
    RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    out->append(reinterpret_cast<const char*>(path.data()), path.size() * 2);
    out->append(reinterpret_cast<const char*>(name), nameLength * 2);
    out->append(reinterpret_cast<const char*>(&type), sizeof type);
    out->append(data, 0, size);
    ++index;
  }
  for (index = 0;; ++index) {
    wchar_t name[256];
    DWORD nameLength = 256;
    if (RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    // Moving on still advances the index, so one key that cannot be opened does not end the
    // enumeration.
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    Dump(sub, path + L"\\" + name, out);
    RegCloseKey(sub);
  }
}

// Stores a setting first so the dump has host data in it. Round 0 only loads and unloads; round 1
// also calls an export in between.
void LoadingAndUnloadingTheDllChangesNothing() {
  WriteSetting(kDacKey, u"SignalF1", u"50");
  std::string before, after;
  Dump(HKEY_CURRENT_USER, L"HKCU", &before);
  for (int round = 0; round < 2; ++round) {
    HMODULE dll = LoadLibraryA("Zelmor_Dll.dll");
    CHECK(dll != nullptr);
    if (!dll) return;
    if (round == 1) {
      typedef int32_t(__stdcall * TestDllFn)(int32_t);
      auto fn = reinterpret_cast<TestDllFn>(reinterpret_cast<void*>(GetProcAddress(dll, "TestDll")));
      // The null test comes first, so a missing export fails the check instead of crashing.
      CHECK(fn && fn(41) == 42);
    }
    CHECK(FreeLibrary(dll));
  }
  Dump(HKEY_CURRENT_USER, L"HKCU", &after);
  // Two empty dumps would also compare equal, so this proves something was read.
  CHECK(before.size() > 0);
  CHECK(before == after);
}

struct Case {
  const char* name;
  void (*fn)();
};

// Cases do not depend on this order, because main clears the settings around each one.
const Case kCases[] = {
    {"RawValuesReadAsTheirCodeUnits", RawValuesReadAsTheirCodeUnits},
    {"DefaultIsTheCallersOwnText", DefaultIsTheCallersOwnText},
    {"WritesStoreTerminatedStrings", WritesStoreTerminatedStrings},
    {"AbsentNameOrTextWritesNothing", AbsentNameOrTextWritesNothing},
    {"NamesMatchWithoutRegardToCase", NamesMatchWithoutRegardToCase},
    {"HugeValueReadsWhole", HugeValueReadsWhole},
    {"ConversionsMatchTheNativeBuild", ConversionsMatchTheNativeBuild},
    {"LoadingAndUnloadingTheDllChangesNothing", LoadingAndUnloadingTheDllChangesNothing},
};

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
  printf("CRASH [%s]: exception 0x%08lx\n", g_case,
         static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  fflush(stdout);
  // Exit code 3 tells a crash from failed checks, which give 1. The return below is never reached.
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  // Under Wine a fault would start the debugger and may still exit 0.
  SetUnhandledExceptionFilter(CrashFilter);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // An optional argument selects the cases whose names contain it, with case significant.
  const char* only = argc > 1 ? argv[1] : nullptr;
  int ran = 0, failed = 0;
  for (const Case& c : kCases) {
    if (only && !strstr(c.name, only)) continue;
    g_case = c.name;
    ClearSettings();
    // Failures accumulate over the run, so a case is judged by whether the count grew while it
    // ran.
    const int before = g_failures;
    c.fn();
    ClearSettings();
    ++ran;
    if (g_failures != before) ++failed;
    printf("%s %s\n", g_failures == before ? "ok  " : "FAIL", c.name);
    fflush(stdout);
  }
  printf("%d passed, %d failed (%d checks)\n", ran - failed, failed, g_checks);
  // Requires at least one case to have run, so a filter that matches nothing does not pass.
  return failed == 0 && ran > 0 ? 0 : 1;
}
