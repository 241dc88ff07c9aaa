// WriteSnapshot and the snapshot's layout.
#include "generator/snapshot.h"

#include "settings/store.h"

namespace zelmor::generator {
namespace {

using settings::HarmonicField;
using settings::kRecordedDefault;

constexpr int kSingleValues = settings::kChannelValueCount;
constexpr int kHarmonics = host::kHarmonicCount;
constexpr int kHarmonicEntries = settings::kHarmonicFieldCount * kHarmonics;
constexpr int kChannelValues = kSingleValues + kHarmonicEntries;
// The 1 is the "Synhro" row: with 5 single and 50 harmonic values per channel, 1 + 2 * 55 = 111. A
// value added to the catalogue stops the build here until kSnapshotValues is raised to match.
static_assert(1 + settings::kGeneratorChannels * kChannelValues == kSnapshotValues);

// Cuts a name that is too long at kNameCapacity - 1 characters, so the terminator always fits.
void CopyName(char16_t (&out)[settings::kNameCapacity], const char16_t* text) {
  int i = 0;
  for (; text[i] && i < settings::kNameCapacity - 1; ++i) out[i] = text[i];
  out[i] = 0;
}

}  // namespace

void SnapshotLayoutRow(int index, bool synchronous, SnapshotRow* row) {
  if (index <= 0) {
    row->sourceKey = settings::kSynhro.key;
    CopyName(row->sourceName, settings::kSynhro.name);
    CopyName(row->snapshotName, settings::kSynhro.name);
    return;
  }
  const int channel = index <= kChannelValues ? 1 : 2;
  // Only the source follows channel 1; the snapshot name keeps the row's own channel, so
  // synchronous mode still fills channel 2's entries.
  const int source = synchronous ? 1 : channel;
  const int within = (index - 1) % kChannelValues;
  if (within < kSingleValues) {
    row->sourceKey = settings::kDacKey;
    const char16_t* stem = settings::kChannelValues[within].stem;
    settings::ChannelName(row->sourceName, stem, source);
    settings::ChannelName(row->snapshotName, stem, channel);
    return;
  }
  // Index 72 gives channel 2 and within = 71 % 55 = 16; 16 - 5 = 11 then selects field 11 / 10 = 1
  // and harmonic 11 % 10 + 1 = 2.
  const HarmonicField field =
      settings::kHarmonicValues[(within - kSingleValues) / kHarmonics].field;
  const int number = (within - kSingleValues) % kHarmonics + 1;
  row->sourceKey = settings::kHarmonicsKey;
  settings::HarmonicName(row->sourceName, source, field, number);
  settings::HarmonicName(row->snapshotName, channel, field, number);
}

// Synchronous means exactly 1, the same test BuildChannel uses to play channel 1's settings on
// channel 2; any other value records channel 2's own.
void WriteSnapshot() {
  // Every read takes "0" as its default, so an absent source is recorded as "0".
  const bool synchronous = settings::ReadSettingInt(settings::kSynhro.key, settings::kSynhro.name,
                                                    kRecordedDefault) == 1;
  // One row serves every pass because SnapshotLayoutRow sets all three fields on each path.
  SnapshotRow row;
  settings::WriteGroup group;  // one update of the store for the whole snapshot
  for (int i = 0; i < kSnapshotValues; ++i) {
    SnapshotLayoutRow(i, synchronous, &row);
    const settings::SettingText text = settings::ReadSetting(row.sourceKey, row.sourceName,
                                                             kRecordedDefault);
    settings::WriteSetting(settings::kSnapshotKey, row.snapshotName, text.data());
  }
}

}  // namespace zelmor::generator
