// Locating a tone in a windowed transform, then fitting it with its harmonics and other tones by least squares in the time domain.
#include "readings/tones.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "library/zelmor.h"
#include "readings/tones_kernels.h"
#include "readings/window.h"

namespace zelmor::readings {
namespace {

// The per-sample sums in 4-wide vectors where the processor has them. Only
// the vector width changes: each sum keeps its order of terms, and without
// FMA every operation rounds as the 2-wide one, so the bits stay the same.
// Not under the address or thread sanitizer: the clones' resolver, built
// instrumented, would run at relocation, before the sanitizer's runtime.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZELMOR_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define ZELMOR_WIDE_VECTORS
#endif
// The pieces of a wide pass, built into each of its clones.
#define ZELMOR_INLINE inline __attribute__((always_inline))

constexpr double kPi = 3.14159265358979323846;
// The 4-term Blackman-Harris window's main lobe reaches 4 bins each side.
constexpr double kMainLobeBins = 4.0;
// A peak is a tone when it rises this far above the median noise (in units
// of the noise's mean power per line) beyond ln(N).
constexpr double kDetectMargin = 10.0;
// Below this power relative to the strongest peak, a local maximum may be a
// window sidelobe (those stay under -92 dB).
constexpr double kSidelobeFloor = 3.1622776601683795e-9;  // -85 dB
// Residual near the fundamental above this (relative to the fundamental's
// power) is a second tone the fit could not tell apart: it moves A by ~0.03 %.
constexpr double kCloseToneFloor = 1e-7;  // -70 dB
// A fitted row is found when its power exceeds this many times what noise
// leaves in it (a false find once in e^16 rows).
constexpr double kFoundFactor = 16.0;
constexpr int kMaxIterations = 20;
// Blocks of 2 cycles and more are split into halves to see whether the
// frequency moves: each half then holds a cycle.
constexpr double kLeastHalvesCycles = 2.0;
// Halves closer than this (rad of phase at a half's ends) are as far apart
// as their fits settle to, a few times the steps' own limit of 1e-9 rad.
constexpr double kSettledFloor = 4e-9;
// Nor closer than this part of the frequency: what rounding to float samples
// and another tone's fixed frequency leave between steady halves (seen up
// to 2.3e-7).
constexpr double kChangeFloor = 1e-6;
// Halves whose fits do not settle count as changing when their last
// frequencies lie this many of a half's bins apart.
constexpr double kUnsettledApartBins = 2.0;
// The residual near the fundamental is one-sided when the weaker side's
// strongest line is below this part of the stronger side's (-3 dB): a sweep
// leaves both sides within 1 dB, a second tone 1.5 bins away one side 7 dB
// above the other.
constexpr double kOneSided = 0.5;
// Most trial frequencies a half's own start is sought among.
constexpr int kHalfTrials = 256;
constexpr int kStalledSteps = 4;
constexpr int64_t kAccumulateBlock = 256;
// Samples per piece of a long pass that one thread reads; the same on any
// number of threads, so the sums come out the same.
constexpr int64_t kChunk = 64 * kAccumulateBlock;
// Blocks from this length on are read on several threads.
constexpr int64_t kSharedSamples = int64_t{1} << 18;
constexpr int64_t kMaxPoints = int64_t{1} << 30;

int64_t PowerOfTwoFrom(int64_t n) {
  int64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Four doubles in one vector: each operation rounds every lane as the plain
// operation on one double, so the lanes' bits do not depend on the width.
// Kept in arrays of doubles, so aligned only as a double is.
typedef double Quad __attribute__((vector_size(32), aligned(8)));
inline Quad* Quads(std::vector<double>& v) { return reinterpret_cast<Quad*>(v.data()); }

// Arrays a reading needs, kept per thread: a reading of many blocks of one
// length allocates them and builds the window once. Every use writes what it
// reads, so what an earlier reading left does not change a later one.
struct Workspace {
  kernels::SpectrumArrays transform;
  // The transform's input; the fit's residual too, windowed where it lies.
  Doubles windowed;
  std::shared_ptr<const Doubles> window;  // for blocks of window_length
  int64_t window_length = 0;
  double window_sum = 0.0;
  // The fit's per-sinusoid state and block sums, one entry per pair.
  std::vector<double> sr, si;
  std::vector<double> zr, zi, hr, hi, gr, gi, lr, li;  // four lanes per pair, one per sample of four

  // A thread that read one very long block does not keep its arrays. A
  // minute at 48 kHz keeps them: its channels are read one after another,
  // and arrays that large come fresh from the kernel, page by page.
  void Trim() {
    constexpr size_t kKept = (size_t{1} << 22) + 1;  // doubles per array: 32 MiB and a line
    for (Doubles* v : {&transform.re, &transform.im, &transform.turn_cos, &transform.turn_sin, &windowed})
      if (v->capacity() > kKept) *v = Doubles();
    if (window && window->size() > kKept) window.reset();
    if (!window) window_length = 0;
    if (transform.turn_cos.empty()) transform.turn_points = 0;
  }
};

Workspace& Scratch() {
  thread_local Workspace w;
  return w;
}

// ---------------------------------------------------------------------------
// The windowed, zero-padded power spectrum of (x - offset).

struct Spectrum {
  const double* power = nullptr;  // lines 0..points/2, in a workspace array
  int64_t points = 0;
  double lines_per_bin = 1.0;  // points / N
  double window_sum = 0.0;
  double threshold = 0.0;      // a tone's line power is above this

  // Peak amplitude of a tone whose line power is p.
  double Amplitude(double p) const { return 2.0 * std::sqrt(p) / window_sum; }
  int64_t LastLine() const { return points / 2; }
  // First line outside the main lobe around 0 Hz.
  int64_t FirstLine() const {
    return static_cast<int64_t>(std::ceil(kMainLobeBins * lines_per_bin)) + 1;
  }
  bool IsPeak(int64_t k) const {
    return k >= 1 && k < LastLine() && power[k] > power[k - 1] && power[k] >= power[k + 1];
  }
  // Position in lines of the peak at k, from the log power of three lines.
  double Interpolate(int64_t k) const {
    const double a = std::log(std::max(power[k - 1], 1e-300));
    const double b = std::log(std::max(power[k], 1e-300));
    const double c = std::log(std::max(power[k + 1], 1e-300));
    const double d = a - 2.0 * b + c;
    const double delta = d < 0.0 ? 0.5 * (a - c) / d : 0.0;
    return static_cast<double>(k) + std::clamp(delta, -0.5, 0.5);
  }
};

// The spectrum lies in the workspace's transform arrays: the block's, then
// its residual's, then a half's, each read no more once the next is taken.
Spectrum WindowedPower(const double* x, int64_t n, double offset, int64_t points) {
  Workspace& ws = Scratch();
  Spectrum s;
  s.points = points;
  s.lines_per_bin = static_cast<double>(points) / static_cast<double>(n);
  const double l = static_cast<double>(n);
  const int64_t pieces = (n + kChunk - 1) / kChunk;
  if (ws.window_length != n) {
    ws.window_length = 0;
    // The engine's spectrum of the same block takes the same window.
    ws.window = SharedAnalysisWindow(n);
    const double* win = ws.window->data();
    std::vector<double> sums(static_cast<size_t>(pieces), 0.0);
    kernels::ParallelFor(pieces, [&](int64_t c) {
      double part = 0.0;
      for (int64_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) part += win[i];
      sums[c] = part;
    });
    double sum = 0.0;
    for (double part : sums) sum += part;
    ws.window_sum = sum;
    ws.window_length = n;
  }
  // x may be this array itself (the fit's residual): each sample is read
  // before its own place is written.
  ws.windowed.resize(static_cast<size_t>(n));
  double* xw = ws.windowed.data();
  const double* w = ws.window->data();
  kernels::ParallelFor(pieces, [&](int64_t c) {
    for (int64_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i)
      xw[i] = std::isfinite(x[i]) ? (x[i] - offset) * w[i] : 0.0;
  });
  s.window_sum = ws.window_sum;
  s.power = kernels::RealPowerSpectrumInPlace(xw, n, points, &ws.transform);

  // The median of exponentially distributed noise powers is ln 2 times their mean.
  const int64_t first = std::min(s.FirstLine(), s.LastLine());
  const int64_t lines = s.LastLine() + 1 - first;
  const double noise_mean = lines > 0 ? kernels::RankedValue(s.power + first, lines, lines / 2) / std::log(2.0) : 0.0;
  s.threshold = noise_mean * (std::log(l) + kDetectMargin);
  return s;
}

// Pieces of the spectrum scanned side by side.
constexpr int64_t kLinePiece = int64_t{1} << 16;

// The peaks among lines [k0, k1): the strongest one's power (0 when none),
// and in order those whose power is above `above` (and above 0). One pass
// over the spectrum serves both, since the floor a tone must clear is known
// only from the strongest peak, and is never below `above`.
struct Peaks {
  double strongest = 0.0;
  std::vector<int64_t> lines;
};

Peaks FindPeaks(const Spectrum& sp, int64_t k0, int64_t k1, double above) {
  k0 = std::max<int64_t>(k0, 1);
  k1 = std::min(k1, sp.LastLine());
  const int64_t pieces = k1 > k0 ? (k1 - k0 + kLinePiece - 1) / kLinePiece : 0;
  std::vector<double> best(static_cast<size_t>(pieces), 0.0);
  std::vector<std::vector<int64_t>> found(static_cast<size_t>(pieces));
  const double* pw = sp.power;
  kernels::ParallelFor(pieces, [&](int64_t c) {
    const int64_t a = k0 + c * kLinePiece, b = std::min(k1, a + kLinePiece);
    double top = 0.0;
    std::vector<int64_t>& f = found[c];
    for (int64_t k = a; k < b; ++k) {
      // Without branches on the comparisons, which noise leaves unforeseeable.
      const double p = pw[k];
      const bool peak = (p > pw[k - 1]) & (p >= pw[k + 1]);
      top = (peak & (p > top)) ? p : top;
      if (peak & (p > above) & (p > 0.0)) f.push_back(k);
    }
    best[c] = top;
  });
  Peaks r;
  for (double v : best) r.strongest = std::max(r.strongest, v);
  for (const std::vector<int64_t>& f : found) r.lines.insert(r.lines.end(), f.begin(), f.end());
  return r;
}

// ---------------------------------------------------------------------------
// The least-squares model: an optional DC column, a cos/sin pair per
// sinusoid, and optionally the derivative of the locked sinusoids along ω.

struct Model {
  bool dc = true;
  double omega = 0.0;          // fundamental, rad/sample
  std::vector<int> order;      // per sinusoid: k (locked to k·ω) or 0 (fixed)
  std::vector<double> fixed;   // per sinusoid: its ω when order is 0
  bool derivative = false;

  int Pairs() const { return static_cast<int>(order.size()); }
  int PairColumn(int j) const { return (dc ? 1 : 0) + 2 * j; }
  int Columns() const { return PairColumn(Pairs()) + (derivative ? 1 : 0); }
  double Omega(int j) const { return order[j] > 0 ? order[j] * omega : fixed[j]; }
};

// The per-sample passes take four consecutive samples at a time, one per
// lane, each lane with its own sums: the sums of a pass no longer wait on
// one chain of additions and fill the vector units, and the lanes are added
// in a fixed order at the end of each block, so the bits are the same on
// every run. Each lane steps its sinusoids by four samples at once.
constexpr int kLanes = 4;
// The lanes restart from exact values this often: 256 steps of a rotation
// stay within a few units of 1e-14 of the true sinusoid.
constexpr int64_t kAnchorSpan = 4 * kAccumulateBlock;

// Sets the workspace's rotations to the pairs' four-sample steps and sizes
// its arrays.
void PrepareRotations(Workspace& ws, const Model& m) {
  const size_t pairs = static_cast<size_t>(m.Pairs());
  for (std::vector<double>* v : {&ws.zr, &ws.zi, &ws.hr, &ws.hi, &ws.gr, &ws.gi, &ws.lr, &ws.li})
    v->assign(pairs * kLanes, 0.0);
  for (std::vector<double>* v : {&ws.sr, &ws.si}) v->assign(pairs, 0.0);
  for (size_t j = 0; j < pairs; ++j) {
    const double w = m.Omega(static_cast<int>(j));
    const std::complex<double> step = std::polar(1.0, kLanes * w);
    ws.sr[j] = step.real();
    ws.si[j] = step.imag();
    for (int l = 0; l < kLanes; ++l) {
      const std::complex<double> lane = std::polar(1.0, l * w);
      ws.lr[j * kLanes + l] = lane.real();
      ws.li[j * kLanes + l] = lane.imag();
    }
  }
}

// The sinusoids at times t0 .. t0 + 3, one per lane: the first exact, the
// others one exact turn from it. Every kAnchorSpan samples start from them,
// so the rotation's rounding does not build up along a long span.
void Anchor(Workspace& ws, const Model& m, double t0) {
  for (int j = 0; j < m.Pairs(); ++j) {
    const std::complex<double> z = std::polar(1.0, m.Omega(j) * t0);
    const Quad lr = Quads(ws.lr)[j], li = Quads(ws.li)[j];
    Quads(ws.zr)[j] = z.real() * lr - z.imag() * li;
    Quads(ws.zi)[j] = z.real() * li + z.imag() * lr;
  }
}

// The lanes' sums, added in a fixed order.
ZELMOR_INLINE double LaneSum(const Quad& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Four samples' values, their times, and which lanes hold a finite one (1)
// or nothing to count (0: not finite, or past the end of the block).
struct Lanes {
  Quad y, keep, t;
  bool lost[kLanes];
  bool any_lost = false;
};

ZELMOR_INLINE void LoadLanes(const double* x, int64_t n, int64_t e, double offset, double center, Lanes* s) {
  s->any_lost = false;
  s->y = s->keep = s->t = Quad{0.0, 0.0, 0.0, 0.0};
  for (int l = 0; l < kLanes; ++l) {
    const bool in = n + l < e;
    const double y = in ? x[n + l] - offset : 0.0;
    const bool finite = in && std::isfinite(y);
    s->y[l] = finite ? y : 0.0;
    s->keep[l] = finite ? 1.0 : 0.0;
    s->t[l] = static_cast<double>(n + l) - center;
    s->lost[l] = in && !finite;
    s->any_lost |= s->lost[l];
  }
}

// A block's samples, a quad of lanes at a time. The passes run over a
// block once per pair (two pairs side by side), each pair's rotation and
// sums in registers, rather than over every pair at each sample: each sum
// and each rotation still takes its terms in the same order, so the bits
// are the same, and a sum over the pairs at a sample (the model, the ω
// column) gets its terms in the order of the pairs as before.
constexpr int kBlockQuads = static_cast<int>(kAccumulateBlock / kLanes);

struct BlockLanes {
  Quad y[kBlockQuads], keep[kBlockQuads], t[kBlockQuads];
  int quads = 0;
  int lost[kAccumulateBlock];  // 4·quad + lane of each sample left out, in order
  int lost_count = 0;
};

ZELMOR_INLINE void LoadBlock(const double* x, int64_t b, int64_t e, double offset, double center,
                             BlockLanes* s) {
  Lanes l;
  s->quads = static_cast<int>((e - b + kLanes - 1) / kLanes);
  s->lost_count = 0;
  for (int q = 0; q < s->quads; ++q) {
    LoadLanes(x, b + q * kLanes, e, offset, center, &l);
    s->y[q] = l.y;
    s->keep[q] = l.keep;
    s->t[q] = l.t;
    if (l.any_lost) {
      for (int k = 0; k < kLanes; ++k)
        if (l.lost[k]) s->lost[s->lost_count++] = q * kLanes + k;
    }
  }
}

// One step of four samples of each of G rotations.
template <int G>
ZELMOR_INLINE void Rotate(Quad* a, Quad* c, const double* s_r, const double* s_i) {
  for (int g = 0; g < G; ++g) {
    const Quad na = a[g] * s_r[g] - c[g] * s_i[g];
    c[g] = a[g] * s_i[g] + c[g] * s_r[g];
    a[g] = na;
  }
}

// Pairs j .. j + G - 1 of the model added into each quad's model.
template <int G>
ZELMOR_INLINE void ModelBlock(int quads, int j, Quad* zr, Quad* zi, const double* sr, const double* si,
                              const double* br, const double* bi, Quad* model) {
  Quad a[G], c[G];
  double s_r[G], s_i[G], b_r[G], b_i[G];
  for (int g = 0; g < G; ++g) {
    a[g] = zr[j + g], c[g] = zi[j + g];
    s_r[g] = sr[j + g], s_i[g] = si[j + g];
    b_r[g] = br[j + g], b_i[g] = bi[j + g];
  }
  for (int q = 0; q < quads; ++q) {
    for (int g = 0; g < G; ++g) model[q] += a[g] * b_r[g] + c[g] * b_i[g];
    Rotate<G>(a, c, s_r, s_i);
  }
  for (int g = 0; g < G; ++g) zr[j + g] = a[g], zi[j + g] = c[g];
}

// The samples minus the model with coefficients beta over [n0, n1), time
// counted from `center`: their sum of squares, and each into out[n - origin]
// when out is given (not a number where the sample is not finite). The
// span is read in pieces of kChunk samples, side by side; the pieces' sums
// are added in their order.
ZELMOR_WIDE_VECTORS double ResidualChunk(const double* x, int64_t n0, int64_t n1, double center,
                                         double offset, const Model& m, const double* br,
                                         const double* bi, double dc, double* out,
                                         int64_t origin) {
  Workspace& ws = Scratch();
  PrepareRotations(ws, m);
  const int pairs = m.Pairs();
  Quad* __restrict zr = Quads(ws.zr);
  Quad* __restrict zi = Quads(ws.zi);
  const double* __restrict sr = ws.sr.data();
  const double* __restrict si = ws.si.data();
  double rss = 0.0;
  BlockLanes s;
  Quad model[kBlockQuads];
  for (int64_t b = n0; b < n1; b += kAccumulateBlock) {
    const int64_t e = std::min(n1, b + kAccumulateBlock);
    if ((b - n0) % kAnchorSpan == 0) Anchor(ws, m, static_cast<double>(b) - center);
    LoadBlock(x, b, e, offset, center, &s);
    for (int q = 0; q < s.quads; ++q) model[q] = Quad{dc, dc, dc, dc};
    int j = 0;
    for (; j + 1 < pairs; j += 2) ModelBlock<2>(s.quads, j, zr, zi, sr, si, br, bi, model);
    for (; j < pairs; ++j) ModelBlock<1>(s.quads, j, zr, zi, sr, si, br, bi, model);
    Quad r4 = {0.0, 0.0, 0.0, 0.0};
    for (int q = 0; q < s.quads; ++q) {
      const Quad v = (s.y[q] - model[q]) * s.keep[q];
      r4 += v * v;
      if (out != nullptr) {
        const int64_t n = b + q * kLanes;
        // A lane within the block that counts nothing held a sample left out.
        for (int l = 0; l < kLanes && n + l < e; ++l)
          out[n + l - origin] = s.keep[q][l] == 0.0 ? std::numeric_limits<double>::quiet_NaN() : s.y[q][l] - model[q][l];
      }
    }
    rss += LaneSum(r4);
  }
  return rss;
}

double Residuals(const double* x, int64_t n0, int64_t n1, double center, double offset,
                 const Model& m, const std::vector<double>& beta, double* out) {
  const int pairs = m.Pairs();
  std::vector<double> br(static_cast<size_t>(pairs)), bi(static_cast<size_t>(pairs));
  for (int j = 0; j < pairs; ++j) {
    br[j] = beta[m.PairColumn(j)];
    bi[j] = beta[m.PairColumn(j) + 1];
  }
  const double dc = m.dc ? beta[0] : 0.0;
  const int64_t chunks = (n1 - n0 + kChunk - 1) / kChunk;
  std::vector<double> part(static_cast<size_t>(chunks), 0.0);
  kernels::ParallelFor(chunks, [&](int64_t c) {
    const int64_t a = n0 + c * kChunk;
    part[c] = ResidualChunk(x, a, std::min(n1, a + kChunk), center, offset, m, br.data(), bi.data(), dc, out, n0);
  });
  double rss = 0.0;
  for (double v : part) rss += v;
  return rss;
}

struct Solution {
  int cols = 0;
  std::vector<double> beta;
  std::vector<double> chol;   // lower factor of the unit-diagonal normal matrix
  std::vector<double> scale;  // column scaling
  std::vector<bool> dropped;  // columns the data cannot tell from the others
  double samples = 0.0;
  double residual = 0.0;  // sum of squared residuals, from the normal equations

  // Diagonal entry i of the inverse normal matrix: a parameter's variance per
  // unit noise variance. Infinite for a dropped column.
  double InverseDiagonal(int i) const {
    if (dropped[i]) return std::numeric_limits<double>::infinity();
    std::vector<double> y(static_cast<size_t>(cols), 0.0);
    for (int r = i; r < cols; ++r) {
      double v = r == i ? 1.0 : 0.0;
      for (int k = i; k < r; ++k) v -= chol[r * cols + k] * y[k];
      y[r] = dropped[r] ? 0.0 : v / chol[r * cols + r];
    }
    double sum = 0.0;
    for (int r = i; r < cols; ++r) sum += y[r] * y[r];
    return sum * scale[i] * scale[i];
  }
};

// Sum of cos(Ω t) over the times t = -(N - 1)/2 .. (N - 1)/2; the sines sum
// to zero over times symmetric about 0.
double CosineSum(double omega, int64_t count) {
  const double half = 0.5 * omega;
  const double s = std::sin(half);
  if (std::fabs(s) < 1e-300) return std::cos(half * static_cast<double>(count - 1)) * static_cast<double>(count);
  return std::sin(half * static_cast<double>(count)) / s;
}

// The per-sample sums of the normal equations over [n0, n1): the data
// against every column into h, the ω column against every column into the
// last column of g, Σy² into yy, the finite samples into samples; the
// sinusoids' products of the samples left out (not finite) are taken off
// the first q columns of g. Sums are kept per block of kAccumulateBlock
// samples, the blocks' sums per piece of kChunk samples, and the pieces'
// added to the totals in their order: sums of millions of products keep
// their precision, and the pieces can be read side by side.
struct PieceSums {
  std::vector<double> hr, hi, gr, gi;  // per pair
  double hdc = 0.0, gdc = 0.0, gdd = 0.0, hd = 0.0, yy = 0.0, samples = 0.0;
  std::vector<double> lost;  // q×q products of the samples left out, when any
};

// The ω column's terms of pairs js[0 .. G) (locked pairs whose coefficients
// are not both zero) added into each quad's d, in the order of the pairs;
// their rotations are stepped from the block's start on copies, as the
// sums' pass steps them again.
template <int G>
ZELMOR_INLINE void TermBlock(int quads, const int* js, const Quad* zr, const Quad* zi, const double* sr,
                             const double* si, const double* da, const double* db, Quad* d) {
  Quad a[G], c[G];
  double s_r[G], s_i[G], d_a[G], d_b[G];
  for (int g = 0; g < G; ++g) {
    a[g] = zr[js[g]], c[g] = zi[js[g]];
    s_r[g] = sr[js[g]], s_i[g] = si[js[g]];
    d_a[g] = da[js[g]], d_b[g] = db[js[g]];
  }
  for (int q = 0; q < quads; ++q) {
    for (int g = 0; g < G; ++g) d[q] += d_a[g] * a[g] - d_b[g] * c[g];
    Rotate<G>(a, c, s_r, s_i);
  }
}

// Pairs j .. j + G - 1 against the data (with kData) and the ω column d
// (with kOmega) over one block, into the piece's sums. With kLost, each
// pair's values at the samples left out go to lost_z (two per pair, per
// sample left out).
template <int G, bool kOmega, bool kLost, bool kData>
ZELMOR_INLINE void PairBlock(const BlockLanes& s, const Quad* d, int j, int pairs, Quad* zr, Quad* zi,
                             const double* sr, const double* si, PieceSums* t, double* lost_z) {
  const Quad zero = {0.0, 0.0, 0.0, 0.0};
  Quad a[G], c[G], h_r[G], h_i[G], g_r[G], g_i[G];
  double s_r[G], s_i[G];
  for (int g = 0; g < G; ++g) {
    a[g] = zr[j + g], c[g] = zi[j + g];
    s_r[g] = sr[j + g], s_i[g] = si[j + g];
    h_r[g] = h_i[g] = g_r[g] = g_i[g] = zero;
  }
  int next = 0;
  for (int q = 0; q < s.quads; ++q) {
    if (kLost) {
      for (; next < s.lost_count && s.lost[next] / kLanes == q; ++next) {
        const int l = s.lost[next] % kLanes;
        for (int g = 0; g < G; ++g) {
          lost_z[next * 2 * pairs + 2 * (j + g)] = a[g][l];
          lost_z[next * 2 * pairs + 2 * (j + g) + 1] = c[g][l];
        }
      }
    }
    const Quad y = s.y[q];
    for (int g = 0; g < G; ++g) {
      if (kData) {
        h_r[g] += a[g] * y;
        h_i[g] += c[g] * y;
      }
      if (kOmega) {
        g_r[g] += a[g] * d[q];
        g_i[g] += c[g] * d[q];
      }
    }
    Rotate<G>(a, c, s_r, s_i);
  }
  for (int g = 0; g < G; ++g) {
    zr[j + g] = a[g], zi[j + g] = c[g];
    if (kData) {
      t->hr[j + g] += LaneSum(h_r[g]);
      t->hi[j + g] += LaneSum(h_i[g]);
    }
    if (kOmega) {
      t->gr[j + g] += LaneSum(g_r[g]);
      t->gi[j + g] += LaneSum(g_i[g]);
    }
  }
}

template <bool kOmega, bool kLost, bool kData = true>
ZELMOR_INLINE void PairsBlock(const BlockLanes& s, const Quad* d, int pairs, Quad* zr, Quad* zi,
                              const double* sr, const double* si, PieceSums* t, double* lost_z) {
  int j = 0;
  for (; j + 1 < pairs; j += 2) PairBlock<2, kOmega, kLost, kData>(s, d, j, pairs, zr, zi, sr, si, t, lost_z);
  for (; j < pairs; ++j) PairBlock<1, kOmega, kLost, kData>(s, d, j, pairs, zr, zi, sr, si, t, lost_z);
}

// Without `data`, only the ω column's sums are taken: those against the data
// are known from a pass at the same frequencies.
ZELMOR_WIDE_VECTORS void SumPiece(const double* x, int64_t n0, int64_t n1, double center, double offset,
                                  const Model& m, const double* da, const double* db, int q, bool data,
                                  PieceSums* out) {
  Workspace& ws = Scratch();
  PrepareRotations(ws, m);
  const int pairs = m.Pairs();
  const int first_pair = m.dc ? 1 : 0;
  Quad* __restrict zr = Quads(ws.zr);
  Quad* __restrict zi = Quads(ws.zi);
  const double* __restrict sr = ws.sr.data();
  const double* __restrict si = ws.si.data();
  PieceSums& t = *out;
  for (std::vector<double>* v : {&t.hr, &t.hi, &t.gr, &t.gi}) v->assign(static_cast<size_t>(pairs), 0.0);
  const Quad zero = {0.0, 0.0, 0.0, 0.0};
  // A pair whose coefficients are both zero adds only zeros to the ω column,
  // which leave every sum as it was: its terms are not taken.
  std::vector<int> moving;
  if (m.derivative) {
    for (int j = 0; j < pairs; ++j)
      if (da[j] != 0.0 || db[j] != 0.0) moving.push_back(j);
  }
  std::vector<double> row, lost_z;
  BlockLanes s;
  Quad d[kBlockQuads];
  for (int64_t b = n0; b < n1; b += kAccumulateBlock) {
    const int64_t e = std::min(n1, b + kAccumulateBlock);
    if ((b - n0) % kAnchorSpan == 0) Anchor(ws, m, static_cast<double>(b) - center);
    LoadBlock(x, b, e, offset, center, &s);
    if (data) {
      Quad hdc = zero, yy = zero, cnt = zero;
      for (int k = 0; k < s.quads; ++k) {
        const Quad y = s.y[k];
        hdc += y;
        yy += y * y;
        cnt += s.keep[k];
      }
      t.hdc += LaneSum(hdc);
      t.yy += LaneSum(yy);
      t.samples += LaneSum(cnt);
    }
    if (m.derivative) {
      for (int k = 0; k < s.quads; ++k) d[k] = zero;
      size_t i = 0;
      for (; i + 1 < moving.size(); i += 2) TermBlock<2>(s.quads, &moving[i], zr, zi, sr, si, da, db, d);
      for (; i < moving.size(); ++i) TermBlock<1>(s.quads, &moving[i], zr, zi, sr, si, da, db, d);
      Quad gdc = zero, gdd = zero, hd = zero;
      for (int k = 0; k < s.quads; ++k) {
        d[k] = d[k] * s.t[k] * s.keep[k];
        gdc += d[k];
        gdd += d[k] * d[k];
        hd += d[k] * s.y[k];
      }
      t.gdc += LaneSum(gdc);
      t.gdd += LaneSum(gdd);
      t.hd += LaneSum(hd);
    }
    if (!data) {
      PairsBlock<true, false, false>(s, d, pairs, zr, zi, sr, si, &t, nullptr);
      continue;
    }
    const bool lost = s.lost_count > 0;
    if (lost) lost_z.resize(static_cast<size_t>(s.lost_count) * 2 * pairs);
    if (m.derivative) {
      if (lost) PairsBlock<true, true>(s, d, pairs, zr, zi, sr, si, &t, lost_z.data());
      else PairsBlock<true, false>(s, d, pairs, zr, zi, sr, si, &t, nullptr);
    } else {
      if (lost) PairsBlock<false, true>(s, d, pairs, zr, zi, sr, si, &t, lost_z.data());
      else PairsBlock<false, false>(s, d, pairs, zr, zi, sr, si, &t, nullptr);
    }
    // The samples left out, in their order: their products are in the closed
    // forms, and are taken off again.
    for (int k = 0; k < s.lost_count; ++k) {
      row.assign(static_cast<size_t>(q), 0.0);
      if (m.dc) row[0] = 1.0;
      for (int j = 0; j < pairs; ++j) {
        row[first_pair + 2 * j] = lost_z[k * 2 * pairs + 2 * j];
        row[first_pair + 2 * j + 1] = lost_z[k * 2 * pairs + 2 * j + 1];
      }
      t.lost.resize(static_cast<size_t>(q * q), 0.0);
      for (int a = 0; a < q; ++a)
        for (int c = a; c < q; ++c) t.lost[a * q + c] += row[a] * row[c];
    }
  }
}

// `keep`, when given, takes the pieces' sums; `known`, when given, holds
// those of a pass over the same span at the same frequencies, whose sums
// against the data are this pass's too: only the ω column's are taken.
void SumProducts(const double* x, int64_t n0, int64_t n1, double center, double offset,
                 const Model& m, const std::vector<double>& prev, int q, std::vector<double>* g_out,
                 std::vector<double>* h_out, double* samples_out, double* yy_out,
                 std::vector<PieceSums>* keep = nullptr, const std::vector<PieceSums>* known = nullptr) {
  const int pairs = m.Pairs();
  const int p = m.Columns();
  const int last = p - 1;
  const int first_pair = m.dc ? 1 : 0;
  std::vector<double>& g = *g_out;
  std::vector<double>& h = *h_out;
  // The ω column is t·Σ k·(s·cos − a·sin) over the locked pairs.
  std::vector<double> da(static_cast<size_t>(pairs), 0.0), db(static_cast<size_t>(pairs), 0.0);
  if (m.derivative) {
    for (int j = 0; j < pairs; ++j) {
      if (m.order[j] <= 0) continue;
      const double a = prev[m.PairColumn(j)], s = prev[m.PairColumn(j) + 1];
      da[j] = m.order[j] * s;
      db[j] = m.order[j] * a;
    }
  }
  const int64_t chunks = (n1 - n0 + kChunk - 1) / kChunk;
  std::vector<PieceSums> pieces(static_cast<size_t>(chunks));
  kernels::ParallelFor(chunks, [&](int64_t c) {
    const int64_t a = n0 + c * kChunk;
    SumPiece(x, a, std::min(n1, a + kChunk), center, offset, m, da.data(), db.data(), q, known == nullptr,
             &pieces[c]);
  });
  double samples = 0.0, yy = 0.0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const PieceSums& t = pieces[i];
    const PieceSums& data = known != nullptr ? (*known)[i] : t;
    if (!data.lost.empty())
      for (int a = 0; a < q; ++a)
        for (int c = a; c < q; ++c) g[a * p + c] -= data.lost[a * q + c];
    if (m.dc) h[0] += data.hdc;
    for (int j = 0; j < pairs; ++j) {
      h[first_pair + 2 * j] += data.hr[j];
      h[first_pair + 2 * j + 1] += data.hi[j];
    }
    if (m.derivative) {
      if (m.dc) g[last] += t.gdc;
      for (int j = 0; j < pairs; ++j) {
        g[(first_pair + 2 * j) * p + last] += t.gr[j];
        g[(first_pair + 2 * j + 1) * p + last] += t.gi[j];
      }
      g[last * p + last] += t.gdd;
      h[last] += t.hd;
    }
    samples += data.samples;
    yy += data.yy;
  }
  *samples_out = samples;
  *yy_out = yy;
  if (keep != nullptr) *keep = std::move(pieces);
}

// The normal equations over [n0, n1), solved. Products of two sinusoids (DC
// being the one at 0) over the whole span have closed forms; only the
// products with the data and with the ω column are summed over the samples,
// in blocks so that sums of millions of products keep their precision, and
// the samples left out (not finite) are taken off the closed forms.
Solution Fit(const double* x, int64_t n0, int64_t n1, double offset, const Model& m,
             const std::vector<double>& prev, std::vector<PieceSums>* keep = nullptr,
             const std::vector<PieceSums>* known = nullptr) {
  // Time counts from the span's middle: the closed forms need it symmetric.
  const double center = 0.5 * static_cast<double>(n0 + n1 - 1);
  const int p = m.Columns();
  const int q = p - (m.derivative ? 1 : 0);  // the sinusoid columns
  std::vector<double> g(static_cast<size_t>(p * p), 0.0), h(static_cast<size_t>(p), 0.0);
  {
    // Pairs j ≤ k: cos·cos and sin·sin share their two sums; cos·sin sums to
    // zero. DC is a cosine at 0 against every pair's cosine.
    const int64_t count = n1 - n0;
    const int pairs = m.Pairs();
    for (int j = 0; j < pairs; ++j) {
      const int cj = m.PairColumn(j);
      const double wj = m.Omega(j);
      if (m.dc) g[cj] = 0.5 * (CosineSum(0.0 - wj, count) + CosineSum(0.0 + wj, count));
      for (int k = j; k < pairs; ++k) {
        const int ck = m.PairColumn(k);
        const double wk = m.Omega(k);
        const double diff = CosineSum(wj - wk, count), sum = CosineSum(wj + wk, count);
        g[cj * p + ck] = 0.5 * (diff + sum);
        g[(cj + 1) * p + ck + 1] = 0.5 * (diff - sum);
      }
    }
    // DC against DC is cos 0 · cos 0: N.
    if (m.dc) g[0] = static_cast<double>(count);
  }
  double samples = 0.0, yy = 0.0;
  SumProducts(x, n0, n1, center, offset, m, prev, q, &g, &h, &samples, &yy, keep, known);

  Solution s;
  s.cols = p;
  s.samples = samples;
  s.scale.assign(p, 0.0);
  s.dropped.assign(p, false);
  for (int i = 0; i < p; ++i) {
    const double d = g[i * p + i];
    s.scale[i] = d > 0.0 ? 1.0 / std::sqrt(d) : 0.0;
    if (!(d > 0.0)) s.dropped[i] = true;
  }
  // Cholesky of S G S; a column whose pivot vanishes is dependent on the
  // earlier ones and is fixed at 0.
  s.chol.assign(static_cast<size_t>(p * p), 0.0);
  for (int j = 0; j < p; ++j) {
    if (!s.dropped[j]) {
      double d = 1.0;
      for (int k = 0; k < j; ++k) d -= s.chol[j * p + k] * s.chol[j * p + k];
      if (d < 1e-12) {
        s.dropped[j] = true;
      } else {
        const double ljj = std::sqrt(d);
        s.chol[j * p + j] = ljj;
        for (int i = j + 1; i < p; ++i) {
          if (s.dropped[i]) continue;
          double v = g[j * p + i] * s.scale[i] * s.scale[j];
          for (int k = 0; k < j; ++k) v -= s.chol[i * p + k] * s.chol[j * p + k];
          s.chol[i * p + j] = v / ljj;
        }
      }
    }
    if (s.dropped[j]) {
      for (int k = 0; k < p; ++k) s.chol[j * p + k] = 0.0, s.chol[k * p + j] = 0.0;
      s.chol[j * p + j] = 1.0;
    }
  }
  std::vector<double> y(static_cast<size_t>(p), 0.0);
  for (int i = 0; i < p; ++i) {
    double v = s.dropped[i] ? 0.0 : h[i] * s.scale[i];
    for (int k = 0; k < i; ++k) v -= s.chol[i * p + k] * y[k];
    y[i] = s.dropped[i] ? 0.0 : v / s.chol[i * p + i];
  }
  s.beta.assign(p, 0.0);
  for (int i = p - 1; i >= 0; --i) {
    double v = y[i];
    for (int k = i + 1; k < p; ++k) v -= s.chol[k * p + i] * s.beta[k];
    s.beta[i] = s.dropped[i] ? 0.0 : v / s.chol[i * p + i];
  }
  for (int i = 0; i < p; ++i) s.beta[i] *= s.scale[i];
  // Cancels to rounding at high SNR: good enough to tell noise from a tone.
  double explained = 0.0;
  for (int i = 0; i < p; ++i) explained += s.beta[i] * h[i];
  s.residual = std::max(0.0, yy - explained);
  return s;
}

// The coefficients the ω column is built from: a harmonic that is only noise
// would feed its noise into every step (the steps then alternate and settle
// slowly), so it enters only when it stands out of the noise.
std::vector<double> StepCoefficients(const Model& m, double noise, double samples,
                                     const std::vector<double>& beta) {
  std::vector<double> c = beta;
  for (int j = 1; j < m.Pairs(); ++j) {
    const int k = m.PairColumn(j);
    const double power = c[k] * c[k] + c[k + 1] * c[k + 1];
    if (!(power > kFoundFactor * 4.0 * noise / std::max(1.0, samples))) c[k] = c[k + 1] = 0.0;
  }
  return c;
}

// The residual's variance per degree of freedom of a solve.
double NoiseVariance(const Solution& s) {
  return s.residual / std::max(1.0, s.samples - static_cast<double>(s.cols));
}

struct ToneFit {
  Model model;
  Solution solution;        // of the last solve, with the ω column when iterated
  std::vector<double> beta;  // DC and pairs only
  int iterations = 0;
  bool converged = false;
  bool ok = false;
};

// Where a fit of a part of the block starts: the whole block's solution,
// its pairs' coefficients carried to the part's time origin.
struct Start {
  std::vector<double> beta;  // DC and pairs, for time counted from the part's middle
  double noise = 0.0;        // the whole block's residual variance
  double samples = 0.0;      // finite samples expected in the part
};

// The 3-parameter fit (with every pair) at m.omega, or the given start, then
// Gauss-Newton steps on ω with the locked pairs following k·ω.
ToneFit FitTone(const double* x, int64_t n0, int64_t n1, double offset, Model m,
                const Start* start = nullptr) {
  ToneFit r;
  const double span = static_cast<double>(n1 - n0);
  m.derivative = false;
  Solution s;
  std::vector<double> beta;
  std::vector<PieceSums> plain;  // the start's sums, when it is fitted here
  double noise = 0.0, samples = 0.0;
  if (start != nullptr) {
    beta = start->beta;
    noise = start->noise;
    samples = start->samples;
  } else {
    s = Fit(x, n0, n1, offset, m, {}, &plain);
    beta = s.beta;
    noise = NoiseVariance(s);
    samples = s.samples;
  }
  r.ok = true;
  double previous = std::numeric_limits<double>::infinity();
  int stalled = 0;
  for (int it = 0; it < kMaxIterations; ++it) {
    Model g = m;
    g.derivative = true;
    // The first step is at the start's frequencies: its sums against the
    // data are the start's.
    Solution sg = Fit(x, n0, n1, offset, g, StepCoefficients(m, noise, samples, beta), nullptr,
                      it == 0 && !plain.empty() ? &plain : nullptr);
    ++r.iterations;
    const int last = g.Columns() - 1;
    if (sg.dropped[last]) break;
    // At most half a bin per step: a larger one has left the basin.
    const double dw = std::clamp(sg.beta[last], -kPi / span, kPi / span);
    const double w = m.omega + dw;
    if (!(w > 0.0 && w < kPi)) {
      r.ok = false;
      break;
    }
    m.omega = w;
    beta.assign(sg.beta.begin(), sg.beta.begin() + last);
    s = std::move(sg);
    noise = NoiseVariance(s);
    samples = s.samples;
    if (std::fabs(dw) * 0.5 * span < 1e-9) {
      r.converged = true;
      break;
    }
    // Steps that stop shrinking will not settle: the model misses the signal.
    stalled = std::fabs(dw) > 0.5 * previous ? stalled + 1 : 0;
    if (stalled == kStalledSteps) break;
    previous = std::fabs(dw);
  }
  r.model = m;
  r.model.derivative = false;
  r.solution = std::move(s);
  r.beta = std::move(beta);
  return r;
}

// Amplitude and phase (degrees of a sine at time 0 of the block, [0, 360)) of
// pair j, whose time origin is `center` samples into the block.
void PairReading(const ToneFit& f, int j, double center, double* amplitude, double* phase) {
  const double a = f.beta[f.model.PairColumn(j)], b = f.beta[f.model.PairColumn(j) + 1];
  *amplitude = std::hypot(a, b);
  double rad = std::atan2(a, b) - std::fmod(f.model.Omega(j) * center, 2.0 * kPi);
  double deg = std::fmod(rad * 180.0 / kPi, 360.0);
  if (deg < 0.0) deg += 360.0;
  if (deg >= 360.0) deg -= 360.0;
  *phase = deg;
}

// Noise variance the fit expects in pair j's squared amplitude, per unit
// noise variance.
double PairNoise(const ToneFit& f, int j) {
  const int c = f.model.PairColumn(j);
  return f.solution.InverseDiagonal(c) + f.solution.InverseDiagonal(c + 1);
}

// Where the fit of samples [h0, h1) starts when the whole block's solution is
// too far away, between half and twice `omega`: a short part's frequency
// among trials a tenth of its bin apart, whose fundamental alone leaves the
// least residual; a longer part's strongest line in its own windowed
// spectrum, read between lines. 0 when there is none.
double HalfStart(const double* x, int64_t h0, int64_t h1, double offset, double omega, bool dc) {
  const int64_t length = h1 - h0;
  const double span = static_cast<double>(length);
  const double lo = 0.5 * omega, hi = std::min(2.0 * omega, kPi * (1.0 - 2.0 / span));
  if (!(hi > lo)) return 0.0;
  const double step = 0.1 * 2.0 * kPi / span;
  if ((hi - lo) / step > kHalfTrials) {
    const int64_t points = std::min(PowerOfTwoFrom(2 * length), kMaxPoints);
    const Spectrum sp = WindowedPower(x + h0, length, offset, points);
    const double per_rad = static_cast<double>(points) / (2.0 * kPi);
    const int64_t k0 = std::max(sp.FirstLine(), static_cast<int64_t>(std::floor(lo * per_rad)));
    const int64_t k1 = std::min(sp.LastLine() - 1, static_cast<int64_t>(std::ceil(hi * per_rad)));
    int64_t at = -1;
    for (int64_t k = k0; k <= k1; ++k)
      if (sp.IsPeak(k) && (at < 0 || sp.power[k] > sp.power[at])) at = k;
    return at < 0 ? 0.0 : sp.Interpolate(at) / per_rad;
  }
  double least = std::numeric_limits<double>::infinity(), best = 0.0;
  for (int i = 0; i <= kHalfTrials; ++i) {
    const double w = lo + step * i;
    if (w > hi) break;
    Model m;
    m.dc = dc;
    m.omega = w;
    m.order = {1};
    m.fixed = {0.0};
    const Solution s = Fit(x, h0, h1, offset, m, {});
    const double rss = Residuals(x, h0, h1, 0.5 * static_cast<double>(h0 + h1 - 1), offset, m, s.beta, nullptr);
    if (rss < least) least = rss, best = w;
  }
  return best;
}

Value Good(double v) { return Value{v, true}; }
Value Mark(double v, bool valid) { return Value{v, valid}; }

}  // namespace

Status ReadTones(const double* samples, int64_t count, double rate, const ToneOptions& o,
                 ToneReading* out) {
  if (samples == nullptr || out == nullptr) return Status::kNullArgument;
  if (count < kMinSamples) return Status::kTooFewSamples;
  if (!(std::isfinite(rate) && rate > 0.0)) return Status::kBadRate;
  if (count > kMaxPoints) return Status::kBlockTooLong;
  if (!(o.tolerance >= 0.0 && o.tolerance < 1.0)) return Status::kBadOptions;
  // A fundamental at or above Nyquist cannot be in these samples.
  if (o.fundamental && !(std::isfinite(*o.fundamental) && *o.fundamental > 0.0 &&
                         *o.fundamental < 0.5 * rate))
    return Status::kBadOptions;
  if (o.full_scale && !(std::isfinite(*o.full_scale) && *o.full_scale > 0.0))
    return Status::kBadOptions;
  std::vector<int> orders = o.orders;
  if (orders.empty()) {
    if (o.highest_order < 1 || o.highest_order > kMaxHarmonicRows + 1) return Status::kBadOptions;
    for (int k = 2; k <= o.highest_order; ++k) orders.push_back(k);
  }
  if (static_cast<int>(orders.size()) > kMaxHarmonicRows) return Status::kBadOptions;
  for (size_t i = 0; i < orders.size(); ++i) {
    if (orders[i] < 2 || orders[i] > kMaxOrder) return Status::kBadOptions;
    for (size_t k = 0; k < i; ++k)
      if (orders[k] == orders[i]) return Status::kBadOptions;
  }

  struct TrimOnReturn {
    ~TrimOnReturn() { Scratch().Trim(); }
  } trim;
  // A short block is read sooner on one thread than its pieces are handed
  // round; the pieces and so the bits are the same either way.
  struct AloneWhenShort {
    int previous;
    explicit AloneWhenShort(bool shorter) : previous(shorter ? kernels::SetCallerThreads(1) : -1) {}
    ~AloneWhenShort() {
      if (previous >= 0) kernels::SetCallerThreads(previous);
    }
  } alone(count < kSharedSamples);
  ToneReading r;
  // The mean in three levels (runs of 1024 finite samples, pieces of kChunk,
  // the pieces in order), so a long block's sum keeps its precision.
  struct Tally {
    double sum = 0.0;
    int64_t finite = 0, non_finite = 0, clipped = 0;
  };
  std::vector<Tally> tallies(static_cast<size_t>((count + kChunk - 1) / kChunk));
  kernels::ParallelFor(static_cast<int64_t>(tallies.size()), [&](int64_t c) {
    Tally& t = tallies[c];
    double sum = 0.0, part = 0.0;
    for (int64_t i = c * kChunk; i < std::min(count, (c + 1) * kChunk); ++i) {
      const double v = samples[i];
      if (!std::isfinite(v)) {
        ++t.non_finite;
        continue;
      }
      if (o.full_scale && std::fabs(v) >= *o.full_scale) ++t.clipped;
      part += v;
      if ((++t.finite & 1023) == 0) sum += part, part = 0.0;
    }
    t.sum = sum + part;
  });
  double sum = 0.0;
  int64_t finite = 0;
  for (const Tally& t : tallies) {
    sum += t.sum;
    finite += t.finite;
    r.non_finite_count += t.non_finite;
    r.clipped_count += t.clipped;
  }
  if (finite < kMinSamples) return Status::kTooFewSamples;
  r.dc = sum / static_cast<double>(finite);
  r.flags.non_finite = r.non_finite_count > 0;
  r.flags.clipped = r.clipped_count > 0;
  const double offset = o.remove_dc ? r.dc : 0.0;
  const int64_t points = PowerOfTwoFrom(2 * count) <= kMaxPoints ? PowerOfTwoFrom(2 * count)
                                                                     : PowerOfTwoFrom(count);
  const double n = static_cast<double>(count);
  const double bin_hz = rate / n;

  for (int k : orders) {
    HarmonicRow row;
    row.order = k;
    r.harmonics.push_back(row);
  }

  // Locating.
  const Spectrum sp = WindowedPower(samples, count, r.dc, static_cast<int64_t>(points));
  const int64_t first = std::min(sp.FirstLine(), sp.LastLine());
  const double line_hz = rate / static_cast<double>(points);
  const Peaks found_peaks = FindPeaks(sp, first, sp.LastLine(), sp.threshold);
  const double strongest = found_peaks.strongest;
  double dc_lobe = 0.0;
  for (int64_t k = 1; k < first; ++k) dc_lobe = std::max(dc_lobe, sp.power[k]);
  const double floor = std::max(sp.threshold, std::max(strongest, dc_lobe) * kSidelobeFloor);
  auto is_tone = [&](double p) { return p > floor && p > 0.0; };
  std::vector<int64_t> tone_peaks;
  for (int64_t k : found_peaks.lines)
    if (is_tone(sp.power[k])) tone_peaks.push_back(k);

  double lo_hz = 0.0, hi_hz = 0.5 * rate;
  if (o.fundamental) {
    const double half = std::max(*o.fundamental * o.tolerance, bin_hz);
    lo_hz = *o.fundamental - half;
    hi_hz = *o.fundamental + half;
  }
  double omega0 = 0.0;
  double best = 0.0;
  {
    const double top = static_cast<double>(sp.LastLine() - 1);
    const int64_t k0 = std::max<int64_t>(first, static_cast<int64_t>(std::clamp(std::floor(lo_hz / line_hz), 0.0, top)));
    const int64_t k1 = static_cast<int64_t>(std::clamp(std::ceil(hi_hz / line_hz), 0.0, top));
    // With a given fundamental the tone nearest to it, else the strongest.
    const double want = o.fundamental ? *o.fundamental / line_hz : 0.0;
    int64_t at = -1;
    for (int64_t k : tone_peaks) {
      if (k < k0 || k > k1) continue;
      const bool better = at < 0 || (o.fundamental ? std::fabs(k - want) < std::fabs(at - want)
                                                   : sp.power[k] > best);
      if (better) best = sp.power[k], at = k;
    }
    if (at >= 0) omega0 = 2.0 * kPi * sp.Interpolate(at) / static_cast<double>(points);
  }
  // A tone within 5 bins of 0 Hz shows only as the window's lobe around 0 Hz:
  // the fit finds it on a grid of trial frequencies.
  const bool low_range = lo_hz < (kMainLobeBins + 1.0) * bin_hz;
  if (low_range && is_tone(dc_lobe) && (omega0 == 0.0 || (!o.fundamental && dc_lobe > best))) {
    const double b0 = std::max(0.3, lo_hz / bin_hz);
    const double b1 = std::min(kMainLobeBins + 1.0, hi_hz / bin_hz);
    double least = std::numeric_limits<double>::infinity();
    for (double b = b0; b <= b1 + 1e-9; b += 0.1) {
      Model m;
      m.dc = o.remove_dc;
      m.omega = 2.0 * kPi * b / n;
      m.order = {1};
      m.fixed = {0.0};
      const Solution s = Fit(samples, 0, count, offset, m, {});
      const double rss = Residuals(samples, 0, count, 0.5 * (n - 1.0), offset, m, s.beta, nullptr);
      if (rss < least) least = rss, omega0 = m.omega;
    }
  }

  const bool has_fs = o.full_scale.has_value();
  if (omega0 == 0.0) {
    r.flags.no_tone = true;
    r.flags.no_tone_near_given = o.fundamental.has_value();
    double ss = 0.0;
    for (int64_t i = 0; i < count; ++i)
      if (std::isfinite(samples[i])) ss += (samples[i] - offset) * (samples[i] - offset);
    r.noise_floor = Good(std::sqrt(ss / static_cast<double>(finite)));
    // Where the tones are, for whoever gave a wrong fundamental.
    std::vector<std::pair<double, int64_t>> peaks;
    for (int64_t k : tone_peaks) peaks.push_back({sp.power[k], k});
    std::sort(peaks.rbegin(), peaks.rend());
    for (size_t i = 0; i < peaks.size() && i < static_cast<size_t>(kMaxOtherTones); ++i)
      r.other_tones.push_back({sp.Interpolate(peaks[i].second) * line_hz, sp.Amplitude(peaks[i].first)});
    *out = std::move(r);
    return Status::kOk;
  }

  // The model: fundamental, harmonics below Nyquist, other tones in the spectrum.
  Model m;
  m.dc = o.remove_dc;
  m.omega = omega0;
  m.order = {1};
  m.fixed = {0.0};
  std::vector<int> row_pair(orders.size(), -1);
  for (size_t i = 0; i < orders.size(); ++i) {
    // A harmonic within a bin of Nyquist is counted above it: its sine
    // column there is nearly zero, and fitted it would blow up and keep the
    // frequency steps from settling.
    if (orders[i] * omega0 >= kPi - 2.0 * kPi / n) {
      r.harmonics[i].above_nyquist = true;
      r.orders_above_nyquist.push_back(orders[i]);
    } else {
      row_pair[i] = m.Pairs();
      m.order.push_back(orders[i]);
      m.fixed.push_back(0.0);
    }
  }
  r.flags.harmonics_above_nyquist = !r.orders_above_nyquist.empty();
  {
    const double f_line = omega0 * static_cast<double>(points) / (2.0 * kPi);
    const double guard = (kMainLobeBins + 1.0) * sp.lines_per_bin;
    std::vector<std::pair<double, int64_t>> peaks;
    for (int64_t k : tone_peaks) {
      bool near_fitted = false;
      for (int j = 0; j < m.Pairs() && !near_fitted; ++j)
        near_fitted = std::fabs(static_cast<double>(k) - m.order[j] * f_line) <= guard;
      if (!near_fitted) peaks.push_back({sp.power[k], k});
    }
    std::sort(peaks.rbegin(), peaks.rend());
    for (size_t i = 0; i < peaks.size() && i < static_cast<size_t>(kMaxOtherTones); ++i) {
      m.order.push_back(0);
      m.fixed.push_back(2.0 * kPi * sp.Interpolate(peaks[i].second) / static_cast<double>(points));
    }
  }

  const ToneFit f = FitTone(samples, 0, count, offset, m);
  r.iterations = f.iterations;
  r.converged = f.converged;
  const double center = 0.5 * (n - 1.0);
  const int cols = f.model.Columns();

  // Residual: its power gives the noise, its spectrum what the model missed.
  Doubles& residual = Scratch().windowed;
  residual.resize(static_cast<size_t>(count));
  const double rss = Residuals(samples, 0, count, center, offset, f.model, f.beta, residual.data());
  const double dof = std::max(1.0, static_cast<double>(finite - cols));
  const double noise_var = rss / dof;
  const double omega = f.model.omega;

  double a1 = 0.0, phase1 = 0.0;
  PairReading(f, 0, center, &a1, &phase1);
  const double freq = omega * rate / (2.0 * kPi);
  r.cycles = omega * n / (2.0 * kPi);
  // The mean of a block of non-whole cycles is off the offset by up to
  // A/(π·cycles); the fitted term is not.
  if (o.remove_dc) r.offset = Value{offset + f.beta[0], true};
  // The fit's own test of the fundamental: above what noise leaves in its pair.
  const bool significant = a1 * a1 > kFoundFactor * noise_var * PairNoise(f, 0);
  if (!significant || !f.ok) {
    r.flags.no_tone = true;
    r.flags.no_tone_near_given = o.fundamental.has_value();
  }
  // Exactly 3 cycles, read to the last bits, is enough.
  r.flags.too_few_cycles = r.cycles < 3.0 * (1.0 - 1e-9);

  const Spectrum rs = WindowedPower(residual.data(), count, 0.0, static_cast<int64_t>(points));
  const double a1_power = std::pow(0.5 * a1 * rs.window_sum, 2.0);
  const double f_line = omega * static_cast<double>(points) / (2.0 * kPi);
  double close = 0.0, largest_line = 0.0;
  bool one_sided = false;
  {
    const int64_t k0 = std::min(rs.FirstLine(), rs.LastLine()), k1 = rs.LastLine() + 1;
    const int64_t pieces = (k1 - k0 + kLinePiece - 1) / kLinePiece;
    std::vector<double> largest(static_cast<size_t>(pieces), 0.0), near(static_cast<size_t>(pieces), 0.0);
    // Lines within the main lobe's width of the fundamental: a few, found by
    // the same test as each line would be.
    const double reach = 2.0 * kMainLobeBins * rs.lines_per_bin;
    auto is_near = [&](int64_t k) { return std::fabs(static_cast<double>(k) - f_line) <= reach; };
    kernels::ParallelFor(pieces, [&](int64_t c) {
      const int64_t a = k0 + c * kLinePiece, b = std::min(k1, a + kLinePiece);
      double top = 0.0;
      for (int64_t k = a; k < b; ++k) top = std::max(top, rs.power[k]);
      largest[c] = top;
      const int64_t lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(f_line - reach)) - 1, a, b);
      const int64_t hi = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(f_line + reach)) + 2, a, b);
      for (int64_t k = lo; k < hi; ++k)
        if (is_near(k)) near[c] = std::max(near[c], rs.power[k]);
    });
    for (int64_t c = 0; c < pieces; ++c) largest_line = std::max(largest_line, largest[c]), close = std::max(close, near[c]);
    // A moving tone leaves sidebands on both sides of itself; a second tone
    // stands on one side. Compared over the distances both sides reach.
    const double side = std::min(reach, f_line - static_cast<double>(k0));
    if (side >= rs.lines_per_bin) {
      double below = 0.0, above = 0.0;
      const int64_t lo = std::max(k0, static_cast<int64_t>(std::ceil(f_line - side)));
      const int64_t hi = std::min(k1 - 1, static_cast<int64_t>(std::floor(f_line + side)));
      for (int64_t k = lo; k <= hi; ++k) {
        double& at = static_cast<double>(k) < f_line ? below : above;
        at = std::max(at, rs.power[k]);
      }
      one_sided = std::min(below, above) < kOneSided * std::max(below, above);
    }
  }
  const bool close_residual = close > rs.threshold && close > a1_power * kCloseToneFloor;

  // The halves' frequencies: a tone that changes within the block. Each half
  // holds a cycle at least, so that its own fit can tell its frequency; with
  // no tone there is nothing to follow, and a change is never named without
  // its rate.
  bool rate_valid = false;
  if (!r.flags.no_tone && r.cycles >= kLeastHalvesCycles && count / 2 >= kMinSamples) {
    const int64_t mid = count / 2;
    Model hm = f.model;
    // From the whole block's solution a steady tone's halves converge in a
    // step or two.
    auto start = [&](int64_t h0, int64_t h1) {
      Start st;
      st.beta = f.beta;
      const double shift = 0.5 * static_cast<double>(h0 + h1 - 1) - center;
      for (int j = 0; j < hm.Pairs(); ++j) {
        const int c = hm.PairColumn(j);
        const std::complex<double> turn = std::polar(1.0, hm.Omega(j) * shift);
        const double a = f.beta[c], b = f.beta[c + 1];
        st.beta[c] = a * turn.real() + b * turn.imag();
        st.beta[c + 1] = b * turn.real() - a * turn.imag();
      }
      st.noise = noise_var;
      st.samples = static_cast<double>(finite) * static_cast<double>(h1 - h0) / n;
      return st;
    };
    const Start s1 = start(0, mid), s2 = start(mid, count);
    ToneFit h1 = FitTone(samples, 0, mid, offset, hm, &s1);
    ToneFit h2 = FitTone(samples, mid, count, offset, hm, &s2);
    // A half far from the whole's frequency (a fast sweep) is out of the
    // steps' reach from there: it starts again from its own best start.
    // Where a half lies: its settled fit's frequency, else that start (its
    // steps, unsettled, may wander off).
    double at1 = h1.model.omega, at2 = h2.model.omega;
    auto again = [&](ToneFit* h, double* at, int64_t b0, int64_t b1) {
      if (h->ok && h->converged) return;
      const double w = HalfStart(samples, b0, b1, offset, omega, f.model.dc);
      *at = w;
      if (w <= 0.0) return;
      Model m2 = f.model;
      m2.omega = w;
      ToneFit fresh = FitTone(samples, b0, b1, offset, m2);
      if (fresh.ok) *h = std::move(fresh);
      if (h->ok && h->converged) *at = h->model.omega;
    };
    again(&h1, &at1, 0, mid);
    again(&h2, &at2, mid, count);
    const double half_seconds = 0.5 * (static_cast<double>(mid) + static_cast<double>(count - mid)) / rate;
    if (h1.ok && h2.ok && h1.converged && h2.converged) {
      const double dw = h2.model.omega - h1.model.omega;
      const double step_rate = dw * rate / (2.0 * kPi) / half_seconds;
      const int wc = h1.solution.cols - 1;
      const double v1 = noise_var * h1.solution.InverseDiagonal(wc);
      const double v2 = noise_var * h2.solution.InverseDiagonal(wc);
      // Below the floor the halves differ by no more than their fits settle
      // to (the phase at a half's ends within a few times the steps' limit),
      // or than a float sample's rounding and the other tones' fixed
      // frequencies move them.
      const double settle_floor = std::max(kSettledFloor / (0.5 * static_cast<double>(mid)), kChangeFloor * omega);
      r.frequency_rate = Good(step_rate);
      rate_valid = true;
      r.flags.frequency_changing = std::fabs(dw) > 6.0 * std::sqrt(v1 + v2) && std::fabs(dw) > settle_floor;
    } else if (at1 > 0.0 && at2 > 0.0 &&
               std::fabs(at2 - at1) > kUnsettledApartBins * 2.0 * kPi / static_cast<double>(mid)) {
      // Halves that do not settle, yet sit bins apart: no steady tone has
      // that, whatever its fit missed. Their rate is a rough one.
      r.frequency_rate = Good((at2 - at1) * rate / (2.0 * kPi) / half_seconds);
      rate_valid = true;
      r.flags.frequency_changing = true;
    } else {
      r.flags.halves_unsettled = true;
    }
  }
  r.frequency_rate.valid = rate_valid;
  // A tone that moves leaves its own sweep beside it in the residual: that
  // is the change, not a second tone. A second tone beside it moves the
  // halves' frequencies too, and is named with the change.
  r.flags.close_tones = close_residual && (!r.flags.frequency_changing || one_sided);

  // A fit that did not settle in its steps has not found the tone's frequency;
  // a sweep that leaves its mark beside the tone has moved its level too.
  const bool tone = !r.flags.no_tone && !r.flags.too_few_cycles && !close_residual && f.converged;
  const bool level = tone && !r.flags.clipped;
  const bool steady = tone && !r.flags.frequency_changing && !r.flags.halves_unsettled;
  r.frequency = Mark(freq, steady);
  r.phase = Mark(phase1, steady);
  r.amplitude = Mark(a1, level);
  if (has_fs) r.amplitude_dbfs = Mark(20.0 * std::log10(a1 / *o.full_scale), level);

  double harmonic_power = 0.0, harmonic_excess = 0.0, largest = 0.0;
  bool any_fitted = false;
  for (size_t i = 0; i < orders.size(); ++i) {
    HarmonicRow& row = r.harmonics[i];
    row.frequency = Mark(orders[i] * freq, steady);
    if (row_pair[i] < 0) continue;
    any_fitted = true;
    double ak = 0.0, phk = 0.0;
    PairReading(f, row_pair[i], center, &ak, &phk);
    const double vk = noise_var * PairNoise(f, row_pair[i]);
    row.found = ak * ak > kFoundFactor * vk && ak > 1e-9 * a1;
    row.amplitude = Mark(ak, level);
    row.phase = Mark(phk, steady && row.found);
    harmonic_power += 0.5 * ak * ak;
    harmonic_excess += ak * ak - vk;
    if (row.found) largest = std::max(largest, ak);
  }
  double other_power = 0.0;
  std::vector<OtherTone> others;
  for (int j = 0; j < f.model.Pairs(); ++j) {
    if (f.model.order[j] != 0) continue;
    double aj = 0.0, phj = 0.0;
    PairReading(f, j, center, &aj, &phj);
    others.push_back({f.model.fixed[j] * rate / (2.0 * kPi), aj});
    other_power += 0.5 * aj * aj;
    largest = std::max(largest, aj);
  }
  std::sort(others.begin(), others.end(),
            [](const OtherTone& a, const OtherTone& b) { return a.amplitude > b.amplitude; });
  r.other_tones = std::move(others);
  largest = std::max(largest, rs.Amplitude(largest_line));

  const double signal_power = 0.5 * a1 * a1;
  const double noise_power = noise_var + other_power;
  r.noise_floor = Good(std::sqrt(noise_var));
  r.thd_percent = Mark(100.0 * std::sqrt(std::max(0.0, harmonic_excess)) / a1, level && any_fitted);
  r.snr_db = Mark(10.0 * std::log10(signal_power / noise_power), level);
  const double sinad = 10.0 * std::log10(signal_power / (noise_power + harmonic_power));
  r.sinad_db = Mark(sinad, level);
  r.enob_bits = Mark((sinad - 1.76) / 6.02, level);
  r.sfdr_db = Mark(20.0 * std::log10(a1 / largest), level);
  *out = std::move(r);
  return Status::kOk;
}

std::vector<ToneBlockReading> ReadTonesMany(const std::vector<ToneBlock>& blocks, int threads) {
  std::vector<ToneBlockReading> out(blocks.size());
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  size_t n = threads > 0 ? static_cast<size_t>(threads) : std::max(1u, std::thread::hardware_concurrency());
  n = std::min(n, blocks.size());
  auto work = [&] {
    // Blocks side by side already use the threads: each reads its own alone.
    const int own = n > 1 ? kernels::SetCallerThreads(1) : -1;
    try {
      for (size_t i = next++; i < blocks.size(); i = next++) {
        const ToneBlock& b = blocks[i];
        out[i].status = ReadTones(b.samples, b.count, b.rate, b.options, &out[i].reading);
      }
    } catch (...) {
      // Out of memory in one reading: the others stop at their next block.
      next = blocks.size();
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
    if (own >= 0) kernels::SetCallerThreads(own);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < n; ++t) {
    // A thread the system refuses leaves its share to the others.
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

void SetReadingThreads(int threads) { kernels::SetCallerThreads(threads); }

const char* StatusText(Status status) {
  switch (status) {
    case Status::kOk: return "read";
    case Status::kNullArgument: return "a required pointer is null";
    case Status::kTooFewSamples: return "too few finite samples to read";
    case Status::kBadRate: return "the sample rate is not a positive finite number";
    case Status::kBadOptions: return "an option is out of its range";
    case Status::kBlockTooLong: return "the block is longer than one transform holds";
  }
  return "unknown status";
}

}  // namespace zelmor::readings
