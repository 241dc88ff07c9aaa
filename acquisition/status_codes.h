// Status codes of the acquisition exports.
//
// Each export keeps the small codes the host already knows (1 to 9, their
// meaning differs per export and is listed beside each definition). The codes
// below are shared by all of them and report arguments that describe no block
// the routine could read safely; each is returned before anything is read
// from the block, and each leaves the outputs as its export's definition says.
#pragma once

#include <stdint.h>

namespace zelmor::acquisition {

constexpr int32_t kDone = 0;

// Channel is not a channel number 0 to 31.
constexpr int32_t kChannelOutOfRange = 10;
// FrameWidth below 1 (where 0 has no code of its own), or BlockLength negative.
constexpr int32_t kBadBlockShape = 11;
// The window, or the ring start, reaches outside the block; for the revolution
// marker also a window whose last frame lies before its first.
constexpr int32_t kWindowOutsideBlock = 12;
// ColumnCount below 1: there is no pair to write.
constexpr int32_t kNoColumns = 13;
// The one marker channel is not acquired (its ChannelOn element is not 1).
constexpr int32_t kMarkerNotAcquired = 14;
// DeadZone negative: the scan would step back over its own marks.
constexpr int32_t kNegativeDeadZone = 15;
// FrameRate zero, negative or NaN: a counted rate would be meaningless.
constexpr int32_t kBadFrameRate = 16;

}  // namespace zelmor::acquisition
