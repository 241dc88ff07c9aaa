/* The readings layer's C entry: tone readings of one channel's block, over plain structs. */
/*
 * The method and the definitions of every number are those of readings/tones.h:
 * a windowed transform locates the fundamental, a least-squares fit in the time
 * domain (DC, harmonics at k·f, other tones, Gauss-Newton on f) reads it.
 * Phases are degrees [0, 360) of a sine at the block's first sample.
 * A number whose `valid` is 0 must not be shown as a reading.
 */
#ifndef ZELMOR_READINGS_H
#define ZELMOR_READINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZR_API __attribute__((visibility("default")))
#else
#define ZR_API
#endif

#define ZR_MAX_HARMONICS 32
#define ZR_MAX_OTHER_TONES 8

enum zr_status {
  ZR_OK = 0,
  ZR_NULL_ARGUMENT = 1,
  ZR_TOO_FEW_SAMPLES = 2,
  ZR_BAD_RATE = 3,
  ZR_BAD_OPTIONS = 4,
  ZR_BLOCK_TOO_LONG = 5
};

/* Bits of zr_reading.flags. */
#define ZR_FLAG_NO_TONE 0x01u
#define ZR_FLAG_NO_TONE_NEAR_GIVEN 0x02u
#define ZR_FLAG_CLOSE_TONES 0x04u
#define ZR_FLAG_TOO_FEW_CYCLES 0x08u
#define ZR_FLAG_FREQUENCY_CHANGING 0x10u
#define ZR_FLAG_HARMONICS_ABOVE_NYQUIST 0x20u
#define ZR_FLAG_CLIPPED 0x40u
#define ZR_FLAG_NON_FINITE 0x80u
#define ZR_FLAG_HALVES_UNSETTLED 0x100u

struct zr_options {
  double fundamental;     /* Hz; 0: the strongest tone */
  double tolerance;       /* relative half-width of the search near `fundamental` */
  int32_t highest_order;  /* orders 2..highest_order when order_count is 0 */
  int32_t order_count;    /* explicit orders in `orders`, 0 to ZR_MAX_HARMONICS */
  int32_t orders[ZR_MAX_HARMONICS];
  double full_scale;      /* > 0: clipping count and dBFS; 0: none */
  int32_t remove_dc;      /* nonzero: fit a DC term */
};

struct zr_value {
  double value;
  int32_t valid;
};

struct zr_harmonic {
  int32_t order;
  int32_t found;
  int32_t above_nyquist;
  struct zr_value frequency, amplitude, phase;
};

struct zr_other_tone {
  double frequency;
  double amplitude;
};

struct zr_reading {
  double dc;               /* mean of the finite samples */
  struct zr_value offset;  /* the fit's DC term */
  double cycles;
  struct zr_value frequency, amplitude, phase, amplitude_dbfs;
  int32_t harmonic_count;
  struct zr_harmonic harmonics[ZR_MAX_HARMONICS];
  int32_t other_tone_count;
  struct zr_other_tone other_tones[ZR_MAX_OTHER_TONES];
  struct zr_value thd_percent, noise_floor, snr_db, sinad_db, enob_bits, sfdr_db;
  struct zr_value frequency_rate; /* Hz/s */
  int64_t clipped_count;
  int64_t non_finite_count;
  uint32_t flags;
  int32_t iterations;
  int32_t converged;
};

/* Fills `options` with the defaults: no fundamental, tolerance 0.05, orders 2 to 10,
 * no full scale, DC fitted. */
ZR_API void zelmor_default_tone_options(struct zr_options* options);

/* Reads `count` samples taken at `rate` Hz. `options` may be null (the defaults).
 * Returns a zr_status; `reading` is written only on ZR_OK. */
ZR_API int zelmor_read_tones(const double* samples, int64_t count, double rate,
                             const struct zr_options* options, struct zr_reading* reading);

/* A fixed English text for a status; never null. */
ZR_API const char* zelmor_readings_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif
