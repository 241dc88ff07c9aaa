// Amplitude and phase of a channel's fundamental and expected harmonics, read
// from a spectrum the host has already computed.
#include "library/host_contract.h"
#include "library/numeric.h"
#include "spectrum/line_phase.h"
#include "spectrum/window_peak.h"
#include "library/zelmor.h"

namespace {

using zelmor::host::IsProbedType;
constexpr int64_t kExpectedRow = zelmor::host::kExpectedRowStride;
constexpr int64_t kFoundRow = zelmor::host::kFoundRowStride;

}  // namespace

// n = HarmonicCount, c = Channel.
// HarmonicAmplitudes, HarmonicPhases: entries 0 to n written (entry 0 holds
//   the fundamental and row 0); nothing when n < 0.
// ExpectedFrequencies: entries c + 32k for k = 0 to n (row n only seeds).
// FoundFrequencies: entries c + 33k for k = 0 to n.
// ChannelType: entry c only. AmplitudeSpectrum: entries 0 to LineCount - 1
//   inside the windows. RealPart, ImagPart: the lines whose phase is taken,
//   all below LineCount.
// A channel outside 0 to 31 has no entry in the per-channel arrays: only the
// row results are cleared.
ZELMOR_EXPORT(int32_t) AccountProbe(
    int32_t HarmonicCount, int32_t Channel, int32_t LineCount, float* HarmonicAmplitudes,
    int32_t* HarmonicPhases, const float* ExpectedFrequencies, float* FoundFrequencies,
    const int32_t* ChannelType, int32_t Ignored, double FundamentalFrequency,
    double FrequencyStep, const double* AmplitudeSpectrum, const double* RealPart,
    const double* ImagPart) {
  (void)Ignored;
  const int32_t n = HarmonicCount;
  // The result arrays hold n + 1 entries; a negative count leaves none, not
  // even the fundamental's, so nothing is written at all.
  if (n < 0) return 0;
  const bool channelKnown = zelmor::host::IsChannelNumber(Channel);

  // Until a search succeeds a row's found frequency is its expected one.
  for (int64_t k = 0; k <= n; ++k) {
    HarmonicAmplitudes[k] = 0.0f;
    HarmonicPhases[k] = 0;
    if (channelKnown)
      FoundFrequencies[Channel + kFoundRow * k] = ExpectedFrequencies[Channel + kExpectedRow * k];
  }
  if (!channelKnown) return 0;

  const double linesPerFundamental = FundamentalFrequency / FrequencyStep;
  // Half the fundamental's spacing, for every window of the call.
  const int32_t halfWidth = zelmor::TruncToInt32(linesPerFundamental * 0.5);
  if (!IsProbedType(ChannelType[Channel])) return 0;

  const int32_t fundamentalLine = zelmor::TruncToInt32(linesPerFundamental);
  if (fundamentalLine > 0) {
    const int32_t line = zelmor::FindWindowPeak(fundamentalLine, halfWidth, LineCount,
                                                AmplitudeSpectrum, &HarmonicAmplitudes[0]);
    // The cell starts at 0, so a value above 1 came from a window line, which
    // lies below LineCount.
    if (HarmonicAmplitudes[0] > 1.0f)
      HarmonicPhases[0] = zelmor::LinePhase(RealPart[line], ImagPart[line]);
  }

  for (int32_t k = 0; k < n; ++k) {
    const float expected = ExpectedFrequencies[Channel + kExpectedRow * k];
    if (expected == -1.0f) continue;  // no harmonic in this row
    // NaN and out-of-range quotients truncate to INT32_MIN and are skipped too.
    const int32_t expectedLine =
        zelmor::TruncToInt32(static_cast<double>(expected) / FrequencyStep);
    if (expectedLine <= 0) continue;
    const int32_t line = zelmor::FindWindowPeak(expectedLine, halfWidth, LineCount,
                                                AmplitudeSpectrum, &HarmonicAmplitudes[k]);
    if (!(HarmonicAmplitudes[k] > 1.0f)) continue;
    // Row 0 shares its cell with the fundamental: when its window held nothing
    // stronger, the line is its own expected one, which may lie beyond the
    // usable lines and so beyond the transform the host passed. Such a row
    // keeps its seed, and entry 0 keeps the fundamental's phase beside the
    // fundamental's amplitude.
    if (line >= LineCount) continue;
    FoundFrequencies[Channel + kFoundRow * k] =
        static_cast<float>(static_cast<double>(line) * FrequencyStep);
    HarmonicPhases[k] = zelmor::LinePhase(RealPart[line], ImagPart[line]);
  }
  return 0;
}
