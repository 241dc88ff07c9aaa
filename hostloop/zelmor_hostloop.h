/* The host's generator loop for other languages: one handle per run, one second of both channels and the auxiliary stream per call. */
#ifndef ZELMOR_HOSTLOOP_H
#define ZELMOR_HOSTLOOP_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZELMOR_HOSTLOOP_API __attribute__((visibility("default")))
#else
#define ZELMOR_HOSTLOOP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Negative returns of the entries below; zelmor_hostloop_status_text names them. */
enum {
  ZELMOR_HOSTLOOP_OK = 0,
  ZELMOR_HOSTLOOP_BAD_ARGUMENT = -1, /* a null handle or array, a count out of range */
  ZELMOR_HOSTLOOP_CAPACITY = -2,     /* the arrays hold fewer frames than a second */
  ZELMOR_HOSTLOOP_SETTINGS = -3,     /* the settings were refused; the text says why */
  ZELMOR_HOSTLOOP_FAILED = -4        /* the run cannot go on; the text says why */
};

typedef struct zelmor_generator zelmor_generator;

/* Copies the settings file (settings_path, or NULL for the file the library
   would read: $ZELMOR_REGISTRY_FILE, else the home folder's) to a private
   working copy that every call of this handle reads, refreshed only between
   calls. ramp: rebuild by fade-out, fade-in and restore. aux_table: the host's
   auxiliary table, aux_count >= 1 entries, copied. NULL on failure, with the
   reason in error (always terminated when error_size > 0). */
ZELMOR_HOSTLOOP_API zelmor_generator* zelmor_generator_open(const char* settings_path, int ramp, const double* aux_table,
                                        int32_t aux_count, char* error, size_t error_size);

/* Samples per second of every second this handle gives; 0 for a null handle. */
ZELMOR_HOSTLOOP_API int32_t zelmor_generator_rate(const zelmor_generator* g);

/* Takes a change of the user's file into the working copy (when it has
   settled), asks the library which channels differ from their last synthesis
   and requests their rebuild. changed: two cells, 1 for a changed channel.
   note: why a change was not taken, else empty. Returns 0 or a status. */
ZELMOR_HOSTLOOP_API int32_t zelmor_generator_detect(zelmor_generator* g, int32_t* changed, char* note, size_t note_size);

/* Stores name=value into the user's settings file (names as `zelmor settings
   set` takes them), takes the file at once and detects as above. FreqRef and
   out_freq_div are refused: the run keeps its rate. A refusal returns
   ZELMOR_HOSTLOOP_SETTINGS with the reason in note, the settings before kept. */
ZELMOR_HOSTLOOP_API int32_t zelmor_generator_change(zelmor_generator* g, const char* const* names, const char* const* values,
                                int32_t count, int32_t* changed, char* note, size_t note_size);

/* One PrepareBuffers call: the next second into ch1, ch2 (output unit) and
   aux, each of capacity entries (at least zelmor_generator_rate). A change of
   the settings made elsewhere is taken first. Returns the frames written, or
   a status with the reason in note; on success note holds what was not taken
   or not stored (lines, each said once per run), else is empty. *fundamental,
   when given, gets the fundamental the call reported. */
ZELMOR_HOSTLOOP_API int32_t zelmor_generator_next_second(zelmor_generator* g, double* ch1, double* ch2, int32_t* aux, int32_t capacity,
                                     double* fundamental, char* note, size_t note_size);

/* The folder that holds the working copy (removed by close). */
ZELMOR_HOSTLOOP_API const char* zelmor_generator_folder(const zelmor_generator* g);

/* Removes the working copy and frees the handle; NULL is ignored. */
ZELMOR_HOSTLOOP_API void zelmor_generator_close(zelmor_generator* g);

/* A fixed text for a status (or "unknown status"). */
ZELMOR_HOSTLOOP_API const char* zelmor_hostloop_status_text(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
