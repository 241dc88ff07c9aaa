// Stored values of every shape and the text ReadSetting gives for each. The
// native tests store them in the stand-in file, the Windows build under Wine
// in the real registry: both must give the same texts.
#pragma once

#include <stdint.h>

namespace zelmor::settings::cases {

// What ReadSetting returns when the value gives its default.
inline constexpr const char16_t* kGivesDefault = nullptr;

struct RawValueCase {
  const char16_t* name;
  uint32_t type;  // registry type number
  uint8_t bytes[12];
  uint32_t size;
  const char16_t* text;  // kGivesDefault, or the text read
};

inline constexpr RawValueCase kRawValueCases[] = {
    {u"Plain", 1, {'4', 0, '2', 0, 0, 0}, 6, u"42"},
    {u"Comma", 1, {'0', 0, ',', 0, '5', 0, 0, 0}, 8, u"0.5"},
    {u"EmptyString", 1, {0, 0}, 2, u""},
    {u"ZeroBytes", 1, {}, 0, kGivesDefault},
    {u"ZeroBytesBinary", 3, {}, 0, kGivesDefault},
    {u"Dword", 4, {0x41, 0, 0x42, 0}, 4, u"AB"},
    {u"DwordSmall", 4, {0x37, 0, 0, 0}, 4, u"7"},
    {u"DwordZero", 4, {0, 0, 0, 0}, 4, u""},
    {u"Unterminated", 1, {'1', 0, ',', 0, '5', 0}, 6, u"1.5"},
    {u"OddCount", 1, {'4', 0, '2'}, 3, u"42"},
    {u"OneByte", 3, {'7'}, 1, u"7"},
    {u"OneZeroByte", 3, {0}, 1, u""},
    {u"ZeroInside", 1, {'1', 0, 0, 0, '2', 0, 0, 0}, 8, u"1"},
    {u"Multi", 7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, 10, u"a"},
    {u"Expand", 2, {'%', 0, 'X', 0, '%', 0, 0, 0}, 8, u"%X%"},
    {u"Qword", 11, {'9', 0, '8', 0, 0, 0, 0, 0}, 8, u"98"},
    {u"Cyrillic", 1, {0x27, 0x04, ',', 0, 0x30, 0x04, 0, 0}, 8, u"\u0427.\u0430"},
};

}  // namespace zelmor::settings::cases
