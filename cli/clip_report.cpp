// Peaks and clipping measured on the float stream, ahead of any converter.
#include "cli/clip_report.h"

#include <stdio.h>

#include <cmath>

namespace zelmor::cli {

// Measures peaks and counts samples beyond 1.0 by putting each sample into two tallies, the span's
// and the run's, so TakeSpan can clear one while Summary still covers the whole run.
void ClipMeter::Add(const float* frames, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    for (int c = 0; c < channels_; ++c) {
      const double v = frames[i * channels_ + c];
      // Comparisons with NaN are false, so as infinity it enters both the count and the peak.
      const double m = std::isnan(v) ? INFINITY : std::fabs(v);
      if (m > 1.0) {
        ++span_.count;
        ++total_.count;
      }
      for (Tally* t : {&span_, &total_}) {
        // On a tie the earlier channel stays.
        if (m > t->peak) {
          t->peak = m;
          t->channel = c;
        }
      }
    }
  }
}

std::string ClipMeter::Text(const Tally& t) {
  char text[120];
  snprintf(text, sizeof text, "%lld sample%s clipped at full scale, peak %.3f on channel %d",
           static_cast<long long>(t.count), t.count == 1 ? "" : "s", t.peak, t.channel + 1);
  return text;
}

std::string ClipMeter::TakeSpan(const std::string& when) {
  const Tally span = span_;
  span_ = Tally{};
  return span.count ? when + ": " + Text(span) : "";
}

std::string ClipMeter::Summary() const { return total_.count ? Text(total_) : ""; }

}  // namespace zelmor::cli
