// The catalogue of the host's settings: keys, value names, the defaults the
// readers pass, and the order of a channel's values. Plain C++17, so the
// zelmor command names the settings from the same table as the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "library/host_contract.h"

namespace zelmor::settings {

inline constexpr char16_t kSettingsRoot[] = u"Software\\VB and VBA Program Settings\\Zelmor\\Set";
inline constexpr char16_t kDacKey[] = u"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC";
inline constexpr char16_t kHarmonicsKey[] =
    u"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC\\Garmonics";
inline constexpr char16_t kSnapshotKey[] =
    u"Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC\\Set";
inline constexpr char16_t kAdcKey[] = u"Software\\VB and VBA Program Settings\\Zelmor\\Set\\ADC";

// Fields of a harmonic value name "Ch" c field nn.
enum class HarmonicField { kOn, kA, kF, kS, kP };

// How a value's text is read where it is a number of its catalogue entry.
enum class Reading { kInteger, kReal };

// A value with one name.
struct PlainValue {
  const char16_t* key;
  const char16_t* name;
  const char16_t* defaultText;
};

inline constexpr PlainValue kSynhro{kDacKey, u"Synhro", u"0"};
inline constexpr PlainValue kOutFreqDiv{kDacKey, u"out_freq_div", u"2"};
inline constexpr PlainValue kTimeUpDown{kDacKey, u"TimeUpDown", u"1000"};
inline constexpr PlainValue kFreqRef{kAdcKey, u"FreqRef", u"2000000"};
inline constexpr PlainValue kPlainValues[] = {kSynhro, kOutFreqDiv, kTimeUpDown, kFreqRef};

// A single waveform's value of a channel in kDacKey: "<stem><c>", c = 1 or 2.
// The order is the one the snapshot records and the comparison visits.
struct ChannelValue {
  const char16_t* stem;
  Reading reading;
  const char16_t* defaultText;  // of the synthesis
  bool frequency;               // compared as a real, not by integer part
};
inline constexpr ChannelValue kSignalType{u"SignalType", Reading::kInteger, u"0", false};
inline constexpr ChannelValue kSignalA{u"SignalA", Reading::kReal, u"0", false};
inline constexpr ChannelValue kSignalF{u"SignalF", Reading::kReal, u"0", true};
inline constexpr ChannelValue kSignalS{u"SignalS", Reading::kReal, u"0", false};
inline constexpr ChannelValue kSignalP{u"SignalP", Reading::kReal, u"0", false};
inline constexpr ChannelValue kChannelValues[] = {kSignalType, kSignalA, kSignalF, kSignalS,
                                                  kSignalP};

// A field of each harmonic in kHarmonicsKey, in the same order of use.
struct HarmonicValue {
  HarmonicField field;
  Reading reading;
  const char16_t* defaultText;  // of the synthesis
  bool frequency;
};
inline constexpr HarmonicValue kHarmonicOn{HarmonicField::kOn, Reading::kInteger, u"1", false};
inline constexpr HarmonicValue kHarmonicA{HarmonicField::kA, Reading::kReal, u"0", false};
inline constexpr HarmonicValue kHarmonicF{HarmonicField::kF, Reading::kReal, u"0", true};
inline constexpr HarmonicValue kHarmonicS{HarmonicField::kS, Reading::kReal, u"0", false};
inline constexpr HarmonicValue kHarmonicP{HarmonicField::kP, Reading::kReal, u"0", false};
inline constexpr HarmonicValue kHarmonicValues[] = {kHarmonicOn, kHarmonicA, kHarmonicF, kHarmonicS,
                                                    kHarmonicP};

// The snapshot writer and the comparison read every value with this default,
// the enable fields included.
inline constexpr char16_t kRecordedDefault[] = u"0";
// Fmin_Account reads the frequencies (SignalF, the F field) with this one.
inline constexpr char16_t kFundamentalFrequencyDefault[] = u"50";

inline constexpr int kGeneratorChannels = 2;
inline constexpr int kChannelValueCount = static_cast<int>(sizeof kChannelValues /
                                                           sizeof kChannelValues[0]);
inline constexpr int kHarmonicFieldCount = static_cast<int>(sizeof kHarmonicValues /
                                                            sizeof kHarmonicValues[0]);

// Room for the longest value name used by the library ("SignalType1", "Ch1On10").
inline constexpr int kNameCapacity = 16;

// Writes "Ch<channel><field><nn>" (nn two digits, 01 to 10) with terminator.
inline void HarmonicName(char16_t (&out)[kNameCapacity], int channel, HarmonicField field,
                         int number) {
  static constexpr const char16_t* kFieldText[] = {u"On", u"A", u"F", u"S", u"P"};
  static_assert(sizeof kFieldText / sizeof kFieldText[0] == kHarmonicFieldCount);
  int i = 0;
  out[i++] = u'C';
  out[i++] = u'h';
  out[i++] = static_cast<char16_t>(u'0' + channel);
  for (const char16_t* f = kFieldText[static_cast<int>(field)]; *f; ++f) out[i++] = *f;
  out[i++] = static_cast<char16_t>(u'0' + number / 10);
  out[i++] = static_cast<char16_t>(u'0' + number % 10);
  out[i] = 0;
}

// Writes "<stem><channel>", e.g. "SignalF" 2 -> "SignalF2".
inline void ChannelName(char16_t (&out)[kNameCapacity], const char16_t* stem, int channel) {
  int i = 0;
  for (; stem[i] && i < kNameCapacity - 2; ++i) out[i] = stem[i];
  out[i++] = static_cast<char16_t>(u'0' + channel);
  out[i] = 0;
}

namespace catalogue_internal {

inline char16_t Folded(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// Whether name[at ..] begins with text, without regard to ASCII case; moves at past it.
inline bool Take(const char16_t* name, size_t length, size_t* at, const char16_t* text) {
  size_t i = *at;
  for (; *text; ++text, ++i) {
    if (i >= length || Folded(name[i]) != Folded(*text)) return false;
  }
  *at = i;
  return true;
}

inline bool TakeChannel(const char16_t* name, size_t length, size_t* at) {
  if (*at >= length || name[*at] < u'1' || name[*at] > u'0' + kGeneratorChannels) return false;
  ++*at;
  return true;
}

}  // namespace catalogue_internal

// The key of a value the library reads, from its name alone (without regard
// to case, as the registry matches names), or null for any other name.
inline const char16_t* CatalogueKeyOf(const char16_t* name, size_t length) {
  using namespace catalogue_internal;
  for (const PlainValue& v : kPlainValues) {
    size_t at = 0;
    if (Take(name, length, &at, v.name) && at == length) return v.key;
  }
  for (const ChannelValue& v : kChannelValues) {
    size_t at = 0;
    if (Take(name, length, &at, v.stem) && TakeChannel(name, length, &at) && at == length)
      return kDacKey;
  }
  char16_t harmonic[kNameCapacity];
  for (int c = 1; c <= kGeneratorChannels; ++c) {
    for (const HarmonicValue& v : kHarmonicValues) {
      for (int number = 1; number <= host::kHarmonicCount; ++number) {
        HarmonicName(harmonic, c, v.field, number);
        size_t at = 0;
        if (Take(name, length, &at, harmonic) && at == length) return kHarmonicsKey;
      }
    }
  }
  return nullptr;
}

}  // namespace zelmor::settings
