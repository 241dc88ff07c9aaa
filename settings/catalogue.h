// Keys and value names of the host's settings.
#pragma once

#include <stdint.h>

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

// Room for the longest value name used by the library ("SignalType1", "Ch1On10").
inline constexpr int kNameCapacity = 16;

// Writes "Ch<channel><field><nn>" (nn two digits, 01 to 10) with terminator.
inline void HarmonicName(char16_t (&out)[kNameCapacity], int channel, HarmonicField field,
                         int number) {
  static constexpr const char16_t* kFieldText[] = {u"On", u"A", u"F", u"S", u"P"};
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

}  // namespace zelmor::settings
