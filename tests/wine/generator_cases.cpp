// The generator's fundamental, snapshot, change detection and synthesis
// through the real DLL and the real registry. The saw and the noise are
// compared with the bit patterns the native build computes from the same
// settings, whole buffers by digest; the sine-based waveforms are compared bit
// for bit with the same arithmetic on the C runtime DLL's sine, and with the
// native values to within the sine's last bits (the two runtimes' sines differ
// there).
#include <string.h>
#include <wchar.h>

#include "tests/wine/host.h"
#include "tests/wine/host_registry.h"

namespace {

using host::ClearSettings;
const wchar_t* const kDac = host::kDacKey;
const wchar_t* const kHarm = host::kHarmonicsKey;
const wchar_t* const kSnap = host::kSnapshotKey;

void StoreData(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  host::StoreRaw(key, name, type, data, bytes);
}
void Store(const wchar_t* key, const wchar_t* name, const wchar_t* text) {
  host::StoreText(key, name, text);
}

struct Setting {
  const wchar_t* key;
  const wchar_t* name;
  const wchar_t* text;
};

void StoreAll(const Setting* settings, int count) {
  for (int i = 0; i < count; ++i) Store(settings[i].key, settings[i].name, settings[i].text);
}

// The snapshot value as REG_SZ text, or L"<absent>".
void Recorded(const wchar_t* name, wchar_t (&out)[64]) {
  wcscpy(out, L"<absent>");
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSnap, 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  DWORD type = 0;
  wchar_t data[64] = {};
  DWORD bytes = sizeof data - sizeof(wchar_t);
  if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) == ERROR_SUCCESS &&
      type == REG_SZ)
    wcscpy(out, data);
  RegCloseKey(h);
}

bool RecordedIs(const wchar_t* name, const wchar_t* expected) {
  wchar_t got[64];
  Recorded(name, got);
  if (wcscmp(got, expected) == 0) return true;
  char buf[200];
  snprintf(buf, sizeof buf, "snapshot %ls is '%ls', expected '%ls'", name, got, expected);
  host::Fail(__FILE__, __LINE__, buf);
  return false;
}

DWORD SnapshotValueCount() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSnap, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(h);
  return values;
}

uint64_t Bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// FNV-1a over the samples' bytes, the same digest the native build printed.
uint64_t Digest(const double* samples, int count) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < count; ++i) {
    const uint64_t u = Bits(samples[i]);
    for (int b = 0; b < 8; ++b) {
      h ^= (u >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

double Fmin() { return host::CallExport("Fmin_Account", host::Args(), true).f64; }

int32_t Build(int channel, int32_t length, double* samples) {
  return host::CallExport(channel == 1 ? "BuildSignalModelCh1" : "BuildSignalModelCh2",
                          host::Args().I(length).P(samples))
      .i32;
}

constexpr double kSentinel = -4242.125;
constexpr int kGuard = 8;
constexpr int kMaxSamples = 20000;

// A host array with guards, filled with the sentinel.
struct Buffer {
  double cells[kMaxSamples + 2 * kGuard];
  Buffer() { Reset(); }
  void Reset() {
    for (double& c : cells) c = kSentinel;
  }
  double* data() { return cells + kGuard; }
  bool Untouched(int from, int to) const {
    for (int i = from; i < to; ++i)
      if (Bits(cells[kGuard + i]) != Bits(kSentinel)) return false;
    return true;
  }
  bool GuardsIntact(int count) const {
    for (int i = 0; i < kGuard; ++i)
      if (Bits(cells[i]) != Bits(kSentinel) || Bits(cells[kGuard + count + i]) != Bits(kSentinel))
        return false;
    return true;
  }
};

Buffer g_buffer;

struct Sample {
  int index;
  uint64_t bits;
};

void CheckBuffer(const char* what, int count, uint64_t digest, const Sample* samples, int n) {
  for (int i = 0; i < n; ++i) {
    if (Bits(g_buffer.data()[samples[i].index]) != samples[i].bits) {
      char buf[160];
      snprintf(buf, sizeof buf, "%s sample %d is 0x%016llx, native 0x%016llx", what,
               samples[i].index, static_cast<unsigned long long>(Bits(g_buffer.data()[samples[i].index])),
               static_cast<unsigned long long>(samples[i].bits));
      host::Fail(__FILE__, __LINE__, buf);
    }
  }
  if (Digest(g_buffer.data(), count) != digest) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s buffer digest 0x%016llx, native 0x%016llx", what,
             static_cast<unsigned long long>(Digest(g_buffer.data(), count)),
             static_cast<unsigned long long>(digest));
    host::Fail(__FILE__, __LINE__, buf);
  }
  CHECK(g_buffer.GuardsIntact(count));
}

// The C runtime DLL's own sine, the one the library imports.
double RuntimeSin(double x) {
  typedef double(__cdecl * SinFunction)(double);
  static SinFunction sine = nullptr;
  if (!sine) {
    sine = reinterpret_cast<SinFunction>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("msvcrt.dll"), "sin")));
  }
  return sine(x);
}

// Where a sample rests on the runtime's sine, the native build (glibc's sine)
// and the DLL (msvcrt's) may differ in the sine's last bit: Wine's msvcrt sine
// is not always correctly rounded. Such samples are held to the host's own
// evaluation of the same arithmetic with msvcrt's sine, bit for bit, and to
// the native values within a few units of the sine's last place.
void CheckNearNative(const char* what, const Sample* samples, int n, double tolerance) {
  for (int i = 0; i < n; ++i) {
    double native;
    memcpy(&native, &samples[i].bits, 8);
    const double got = g_buffer.data()[samples[i].index];
    if (!(got - native <= tolerance && native - got <= tolerance)) {
      char buf[160];
      snprintf(buf, sizeof buf, "%s sample %d is %.17g, native %.17g", what, samples[i].index, got,
               native);
      host::Fail(__FILE__, __LINE__, buf);
    }
  }
}

void CheckSameBits(const char* what, const double* expected, int count) {
  int differing = 0, first = -1;
  for (int i = 0; i < count; ++i) {
    if (Bits(g_buffer.data()[i]) != Bits(expected[i])) {
      if (first < 0) first = i;
      ++differing;
    }
  }
  if (differing) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s: %d samples differ from the host's evaluation, first %d", what,
             differing, first);
    host::Fail(__FILE__, __LINE__, buf);
  }
  CHECK(g_buffer.GuardsIntact(count));
}

double g_expected[kMaxSamples];

}  // namespace

WINE_CASE(GeneratorFundamentalFromTheRegistry) {
  struct Case {
    Setting settings[6];
    int count;
    double expected;
  } cases[] = {
      {{}, 0, 50.0},
      {{{kDac, L"SignalF1", L"50"}, {kDac, L"SignalF2", L"75"}}, 2, 25.0},
      {{{kDac, L"SignalF1", L"2,5"}, {kDac, L"SignalF2", L"7.5"}}, 2, 2.5},
      {{{kDac, L"SignalF1", L"50"}, {kDac, L"SignalF2", L"50.5"}}, 2, 0.1},
      {{{kDac, L"SignalType1", L"4"}, {kDac, L"Synhro", L"1"}, {kHarm, L"Ch1A01", L"1000"},
        {kHarm, L"Ch1F01", L"8000"}, {kHarm, L"Ch1A02", L"1000"}, {kHarm, L"Ch1F02", L"16000"}},
       6, 4000.0},
      {{{kDac, L"SignalType1", L"4"}, {kDac, L"Synhro", L"1"}}, 2, 7000.0},
      {{{kDac, L"SignalType1", L"4"}, {kDac, L"SignalF2", L"200"}, {kHarm, L"Ch1A01", L"1000"},
        {kHarm, L"Ch1F01", L"100"}, {kHarm, L"Ch1A02", L"1000"}, {kHarm, L"Ch1F02", L"150"}},
       6, 50.0},
      {{{kDac, L"SignalF1", L"50"}, {kDac, L"SignalF2", L"75"}, {kDac, L"Synhro", L"2"}}, 3, 50.0},
      {{{kDac, L"SignalType1", L"4"}, {kDac, L"Synhro", L"1"}, {kHarm, L"Ch1A01", L"0,5"},
        {kHarm, L"Ch1F01", L"30"}, {kHarm, L"Ch1A02", L"1"}, {kHarm, L"Ch1F02", L"100"}},
       6, 100.0},
      {{{kDac, L"SignalF1", L"0"}, {kDac, L"Synhro", L"1"}}, 2, 0.0},
  };
  for (const Case& c : cases) {
    ClearSettings();
    StoreAll(c.settings, c.count);
    CHECK_EQ(Fmin(), c.expected);
  }
  ClearSettings();
}

WINE_CASE(GeneratorSnapshotRecordsTheStoredTexts) {
  ClearSettings();
  const Setting settings[] = {
      {kDac, L"Synhro", L"1"},          {kDac, L"SignalF1", L"10,5"},
      {kDac, L"SignalF2", L"20"},       {kHarm, L"Ch1A03", L"1,5"},
      {kHarm, L"Ch2A03", L"7"},         {kDac, L"SignalP1", L" 12abc"},
  };
  StoreAll(settings, sizeof settings / sizeof settings[0]);
  // A value of another type is taken by its bytes as text: '5', then a zero unit.
  const DWORD five = 0x35;
  StoreData(kDac, L"SignalA1", REG_DWORD, &five, sizeof five);

  g_buffer.Reset();
  CHECK_EQ(Build(2, 0, g_buffer.data()), 0);  // nothing to make, snapshot all the same
  CHECK(g_buffer.Untouched(-kGuard, kGuard));
  CHECK_EQ(SnapshotValueCount(), 111u);
  RecordedIs(L"Synhro", L"1");
  RecordedIs(L"SignalF1", L"10.5");
  RecordedIs(L"SignalF2", L"10.5");   // channel 2 records what it plays: channel 1
  RecordedIs(L"Ch1A03", L"1.5");
  RecordedIs(L"Ch2A03", L"1.5");
  RecordedIs(L"SignalP1", L" 12abc");
  RecordedIs(L"SignalA1", L"5");
  RecordedIs(L"SignalA2", L"5");
  RecordedIs(L"Ch1On01", L"0");       // absent sources as "0"
  RecordedIs(L"SignalType2", L"0");

  Store(kDac, L"Synhro", L"0");
  CHECK_EQ(Build(1, -5, g_buffer.data()), 0);
  RecordedIs(L"Synhro", L"0");
  RecordedIs(L"SignalF2", L"20");
  RecordedIs(L"Ch2A03", L"7");
  CHECK(g_buffer.Untouched(-kGuard, kGuard));
  ClearSettings();
}

WINE_CASE(GeneratorDetectsChanges) {
  struct Rule {
    Setting before;
    Setting change;
    int32_t ch1, ch2;
  };
  const int32_t kUntouched = 7;
  const Rule rules[] = {
      {{kDac, L"SignalType2", L"0"}, {kDac, L"SignalType2", L"0"}, kUntouched, kUntouched},
      {{kDac, L"SignalType2", L"0"}, {kDac, L"SignalF1", L"50.5"}, 1, kUntouched},
      {{kDac, L"SignalType2", L"0"}, {kDac, L"SignalA1", L"2.9"}, kUntouched, kUntouched},
      {{kDac, L"SignalF2", L"50.5"}, {kDac, L"SignalF2", L"50,5"}, kUntouched, kUntouched},
      {{kDac, L"SignalType2", L"0"}, {kDac, L"Synhro", L"1"}, kUntouched, 1},
      {{kDac, L"Synhro", L"1"}, {kDac, L"SignalF1", L"60"}, 1, 1},
      {{kDac, L"Synhro", L"1"}, {kDac, L"SignalF2", L"60"}, kUntouched, kUntouched},
      {{kDac, L"Synhro", L"1"}, {kHarm, L"Ch2A03", L"1"}, kUntouched, kUntouched},
      {{kHarm, L"Ch1On02", L"1"}, {kHarm, L"Ch1F02", L"99"}, 1, kUntouched},
      {{kHarm, L"Ch1On02", L"2"}, {kHarm, L"Ch1F02", L"99"}, kUntouched, kUntouched},
      {{kHarm, L"Ch2On02", L"1"}, {kHarm, L"Ch2S02", L"1"}, kUntouched, 1},
  };
  for (const Rule& r : rules) {
    ClearSettings();
    Store(kDac, L"SignalF1", L"50");
    Store(kDac, L"SignalA1", L"2.4");
    Store(r.before.key, r.before.name, r.before.text);
    Build(1, 0, g_buffer.data());
    Store(r.change.key, r.change.name, r.change.text);
    int32_t cells[2] = {kUntouched, kUntouched};
    CHECK_EQ(host::CallExport("Detect_New_Signal", host::Args().P(&cells[0]).P(&cells[1])).i32, 0);
    CHECK_EQ(cells[0], r.ch1);
    CHECK_EQ(cells[1], r.ch2);
  }
  ClearSettings();
}

WINE_CASE(GeneratorSineMatchesTheRuntimeAndTheNativeBuild) {
  ClearSettings();
  const Setting settings[] = {
      {kDac, L"SignalType1", L"0"}, {kDac, L"SignalF1", L"50"}, {kDac, L"SignalA1", L"1000"},
      {kDac, L"SignalS1", L"250"},  {kDac, L"SignalP1", L"30"}, {kDac, L"SignalF2", L"150"},
  };
  StoreAll(settings, sizeof settings / sizeof settings[0]);
  CHECK_EQ(Fmin(), 50.0);
  g_buffer.Reset();
  CHECK_EQ(Build(1, 20000, g_buffer.data()), 0);

  volatile double length = 20000, f = 50, m = 50, a = 1.0, s = 0.25, p = 30;
  const double step = ((6.28318530716 / length) * f) / m;
  const double phase0 = (p * 6.28318530716) / 360.0;
  for (int n = 0; n < 20000; ++n) g_expected[n] = RuntimeSin(n * step + phase0) * a + s;
  CheckSameBits("sine", g_expected, 20000);

  const Sample native[] = {{0, 0x3fe7ffffffffce44ull},     {1, 0x3fe8023a852afc10ull},
                           {777, 0x3fee393389160b0cull},   {12345, 0xbfe67847ebca4ac0ull},
                           {19999, 0x3fe7fdc56053f469ull}};
  CheckNearNative("sine", native, 5, 4e-16);
  ClearSettings();
}

WINE_CASE(GeneratorHarmonicSumMatchesTheRuntimeAndTheNativeBuild) {
  ClearSettings();
  const Setting settings[] = {
      {kDac, L"SignalType1", L"4"},  {kDac, L"Synhro", L"1"},
      {kHarm, L"Ch1A01", L"1000"},   {kHarm, L"Ch1F01", L"50"},
      {kHarm, L"Ch1A02", L"500"},    {kHarm, L"Ch1F02", L"150"},
      {kHarm, L"Ch1S02", L"10"},     {kHarm, L"Ch1P02", L"45"},
      {kHarm, L"Ch1A03", L"250,5"},  {kHarm, L"Ch1F03", L"350"},
      {kHarm, L"Ch1P03", L"-30"},    {kHarm, L"Ch1On04", L"0"},
      {kHarm, L"Ch1A04", L"1000"},   {kHarm, L"Ch1F04", L"100"},
      {kHarm, L"Ch1A10", L"3"},      {kHarm, L"Ch1F10", L"6950"},
      {kHarm, L"Ch1P10", L"359,9"},
  };
  StoreAll(settings, sizeof settings / sizeof settings[0]);
  CHECK_EQ(Fmin(), 50.0);
  g_buffer.Reset();
  CHECK_EQ(Build(2, 20000, g_buffer.data()), 0);  // channel 2 plays channel 1's sum

  // The sum as written, sample by sample, harmonics in order inside.
  struct Harmonic {
    double a, f, s, p;
  } harmonics[] = {
      {1.0, 50, 0, 0}, {0.5, 150, 0.01, 45}, {0.2505, 350, 0, -30}, {0.003, 6950, 0, 359.9}};
  auto expect = [&](int count, double fundamental) {
    volatile double length = count, m = fundamental;
    for (int n = 0; n < count; ++n) {
      double y = 0.0;
      for (const Harmonic& h : harmonics) {
        const double phase = ((6.28318530716 / length) * n * h.f) / m + (h.p * 6.28318530716) / 360;
        y = (RuntimeSin(phase) * h.a + y) + h.s;
      }
      g_expected[n] = y;
    }
  };
  expect(20000, 50.0);
  CheckSameBits("harmonic sum", g_expected, 20000);
  const Sample native[] = {{0, 0x3fce808dce5e5014ull},    {1, 0x3fcea9b23b749949ull},
                           {511, 0x3fe93302cc28334aull},  {512, 0x3fe9396a543c8d58ull},
                           {9999, 0xbfcbc80fc009f8a4ull}, {19999, 0x3fce576be8ea39a7ull}};
  CheckNearNative("harmonic sum", native, 6, 1e-15);

  // A fundamental of 1 Hz, which the sum divides by through its exact reciprocal.
  Store(kHarm, L"Ch1F01", L"1");
  Store(kHarm, L"Ch1F02", L"3");
  Store(kHarm, L"Ch1F03", L"7");
  Store(kHarm, L"Ch1F10", L"2");
  harmonics[0].f = 1;
  harmonics[1].f = 3;
  harmonics[2].f = 7;
  harmonics[3].f = 2;
  CHECK_EQ(Fmin(), 1.0);
  g_buffer.Reset();
  CHECK_EQ(Build(1, 5003, g_buffer.data()), 0);
  expect(5003, 1.0);
  CheckSameBits("harmonic sum at 1 Hz", g_expected, 5003);
  ClearSettings();
}

WINE_CASE(GeneratorSawAgreesWithTheNativeBuild) {
  ClearSettings();
  const Setting settings[] = {
      {kDac, L"SignalType1", L"2"}, {kDac, L"SignalF1", L"450"}, {kDac, L"SignalF2", L"150"},
      {kDac, L"SignalA1", L"1500"}, {kDac, L"SignalS1", L"-100"}, {kDac, L"SignalP1", L"100"},
  };
  StoreAll(settings, sizeof settings / sizeof settings[0]);
  g_buffer.Reset();
  CHECK_EQ(Build(1, 1003, g_buffer.data()), 0);
  const Sample samples[] = {{0, 0xbff999999999999aull},   {1, 0xbff91408e78356d2ull},
                            {92, 0x3ff666666666665full},  {93, 0x3ff633b16774d659ull},
                            {333, 0xbff955fd9b022f06ull}, {1002, 0xbff988b299f3bf0cull}};
  CheckBuffer("saw", 1003, 0x4db1f98f9ea8d01full, samples, 6);
  CHECK(g_buffer.Untouched(1003, 1003 + kGuard));
  ClearSettings();
}

namespace {
DWORD WINAPI NoiseThread(void*) {
  Build(1, 5000, g_buffer.data());
  return 0;
}
}  // namespace

// The C runtime's generator starts afresh in each thread, so a new thread
// makes the noise the native build makes on a new thread.
WINE_CASE(GeneratorNoiseAgreesWithTheNativeBuild) {
  ClearSettings();
  Store(kDac, L"SignalType1", L"3");
  Store(kDac, L"SignalA1", L"800");
  Store(kDac, L"SignalS1", L"100");
  g_buffer.Reset();
  HANDLE thread = CreateThread(nullptr, 0, NoiseThread, nullptr, 0, nullptr);
  CHECK(thread != nullptr);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  const Sample samples[] = {{0, 0xbfe655ffdf32f19aull}, {1, 0x3fc9d28071cdb065ull},
                            {4999, 0x3fe17982f305e60bull}};
  CheckBuffer("noise", 5000, 0x4c5edff71ca56a7eull, samples, 3);
  ClearSettings();
}

WINE_CASE(GeneratorUnknownTypeLeavesTheBuffer) {
  const wchar_t* const types[] = {L"7", L"-1"};
  for (const wchar_t* type : types) {
    for (int channel = 1; channel <= 2; ++channel) {
      ClearSettings();
      Store(kDac, channel == 1 ? L"SignalType1" : L"SignalType2", type);
      Store(kDac, L"SignalA1", L"1000");
      Store(kDac, L"SignalA2", L"1000");
      g_buffer.Reset();
      CHECK_EQ(Build(channel, 100, g_buffer.data()), 0);
      CHECK(g_buffer.Untouched(-kGuard, 100 + kGuard));
      CHECK_EQ(SnapshotValueCount(), 111u);
    }
  }
  ClearSettings();
}

// A frequency above the output rate: channel 1's period is half a sample
// (F 200 against a fundamental of 50 in a buffer of 2), so a period starts in
// every sample and the last one there decides it.
WINE_CASE(GeneratorPeriodUnderOneSample) {
  ClearSettings();
  const Setting settings[] = {
      {kDac, L"SignalType1", L"1"}, {kDac, L"SignalF1", L"200"}, {kDac, L"SignalA1", L"1000"},
      {kDac, L"SignalS1", L"0"},    {kDac, L"SignalP1", L"180"}, {kDac, L"SignalType2", L"2"},
      {kDac, L"SignalF2", L"50"},   {kDac, L"SignalA2", L"1000"}, {kDac, L"SignalP2", L"180"},
  };
  StoreAll(settings, sizeof settings / sizeof settings[0]);
  CHECK_EQ(Fmin(), 50.0);
  struct Row {
    int channel;
    const wchar_t* type1;
    double first, second;
  } rows[] = {
      {1, L"1", 1.0, 1.0},    // meander: every sample starts a high run
      {1, L"2", -1.0, -1.0},  // saw: every sample restarts at S - A
      {2, L"2", -1.0, 1.0},   // channel 2's saw spans the buffer: one rise, one fall
  };
  for (const Row& r : rows) {
    Store(kDac, L"SignalType1", r.type1);
    g_buffer.Reset();
    CHECK_EQ(Build(r.channel, 2, g_buffer.data()), 0);
    CHECK_EQ(g_buffer.data()[0], r.first);
    CHECK_EQ(g_buffer.data()[1], r.second);
    CHECK(g_buffer.GuardsIntact(2));
  }
  ClearSettings();
}
