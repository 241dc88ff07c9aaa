// What the host and the library agree on besides the fifteen signatures of
// zelmor.h: the channel and harmonic counts, the channel type codes, the host's
// pi, every status code, and the fixed extents of the host's arrays.
//
// Plain C++17 with nothing of the library's internals, so that the library's
// modules, the zelmor command and the tests all read these facts from here.
#pragma once

#include <stdint.h>

namespace zelmor::host {

// Every per-channel array (ChannelOn, ChannelType, CalibScale, ...) holds one
// element per channel, channels 0 to 31.
inline constexpr int32_t kChannelCount = 32;

// Harmonics of a generator channel's harmonic sum, value names ..01 to ..10.
inline constexpr int kHarmonicCount = 10;

// The host's pi and 2 pi with the digits it has always written: the transform's
// stage angles and the synthesis phases depend on these last bits.
inline constexpr double kPi = 3.14159265358;
inline constexpr double kTwoPi = 6.28318530716;
static_assert(kTwoPi == 2.0 * kPi, "the host's 2 pi is twice its pi, bit for bit");

// Channel type codes (ChannelType elements) with a meaning of their own.
inline constexpr int32_t kTypeNoOverload = 2;  // neither overload test nor DC removal
inline constexpr int32_t kTypeMarker = 3;      // revolution marker (Otmetchick)
inline constexpr int32_t kTypeImpeller = 12;   // impeller pulses, never calibrated
inline constexpr int32_t kTypeScaled = 14;     // spectrum scaled by 0.707

inline constexpr bool IsChannelNumber(int32_t channel) {
  return channel >= 0 && channel < kChannelCount;
}

// Types whose samples keep their DC in the statistics.
inline constexpr bool SkipsDcRemoval(int32_t type) {
  return type == 2 || (type >= 6 && type <= 11) || type == 13;
}
inline constexpr bool SkipsOverloadTest(int32_t type) { return type == kTypeNoOverload; }
inline constexpr bool IsCalibrated(int32_t type) { return type != kTypeImpeller; }

// Types whose spectrum AccountSpectr shows at doubled amplitude.
inline constexpr bool DoublesSpectrum(int32_t type) { return type == 0 || type == 1; }

// Types whose fundamental and harmonics AccountProbe measures.
inline constexpr bool IsProbedType(int32_t type) {
  return type == 0 || type == 1 || type == 5 || type == kTypeScaled || type == 15;
}

// Status codes. Every export that returns a status returns kDone on success.
// Each namespace below names the export whose codes it holds; the inline
// namespace holds those every export may return.
inline namespace status {
inline constexpr int32_t kDone = 0;
}  // namespace status

// The small codes 1 to 9 are the ones the host has always known; their meaning
// differs per export.
namespace signal_build {  // Signal_Build_Account
// BlockLength 0, or the channel not acquired.
inline constexpr int32_t kNotAcquired = 1;
// The window's end lies before its start.
inline constexpr int32_t kWindowInverted = 3;
}  // namespace signal_build

namespace signal_values {  // Account_Signal_Values
// BlockLength 0.
inline constexpr int32_t kEmptyBlock = 1;
// The channel is not acquired.
inline constexpr int32_t kChannelOff = 2;
// The window's end lies before its start, as for Signal_Build_Account.
inline constexpr int32_t kWindowInverted = 3;
}  // namespace signal_values

namespace impeller {  // Vertuschka
// BlockLength or FrameWidth 0, or a runaway count.
inline constexpr int32_t kRefused = 1;
}  // namespace impeller

namespace marker {  // Otmetchick
inline constexpr int32_t kZeroFrameWidth = 1;
inline constexpr int32_t kNoMarkerChannel = 2;
inline constexpr int32_t kSeveralMarkerChannels = 3;
inline constexpr int32_t kMarksFull = 5;
inline constexpr int32_t kNoMark = 6;
inline constexpr int32_t kOneMark = 7;
inline constexpr int32_t kSwingTooSmall = 9;
}  // namespace marker

namespace fft {  // FFT
// PointCount is no power of two from 1 to 2^30.
inline constexpr int32_t kRefusedCount = -1;
}  // namespace fft

namespace spectrum_plot {  // AccountDataBuildSpectr
// PlotWidth or PlotHeight below 1.
inline constexpr int32_t kNoPlot = 1;
}  // namespace spectrum_plot

// The library's own codes, shared by the acquisition exports. Each reports
// arguments that describe no block the routine could read safely, is returned
// before anything is read from the block, and leaves the outputs as its
// export's definition says.
//
inline namespace status {
// Channel is not a channel number 0 to 31.
inline constexpr int32_t kChannelOutOfRange = 10;
// FrameWidth below 1 (where 0 has no code of its own), or BlockLength negative.
inline constexpr int32_t kBadBlockShape = 11;
// The window, or the ring start, reaches outside the block; for the revolution
// marker also a window whose last frame lies before its first.
inline constexpr int32_t kWindowOutsideBlock = 12;
// ColumnCount below 1: there is no pair to write.
inline constexpr int32_t kNoColumns = 13;
// The one marker channel is not acquired (its ChannelOn element is not 1).
inline constexpr int32_t kMarkerNotAcquired = 14;
// DeadZone negative: the scan would step back over its own marks.
inline constexpr int32_t kNegativeDeadZone = 15;
// FrameRate zero, negative or NaN: a counted rate would be meaningless.
inline constexpr int32_t kBadFrameRate = 16;
}  // namespace status

// Fixed extents of host arrays.
//
// AccountProbe's frequency tables hold one row per harmonic: entry c + 32 k of
// ExpectedFrequencies and c + 33 k of FoundFrequencies (the host's rows of
// found frequencies are one longer).
inline constexpr int64_t kExpectedRowStride = 32;
inline constexpr int64_t kFoundRowStride = 33;
// Otmetchick's Marks array has room for this many marks.
inline constexpr int32_t kMarkCapacity = 10000;
// Vertuschka stops counting a channel past this many crossings (levels that
// cross at every sample, not pulses) and reports status 1.
inline constexpr int32_t kCrossingLimit = 100000;

}  // namespace zelmor::host
