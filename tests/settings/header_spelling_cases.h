// A settings file whose section headers are spelt every way a reader that
// finds headers in the bytes must still see as the whole parse sees them,
// and the keys to look up in it, for the readers of a few keys.
#pragma once

#include <string_view>

namespace zelmor::settings::cases {

// Blanks before and after the brackets, paths beyond ASCII (two- and
// three-byte UTF-8), the same key in two sections of other cases (the last
// value of a name wins), a bracket inside a value, a deletion, a key only
// below another.
inline constexpr std::u16string_view kHeaderSpellings =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Частота]\r\n"
    u"\"A\"=\"1\"\r\n"
    u"\r\n"
    u"  \t[HKEY_CURRENT_USER\\Software\\Blanks]  \t\r\n"
    u"\"B\"=\"2\"\r\n"
    u"\"Brackets\"=\"[HKEY_CURRENT_USER\\\\Software\\\\Inside]\"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Ünïcödé\\Ωμεγα]\r\n"
    u"\"C\"=\"3\"\r\n"
    u"\r\n"
    u"[-HKEY_CURRENT_USER\\Software\\Blanks]\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\ЧАСТОТА]\r\n"
    u"\"a\"=\"4\"\r\n"
    u"\"D\"=\"5\"\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Tail\\Sub]\r\n"
    u"\"E\"=\"6\"\r\n";

// Below HKEY_CURRENT_USER, as the store names keys; more of them than a
// reader searches for before it makes a table of every header.
inline constexpr const char16_t* kHeaderSpellingKeys[] = {
    u"Software\\частота", u"SOFTWARE\\blanks",        u"Software\\Inside",   u"software\\ÜNÏCÖDÉ\\ΩΜΕΓΑ",
    u"Software\\Tail",    u"Software\\Tail\\sub",     u"Software\\Nowhere",  u"Software",
};
inline constexpr const char16_t* kHeaderSpellingNames[] = {u"A", u"B", u"Brackets", u"C", u"D", u"E", u"Missing"};

}  // namespace zelmor::settings::cases
