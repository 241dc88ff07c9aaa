// Hostile settings through the real registry: values of every registry type,
// odd and zero byte counts, megabyte values, texts beyond every conversion.
// Each settings-driven export must give its defined result, leave what it
// must not write alone, balance the stack, and close every key it opened.
#include <winternl.h>

#include <string>
#include <vector>

#include "host.h"
#include "host_registry.h"

namespace {

const wchar_t* const kDac = host::kDacKey;
const wchar_t* const kHarmonics = host::kHarmonicsKey;
const wchar_t* const kAdc = host::kAdcKey;

void Clear() { host::ClearSettings(); }
using host::StoreRaw;

void StoreText(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
  host::StoreText(key, name, text.c_str());
}

std::vector<BYTE> Units(const std::wstring& text, bool terminated) {
  std::vector<BYTE> b(reinterpret_cast<const BYTE*>(text.data()),
                      reinterpret_cast<const BYTE*>(text.data() + text.size()));
  if (terminated) b.insert(b.end(), {0, 0});
  return b;
}

double Fundamental() { return host::CallExport("Fmin_Account", host::Args(), true).f64; }

// Channel 1 alone decides the fundamental: channel 2 synchronised.
void SingleChannel() {
  Clear();
  StoreText(kDac, L"Synhro", L"1");
  StoreText(kDac, L"SignalType1", L"0");
}

void ExpectFundamental(const char* label, double expected) {
  const double got = Fundamental();
  ++host::g_checks;
  if (memcmp(&got, &expected, sizeof got) != 0) {
    char what[200];
    snprintf(what, sizeof what, "%s: Fmin_Account %.17g, expected %.17g", label, got, expected);
    host::Fail(__FILE__, __LINE__, what);
  }
}

// Open handles of this process, from the system's handle list (Wine's
// GetProcessHandleCount answers 0).
long OpenHandles() {
  typedef LONG(NTAPI * Query)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  struct Entry { ULONG pid; BYTE type, flags; USHORT handle; PVOID object; ACCESS_MASK access; };
  std::vector<BYTE> buffer(1 << 20);
  for (int tries = 0; tries < 6; ++tries, buffer.resize(buffer.size() * 4)) {
    ULONG got = 0;
    if (query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &got) != 0) continue;
    const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
    const Entry* e = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
    long n = 0;
    for (ULONG i = 0; i < count; ++i) n += e[i].pid == GetCurrentProcessId();
    return n;
  }
  return -1;
}

}  // namespace

// Whatever the registry type, the value's bytes are its text.
WINE_CASE(ReliabilityEveryRegistryTypeReadsAsItsCodeUnits) {
  const std::vector<BYTE> text = Units(L"75", true);
  const struct { const char* label; DWORD type; std::vector<BYTE> bytes; double expected; } cases[] = {
      {"REG_NONE", REG_NONE, text, 75.0},
      {"REG_SZ", REG_SZ, text, 75.0},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, text, 75.0},
      {"REG_BINARY", REG_BINARY, text, 75.0},
      {"REG_DWORD holding the units '7' '5'", REG_DWORD, Units(L"75", false), 75.0},
      {"REG_DWORD 75: the unit 'K', no number", REG_DWORD, {75, 0, 0, 0}, 0.0},
      {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN, Units(L"75", false), 75.0},
      {"REG_MULTI_SZ: the first string", REG_MULTI_SZ, Units(std::wstring(L"75\0" L"20\0", 6), true), 75.0},
      {"REG_QWORD holding '7' '5'", REG_QWORD, Units(std::wstring(L"75\0\0", 4), false), 75.0},
      {"REG_QWORD 1: the unit U+0001", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0.0},
      {"REG_RESOURCE_LIST", REG_RESOURCE_LIST, text, 75.0},
      {"type 0x7FFF", 0x7FFF, text, 75.0},
  };
  for (const auto& c : cases) {
    SingleChannel();
    StoreRaw(kDac, L"SignalF1", c.type, c.bytes.data(), c.bytes.size());
    ExpectFundamental(c.label, c.expected);
  }
  Clear();
}

// A byte count that is odd (the last byte is the low half of a last unit),
// zero (missing: the default) or cut inside the text.
WINE_CASE(ReliabilityOddAndZeroByteCounts) {
  const struct { const char* label; std::vector<BYTE> bytes; double expected; } cases[] = {
      {"0 bytes: the default 50", {}, 50.0},
      {"1 byte '7'", {'7'}, 7.0},
      {"3 bytes '2' 0 '5'", {'2', 0, '5'}, 25.0},
      {"5 bytes: '1' '2' and half a '3'", {'1', 0, '2', 0, '3'}, 123.0},
      {"2 bytes: the empty text, 0", {0, 0}, 0.0},
      {"terminator inside", {'5', 0, 0, 0, '7', 0, 0, 0}, 5.0},
      {"zero high bytes only", {0, '7', 0, '5'}, 0.0},
  };
  for (const auto& c : cases) {
    SingleChannel();
    StoreRaw(kDac, L"SignalF1", REG_SZ, c.bytes.data(), c.bytes.size());
    ExpectFundamental(c.label, c.expected);
  }
  Clear();
}

// Megabyte values read in full: leading zeros, trailing junk, digit runs.
WINE_CASE(ReliabilityMegabyteValues) {
  const size_t kUnits = 512 * 1024;  // 1 MiB of UTF-16
  struct Case { const char* label; std::wstring text; bool terminated; double expected; };
  const Case cases[] = {
      {"25 then a megabyte of letters", L"25" + std::wstring(kUnits, L'x'), true, 25.0},
      {"a megabyte of zeros then 25, no terminator", std::wstring(kUnits, L'0') + L"25", false, 25.0},
      {"1 and a megabyte of zeros: beyond float64", L"1" + std::wstring(kUnits, L'0'), true, 0.1},
      {"a megabyte fraction", L"0." + std::wstring(kUnits, L'0') + L"1", true, 0.0},
      {"a megabyte of digits cancelled by its exponent",
       L"1" + std::wstring(kUnits, L'0') + L"e-524288", true, 1.0},
  };
  for (const Case& c : cases) {
    SingleChannel();
    const std::vector<BYTE> bytes = Units(c.text, c.terminated);
    StoreRaw(kDac, L"SignalF1", REG_SZ, bytes.data(), bytes.size());
    ExpectFundamental(c.label, c.expected);
  }
  // A harmonic whose amplitude is a megabyte of nines takes part (int32 limit).
  SingleChannel();
  StoreText(kDac, L"SignalType1", L"4");
  for (int k = 2; k <= 10; ++k) {
    wchar_t name[16];
    swprintf(name, 16, L"Ch1On%02d", k);
    StoreText(kHarmonics, name, L"0");
  }
  const std::vector<BYTE> nines = Units(std::wstring(kUnits, L'9'), true);
  StoreRaw(kHarmonics, L"Ch1A01", REG_SZ, nines.data(), nines.size());
  StoreText(kHarmonics, L"Ch1F01", L"300");
  ExpectFundamental("harmonic amplitude of a megabyte of nines", 300.0);
  Clear();
}

// Texts beyond every conversion: int32 and float64 overflow and underflow,
// words, hexadecimal, white space.
WINE_CASE(ReliabilityTextsBeyondEveryConversion) {
  const struct { const char* label; const wchar_t* name; const wchar_t* text; double expected; } cases[] = {
      {"frequency 1e309: infinite, no whole fundamental", L"SignalF1", L"1e309", 0.1},
      {"frequency -1e309", L"SignalF1", L"-1e309", 0.1},
      {"frequency 1e-400: 0", L"SignalF1", L"1e-400", 0.0},
      {"frequency 4.9e-324: the smallest subnormal", L"SignalF1", L"4.9e-324", 4.9406564584124654e-324},
      {"frequency 1e20", L"SignalF1", L"99999999999999999999", 1e20},
      {"frequency beyond int32, not whole", L"SignalF1", L"2147483648,5", 2147483648.5},
      {"frequency nan: a word, 0", L"SignalF1", L"nan", 0.0},
      {"frequency inf: a word, 0", L"SignalF1", L"inf", 0.0},
      {"frequency 0x1p3: the leading 0", L"SignalF1", L"0x1p3", 0.0},
      {"frequency with white space and sign", L"SignalF1", L" \t+40", 40.0},
      {"type 4.9 reads 4: empty harmonic sum", L"SignalType1", L"4.9", 7000.0},
      {"type 99999999999: int32 limit, a single waveform", L"SignalType1", L"99999999999", 50.0},
  };
  for (const auto& c : cases) {
    SingleChannel();
    StoreText(kDac, c.name, c.text);
    ExpectFundamental(c.label, c.expected);
  }
  // "Synhro" beyond int32 is not 0: channel 2 stays out (50, not 25 with 75 Hz).
  for (const wchar_t* synhro : {L"99999999999", L"-2147483649", L"2147483648"}) {
    Clear();
    StoreText(kDac, L"Synhro", synhro);
    StoreText(kDac, L"SignalF2", L"75");
    ExpectFundamental("Synhro beyond int32", 50.0);
  }
  Clear();
}

// The synthesis exports under hostile settings: the buffer is written where
// the type says and nowhere else; the snapshot they write reads back as
// unchanged, whatever shape the source values had.
WINE_CASE(ReliabilitySynthesisUnderHostileSettings) {
  std::vector<double> buffer(1010);
  const double kSentinel = -12345.5;
  auto build = [&](const char* name, int32_t length) {
    std::fill(buffer.begin(), buffer.end(), kSentinel);
    CHECK_EQ(host::CallExport(name, host::Args().I(length).P(buffer.data())).i32, 0);
  };
  // A type beyond int32 plays nothing.
  SingleChannel();
  StoreText(kDac, L"SignalType1", L"99999999999");
  StoreText(kDac, L"SignalA1", L"1000");
  build("BuildSignalModelCh1", 1000);
  bool untouched = true;
  for (double v : buffer) untouched = untouched && v == kSentinel;
  CHECK(untouched);

  // A meander whose type, frequency and share are of other registry types.
  SingleChannel();
  const BYTE one[] = {'1', 0, 0, 0};
  StoreRaw(kDac, L"SignalType1", REG_DWORD, one, 4);
  const std::vector<BYTE> f = Units(L"50", false), p = Units(L"180", true);
  StoreRaw(kDac, L"SignalF1", REG_BINARY, f.data(), f.size());
  StoreRaw(kDac, L"SignalP1", REG_EXPAND_SZ, p.data(), p.size());
  StoreText(kDac, L"SignalA1", L"1000,0");
  build("BuildSignalModelCh1", 1000);
  int high = 0, low = 0;
  for (int i = 0; i < 1000; ++i) {
    high += buffer[i] == 1.0 && i <= 500;
    low += buffer[i] == -1.0 && i > 500;
  }
  CHECK_EQ(high, 501);
  CHECK_EQ(low, 499);
  for (int i = 1000; i < 1010; ++i) CHECK_EQ(buffer[i], kSentinel);
  int32_t changed[2] = {0, 0};
  CHECK_EQ(host::CallExport("Detect_New_Signal", host::Args().P(&changed[0]).P(&changed[1])).i32, 0);
  CHECK_EQ(changed[0], 0);
  CHECK_EQ(changed[1], 0);

  // Channel 2 from channel 1's hostile settings, after a megabyte "Synhro".
  const std::vector<BYTE> synhro = Units(L"1" + std::wstring(512 * 1024, L' '), true);
  StoreRaw(kDac, L"Synhro", REG_SZ, synhro.data(), synhro.size());
  build("BuildSignalModelCh2", 1000);
  CHECK_EQ(buffer[0], 1.0);
  CHECK_EQ(buffer[999], -1.0);
  CHECK_EQ(buffer[1000], kSentinel);
  changed[0] = changed[1] = 0;
  host::CallExport("Detect_New_Signal", host::Args().P(&changed[0]).P(&changed[1]));
  CHECK_EQ(changed[0], 0);
  CHECK_EQ(changed[1], 0);
  Clear();
}

// PrepareBuffers with output rates that are no rates: only ProducedCount is
// written and the fundamental is returned.
WINE_CASE(ReliabilityStreamsRefuseHostileRates) {
  const struct { const char* label; const wchar_t* freqRef; const wchar_t* divider; int32_t rate; } cases[] = {
      {"divider 0", L"2000000", L"0", 0},
      {"divider abc", L"2000000", L"abc", 0},
      {"clock beyond int32, divider -1", L"99999999999", L"-1", -2147483647},
      {"negative clock", L"-44100", L"1", -44100},
  };
  for (const auto& c : cases) {
    SingleChannel();
    StoreText(kAdc, L"FreqRef", c.freqRef);
    StoreText(kDac, L"out_freq_div", c.divider);
    int32_t cells[16];
    for (int32_t& v : cells) v = 7;
    // Every output and buffer filled with one pattern that no export writes.
    double doubles[8][4];
    for (auto& row : doubles) for (double& v : row) v = -4242.25;
    int32_t auxOut[4] = {7, 7, 7, 7};
    const double aux[2] = {1.5, 2.5};
    host::Args a;
    a.P(&cells[0]).P(&cells[1]).P(&cells[2]).I(1);
    for (int k = 3; k <= 10; ++k) a.P(&cells[k]);
    a.I(2).P(&cells[11]).P(&cells[12]).P(&cells[13]);
    a.P(doubles[0]).P(doubles[1]).P(auxOut).P(doubles[2]).P(doubles[3]).P(aux).P(doubles[4]).P(doubles[5]).I(0);
    const double result = host::CallExport("PrepareBuffers", a, true).f64;
    CHECK_EQ(result, 50.0);
    CHECK_EQ(cells[2], c.rate);
    bool untouched = auxOut[0] == 7;
    for (int k = 0; k < 14; ++k) untouched = untouched && (k == 2 || cells[k] == 7);
    for (int r = 0; r < 6; ++r) for (double v : doubles[r]) untouched = untouched && v == -4242.25;
    if (!untouched) host::Fail(__FILE__, __LINE__, c.label);
    ++host::g_checks;
  }
  Clear();
}

// Every key a store operation opens is closed again, on the paths of missing
// keys, missing values and values of every shape.
WINE_CASE(ReliabilityEveryOpenedKeyIsClosed) {
  Clear();
  Fundamental();  // the registry's own first handles
  const long before = OpenHandles();
  CHECK(before > 0);
  double buffer[64];
  int32_t changed[2];
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      SingleChannel();
      const BYTE odd[] = {'1', 0, '2'};
      StoreRaw(kDac, L"SignalF1", REG_BINARY, odd, 3);
      StoreRaw(kDac, L"SignalA1", REG_DWORD, odd, 0);
      StoreText(kDac, L"SignalType1", L"4");
    }
    if (round == 2) StoreText(kDac, L"SignalType1", L"3");
    for (int i = 0; i < 20; ++i) {
      Fundamental();
      host::CallExport("BuildSignalModelCh1", host::Args().I(64).P(buffer));
      host::CallExport("BuildSignalModelCh2", host::Args().I(64).P(buffer));
      host::CallExport("Detect_New_Signal", host::Args().P(&changed[0]).P(&changed[1]));
    }
  }
  const long after = OpenHandles();
  CHECK_EQ(after, before);
  Clear();
}
