// The C entry of the counting: argument checks, then the C++ readings copied
// into the plain struct.
#include "readings/counting_c.h"

#include <cmath>

#include "readings/counting.h"

namespace {

using namespace zelmor::readings;

// Must pass before View or Options is used. Null samples are accepted only with 0 frames, so an
// empty window reaches the counter and gets a reason instead of a refusal.
bool Valid(const zelmor_count_input* in, const zelmor_count_reading* out) {
  if (in == nullptr || out == nullptr) return false;
  if (in->frames < 0 || in->stride < 1 || (in->frames > 0 && in->samples == nullptr)) return false;
  // A NaN rate fails the comparison, and positive infinity passes it but fails isfinite.
  if (!(in->frame_rate > 0.0) || !std::isfinite(in->frame_rate)) return false;
  // Keeps the cast to Edge in Options within the values 0 to 2 that the enum names.
  if (in->edge < ZELMOR_COUNT_EDGE_AUTO || in->edge > ZELMOR_COUNT_EDGE_FALLING) return false;
  return std::isfinite(in->min_swing);
}

// The view points into the caller's samples, which must stay in place during the call.
ChannelView View(const zelmor_count_input& in) { return {in.samples, in.frames, in.stride}; }

CountOptions Options(const zelmor_count_input& in) { return {static_cast<Edge>(in.edge), in.min_swing}; }

// Clears the whole struct first, so nothing from an earlier reading survives, and hands back the
// stored reason as the entry's return value.
int32_t Copy(const PulseCount& c, const Rates& r, double value, zelmor_count_reading* out) {
  *out = zelmor_count_reading{};
  out->reason = static_cast<int32_t>(c.reason);
  out->edge = static_cast<int32_t>(c.edge);
  out->low = c.states.low;
  out->high = c.states.high;
  out->count = c.count;
  out->outliers = c.outliers;
  out->first_edge = c.first_edge;
  out->last_edge = c.last_edge;
  out->first_rate = r.first;
  out->last_rate = r.last;
  out->mean_rate = r.mean;
  out->min_rate = r.min;
  out->max_rate = r.max;
  out->value = value;
  return out->reason;
}

}  // namespace

extern "C" int32_t zelmor_count_marker(const zelmor_count_input* input, zelmor_count_reading* reading) {
  if (!Valid(input, reading)) return ZELMOR_COUNT_BAD_ARGUMENT;
  const MarkerReading m = ReadMarker(View(*input), input->frame_rate, Options(*input));
  return Copy(m.count, m.rpm, 0.0, reading);
}

extern "C" int32_t zelmor_count_impeller(const zelmor_count_input* input, double slope, double intercept,
                                         zelmor_count_reading* reading) {
  // Valid sees only the input struct, so the calibration is checked here.
  if (!Valid(input, reading) || !std::isfinite(slope) || !std::isfinite(intercept)) return ZELMOR_COUNT_BAD_ARGUMENT;
  const ImpellerReading i = ReadImpeller(View(*input), input->frame_rate, {slope, intercept}, Options(*input));
  return Copy(i.count, i.per_minute, i.value, reading);
}

extern "C" const char* zelmor_count_reason_text(int32_t reason) {
  // ZELMOR_COUNT_BAD_ARGUMENT (-1) lands here too. A reason added after ZELMOR_COUNT_ONE_EDGE
  // needs this bound moved.
  if (reason < ZELMOR_COUNT_COUNTED || reason > ZELMOR_COUNT_ONE_EDGE) return "not a reason code";
  return CountReasonText(static_cast<CountReason>(reason));
}
