// The decimal conversions of setting texts.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "settings/store.h"
#include "testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::SameBits;

int32_t Int(std::u16string_view t) { return TextToInt32(t.data(), t.size()); }
double Real(std::u16string_view t) { return TextToReal(t.data(), t.size()); }

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Convert, Integers) {
  const struct {
    std::u16string_view text;
    int32_t value;
  } cases[] = {
      {u"42", 42},
      {u" 42abc", 42},
      {u"\t\n\v\f\r 7", 7},
      {u"-7", -7},
      {u"+7", 7},
      {u"2.5", 2},
      {u"0.25", 0},
      {u"12abc", 12},
      {u"abc", 0},
      {u"", 0},
      {u"-", 0},
      {u"+-3", 0},
      {u"- 3", 0},
      {u"\u00A03", 0},   // no-break space is not white space here
      {u"\u30003", 0},   // nor is the ideographic space
      {u"\uFF13", 0},    // a fullwidth digit is not a digit
      {u"0x1A", 0},
      {u"1e3", 1},
      {u"2147483647", 2147483647},
      {u"2147483648", 2147483647},
      {u"99999999999999999999999", 2147483647},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", INT32_MIN},
      {u"-99999999999999999999999", INT32_MIN},
      {u"0000000000000000000000042", 42},
      {u"4294967297", 2147483647},  // not wrapped to 1
  };
  for (const auto& c : cases) EXPECT_EQ(Int(c.text), c.value) << std::string(c.text.begin(), c.text.end());
}

TEST(Convert, Reals) {
  const struct {
    std::u16string_view text;
    double value;
  } cases[] = {
      {u"0.25", 0.25},
      {u"1.5.7", 1.5},
      {u"1e3", 1000.0},
      {u"2.5V", 2.5},
      {u" \t-12.5e-1x", -1.25},
      {u"+.5", 0.5},
      {u".5", 0.5},
      {u"5.", 5.0},
      {u"1e", 1.0},
      {u"1e+", 1.0},
      {u"1E-", 1.0},
      {u"1e+2", 100.0},
      {u"1,5", 1.0},  // the comma is the store's business, not the conversion's
      {u"inf", 0.0},
      {u"-infinity", 0.0},
      {u"nan", 0.0},
      {u"0x1p3", 0.0},
      {u"abc", 0.0},
      {u"", 0.0},
      {u".", 0.0},
      {u"-.", 0.0},
      {u"e5", 0.0},
      {u"0.1", 0.1},
      {u"50", 50.0},
      {u"1e-400", 0.0},
      {u"1e400", HUGE_VAL},
      {u"-1e400", -HUGE_VAL},
      {u"1e99999999999999999999", HUGE_VAL},
      {u"1e-99999999999999999999", 0.0},
      {u"0e99999999999999999999", 0.0},
      {u"1.7976931348623157e308", 1.7976931348623157e308},
      {u"4.9406564584124654e-324", 4.9406564584124654e-324},
      {u"2.4703282292062328e-324", 4.9406564584124654e-324},  // just above half the least: rounds up
      {u"2.4703282292062327e-324", 0.0},                       // just below it: rounds to zero
      {u"9007199254740993", 9007199254740992.0},               // a tie, to even
      {u"9007199254740993.0000000000000000000001", 9007199254740994.0},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(SameBits(Real(c.text), c.value)) << std::string(c.text.begin(), c.text.end()) << " gave "
                                                 << Real(c.text);
  EXPECT_TRUE(SameBits(Real(u"-0"), -0.0));
  EXPECT_TRUE(SameBits(Real(u"-0.000e5"), -0.0));
  EXPECT_TRUE(SameBits(Real(u"-1e-400"), -0.0));
  EXPECT_TRUE(SameBits(Real(u"-abc"), 0.0));
}

// A megabyte of digits converts from bounded memory and rounds as the full
// text would: the digit that decides lies far beyond anything kept.
TEST(Convert, VeryLongInputsRoundCorrectly) {
  const std::string half = "9007199254740993";  // exactly halfway between two doubles
  std::string zeros(1 << 20, '0');
  EXPECT_TRUE(SameBits(Real(Widen(half + "." + zeros)), 9007199254740992.0));
  EXPECT_TRUE(SameBits(Real(Widen(half + "." + zeros + "1")), 9007199254740994.0));
  EXPECT_TRUE(SameBits(Real(Widen(half + zeros + "1e-1048577")), 9007199254740994.0));
  EXPECT_TRUE(SameBits(Real(Widen("0." + zeros + "1e1048577")), 1.0));
  EXPECT_TRUE(SameBits(Real(Widen(std::string(1 << 20, '9'))), HUGE_VAL));
  EXPECT_EQ(Int(Widen(std::string(1 << 20, '9'))), 2147483647);
}

// glibc's strtod rounds correctly; random texts of many digits must agree.
TEST(Convert, AgreesWithACorrectlyRoundedReference) {
  std::mt19937_64 random(12345);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int digits = 1 + static_cast<int>(random() % 900);
    for (int i = 0; i < digits; ++i) s.push_back(static_cast<char>('0' + random() % 10));
    if (random() % 2) s.insert(random() % s.size(), ".");
    s += "e" + std::to_string(static_cast<int>(random() % 700) - 350 - digits / 2);
    EXPECT_TRUE(SameBits(Real(Widen(s)), strtod(s.c_str(), nullptr))) << s;
  }
}

}  // namespace
}  // namespace zelmor::settings
