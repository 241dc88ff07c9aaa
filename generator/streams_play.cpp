#include "generator/streams_play.h"

#include <string.h>

#include "library/numeric.h"

namespace zelmor::generator {

namespace {

inline bool InPass(int32_t position, int32_t length) {
  return position >= 0 && position < length;
}

// Samples the channel plays before its next boundary, once the boundary of
// the current sample (if any) has been handled: the rest of the pass, or the
// single entry 0 when the buffer has no length.
inline int32_t RunLeft(const ChannelCells& c) {
  const int32_t length = *c.length;
  return length > 0 ? length - *c.position : 1;
}

inline void PlayRun(const ChannelCells& c, double* out, int32_t count) {
  const int32_t position = *c.position;
  memcpy(out, c.period + position, static_cast<size_t>(count) * sizeof(double));
  *c.position = position + count;
}

void PlayAuxRun(const AuxCells& aux, int32_t* out, int32_t count) {
  if (aux.length <= 1) {
    // The position wraps before every sample, so each one is entry 0 and the
    // position is left just past it.
    const int32_t value = TruncToInt32(aux.table[0]);
    for (int32_t k = 0; k < count; ++k) out[k] = value;
    *aux.position = 1;
    return;
  }
  int32_t position = *aux.position;
  int32_t done = 0;
  while (done < count) {
    if (position < 0 || position >= aux.length) position = 0;
    int32_t run = aux.length - position;
    if (run > count - done) run = count - done;
    TruncToInt32Run(aux.table + position, out + done, run);
    position += run;
    done += run;
  }
  *aux.position = position;
}

}  // namespace

void PlayStreams(const int32_t* producedCount, int32_t rampMode, int32_t periodLength,
                 const ChannelCells& ch1, double* ch1Out, const ChannelCells& ch2,
                 double* ch2Out, const AuxCells& aux, int32_t* auxOut) {
  int32_t i = 0;
  while (i < *producedCount) {
    if (!InPass(*ch1.position, *ch1.length)) ChannelBoundary(ch1, rampMode, periodLength);
    if (!InPass(*ch2.position, *ch2.length)) ChannelBoundary(ch2, rampMode, periodLength);
    int32_t run = *producedCount - i;
    if (run > RunLeft(ch1)) run = RunLeft(ch1);
    if (run > RunLeft(ch2)) run = RunLeft(ch2);
    PlayRun(ch1, ch1Out + i, run);
    PlayRun(ch2, ch2Out + i, run);
    PlayAuxRun(aux, auxOut + i, run);
    i += run;
  }
}

}  // namespace zelmor::generator
