// Shared pieces of the fuzz targets: decoding helpers on top of FuzzInput and
// HostMemory, and the host's view of the exports (library/zelmor.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <type_traits>

#include "tests/fuzz/harness/fuzz_input.h"
#include "tests/fuzz/harness/host_memory.h"
#include "library/zelmor.h"

namespace zelmor::fuzz {

// Per-channel arrays always have 32 elements.
constexpr size_t kChannels = 32;

// libFuzzer keeps inputs that return 0 and drops those that return -1: the
// decoders return kSkip for inputs whose arrays would exceed the caps.
constexpr int kDone = 0;
constexpr int kSkip = -1;

// A result outside the export's defined answers is a failure like a crash.
inline void Expect(bool ok, const char* call, const char* what) {
  if (ok) return;
  fprintf(stderr, "%s: %s\n", call, what);
  abort();
}

// With ZELMOR_FUZZ_TRACE set, each target prints the call it decoded: what a
// fault report needs to name.
inline bool Tracing() {
  static const bool on = getenv("ZELMOR_FUZZ_TRACE") != nullptr;
  return on;
}
#define ZELMOR_FUZZ_TRACE(...) \
  do {                         \
    if (::zelmor::fuzz::Tracing()) fprintf(stderr, __VA_ARGS__); \
  } while (0)

// A by-value flag: the host's 1 and 0, and the values whose low byte or whole
// value decide differently (257, 256, -1).
inline int32_t Flag(FuzzInput& in) {
  static constexpr int32_t kFlags[] = {0, 1, 1, 0, 257, 256, -1, 2};
  uint8_t b = in.Byte();
  return b < 248 ? kFlags[b % 8] : in.Int32();
}

template <typename T>
inline void FillArray(FuzzInput& in, T* p, size_t n) {
  FuzzInput::Fill f = in.ArrayFill();
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, double>) p[i] = in.DoubleElement(f, i);
    else if constexpr (std::is_same_v<T, float>) p[i] = in.FloatElement(f, i);
    else p[i] = in.Int32Element(f, i);
  }
}

// The enable flags of the 32 channels: mostly 0 and 1, as the data model has
// them, sometimes other values.
inline void FillChannelOn(FuzzInput& in, int32_t* on) {
  uint32_t mask = in.Raw32();
  bool odd = (in.Byte() & 15) == 0;
  for (size_t c = 0; c < kChannels; ++c) on[c] = (mask >> c) & 1;
  if (odd) on[in.Byte() % kChannels] = in.Int32();
}

// Type codes: mostly the ones the exports treat specially.
inline void FillTypes(FuzzInput& in, int32_t* type) {
  static constexpr int32_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 12, 13, 14, 15, 12, 3, 0};
  uint8_t uniform = in.Byte();
  for (size_t c = 0; c < kChannels; ++c) {
    uint8_t b = uniform < 64 ? uniform : in.Byte();
    type[c] = b < 250 ? kCodes[b % (sizeof kCodes / sizeof kCodes[0])] : in.Int32();
  }
}

// Number of channels whose flag is exactly 1: the frame width the host passes.
inline int32_t EnabledCount(const int32_t* on) {
  int32_t n = 0;
  for (size_t c = 0; c < kChannels; ++c) n += on[c] == 1;
  return n;
}

// Extent of an array of count elements, 0 for a count below 1; false when it
// exceeds the cap (the input is then skipped).
[[nodiscard]] inline bool Extent(int64_t count, size_t cap, size_t* out) {
  if (count <= 0) { *out = 0; return true; }
  if (static_cast<uint64_t>(count) > cap) return false;
  *out = static_cast<size_t>(count);
  return true;
}

}  // namespace zelmor::fuzz
