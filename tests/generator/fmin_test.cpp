// The common fundamental: the search over a frequency table, and the whole
// computation from stored settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "generator/fundamental.h"
#include "library/numeric.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using testing::SameBits;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A case for the bare search, without stored settings. The expected value is compared through
// SameBits and not within a tolerance, so the failure value 0.1 has to come back exactly as the
// literal 0.1.
struct SearchCase {
  const char* what;
  std::vector<double> frequencies;  // placed into slots 0, 1, ...; the rest stay empty
  double candidate;
  double expected;
};

// The array is zero-filled first because a slot of 0 counts as empty. Nothing checks the size
// here, so a case may list at most kFrequencySlots frequencies.
double Search(const std::vector<double>& frequencies, double candidate) {
  double slots[kFrequencySlots] = {};
  for (size_t i = 0; i < frequencies.size(); ++i) slots[i] = frequencies[i];
  return CommonFundamental(slots, candidate);
}

TEST(CommonFundamental, Table) {
  // Two stages show in these rows. With 50 and 75 and candidate 50, 75 / 50 = 1.5 truncates to 1
  // and 1 * 50 is not 75, so the candidate fails; the search then goes down to 25, where 2 * 25
  // and 3 * 25 match. A failed candidate that is fractional, negative or infinite gives 0.1
  // without a search.
  const SearchCase cases[] = {
      {"a multiple of the candidate passes at once", {50, 150}, 50, 50},
      {"the search finds the largest common whole divisor", {50, 75}, 50, 25},
      {"a fractional candidate passes when every frequency is its multiple", {2.5, 7.5}, 2.5, 2.5},
      {"a fractional candidate that fails is not searched", {2.5, 3.5}, 2.5, 0.1},
      {"a fractional frequency never passes a whole candidate", {50, 50.5}, 50, 0.1},
      {"the harmonic cap as candidate", {8000, 16000}, 7000, 4000},
      {"the cap passes when every frequency is its multiple", {14000, 21000}, 7000, 7000},
      {"no frequency at all: the candidate", {}, 7000, 7000},
      {"only zeros: the candidate, even 0", {0, 0}, 0, 0},
      {"three frequencies", {100, 150, 200}, 100, 50},
      {"coprime frequencies end at 1", {7, 5}, 5, 1},
      {"a negative fundamental of negative and positive multiples", {-50, 50}, -50, -50},
      {"a negative candidate that fails is not searched", {-50, 75}, -50, 0.1},
      {"a quotient beyond int32 fails the candidate", {1e10, 1}, 1, 0.1},
      {"an infinite frequency fails", {kInf, 50}, 50, 0.1},
      {"an infinite candidate fails", {kInf}, kInf, 0.1},
      {"large coprime whole frequencies", {2147483647, 2147483646}, 2147483646, 1},
      {"large whole frequencies with a common divisor", {2147483646, 1431655764}, 1431655764,
       715827882},
      {"the int32 limit itself", {-2147483648.0}, -2147483648.0, -2147483648.0},
      {"a candidate below 1", {0.5, 0.75}, 0.5, 0.1},
  };
  for (const SearchCase& c : cases) {
    const double got = Search(c.frequencies, c.candidate);
    EXPECT_TRUE(SameBits(got, c.expected)) << c.what << ": got " << got << ", expected " << c.expected;
  }
}

// The plain search from the candidate downward, every candidate tried.
double ReferenceSearch(const double* slots, double candidate) {
  // Stays true when no slot is in use, which is why an empty table returns the candidate
  // unchanged, even 0.
  bool all = true;
  for (int i = 0; i < kFrequencySlots; ++i) {
    if (slots[i] == 0.0) continue;
    const double quotient = slots[i] / candidate;
    // The range is tested before the conversion so that the truncated quotient fits int32. The
    // bounds are exclusive: -2147483648.5 still truncates to -2147483648. Writing it as a negated
    // "inside" test also fails NaN, which infinity divided by infinity produces; two "outside"
    // comparisons would let NaN through.
    if (!(quotient > -2147483649.0 && quotient < 2147483648.0) ||
        static_cast<double>(TruncToInt32(quotient)) * candidate != slots[i])
      all = false;
  }
  // This return comes before the whole-number test below, so 2.5 for 2.5 and 7.5, or -50 for -50
  // and 50, is accepted as it stands.
  if (all) return candidate;
  const int32_t whole = TruncToInt32(candidate);
  // Only whole candidates from 1 up are searched: 2.5 truncates to 2 and differs, -50 is whole but
  // below 1, and infinity equals no int32.
  if (static_cast<double>(whole) != candidate || whole < 1) return 0.1;
  // Going downward makes the first divisor that passes the largest one. Ending at 1 keeps zero out
  // of the division.
  for (int32_t n = whole; n >= 1; --n) {
    bool passes = true;
    for (int i = 0; i < kFrequencySlots; ++i) {
      if (slots[i] == 0.0) continue;
      const int32_t q = TruncToInt32(slots[i] / static_cast<double>(n));
      // The product of two integers is whole, so a frequency such as 50.5 fails at every n and the
      // loop runs out to the 0.1 below.
      if (static_cast<double>(WrapMul(q, n)) != slots[i]) passes = false;
    }
    if (passes) return static_cast<double>(n);
  }
  return 0.1;
}

// The search starts below the candidate where nothing above can pass; the
// result must be that of trying every candidate.
TEST(CommonFundamental, AgreesWithTheFullSearch) {
  // The fixed seed repeats the same sequence on each run, so a trial number in a failure message
  // can be reproduced with the same standard library.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> count(1, kFrequencySlots);
  std::uniform_int_distribution<int> base(1, 60);
  std::uniform_int_distribution<int> multiple(1, 90);
  // Values 4 to 19 leave the frequency alone, so about four in five stay multiples of the common
  // base and the search often has a divisor above 1 to find.
  std::uniform_int_distribution<int> kind(0, 19);
  for (int trial = 0; trial < 1000; ++trial) {
    double slots[kFrequencySlots] = {};
    const int used = count(random);
    const int common = base(random);
    // The largest generated frequency is near 60 * 90 = 5400, so the cap of 7000 survives as the
    // minimum only when every used slot is 0.
    double minimum = 7000.0;
    for (int i = 0; i < used; ++i) {
      double v = static_cast<double>(common * multiple(random));
      switch (kind(random)) {
        case 0: v = 0.0; break;                  // an empty slot among used ones
        case 1: v += 0.5; break;                 // not whole
        case 2: v = -v; break;                   // negative
        case 3: v = static_cast<double>(multiple(random)); break;  // unrelated
        default: break;
      }
      slots[i] = v;
      // Empty slots must not pull the minimum to 0. Negative values do count, which supplies the
      // negative candidates.
      if (v != 0.0 && v < minimum) minimum = v;
    }
    // Candidates as callers form them: the minimum, the cap, or another value.
    const double candidates[] = {minimum, 7000.0, static_cast<double>(common)};
    for (double candidate : candidates) {
      const double expected = ReferenceSearch(slots, candidate);
      const double got = CommonFundamental(slots, candidate);
      // The assertion ends the whole test at the first mismatch, so one wrong result does not
      // print a thousand trials.
      ASSERT_TRUE(SameBits(got, expected))
          << "trial " << trial << " candidate " << candidate << ": " << got << " vs " << expected;
    }
  }
}

// Stored settings: (key, name, text) triples written before the call.
struct Setting {
  const char16_t* key;
  const char16_t* name;
  const char16_t* text;
};

// The settings are written in list order; whatever a case leaves out is absent from the store, and
// the result then depends on the defaults.
struct SettingsCase {
  const char* what;
  std::vector<Setting> settings;
  double expected;
};

using settings::kDacKey;
using settings::kHarmonicsKey;

TEST(FminAccount, FromStoredSettings) {
  // Where a setting should be ignored, the numbers are chosen so that reading it would change the
  // result. If the harmonic at 30 Hz with amplitude 0,5 counted, 30 and 100 would give 10 instead
  // of 100; if channel 2's 200 Hz were read in synchronous mode, 300 would become 100. In the case
  // with 8 and 16 kHz the search starts from the cap of 7000 and stops at 4000, which goes 2 and 4
  // times.
  const SettingsCase cases[] = {
      {"nothing stored: both channels single 50 Hz", {}, 50.0},
      {"single 50 and 75 Hz", {{kDacKey, u"SignalF1", u"50"}, {kDacKey, u"SignalF2", u"75"}}, 25.0},
      {"single 2.5 and 7.5 Hz", {{kDacKey, u"SignalF1", u"2.5"}, {kDacKey, u"SignalF2", u"7,5"}}, 2.5},
      {"single 2.5 and 3.5 Hz", {{kDacKey, u"SignalF1", u"2.5"}, {kDacKey, u"SignalF2", u"3.5"}}, 0.1},
      {"single 50 and 50.5 Hz", {{kDacKey, u"SignalF1", u"50"}, {kDacKey, u"SignalF2", u"50.5"}}, 0.1},
      {"channel 2 lower than channel 1",
       {{kDacKey, u"SignalF1", u"300"}, {kDacKey, u"SignalF2", u"200"}}, 100.0},
      {"harmonics at 8 and 16 kHz under the 7000 cap, synchronised",
       {{kDacKey, u"SignalType1", u"4"}, {kDacKey, u"Synhro", u"1"},
        {kHarmonicsKey, u"Ch1A01", u"1000"}, {kHarmonicsKey, u"Ch1F01", u"8000"},
        {kHarmonicsKey, u"Ch1A02", u"1000"}, {kHarmonicsKey, u"Ch1F02", u"16000"}},
       4000.0},
      {"a harmonic sum with no harmonic taking part, synchronised",
       {{kDacKey, u"SignalType1", u"4"}, {kDacKey, u"Synhro", u"1"}}, 7000.0},
      {"harmonics 100 and 150 Hz with channel 2 single 200 Hz",
       {{kDacKey, u"SignalType1", u"4"}, {kDacKey, u"SignalF2", u"200"},
        {kHarmonicsKey, u"Ch1A01", u"1000"}, {kHarmonicsKey, u"Ch1F01", u"100"},
        {kHarmonicsKey, u"Ch1A05", u"1000"}, {kHarmonicsKey, u"Ch1F05", u"150"}},
       50.0},
      {"Synhro 2 leaves channel 2 out",
       {{kDacKey, u"SignalF1", u"50"}, {kDacKey, u"SignalF2", u"75"}, {kDacKey, u"Synhro", u"2"}}, 50.0},
      {"Synhro -1 leaves channel 2 out",
       {{kDacKey, u"SignalF1", u"50"}, {kDacKey, u"SignalF2", u"75"}, {kDacKey, u"Synhro", u"-1"}}, 50.0},
      {"an amplitude 0,5 counts by its integer part: out",
       {{kDacKey, u"SignalType1", u"4"}, {kDacKey, u"Synhro", u"1"},
        {kHarmonicsKey, u"Ch1A01", u"0,5"}, {kHarmonicsKey, u"Ch1F01", u"30"},
        {kHarmonicsKey, u"Ch1A02", u"1000"}, {kHarmonicsKey, u"Ch1F02", u"100"}},
       100.0},
      {"an enable value other than 1 leaves the harmonic out",
       {{kDacKey, u"SignalType1", u"4"}, {kDacKey, u"Synhro", u"1"},
        {kHarmonicsKey, u"Ch1On01", u"2"}, {kHarmonicsKey, u"Ch1A01", u"1000"},
        {kHarmonicsKey, u"Ch1F01", u"30"}, {kHarmonicsKey, u"Ch1A02", u"1000"},
        {kHarmonicsKey, u"Ch1F02", u"100"}},
       100.0},
      {"an absent harmonic frequency reads as 50 Hz",
       {{kDacKey, u"SignalType1", u"4"}, {kDacKey, u"Synhro", u"1"},
        {kHarmonicsKey, u"Ch1A03", u"1"}},
       50.0},
      {"channel 2 harmonics against channel 1 single",
       {{kDacKey, u"SignalF1", u"300"}, {kDacKey, u"SignalType2", u"4"},
        {kHarmonicsKey, u"Ch2A01", u"5"}, {kHarmonicsKey, u"Ch2F01", u"200"},
        {kHarmonicsKey, u"Ch2A10", u"5"}, {kHarmonicsKey, u"Ch2F10", u"500"}},
       100.0},
      {"channel 2 harmonics are not read in synchronous mode",
       {{kDacKey, u"SignalF1", u"300"}, {kDacKey, u"Synhro", u"1"}, {kDacKey, u"SignalType2", u"4"},
        {kHarmonicsKey, u"Ch2A01", u"5"}, {kHarmonicsKey, u"Ch2F01", u"200"}},
       300.0},
      {"only a frequency of 0 in play gives 0",
       {{kDacKey, u"SignalF1", u"0"}, {kDacKey, u"Synhro", u"1"}}, 0.0},
      {"a negative frequency in synchronous mode is its own fundamental",
       {{kDacKey, u"SignalF1", u"-50"}, {kDacKey, u"Synhro", u"1"}}, -50.0},
  };
  for (const SettingsCase& c : cases) {
    // Constructed inside the loop so that settings written for one case do not carry into the
    // next. It has to exist before the writes and until the computation has read them.
    testing::ScopedRegistryFile registry;
    for (const Setting& s : c.settings) settings::WriteSetting(s.key, s.name, s.text);
    // Takes no arguments: the stored settings are its whole input, so the writes must come first.
    const double got = Fmin_Account();
    EXPECT_TRUE(SameBits(got, c.expected)) << c.what << ": got " << got << ", expected " << c.expected;
  }
}

}  // namespace
}  // namespace zelmor::generator
