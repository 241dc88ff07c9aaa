// Tone readings of one channel's block: the fundamental, its harmonics and the noise, fitted in double precision, each number marked valid or not.
//
// How a block is read
//   1. dc is the mean of the finite samples; offset, the fit's DC term, is
//      the offset without the bias a block of non-whole cycles gives the mean. Non-finite samples are counted and
//      left out of every fit (the fit does not need even spacing); the locating
//      transform sees them as the mean.
//   2. Locating: the mean is subtracted, a 4-term Blackman-Harris window applied,
//      the block zero-padded to a power of two at least twice its length and
//      transformed. Lines within the window's main-lobe half-width (4 bins of
//      rate/N) of 0 Hz are never taken for a tone. With a given fundamental the
//      strongest peak within fundamental·(1 ± tolerance) is taken, otherwise the
//      strongest peak; its position is interpolated on the log power of three
//      lines. A tone below 5 bins is searched by the fit itself.
//      A peak counts as a tone when its power exceeds the spectrum's median
//      noise power (median / ln 2) by ln(N) + 10 and lies within 85 dB of the
//      strongest peak.
//   3. Fit (least squares in the time domain): DC (unless remove_dc is off),
//      a cos/sin pair at k·ω for the fundamental and every probed harmonic below
//      Nyquist, a cos/sin pair for every other tone found in the spectrum, in
//      one solve; then Gauss-Newton steps on ω with the harmonics locked to k·ω
//      (those that stand out of the noise shape the step), at most 20, until ω
//      moves the phase at the block's ends by < 1e-9 rad or the steps stop
//      shrinking (then `converged` is false).
//      The normal equations are accumulated in blocks of 256 samples (four
//      lanes of consecutive samples, added in a fixed order), the blocks in
//      pieces of 16384 samples that a long block reads side by side, then
//      scaled to a unit diagonal and solved by Cholesky. The pieces, and so
//      the readings' bits, are the same whatever the number of threads.
//
// Definitions (A1 = fundamental amplitude, Ak = harmonic k, P = parameters fitted,
// N = finite samples, residual = samples minus the whole fitted model)
//   amplitude      peak amplitude of the sine, in the samples' unit
//   phase          degrees [0, 360) of a sine: x(n) = A·sin(2π·f·n/rate + phase),
//                  n = 0 at the block's first sample
//   noise floor    rms of the residual, sqrt(Σ r² / (N − P))
//   THD            100·sqrt(max(0, Σk (Ak² − vk))) / A1 %, over the harmonics
//                  fitted; vk, the noise power the fit expects in row k
//                  (about 4σ²/N), is taken off so that noise does not raise THD
//   SNR            10·log10((A1²/2) / (noise floor² + Σ other tones' A²/2)) dB
//   SINAD          10·log10((A1²/2) / (noise floor² + Σ other tones' A²/2 + Σk Ak²/2)) dB
//   ENOB           (SINAD − 1.76) / 6.02 bits
//   SFDR           20·log10(A1 / largest other component) dB: the largest found
//                  harmonic, other tone, or line of the residual's spectrum
//   dBFS           20·log10(A1 / full scale): a sine whose peak is full scale reads 0
//   frequency rate (f of the second half − f of the first half) / (half length), Hz/s
//
// Flags, and the numbers they mark not valid
//   no tone                 nothing above the noise (or nothing near the given
//                           fundamental): every tone number
//   close tones             a second tone within the fundamental's main lobe
//                           (8 bins) left in the residual: the fundamental's numbers.
//                           Not raised when the frequency is changing and that
//                           residual stands on both sides of the tone (a sweep's
//                           own sidebands): the change then names why the same
//                           numbers are not readings. A one-sided residual keeps it
//   too few cycles          fewer than 3 cycles in the block: the fundamental's numbers
//   frequency changing      the halves' frequencies (each fitted as the block is,
//                           blocks of 2 cycles or more) differ by more than 6 times
//                           what noise explains, by more than their fits settle to
//                           and by more than 1e-6 of f, or, not settling, lie 2 of a half's bins apart:
//                           frequency, phase, and the fundamental's other numbers
//                           when the change leaves its mark beside the tone (in
//                           place of close tones); with it `frequency_rate` is given
//   halves not settled      a half's fit did not settle and the halves lie close:
//                           whether the frequency moves is not known: frequency, phase
//   harmonics above Nyquist orders named in `orders_above_nyquist`; those rows only
//   clipped                 samples at or beyond full scale: amplitude, dBFS and
//                           every power ratio (frequency and phase stay)
//   non-finite              counted; the readings come from the finite samples
//   (converged false)       the fit did not settle in its 20 steps: the fundamental's numbers
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

namespace zelmor::readings {

// Most harmonic rows one call reads, and the highest order it accepts.
inline constexpr int kMaxHarmonicRows = 32;
inline constexpr int kMaxOrder = 1000;
// Most other tones fitted beside the fundamental and its harmonics.
inline constexpr int kMaxOtherTones = 8;
// Shortest block read.
inline constexpr int64_t kMinSamples = 16;

struct ToneOptions {
  std::optional<double> fundamental;  // Hz: search near it
  double tolerance = 0.05;            // relative half-width of that search
  int highest_order = 10;             // orders 2..highest_order when `orders` is empty
  std::vector<int> orders;            // explicit harmonic orders, each 2..kMaxOrder
  std::optional<double> full_scale;   // > 0: clipping count and dBFS
  bool remove_dc = true;              // fit a DC term (off: the signal is taken as zero-mean)
};

struct Value {
  double value = 0.0;
  bool valid = false;
};

struct HarmonicRow {
  int order = 0;
  Value frequency;  // Hz
  Value amplitude;
  Value phase;      // degrees, as the fundamental's
  bool found = false;          // above what noise leaves in the row
  bool above_nyquist = false;  // not fitted
};

struct OtherTone {
  double frequency = 0.0;  // Hz
  double amplitude = 0.0;
};

struct ToneFlags {
  bool no_tone = false;
  bool no_tone_near_given = false;
  bool close_tones = false;
  bool too_few_cycles = false;
  bool frequency_changing = false;
  bool halves_unsettled = false;
  bool harmonics_above_nyquist = false;
  bool clipped = false;
  bool non_finite = false;
};

struct ToneReading {
  double dc = 0.0;      // mean of the finite samples
  Value offset;         // the fit's DC term (not valid when DC is not fitted or nothing was fitted)
  double cycles = 0.0;  // fundamental cycles in the block
  Value frequency, amplitude, phase, amplitude_dbfs;
  std::vector<HarmonicRow> harmonics;  // in the order probed
  std::vector<OtherTone> other_tones;  // strongest first
  Value thd_percent, noise_floor, snr_db, sinad_db, enob_bits, sfdr_db;
  Value frequency_rate;  // Hz/s
  int64_t clipped_count = 0;
  int64_t non_finite_count = 0;
  std::vector<int> orders_above_nyquist;
  ToneFlags flags;
  int iterations = 0;  // Gauss-Newton steps taken
  bool converged = false;
};

enum class Status {
  kOk = 0,
  kNullArgument,
  kTooFewSamples,   // fewer than kMinSamples, or fewer finite ones
  kBadRate,
  kBadOptions,
  kBlockTooLong,    // beyond what one transform holds
};

// Reads one channel's block of `count` samples taken at `rate` Hz. On any
// status but kOk `out` is left as it was.
Status ReadTones(const double* samples, int64_t count, double rate, const ToneOptions& options,
                 ToneReading* out);

// One block of one channel, for a reading of several at once.
struct ToneBlock {
  const double* samples = nullptr;
  int64_t count = 0;
  double rate = 0.0;
  ToneOptions options;
};

struct ToneBlockReading {
  Status status = Status::kOk;
  ToneReading reading;  // as ReadTones leaves it: default when status is not kOk
};

// Reads every block, on up to `threads` threads (0: one per hardware thread).
// Entry i is what ReadTones gives for block i, bit for bit, whatever the
// thread count: the blocks are read independently, each by one thread.
std::vector<ToneBlockReading> ReadTonesMany(const std::vector<ToneBlock>& blocks, int threads = 0);

// Threads a ReadTones call on the calling thread may use for one long block,
// itself included: 0 (the default) for one per hardware thread, 1 for the
// calling thread alone. The reading is the same, bit for bit, whatever it is.
void SetReadingThreads(int threads);

// A fixed English text for a status.
const char* StatusText(Status status);

}  // namespace zelmor::readings
