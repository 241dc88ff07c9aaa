// The road of one generator buffer through the real DLL and the real
// registry: store settings, detect, request, and stream call after call in
// immediate and ramp mode, checking the streams at boundaries and fades.
#include <string.h>

#include "tests/wine/host.h"
#include "tests/wine/host_registry.h"

namespace {

using host::ClearSettings;
const wchar_t* const kDac = host::kDacKey;
const wchar_t* const kAdc = host::kAdcKey;

// Values stay in the registry until ClearSettings runs, so each case clears before its first Store
// and again at its end.
void Store(const wchar_t* key, const wchar_t* name, const wchar_t* text) {
  host::StoreText(key, name, text);
}

// 1001 is 50 passes of 20 samples plus one, so each call ends one sample further into a pass than
// the call before.
constexpr int kRate = 1001;     // FreqRef 2002 / 2: calls do not end on boundaries
// 1001 / 50 is 20.02, cut to 20 whole samples.
constexpr int kPeriod = 20;     // fundamental 50 Hz
// Four doublings give only 320, which is short of the span; the fifth gives 640.
constexpr int kRepeated = 640;  // FadeSpan 600: 20 doubled five times
constexpr int kFadeSpan = 600;
constexpr int kGuard = 8;
// Exactly representable in binary and far outside the signals' range of -1 to 1, so an exact
// comparison finds every overwritten guard cell.
constexpr double kSentinel = -4242.125;
// Sizes the recording arrays in RoadHost. Call does not check this limit, so one RoadHost may make
// at most six calls.
constexpr int kCalls = 6;

// Host arrays with guard cells on both sides.
template <typename T, int N>
struct Guarded {
  T cells[N + 2 * kGuard];
  explicit Guarded(T fill) {
    for (T& c : cells) c = fill;
  }
  T* data() { return cells + kGuard; }
  T& operator[](int i) { return cells[kGuard + i]; }
  // Looks only at the guard cells, never at the N cells between them, and needs the same fill
  // value the constructor was given.
  bool Intact(T fill) const {
    for (int i = 0; i < kGuard; ++i)
      if (cells[i] != fill || cells[kGuard + N + i] != fill) return false;
    return true;
  }
};

// Everything the host keeps between calls: flags, lengths, positions and period buffers must
// survive from one call to the next, because a ramp can span several calls. Index 0 is channel 1,
// index 1 is channel 2.
struct RoadHost {
  int32_t request[2] = {0, 0}, fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
  int32_t length[2] = {0, 0}, position[2] = {0, 0};
  int32_t produced = -1, auxPosition = 0;
  Guarded<double, kRepeated> period[2] = {Guarded<double, kRepeated>(kSentinel),
                                          Guarded<double, kRepeated>(kSentinel)};
  Guarded<double, kRepeated> saved[2] = {Guarded<double, kRepeated>(kSentinel),
                                         Guarded<double, kRepeated>(kSentinel)};
  // 1.9 and -1.9 tell truncation from rounding and from rounding down: only truncation gives 1 and
  // -1.
  double auxTable[3] = {1.9, -1.9, 2.5};
  // The streams of all calls, one after the other.
  double stream[2][kCalls * kRate];
  int32_t aux[kCalls * kRate];
  int calls = 0;
  // Once false it stays false, so a single check after the last call covers all calls.
  bool guards = true;

  // Makes one PrepareBuffers call, appends its output to the recording at calls * kRate and
  // returns the DLL's double result. Samples can thus be addressed by one running number across
  // calls, with call n starting at (n - 1) * 1001.
  double Call(int32_t ramp) {
    static Guarded<double, kRate> out1(kSentinel), out2(kSentinel);
    static Guarded<int32_t, kRate> auxOut(0x77777777);
    // Without this refill, a sample the DLL failed to write would still hold the previous call's
    // value and could pass as correct.
    for (int i = 0; i < kRate; ++i) out1[i] = out2[i] = kSentinel, auxOut[i] = 0x77777777;
    host::Args a;
    // The arguments are matched by position only, so their order must follow the export's
    // parameter list. The 3 is the number of entries in auxTable.
    a.P(&request[0]).P(&request[1]).P(&produced).I(ramp).P(&fadedOut[0]).P(&fadedOut[1])
        .P(&fadedIn[0]).P(&fadedIn[1]).P(&restored[0]).P(&restored[1]).P(&length[0])
        .P(&length[1]).I(3).P(&position[0]).P(&position[1]).P(&auxPosition).P(out1.data())
        .P(out2.data()).P(auxOut.data()).P(period[0].data()).P(period[1].data()).P(auxTable)
        .P(saved[0].data()).P(saved[1].data()).I(0x12345678);
    double f = host::CallExport("PrepareBuffers", a, true).f64;
    memcpy(stream[0] + calls * kRate, out1.data(), sizeof(double) * kRate);
    memcpy(stream[1] + calls * kRate, out2.data(), sizeof(double) * kRate);
    memcpy(aux + calls * kRate, auxOut.data(), sizeof(int32_t) * kRate);
    ++calls;
    guards = guards && out1.Intact(kSentinel) && out2.Intact(kSentinel) &&
             auxOut.Intact(0x77777777);
    for (int ch = 0; ch < 2; ++ch)
      guards = guards && period[ch].Intact(kSentinel) && saved[ch].Intact(kSentinel);
    return f;
  }
  // The expected values come in the order request, faded out, faded in, restored.
  bool Flags(int ch, int32_t r, int32_t o, int32_t i, int32_t s) const {
    return request[ch] == r && fadedOut[ch] == o && fadedIn[ch] == i && restored[ch] == s;
  }
};

// Fetches one unfaded period from the DLL under the settings stored at that moment, so it has to
// be called after the Store it is meant to reflect.
void Model(int channel, double* buffer) {
  host::CallExport(channel == 1 ? "BuildSignalModelCh1" : "BuildSignalModelCh2",
                   host::Args().I(kPeriod).P(buffer));
}

void Detect(int32_t* ch1, int32_t* ch2) {
  *ch1 = *ch2 = 0;
  host::CallExport("Detect_New_Signal", host::Args().P(ch1).P(ch2));
}

// Both casts are needed: integer division would turn every fade factor below one into 0.
double Quotient(int a, int b) { return static_cast<double>(a) / static_cast<double>(b); }

enum Fade { kPlain, kOut, kIn, kOutOfSpan };

// Checks stream[from .. to-1] against model[k % 20] (k = g - start) times the
// fade's factor; reports the first sample that differs.
int CheckSegment(const double* stream, int from, int to, int start, const double* model,
                 Fade fade) {
  // k counts from the start of the pass, which may lie before from; start must not exceed from, or
  // the model index would go negative.
  for (int g = from; g < to; ++g) {
    const int k = g - start;
    double factor = 1.0;
    // Over a 20-sample pass the factor falls from 20/20 at k = 0 to 1/20 at k = 19.
    if (fade == kOut) factor = Quotient(kPeriod - k, kPeriod);
    // Rises from 0 at k = 0 to 639/640 at the last sample of the repeated buffer.
    if (fade == kIn) factor = Quotient(k, kRepeated);
    // Valid from k = 40, where it is 600/600, down to 1/600 at k = 639.
    if (fade == kOutOfSpan) factor = Quotient(kRepeated - k, kFadeSpan);
    const double expected = factor * model[k % kPeriod];
    // Compares bits rather than values, so even a zero with the wrong sign counts as a difference.
    if (memcmp(&stream[g], &expected, sizeof expected) != 0) {
      printf("  sample %d (k %d): %.17g, expected %.17g\n", g, k, stream[g], expected);
      return g;
    }
  }
  return -1;
}

RoadHost g_road;  // large: kept off the stack

}  // namespace

// Six calls run on one RoadHost, and every step relies on the phase and buffers left by the step
// before. The sample numbers in the checks run on through all calls, so adding or removing a call
// shifts every later boundary.
WINE_CASE(StreamsRoadImmediateThenRamp) {
  ClearSettings();
  Store(kAdc, L"FreqRef", L"2002");
  Store(kDac, L"out_freq_div", L"2");
  Store(kDac, L"TimeUpDown", L"600");
  Store(kDac, L"SignalType1", L"0");
  Store(kDac, L"SignalF1", L"50");
  Store(kDac, L"SignalA1", L"1000");
  Store(kDac, L"SignalType2", L"1");
  Store(kDac, L"SignalF2", L"100");
  Store(kDac, L"SignalA2", L"500");
  Store(kDac, L"SignalP2", L"180");

  RoadHost& host = g_road;
  int32_t c1 = 0, c2 = 0;
  Detect(&c1, &c2);
  CHECK(c1 == 1 && c2 == 1);
  double sine[kPeriod], meander[kPeriod], louder[kPeriod], narrow[kPeriod], quiet[kPeriod];
  Model(1, sine);
  Model(2, meander);
  // At 50 Hz one cycle fills the 20 samples, so sample 5 is the crest; an amplitude setting of
  // 1000 stands for 1.0.
  CHECK(sine[5] > 0.999999 && sine[5] <= 1.0);
  // 100 Hz fits twice into the period, so the pattern repeats every 10 samples: six high, then
  // four low.
  for (int k = 0; k < kPeriod; ++k) CHECK_EQ(meander[k], (k % 10) <= 5 ? 0.5 : -0.5);

  // Immediate: the first sample of each channel is a boundary that builds it.
  host.request[0] = host.request[1] = 1;
  CHECK_EQ(host.Call(0), 50.0);
  CHECK_EQ(host.produced, kRate);
  CHECK_EQ(CheckSegment(host.stream[0], 0, kRate, 0, sine, kPlain), -1);
  CHECK_EQ(CheckSegment(host.stream[1], 0, kRate, 0, meander, kPlain), -1);
  // The request flags are cleared once the new period is in use.
  CHECK(host.Flags(0, 0, 0, 0, 0) && host.Flags(1, 0, 0, 0, 0));
  CHECK(host.length[0] == kPeriod && host.length[1] == kPeriod);
  // After 50 full passes and one more sample, the next call continues at index 1.
  CHECK(host.position[0] == 1 && host.position[1] == 1);
  const int32_t truncated[3] = {1, -1, 2};
  int auxBad = 0;
  for (int i = 0; i < kRate; ++i) auxBad += host.aux[i] != truncated[i % 3];
  CHECK_EQ(auxBad, 0);
  // 1001 is 333 rounds of the three-entry table plus 2, so the next call would start at entry 2.
  CHECK_EQ(host.auxPosition, 2);
  Detect(&c1, &c2);
  CHECK(c1 == 0 && c2 == 0);

  // Immediate rebuild of channel 1 at the end of its running pass.
  Store(kDac, L"SignalA1", L"2000");
  Detect(&c1, &c2);
  CHECK(c1 == 1 && c2 == 0);
  Model(1, louder);
  host.request[0] = 1;
  CHECK_EQ(host.Call(0), 50.0);
  // Call 2 starts at index 1 of a pass, so 19 old samples remain before the boundary at 1020; the
  // new sine may not start earlier.
  CHECK_EQ(CheckSegment(host.stream[0], kRate, kRate + 19, 0, sine, kPlain), -1);
  CHECK_EQ(CheckSegment(host.stream[0], kRate + 19, 2 * kRate, kRate + 19, louder, kPlain), -1);
  CHECK_EQ(CheckSegment(host.stream[1], kRate, 2 * kRate, 0, meander, kPlain), -1);
  CHECK(host.Flags(0, 0, 0, 0, 0));

  // Ramp on channel 2 over calls 3 and 4.
  Store(kDac, L"SignalP2", L"90");
  Detect(&c1, &c2);
  CHECK(c1 == 0 && c2 == 1);
  Model(2, narrow);
  host.request[1] = 1;
  CHECK_EQ(host.Call(1), 50.0);
  // Call 3 ends at sample 3003, inside the pass that follows the fade-in, and all four flags are
  // still set. They are cleared by the end of call 4, which crosses the next boundary at 3320.
  CHECK(host.Flags(1, 1, 1, 1, 1));
  CHECK_EQ(host.length[1], kRepeated);
  CHECK_EQ(host.Call(1), 50.0);
  CHECK(host.Flags(1, 0, 0, 0, 0));
  CHECK_EQ(host.length[1], kRepeated);
  // The first multiple of 20 after call 3 begins at 2002 is 2020. The others follow at 2040, 2680
  // and 3320.
  const int b1 = 2020, b2 = b1 + kPeriod, b3 = b2 + kRepeated, b4 = b3 + kRepeated;
  CHECK_EQ(CheckSegment(host.stream[1], 2 * kRate, b1, 0, meander, kPlain), -1);
  // The old buffer is only 20 samples long, shorter than the fade span, so its whole last pass
  // fades.
  CHECK_EQ(CheckSegment(host.stream[1], b1, b2, b1, meander, kOut), -1);
  CHECK_EQ(CheckSegment(host.stream[1], b2, b3, b2, narrow, kIn), -1);
  CHECK_EQ(CheckSegment(host.stream[1], b3, 4 * kRate, b3, narrow, kPlain), -1);
  CHECK_EQ(CheckSegment(host.stream[0], 2 * kRate, 4 * kRate, kRate + 19, louder, kPlain), -1);
  int savedBad = 0;
  for (int k = 0; k < kRepeated; ++k) savedBad += host.saved[1][k] != narrow[k % kPeriod];
  CHECK_EQ(savedBad, 0);

  // A second ramp: the repeated buffer is longer than FadeSpan, so only its
  // last 600 samples fade out.
  Store(kDac, L"SignalA2", L"250");
  Detect(&c1, &c2);
  CHECK(c1 == 0 && c2 == 1);
  Model(2, quiet);
  host.request[1] = 1;
  host.Call(1);
  host.Call(1);
  // Passes of 640 samples counted from 3320 begin at 3960 and 4600. Call 5 starts at 4004, so the
  // fade-out belongs to the pass from 4600 to 5240.
  const int d1 = b4 + 2 * kRepeated, d2 = d1 + kRepeated;
  CHECK_EQ(CheckSegment(host.stream[1], 4 * kRate, d1 + kRepeated - kFadeSpan, b4, narrow, kPlain), -1);
  CHECK_EQ(CheckSegment(host.stream[1], d1 + kRepeated - kFadeSpan, d2, d1, narrow, kOutOfSpan), -1);
  CHECK_EQ(CheckSegment(host.stream[1], d2, d2 + kRepeated, d2, quiet, kIn), -1);
  // 640 is a multiple of 20, so the model index runs on unbroken into the pass after the fade-in.
  CHECK_EQ(CheckSegment(host.stream[1], d2 + kRepeated, 6 * kRate, d2, quiet, kPlain), -1);
  // Recording stops at 6006, before the boundary at 6520, so the second ramp's flags are still
  // set.
  CHECK(host.Flags(1, 1, 1, 1, 1));
  CHECK(host.guards);
  Detect(&c1, &c2);
  CHECK(c1 == 0 && c2 == 0);
  ClearSettings();
}

// No output rate: only the count is written, whatever else the host passes.
WINE_CASE(StreamsRefuseARateOfZero) {
  ClearSettings();
  Store(kDac, L"out_freq_div", L"0");
  int32_t cells[16];
  for (int32_t& c : cells) c = 0x2B2B2B2B;
  // Both requests are pending on entry and must still be pending afterwards.
  cells[0] = cells[1] = 1;
  double out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  int32_t auxOut[4] = {9, 9, 9, 9};
  double table[1] = {7.75};
  int32_t produced = 55;
  host::Args a;
  // Several buffers share the four cells of out, which is enough because not one sample may be
  // written. Cells 13 to 15 are not passed at all and must also keep their fill.
  a.P(&cells[0]).P(&cells[1]).P(&produced).I(1).P(&cells[2]).P(&cells[3]).P(&cells[4])
      .P(&cells[5]).P(&cells[6]).P(&cells[7]).P(&cells[8]).P(&cells[9]).I(1).P(&cells[10])
      .P(&cells[11]).P(&cells[12]).P(out).P(out + 1).P(auxOut).P(out + 2).P(out + 3).P(table)
      .P(out).P(out).I(0);
  CHECK_EQ(host::CallExport("PrepareBuffers", a, true).f64, 50.0);
  CHECK_EQ(produced, 0);
  CHECK(cells[0] == 1 && cells[1] == 1);
  for (int i = 2; i < 16; ++i) CHECK_EQ(cells[i], 0x2B2B2B2B);
  for (int i = 0; i < 4; ++i) CHECK(out[i] == kSentinel && auxOut[i] == 9);
  ClearSettings();
}

// A rebuild whose channel frequency lies above the output rate plays the new
// period, not the stale buffer: 100 samples per second, fundamental 50, so
// the period length is 2 and channel 1's meander period half a sample.
WINE_CASE(StreamsRebuildAPeriodUnderOneSample) {
  ClearSettings();
  const struct { const wchar_t *key, *name, *text; } settings[] = {
      {kAdc, L"FreqRef", L"100"},      {kDac, L"out_freq_div", L"1"}, {kDac, L"SignalType1", L"1"},
      {kDac, L"SignalF1", L"200"},     {kDac, L"SignalA1", L"1000"},  {kDac, L"SignalP1", L"180"},
      {kDac, L"SignalType2", L"2"},    {kDac, L"SignalF2", L"50"},    {kDac, L"SignalA2", L"1000"},
      {kDac, L"SignalP2", L"180"}};
  for (const auto& s : settings) Store(s.key, s.name, s.text);
  static RoadHost host;  // large: kept off the stack
  // Detect is not called here: the request flags alone start the build.
  host.request[0] = host.request[1] = 1;
  CHECK_EQ(host.Call(0), 50.0);
  // Only the first 100 cells of the recorded block hold output; the rest keep the sentinel.
  CHECK_EQ(host.produced, 100);
  CHECK(host.Flags(0, 0, 0, 0, 0) && host.Flags(1, 0, 0, 0, 0));
  CHECK(host.length[0] == 2 && host.length[1] == 2);
  // The buffer held the sentinel before the call, so a period that was not rebuilt would show as
  // -4242.125.
  CHECK(host.period[0][0] == 1.0 && host.period[0][1] == 1.0);
  int bad = 0;
  for (int i = 0; i < 100; ++i) {
    bad += host.stream[0][i] != 1.0;
    // Channel 2 at 50 Hz has two samples per cycle, one low and one high.
    bad += host.stream[1][i] != (i % 2 == 0 ? -1.0 : 1.0);
  }
  CHECK_EQ(bad, 0);
  CHECK(host.guards);
  ClearSettings();
}
