// The snapshot: its 111-value layout and what WriteSnapshot records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "generator/snapshot.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::generator {
namespace {

using settings::kDacKey;
using settings::kHarmonicsKey;
using settings::kSnapshotKey;

// Wraps the pointer in a string so that the assertions compare characters; two char16_t pointers
// would be compared by address.
std::u16string Text(const char16_t* text) { return text; }

TEST(SnapshotLayout, RowsInTheOrderOfWriting) {
  struct Row {
    int index;
    const char16_t* key;
    const char16_t* source;         // when "Synhro" is not 1
    const char16_t* sourceInSync;   // when "Synhro" is 1
    const char16_t* snapshotName;
  };
  // The sampled rows fix the arithmetic of the layout. Channel 1's harmonics start at 6 in blocks
  // of ten, in the order On, A, F, S, P: Ch1S04 is 6 + 3 * 10 + 3 = 39. Channel 2 repeats the
  // pattern from 61, so Ch2A03 is 61 + 10 + 2 = 73.
  const Row rows[] = {
      {0, kDacKey, u"Synhro", u"Synhro", u"Synhro"},
      {1, kDacKey, u"SignalType1", u"SignalType1", u"SignalType1"},
      {2, kDacKey, u"SignalA1", u"SignalA1", u"SignalA1"},
      {3, kDacKey, u"SignalF1", u"SignalF1", u"SignalF1"},
      {5, kDacKey, u"SignalP1", u"SignalP1", u"SignalP1"},
      {6, kHarmonicsKey, u"Ch1On01", u"Ch1On01", u"Ch1On01"},
      {15, kHarmonicsKey, u"Ch1On10", u"Ch1On10", u"Ch1On10"},
      {16, kHarmonicsKey, u"Ch1A01", u"Ch1A01", u"Ch1A01"},
      {26, kHarmonicsKey, u"Ch1F01", u"Ch1F01", u"Ch1F01"},
      {39, kHarmonicsKey, u"Ch1S04", u"Ch1S04", u"Ch1S04"},
      {55, kHarmonicsKey, u"Ch1P10", u"Ch1P10", u"Ch1P10"},
      {56, kDacKey, u"SignalType2", u"SignalType1", u"SignalType2"},
      {58, kDacKey, u"SignalF2", u"SignalF1", u"SignalF2"},
      {60, kDacKey, u"SignalP2", u"SignalP1", u"SignalP2"},
      {61, kHarmonicsKey, u"Ch2On01", u"Ch1On01", u"Ch2On01"},
      {73, kHarmonicsKey, u"Ch2A03", u"Ch1A03", u"Ch2A03"},
      {90, kHarmonicsKey, u"Ch2F10", u"Ch1F10", u"Ch2F10"},
      {110, kHarmonicsKey, u"Ch2P10", u"Ch1P10", u"Ch2P10"},
  };
  for (const Row& r : rows) {
    // The snapshot name is the same in both modes; only the source name of channel 2's rows
    // changes.
    for (bool sync : {false, true}) {
      SnapshotRow row;
      SnapshotLayoutRow(r.index, sync, &row);
      EXPECT_EQ(row.sourceKey, r.key) << r.index;
      EXPECT_EQ(Text(row.sourceName), Text(sync ? r.sourceInSync : r.source)) << r.index;
      EXPECT_EQ(Text(row.snapshotName), Text(r.snapshotName)) << r.index;
    }
  }
}

// 111 distinct snapshot names; in synchronous mode channel 2's rows take the
// sources of channel 1's rows, one for one.
TEST(SnapshotLayout, DistinctNamesAndChannel1SourcesInSync) {
  // Row 0 is "Synhro" and rows 1 to 55 belong to channel 1, which leaves 55 rows for channel 2: 1
  // + 55 + 55 = 111.
  constexpr int kChannel2First = 56;
  for (bool sync : {false, true}) {
    std::set<std::u16string> names;
    for (int i = 0; i < kSnapshotValues; ++i) {
      SnapshotRow row;
      SnapshotLayoutRow(i, sync, &row);
      names.insert(row.snapshotName);
      if (sync && i >= kChannel2First) {
        SnapshotRow channel1;
        // The + 1 skips "Synhro", which has no counterpart in channel 2. Row 58, SignalF2, maps to
        // 58 - 56 + 1 = 3, SignalF1.
        SnapshotLayoutRow(i - kChannel2First + 1, sync, &channel1);
        EXPECT_EQ(Text(row.sourceName), Text(channel1.sourceName)) << i;
        EXPECT_EQ(row.sourceKey, channel1.sourceKey) << i;
      } else {
        EXPECT_EQ(Text(row.sourceName), Text(row.snapshotName)) << i;
      }
    }
    // A set drops duplicates, so two rows sharing a name, where one would overwrite the other in
    // the snapshot, make the count fall short.
    EXPECT_EQ(names.size(), static_cast<size_t>(kSnapshotValues));
  }
}

// The default text tells a value that was not written from one written as an empty text. Text
// copies the characters before the temporary result of ReadSetting goes away.
std::u16string Recorded(const char16_t* name) {
  return Text(settings::ReadSetting(kSnapshotKey, name, u"<absent>").data());
}

TEST(WriteSnapshot, RecordsTheTextsAsTheStoreReturnsThem) {
  testing::ScopedRegistryFile registry;
  settings::WriteSetting(kDacKey, u"SignalF1", u"50,5");
  settings::WriteSetting(kDacKey, u"SignalA1", u" 2.4V");
  settings::WriteSetting(kDacKey, u"SignalA2", u"");
  settings::WriteSetting(kHarmonicsKey, u"Ch1A03", u"1,5");
  settings::WriteSetting(kHarmonicsKey, u"Ch2P10", u"abc");
  WriteSnapshot();

  EXPECT_EQ(Recorded(u"SignalF1"), u"50.5");  // commas already points
  EXPECT_EQ(Recorded(u"SignalA1"), u" 2.4V");  // not re-formatted
  EXPECT_EQ(Recorded(u"SignalA2"), u"");       // an empty text is a text
  EXPECT_EQ(Recorded(u"Ch1A03"), u"1.5");
  EXPECT_EQ(Recorded(u"Ch2P10"), u"abc");
  EXPECT_EQ(Recorded(u"Synhro"), u"0");        // absent sources as "0"
  EXPECT_EQ(Recorded(u"Ch1On01"), u"0");       // also the enable values
  // Covers the rows not checked by name above: each must have been written, whether or not its
  // source was stored.
  for (int i = 0; i < kSnapshotValues; ++i) {
    SnapshotRow row;
    SnapshotLayoutRow(i, false, &row);
    EXPECT_NE(Recorded(row.snapshotName), u"<absent>") << i;
  }
}

// The two channels get different values, so the recorded text shows which one was the source.
TEST(WriteSnapshot, SynchronousModeRecordsChannel1UnderChannel2Names) {
  testing::ScopedRegistryFile registry;
  settings::WriteSetting(kDacKey, u"Synhro", u"1");
  settings::WriteSetting(kDacKey, u"SignalF1", u"10");
  settings::WriteSetting(kDacKey, u"SignalF2", u"20");
  settings::WriteSetting(kHarmonicsKey, u"Ch1F04", u"100");
  settings::WriteSetting(kHarmonicsKey, u"Ch2F04", u"200");
  WriteSnapshot();
  EXPECT_EQ(Recorded(u"Synhro"), u"1");
  EXPECT_EQ(Recorded(u"SignalF1"), u"10");
  EXPECT_EQ(Recorded(u"SignalF2"), u"10");
  EXPECT_EQ(Recorded(u"Ch2F04"), u"100");

  // Only exactly 1 is synchronous mode here.
  settings::WriteSetting(kDacKey, u"Synhro", u"2");
  // Runs over the snapshot of the synchronous call, so channel 2's own 20 and 200 must replace the
  // 10 and 100 recorded there. The fundamental differs on this point: in its cases a "Synhro" of 2
  // already leaves channel 2 out.
  WriteSnapshot();
  EXPECT_EQ(Recorded(u"Synhro"), u"2");
  EXPECT_EQ(Recorded(u"SignalF2"), u"20");
  EXPECT_EQ(Recorded(u"Ch2F04"), u"200");
}

// Each call rewrites every value with the current text.
TEST(WriteSnapshot, RewritesEveryValue) {
  testing::ScopedRegistryFile registry;
  settings::WriteSetting(kDacKey, u"SignalF2", u"75");
  WriteSnapshot();
  EXPECT_EQ(Recorded(u"SignalF2"), u"75");
  // The value changes between two calls on the same registry; a snapshot that filled in only
  // missing values would still hold 75.
  settings::WriteSetting(kDacKey, u"SignalF2", u"80");
  WriteSnapshot();
  EXPECT_EQ(Recorded(u"SignalF2"), u"80");
}

}  // namespace
}  // namespace zelmor::generator
