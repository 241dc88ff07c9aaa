// Decimal conversions of setting texts. The two C runtimes disagree (the
// width of long, hex floats, "inf" and "nan", the rounding of long inputs), so
// both builds use this one grammar: leading white space, an optional sign,
// decimal digits, and for reals a fraction after a point and an exponent.
// Anything else ends the number; a text without digits is zero.
#include <charconv>
#include <stdint.h>

#include "library/x87.h"
#include "settings/store.h"

namespace zelmor::settings {

namespace {

// The classic locale's white space: space, tab, line feed, vertical tab,
// form feed, carriage return.
inline bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
inline bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A double is decided by at most 767 significant decimal digits. Keeping 800
// and a final nonzero digit standing for everything dropped puts the shortened
// number on the same side of every rounding boundary as the full one, so a
// megabyte of digits rounds exactly as it would in full, from a stack buffer.
constexpr int kKeptDigits = 800;

// A scale beyond this overflows or underflows whatever the digits.
constexpr int64_t kScaleClamp = 100000;

// The exponent text stops counting here: far beyond any digit count a text
// in memory can have, so "<n digits>e-<n>" still cancels, and small enough
// that adding the digit count cannot overflow.
constexpr int64_t kExponentCap = 1000000000000000LL;

}  // namespace

int32_t TextToInt32(const char16_t* text, size_t length) {
  if (!text) return 0;
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulate only up to just past the int32 range: beyond it the result is
  // the limit whatever further digits say.
  int64_t magnitude = 0;
  for (; i < length && IsDigit(text[i]); ++i) {
    if (magnitude <= 2147483648LL) magnitude = magnitude * 10 + (text[i] - u'0');
  }
  if (negative) return magnitude >= 2147483648LL ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude >= 2147483647LL ? INT32_MAX : static_cast<int32_t>(magnitude);
}

double TextToReal(const char16_t* text, size_t length) {
  if (!text) return 0.0;
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

  const size_t integerBegin = i;
  while (i < length && IsDigit(text[i])) ++i;
  const size_t integerEnd = i;
  size_t fractionBegin = i, fractionEnd = i;
  if (i < length && text[i] == u'.') {
    fractionBegin = ++i;
    while (i < length && IsDigit(text[i])) ++i;
    fractionEnd = i;
  }
  if (integerEnd == integerBegin && fractionEnd == fractionBegin) return 0.0;

  // The exponent counts only when at least one digit follows "e" and its sign.
  int64_t exponent = 0;
  if (i < length && (text[i] == u'e' || text[i] == u'E')) {
    size_t j = i + 1;
    bool exponentNegative = false;
    if (j < length && (text[j] == u'+' || text[j] == u'-')) exponentNegative = text[j++] == u'-';
    if (j < length && IsDigit(text[j])) {
      for (; j < length && IsDigit(text[j]); ++j) {
        if (exponent <= kExponentCap) exponent = exponent * 10 + (text[j] - u'0');
      }
      if (exponentNegative) exponent = -exponent;
    }
  }

  // Significant digits in scientific form d.ddd...e<scale>, leading zeros dropped.
  char buffer[kKeptDigits + 32];
  int kept = 0;
  bool droppedNonzero = false;
  bool seenNonzero = false;
  int64_t firstPosition = 0;  // index of the first nonzero digit in the digit sequence
  int64_t position = 0;
  auto take = [&](char16_t c) {
    if (!seenNonzero) {
      if (c == u'0') {
        ++position;
        return;
      }
      seenNonzero = true;
      firstPosition = position;
    }
    ++position;
    if (kept < kKeptDigits) {
      buffer[kept < 1 ? 0 : kept + 1] = static_cast<char>(c);
      ++kept;
    } else if (c != u'0') {
      droppedNonzero = true;
    }
  };
  for (size_t k = integerBegin; k < integerEnd; ++k) take(text[k]);
  for (size_t k = fractionBegin; k < fractionEnd; ++k) take(text[k]);
  if (!seenNonzero) return negative ? -0.0 : 0.0;

  buffer[1] = '.';
  int end = kept + 1;  // digits occupy 0 and 2..kept
  if (kept == 1) end = 1;
  if (droppedNonzero) buffer[end++] = '1';

  const int64_t integerDigits = static_cast<int64_t>(integerEnd - integerBegin);
  int64_t scale = integerDigits - 1 - firstPosition + exponent;
  if (scale > kScaleClamp) scale = kScaleClamp;
  if (scale < -kScaleClamp) scale = -kScaleClamp;

  buffer[end++] = 'e';
  auto printed = std::to_chars(buffer + end, buffer + sizeof buffer, scale);
  double value = 0.0;
  std::from_chars_result parsed;
  {
    // The 32-bit runtime's conversion computes in x87 registers: at the
    // caller's precision it can be an ulp off.
    const X87Standard standard;
    parsed = std::from_chars(buffer, printed.ptr, value, std::chars_format::scientific);
  }
  if (parsed.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as both runtimes do.
    value = scale > 0 ? __builtin_inf() : 0.0;
  } else if (parsed.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

}  // namespace zelmor::settings
