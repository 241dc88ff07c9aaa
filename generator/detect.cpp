// Detect_New_Signal: tells the host which channel's settings moved away from
// what the last synthesis recorded in the snapshot.
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace zelmor::generator {
namespace {

using settings::HarmonicField;
using settings::kDacKey;
using settings::kHarmonicsKey;
using settings::kRecordedDefault;
using settings::kSnapshotKey;
using settings::ReadSettingInt;
using settings::ReadSettingReal;

constexpr int kHarmonics = host::kHarmonicCount;

// Both sides default to "0": an absent snapshot reads as zeros, so a channel
// counts as changed once any compared current value reads otherwise.
bool IntegerDiffers(const char16_t* key, const char16_t* current, const char16_t* recorded) {
  const int32_t now = ReadSettingInt(key, current, kRecordedDefault);
  const int32_t then = ReadSettingInt(kSnapshotKey, recorded, kRecordedDefault);
  return now != then;
}

// Frequencies are compared exactly; a NaN on either side is a difference.
bool RealDiffers(const char16_t* key, const char16_t* current, const char16_t* recorded) {
  const double now = ReadSettingReal(key, current, kRecordedDefault);
  const double then = ReadSettingReal(kSnapshotKey, recorded, kRecordedDefault);
  return !(now == then);
}

// Compares the values channel `played` holds now with the snapshot's values of
// channel `recorded`, stopping at the first difference. Only the frequencies
// are compared as reals: amplitude and phase texts compare by integer part.
bool ChannelDiffers(int played, int recorded) {
  char16_t now[settings::kNameCapacity];
  char16_t then[settings::kNameCapacity];

  for (const settings::ChannelValue& s : settings::kChannelValues) {
    settings::ChannelName(now, s.stem, played);
    settings::ChannelName(then, s.stem, recorded);
    if (s.frequency ? RealDiffers(kDacKey, now, then) : IntegerDiffers(kDacKey, now, then))
      return true;
  }

  for (int number = 1; number <= kHarmonics; ++number) {
    settings::HarmonicName(now, played, HarmonicField::kOn, number);
    settings::HarmonicName(then, recorded, HarmonicField::kOn, number);
    if (IntegerDiffers(kHarmonicsKey, now, then)) return true;
  }

  for (int number = 1; number <= kHarmonics; ++number) {
    // A harmonic that is not enabled now has its parameters ignored; its enable
    // value itself was compared above.
    settings::HarmonicName(now, played, HarmonicField::kOn, number);
    if (ReadSettingInt(kHarmonicsKey, now, kRecordedDefault) != 1) continue;
    for (const settings::HarmonicValue& f : settings::kHarmonicValues) {
      if (f.field == HarmonicField::kOn) continue;
      settings::HarmonicName(now, played, f.field, number);
      settings::HarmonicName(then, recorded, f.field, number);
      if (f.frequency ? RealDiffers(kHarmonicsKey, now, then)
                      : IntegerDiffers(kHarmonicsKey, now, then))
        return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace zelmor::generator

// Ch1Changed, Ch2Changed: one int32 cell each, set to 1 when the channel
// changed and otherwise not written (the host clears them before the call).
ZELMOR_EXPORT(int32_t) Detect_New_Signal(int32_t* Ch1Changed, int32_t* Ch2Changed) {
  using namespace zelmor::generator;
  const zelmor::settings::ReadScope oneVersion;  // up to 242 reads, one look at the file
  if (ChannelDiffers(1, 1)) *Ch1Changed = 1;

  // A change of mode alone makes channel 2 changed, whatever else happened.
  const int32_t synhro = ReadSettingInt(zelmor::settings::kSynhro.key, zelmor::settings::kSynhro.name, kRecordedDefault);
  if (synhro != ReadSettingInt(kSnapshotKey, zelmor::settings::kSynhro.name, kRecordedDefault)) {
    *Ch2Changed = 1;
    return 0;
  }
  // In synchronous mode channel 2 plays channel 1's values, and the snapshot
  // recorded those under channel 2's names.
  if (ChannelDiffers(synhro == 1 ? 1 : 2, 2)) *Ch2Changed = 1;
  return 0;
}
