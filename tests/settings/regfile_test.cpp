// The regedit file format: parsing, lookups, rewriting.
#include <gtest/gtest.h>

#include "tests/support/testing.h"

#include <string>

#include "settings/regfile.h"

namespace zelmor::regfile {
namespace {

// Written as lookups and Set take a path, without the brackets of a section line. Tests that need
// another letter case spell the path out themselves.
const std::u16string kKey = u"HKEY_CURRENT_USER\\Software\\Test";

std::string Utf16(std::u16string_view text) { return zelmor::testing::Utf16File(text); }

// The check is EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand
// in a function that returns a Document. After a failed parse the test therefore goes on with
// whatever the document holds, and callers still check pointers before using them.
Document MustParse(std::string_view bytes) {
  Document doc;
  ParseError error;
  EXPECT_TRUE(Parse(bytes, &doc, &error)) << "line " << error.line << ": " << error.message;
  return doc;
}

// Taking int lets a list such as {1, 0xff} be written without a cast on each element, which a list
// of uint8_t values held in variables would need. Each value keeps only its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Every kind of value, as regedit writes them (with a continuation and the
// Wine escapes among them), read to its type and bytes.
TEST(RegFile, ReadsEveryValueForm) {
  // The text is escaped twice, once for C++ and once for the format: \\\" here is \" in the file,
  // which reads as a plain quote. Blob ends its first line with a backslash, so its data goes on
  // after the indent of the next line and gives four bytes, 01 02 03 ff.
  const std::string file =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Test]\r\n"
      "@=\"default\"\r\n"
      "\"Text\"=\"a \\\"quoted\\\" C:\\\\path\"\r\n"
      "\"Wine\"=\"line\\nbreak\\0zero\"\r\n"
      "\"Number\"=dword:0000002a\r\n"
      "\"Short\"=dword:7\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03,ff\r\n"
      "\"Empty\"=hex:\r\n"
      "\"Expand\"=hex(2):25,00,54,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"None\"=hex(0):\r\n"
      "\"Big type\"=hex(ffff0001):aa\r\n"
      "\"Spaced\" = \"x\"   \r\n";
  const Document doc = MustParse(file);
  // The @ line is looked up under the empty name. Numbers are stored with the low byte first, so
  // dword:0000002a gives 2a 00 00 00, and fewer than eight digits are filled up with zeros. The
  // Wine text is built with its length, 4+1+5+1+4 = 15 units, because a plain literal would end at
  // the zero inside it.
  const struct {
    std::u16string_view name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"", kTypeString, StringData(u"default")},
      {u"Text", kTypeString, StringData(u"a \"quoted\" C:\\path")},
      {u"Wine", kTypeString, StringData(std::u16string(u"line\nbreak\0zero", 15))},
      {u"Number", kTypeDword, Bytes({0x2a, 0, 0, 0})},
      {u"Short", kTypeDword, Bytes({7, 0, 0, 0})},
      {u"Blob", kTypeBinary, Bytes({1, 2, 3, 0xff})},
      {u"Empty", kTypeBinary, {}},
      {u"Expand", kTypeExpandString, Bytes({0x25, 0, 0x54, 0, 0, 0})},
      {u"Multi", kTypeMultiString, Bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0})},
      {u"Quad", kTypeQword, Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
      {u"None", kTypeNone, {}},
      {u"Big type", 0xffff0001u, Bytes({0xaa})},
      {u"Spaced", kTypeString, StringData(u"x")},
  };
  for (const auto& c : cases) {
    const Value* v = doc.Find(kKey, c.name);
    // A null here has to end the test, as the next lines read through the pointer. Copying the
    // name unit by unit into a narrow string is enough for the message since these names are plain
    // ASCII.
    ASSERT_NE(v, nullptr) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(v->type, c.type) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(v->data, c.data) << std::string(c.name.begin(), c.name.end());
  }
  // The loop finds only values that are listed; equal counts also show that the parser made up no
  // others.
  EXPECT_EQ(doc.Values(kKey).size(), std::size(cases));
}

// Written out and read back, in both encodings, every type keeps its bytes,
// including texts that cannot be written between quotes.
TEST(RegFile, RoundTripKeepsTypesAndBytes) {
  // Several rows have a type whose usual spelling cannot hold their bytes. Two bytes are no dword,
  // which needs four, and "Odd" has three bytes, which is no whole number of UTF-16 units. Their
  // type has to survive all the same. The 300 bytes of "Binary" are far too many for one line, so
  // they also test continuations.
  std::vector<Value> values = {
      {u"", kTypeString, StringData(u"default")},
      {u"Quotes \"and\" \\", kTypeString, StringData(u"\\\"x\"\\")},
      {u"Кириллица", kTypeString, StringData(u"значение 0,5 €𝄞")},
      {u"Dword", kTypeDword, Bytes({0x78, 0x56, 0x34, 0x12})},
      {u"Short dword", kTypeDword, Bytes({1, 2})},
      {u"Binary", kTypeBinary, std::vector<uint8_t>(300, 0xA5)},
      {u"Empty", kTypeBinary, {}},
      {u"Expand", kTypeExpandString, StringData(u"%PATH%")},
      {u"Multi", kTypeMultiString, Bytes({0x61, 0, 0, 0, 0, 0})},
      {u"Qword", kTypeQword, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {u"None", kTypeNone, Bytes({9})},
      {u"No terminator", kTypeString, Bytes({0x41, 0})},
      {u"Odd", kTypeString, Bytes({0x41, 0, 0x42})},
      {u"Zero inside", kTypeString, Bytes({0x41, 0, 0, 0, 0x42, 0, 0, 0})},
      {u"Line break", kTypeString, StringData(u"a\r\nb")},
      {u"Lone surrogate", kTypeString, StringData(std::u16string(1, char16_t(0xD800)))},
      {u"Zero bytes", kTypeString, {}},
  };
  for (Encoding encoding : {Encoding::kUtf16Le, Encoding::kUtf8, Encoding::kUtf8Bom}) {
    Document doc;
    for (const Value& v : values) ASSERT_TRUE(doc.Set(kKey, v));
    const Document back = MustParse(Serialize(doc, encoding));
    // Parse is given no encoding and has to tell it from the bytes. UTF-8 with and without a mark
    // must stay apart, or a later rewrite would add or drop the mark.
    EXPECT_EQ(back.encoding, encoding);
    for (const Value& v : values) {
      const Value* got = back.Find(kKey, v.name);
      ASSERT_NE(got, nullptr);
      // Find ignores letter case, so the exact spelling of the name needs a check of its own.
      EXPECT_EQ(got->name, v.name);
      EXPECT_EQ(got->type, v.type);
      EXPECT_EQ(got->data, v.data) << std::string(v.name.begin(), v.name.end());
    }
  }
}

// Compares whole output byte for byte, so digit case, padding, line breaks and the column where
// hex data wraps are all fixed here. A reader that accepts any wrapping would not notice a change
// in them.
TEST(RegFile, WritesWhatRegeditWrites) {
  Document doc;
  doc.Set(kKey, {u"S", kTypeString, StringData(u"0,5")});
  doc.Set(kKey, {u"D", kTypeDword, Bytes({0x2a, 0, 0, 0})});
  // The prefix "B"=hex: takes 8 columns and 23 bytes with their commas take 69, so with the
  // backslash the line has 78. A 24th byte would make it 81, so the other seven go to the next
  // line.
  doc.Set(kKey, {u"B", kTypeBinary, std::vector<uint8_t>(30, 0xab)});
  // Bytes 0 to 73: the first line is 80 characters with its backslash, a
  // continuation holds 25 bytes, and a last byte fits up to column 79.
  std::vector<uint8_t> counting(74);
  // Counting values show in the expected text which byte each line starts with. The lines hold 23,
  // 25 and 26 bytes, 74 in all. The last one has neither a comma nor a backslash at its end: 2 +
  // 25*3 + 2 = 79 columns.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  doc.Set(kKey, {u"Bin", kTypeBinary, counting});
  const std::string bytes = Serialize(doc, Encoding::kUtf8);
  EXPECT_EQ(bytes,
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Test]\r\n"
            "\"S\"=\"0,5\"\r\n"
            "\"D\"=dword:0000002a\r\n"
            "\"B\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\r\n"
            "  ab,ab,ab,ab,ab,ab,ab\r\n"
            "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
            "  17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,2f,\\\r\n"
            "  30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,48,49\r\n");
  const std::string utf16 = Serialize(doc, Encoding::kUtf16Le);
  ASSERT_GE(utf16.size(), 4u);
  // The length is given because the W is followed by a zero byte, its high half in UTF-16LE, where
  // a plain literal would stop.
  EXPECT_EQ(utf16.substr(0, 4), std::string("\xFF\xFEW\0", 4));
}

// What regedit itself writes: UTF-16LE with a byte-order mark and CRLF.
TEST(RegFile, ReadsUtf16WithNonAsciiNamesWithoutRegardToCase) {
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Настройки\\ÄÖÜ]\r\n"
      u"\"Частота\"=\"50,5\"\r\n"
      u"\"ÉTÉ\"=dword:00000001\r\n";
  const Document doc = MustParse(Utf16(text));
  EXPECT_EQ(doc.encoding, Encoding::kUtf16Le);
  EXPECT_EQ(doc.newline, u"\r\n");
  // Each of the four parts differs in case from the file, so ASCII, Cyrillic and accented Latin
  // letters all have to be folded.
  const std::u16string key = u"hkey_current_user\\SOFTWARE\\настройки\\äöü";
  ASSERT_NE(doc.Find(key, u"ЧАСТОТА"), nullptr);
  EXPECT_EQ(doc.Find(key, u"частота")->data, StringData(u"50,5"));
  EXPECT_NE(doc.Find(key, u"été"), nullptr);
  // No section names this key itself; it exists because a section lies below it.
  EXPECT_TRUE(doc.KeyExists(u"HKEY_CURRENT_USER\\software"));
  // A match has to end at a whole part of the path: "Soft" is only the beginning of "Software".
  EXPECT_FALSE(doc.KeyExists(u"HKEY_CURRENT_USER\\Soft"));
  // These pairs defeat a fixed offset between cases. The capital is the even code in Ā/ā (U+0100)
  // but the odd one in Ĺ/ĺ (U+0139), Ÿ and ÿ lie in different blocks, and the final sigma ς has to
  // equal Σ.
  EXPECT_TRUE(SameName(u"ĀąĹľŸÿΣςЁёѢѣ", u"āĄĺĽÿŸσΣёЁѣѢ"));
  EXPECT_FALSE(SameName(u"a", u"b"));
}

// Comments, unknown lines, deletion lines and the exact text of untouched
// values survive a change; the changed value is rewritten in place.
TEST(RegFile, RewriteKeepsEverythingElse) {
  // "Keep" is indented by six spaces where the writer itself uses two, so it comes out the same
  // only if its original text is copied and not formatted again.
  const std::string file =
      "Windows Registry Editor Version 5.00\n"
      "; exported by hand\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Test]\n"
      "\"Keep\"=hex:01,\\\n"
      "      02\n"
      "; about the next one\n"
      "\"Change\"=\"old\"\n"
      "some line this reader does not know\n"
      "\"Gone\"=-\n"
      "\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\n"
      "\"X\"=\"1\"\n";
  Document doc = MustParse(file);
  EXPECT_EQ(doc.encoding, Encoding::kUtf8);
  EXPECT_EQ(doc.newline, u"\n");
  // The lower-case name finds "Change", and the output keeps the spelling of the file.
  ASSERT_TRUE(doc.Set(kKey, {u"change", kTypeString, StringData(u"new")}));
  // A new value goes right after the last value of its section, here "Change", and so before the
  // unknown line and the deletion line.
  ASSERT_TRUE(doc.Set(kKey, {u"Added", kTypeString, StringData(u"2")}));
  // A key without a section gets one at the end of the file, set off by a blank line.
  ASSERT_TRUE(doc.Set(u"HKEY_CURRENT_USER\\Software\\New", {u"Y", kTypeDword, Bytes({1, 0, 0, 0})}));
  // Without an encoding argument the document's own is used, and its newline too, so the added
  // lines also end in a bare line feed.
  EXPECT_EQ(Serialize(doc),
            "Windows Registry Editor Version 5.00\n"
            "; exported by hand\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Test]\n"
            "\"Keep\"=hex:01,\\\n"
            "      02\n"
            "; about the next one\n"
            "\"Change\"=\"new\"\n"
            "\"Added\"=\"2\"\n"
            "some line this reader does not know\n"
            "\"Gone\"=-\n"
            "\n"
            "[-HKEY_CURRENT_USER\\Software\\Old]\n"
            "[HKEY_CURRENT_USER\\Software\\Other]\n"
            "\"X\"=\"1\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\New]\n"
            "\"Y\"=dword:00000001\n");
  // Deletion lines describe no content: the deleted key is not there.
  EXPECT_FALSE(doc.KeyExists(u"HKEY_CURRENT_USER\\Software\\Old"));
  EXPECT_EQ(doc.Find(kKey, u"Gone"), nullptr);
}

// A key in two sections, or a value twice: the last one wins, as in an import,
// and a change goes to that one.
TEST(RegFile, LastOccurrenceWins) {
  Document doc = MustParse(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_CURRENT_USER\\Software\\Test]\n\"A\"=\"1\"\n\"B\"=\"1\"\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\TEST]\n\"a\"=\"2\"\n");
  EXPECT_EQ(doc.Find(kKey, u"A")->data, StringData(u"2"));
  // "A" and "a" count as one value, which with "B" makes two. B is still found although only the
  // earlier section has it.
  EXPECT_EQ(doc.Values(kKey).size(), 2u);
  EXPECT_EQ(doc.Keys().size(), 1u);
  doc.Set(kKey, {u"A", kTypeString, StringData(u"3")});
  // A new value also goes to the last of the key's sections. The earlier "A"="1" stays in the
  // text, hidden by the later one.
  doc.Set(kKey, {u"C", kTypeString, StringData(u"3")});
  EXPECT_EQ(Serialize(doc),
            "Windows Registry Editor Version 5.00\n"
            "[HKEY_CURRENT_USER\\Software\\Test]\n\"A\"=\"1\"\n\"B\"=\"1\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\TEST]\n\"a\"=\"3\"\n\"C\"=\"3\"\n");
}

// Each input has one fault, and both the refusal and the reported line are checked. The header has
// to be exact and on the first line, so even a blank line before it is refused.
TEST(RegFile, RefusesWhatItCannotRead) {
  const std::string header = "Windows Registry Editor Version 5.00\n";
  const std::string key = "[HKEY_CURRENT_USER\\Software\\Test]\n";
  // Lines count from 1. A fault in a continuation is reported at the line where its value starts:
  // the zz stands on the fifth line of its file but gives 3.
  const struct {
    std::string file;
    size_t line;
  } cases[] = {
      {"REGEDIT4\n" + key, 1},
      {"\n" + header, 1},
      {"Windows Registry Editor Version 5.0\n", 1},
      {header + "\"A\"=\"1\"\n", 2},                        // value outside a key
      {header + "[HKEY_CURRENT_USER\\Software\n", 2},       // no closing bracket
      {header + "[]\n", 2},
      {header + key + "\"A\"=\"unterminated\n", 3},
      {header + key + "\"A\"=\"x\" trailing\n", 3},
      {header + key + "\"A\"=\"bad \\q escape\"\n", 3},
      {header + key + "\"A\"\n", 3},                        // no '='
      {header + key + "\"A=\"1\"\n", 3},
      {header + key + "\"A\"=dword:123456789\n", 3},
      {header + key + "\"A\"=dword:\n", 3},
      {header + key + "\"A\"=dword:xyz\n", 3},
      {header + key + "\"A\"=hex:1g\n", 3},
      {header + key + "\"A\"=hex:01,,02\n", 3},
      {header + key + "\"A\"=hex:123\n", 3},
      {header + key + "\"A\"=hex(:01\n", 3},
      {header + key + "\"A\"=hex(123456789):01\n", 3},
      {header + key + "\"A\"=qword:1\n", 3},
      {header + key + "\"A\"=\n", 3},
      {header + key + "\"A\"=hex:01,\\\n  02,\\\n  zz\n", 3},
      {header + key + "\"ok\"=\"1\"\n\"A\"=\xC3\x28\n", 4},  // invalid UTF-8
      {header + key + "\"A\"=\"\xED\xA0\x80\"\n", 3},        // an encoded surrogate
      {header + key + "\"A\"=\"\xC0\xAF\"\n", 3},            // overlong
      {std::string("\xFE\xFF\0W", 4), 1},                     // UTF-16 big-endian
      {std::string("\xFF\xFEW\0i\0n", 7), 1},                 // odd length
  };
  for (const auto& c : cases) {
    Document doc;
    ParseError error;
    EXPECT_FALSE(Parse(c.file, &doc, &error)) << c.file;
    EXPECT_EQ(error.line, c.line) << c.file << error.message;
    EXPECT_FALSE(error.message.empty());
  }
  // An empty file, or one with a byte-order mark only, is an empty registry.
  for (std::string empty : {std::string(), std::string("\xFF\xFE"), std::string("\xEF\xBB\xBF")}) {
    Document doc;
    ParseError error;
    EXPECT_TRUE(Parse(empty, &doc, &error));
    EXPECT_TRUE(doc.sections.empty());
  }
}

// What Set and EnsureKey accept must be readable again. An empty path would write [], which Parse
// refuses, a leading minus would turn the section into a deletion line, and a line break would
// split the header in two.
TEST(RegFile, RefusesNamesAndPathsItCannotWrite) {
  Document doc;
  EXPECT_FALSE(doc.Set(kKey, {u"a\rb", kTypeString, StringData(u"x")}));
  EXPECT_FALSE(doc.Set(kKey, {std::u16string(1, char16_t(0xDC00)), kTypeString, StringData(u"x")}));
  EXPECT_FALSE(doc.Set(u"", {u"a", kTypeString, StringData(u"x")}));
  EXPECT_FALSE(doc.Set(u"-HKEY_CURRENT_USER\\X", {u"a", kTypeString, StringData(u"x")}));
  EXPECT_FALSE(doc.EnsureKey(u"HKEY_CURRENT_USER\\A\r\nB"));
  // A refused call leaves nothing behind, so the checks have to come before a section is created.
  EXPECT_TRUE(doc.sections.empty());
}

// ParseData takes what stands to the right of the equals sign and FormatData gives it back, while
// FormatValue puts the name in front.
TEST(RegFile, DataTextForTheCommandLine) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(ParseData(u"dword:0000002a", &type, &data));
  EXPECT_EQ(type, kTypeDword);
  EXPECT_EQ(data, Bytes({0x2a, 0, 0, 0}));
  ASSERT_TRUE(ParseData(u"\"0,5\"", &type, &data));
  EXPECT_EQ(FormatData({u"", type, data}), u"\"0,5\"");
  // A minus deletes a value in a file, but it is no data, and text without quotes is not taken as
  // a string.
  EXPECT_FALSE(ParseData(u"-", &type, &data));
  EXPECT_FALSE(ParseData(u"0,5", &type, &data));
  EXPECT_EQ(FormatValue({u"", kTypeBinary, Bytes({1})}), u"@=hex:01");
  // A type without a keyword of its own is written as its number in hex, so 0x20 gives hex(20).
  // Empty data leaves nothing after the colon.
  EXPECT_EQ(FormatValue({u"N", 0x20, {}}), u"\"N\"=hex(20):");
  std::u16string text;
  // The last character lies beyond U+FFFF, so it takes four bytes in UTF-8 and a surrogate pair in
  // UTF-16. Nine bytes become four units and go back unchanged.
  ASSERT_TRUE(FromUtf8("Ч€𝄞", &text));
  EXPECT_EQ(text, u"Ч€𝄞");
  EXPECT_EQ(ToUtf8(text), "Ч€𝄞");
  // ToUtf8 does not fail on half a pair but writes U+FFFD, the bytes EF BF BD. That loses the
  // original unit, so such a name could not be read back alike.
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Whatever a file read holds, a rewrite writes so that it reads back alike:
// names with zeros, line feeds, quotes and backslashes go out escaped. What
// has no spelling (a carriage return in a name, invalid UTF-16) is refused
// where it is read, with its line, as where it is set.
TEST(RegFile, NamesRoundTripOrAreRefusedAlike) {
  const std::u16string names[] = {std::u16string(u"zero\0inside", 11), u"line\nfeed", u"quote\"and\\slash",
                                  u"\u0416\U0001D11E"};
  Document doc;
  for (const auto& n : names) ASSERT_TRUE(doc.Set(kKey, {n, kTypeString, StringData(u"v")}));
  for (Encoding e : {Encoding::kUtf16Le, Encoding::kUtf8}) {
    const Document back = MustParse(Serialize(doc, e));
    for (const auto& n : names) {
      const Value* v = back.Find(kKey, n);
      ASSERT_NE(v, nullptr) << ToUtf8(n);
      EXPECT_EQ(v->name, n);
      // Writing the reread document has to give the same bytes, so a second rewrite changes
      // nothing more.
      EXPECT_EQ(Serialize(back, e), Serialize(doc, e));
    }
  }
  const struct {
    std::string bytes;
    size_t line;
    const char* message;
  } refused[] = {
      {Utf16(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"a\xDC00\"=\"1\"\r\n"), 4,
       "unpaired surrogate"},
      {"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"a\rb\"=\"1\"\n", 4, "carriage return"},
      {"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X\rY]\n", 3, "carriage return"},
      {"Windows Registry Editor Version 5.00\r\r[HKEY_CURRENT_USER\\X]\r", 1, "carriage returns alone"},
  };
  for (const auto& c : refused) {
    Document parsed;
    ParseError error;
    EXPECT_FALSE(Parse(c.bytes, &parsed, &error)) << c.message;
    EXPECT_EQ(error.line, c.line) << c.message;
    // Only part of the message is compared, so its wording can change around these words.
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
  // The same unit is accepted in a value's data, which can be written as hex bytes. A name has no
  // such form.
  EXPECT_FALSE(doc.Set(kKey, {std::u16string(1, char16_t(0xD800)), kTypeString, StringData(u"x")}));
}

}  // namespace
}  // namespace zelmor::regfile
