// Signal_Build_Account: one channel's window as a pair of pixel rows per
// plot column (lowest and highest value falling into the column).
#include <math.h>
#include <stddef.h>

#include "acquisition/channels.h"
#include "library/host_contract.h"
#include "library/numeric.h"
#include "library/zelmor.h"

using namespace zelmor;
using namespace zelmor::acquisition;
using namespace zelmor::host;
using namespace zelmor::host::signal_build;

namespace {

// While a column is filled its pair holds truncated sample values, starting
// at these, which any sample between them replaces.
constexpr int32_t kLowStart = 1000000000;
constexpr int32_t kHighStart = -1000000000;

struct Pair {
  int32_t low = kLowStart;
  int32_t high = kHighStart;

  // Compared as float32, so a sample of +-inf or beyond +-2^31 folds as the
  // x86 indefinite integer -2^31.
  void Fold(float x) {
    if (static_cast<float>(low) > x) low = TruncToInt32(x);
    if (x > static_cast<float>(high)) high = TruncToInt32(x);
  }
};

void Store(int32_t* TracePoints, int64_t column, Pair p) {
  TracePoints[2 * column] = p.low;
  TracePoints[2 * column + 1] = p.high;
}

// The frames that share a column are reduced to a plain float32 minimum and
// maximum, so that noisy data costs no mispredicted branch.
//
// Folding sample by sample always leaves low = TruncToInt32(minimum), the
// minimum taken over the start value and every sample that is not NaN
// (truncation is monotonic, and a sample that does not replace the low value
// truncates to it). The high value is TruncToInt32(maximum) in the same way
// unless a sample of 2^31 or more (or +inf) comes: that folds as -2^31, which
// every later sample then beats. Only such a column is folded again sample by
// sample.
constexpr float kMinStart = static_cast<float>(kLowStart);
constexpr float kMaxStart = static_cast<float>(kHighStart);

inline bool FoldsAsExtremes(float max) { return !(max >= 2147483648.0f); }

// At least as many frames as columns: every frame lands in the column that the
// accumulator points at. The accumulator only grows, so the columns fill from
// left to right and the current column's extremes can stay in registers.
class FrameFolder {
 public:
  FrameFolder(const BlockReader& block, int64_t width, int64_t columns, int32_t* TracePoints)
      : block_(block), width_(width), columns_(columns), points_(TracePoints) {}

  // Folds the window's frames, logical sample indices first, first + width,
  // ..., first + (frames - 1) * width.
  void Fold(int64_t first, int64_t frames, double ratio) {
    const int64_t end = first + frames * width_;
    const int64_t lastColumn = columns_ - 1;
    double a = 0.0;
    // The accumulator never falls, so its truncation leaves the current
    // column exactly when it reaches the next whole number: one comparison
    // per frame instead of a conversion.
    double nextColumnAt = lastColumn > 0 ? 1.0 : INFINITY;
    // Two plain locals: a pair of floats in a struct invites the compiler to
    // pack both chains into one register and unpack it on every frame.
    float min = kMinStart;
    float max = kMaxStart;
    // The frames of one column are folded by a loop of their own, so that
    // storing a column (a call) does not crowd that loop's registers.
    auto sameColumn = [&](float x) {
      if (a >= nextColumnAt) return false;
      min = x < min ? x : min;  // a NaN sample changes neither
      max = x > max ? x : max;
      a = a + ratio;
      return true;
    };
    columnFrom_ = first;
    int64_t i = first;
    for (;;) {
      i = block_.VisitWhile(i, end, width_, sameColumn);
      if (i >= end) break;
      int64_t k = TruncToInt32(a);
      // Rounding of the accumulator over a very long window could point past
      // the last column; such frames belong to the last one.
      if (k > lastColumn || k < 0) k = lastColumn;
      if (k == column_ + 1 && FoldsAsExtremes(max)) {
        // The usual step to the next column, without the call.
        Store(points_, column_, Pair{TruncToInt32(min), TruncToInt32(max)});
        column_ = k;
        columnFrom_ = i;
      } else {
        CloseColumns(k, i, min, max);
      }
      min = kMinStart;
      max = kMaxStart;
      nextColumnAt = k < lastColumn ? static_cast<double>(k + 1) : INFINITY;
    }
    CloseColumns(columns_, end, min, max);
  }

 private:
  // Stores the current column, whose frames end before logical index `to`,
  // and every column up to (not including) `next`. Columns that no frame
  // reached (rounding can leave the last ones empty) continue the trace at the
  // level of the column before them instead of showing the start values,
  // which map far outside any plot.
  __attribute__((noinline)) void CloseColumns(int64_t next, int64_t to, float min, float max) {
    Pair pair{TruncToInt32(min), TruncToInt32(max)};
    if (!FoldsAsExtremes(max)) {
      pair = Pair{};
      for (int64_t i = columnFrom_; i < to; i += width_) pair.Fold(block_.At(i));
    }
    for (; column_ < next; ++column_) Store(points_, column_, pair);
    columnFrom_ = to;
  }

  const BlockReader& block_;
  const int64_t width_;
  const int64_t columns_;
  int32_t* const points_;
  int64_t column_ = 0;      // the first column not yet stored
  int64_t columnFrom_ = 0;  // logical index of its first frame
};

// Fewer frames than columns: each column shows the one frame its accumulator
// points at, so a frame spans several neighbouring columns.
void SpreadFrames(const BlockReader& block, int64_t first, int64_t frames, int64_t width,
                  int64_t columns, int32_t* TracePoints) {
  const double step = static_cast<double>(frames) / static_cast<double>(columns);
  // An empty window shows its start frame in every column.
  const int64_t lastFrame = frames > 0 ? frames - 1 : 0;
  double a = 0.0;
  for (int64_t i = 0; i < columns; ++i) {
    int64_t f = TruncToInt32(a);
    // Rounding could carry the accumulator past the window's last frame.
    if (f > lastFrame || f < 0) f = lastFrame;
    Pair pair;
    pair.Fold(block.At(first + f * width));
    Store(TracePoints, i, pair);
    a = a + step;
  }
}

}  // namespace

// FrameCount: one int32 cell, written on status 0 only.
// ChannelOn: elements 0 to Channel. ChannelType, DcOffset: element Channel.
// CalibOffset, CalibScale: element Channel, not read for a type 12 channel.
// TracePoints: elements 0 to 2 * ColumnCount - 1, all written on every status
//   but 13 (a refusal leaves the flat line (ZeroLine, ZeroLine) in every pair).
// Samples: the channel's sample of every window frame, logical indices
//   FrameWidth apart, read through the ring when RingMode is set, or one such
//   sample per column when the window has fewer frames than there are columns;
//   all inside 0 to BlockLength - 1.
//
// Status: 0 done; 1 BlockLength is 0 or the channel is not acquired
// (ChannelOn[Channel] is not 1); 3 the window ends before it starts;
// 10 Channel outside 0 to 31; 11 FrameWidth below 1 or BlockLength negative;
// 12 the window or the ring start reaches outside the block (an empty window
// shows its start frame, which must lie in the block); 13 ColumnCount below 1,
// nothing written.
ZELMOR_EXPORT(int32_t) Signal_Build_Account(
    int32_t* FrameCount, int32_t ColumnCount, int32_t ZeroLine, double PixelsPerUnit,
    int32_t Channel, int32_t BlockLength, const int32_t* ChannelOn, int32_t* TracePoints,
    int32_t FrameWidth, double StartPercent, double EndPercent, int32_t RingMode,
    int32_t RingStart, const float* Samples, const float* DcOffset, const float* CalibOffset,
    const float* CalibScale, const int32_t* ChannelType) {
  if (ColumnCount < 1) return kNoColumns;
  const int64_t columns = ColumnCount;

  // The host draws whatever the pairs hold; a refusal draws a flat line at zero.
  auto refuse = [&](int32_t status) {
    for (int64_t i = 0; i < 2 * columns; ++i) TracePoints[i] = ZeroLine;
    return status;
  };

  if (!IsChannelNumber(Channel)) return refuse(kChannelOutOfRange);
  const int32_t c = Channel;
  if (BlockLength == 0 || !IsSet(ChannelOn, c)) return refuse(kNotAcquired);
  if (FrameWidth < 1 || BlockLength < 0) return refuse(kBadBlockShape);

  const int64_t width = FrameWidth;
  const int64_t slot = ChannelSlot(ChannelOn, c);
  const PercentWindow window = ChannelPercentWindow(BlockLength, FrameWidth, slot, StartPercent,
                                                    EndPercent);
  const int64_t first = window.first;
  const int64_t last = window.last;
  const int64_t frames = window.frames;
  if (frames < 0) return refuse(kWindowInverted);

  const bool ring = LowByteFlag(RingMode);
  if (ring && !RingStartInside(RingStart, BlockLength)) return refuse(kWindowOutsideBlock);
  const int64_t lastRead = frames > 0 ? last : first;
  if (!IndexInside(first, BlockLength) || !IndexInside(lastRead, BlockLength)) {
    return refuse(kWindowOutsideBlock);
  }

  *FrameCount = static_cast<int32_t>(frames);

  const BlockReader block{Samples, BlockLength, ring ? RingStart : 0};
  const double ratio = static_cast<double>(ColumnCount) / static_cast<double>(frames);
  if (ratio <= 1.0) {
    FrameFolder(block, width, columns, TracePoints).Fold(first, frames, ratio);
  } else {
    SpreadFrames(block, first, frames, width, columns, TracePoints);
  }

  // Rows count downward from the top, so a positive scale puts the low value
  // on the larger row. TruncToInt32 keeps rows far outside the plot defined.
  const Calibration cal =
      ChannelCalibration(ChannelType[c], DcOffset[c], CalibOffset, CalibScale, c);
  const double zero = static_cast<double>(ZeroLine);
  for (int64_t i = 0; i < 2 * columns; ++i) {
    const float p = cal.Physical(static_cast<float>(TracePoints[i]));
    TracePoints[i] = TruncToInt32(zero - static_cast<double>(p) * PixelsPerUnit);
  }
  return kDone;
}
