// What the stored settings give the host loop: the output rate, the fade
// span, the fundamental and the period buffers a rebuild can need, and the
// refusal of settings that would only play silence.
#include "hostloop/host_loop.h"

#include <stdio.h>

#include "generator/streams_rates.h"
#include "hostloop/error.h"
#include "hostloop/registry_access.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"

namespace zelmor::hostloop {
namespace {

// Limits that keep a run within memory: one second of output is three arrays
// of OutputRate entries, and four period buffers are kept.
constexpr int32_t kMaxOutputRate = 1 << 24;
constexpr int64_t kMaxPeriodBuffer = int64_t{1} << 25;

}  // namespace

Rates ReadRates(bool ramp) {
  const regfile::Document doc = LoadRegistry();
  Rates r;
  using settings::kFreqRef;
  using settings::kOutFreqDiv;
  using settings::kTimeUpDown;
  const int32_t freq_ref = ReadInt(doc, kAdcKeyPath, kFreqRef.name, kFreqRef.defaultText);
  const int32_t divider = ReadInt(doc, kDacKeyPath, kOutFreqDiv.name, kOutFreqDiv.defaultText);
  if (divider == 0) throw Error("settings: out_freq_div is 0, which gives no output rate");
  r.output_rate = generator::OutputRateOf(freq_ref, divider);
  if (r.output_rate <= 0) {
    throw Error("settings: FreqRef " + std::to_string(freq_ref) + " / out_freq_div " +
                   std::to_string(divider) + " gives no positive output rate");
  }
  if (r.output_rate > kMaxOutputRate) {
    throw Error("settings: an output rate of " + std::to_string(r.output_rate) +
                   " samples per second is more than this command handles (" +
                   std::to_string(kMaxOutputRate) + ")");
  }
  const int32_t time_up_down = ReadInt(doc, kDacKeyPath, kTimeUpDown.name, kTimeUpDown.defaultText);
  r.fade_span = generator::FadeSpanOf(time_up_down, r.output_rate);

  r.fundamental = Fmin_Account();
  r.period = generator::PeriodLengthOf(r.output_rate, r.fundamental);
  if (r.period < 1) {
    char text[160];
    snprintf(text, sizeof text, "settings: a fundamental of %g Hz gives no period at %d samples per second",
             r.fundamental, r.output_rate);
    throw Error(text);
  }
  r.longest = r.period;
  if (ramp) {
    while (r.longest < r.fade_span) r.longest *= 2;
  }
  if (r.longest > kMaxPeriodBuffer) {
    char text[200];
    snprintf(text, sizeof text,
             "settings: a fundamental of %g Hz at %d samples per second needs period buffers of %lld "
             "samples, more than this command holds (%lld)",
             r.fundamental, r.output_rate, static_cast<long long>(r.longest),
             static_cast<long long>(kMaxPeriodBuffer));
    throw Error(text);
  }
  return r;
}

// A run that would only play silence says so, and how to begin.
void RefuseSilence(const regfile::Document& doc, const std::string& path) {
  const std::string start = "; to start: zelmor settings import cli/examples/demo.reg";
  bool any = false;
  for (const regfile::KeyListing& key : doc.Listing()) {
    any |= regfile::StartsWithNoCase(key.path, kSettingsRootPath) && !key.values.empty();
  }
  if (!any) throw Error("settings: " + path + " holds no generator settings" + start);
  // Types 0 to 4 play a waveform; any other leaves the channel unwritten.
  auto type_of = [&](int channel) {
    char16_t name[settings::kNameCapacity];
    settings::ChannelName(name, settings::kSignalType.stem, channel);
    return ReadInt(doc, kDacKeyPath, name, settings::kSignalType.defaultText);
  };
  const int32_t t1 = type_of(1);
  const bool follows = ReadInt(doc, kDacKeyPath, settings::kSynhro.name, settings::kSynhro.defaultText) == 1;
  const int32_t t2 = follows ? t1 : type_of(2);
  auto plays = [](int32_t t) { return t >= 0 && t <= 4; };
  if (!plays(t1) && !plays(t2)) {
    throw Error("settings: both generator channels are off (SignalType1 " + std::to_string(t1) + ", SignalType2 " +
                   std::to_string(t2) + "; 0 to 4 play a waveform)" + start);
  }
}

}  // namespace zelmor::hostloop
