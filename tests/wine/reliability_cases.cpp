// Hostile settings through the real registry: values of every registry type,
// odd and zero byte counts, megabyte values, texts beyond every conversion.
// Each settings-driven export must give its defined result, leave what it
// must not write alone, balance the stack, and close every key it opened.
// Last, every export's results whatever the caller's x87 control word.
#include <winternl.h>

#include <string>
#include <vector>

#include "tests/wine/host.h"
#include "tests/wine/host_registry.h"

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

// The caller's x87 control word. Each probe calls one export (or a few that
// work together) on fixed inputs and digests every result it writes, leaving
// out only what flows from the C runtime's sine, cosine and arc tangent, which
// follow the caller's precision as the host's own runtime does: sine-based
// synthesis, the FFT's twiddles beyond the first stage, and phases.
namespace {

struct Digest {
  uint64_t h = 1469598103934665603ull;
  Digest& Add(const void* data, size_t bytes) {
    const BYTE* p = static_cast<const BYTE*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return *this;
  }
  template <typename T>
  Digest& Add(const T& value) { return Add(&value, sizeof value); }
};

// A probe must reach the arithmetic, not a refusal or an early return.
int32_t Done(const char* what, int32_t status) {
  ++host::g_checks;
  if (status != 0) {
    char message[96];
    snprintf(message, sizeof message, "%s returned %d", what, status);
    host::Fail(__FILE__, __LINE__, message);
  }
  return status;
}

uint64_t ProbeTestDll() {
  Digest d;
  for (int32_t v : {41, 2147483647}) d.Add(host::CallExport("TestDll", host::Args().I(v)).i32);
  return d.h;
}

// Long decimal texts, where a conversion at the caller's precision would be
// an ulp off, read through Fmin_Account (a single frequency is its own
// fundamental).
uint64_t ProbeTextsToReals() {
  const wchar_t* const texts[] = {
      L"6599414263598621e5", L"9007199254740993",        L"1.7976931348623157e308",
      L"2.2250738585072011e-308", L"4.9406564584124654e-324", L"0,1",
      L"123456789012345678901234567890", L"89255e-22", L"3.14159265358979323846264338"};
  Digest d;
  for (const wchar_t* text : texts) {
    SingleChannel();
    StoreText(kDac, L"SignalF1", text);
    d.Add(Fundamental());
  }
  SingleChannel();
  StoreText(kDac, L"SignalF1", L"6599414263598621e5");
  ExpectFundamental("6599414263598621e5", 6599414263598621e5);
  return d.h;
}

// Meander, saw and noise (one thread each, so rand starts afresh), then
// change detection on the snapshot they left.
uint64_t ProbeSynthesis() {
  static double buffer[2003];
  Digest d;
  for (const wchar_t* type : {L"1", L"2", L"3"}) {
    Clear();
    StoreText(kDac, L"SignalType1", type);
    StoreText(kDac, L"SignalF1", L"150,3");
    StoreText(kDac, L"SignalA1", L"1234,5");
    StoreText(kDac, L"SignalS1", L"-0,3");
    StoreText(kDac, L"SignalP1", L"100,7");
    StoreText(kDac, L"SignalF2", L"50,1");
    d.Add(Fundamental());
    host::CallExport("BuildSignalModelCh1", host::Args().I(2003).P(buffer));
    d.Add(buffer);
    StoreText(kDac, L"SignalType2", type);
    StoreText(kDac, L"SignalA2", L"333,3");
    StoreText(kDac, L"SignalP2", L"45,5");
    host::CallExport("BuildSignalModelCh2", host::Args().I(2003).P(buffer));
    d.Add(buffer);
    StoreText(kDac, L"SignalA1", L"1000");
    int32_t changed[2] = {7, 7};
    host::CallExport("Detect_New_Signal", host::Args().P(&changed[0]).P(&changed[1]));
    d.Add(changed);
  }
  Clear();
  return d.h;
}

// A ramp rebuild of a meander and a saw over three calls: fades, repeats,
// copies.
uint64_t ProbeStreams() {
  Clear();
  StoreText(kAdc, L"FreqRef", L"406");  // 203 samples per call
  StoreText(kDac, L"out_freq_div", L"2");
  StoreText(kDac, L"TimeUpDown", L"100");  // a fade span of 20
  StoreText(kDac, L"SignalType1", L"1");
  StoreText(kDac, L"SignalF1", L"100");
  StoreText(kDac, L"SignalA1", L"777,7");
  StoreText(kDac, L"SignalP1", L"133");
  StoreText(kDac, L"SignalType2", L"2");
  StoreText(kDac, L"SignalF2", L"50");
  StoreText(kDac, L"SignalA2", L"1500,3");
  StoreText(kDac, L"SignalP2", L"300");
  struct Cells {
    int32_t request[2] = {1, 1}, fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
    int32_t length[2] = {0, 0}, position[2] = {0, 0}, produced = 0, auxPosition = 0;
  } c;
  static double out[2][203], period[2][64], saved[2][64];
  static int32_t auxOut[203];
  // The first boundary plays the buffer as the host left it: start each run alike.
  memset(out, 0, sizeof out);
  memset(period, 0, sizeof period);
  memset(saved, 0, sizeof saved);
  memset(auxOut, 0, sizeof auxOut);
  const double auxTable[3] = {1.9, -1.9, 2.5};
  Digest d;
  for (int call = 0; call < 3; ++call) {
    host::Args a;
    a.P(&c.request[0]).P(&c.request[1]).P(&c.produced).I(1).P(&c.fadedOut[0]).P(&c.fadedOut[1])
        .P(&c.fadedIn[0]).P(&c.fadedIn[1]).P(&c.restored[0]).P(&c.restored[1]).P(&c.length[0])
        .P(&c.length[1]).I(3).P(&c.position[0]).P(&c.position[1]).P(&c.auxPosition).P(out[0])
        .P(out[1]).P(auxOut).P(period[0]).P(period[1]).P(auxTable).P(saved[0]).P(saved[1]).I(0);
    d.Add(host::CallExport("PrepareBuffers", a, true).f64);
    d.Add(c).Add(out).Add(auxOut).Add(period).Add(saved);
  }
  Clear();
  return d.h;
}

// Two acquired channels of 64 frames with fractions that round in float.
struct AcquisitionBlock {
  float samples[128];
  int32_t on[32] = {}, type[32] = {}, impellerType[32] = {}, range[32] = {}, flags[32] = {};
  float scale[32], offset[32], dc[32] = {}, given[32];
  AcquisitionBlock() {
    for (int f = 0; f < 64; ++f) {
      samples[2 * f] = static_cast<float>(f % 9) * 1.37f - 3.1f;
      samples[2 * f + 1] = ((f % 16) < 8 ? 0.1f : 900.3f) + static_cast<float>(f % 5) * 0.77f;
    }
    on[0] = on[1] = 1;
    flags[1] = 1;
    type[1] = 3;  // the revolution marker
    impellerType[1] = 12;
    for (int i = 0; i < 32; ++i) {
      scale[i] = 1.3f;
      offset[i] = 0.7f;
      given[i] = 33.3f;
    }
    dc[1] = 1.75f;
  }
};

uint64_t ProbeAcquisition() {
  static AcquisitionBlock b;
  Digest d;
  // Account_Signal_Values: the eight statistics and the overload byte.
  float stats[8][32] = {};
  uint8_t overload = 0;
  host::Args s;
  s.I(1).I(128).P(b.samples).I(2).P(b.on).P(b.type).P(b.range).P(b.scale).P(b.offset).I(1).I(1)
      .I(37).D(3.3).D(97.1);
  for (auto& row : stats) s.P(row);
  s.P(&overload);
  d.Add(Done("Account_Signal_Values", host::CallExport("Account_Signal_Values", s).i32))
      .Add(stats).Add(overload);
  CHECK(stats[7][1] > 0.0f);  // an RMS: the window was read

  // Signal_Build_Account: 64 frames spread over 100 columns and folded into 7.
  for (int32_t columns : {100, 7}) {
    int32_t frameCount = 0, points[200] = {};
    host::Args a;
    a.P(&frameCount).I(columns).I(200).D(0.37).I(1).I(128).P(b.on).P(points).I(2).D(1.3).D(99.1)
        .I(1).I(21).P(b.samples).P(b.dc).P(b.offset).P(b.scale).P(b.type);
    d.Add(Done("Signal_Build_Account", host::CallExport("Signal_Build_Account", a).i32))
        .Add(frameCount).Add(points);
    CHECK(frameCount > 0);
  }

  // Vertuschka, counting and given mode.
  for (int32_t givenMode : {0, 1}) {
    int32_t counts[32] = {};
    float rates[32] = {}, values[32] = {};
    host::Args a;
    a.P(b.on).P(b.flags).P(b.flags).P(b.impellerType).P(b.scale).P(b.offset).D(1000.3).I(givenMode)
        .P(b.given).I(1).I(0).I(0).P(counts).P(rates).P(values).I(128).P(b.samples).I(2).D(0.7)
        .D(99.9);
    d.Add(Done("Vertuschka", host::CallExport("Vertuschka", a).i32))
        .Add(counts).Add(rates).Add(values);
    CHECK(rates[1] > 0.0f);
  }

  // Otmetchick on the pulses of channel 1.
  static double markRates[64];
  static int32_t marks[64];
  memset(markRates, 0, sizeof markRates);
  memset(marks, 0, sizeof marks);
  int32_t markCount = 0, threshold = 0, firstPercent = 0, lastPercent = 0;
  uint8_t polarity = 0;
  double firstRate = 0, lastRate = 0;
  host::Args o;
  o.I(1).P(markRates).P(&markCount).I(2).P(marks).P(&polarity).P(&threshold).I(100).I(0).I(0)
      .I(128).P(b.samples).I(1).I(2).P(b.on).P(&firstRate).P(&lastRate).P(&firstPercent)
      .P(&lastPercent).P(b.flags).P(b.type).D(10.7).D(1.3);
  d.Add(Done("Otmetchick", host::CallExport("Otmetchick", o).i32))
      .Add(markRates).Add(marks).Add(markCount).Add(threshold).Add(polarity).Add(firstRate)
      .Add(lastRate).Add(firstPercent).Add(lastPercent);
  CHECK(markCount >= 2);

  const int32_t values[3] = {4, 5, 6};
  d.Add(host::CallExport("DetectRange", host::Args().I(0).I(10).I(1).I(9).I(3).P(values)).i32);
  return d.h;
}

// The spectrum exports on a spectrum made here. The FFT's first stage uses no
// twiddle, so two points and the refused counts follow from its own
// arithmetic alone.
uint64_t ProbeSpectrum() {
  Digest d;
  double re2[2] = {1.3, -0.7}, im2[2] = {0.1, 2.9};
  d.Add(Done("FFT", host::CallExport("FFT", host::Args().P(re2).P(im2).I(2).I(1)).i32))
      .Add(re2).Add(im2);
  d.Add(host::CallExport("FFT", host::Args().P(re2).P(im2).I(3).I(1)).i32);

  static double re[256], im[256], amplitudes[256];
  for (int k = 0; k < 256; ++k) {
    re[k] = static_cast<double>((k * 37) % 101) * 0.013 - 0.4;
    im[k] = static_cast<double>((k * 53) % 97) * 0.011 - 0.3;
  }
  re[24] = 4070.7;
  im[24] = -330.3;
  double maximum = 0, dc = 0;
  float peakFrequency = 0;
  int32_t peakPhase = 0;  // an arc tangent: left out
  d.Add(Done("AccountSpectr", host::CallExport("AccountSpectr", host::Args()
                                              .P(re).P(im).P(amplitudes).I(256).F(1.7f).I(5)
                                              .P(&maximum).P(&peakFrequency).P(&peakPhase)
                                              .I(250).P(&dc).D(3.9))
            .i32))
      .Add(amplitudes).Add(maximum).Add(peakFrequency).Add(dc);

  // Rows 0 to 2: amplitudes and phases hold one entry more, found frequencies
  // 33 per row.
  float harmonicAmplitudes[4] = {}, expected[3 * 32] = {}, found[4 * 33] = {};
  int32_t phases[4] = {}, types[32] = {};  // phases: arc tangents, left out
  expected[0] = 93.6f;
  expected[32] = 187.2f;
  expected[64] = 280.9f;
  d.Add(Done("AccountProbe", host::CallExport("AccountProbe", host::Args()
                                             .I(3).I(0).I(128).P(harmonicAmplitudes).P(phases)
                                             .P(expected).P(found).P(types).I(0).D(93.6).D(3.9)
                                             .P(amplitudes).P(re).P(im))
            .i32))
      .Add(harmonicAmplitudes).Add(found);
  CHECK(harmonicAmplitudes[0] > 1.0f);

  int32_t rows[400] = {};
  double steps[4] = {};
  d.Add(Done("AccountDataBuildSpectr", host::CallExport("AccountDataBuildSpectr",
                         host::Args()
                             .I(400).P(rows).I(200).I(400).I(37).I(9).I(9).I(9).I(9).D(3.9)
                             .I(127).P(amplitudes).D(0.07).P(&steps[0]).P(&steps[1])
                             .P(&steps[2]).P(&steps[3]))
            .i32))
      .Add(rows).Add(steps);
  return d.h;
}

const struct {
  const char* name;
  uint64_t (*run)();
} kPrecisionProbes[] = {
    {"TestDll", ProbeTestDll},           {"texts to reals", ProbeTextsToReals},
    {"synthesis", ProbeSynthesis},       {"streams", ProbeStreams},
    {"acquisition", ProbeAcquisition},   {"spectrum", ProbeSpectrum},
};
constexpr int kPrecisionProbeCount = sizeof kPrecisionProbes / sizeof kPrecisionProbes[0];

struct PrecisionRun {
  uint16_t controlWord;
  uint64_t digests[kPrecisionProbeCount];
  uint16_t after[kPrecisionProbeCount];  // the control word each probe left
};

DWORD WINAPI RunPrecisionProbes(void* argument) {
  PrecisionRun* run = static_cast<PrecisionRun*>(argument);
  __asm__ volatile("fldcw %0" : : "m"(run->controlWord));
  for (int i = 0; i < kPrecisionProbeCount; ++i) {
    run->digests[i] = kPrecisionProbes[i].run();
    __asm__ volatile("fnstcw %0" : "=m"(run->after[i]));
  }
  return 0;
}

}  // namespace

// A Windows thread starts at 0x27F; other hosts run at 64-bit precision
// (0x37F) or at 24-bit precision (0x7F). Every probe gives the same results
// at each, and the caller's control word is as it set it.
WINE_CASE(ReliabilityResultsIgnoreTheCallersPrecision) {
  PrecisionRun runs[] = {{0x27F, {}, {}}, {0x37F, {}, {}}, {0x7F, {}, {}}};
  for (PrecisionRun& run : runs) {
    HANDLE thread = CreateThread(nullptr, 0, RunPrecisionProbes, &run, 0, nullptr);
    CHECK(thread != nullptr);
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  for (const PrecisionRun& run : runs) {
    for (int i = 0; i < kPrecisionProbeCount; ++i) {
      CHECK_EQ(run.after[i], run.controlWord);
      ++host::g_checks;
      if (run.digests[i] != runs[0].digests[i]) {
        char what[160];
        snprintf(what, sizeof what, "%s at control word 0x%03X differs from 0x27F",
                 kPrecisionProbes[i].name, run.controlWord);
        host::Fail(__FILE__, __LINE__, what);
      }
    }
  }
}
