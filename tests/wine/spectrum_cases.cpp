// The spectrum road in the real DLL: FFT, AccountSpectr, AccountProbe and
// AccountDataBuildSpectr chained on the reference block, checked against the
// bits the native build gives (msvcrt's trigonometry against glibc's).
#include "tests/wine/host.h"
#include "tests/spectrum/reference_block.h"

namespace {

using namespace spectrum_reference;

// Runs the second stage on the transform already in r->re and r->im. It leaves the amplitudes that
// both later stages read, plus the maximum, peak frequency, peak phase and DC level. The FFT has
// to come first, since these arrays hold the plain input block until then.
void RunSpectr(Road* r) {
  host::CallExport("AccountSpectr", host::Args()
                                        .P(r->re).P(r->im).P(r->amplitudes).I(kPoints).F(1.0f)
                                        .I(5).P(&r->maximum).P(&r->peakFrequency)
                                        .P(&r->peakPhase).I(kPoints).P(&r->dc)
                                        .D(kFrequencyStep));
}

}  // namespace

// The four exports share one Road, and each stage reads what the earlier ones left there, so the
// call order is part of the test. A wrong bit in the transform would also show up in the later
// fingerprints; the first failing check therefore points to the stage at fault.
WINE_CASE(SpectrumRoadOnTheReferenceBlock) {
  static Road r;
  PrepareRoad(&r);
  // The transform works in place: re and im go in as the signal and are fingerprinted as the
  // result.
  CHECK_EQ(host::CallExport("FFT", host::Args().P(r.re).P(r.im).I(kPoints).I(1)).i32, 0);
  CHECK(Fingerprint(r.re, sizeof r.re) == kTransformRe);
  CHECK(Fingerprint(r.im, sizeof r.im) == kTransformIm);

  RunSpectr(&r);
  CHECK(Fingerprint(r.amplitudes, sizeof r.amplitudes) == kAmplitudes);
  CHECK(Bits(r.maximum) == kMaximum);
  CHECK(Bits(r.dc) == kDc);
  // The peak is expected at exactly 8.0, the same frequency that is handed to AccountProbe below
  // as a literal.
  CHECK_EQ(r.peakFrequency, 8.0f);
  CHECK_EQ(r.peakPhase, 1);

  CHECK_EQ(host::CallExport("AccountProbe",
                            host::Args()
                                .I(Road::kRows).I(Road::kChannel).I(kPoints / 2)
                                .P(r.harmonicAmplitudes).P(r.harmonicPhases).P(r.expected)
                                .P(r.found).P(r.types).I(0).D(8.0).D(kFrequencyStep)
                                .P(r.amplitudes).P(r.re).P(r.im))
               .i32,
           0);
  CHECK(Fingerprint(r.harmonicAmplitudes, sizeof r.harmonicAmplitudes) == kHarmonicAmplitudes);
  CHECK_EQ(r.harmonicAmplitudes[0], 8.0f);
  CHECK_EQ(r.harmonicAmplitudes[1], 2.0f);
  CHECK_EQ(r.harmonicPhases[0], 90);
  CHECK_EQ(r.harmonicPhases[1], 270);
  CHECK(Fingerprint(r.found, sizeof r.found) == kFound);
  CHECK_EQ(r.found[Road::kChannel + 33], 32.0f);

  // The first argument is the number of columns and the third the plot height, so this asks for
  // 400 columns on a plot 200 high. The four step results go to neighbouring elements of r.steps,
  // which lets one fingerprint cover them all.
  CHECK_EQ(host::CallExport("AccountDataBuildSpectr",
                            host::Args()
                                .I(400).P(r.columnRows).I(200).I(400).I(37).I(9).I(9).I(9).I(9)
                                .D(kFrequencyStep).I(kPoints / 2 - 1).P(r.amplitudes).D(0.07)
                                .P(&r.steps[0]).P(&r.steps[1]).P(&r.steps[2]).P(&r.steps[3]))
               .i32,
           0);
  CHECK(Fingerprint(r.columnRows, sizeof r.columnRows) == kColumnRows);
  CHECK(Fingerprint(r.steps, sizeof r.steps) == kSteps);
}

WINE_CASE(SpectrumEarlyReturnsAndRefusals) {
  // Fewer than two lines: only line 0 and the DC level are written.
  double re[4] = {6.0, 1.0, 1.0, 1.0}, im[4] = {0.0, 0.0, 0.0, 0.0};
  // Outputs start at -1.0, a value none of the expected writes produce, so an untouched cell can
  // be told from one set to zero.
  double amplitudes[4] = {-1.0, -1.0, -1.0, -1.0};
  double maximum = -1.0, dc = -1.0;
  float peakFrequency = -1.0f;
  int32_t peakPhase = -1;
  CHECK_EQ(host::CallExport("AccountSpectr", host::Args()
                                                 .P(re).P(im).P(amplitudes).I(3).F(1.0f).I(0)
                                                 .P(&maximum).P(&peakFrequency).P(&peakPhase)
                                                 .I(3).P(&dc).D(1.0))
               .i32,
           0);
  CHECK_EQ(amplitudes[0], 0.0);
  CHECK_EQ(amplitudes[1], -1.0);
  // The maximum is reset to 0.0 even on this short path, while the peak frequency and phase keep
  // their -1.
  CHECK_EQ(maximum, 0.0);
  // With 3 points, re[0] = 6.0 gives a level of 6.0 / 3 = 2.0.
  CHECK_EQ(dc, 2.0);
  CHECK_EQ(peakFrequency, -1.0f);
  CHECK_EQ(peakPhase, -1);

  // An empty plot: every column filled with PlotHeight, result 1.
  int32_t rows[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  double step = -1.0;
  CHECK_EQ(host::CallExport("AccountDataBuildSpectr",
                            host::Args()
                                .I(6).P(rows).I(0).I(400).I(37).I(9).I(9).I(9).I(9).D(1.0)
                                .I(3).P(amplitudes).D(1.0).P(&step).P(&step).P(&step).P(&step))
               .i32,
           1);
  // Six columns are requested with a plot height of 0, so rows[5] is the last one filled and
  // rows[6] must stay untouched.
  CHECK_EQ(rows[5], 0);
  CHECK_EQ(rows[6], -1);
  // All four step pointers lead to this one variable, so a write through any of them would show
  // here.
  CHECK_EQ(step, -1.0);

  // A negative harmonic count writes nothing at all.
  float amps[2] = {-1.0f, -1.0f}, expected[64] = {}, found[66] = {};
  int32_t phases[2] = {-1, -1}, types[32] = {};
  CHECK_EQ(host::CallExport("AccountProbe", host::Args()
                                                .I(-1).I(0).I(4).P(amps).P(phases).P(expected)
                                                .P(found).P(types).I(0).D(1.0).D(1.0)
                                                .P(amplitudes).P(re).P(im))
               .i32,
           0);
  CHECK_EQ(amps[0], -1.0f);
  CHECK_EQ(phases[0], -1);
}
