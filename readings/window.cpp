// The Blackman-Harris window and its transform in closed form: each cosine
// term shifts a Dirichlet kernel, so the response at any frequency costs a
// handful of sines however long the window is.
#include "readings/window.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "readings/channel_threads.h"

namespace zelmor::readings {
namespace {

// Signed as the cosine terms enter the sum.
constexpr double kTerms[] = {kBlackmanHarris[0], -kBlackmanHarris[1], kBlackmanHarris[2], -kBlackmanHarris[3]};
constexpr double kPi = 3.14159265358979323846;

// Sum of e^(-2 pi i g n) for n = 0 to L - 1.
std::complex<double> Dirichlet(int64_t length, double g) {
  const double l = static_cast<double>(length);
  const double s = std::sin(kPi * g);
  // Near a whole number of cycles per sample only g = 0 occurs here.
  const double ratio = std::fabs(s) < 1e-300 ? l : std::sin(kPi * g * l) / s;
  return std::polar(ratio, -kPi * g * (l - 1.0));
}

// The window into w[0 .. length), each piece first touched by its thread.
void FillWindow(int64_t length, double* w) {
  const double l = static_cast<double>(length);
  // A cosine per frame is most of a long window's cost: pieces side by
  // side, each frame's value from its own index alone.
  constexpr int64_t kPiece = int64_t{1} << 16;
  const int64_t pieces = (length + kPiece - 1) / kPiece;
  EachIndex(pieces, pieces >= 4 ? ChannelThreads() : 1, [&](int64_t p, int) {
    for (int64_t n = p * kPiece; n < std::min(length, (p + 1) * kPiece); ++n) {
      w[n] = BlackmanHarrisFromCos(std::cos(2.0 * kPi * static_cast<double>(n) / l));
    }
  });
}

}  // namespace

std::vector<double> AnalysisWindow(int64_t length) {
  std::vector<double> w(static_cast<size_t>(length));
  FillWindow(length, w.data());
  return w;
}

std::shared_ptr<const Doubles> SharedAnalysisWindow(int64_t length) {
  using Shared = std::shared_ptr<const Doubles>;
  constexpr int64_t kKeptFrames = int64_t{1} << 20;
  constexpr size_t kKept = 4;
  // Never destroyed: a worker may still look while the process ends. One
  // window is made at a time, so that two callers of one length wait for
  // the one window rather than each make it.
  static std::mutex* lock = new std::mutex();
  static std::vector<Shared>* kept = new std::vector<Shared>();
  static std::vector<std::weak_ptr<const Doubles>>* held = new std::vector<std::weak_ptr<const Doubles>>();
  const std::lock_guard<std::mutex> hold(*lock);
  for (const Shared& w : *kept) {
    if (static_cast<int64_t>(w->size()) == length) return w;
  }
  for (const std::weak_ptr<const Doubles>& h : *held) {
    if (Shared w = h.lock(); w && static_cast<int64_t>(w->size()) == length) return w;
  }
  auto fresh = std::make_shared<Doubles>(static_cast<size_t>(length));
  FillWindow(length, fresh->data());
  Shared made = std::move(fresh);
  if (length <= kKeptFrames) {
    kept->insert(kept->begin(), made);
    if (kept->size() > kKept) kept->pop_back();
  } else {
    held->erase(std::remove_if(held->begin(), held->end(), [](const auto& h) { return h.expired(); }), held->end());
    held->push_back(made);
  }
  return made;
}

std::complex<double> WindowTransform(int64_t length, double f) {
  const double l = static_cast<double>(length);
  std::complex<double> sum = kTerms[0] * Dirichlet(length, f);
  for (int m = 1; m < 4; ++m) {
    sum += 0.5 * kTerms[m] * (Dirichlet(length, f - m / l) + Dirichlet(length, f + m / l));
  }
  return sum;
}

double WindowSum(int64_t length) { return kTerms[0] * static_cast<double>(length); }

std::vector<BlockSpan> PlanBlocks(int64_t frames, int64_t max_frames) {
  const int64_t count = (frames + max_frames - 1) / max_frames;
  std::vector<BlockSpan> blocks;
  for (int64_t b = 0; b < count; ++b) {
    const int64_t first = frames * b / count, next = frames * (b + 1) / count;
    blocks.push_back({first, next - first});
  }
  return blocks;
}

int32_t PowerOfTwoAtLeast(int64_t n) {
  int32_t p = 1;
  while (p < n && p < (1 << 30)) p *= 2;
  return p;
}

}  // namespace zelmor::readings
