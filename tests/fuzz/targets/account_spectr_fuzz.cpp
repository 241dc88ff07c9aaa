// AccountSpectr: with H = min(PointCount, SampleCount) / 2 it reads RealPart
// 0 to H - 1 (entry 0 even when H < 2), ImagPart 1 to H - 1 and writes
// AmplitudeSpectrum 0 to H - 1 (entry 0 always); the arrays have exactly that
// extent.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

// Half of the selectors give a power of two from 1 to 4096, e.g. 30 gives 1 << (30 % 13) = 16; 96
// more go through Count, and the last 32 take an arbitrary int32_t, negatives included.
static int32_t SpectrumCount(FuzzInput& in) {
  uint8_t sel = in.Byte();
  if (sel < 128) return 1 << (sel % 13);
  if (sel < 224) return in.Count(5000);
  return in.Int32();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t points = SpectrumCount(in);
  // Equal counts in three cases of four; otherwise either may be the smaller one that sets the
  // extents.
  const int32_t sampleCount = (in.Byte() & 3) ? points : SpectrumCount(in);
  const float divisor = (in.Byte() & 3) ? 1.0f : in.Float();
  const int32_t typeCode = (in.Byte() & 1) ? static_cast<int32_t>(in.Byte() % 16) : in.Int32();
  const double frequencyStep = in.Double();

  const int32_t lines = (points < sampleCount ? points : sampleCount) / 2;
  size_t amplitudes, imag;
  // Clamped to 1 since entry 0 is touched even when lines is 0 or negative. With 3 points and 3
  // samples, lines is 1: one amplitude, and no ImagPart because the range 1 to 0 is empty.
  if (!Extent(lines < 1 ? 1 : lines, 1 << 16, &amplitudes)) return kSkip;
  if (!Extent(lines < 2 ? 0 : lines, 1 << 16, &imag)) return kSkip;

  HostMemory mem;
  double* re = mem.Array<double>("RealPart", amplitudes, Access::kRead);
  double* im = mem.Array<double>("ImagPart", imag, Access::kRead);
  double* spectrum = mem.Array<double>("AmplitudeSpectrum", amplitudes, Access::kWrite);
  FillArray(in, re, amplitudes);
  FillArray(in, im, imag);
  FillArray(in, spectrum, amplitudes);
  double* maxAmplitude = mem.Array<double>("MaxAmplitude", 1, Access::kWrite);
  float* peakFrequency = mem.Array<float>("PeakFrequency", 1, Access::kWrite);
  int32_t* peakPhase = mem.Array<int32_t>("PeakPhase", 1, Access::kWrite);
  double* dcLevel = mem.Array<double>("DcLevel", 1, Access::kWrite);
  *peakPhase = 0x5A5A5A5A;
  mem.Seal();

  const int32_t status = AccountSpectr(re, im, spectrum, points, divisor, typeCode, maxAmplitude,
                                       peakFrequency, peakPhase, sampleCount, dcLevel,
                                       frequencyStep);
  mem.Verify("AccountSpectr");
  Expect(status == 0, "AccountSpectr", "status not 0");
  // The marker written before the call lies outside 0 to 359, so it cannot be mistaken for a phase
  // and passes only as a cell left unset.
  Expect(*peakPhase == 0x5A5A5A5A || (*peakPhase >= 0 && *peakPhase <= 359), "AccountSpectr",
         "PeakPhase outside 0 to 359");
  return kDone;
}
