// The caller's x87 state, set aside around runtime code that computes on the
// x87 unit.
//
// The library's own arithmetic is SSE2, but code of the C++ runtime linked
// into the 32-bit DLL (the text-to-real conversion) computes in x87 registers,
// whose precision and rounding follow the calling thread's control word. A
// Windows thread starts at 0x27F (53-bit precision, round to nearest, every
// exception masked); hosts built by other tools may run at 0x37F (64-bit
// precision) or lower precision, which moves such results by an ulp or more.
// X87Standard runs its scope at 0x27F and then puts the caller's whole
// environment back, status flags included, so the caller sees no change.
#pragma once

#include <stdint.h>

namespace zelmor {

#if defined(__i386__)
class X87Standard {
 public:
  X87Standard() {
    // fnstenv also masks every exception until the control word is loaded.
    __asm__ volatile("fnstenv %0" : "=m"(saved_) : : "memory");
    const uint16_t standard = kStandardControlWord;
    __asm__ volatile("fldcw %0" : : "m"(standard) : "memory");
  }
  ~X87Standard() { __asm__ volatile("fldenv %0" : : "m"(saved_) : "memory"); }
  X87Standard(const X87Standard&) = delete;
  X87Standard& operator=(const X87Standard&) = delete;

 private:
  static constexpr uint16_t kStandardControlWord = 0x27F;
  struct Environment {
    uint32_t words[7];  // the 28-byte protected-mode environment
  } saved_;
};
#else
// Elsewhere the runtime converts in SSE registers; there is nothing to set aside.
class X87Standard {
 public:
  X87Standard() {}
};
#endif

}  // namespace zelmor
