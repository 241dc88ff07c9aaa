// WriteSnapshot and the snapshot's layout.
#include "generator/snapshot.h"

#include "settings/store.h"

namespace zelmor::generator {
namespace {

using settings::HarmonicField;

constexpr int kSingleValues = 5;
constexpr int kHarmonics = 10;
constexpr int kHarmonicValues = 5 * kHarmonics;
constexpr int kChannelValues = kSingleValues + kHarmonicValues;

// The single-waveform stems in snapshot order.
constexpr const char16_t* kSingleStems[kSingleValues] = {u"SignalType", u"SignalA", u"SignalF",
                                                         u"SignalS", u"SignalP"};
constexpr HarmonicField kFields[5] = {HarmonicField::kOn, HarmonicField::kA, HarmonicField::kF,
                                      HarmonicField::kS, HarmonicField::kP};

void CopyName(char16_t (&out)[settings::kNameCapacity], const char16_t* text) {
  int i = 0;
  for (; text[i] && i < settings::kNameCapacity - 1; ++i) out[i] = text[i];
  out[i] = 0;
}

}  // namespace

void SnapshotLayoutRow(int index, bool synchronous, SnapshotRow* row) {
  if (index <= 0) {
    row->sourceKey = settings::kDacKey;
    CopyName(row->sourceName, u"Synhro");
    CopyName(row->snapshotName, u"Synhro");
    return;
  }
  const int channel = index <= kChannelValues ? 1 : 2;
  const int source = synchronous ? 1 : channel;
  const int within = (index - 1) % kChannelValues;
  if (within < kSingleValues) {
    row->sourceKey = settings::kDacKey;
    settings::ChannelName(row->sourceName, kSingleStems[within], source);
    settings::ChannelName(row->snapshotName, kSingleStems[within], channel);
    return;
  }
  const HarmonicField field = kFields[(within - kSingleValues) / kHarmonics];
  const int number = (within - kSingleValues) % kHarmonics + 1;
  row->sourceKey = settings::kHarmonicsKey;
  settings::HarmonicName(row->sourceName, source, field, number);
  settings::HarmonicName(row->snapshotName, channel, field, number);
}

void WriteSnapshot() {
  // Every read takes "0" as its default, so an absent source is recorded as "0".
  const bool synchronous = settings::ReadSettingInt(settings::kDacKey, u"Synhro", u"0") == 1;
  SnapshotRow row;
  for (int i = 0; i < kSnapshotValues; ++i) {
    SnapshotLayoutRow(i, synchronous, &row);
    const settings::SettingText text = settings::ReadSetting(row.sourceKey, row.sourceName, u"0");
    settings::WriteSetting(settings::kSnapshotKey, row.snapshotName, text.data());
  }
}

}  // namespace zelmor::generator
