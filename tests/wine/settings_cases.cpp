// The settings store inside the real DLL, seen through Fmin_Account: with
// channel 2 synchronised it returns channel 1's frequency as the store read
// it, default "50" included, so each stored shape of "SignalF1" shows what
// the store made of it.
#include "tests/wine/host.h"

namespace {

const wchar_t kZelmor[] = L"Software\\VB and VBA Program Settings\\Zelmor";
const wchar_t kDac[] = L"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC";

void Clear() { RegDeleteTreeW(HKEY_CURRENT_USER, kZelmor); }

void Store(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, kDac, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  CHECK(key != nullptr);
  if (!key) return;
  CHECK(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS);
  RegCloseKey(key);
}

void StoreText(const wchar_t* name, const wchar_t* text) {
  Store(name, REG_SZ, text, static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
}

double Fundamental() { return host::CallExport("Fmin_Account", host::Args(), true).f64; }

}  // namespace

WINE_CASE(StoreReadsEveryShapeOfAStoredValue) {
  const struct {
    const wchar_t* label;
    DWORD type;
    BYTE bytes[12];
    DWORD size;
    double fundamental;
  } cases[] = {
      {L"comma text", REG_SZ, {'1', 0, '2', 0, ',', 0, '5', 0, 0, 0}, 10, 12.5},
      {L"empty text: stored, so 0", REG_SZ, {0, 0}, 2, 0.0},
      {L"zero bytes: the default", REG_SZ, {}, 0, 50.0},
      {L"dword read as its code units '2' '5'", REG_DWORD, {'2', 0, '5', 0}, 4, 25.0},
      {L"no terminator", REG_SZ, {'7', 0, '5', 0}, 4, 75.0},
      {L"binary, odd byte count", REG_BINARY, {'4', 0, '0'}, 3, 40.0},
  };
  for (const auto& c : cases) {
    Clear();
    StoreText(L"Synhro", L"1");
    // Nonzero after the data, so the registry cannot supply a terminator.
    BYTE data[16];
    memset(data, 0xFF, sizeof data);
    memcpy(data, c.bytes, c.size);
    Store(L"SignalF1", c.type, data, c.size);
    const double got = Fundamental();
    if (got != c.fundamental) {
      char what[160];
      snprintf(what, sizeof what, "%ls: %.17g, expected %.17g", c.label, got, c.fundamental);
      host::Fail(__FILE__, __LINE__, what);
    }
    ++host::g_checks;
  }
  Clear();
}

WINE_CASE(StoreFindsNamesWithoutRegardToCase) {
  Clear();
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\vb and vba program settings\\ZELMOR\\set\\dac", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  CHECK(key != nullptr);
  if (key) {
    RegSetValueExW(key, L"SYNHRO", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 4);
    RegSetValueExW(key, L"signalf1", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"30"), 6);
    RegCloseKey(key);
  }
  CHECK_EQ(Fundamental(), 30.0);
  Clear();
  CHECK_EQ(Fundamental(), 50.0);  // nothing stored: both channels at the default 50 Hz
}
