// The pieces the analysis computes around the exports: the window and its
// transform, the block plan, the reading between lines, the counting levels.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <stdexcept>
#include <string.h>
#include <thread>

#include "library/zelmor.h"
#include "readings/channel_threads.h"
#include "readings/levels.h"
#include "readings/refine.h"
#include "readings/window.h"

namespace zelmor::readings {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The window's transform against the sum written out term by term.
TEST(CliWindow, TransformMatchesTheDirectSum) {
  struct Case {
    int64_t length;
    double f;  // cycles per sample
  };
  for (const Case& c : {Case{64, 0.0}, Case{64, 0.013}, Case{1000, 0.0031}, Case{1000, -0.0017},
                        Case{4097, 0.00061}, Case{4097, 0.25}}) {
    SCOPED_TRACE(std::to_string(c.length) + " frames, f " + std::to_string(c.f));
    const std::vector<double> w = AnalysisWindow(c.length);
    std::complex<double> sum = 0.0;
    for (int64_t n = 0; n < c.length; ++n) sum += w[n] * std::polar(1.0, -2.0 * kPi * c.f * n);
    const std::complex<double> closed = WindowTransform(c.length, c.f);
    EXPECT_NEAR(closed.real(), sum.real(), 1e-9 * c.length);
    EXPECT_NEAR(closed.imag(), sum.imag(), 1e-9 * c.length);
    double total = 0.0;
    for (double v : w) total += v;
    EXPECT_NEAR(WindowSum(c.length), total, 1e-9 * c.length);
  }
}

// A long window is built in pieces side by side: each frame's value is the
// one its own index gives, whatever the threads.
TEST(CliWindow, ALongWindowIsTheSameOnAnyThreads) {
  const int64_t length = 300007;  // pieces of 65536 and a short last one
  std::vector<double> alone;
  {
    SetChannelThreads(1);
    alone = AnalysisWindow(length);
  }
  for (int threads : {0, 3, 16}) {
    SetChannelThreads(threads);
    const std::vector<double> w = AnalysisWindow(length);
    ASSERT_EQ(w.size(), alone.size());
    EXPECT_EQ(memcmp(w.data(), alone.data(), w.size() * sizeof(double)), 0) << threads << " threads";
  }
  SetChannelThreads(0);
  for (int64_t n : {int64_t{0}, int64_t{65535}, int64_t{65536}, int64_t{196608}, length - 1}) {
    EXPECT_EQ(alone[n], BlackmanHarrisFromCos(std::cos(2.0 * kPi * static_cast<double>(n) / length))) << n;
  }
}

// The spectrum and the tone fit share one window per length: it must be
// the plain window, frame for frame. A short one is kept for later callers,
// a long one only while someone holds it.
TEST(CliWindow, TheSharedWindowIsThePlainOne) {
  for (int64_t length : {int64_t{7}, int64_t{48000}, (int64_t{1} << 20) + 5}) {
    SCOPED_TRACE(length);
    const std::vector<double> plain = AnalysisWindow(length);
    const std::shared_ptr<const Doubles> shared = SharedAnalysisWindow(length);
    ASSERT_EQ(shared->size(), plain.size());
    EXPECT_EQ(memcmp(shared->data(), plain.data(), plain.size() * sizeof(double)), 0);
    EXPECT_EQ(SharedAnalysisWindow(length).get(), shared.get());
  }
  const int64_t long_length = (int64_t{1} << 20) + 9;
  const Doubles* first = nullptr;
  {
    const std::shared_ptr<const Doubles> held = SharedAnalysisWindow(long_length);
    first = held.get();
    EXPECT_EQ(SharedAnalysisWindow(long_length).get(), first);
  }
  // Let go by every holder: made afresh, with the same values.
  const std::shared_ptr<const Doubles> again = SharedAnalysisWindow(long_length);
  const std::vector<double> plain = AnalysisWindow(long_length);
  EXPECT_EQ(memcmp(again->data(), plain.data(), plain.size() * sizeof(double)), 0);
}

// The loop that spreads a block's channels: each index once, on no more
// threads than allowed, a lead beside them on the calling thread, and the
// failure of the lowest index whatever the order they ran in.
TEST(ChannelThreads, EachIndexOnceAndTheFirstFailure) {
  struct Row {
    int64_t count;
    int threads;
    bool lead;
  };
  for (const Row& row : {Row{0, 4, false}, Row{1, 4, false}, Row{7, 1, false}, Row{7, 3, false}, Row{40, 32, false},
                         Row{0, 4, true}, Row{5, 1, true}, Row{5, 2, true}, Row{5, 16, true}}) {
    SCOPED_TRACE(std::to_string(row.count) + " on " + std::to_string(row.threads) + (row.lead ? " with a lead" : ""));
    SetChannelThreads(row.threads);
    std::vector<int> runs(static_cast<size_t>(row.count), 0);
    std::vector<int> workers(static_cast<size_t>(row.count), -1);
    std::mutex lock;
    const std::thread::id caller = std::this_thread::get_id();
    bool lead_here = false, caller_took = false;
    std::vector<int64_t> order;
    std::function<void()> lead;
    if (row.lead) lead = [&] { lead_here = std::this_thread::get_id() == caller; };
    EachIndex(row.count, ChannelThreads(), [&](int64_t i, int worker) {
      std::lock_guard<std::mutex> hold(lock);
      ++runs[static_cast<size_t>(i)];
      workers[static_cast<size_t>(i)] = worker;
      caller_took |= std::this_thread::get_id() == caller;
      order.push_back(i);
    }, lead);
    for (int64_t i = 0; i < row.count; ++i) {
      EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << i;
      EXPECT_GE(workers[static_cast<size_t>(i)], 0);
      EXPECT_LT(workers[static_cast<size_t>(i)], std::max(1, row.threads)) << i;
    }
    if (row.lead) {
      EXPECT_TRUE(lead_here);
    }
    // One thread: in order on the calling thread, before the lead.
    if (row.threads == 1) {
      for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int64_t>(i));
      EXPECT_TRUE(caller_took || row.count == 0);
    }
    // Beside a lead the calling thread takes no index of its own.
    if (row.lead && row.threads > 1) {
      EXPECT_FALSE(caller_took);
    }
  }
  for (int threads : {1, 4}) {
    SetChannelThreads(threads);
    std::string caught;
    try {
      EachIndex(12, threads, [&](int64_t i, int) {
        if (i == 9 || i == 3 || i == 11) throw std::runtime_error("index " + std::to_string(i));
      }, [] { throw std::runtime_error("lead"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "index 3") << threads << " threads";
    try {
      EachIndex(3, threads, [&](int64_t, int) {}, [] { throw std::runtime_error("lead"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "lead") << threads << " threads";
  }
  SetChannelThreads(0);
}

TEST(CliWindow, BlocksCoverTheWindowInNearlyEqualParts) {
  struct Case {
    int64_t frames, max_frames;
    size_t blocks;
  };
  for (const Case& c : {Case{10, 10, 1}, Case{11, 10, 2}, Case{4, 1 << 22, 1},
                        Case{(int64_t{1} << 23) + 1, 1 << 22, 3}, Case{30, 7, 5}}) {
    SCOPED_TRACE(std::to_string(c.frames) + " in blocks of at most " + std::to_string(c.max_frames));
    const std::vector<BlockSpan> b = PlanBlocks(c.frames, c.max_frames);
    ASSERT_EQ(b.size(), c.blocks);
    int64_t next = 0, shortest = c.frames, longest = 0;
    for (const BlockSpan& s : b) {
      EXPECT_EQ(s.first, next);
      next = s.first + s.frames;
      shortest = std::min(shortest, s.frames);
      longest = std::max(longest, s.frames);
    }
    EXPECT_EQ(next, c.frames);
    EXPECT_LE(longest, c.max_frames);
    EXPECT_LE(longest - shortest, 1);
  }
  for (auto [n, p] : {std::pair<int64_t, int32_t>{1, 1}, {2, 2}, {3, 4}, {48000, 65536}, {65536, 65536}}) {
    EXPECT_EQ(PowerOfTwoAtLeast(n), p) << n;
  }
}

// A sine between lines, windowed and padded as the analysis does, through
// the library's FFT and AccountSpectr, then read from its three lines.
TEST(CliRefine, ReadsAToneAnywhereBetweenLines) {
  struct Case {
    int32_t points;
    int64_t frames;
    double line;  // the tone's position in lines
    double amplitude, phase;
  };
  for (const Case& c : {Case{4096, 4096, 200.0, 800, 0}, Case{4096, 4096, 200.13, 800, 30},
                        Case{4096, 2900, 150.49, 50, 359.5}, Case{8192, 8000, 77.37, 1, 180},
                        Case{8192, 4500, 1000.71, 12345, 271.3}, Case{1024, 1024, 40.29, 3, 90}}) {
    SCOPED_TRACE("line " + std::to_string(c.line) + ", " + std::to_string(c.frames) + " of " +
                 std::to_string(c.points));
    const std::vector<double> w = AnalysisWindow(c.frames);
    std::vector<double> re(c.points, 0.0), im(c.points, 0.0);
    for (int64_t n = 0; n < c.frames; ++n) {
      re[n] = w[n] * c.amplitude * std::sin(2 * kPi * c.line * n / c.points + c.phase * kPi / 180);
    }
    ASSERT_EQ(FFT(re.data(), im.data(), c.points, 1), 0);
    const int32_t lines = c.points / 2;
    constexpr double kGuard = -12345.0;
    std::vector<double> amplitude(lines + 1, kGuard);
    double max = 0, dc = 0;
    float peak_frequency = 0;
    int32_t peak_phase = 0;
    const float divisor = static_cast<float>(WindowSum(c.frames) / c.points);
    AccountSpectr(re.data(), im.data(), amplitude.data(), c.points, divisor, 5, &max, &peak_frequency,
                  &peak_phase, c.points, &dc, 1.0);
    EXPECT_EQ(amplitude[lines], kGuard);  // nothing written past the lines
    const WindowedSpectrum s{amplitude.data(), re.data(), im.data(), lines, c.frames, c.points};
    const int32_t k = ClimbToPeak(s, static_cast<int32_t>(peak_frequency));
    EXPECT_EQ(k, std::lround(c.line));
    const auto r = RefineLine(s, k);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->line, c.line, 1e-6);
    EXPECT_NEAR(r->amplitude, c.amplitude, c.amplitude * 1e-6);
    const double d = std::fabs(std::remainder(r->phase - c.phase, 360.0));
    EXPECT_LT(d, 1e-3);
    EXPECT_GE(r->phase, 0.0);
    EXPECT_LT(r->phase, 360.0);
    // A peak with no line left on one side is not refined.
    EXPECT_FALSE(RefineLine(s, 1).has_value());
    EXPECT_FALSE(RefineLine(s, lines - 1).has_value());
  }
}

TEST(CliRefine, ClimbsToTheLocalMaximumAndRoundsPhases) {
  const double a[] = {0, 1, 3, 7, 5, 2, 9, 9, 4};
  const WindowedSpectrum s{a, nullptr, nullptr, 9, 16, 16};
  for (auto [from, to] : {std::pair{1, 3}, {3, 3}, {4, 3}, {5, 6}, {7, 7}, {8, 7}}) {
    EXPECT_EQ(ClimbToPeak(s, from), to) << from;
  }
  for (auto [deg, whole] : {std::pair{0.0, 0}, {0.49, 0}, {0.5, 1}, {359.6, 0}, {-0.4, 0}, {-1.6, 358}, {719.2, 359}}) {
    EXPECT_EQ(WholeDegrees(deg), whole) << deg;
  }
}

TEST(CliLevels, FromTheSpanOfTheChannel) {
  // Two channels interleaved; the span is that of slot 1 alone.
  SampleBlock block;
  block.info.channels = 2;
  block.frames = 6;
  block.samples = {5000, -800, -5000, 800, 0, 800, 0, -800, 0, 700, 0, -800};
  const SignalSpan span = ChannelSpan(block, 1);
  EXPECT_EQ(span.min, -800.0f);
  EXPECT_EQ(span.max, 800.0f);
  EXPECT_EQ(span.above_middle, 3);
  EXPECT_EQ(span.below_middle, 3);

  struct Case {
    float min, max;
    int32_t arm, threshold, middle;
  };
  for (const Case& c : {Case{-800, 800, -400, 400, 0}, Case{0, 900, 225, 675, 450},
                        Case{100, 900, 300, 700, 500}, Case{-1.0f, 2.0f, 0, 1, 1}, Case{5, 5, 5, 5, 5}}) {
    SCOPED_TRACE(std::to_string(c.min) + " to " + std::to_string(c.max));
    const SignalSpan s{c.min, c.max, 0, 0};
    const PulseLevels p = ImpellerLevels(s);
    EXPECT_EQ(p.arm, c.arm);
    EXPECT_EQ(p.threshold, c.threshold);
    EXPECT_EQ(MarkerLevel(s).threshold, c.middle);
  }
  // Marks are the shorter state: short high pulses rise, short dips fall.
  EXPECT_EQ(MarkerLevel({0, 1000, 3, 197}).polarity, 1);
  EXPECT_EQ(MarkerLevel({0, 1000, 197, 3}).polarity, 0);
  EXPECT_EQ(MarkerLevel({0, 1000, 100, 100}).polarity, 1);

  EXPECT_EQ(NoCountReason({-800, 800, 0, 0}, {0, 800}), "no sample above the count threshold 800 su (the window spans -800 to 800 su)");
  EXPECT_EQ(NoCountReason({100, 900, 0, 0}, {50, 700}), "no sample below the arming level 50 su (the window spans 100 to 900 su)");
  EXPECT_EQ(NoCountReason({0, 900, 0, 0}, {225, 675}), "at most one pulse edge in the window: the first only starts the count");
}

}  // namespace
}  // namespace zelmor::readings
