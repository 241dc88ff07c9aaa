// AccountProbe: HarmonicAmplitudes and HarmonicPhases hold n + 1 entries
// (none for a negative n), ExpectedFrequencies n + 1 rows of 32,
// FoundFrequencies n + 1 rows of 33, the spectrum and the transform LineCount
// lines, ChannelType 32 entries.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t harmonics = in.Count(12);
  const int32_t channel = in.Count(31);
  const int32_t lineCount = in.Count(2048);
  // An odd first byte gives a whole fundamental from 0 to 255, so zero comes up without relying on
  // the arbitrary doubles.
  const double fundamental = (in.Byte() & 1) ? static_cast<double>(in.Byte()) : in.Double();
  const double frequencyStep = (in.Byte() & 1) ? 1.0 : in.Double();

  // Widened before the sum, so 2147483647 harmonics become 2147483648 rows and fail the cap
  // instead of wrapping; -1 gives 0 rows and empty arrays.
  const int64_t rows = static_cast<int64_t>(harmonics) + 1;
  size_t rowCells, lines, expected, found;
  if (!Extent(rows, 1 << 12, &rowCells)) return kSkip;
  if (!Extent(lineCount, 1 << 16, &lines)) return kSkip;
  // At the cap of 4096 rows these come to 131072 and 135168 cells, both below 262144, so the row
  // check above is the one that limits them.
  if (!Extent(32 * rows, 1 << 18, &expected) || !Extent(33 * rows, 1 << 18, &found)) return kSkip;

  HostMemory mem;
  float* amplitudes = mem.Array<float>("HarmonicAmplitudes", rowCells, Access::kWrite);
  int32_t* phases = mem.Array<int32_t>("HarmonicPhases", rowCells, Access::kWrite);
  float* expectedF = mem.Array<float>("ExpectedFrequencies", expected, Access::kRead);
  float* foundF = mem.Array<float>("FoundFrequencies", found, Access::kWrite);
  int32_t* type = mem.Array<int32_t>("ChannelType", kChannels, Access::kRead);
  double* spectrum = mem.Array<double>("AmplitudeSpectrum", lines, Access::kRead);
  double* re = mem.Array<double>("RealPart", lines, Access::kRead);
  double* im = mem.Array<double>("ImagPart", lines, Access::kRead);
  FillTypes(in, type);
  // Expected frequencies: multiples of the fundamental, -1 for unused rows,
  // or anything.
  const uint8_t style = in.Byte() % 3;
  for (size_t i = 0; i < expected; ++i) {
    // i / 32 is the row: with a fundamental of 50, cells 0 to 31 hold 50 and cells 32 to 63 hold
    // 100.
    if (style == 0) expectedF[i] = static_cast<float>(fundamental * static_cast<double>(1 + i / 32));
    else if (style == 1) expectedF[i] = (in.Byte() & 3) ? static_cast<float>(in.Byte() * 4) : -1.0f;
    else expectedF[i] = in.Float();
  }
  // Outputs are filled too, so the call meets arbitrary old contents. For HarmonicPhases this lets
  // the range check below catch entries left unwritten, unless the filler happens to lie in 0 to
  // 359.
  FillArray(in, foundF, found);
  FillArray(in, amplitudes, rowCells);
  FillArray(in, phases, rowCells);
  FillArray(in, spectrum, lines);
  FillArray(in, re, lines);
  FillArray(in, im, lines);
  mem.Seal();

  // in.Int32() is the only read from the input among the arguments, so their unspecified
  // evaluation order cannot change the decoding.
  const int32_t status = AccountProbe(harmonics, channel, lineCount, amplitudes, phases, expectedF,
                                      foundF, type, in.Int32(), fundamental, frequencyStep,
                                      spectrum, re, im);
  mem.Verify("AccountProbe");
  Expect(status == 0, "AccountProbe", "status not 0");
  for (size_t k = 0; k < rowCells; ++k)
    Expect(phases[k] >= 0 && phases[k] <= 359, "AccountProbe", "a phase outside 0 to 359");
  return kDone;
}
