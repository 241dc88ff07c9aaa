// A running FNV-1a digest of everything a call returned and wrote. Every NaN
// counts as one value: the two C runtimes may carry different NaN payloads,
// which the host cannot tell apart.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zelmor::soak {

class Digest {
 public:
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001B3ull;
  }
  void I32(int32_t v) { Bytes(&v, 4); }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void F64(double v) {
    if (v != v) v = __builtin_nan("");
    Bytes(&v, 8);
  }
  void F32(float v) {
    if (v != v) v = __builtin_nanf("");
    Bytes(&v, 4);
  }
  void F64s(const double* p, size_t n) { for (size_t i = 0; i < n; ++i) F64(p[i]); }
  void F32s(const float* p, size_t n) { for (size_t i = 0; i < n; ++i) F32(p[i]); }
  void I32s(const int32_t* p, size_t n) { Bytes(p, n * 4); }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

}  // namespace zelmor::soak
