// Playback of the three streams: run by run, it must give exactly what a
// per-sample loop over the boundary table gives.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "generator/streams_play.h"
#include "library/numeric.h"
#include "tests/generator/streams_fixture.h"

namespace zelmor::generator {
namespace {

using streams_test::Builds;
using streams_test::Built;
using streams_test::FakeBuildCh1;
using streams_test::FakeBuildCh2;
using streams_test::StreamSettings;
using testing::GuardedArray;
using testing::SameBits;

constexpr int32_t kCapacity = 32;  // > the repeated length 16 of a period of 4
constexpr double kSentinel = -999.25;
constexpr int32_t kAuxSentinel = 0x5A5A5A5A;

struct ChannelState {
  int32_t request = 0, fadedOut = 0, fadedIn = 0, restored = 0, length = 0, position = 0;
};

struct Scenario {
  const char* what;
  int32_t ramp;
  int32_t periodLength;
  ChannelState ch1, ch2;
  std::vector<double> auxTable;
  int32_t auxLength;
  int32_t auxPosition;
  int32_t produced;
  int calls;
  // Before call `requestCall` (counting from 0) the channels in requestMask
  // (1, 2 or 3) have their request set.
  int requestCall = -1;
  int requestMask = 0;
};

// One host's worth of cells and arrays.
struct Host {
  ChannelState c[2];
  GuardedArray<double> period[2] = {{kCapacity, kSentinel}, {kCapacity, kSentinel}};
  GuardedArray<double> saved[2] = {{kCapacity, kSentinel}, {kCapacity, kSentinel}};
  std::vector<double> auxTable;
  int32_t auxLength, auxPosition;

  explicit Host(const Scenario& s)
      : auxTable(s.auxTable), auxLength(s.auxLength), auxPosition(s.auxPosition) {
    c[0] = s.ch1;
    c[1] = s.ch2;
    for (int ch = 0; ch < 2; ++ch)
      for (int32_t k = 0; k < kCapacity; ++k) period[ch][k] = 100.0 * (ch + 1) + k;  // old signal
  }
  ChannelCells View(int ch) {
    ChannelState& s = c[ch];
    return {&s.request,          &s.fadedOut,       &s.fadedIn, &s.restored, &s.length,
            &s.position,         period[ch].data(), saved[ch].data(),
            ch == 0 ? FakeBuildCh1 : FakeBuildCh2};
  }
  AuxCells Aux() { return {auxLength, &auxPosition, auxTable.data()}; }
};

struct Output {
  GuardedArray<double> ch1, ch2;
  GuardedArray<int32_t> aux;
  explicit Output(int32_t n) : ch1(n, kSentinel), ch2(n, kSentinel), aux(n, kAuxSentinel) {}
};

// The plain reading: each sample runs channel 1's step and sample, then
// channel 2's, then the auxiliary sample.
void ReferencePlay(const int32_t* produced, int32_t ramp, int32_t periodLength,
                   const ChannelCells& ch1, double* out1, const ChannelCells& ch2, double* out2,
                   const AuxCells& aux, int32_t* auxOut) {
  const ChannelCells* channels[2] = {&ch1, &ch2};
  double* outs[2] = {out1, out2};
  for (int32_t i = 0; i < *produced; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const ChannelCells& c = *channels[ch];
      if (!(*c.position >= 0 && *c.position < *c.length)) ChannelBoundary(c, ramp, periodLength);
      outs[ch][i] = c.period[*c.position];
      *c.position += 1;
    }
    if (*aux.position < 0 || *aux.position >= aux.length) *aux.position = 0;
    auxOut[i] = TruncToInt32(aux.table[*aux.position]);
    *aux.position += 1;
  }
}

using PlayFn = void (*)(const int32_t*, int32_t, int32_t, const ChannelCells&, double*,
                        const ChannelCells&, double*, const AuxCells&, int32_t*);

struct Played {
  std::vector<std::vector<double>> ch1, ch2;
  std::vector<std::vector<int32_t>> aux;
  std::vector<ChannelState> after;  // both channels after each call
  std::vector<int32_t> auxPositions;
  std::vector<streams_test::BuildLog::Entry> builds;
  bool guards = true;
};

Played Play(const Scenario& s, PlayFn play) {
  Builds().Clear();
  Host host(s);
  Played run;
  for (int call = 0; call < s.calls; ++call) {
    if (call == s.requestCall) {
      if (s.requestMask & 1) host.c[0].request = 1;
      if (s.requestMask & 2) host.c[1].request = 1;
    }
    Output out(s.produced);
    int32_t produced = s.produced;
    ChannelCells ch1 = host.View(0), ch2 = host.View(1);
    play(&produced, s.ramp, s.periodLength, ch1, out.ch1.data(), ch2, out.ch2.data(), host.Aux(),
         out.aux.data());
    run.ch1.emplace_back(out.ch1.data(), out.ch1.data() + s.produced);
    run.ch2.emplace_back(out.ch2.data(), out.ch2.data() + s.produced);
    run.aux.emplace_back(out.aux.data(), out.aux.data() + s.produced);
    run.after.push_back(host.c[0]);
    run.after.push_back(host.c[1]);
    run.auxPositions.push_back(host.auxPosition);
    run.guards = run.guards && out.ch1.GuardsIntact() && out.ch2.GuardsIntact() &&
                 out.aux.GuardsIntact();
  }
  for (int ch = 0; ch < 2; ++ch)
    run.guards = run.guards && host.period[ch].GuardsIntact() && host.saved[ch].GuardsIntact();
  run.builds = Builds().entries;
  return run;
}

bool SameStream(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (!SameBits(a[k], b[k])) return false;
  return true;
}

bool SameCells(const ChannelState& a, const ChannelState& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

class StreamPlay : public ::testing::Test {
 protected:
  // FadeSpan 10 at 1000 samples per second: a period of 4 repeats to 16.
  StreamSettings settings_{1000, 10};
};

const std::vector<double> kAux = {1.9, -1.9, 2.5};

TEST_F(StreamPlay, RunByRunMatchesThePerSampleLoop) {
  const Scenario scenarios[] = {
      {"steady, different lengths", 1, 4, {0, 0, 0, 0, 7, 3}, {0, 0, 0, 0, 5, 0}, kAux, 3, 0, 50, 3},
      {"first call builds both", 0, 4, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, kAux, 3, 0, 23, 3},
      {"ramp from the start", 1, 4, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, kAux, 3, 0, 23, 6},
      {"ramp, boundaries apart", 1, 4, {1, 0, 0, 0, 6, 5}, {1, 0, 0, 0, 3, 3}, kAux, 3, 1, 17, 8},
      {"request between calls", 0, 5, {0, 0, 0, 0, 4, 1}, {0, 0, 0, 0, 6, 2}, kAux, 3, 2, 9, 4, 1, 3},
      {"ramp request between calls", 1, 3, {0, 0, 0, 0, 4, 1}, {0, 0, 0, 0, 6, 2}, kAux, 3, 2, 9, 9, 1, 2},
      {"interrupted ramp resumes", 1, 4, {1, 1, 0, 0, 4, 4}, {0, 1, 1, 1, 4, 4}, kAux, 3, 0, 10, 5, 2, 2},
      {"length 0 and below", 1, 4, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, -3, 0}, kAux, 3, 0, 12, 2},
      {"negative positions", 0, 4, {1, 0, 0, 0, 6, -5}, {0, 0, 0, 0, 6, INT32_MIN}, kAux, 3, -7, 14, 2},
      {"position past the length", 1, 4, {0, 0, 0, 0, 6, 100}, {1, 0, 0, 0, 6, INT32_MAX}, kAux, 3, 99, 14, 5},
      {"call ends on the boundary", 0, 4, {1, 0, 0, 0, 4, 0}, {1, 0, 0, 0, 6, 0}, kAux, 3, 3, 12, 3},
      {"no usable period", 0, 0, {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 5, 0}, kAux, 3, 0, 11, 2},
      {"aux length 1", 1, 4, {0, 0, 0, 0, 4, 0}, {0, 0, 0, 0, 4, 0}, kAux, 1, 0, 7, 2},
      {"aux length 0", 1, 4, {0, 0, 0, 0, 4, 0}, {0, 0, 0, 0, 4, 0}, kAux, 0, 2, 7, 2},
      {"aux length negative", 1, 4, {0, 0, 0, 0, 4, 0}, {0, 0, 0, 0, 4, 0}, kAux, -4, -3, 7, 2},
      {"aux odd values", 1, 4, {0, 0, 0, 0, 4, 0}, {0, 0, 0, 0, 4, 0},
       {-0.99, 3e9, -3e9, 2147483647.5, -2147483648.9, 1e300}, 6, 4, 13, 2},
  };
  for (const Scenario& s : scenarios) {
    Played expected = Play(s, ReferencePlay);
    Played actual = Play(s, PlayStreams);
    EXPECT_TRUE(actual.guards) << s.what;
    EXPECT_TRUE(expected.guards) << s.what;
    ASSERT_EQ(actual.builds.size(), expected.builds.size()) << s.what;
    for (size_t b = 0; b < actual.builds.size(); ++b) {
      EXPECT_EQ(actual.builds[b].channel, expected.builds[b].channel) << s.what << " build " << b;
      EXPECT_EQ(actual.builds[b].length, expected.builds[b].length) << s.what << " build " << b;
    }
    for (int call = 0; call < s.calls; ++call) {
      EXPECT_TRUE(SameStream(actual.ch1[call], expected.ch1[call])) << s.what << " call " << call;
      EXPECT_TRUE(SameStream(actual.ch2[call], expected.ch2[call])) << s.what << " call " << call;
      EXPECT_EQ(actual.aux[call], expected.aux[call]) << s.what << " call " << call;
      EXPECT_TRUE(SameCells(actual.after[2 * call], expected.after[2 * call])) << s.what << " call " << call;
      EXPECT_TRUE(SameCells(actual.after[2 * call + 1], expected.after[2 * call + 1]))
          << s.what << " call " << call;
      EXPECT_EQ(actual.auxPositions[call], expected.auxPositions[call]) << s.what << " call " << call;
    }
  }
}

TEST_F(StreamPlay, AuxiliaryStreamTruncatesAndContinuesAcrossCalls) {
  Scenario s{"aux", 0, 4, {0, 0, 0, 0, 4, 0}, {0, 0, 0, 0, 4, 0}, kAux, 3, 0, 4, 3};
  Played run = Play(s, PlayStreams);
  const std::vector<int32_t> calls[] = {{1, -1, 2, 1}, {-1, 2, 1, -1}, {2, 1, -1, 2}};
  for (int c = 0; c < 3; ++c) EXPECT_EQ(run.aux[c], calls[c]) << c;
  EXPECT_EQ(run.auxPositions[2], 3);  // left at the length; wraps at the next sample
}

// Both channels start at Length 0 with a request: the very first sample is a
// boundary and already plays the new buffer's sample 0; a call that ends on
// the end of the buffer leaves the next boundary to the next call.
TEST_F(StreamPlay, BoundaryAtTheFirstSampleAndPositionsCarriedOver) {
  Scenario s{"first", 0, 4, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 6, 6}, kAux, 3, 0, 8, 2, 1, 2};
  Played run = Play(s, PlayStreams);
  ASSERT_EQ(run.builds.size(), 2u);
  EXPECT_EQ(run.builds[0].channel, 1);
  EXPECT_EQ(run.builds[1].channel, 2);
  const std::vector<double> first1 = {Built(1, 0), Built(1, 1), Built(1, 2), Built(1, 3),
                                      Built(1, 0), Built(1, 1), Built(1, 2), Built(1, 3)};
  // Channel 2 sits at its boundary (position 6 of 6) with no request: it
  // restarts its old buffer at sample 0 without building.
  const std::vector<double> first2 = {200, 201, 202, 203, 204, 205, 200, 201};
  EXPECT_TRUE(SameStream(run.ch1[0], first1));
  EXPECT_TRUE(SameStream(run.ch2[0], first2));
  EXPECT_EQ(run.after[0].position, 4);  // at the end: boundary is the next call's
  EXPECT_EQ(run.after[0].request, 0);
  EXPECT_EQ(run.after[1].position, 2);
  // Second call: channel 2's request (set before it) waits for its boundary
  // at sample 4, after the rest of the old pass.
  const std::vector<double> second2 = {202, 203, 204, 205, Built(2, 0), Built(2, 1), Built(2, 2),
                                       Built(2, 3)};
  EXPECT_TRUE(SameStream(run.ch2[1], second2));
  EXPECT_EQ(run.builds[1].length, 4);
}

// With no length every sample is a boundary that plays entry 0; a ramp
// request then moves one row per sample, and only the build reads or
// writes beyond entry 0.
TEST_F(StreamPlay, LengthZeroPlaysEntryZeroAndAdvancesOneRowPerSample) {
  Scenario s{"zero", 1, 4, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, kAux, 3, 0, 6, 1};
  Played run = Play(s, PlayStreams);
  EXPECT_TRUE(SameStream(run.ch1[0], {100, 100, 100, 100, 100, 100}));
  // Sample 0 fades out (nothing: length 0), sample 1 builds and repeats to
  // 16 with a fade-in (entry 0 times 0/16), then the pass runs normally.
  ASSERT_EQ(run.builds.size(), 1u);
  EXPECT_EQ(run.ch2[0][0], 200.0);
  EXPECT_EQ(run.ch2[0][1], 0.0 * Built(1, 0));
  EXPECT_EQ(run.ch2[0][2], (1 / 16.0) * Built(1, 1));
  EXPECT_EQ(run.after[0].position, 1);
  EXPECT_EQ(run.after[1].length, 16);
  EXPECT_EQ(run.after[1].position, 5);
  EXPECT_TRUE(run.guards);
}

}  // namespace
}  // namespace zelmor::generator
