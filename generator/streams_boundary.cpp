#include "generator/streams_boundary.h"

#include "generator/fades.h"
#include "generator/streams_rates.h"
#include "library/numeric.h"

namespace zelmor::generator {

// Builds one period into the channel's buffer; the status of the synthesis
// export carries nothing and is not read.
static void Build(const ChannelCells& c, int32_t periodLength) {
  *c.length = periodLength;
  c.build(*c.length, c.period);
}

void ChannelBoundary(const ChannelCells& c, int32_t rampMode, int32_t periodLength) {
  *c.position = 0;
  if (!WholeFlag(*c.request)) return;
  const bool canBuild = PeriodLengthUsable(periodLength);
  if (!WholeFlag(rampMode)) {
    if (!canBuild) return;
    Build(c, periodLength);
    *c.request = 0;
    *c.restored = 0;
    return;
  }
  if (!WholeFlag(*c.fadedOut)) {
    // A fade-out that no build could follow would leave the faded buffer
    // playing pass after pass: the transition waits at its start instead.
    if (!canBuild) return;
    FadeOutTail(c.period, *c.length);
    *c.fadedOut = 1;
    return;
  }
  if (!WholeFlag(*c.fadedIn)) {
    if (!canBuild) return;
    Build(c, periodLength);
    RepeatToSpan(c.period, c.length);
    CopySamples(c.period, c.saved, *c.length);
    FadeInHead(c.period, *c.length);
    *c.fadedIn = 1;
    return;
  }
  if (!WholeFlag(*c.restored)) {
    CopySamples(c.saved, c.period, *c.length);
    *c.restored = 1;
    return;
  }
  *c.request = 0;
  *c.fadedOut = 0;
  *c.fadedIn = 0;
  *c.restored = 0;
}

}  // namespace zelmor::generator
