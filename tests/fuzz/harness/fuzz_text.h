// Setting texts from fuzzer bytes: mostly the characters a number is made of,
// with long runs (the megabyte values the host may store) and now and then
// any UTF-16 code unit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zelmor::fuzz {

inline std::u16string DecodeText(const uint8_t* data, size_t size) {
  static constexpr char16_t kAlphabet[] = u"0123456789+-.eE ,\t0000111199995";
  constexpr size_t kLetters = sizeof kAlphabet / sizeof kAlphabet[0] - 1;
  constexpr size_t kMaxUnits = size_t{1} << 17;
  std::u16string text;
  for (size_t i = 0; i < size && text.size() < kMaxUnits; ++i) {
    uint8_t b = data[i];
    if (b < 232) {
      text.push_back(kAlphabet[b % kLetters]);
    } else if (b < 248) {
      // A run of the previous character: up to 2^16 code units.
      size_t run = size_t{1} << (b - 232);
      text.append(run, text.empty() ? u'9' : text.back());
    } else if (i + 2 < size) {
      text.push_back(static_cast<char16_t>(data[i + 1] | data[i + 2] << 8));
      i += 2;
    }
  }
  return text;
}

}  // namespace zelmor::fuzz
