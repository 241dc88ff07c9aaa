// The decimal conversions of setting texts.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "tests/settings/convert_cases.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::SameBits;

int32_t Int(std::u16string_view t) { return TextToInt32(t.data(), t.size()); }
double Real(std::u16string_view t) { return TextToReal(t.data(), t.size()); }

// Turns each char into one UTF-16 unit, which is right only for ASCII such as the digits, point
// and exponent generated below.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Convert, Integers) {
  for (const auto& c : cases::kIntCases) {
    const std::u16string_view text(c.text);
    // Narrowing garbles non-ASCII cases, but only in the failure message.
    EXPECT_EQ(Int(text), c.value) << std::string(text.begin(), text.end());
  }
}

TEST(Convert, Reals) {
  for (const auto& c : cases::kRealCases) {
    const std::u16string_view text(c.text);
    EXPECT_TRUE(SameBits(Real(text), c.value)) << std::string(text.begin(), text.end()) << " gave "
                                               << Real(text);
  }
}

// A megabyte of digits converts from bounded memory and rounds as the full
// text would.
TEST(Convert, VeryLongInputsRoundCorrectly) {
  for (const auto& [text, value] : cases::LongRealCases())
    EXPECT_TRUE(SameBits(Real(text), value)) << Real(text);
  // A value far out of range must stop at the limit, not wrap.
  EXPECT_EQ(Int(std::u16string(1 << 20, u'9')), 2147483647);
}

// glibc's strtod rounds correctly; random texts of many digits must agree.
TEST(Convert, AgreesWithACorrectlyRoundedReference) {
  // The fixed seed repeats the same texts in every run.
  std::mt19937_64 random(12345);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int digits = 1 + static_cast<int>(random() % 900);
    for (int i = 0; i < digits; ++i) s.push_back(static_cast<char>('0' + random() % 10));
    // The index stays below the size, so the point may come first but never after the last digit.
    if (random() % 2) s.insert(random() % s.size(), ".");
    // The cast keeps the subtraction signed. One digit gets exponents from -350 to 349, past both
    // ends of the double range; 900 digits get -800 to -101, which offsets part of their length.
    s += "e" + std::to_string(static_cast<int>(random() % 700) - 350 - digits / 2);
    EXPECT_TRUE(SameBits(Real(Widen(s)), strtod(s.c_str(), nullptr))) << s;
  }
}

}  // namespace
}  // namespace zelmor::settings
