// Decodes a fuzzer's byte string into the scalars and array contents of one
// export call.
//
// Scalars come from the front of the input. Each one starts with a selector
// byte that picks a value the routines treat specially (0, 1, -1, the int32
// limits, NaN, infinities, ...), a small number, or raw bits, so a short
// input already reaches the interesting corners while raw bits still cover
// everything. Once the input is used up every read continues from a generator
// seeded by the input itself, so each input decodes the same way every time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zelmor::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    state_ = h | 1;
  }

  size_t remaining() const { return size_ - pos_; }

  uint8_t Byte() {
    if (pos_ < size_) return data_[pos_++];
    return static_cast<uint8_t>(Next() >> 56);
  }
  void Bytes(void* out, size_t n) {
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = Byte();
  }
  bool Bool() { return (Byte() & 1) != 0; }

  uint32_t Raw32() { uint32_t v; Bytes(&v, 4); return v; }
  uint64_t Raw64() { uint64_t v; Bytes(&v, 8); return v; }

  // An int32 of any value, with the boundary values frequent.
  int32_t Int32() {
    static constexpr int32_t kSpecial[] = {
        0, 1, -1, 2, 3, 4, 5, 7, 8, 12, 14, 15, 16, 31, 32, 33, 100, 127, 128, 255, 256, 257,
        1000, 1023, 1024, 4095, 4096, 9999, 10000, 65535, 65536, 100000, 100001, 1 << 30,
        INT32_MAX, INT32_MAX - 1, INT32_MIN, INT32_MIN + 1, -2, -256, -257, -1000, 0x40000001};
    uint8_t sel = Byte();
    switch (sel & 3) {
      case 0: return kSpecial[(sel >> 2) % (sizeof kSpecial / sizeof kSpecial[0])];
      case 1: return static_cast<int32_t>(Byte()) - 128;
      case 2: { uint16_t v; Bytes(&v, 2); return static_cast<int16_t>(v); }
      default: return static_cast<int32_t>(Raw32());
    }
  }

  // A count or index that is usually within [0, typical], sometimes anything.
  int32_t Count(int32_t typical) {
    uint8_t sel = Byte();
    if (sel < 200) {
      uint16_t v;
      Bytes(&v, 2);
      return typical > 0 ? static_cast<int32_t>(v % (static_cast<uint32_t>(typical) + 1)) : 0;
    }
    return Int32();
  }

  // A value in [lo, hi] (lo <= hi).
  int32_t IntIn(int32_t lo, int32_t hi) {
    uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(Raw32() % span));
  }

  double Double() {
    static constexpr double kSpecial[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 10.0, 50.0, 99.5, 100.0, 101.0, 1000.0, 1e9, 1e300,
        -1e300, 2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0, 4294967296.0,
        1e-300, 4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
        3.14159265358, 6.28318530716, 0.1, 25.0, 33.333, 1e-9};
    uint8_t sel = Byte();
    switch (sel & 7) {
      case 0: case 1: return kSpecial[(sel >> 3) % (sizeof kSpecial / sizeof kSpecial[0])];
      case 2: return __builtin_inf();
      case 3: return (sel & 8) ? -__builtin_inf() : __builtin_nan("");
      case 4: case 5: return static_cast<double>(static_cast<int32_t>(Byte()) - 128) * ((sel & 8) ? 0.25 : 1.0);
      case 6: { uint16_t v; Bytes(&v, 2); return static_cast<double>(v) / 100.0; }
      default: { uint64_t v = Raw64(); double d; memcpy(&d, &v, 8); return d; }
    }
  }

  // A percentage as the host passes it: mostly 0 to 100, sometimes anything.
  double Percent() {
    uint8_t sel = Byte();
    if (sel < 180) return static_cast<double>(Byte()) * (100.0 / 255.0);
    if (sel < 200) return (sel & 1) ? 100.0 : 0.0;
    return Double();
  }

  float Float() {
    uint8_t sel = Byte();
    if ((sel & 3) == 3) { uint32_t v = Raw32(); float f; memcpy(&f, &v, 4); return f; }
    return static_cast<float>(Double());
  }

  // Array contents: one fill style per array, chosen by the input. kSignal
  // gives square pulses, the shape the level and mark detectors look for.
  enum class Style { kRaw, kSmall, kConstant, kSpecial, kSignal };
  struct Fill {
    Style style;
    uint32_t period;  // kSignal: frames per half period
    double level;     // kConstant: the value; kSignal: the high level
  };
  Fill ArrayFill() {
    Fill f;
    f.style = static_cast<Style>(Byte() % 5);
    f.period = 1 + Byte() % 64;
    f.level = (Byte() & 1) ? Double() : 1000.0;
    return f;
  }

  float FloatElement(const Fill& f, size_t i) {
    switch (f.style) {
      case Style::kRaw: { uint32_t v = Raw32(); float x; memcpy(&x, &v, 4); return x; }
      case Style::kSmall: return static_cast<float>(static_cast<int32_t>(Byte()) - 128) * 16.0f;
      case Style::kConstant: return static_cast<float>(f.level);
      case Style::kSpecial: return Float();
      default: return (i / f.period) % 2 ? static_cast<float>(f.level) : 0.0f;
    }
  }
  double DoubleElement(const Fill& f, size_t i) {
    switch (f.style) {
      case Style::kRaw: { uint64_t v = Raw64(); double d; memcpy(&d, &v, 8); return d; }
      case Style::kSmall: return static_cast<double>(static_cast<int32_t>(Byte()) - 128) * 0.5;
      case Style::kConstant: return f.level;
      case Style::kSpecial: return Double();
      default: return (i / f.period) % 2 ? f.level : 0.0;
    }
  }
  int32_t Int32Element(const Fill& f, size_t i) {
    switch (f.style) {
      case Style::kRaw: return static_cast<int32_t>(Raw32());
      case Style::kSmall: return static_cast<int32_t>(Byte() % 4);
      case Style::kConstant: return static_cast<int32_t>(f.period);
      case Style::kSpecial: return Int32();
      default: return static_cast<int32_t>((i / f.period) % 2);
    }
  }

 private:
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint64_t state_;
};

}  // namespace zelmor::fuzz
