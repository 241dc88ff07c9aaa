/* The block readings for callers in C and other languages: a block and a JSON text of options in, the readings' JSON out. */
#ifndef ZELMOR_READINGS_ANALYSIS_C_H
#define ZELMOR_READINGS_ANALYSIS_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZELMOR_BLOCK_API __attribute__((visibility("default")))
#else
#define ZELMOR_BLOCK_API
#endif

/* Reads `frames` frames of `channels` interleaved float32 samples taken at
 * `rate` Hz. `options_json` may be null (every channel an ordinary one, read
 * as tones). Returns a text to release with zelmor_free_json: the readings'
 * JSON, or {"error": "..."} naming what was refused; null only when memory ran out. */
ZELMOR_BLOCK_API char* zelmor_read_block_json(const float* samples, int64_t frames, int32_t channels,
                                              double rate, const char* options_json);

/* The same over float64 channels one after the other: channel c's frame f at
 * samples[c * frames + f]. */
ZELMOR_BLOCK_API char* zelmor_read_planar_json(const double* samples, int64_t frames, int32_t channels,
                                               double rate, const char* options_json);

ZELMOR_BLOCK_API void zelmor_free_json(char* text);

#ifdef __cplusplus
}
#endif

#endif
