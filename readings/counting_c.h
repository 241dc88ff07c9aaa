/* Pulse counting for callers in C: one marker or impeller channel of a block in, one plain struct out. */
#ifndef ZELMOR_READINGS_COUNTING_C_H
#define ZELMOR_READINGS_COUNTING_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZELMOR_COUNTING_API __attribute__((visibility("default")))
#else
#define ZELMOR_COUNTING_API
#endif

/* Edges counted: the onset of the shorter state (0), rises (1) or falls (2). */
enum { ZELMOR_COUNT_EDGE_AUTO = 0, ZELMOR_COUNT_EDGE_RISING = 1, ZELMOR_COUNT_EDGE_FALLING = 2 };

/* Why a reading has no rate; 0 when it has one. */
enum {
  ZELMOR_COUNT_COUNTED = 0,
  ZELMOR_COUNT_NO_SAMPLES = 1,  /* empty window, or no finite sample */
  ZELMOR_COUNT_FLAT = 2,        /* every sample the same value */
  ZELMOR_COUNT_ONE_STATE = 3,   /* the samples gather about one level */
  ZELMOR_COUNT_SMALL_SWING = 4, /* two states closer than min_swing */
  ZELMOR_COUNT_NO_EDGE = 5,     /* no complete edge of the counted polarity */
  ZELMOR_COUNT_ONE_EDGE = 6     /* one edge: no interval */
};

/* Refusals of the arguments, returned instead of a reason; nothing is written. */
enum { ZELMOR_COUNT_BAD_ARGUMENT = -1 };

/* Frame f of the channel is samples[f * stride]. */
typedef struct zelmor_count_input {
  const float* samples;
  int64_t frames;      /* 0 or more */
  int64_t stride;      /* 1 or more */
  double frame_rate;   /* frames per second, finite and above 0 */
  int32_t edge;        /* ZELMOR_COUNT_EDGE_* */
  double min_swing;    /* sample units; 0 accepts any swing */
} zelmor_count_input;

typedef struct zelmor_count_reading {
  int32_t reason;       /* ZELMOR_COUNT_* */
  int32_t edge;         /* the edge counted: ZELMOR_COUNT_EDGE_RISING or _FALLING */
  double low, high;     /* the window's two states, sample units */
  int64_t count;        /* edges counted */
  int64_t outliers;     /* intervals far from the median of their neighbours */
  double first_edge, last_edge;  /* frames from the window's start, interpolated */
  /* Per minute (revolutions for a marker, pulses for an impeller); 0 without a rate. */
  double first_rate, last_rate, mean_rate, min_rate, max_rate;
  double value;         /* impeller only: slope x mean pulses per second + intercept; 0 without a rate */
} zelmor_count_reading;

/* A once-per-revolution marker. Returns the reason, or ZELMOR_COUNT_BAD_ARGUMENT. */
ZELMOR_COUNTING_API int32_t zelmor_count_marker(const zelmor_count_input* input, zelmor_count_reading* reading);

/* An impeller, with its calibration to a value. Returns as zelmor_count_marker. */
ZELMOR_COUNTING_API int32_t zelmor_count_impeller(const zelmor_count_input* input, double slope, double intercept,
                                                  zelmor_count_reading* reading);

/* A sentence for a reason code (a static string; never NULL). */
ZELMOR_COUNTING_API const char* zelmor_count_reason_text(int32_t reason);

#ifdef __cplusplus
}
#endif

#endif
