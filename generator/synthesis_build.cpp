// BuildSignalModelCh1 / BuildSignalModelCh2: one period of a channel's signal
// from the stored settings, then the snapshot of what was played.
#include "generator/fundamental.h"
#include "generator/snapshot.h"
#include "generator/synthesis.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace zelmor::generator {
namespace {

using settings::HarmonicField;
using settings::kDacKey;
using settings::kHarmonicsKey;
using settings::ReadSettingInt;
using settings::ReadSettingReal;

double ReadDac(const settings::ChannelValue& value, int channel) {
  char16_t name[settings::kNameCapacity];
  settings::ChannelName(name, value.stem, channel);
  return ReadSettingReal(kDacKey, name, value.defaultText);
}

double ReadHarmonic(int channel, const settings::HarmonicValue& value, int number) {
  char16_t name[settings::kNameCapacity];
  settings::HarmonicName(name, channel, value.field, number);
  return ReadSettingReal(kHarmonicsKey, name, value.defaultText);
}

// Reads F, A, S and P in that order; amplitude and offset to output units.
WaveSettings ReadWave(int channel) {
  WaveSettings wave;
  wave.frequency = ReadDac(settings::kSignalF, channel);
  wave.amplitude = ReadDac(settings::kSignalA, channel) / kLevelDivisor;
  wave.offset = ReadDac(settings::kSignalS, channel) / kLevelDivisor;
  wave.share = ReadDac(settings::kSignalP, channel);
  return wave;
}

// An absent enable value counts as enabled here; a harmonic of amplitude 0
// keeps F, S and P at 0 and they are not read.
// harmonics: writes kHarmonicCount entries.
void ReadHarmonics(int channel, HarmonicSettings* harmonics) {
  char16_t name[settings::kNameCapacity];
  for (int k = 0; k < kHarmonicCount; ++k) {
    HarmonicSettings& h = harmonics[k];
    const int number = k + 1;
    settings::HarmonicName(name, channel, HarmonicField::kOn, number);
    h.on = ReadSettingInt(kHarmonicsKey, name, settings::kHarmonicOn.defaultText);
    h.amplitude = ReadHarmonic(channel, settings::kHarmonicA, number) / kLevelDivisor;
    h.frequency = 0.0;
    h.offset = 0.0;
    h.phase = 0.0;
    if (h.amplitude != 0.0) {
      h.frequency = ReadHarmonic(channel, settings::kHarmonicF, number);
      h.offset = ReadHarmonic(channel, settings::kHarmonicS, number) / kLevelDivisor;
      h.phase = ReadHarmonic(channel, settings::kHarmonicP, number);
    }
  }
}

// `channel` is whose names are read; the fundamental comes first and the
// snapshot last on every path, also when nothing is written.
// samples: writes entries 0 to periodLength - 1 at most.
void BuildChannel(int channel, int32_t periodLength, double* samples) {
  const settings::ReadScope oneVersion;  // a hundred reads before the snapshot, one look at the file
  const double fundamental = ReadFundamental();
  if (channel == 2 &&
      ReadSettingInt(settings::kSynhro.key, settings::kSynhro.name, settings::kSynhro.defaultText) == 1)
    channel = 1;

  char16_t typeName[settings::kNameCapacity];
  settings::ChannelName(typeName, settings::kSignalType.stem, channel);
  const int32_t type = ReadSettingInt(kDacKey, typeName, settings::kSignalType.defaultText);
  if (type == kHarmonicSum) {
    HarmonicSettings harmonics[kHarmonicCount];
    ReadHarmonics(channel, harmonics);
    SynthesizeHarmonicSum(periodLength, fundamental, harmonics, samples);
  } else {
    const WaveSettings wave = ReadWave(channel);
    if (periodLength > 0) {
      switch (type) {
        case kSine: SynthesizeSine(periodLength, fundamental, wave, samples); break;
        case kMeander: SynthesizeMeander(periodLength, fundamental, wave, samples); break;
        case kSaw: SynthesizeSaw(periodLength, fundamental, wave, samples); break;
        case kNoise: SynthesizeNoise(periodLength, wave, samples); break;
        default: break;  // an unknown type leaves the buffer as it was
      }
    }
  }
  WriteSnapshot();
}

}  // namespace
}  // namespace zelmor::generator

// PeriodLength: samples to make (one period of the fundamental); ModelSamples:
// writes entries 0 to PeriodLength - 1, none when PeriodLength <= 0.
ZELMOR_EXPORT(int32_t) BuildSignalModelCh1(int32_t PeriodLength, double* ModelSamples) {
  zelmor::generator::BuildChannel(1, PeriodLength, ModelSamples);
  return 0;
}

// As BuildSignalModelCh1; plays channel 1's settings when "Synhro" is exactly 1.
ZELMOR_EXPORT(int32_t) BuildSignalModelCh2(int32_t PeriodLength, double* ModelSamples) {
  zelmor::generator::BuildChannel(2, PeriodLength, ModelSamples);
  return 0;
}
