// Change detection: which stored changes make a channel count as changed.
#include <gtest/gtest.h>

#include <vector>

#include "generator/snapshot.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using settings::kDacKey;
using settings::kHarmonicsKey;
using settings::kSnapshotKey;

// One value to store. The data is kept as text because several rules depend on spelling: "75" and
// "75.0" are different texts for one number.
struct Setting {
  const char16_t* key;
  const char16_t* name;
  const char16_t* text;
};

// The host clears the cells; a sentinel shows they are never written with 0.
constexpr int32_t kUntouched = 7;

// Both cells start at the sentinel, so a cell left alone reads 7 and a stray write of 0 would show
// up as a mismatch.
struct Cells {
  int32_t ch1 = kUntouched;
  int32_t ch2 = kUntouched;
};

// Each call starts from fresh cells, so a second detection in one test cannot inherit a 1 from the
// first. The status check does not stop the test, and the cells are returned even when it fails.
Cells Detect() {
  Cells cells;
  EXPECT_EQ(Detect_New_Signal(&cells.ch1, &cells.ch2), 0);
  return cells;
}

// A configuration with both channels playing harmonic sums, so every kind of
// value is compared; the snapshot is taken of it, then `changes` are stored.
const std::vector<Setting> kBase = {
    {kDacKey, u"SignalType1", u"4"},     {kDacKey, u"SignalF1", u"50"},
    {kDacKey, u"SignalA1", u"2.4"},      {kDacKey, u"SignalType2", u"0"},
    {kDacKey, u"SignalF2", u"75"},       {kDacKey, u"SignalP2", u"10"},
    {kHarmonicsKey, u"Ch1On01", u"1"},   {kHarmonicsKey, u"Ch1A01", u"1000"},
    {kHarmonicsKey, u"Ch1F01", u"100"},  {kHarmonicsKey, u"Ch1S01", u"0"},
    {kHarmonicsKey, u"Ch1P01", u"10"},   {kHarmonicsKey, u"Ch1On02", u"0"},
    {kHarmonicsKey, u"Ch1A02", u"500"},  {kHarmonicsKey, u"Ch1F02", u"200"},
    {kHarmonicsKey, u"Ch1On03", u"2"},   {kHarmonicsKey, u"Ch1F03", u"300"},
    {kHarmonicsKey, u"Ch1A04", u"700"},  {kHarmonicsKey, u"Ch1F04", u"400"},
    {kHarmonicsKey, u"Ch2On03", u"1"},   {kHarmonicsKey, u"Ch2A03", u"300"},
    {kHarmonicsKey, u"Ch2F03", u"150"},
};

// One row of the table. True means the channel's cell must become 1; false means it must still
// hold the sentinel, not 0.
struct Rule {
  // Printed when an expectation fails, to tell which row it was.
  const char* what;
  std::vector<Setting> before;  // stored on top of kBase before the snapshot
  std::vector<Setting> changes; // stored after the snapshot
  bool ch1;
  bool ch2;
};

// Each row stores kBase and its own preparation, takes the snapshot, stores the changes and then
// compares the cells. A row therefore tests only the difference between the settings at the
// snapshot and those at detection.
TEST(DetectNewSignal, RuleTable) {
  // Amplitude and phase rows rely on integer parts: 2.4 to 2.9 stays 2 and is no change, while 3.1
  // gives 3 and is one. Frequencies keep their fraction, so 50 to 50.5 counts. Rows that set
  // Synhro in the third field test the switch itself; those that set it in the second test how
  // channels are compared once the mode is already in the snapshot.
  const Rule rules[] = {
      {"nothing changed", {}, {}, false, false},
      {"a text rewritten with the same number", {}, {{kDacKey, u"SignalF2", u"75.0"}}, false, false},
      {"channel 1's frequency", {}, {{kDacKey, u"SignalF1", u"50.5"}}, true, false},
      {"amplitude compared by integer part", {}, {{kDacKey, u"SignalA1", u"2.9"}}, false, false},
      {"amplitude integer part changed", {}, {{kDacKey, u"SignalA1", u"3.1"}}, true, false},
      {"a comma frequency equals the recorded point text",
       {{kDacKey, u"SignalF2", u"50.5"}}, {{kDacKey, u"SignalF2", u"50,5"}}, false, false},
      {"channel 2's type", {}, {{kDacKey, u"SignalType2", u"1"}}, false, true},
      {"channel 2's phase by integer part", {}, {{kDacKey, u"SignalP2", u"10.9"}}, false, false},
      {"both channels", {}, {{kDacKey, u"SignalS1", u"1"}, {kDacKey, u"SignalS2", u"1"}}, true, true},
      {"an enabled harmonic's frequency", {}, {{kHarmonicsKey, u"Ch1F01", u"100.25"}}, true, false},
      {"an enabled harmonic's offset", {}, {{kHarmonicsKey, u"Ch1S01", u"5"}}, true, false},
      {"an enabled harmonic's phase by integer part", {}, {{kHarmonicsKey, u"Ch1P01", u"10.7"}}, false, false},
      {"a harmonic enabled 0 has its values ignored", {},
       {{kHarmonicsKey, u"Ch1A02", u"900"}, {kHarmonicsKey, u"Ch1F02", u"1"}}, false, false},
      {"a harmonic enabled 2 has its values ignored", {}, {{kHarmonicsKey, u"Ch1F03", u"1"}}, false, false},
      {"an absent enable value reads 0: values ignored", {}, {{kHarmonicsKey, u"Ch1F04", u"1"}}, false, false},
      {"an enable value itself is compared", {}, {{kHarmonicsKey, u"Ch1On02", u"1"}}, true, false},
      {"disabling a harmonic", {}, {{kHarmonicsKey, u"Ch1On01", u"0"}}, true, false},
      {"a harmonic of the other channel", {}, {{kHarmonicsKey, u"Ch2A03", u"301"}}, false, true},
      {"channel 2's enabled harmonic frequency", {}, {{kHarmonicsKey, u"Ch2F03", u"151"}}, false, true},
      {"Synhro 0 to 1 sets channel 2 only", {}, {{kDacKey, u"Synhro", u"1"}}, false, true},
      {"Synhro and channel 1 both changed", {},
       {{kDacKey, u"Synhro", u"1"}, {kDacKey, u"SignalF1", u"60"}}, true, true},
      {"Synhro 0 to 2", {}, {{kDacKey, u"Synhro", u"2"}}, false, true},
      {"in sync mode channel 1's frequency changes both", {{kDacKey, u"Synhro", u"1"}},
       {{kDacKey, u"SignalF1", u"60"}}, true, true},
      {"in sync mode channel 1's harmonic changes both", {{kDacKey, u"Synhro", u"1"}},
       {{kHarmonicsKey, u"Ch1F01", u"101"}}, true, true},
      {"in sync mode channel 2's own values change nothing", {{kDacKey, u"Synhro", u"1"}},
       {{kDacKey, u"SignalF2", u"60"}, {kHarmonicsKey, u"Ch2A03", u"1"}, {kDacKey, u"SignalType2", u"3"}},
       false, false},
      {"Synhro 2 compares channel 2 with itself", {{kDacKey, u"Synhro", u"2"}},
       {{kDacKey, u"SignalF2", u"60"}}, false, true},
      {"Synhro 2 to 3 differs as an integer", {{kDacKey, u"Synhro", u"2"}},
       {{kDacKey, u"Synhro", u"3"}}, false, true},
      {"Synhro 1 to 1.5 reads the same", {{kDacKey, u"Synhro", u"1"}},
       {{kDacKey, u"Synhro", u"1.5"}}, false, false},
  };
  for (const Rule& r : rules) {
    // Created inside the loop so that every row has its own registry and nothing stored by an
    // earlier row reaches a later one.
    testing::ScopedRegistryFile registry;
    for (const Setting& s : kBase) settings::WriteSetting(s.key, s.name, s.text);
    // Must follow kBase, since a row may replace one of its values: the comma row turns SignalF2
    // from 75 into 50.5 before the snapshot.
    for (const Setting& s : r.before) settings::WriteSetting(s.key, s.name, s.text);
    // The dividing point of the row: values stored above are recorded, values stored below count
    // as changes. Moving it past the next loop would leave no differences to detect.
    WriteSnapshot();
    for (const Setting& s : r.changes) settings::WriteSetting(s.key, s.name, s.text);
    const Cells cells = Detect();
    // An unchanged channel is compared with 7 rather than 0, which also checks that the routine
    // did not write to the cell.
    EXPECT_EQ(cells.ch1, r.ch1 ? 1 : kUntouched) << r.what;
    EXPECT_EQ(cells.ch2, r.ch2 ? 1 : kUntouched) << r.what;
  }
}

// Before the first synthesis there is no snapshot: every recorded value reads
// as 0, so a channel is changed once any compared value reads otherwise.
TEST(DetectNewSignal, WithoutSnapshot) {
  {
    // With nothing stored at all, the current values and the missing snapshot agree, so neither
    // cell is written.
    testing::ScopedRegistryFile registry;
    const Cells cells = Detect();
    EXPECT_EQ(cells.ch1, kUntouched);
    EXPECT_EQ(cells.ch2, kUntouched);
  }
  {
    testing::ScopedRegistryFile registry;
    // An integer comparison would reduce 0.001 to 0 and see no change, so this value also shows
    // that the fraction of a frequency counts.
    settings::WriteSetting(kDacKey, u"SignalF2", u"0.001");
    const Cells cells = Detect();
    EXPECT_EQ(cells.ch1, kUntouched);
    EXPECT_EQ(cells.ch2, 1);
  }
  {
    // Harmonic parameters count only behind a stored enable value of 1.
    testing::ScopedRegistryFile registry;
    // The amplitude is stored without Ch1On05. The absent enable value reads 0, so the 1000 is
    // ignored and channel 1 stays untouched.
    settings::WriteSetting(kHarmonicsKey, u"Ch1A05", u"1000");
    EXPECT_EQ(Detect().ch1, kUntouched);
    // The enable value now reads 1 against a recorded 0, and the amplitude stored earlier is no
    // longer ignored.
    settings::WriteSetting(kHarmonicsKey, u"Ch1On05", u"1");
    EXPECT_EQ(Detect().ch1, 1);
  }
}

// A mismatched snapshot value written by someone else is compared as well.
TEST(DetectNewSignal, ComparesWithWhatTheSnapshotHolds) {
  testing::ScopedRegistryFile registry;
  settings::WriteSetting(kDacKey, u"SignalF1", u"50");
  WriteSnapshot();
  // Writes to the snapshot key and leaves the setting at 50. The text 5e1 is the same number, so
  // comparing texts would wrongly report a change.
  settings::WriteSetting(kSnapshotKey, u"SignalF1", u"5e1");
  EXPECT_EQ(Detect().ch1, kUntouched);
  // The difference of 1e-13 is larger than the spacing of doubles near 50, about 7e-15, so the two
  // values stay distinct after parsing. Expecting 1 here means that the comparison allows no
  // tolerance of that size.
  settings::WriteSetting(kSnapshotKey, u"SignalF1", u"50.0000000000001");
  EXPECT_EQ(Detect().ch1, 1);
}

}  // namespace
}  // namespace zelmor::generator
