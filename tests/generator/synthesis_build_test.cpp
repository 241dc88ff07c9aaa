// BuildSignalModelCh1/2 from stored settings: which names are read, the
// fundamental that scales the phases, and the snapshot written on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generator/snapshot.h"
#include "generator/synthesis.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using settings::kDacKey;
using settings::kHarmonicsKey;
using settings::kSnapshotKey;
using settings::WriteSetting;
using testing::GuardedArray;
using testing::SameBits;

// Far outside the range of the signals built here, so a sample that still holds it was not
// written.
constexpr double kSentinel = -4.5e200;

// Reads one value back from the snapshot; a name that was not recorded gives the fallback text,
// which matches none of the expected values.
std::u16string Recorded(const char16_t* name) {
  return settings::ReadSetting(kSnapshotKey, name, u"<absent>").data();
}

using Build = int32_t (*)(int32_t, double*);

// The buffer spans one period of the fundamental, here 50 from 50 and 100. The landmarks at
// samples 0 and 10000 check the kernel itself, and the comparison after them checks how stored
// settings become its arguments.
TEST(BuildSignalModel, SineAtTheFundamentalFromSettings) {
  testing::ScopedRegistryFile registry;
  WriteSetting(kDacKey, u"SignalF1", u"50");
  WriteSetting(kDacKey, u"SignalA1", u"1000");
  WriteSetting(kDacKey, u"SignalP1", u"90");
  WriteSetting(kDacKey, u"SignalF2", u"100");  // fundamental 50
  GuardedArray<double> buffer(20000, kSentinel);
  EXPECT_EQ(BuildSignalModelCh1(20000, buffer.data()), 0);
  EXPECT_TRUE(SameBits(buffer[0], 1.0));
  // Sample 10000 is half of the period, so the phase is 90 + 180 = 270 degrees and the sine is -1,
  // up to rounding.
  EXPECT_NEAR(buffer[10000], -1.0, 1e-12);

  // The kernel with the same settings by hand: amplitude and offset in
  // thousandths, the fundamental from both channels.
  GuardedArray<double> expected(20000, kSentinel);
  SynthesizeSine(20000, 50.0, WaveSettings{50.0, 1.0, 0.0, 90.0}, expected.data());
  for (int n = 0; n < 20000; ++n) ASSERT_TRUE(SameBits(buffer[n], expected[n])) << n;

  // Only the frequency is stored for channel 2, so its type falls back to sine and amplitude,
  // offset and phase to 0. The fundamental passed is still 50, not the channel's own 100.
  GuardedArray<double> ch2(20000, kSentinel);
  EXPECT_EQ(BuildSignalModelCh2(20000, ch2.data()), 0);
  SynthesizeSine(20000, 50.0, WaveSettings{100.0, 0.0, 0.0, 0.0}, expected.data());
  for (int n = 0; n < 20000; ++n) ASSERT_TRUE(SameBits(ch2[n], expected[n])) << n;
  EXPECT_TRUE(buffer.GuardsIntact() && ch2.GuardsIntact());
}

TEST(BuildSignalModel, EveryTypeFromItsSettings) {
  testing::ScopedRegistryFile registry;
  // With Synhro at 1 the fundamental comes from channel 1 alone, so each kernel below is given
  // 100.
  WriteSetting(kDacKey, u"Synhro", u"1");
  WriteSetting(kDacKey, u"SignalF1", u"100");
  WriteSetting(kDacKey, u"SignalA1", u"500");
  WriteSetting(kDacKey, u"SignalS1", u"250");
  WriteSetting(kDacKey, u"SignalP1", u"180");
  const WaveSettings wave{100.0, 0.5, 0.25, 180.0};
  for (int32_t type : {kSine, kMeander, kSaw}) {
    // Adding the type to the digit 0 gives its text only while the type is a single digit.
    WriteSetting(kDacKey, u"SignalType1", std::u16string(1, u'0' + type).c_str());
    GuardedArray<double> got(1000, kSentinel), expected(1000, kSentinel);
    BuildSignalModelCh1(1000, got.data());
    if (type == kSine) SynthesizeSine(1000, 100.0, wave, expected.data());
    if (type == kMeander) SynthesizeMeander(1000, 100.0, wave, expected.data());
    if (type == kSaw) SynthesizeSaw(1000, 100.0, wave, expected.data());
    for (int n = 0; n < 1000; ++n) ASSERT_TRUE(SameBits(got[n], expected[n])) << type << " " << n;
  }
  // Noise has no expected samples to compare with, so only its range is checked: offset 0.25 plus
  // or minus amplitude 0.5 gives -0.25 to 0.75.
  WriteSetting(kDacKey, u"SignalType1", u"3");
  GuardedArray<double> noise(1000, kSentinel);
  BuildSignalModelCh1(1000, noise.data());
  for (int n = 0; n < 1000; ++n) {
    ASSERT_GE(noise[n], -0.25);
    ASSERT_LE(noise[n], 0.75);
  }
}

// With no amplitude or offset stored, each of the five types must still overwrite the sentinel,
// and do so with zeros.
TEST(BuildSignalModel, NothingStoredGivesZeros) {
  testing::ScopedRegistryFile registry;
  for (const char16_t* type : {u"0", u"1", u"2", u"3", u"4"}) {
    WriteSetting(kDacKey, u"SignalType1", type);
    GuardedArray<double> buffer(500, kSentinel);
    BuildSignalModelCh1(500, buffer.data());
    for (int n = 0; n < 500; ++n) ASSERT_EQ(buffer[n], 0.0) << n;
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

// Unknown types and non-positive lengths write nothing; the snapshot is still
// rewritten on each of those paths.
TEST(BuildSignalModel, UntouchedBufferStillWritesTheSnapshot) {
  struct Case {
    const char16_t* type;
    int32_t length;
  };
  // The first three cases pair an unknown type with a usable length, the last three a known type
  // with a length of 0 or below, so each reason for writing nothing is tried separately.
  const Case cases[] = {{u"7", 100}, {u"-1", 100}, {u"5", 100}, {u"0", 0}, {u"4", -3}, {u"1", INT32_MIN}};
  for (const Case& c : cases) {
    for (Build build : {&BuildSignalModelCh1, &BuildSignalModelCh2}) {
      // A new registry for each build, so that the snapshot read below can't be left over from the
      // previous one.
      testing::ScopedRegistryFile registry;
      WriteSetting(kDacKey, u"SignalType1", c.type);
      WriteSetting(kDacKey, u"SignalType2", c.type);
      WriteSetting(kDacKey, u"SignalA1", u"1000");
      WriteSetting(kDacKey, u"SignalA2", u"1000");
      WriteSetting(kHarmonicsKey, u"Ch1A01", u"1000");
      WriteSetting(kHarmonicsKey, u"Ch2A01", u"1000");
      GuardedArray<double> buffer(100, kSentinel);
      EXPECT_EQ(build(c.length, buffer.data()), 0);
      for (int n = 0; n < 100; ++n) ASSERT_TRUE(SameBits(buffer[n], kSentinel)) << n;
      EXPECT_TRUE(buffer.GuardsIntact());
      // Either build records both channels: channel 2's build must store SignalType1, and channel
      // 1's must store Ch2A01.
      EXPECT_EQ(Recorded(u"SignalType1"), std::u16string(c.type));
      EXPECT_EQ(Recorded(u"Ch2A01"), u"1000");
    }
  }
}

// The channels get clearly different signals, a harmonic sum and a meander, so equal buffers can
// only mean that channel 2 took over channel 1's settings.
TEST(BuildSignalModel, Channel2FollowsChannel1OnlyForSynhro1) {
  testing::ScopedRegistryFile registry;
  WriteSetting(kDacKey, u"SignalType1", u"4");
  WriteSetting(kHarmonicsKey, u"Ch1A01", u"1000");
  WriteSetting(kHarmonicsKey, u"Ch1F01", u"50");
  WriteSetting(kHarmonicsKey, u"Ch1A02", u"300");
  WriteSetting(kHarmonicsKey, u"Ch1F02", u"150");
  WriteSetting(kDacKey, u"SignalType2", u"1");
  WriteSetting(kDacKey, u"SignalF2", u"50");
  WriteSetting(kDacKey, u"SignalA2", u"1000");
  WriteSetting(kDacKey, u"SignalP2", u"180");

  WriteSetting(kDacKey, u"Synhro", u"1");
  GuardedArray<double> ch1(2000, kSentinel), ch2(2000, kSentinel);
  BuildSignalModelCh1(2000, ch1.data());
  BuildSignalModelCh2(2000, ch2.data());
  for (int n = 0; n < 2000; ++n) ASSERT_TRUE(SameBits(ch1[n], ch2[n])) << n;
  EXPECT_EQ(Recorded(u"SignalType2"), u"4");  // what channel 2 played

  // Only channel 2 is built again, now from its own settings. The period at 50 is 2000 samples,
  // and a P2 of 180 degrees keeps the meander high for half of it; sample 1000, exactly at 180
  // degrees, still counts as high.
  WriteSetting(kDacKey, u"Synhro", u"2");
  BuildSignalModelCh2(2000, ch2.data());
  for (int n = 0; n < 2000; ++n) ASSERT_EQ(ch2[n], n <= 1000 ? 1.0 : -1.0) << n;
  EXPECT_EQ(Recorded(u"SignalType2"), u"1");
  EXPECT_TRUE(ch1.GuardsIntact() && ch2.GuardsIntact());
}

TEST(BuildSignalModel, HarmonicSettingsAsSynthesisReadsThem) {
  testing::ScopedRegistryFile registry;
  WriteSetting(kDacKey, u"SignalType1", u"4");
  WriteSetting(kDacKey, u"Synhro", u"1");
  // Harmonic 1: enable value absent, which counts as on here.
  WriteSetting(kHarmonicsKey, u"Ch1A01", u"1000");
  WriteSetting(kHarmonicsKey, u"Ch1F01", u"50");
  WriteSetting(kHarmonicsKey, u"Ch1S01", u"500");
  // Harmonic 2: off.
  WriteSetting(kHarmonicsKey, u"Ch1On02", u"0");
  WriteSetting(kHarmonicsKey, u"Ch1A02", u"1000");
  WriteSetting(kHarmonicsKey, u"Ch1F02", u"100");
  // Harmonic 3: amplitude 0,5 thousandths plays (the fundamental search
  // ignores it by its integer part).
  WriteSetting(kHarmonicsKey, u"Ch1A03", u"0,5");
  WriteSetting(kHarmonicsKey, u"Ch1F03", u"25");
  WriteSetting(kHarmonicsKey, u"Ch1P03", u"90");
  // Harmonic 4: no amplitude, so its other values play no part.
  WriteSetting(kHarmonicsKey, u"Ch1F04", u"75");
  WriteSetting(kHarmonicsKey, u"Ch1S04", u"100000");

  // Entry k holds harmonic k + 1, in the order enable, amplitude, frequency, offset, phase, with
  // amplitude and offset already divided by 1000.
  HarmonicSettings h[kHarmonicCount] = {};
  h[0] = HarmonicSettings{1, 1.0, 50.0, 0.5, 0.0};
  h[1] = HarmonicSettings{0, 1.0, 100.0, 0.0, 0.0};
  h[2] = HarmonicSettings{1, 0.5 / 1000.0, 25.0, 0.0, 90.0};
  // Harmonic 4 is expected with frequency and offset 0 although 75 and 100000 are stored, because
  // its amplitude is absent. The enable value is 1 in all of these, since absent counts as on.
  for (int k = 3; k < kHarmonicCount; ++k) h[k] = HarmonicSettings{1, 0.0, 0.0, 0.0, 0.0};
  GuardedArray<double> got(2000, kSentinel), expected(2000, kSentinel);
  // Harmonic 1 alone sets the fundamental: harmonic 2 is off, and the amplitude 0,5 of harmonic 3
  // has integer part 0. If harmonic 3 counted, its 25 would lower the result.
  EXPECT_EQ(Fmin_Account(), 50.0);
  BuildSignalModelCh1(2000, got.data());
  SynthesizeHarmonicSum(2000, 50.0, h, expected.data());
  for (int n = 0; n < 2000; ++n) ASSERT_TRUE(SameBits(got[n], expected[n])) << n;
}

// The snapshot a build leaves behind matches the settings it played.
TEST(BuildSignalModel, DetectionAfterABuildFindsNothing) {
  testing::ScopedRegistryFile registry;
  WriteSetting(kDacKey, u"SignalType1", u"4");
  WriteSetting(kHarmonicsKey, u"Ch1On01", u"1");
  WriteSetting(kHarmonicsKey, u"Ch1A01", u"1000");
  WriteSetting(kHarmonicsKey, u"Ch1F01", u"50,5");
  WriteSetting(kDacKey, u"SignalF2", u"101");
  int32_t ch1 = 0, ch2 = 0;
  // No snapshot exists yet in the fresh registry, so the stored settings of both channels count as
  // new.
  Detect_New_Signal(&ch1, &ch2);
  EXPECT_EQ(ch1, 1);
  EXPECT_EQ(ch2, 1);
  GuardedArray<double> buffer(100, kSentinel);
  BuildSignalModelCh2(100, buffer.data());
  // Both cells still hold 1 from the first detection; clearing them means a 1 afterwards could
  // only come from the second.
  ch1 = 0;
  ch2 = 0;
  Detect_New_Signal(&ch1, &ch2);
  EXPECT_EQ(ch1, 0);  // recorded by channel 2's build as well
  EXPECT_EQ(ch2, 0);
}

}  // namespace
}  // namespace zelmor::generator
