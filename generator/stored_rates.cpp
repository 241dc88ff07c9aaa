// Output rate and fade span from the stored settings, read afresh on every call.
#include "generator/streams_rates.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace zelmor::generator {

int32_t OutputRate() {
  using namespace settings;
  int32_t freqRef = ReadSettingInt(kFreqRef.key, kFreqRef.name, kFreqRef.defaultText);
  int32_t divider = ReadSettingInt(kOutFreqDiv.key, kOutFreqDiv.name, kOutFreqDiv.defaultText);
  return OutputRateOf(freqRef, divider);
}

int32_t FadeSpan() {
  using namespace settings;
  int32_t rate = OutputRate();
  int32_t timeUpDown = ReadSettingInt(kTimeUpDown.key, kTimeUpDown.name, kTimeUpDown.defaultText);
  return FadeSpanOf(timeUpDown, rate);
}

}  // namespace zelmor::generator
