// Fmin_Account: the frequency of the common period of both output channels.
//
// The host plays each channel from a buffer that holds exactly one period of
// this fundamental, so every frequency in play must complete a whole number of
// cycles in it.
#include "generator/fundamental.h"

#include "library/numeric.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace zelmor::generator {
namespace {

using settings::HarmonicField;
using settings::HarmonicName;
using settings::kDacKey;
using settings::kFundamentalFrequencyDefault;
using settings::kHarmonicsKey;
using settings::kSynhro;
using settings::ReadSettingInt;
using settings::ReadSettingReal;

// A harmonic sum's minimum never exceeds this, whatever its harmonics.
constexpr double kHarmonicMinimumCap = 7000.0;
constexpr double kNoFundamental = 0.1;
constexpr int kHarmonics = host::kHarmonicCount;

// Enters the harmonics of `channel` that take part into its ten slots and
// returns the channel's minimum. The amplitude counts only by its integer part
// here, and neither the amplitude nor the frequency of a harmonic that is off
// is read.
// slots: writes entries 0-9 (only those of harmonics taking part).
double EnterHarmonics(int channel, double* slots) {
  double minimum = kHarmonicMinimumCap;
  char16_t name[settings::kNameCapacity];
  for (int number = 1; number <= kHarmonics; ++number) {
    HarmonicName(name, channel, HarmonicField::kOn, number);
    if (ReadSettingInt(kHarmonicsKey, name, settings::kHarmonicOn.defaultText) != 1) continue;
    HarmonicName(name, channel, HarmonicField::kA, number);
    if (ReadSettingInt(kHarmonicsKey, name, settings::kHarmonicA.defaultText) < 1) continue;
    HarmonicName(name, channel, HarmonicField::kF, number);
    const double frequency = ReadSettingReal(kHarmonicsKey, name, kFundamentalFrequencyDefault);
    slots[number - 1] = frequency;
    if (frequency < minimum) minimum = frequency;
  }
  return minimum;
}

// v = q × M with q = v ÷ M truncated; a quotient without an int32 value fails
// (so an infinite frequency never passes by an overflowing product).
bool IsMultipleOf(double value, double candidate) {
  const double quotient = value / candidate;
  if (!(quotient > -2147483649.0 && quotient < 2147483648.0)) return false;
  return static_cast<double>(TruncToInt32(quotient)) * candidate == value;
}

// The same test for a whole candidate, with the product formed in 32-bit
// integer arithmetic as the host's own search did.
bool IsWholeMultipleOf(double value, int32_t candidate) {
  const int32_t quotient = TruncToInt32(value / static_cast<double>(candidate));
  return static_cast<double>(WrapMul(quotient, candidate)) == value;
}

uint32_t Gcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace

double CommonFundamental(const double* slots, double candidate) {
  bool allMultiples = true;
  for (int i = 0; i < kFrequencySlots && allMultiples; ++i) {
    if (slots[i] != 0.0) allMultiples = IsMultipleOf(slots[i], candidate);
  }
  if (allMultiples) return candidate;

  const int32_t whole = TruncToInt32(candidate);
  if (static_cast<double>(whole) != candidate || whole < 1) return kNoFundamental;

  // The search walks down from M, but a 32-bit product can only equal a whole
  // frequency within the int32 range, and then the test is plain divisibility.
  // So a frequency failing for 1 fails everywhere, and nothing above the
  // frequencies' greatest common divisor can pass; starting there keeps the
  // search short when M is large and gives the same first passing candidate.
  uint32_t divisor = 0;
  for (int i = 0; i < kFrequencySlots; ++i) {
    const double v = slots[i];
    if (v == 0.0) continue;
    if (!IsWholeMultipleOf(v, 1)) return kNoFundamental;
    const int32_t n = TruncToInt32(v);
    const uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    divisor = Gcd(divisor, magnitude);
  }
  int32_t start = whole;
  if (divisor != 0 && divisor < static_cast<uint32_t>(start)) start = static_cast<int32_t>(divisor);

  for (int32_t n = start; n >= 1; --n) {
    bool passes = true;
    for (int i = 0; i < kFrequencySlots && passes; ++i) {
      if (slots[i] != 0.0) passes = IsWholeMultipleOf(slots[i], n);
    }
    if (passes) return static_cast<double>(n);
  }
  return kNoFundamental;
}

double ReadFundamental() {
  double slots[kFrequencySlots] = {};

  double minimum1 = kHarmonicMinimumCap;
  if (ReadSettingInt(kDacKey, u"SignalType1", u"0") == 4) {
    minimum1 = EnterHarmonics(1, slots);
  } else {
    // A single waveform sets the minimum outright: the cap is for sums only.
    const double frequency = ReadSettingReal(kDacKey, u"SignalF1", kFundamentalFrequencyDefault);
    slots[0] = frequency;
    minimum1 = frequency;
  }

  double candidate = minimum1;
  // Any "Synhro" other than 0 leaves channel 2 out of the search.
  if (ReadSettingInt(kSynhro.key, kSynhro.name, kSynhro.defaultText) == 0) {
    if (ReadSettingInt(kDacKey, u"SignalType2", u"0") == 4) {
      const double minimum2 = EnterHarmonics(2, slots + kHarmonics);
      candidate = minimum1 < minimum2 ? minimum1 : minimum2;
    } else {
      // A single waveform of channel 2 competes with its frequency; the
      // channel's own cap plays no part.
      const double frequency = ReadSettingReal(kDacKey, u"SignalF2", kFundamentalFrequencyDefault);
      slots[kHarmonics] = frequency;
      candidate = minimum1 < frequency ? minimum1 : frequency;
    }
  }
  return CommonFundamental(slots, candidate);
}

}  // namespace zelmor::generator

// Reads "SignalType1/2", "SignalF1/2", "Synhro" and the enabled harmonics'
// "ChcOnnn", "ChcAnn", "ChcFnn" afresh on every call; keeps nothing.
ZELMOR_EXPORT(double) Fmin_Account(void) {
  const zelmor::settings::ReadScope oneVersion;  // up to 63 reads, one look at the file
  return zelmor::generator::ReadFundamental();
}
