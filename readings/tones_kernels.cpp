// A shared pool for the tone readings' long passes, and a real sequence's power spectrum cut into transforms that run side by side.
#include "readings/tones_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "library/zelmor.h"

namespace zelmor::readings::kernels {
namespace {

constexpr double kPi = 3.14159265358979323846;

thread_local int caller_threads = 0;
thread_local bool on_pool = false;

// One job at a time: a second caller meanwhile does its own tasks, which
// gives the same results, only later.
class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: its threads may still wait on it while the process ends.
    static Pool* pool = new Pool();
    return *pool;
  }

  bool Run(int64_t count, const std::function<void(int64_t)>& task, int threads) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    Grow(threads - 1);
    {
      std::lock_guard<std::mutex> hold(lock_);
      task_ = &task;
      count_ = count;
      next_ = 0;
      wanted_ = threads - 1;
      joined_ = 0;
      open_ = true;
      failure_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    std::exception_ptr own;
    try {
      Work();
    } catch (...) {
      own = std::current_exception();
      next_ = count_;
    }
    std::unique_lock<std::mutex> hold(lock_);
    open_ = false;
    // The tasks refer to the caller's frame: every helper must be out of them.
    done_.wait(hold, [&] { return active_ == 0; });
    task_ = nullptr;
    if (!own) own = failure_;
    hold.unlock();
    if (own) std::rethrow_exception(own);
    return true;
  }

 private:
  void Work() {
    for (int64_t i = next_++; i < count_; i = next_++) (*task_)(i);
  }

  void Grow(int helpers) {
    while (static_cast<int>(started_) < helpers) {
      // A thread the system refuses leaves its share to the others.
      try {
        std::thread(&Pool::Serve, this).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++started_;
    }
  }

  void Serve() {
    on_pool = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return generation_ != seen; });
      seen = generation_;
      if (!open_ || joined_ >= wanted_) continue;
      ++joined_;
      ++active_;
      hold.unlock();
      try {
        Work();
      } catch (...) {
        next_ = count_;
        std::lock_guard<std::mutex> relock(lock_);
        if (!failure_) failure_ = std::current_exception();
      }
      hold.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::mutex busy_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const std::function<void(int64_t)>* task_ = nullptr;
  int64_t count_ = 0;
  std::atomic<int64_t> next_{0};
  int wanted_ = 0, joined_ = 0, active_ = 0;
  bool open_ = false;
  uint64_t generation_ = 0;
  size_t started_ = 0;
  std::exception_ptr failure_;
};

int HardwareThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// e^(-2πi·e/n) for 0 ≤ e < n from two tables of about √n entries each: one
// product, so every entry is within a few units of the last place.
class Twiddles {
 public:
  explicit Twiddles(int64_t n) {
    while ((int64_t{1} << (2 * bits_)) < n) ++bits_;
    const int64_t low = int64_t{1} << bits_, high = (n + low - 1) / low;
    lc_.resize(static_cast<size_t>(low));
    ls_.resize(static_cast<size_t>(low));
    hc_.resize(static_cast<size_t>(high));
    hs_.resize(static_cast<size_t>(high));
    const double step = -2.0 * kPi / static_cast<double>(n);
    for (int64_t e = 0; e < low; ++e) {
      lc_[e] = std::cos(step * static_cast<double>(e));
      ls_[e] = std::sin(step * static_cast<double>(e));
    }
    for (int64_t e = 0; e < high; ++e) {
      hc_[e] = std::cos(step * static_cast<double>(e * low));
      hs_[e] = std::sin(step * static_cast<double>(e * low));
    }
  }
  void At(int64_t e, double* c, double* s) const {
    const int64_t lo = e & ((int64_t{1} << bits_) - 1), hi = e >> bits_;
    *c = hc_[hi] * lc_[lo] - hs_[hi] * ls_[lo];
    *s = hc_[hi] * ls_[lo] + hs_[hi] * lc_[lo];
  }

 private:
  int bits_ = 0;
  std::vector<double> lc_, ls_, hc_, hs_;
};

// Below this many points one transform is quicker than the pieces.
constexpr int64_t kDirectPoints = int64_t{1} << 17;
// Neighbouring columns gathered together, for whole cache lines.
constexpr int64_t kGroup = 8;

// The forward transform of the m complex points z[i] = x[2i] + i·x[2i+1]
// (x taken as 0 from `count` on; m a power of two above kDirectPoints) into
// re and im, as m = n1·n2: n1 transforms of n2 points over the strided
// columns, read straight from x, the twiddles, then n2 transforms of n1
// points. The second transforms read and write the same columns, each its
// own, so both steps work in re and im themselves.
void ComplexTransform(const double* x, int64_t count, double* re, double* im, int64_t m) {
  double* sre = re;
  double* sim = im;
  int bits = 0;
  while ((int64_t{1} << bits) < m) ++bits;
  const int64_t n1 = int64_t{1} << (bits / 2), n2 = m / n1;
  const Twiddles tw(m);
  ParallelFor(n1 / kGroup, [&](int64_t g) {
    thread_local std::vector<double> rr, ri;
    rr.resize(static_cast<size_t>(kGroup * n2));
    ri.resize(static_cast<size_t>(kGroup * n2));
    const int64_t a0 = g * kGroup;
    for (int64_t q = 0; q < n2; ++q)
      for (int64_t j = 0; j < kGroup; ++j) {
        const int64_t i = 2 * (a0 + j + n1 * q);
        rr[j * n2 + q] = i < count ? x[i] : 0.0;
        ri[j * n2 + q] = i + 1 < count ? x[i + 1] : 0.0;
      }
    for (int64_t j = 0; j < kGroup; ++j) {
      double* r = rr.data() + j * n2;
      double* i = ri.data() + j * n2;
      FFT(r, i, static_cast<int32_t>(n2), 1);
      const int64_t a = a0 + j;
      for (int64_t k = 0; k < n2; ++k) {
        double c = 0.0, s = 0.0;
        tw.At(a * k, &c, &s);
        sre[a * n2 + k] = r[k] * c - i[k] * s;
        sim[a * n2 + k] = r[k] * s + i[k] * c;
      }
    }
  });
  ParallelFor(n2 / kGroup, [&](int64_t g) {
    thread_local std::vector<double> cr, ci;
    cr.resize(static_cast<size_t>(kGroup * n1));
    ci.resize(static_cast<size_t>(kGroup * n1));
    const int64_t k0 = g * kGroup;
    for (int64_t a = 0; a < n1; ++a)
      for (int64_t j = 0; j < kGroup; ++j) {
        cr[j * n1 + a] = sre[a * n2 + k0 + j];
        ci[j * n1 + a] = sim[a * n2 + k0 + j];
      }
    for (int64_t j = 0; j < kGroup; ++j) FFT(cr.data() + j * n1, ci.data() + j * n1, static_cast<int32_t>(n1), 1);
    for (int64_t b = 0; b < n1; ++b)
      for (int64_t j = 0; j < kGroup; ++j) {
        re[n2 * b + k0 + j] = cr[j * n1 + b];
        im[n2 * b + k0 + j] = ci[j * n1 + b];
      }
  });
}

// |X[k]|² of the real sequence from its half-length transform Z: Z[k] and
// Z[m - k] parted into the even and odd samples' lines, the odd turned by
// e^(-2πi·k/points) = (wc, ws).
inline double LinePair(const double* re, const double* im, int64_t a, int64_t b, double wc, double ws) {
  const double er = 0.5 * (re[a] + re[b]), ei = 0.5 * (im[a] - im[b]);
  const double orr = 0.5 * (im[a] + im[b]), oi = -0.5 * (re[a] - re[b]);
  const double xr = er + (wc * orr - ws * oi);
  const double xi = ei + (wc * oi + ws * orr);
  return xr * xr + xi * xi;
}

inline double LinePower(const double* re, const double* im, int64_t m, int64_t k, double wc, double ws) {
  return LinePair(re, im, k == m ? 0 : k, k == 0 ? 0 : m - k, wc, ws);
}

}  // namespace

int SetCallerThreads(int threads) {
  const int previous = caller_threads;
  caller_threads = std::max(0, threads);
  return previous;
}

int CallerThreads() {
  if (on_pool) return 1;
  return caller_threads > 0 ? caller_threads : HardwareThreads();
}

void ParallelFor(int64_t count, const std::function<void(int64_t)>& task) {
  const int threads = static_cast<int>(std::min<int64_t>(CallerThreads(), count));
  if (threads > 1 && Pool::Get().Run(count, task, threads)) return;
  for (int64_t i = 0; i < count; ++i) task(i);
}

namespace {

// Lines k and m - k (k ≤ m/2) in place of the transform's entries they are
// parted from: both read the same four values, so both are taken before
// either is written; line 0 and line m both read entry 0, and line m goes
// into the one entry past the transform's m.
inline void LinesInPlace(double* re, double* im, int64_t m, int64_t k, double ck, double sk, double cm,
                         double sm) {
  if (k == 0) {
    const double first = LinePower(re, im, m, 0, ck, sk), last = LinePower(re, im, m, m, cm, sm);
    re[0] = first;
    re[m] = last;
  } else if (2 * k == m) {
    re[k] = LinePair(re, im, k, k, ck, sk);
  } else {
    const double low = LinePair(re, im, k, m - k, ck, sk), high = LinePair(re, im, m - k, k, cm, sm);
    re[k] = low;
    re[m - k] = high;
  }
}

// Two doubles a vector, as every x86-64 has them: each lane rounds as the
// plain operation on one.
typedef double Two __attribute__((vector_size(16), aligned(8)));

inline Two LoadTwo(const double* p) {
  Two v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline Two Swapped(Two v) { return Two{v[1], v[0]}; }

// LinePair of two lines at once, each lane's operations those of one line.
inline Two LinesOfTwo(Two are, Two aim, Two bre, Two bim, Two wc, Two ws) {
  const Two er = 0.5 * (are + bre), ei = 0.5 * (aim - bim);
  const Two orr = 0.5 * (aim + bim), oi = -0.5 * (are - bre);
  const Two xr = er + (wc * orr - ws * oi);
  const Two xi = ei + (wc * oi + ws * orr);
  return xr * xr + xi * xi;
}

// The powers into arrays->re[0 .. points/2], which is returned: the lines
// take the place of the transform they are parted from, so a long block's
// spectrum needs no array of its own.
const double* PowerSpectrum(const double* x, int64_t count, int64_t points, SpectrumArrays* arrays) {
  // The even samples as the real part, the odd as the imaginary part: one
  // transform of half the points, then each line parted into the two.
  const int64_t m = points / 2;
  arrays->re.resize(static_cast<size_t>(m + 1));
  arrays->im.resize(static_cast<size_t>(m));
  double* re = arrays->re.data();
  double* im = arrays->im.data();
  if (m > kDirectPoints) {
    const Twiddles tw(points);
    // In pieces, which read x themselves; the turns computed as they are
    // used, which is quicker than reading a table of them from memory.
    ComplexTransform(x, count, re, im, m);
    constexpr int64_t kSpan = int64_t{1} << 16;
    const int64_t half = m / 2 + 1;
    ParallelFor((half + kSpan - 1) / kSpan, [&](int64_t c) {
      const int64_t e = std::min(half, (c + 1) * kSpan);
      for (int64_t k = c * kSpan; k < e; ++k) {
        double ck = 0.0, sk = 0.0, cm = 0.0, sm = 0.0;
        tw.At(k, &ck, &sk);
        tw.At(m - k, &cm, &sm);
        LinesInPlace(re, im, m, k, ck, sk, cm, sm);
      }
    });
    return re;
  }
  // The pairs wholly within x, then the rest, which is padding.
  const int64_t whole = std::min(m, count / 2);
  for (int64_t i = 0; i < whole; ++i) {
    re[i] = x[2 * i];
    im[i] = x[2 * i + 1];
  }
  for (int64_t i = whole; i < m; ++i) {
    re[i] = 2 * i < count ? x[2 * i] : 0.0;
    im[i] = 2 * i + 1 < count ? x[2 * i + 1] : 0.0;
  }
  FFT(re, im, static_cast<int32_t>(m), 1);
  // A run of blocks of one length reuses the turns.
  if (arrays->turn_points != points) {
    const Twiddles tw(points);
    arrays->turn_cos.resize(static_cast<size_t>(m + 1));
    arrays->turn_sin.resize(static_cast<size_t>(m + 1));
    for (int64_t k = 0; k <= m; ++k) tw.At(k, &arrays->turn_cos[k], &arrays->turn_sin[k]);
    arrays->turn_points = points;
  }
  const double* tc = arrays->turn_cos.data();
  const double* ts = arrays->turn_sin.data();
  LinesInPlace(re, im, m, 0, tc[0], ts[0], tc[m], ts[m]);
  int64_t k = 1;
  // Lines k, k + 1 and their mirrors m - k - 1, m - k two at a time, while
  // the two runs lie apart.
  for (; k + 1 < m - k - 1; k += 2) {
    const int64_t j = m - k - 1;
    const Two are = LoadTwo(re + k), aim = LoadTwo(im + k);
    const Two bre = Swapped(LoadTwo(re + j)), bim = Swapped(LoadTwo(im + j));
    const Two low = LinesOfTwo(are, aim, bre, bim, LoadTwo(tc + k), LoadTwo(ts + k));
    const Two high = Swapped(LinesOfTwo(bre, bim, are, aim, Swapped(LoadTwo(tc + j)), Swapped(LoadTwo(ts + j))));
    std::memcpy(re + k, &low, sizeof low);
    std::memcpy(re + j, &high, sizeof high);
  }
  for (; k <= m / 2; ++k) LinesInPlace(re, im, m, k, tc[k], ts[k], tc[m - k], ts[m - k]);
  return re;
}

}  // namespace

void RealPowerSpectrum(const double* x, int64_t count, int64_t points, SpectrumArrays* arrays,
                       std::vector<double>* power) {
  const double* p = PowerSpectrum(x, count, points, arrays);
  power->assign(p, p + points / 2 + 1);
}

const double* RealPowerSpectrumInPlace(const double* x, int64_t count, int64_t points, SpectrumArrays* arrays) {
  return PowerSpectrum(x, count, points, arrays);
}

double RankedValue(const double* v, int64_t n, int64_t rank) {
  constexpr int64_t kDirect = int64_t{1} << 12;
  if (n <= kDirect) {
    std::vector<double> copy(v, v + n);
    std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
    return copy[static_cast<size_t>(rank)];
  }
  // A non-negative double's bits order as its value: count the values by
  // their top 16 bits, then select only among those of the bucket that
  // holds the rank. Counts are exact, so the pieces' order does not matter.
  // Only the buckets between the least and the greatest value are counted:
  // a spectrum's powers span a few dozen binades of the 2048.
  const int64_t kPieces = n >= (int64_t{1} << 20) ? 16 : 1;
  auto top = [](double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<int>(bits >> 48);
  };
  const int64_t span = (n + kPieces - 1) / kPieces;
  std::vector<int> least(static_cast<size_t>(kPieces)), most(static_cast<size_t>(kPieces));
  ParallelFor(kPieces, [&](int64_t c) {
    // On the top bits themselves, four running bounds, so that the pass
    // does not wait on one chain of comparisons.
    int lo[4], hi[4];
    for (int k = 0; k < 4; ++k) lo[k] = hi[k] = top(v[c * span]);
    const int64_t e = std::min(n, (c + 1) * span);
    int64_t i = c * span;
    for (; i + 4 <= e; i += 4)
      for (int k = 0; k < 4; ++k) {
        const int t = top(v[i + k]);
        lo[k] = t < lo[k] ? t : lo[k];
        hi[k] = t > hi[k] ? t : hi[k];
      }
    for (; i < e; ++i) {
      const int t = top(v[i]);
      lo[0] = t < lo[0] ? t : lo[0];
      hi[0] = t > hi[0] ? t : hi[0];
    }
    least[c] = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    most[c] = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  });
  const int first = *std::min_element(least.begin(), least.end());
  const int buckets = *std::max_element(most.begin(), most.end()) - first + 1;
  std::vector<uint32_t> counts(static_cast<size_t>(kPieces * buckets), 0);
  ParallelFor(kPieces, [&](int64_t c) {
    // Four counts per bucket, taken in turn: neighbouring values, often in
    // one bucket, do not wait on each other's increments.
    std::vector<uint32_t> four(static_cast<size_t>(4 * buckets), 0);
    const int64_t e = std::min(n, (c + 1) * span);
    int64_t i = c * span;
    for (; i + 4 <= e; i += 4)
      for (int k = 0; k < 4; ++k) ++four[static_cast<size_t>(k * buckets + top(v[i + k]) - first)];
    for (; i < e; ++i) ++four[static_cast<size_t>(top(v[i]) - first)];
    uint32_t* h = counts.data() + c * buckets;
    for (int b = 0; b < buckets; ++b) h[b] = four[b] + four[buckets + b] + four[2 * buckets + b] + four[3 * buckets + b];
  });
  int64_t below = 0;
  int bucket = 0;
  for (; bucket < buckets; ++bucket) {
    int64_t in = 0;
    for (int64_t c = 0; c < kPieces; ++c) in += counts[c * buckets + bucket];
    if (below + in > rank) break;
    below += in;
  }
  // Each piece's values of the bucket after the earlier pieces'. Few of
  // them fall in the bucket of the median, so the test is well foreseen.
  std::vector<int64_t> at(static_cast<size_t>(kPieces) + 1, 0);
  for (int64_t c = 0; c < kPieces; ++c) at[c + 1] = at[c] + counts[c * buckets + bucket];
  std::vector<double> all(static_cast<size_t>(at[kPieces]));
  const int wanted = bucket + first;
  ParallelFor(kPieces, [&](int64_t c) {
    double* out = all.data() + at[c];
    int64_t k = 0;
    for (int64_t i = c * span; i < std::min(n, (c + 1) * span); ++i)
      if (top(v[i]) == wanted) out[k++] = v[i];
  });
  std::nth_element(all.begin(), all.begin() + (rank - below), all.end());
  return all[static_cast<size_t>(rank - below)];
}

}  // namespace zelmor::readings::kernels
