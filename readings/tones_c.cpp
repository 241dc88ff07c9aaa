// The C entry over the tone readings: plain structs in and out, a status code.
#include "readings/zelmor_readings.h"

#include <algorithm>
#include <cstring>

#include "readings/tones.h"

namespace {

using zelmor::readings::Status;
using zelmor::readings::Value;

// The C header repeats these limits as its own constants, so a change made on one side alone stops
// the build here.
static_assert(ZR_MAX_HARMONICS == zelmor::readings::kMaxHarmonicRows);
static_assert(ZR_MAX_OTHER_TONES == zelmor::readings::kMaxOtherTones);
// Statuses cross to C by a plain cast, so the numbers must agree. Checking the last one catches a
// status added or removed before it.
static_assert(ZR_BLOCK_TOO_LONG == static_cast<int>(Status::kBlockTooLong));

// The number is copied even when it is not valid, so a C caller must test the flag before using
// it.
zr_value ToC(const Value& v) { return zr_value{v.value, v.valid ? 1 : 0}; }

}  // namespace

extern "C" {

void zelmor_default_tone_options(struct zr_options* options) {
  if (options == nullptr) return;
  const zelmor::readings::ToneOptions d;
  // Zero stands for "not given" in fundamental, full_scale and order_count; with no orders listed,
  // highest_order picks the rows.
  std::memset(options, 0, sizeof *options);
  options->tolerance = d.tolerance;
  options->highest_order = d.highest_order;
  options->remove_dc = d.remove_dc ? 1 : 0;
}

int zelmor_read_tones(const double* samples, int64_t count, double rate,
                      const struct zr_options* options, struct zr_reading* reading) {
  if (reading == nullptr) return ZR_NULL_ARGUMENT;
  zr_options given;
  zelmor_default_tone_options(&given);
  // The caller's struct replaces the defaults whole, with no merging: one that is merely zeroed
  // asks for tolerance 0, highest_order 0 and no DC term.
  if (options != nullptr) given = *options;
  // Checked before the orders are copied below, since the count bounds how much of the array is
  // read.
  if (given.order_count < 0 || given.order_count > ZR_MAX_HARMONICS) return ZR_BAD_OPTIONS;
  // Negative values are out of range, not "none".
  if (given.fundamental < 0.0 || given.full_scale < 0.0) return ZR_BAD_OPTIONS;

  zelmor::readings::ToneOptions o;
  if (given.fundamental != 0.0) o.fundamental = given.fundamental;
  o.tolerance = given.tolerance;
  o.highest_order = given.highest_order;
  o.orders.assign(given.orders, given.orders + given.order_count);
  if (given.full_scale != 0.0) o.full_scale = given.full_scale;
  o.remove_dc = given.remove_dc != 0;

  zelmor::readings::ToneReading r;
  const Status s = zelmor::readings::ReadTones(samples, count, rate, o, &r);
  // Returning here leaves the caller's reading untouched, as do the earlier error returns.
  if (s != Status::kOk) return static_cast<int>(s);

  zr_reading c;
  std::memset(&c, 0, sizeof c);
  c.dc = r.dc;
  c.offset = ToC(r.offset);
  c.cycles = r.cycles;
  c.frequency = ToC(r.frequency);
  c.amplitude = ToC(r.amplitude);
  c.phase = ToC(r.phase);
  c.amplitude_dbfs = ToC(r.amplitude_dbfs);
  // Rows are copied without a clamp, relying on ReadTones to keep within kMaxHarmonicRows.
  c.harmonic_count = static_cast<int32_t>(r.harmonics.size());
  for (size_t i = 0; i < r.harmonics.size(); ++i) {
    const auto& h = r.harmonics[i];
    c.harmonics[i] = zr_harmonic{h.order, h.found ? 1 : 0, h.above_nyquist ? 1 : 0,
                                 ToC(h.frequency), ToC(h.amplitude), ToC(h.phase)};
  }
  // The tones come strongest first, so a cut here would drop the weakest.
  c.other_tone_count = static_cast<int32_t>(std::min<size_t>(r.other_tones.size(), ZR_MAX_OTHER_TONES));
  for (int32_t i = 0; i < c.other_tone_count; ++i)
    c.other_tones[i] = zr_other_tone{r.other_tones[i].frequency, r.other_tones[i].amplitude};
  c.thd_percent = ToC(r.thd_percent);
  c.noise_floor = ToC(r.noise_floor);
  c.snr_db = ToC(r.snr_db);
  c.sinad_db = ToC(r.sinad_db);
  c.enob_bits = ToC(r.enob_bits);
  c.sfdr_db = ToC(r.sfdr_db);
  c.frequency_rate = ToC(r.frequency_rate);
  c.clipped_count = r.clipped_count;
  c.non_finite_count = r.non_finite_count;
  const auto& f = r.flags;
  c.flags = (f.no_tone ? ZR_FLAG_NO_TONE : 0u) | (f.no_tone_near_given ? ZR_FLAG_NO_TONE_NEAR_GIVEN : 0u) |
            (f.close_tones ? ZR_FLAG_CLOSE_TONES : 0u) | (f.too_few_cycles ? ZR_FLAG_TOO_FEW_CYCLES : 0u) |
            (f.frequency_changing ? ZR_FLAG_FREQUENCY_CHANGING : 0u) |
            (f.harmonics_above_nyquist ? ZR_FLAG_HARMONICS_ABOVE_NYQUIST : 0u) |
            (f.clipped ? ZR_FLAG_CLIPPED : 0u) | (f.non_finite ? ZR_FLAG_NON_FINITE : 0u) |
            (f.halves_unsettled ? ZR_FLAG_HALVES_UNSETTLED : 0u);
  c.iterations = r.iterations;
  c.converged = r.converged ? 1 : 0;
  *reading = c;
  return ZR_OK;
}

const char* zelmor_readings_status_text(int status) {
  // Any int may arrive from C, so the range is tested before the cast; the upper bound holds while
  // ZR_BLOCK_TOO_LONG is the last status.
  if (status < 0 || status > ZR_BLOCK_TOO_LONG) return "unknown status";
  return zelmor::readings::StatusText(static_cast<Status>(status));
}

}  // extern "C"
