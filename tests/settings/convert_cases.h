// Texts and what the setting conversions make of them. One table serves the
// native tests and the Windows build under Wine, so both builds are held to
// the same results whatever their C runtimes do.
#pragma once

#include <math.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace zelmor::settings::cases {

struct IntCase {
  const char16_t* text;
  int32_t value;
};

inline constexpr IntCase kIntCases[] = {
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
    {u"\u00A03", 0},  // no-break space is not white space here
    {u"\u30003", 0},  // nor is the ideographic space
    {u"\uFF13", 0},   // a fullwidth digit is not a digit
    {u"\u0663", 0},   // nor an Arabic-Indic one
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

struct RealCase {
  const char16_t* text;
  double value;  // compared bit for bit: the sign of zero counts
};

inline const RealCase kRealCases[] = {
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
    {u"-abc", 0.0},
    {u"", 0.0},
    {u".", 0.0},
    {u"-.", 0.0},
    {u"e5", 0.0},
    {u"\u00A01", 0.0},
    {u"-0", -0.0},
    {u"-0.000e5", -0.0},
    {u"-1e-400", -0.0},
    {u"0.1", 0.1},
    {u"50", 50.0},
    {u"1e-400", 0.0},
    {u"1e400", HUGE_VAL},
    {u"-1e400", -HUGE_VAL},
    {u"1e99999999999999999999", HUGE_VAL},
    {u"1e-99999999999999999999", 0.0},
    {u"0e99999999999999999999", 0.0},
    {u"1.7976931348623157e308", 1.7976931348623157e308},
    {u"1.7976931348623158e308", 1.7976931348623157e308},  // rounds down to the largest
    {u"1.7976931348623159e308", HUGE_VAL},                // rounds up past it
    {u"4.9406564584124654e-324", 4.9406564584124654e-324},
    {u"2.4703282292062328e-324", 4.9406564584124654e-324},  // just above half the least: up
    {u"2.4703282292062327e-324", 0.0},                       // just below it: zero
    {u"2.2250738585072011e-308", 2.225073858507201e-308},    // largest subnormal region
    {u"9007199254740993", 9007199254740992.0},               // a tie, to even
    {u"9007199254740995", 9007199254740996.0},               // a tie, to even, upward
    {u"9007199254740993.0000000000000000000001", 9007199254740994.0},
    {u"0.1000000000000000055511151231257827021181583404541015625", 0.1},  // 0.1 exactly
    {u"123456789012345678901234567890", 1.2345678901234568e29},
};

// Inputs far longer than any buffer the conversion keeps: the deciding digit
// lies a megabyte in.
inline std::vector<std::pair<std::u16string, double>> LongRealCases() {
  const std::u16string half = u"9007199254740993";  // halfway between two doubles
  const std::u16string zeros(1 << 20, u'0');
  return {
      {half + u"." + zeros, 9007199254740992.0},
      {half + u"." + zeros + u"1", 9007199254740994.0},
      {half + zeros + u"1e-1048577", 9007199254740994.0},
      {u"0." + zeros + u"1e1048577", 1.0},
      {u"-0." + zeros + u"e99", -0.0},
      {std::u16string(1 << 20, u'9'), HUGE_VAL},
  };
}

}  // namespace zelmor::settings::cases
