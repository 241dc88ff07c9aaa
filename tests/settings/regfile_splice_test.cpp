// Output that copies the lines an edit left alone from the bytes read (or
// last written) must be, byte for byte, the whole document encoded anew.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings/regfile.h"
#include "tests/support/testing.h"

namespace zelmor::regfile {
namespace {

const std::u16string kKey = u"HKEY_CURRENT_USER\\Software\\Splice";
const std::u16string kOther = u"HKEY_CURRENT_USER\\Software\\Other";

std::string Encode(std::u16string_view text, Encoding encoding) {
  if (encoding != Encoding::kUtf16Le) return (encoding == Encoding::kUtf8Bom ? "\xEF\xBB\xBF" : "") + ToUtf8(text);
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The whole document in plain order: the header, every line's text with the
// document's line break after it, encoded at the end.
std::string PlainSerialize(const Document& doc, Encoding encoding) {
  std::u16string text = u"Windows Registry Editor Version 5.00";
  text += doc.newline;
  const auto entry = [&](const Entry& e) {
    const bool fresh = e.kind == Entry::Kind::kValue && (e.edited || e.raw.empty());
    text += fresh ? FormatValue(e.value, doc.newline) : e.raw;
    text += doc.newline;
  };
  for (const Entry& e : doc.preamble) entry(e);
  for (const Section& s : doc.sections) {
    text += s.raw.empty() ? (s.deletion ? u"[-" : u"[") + s.path + u"]" : s.raw;
    text += doc.newline;
    for (const Entry& e : s.entries) entry(e);
  }
  return Encode(text, encoding);
}

// A file of every kind of line: a header with trailing blanks, comments,
// an unknown line, a deletion, a hex value over continuation lines, text
// beyond ASCII (whose UTF-8 is longer than one byte a unit), one line with
// the other line break (which output changes), and optionally no line break
// at the end (which output adds).
std::string Fixture(Encoding encoding, std::u16string_view nl, bool finalBreak) {
  const std::u16string_view other = nl == u"\n" ? u"\r\n" : u"\n";
  std::u16string text = u"Windows Registry Editor Version 5.00  ";
  for (std::u16string_view line :
       {u"; kept as written", u"", u"[HKEY_CURRENT_USER\\Software\\Splice]", u"\"Text\"=\"abc\"",
        u"\"\u0416\u540D\"=\"\u0416\u0436 \U0001D11E astral\"", u"\"Blob\"=hex:01,02,\\", u"  03,04",
        u"  ; indented comment", u"\"After\"=dword:00000001", u"\"Gone\"=-"}) {
    text += nl;
    text += line;
  }
  text += other;
  text += u"; the other line break";
  for (std::u16string_view line : {u"", u"[HKEY_CURRENT_USER\\Software\\Other]", u"@=\"default\"",
                                   u"something unknown"}) {
    text += nl;
    text += line;
  }
  if (finalBreak) text += nl;
  return Encode(text, encoding);
}

Value Text(std::u16string name, std::u16string_view text) { return {std::move(name), kTypeString, StringData(text)}; }

using Edit = std::function<bool(Document&)>;

struct EditCase {
  const char* what;
  Edit edit;
};

const EditCase kEdits[] = {
    {"same length in place", [](Document& d) { return d.Set(kKey, Text(u"text", u"xyz")); }},
    {"longer", [](Document& d) { return d.Set(kKey, Text(u"Text", u"a much longer text than there was")); }},
    {"shorter", [](Document& d) { return d.Set(kKey, Text(u"Text", u"")); }},
    {"beyond ASCII", [](Document& d) { return d.Set(kKey, Text(u"\u0436\u540D", u"\u00DC\U0001D11E\U0001D11E")); }},
    {"another type", [](Document& d) { return d.Set(kKey, {u"Text", kTypeDword, {1, 2, 3, 4}}); }},
    {"continued hex, longer",
     [](Document& d) { return d.Set(kKey, {u"Blob", kTypeBinary, std::vector<uint8_t>(100, 0xab)}); }},
    {"continued hex to one line", [](Document& d) { return d.Set(kKey, {u"Blob", kTypeBinary, {7}}); }},
    {"after the continuation", [](Document& d) { return d.Set(kKey, {u"After", kTypeDword, {2, 0, 0, 0}}); }},
    {"new value in a key", [](Document& d) { return d.Set(kKey, Text(u"New", u"n")); }},
    {"new value in the last key", [](Document& d) { return d.Set(kOther, Text(u"New", u"n")); }},
    {"new key", [](Document& d) { return d.Set(u"HKEY_CURRENT_USER\\Software\\Added", Text(u"v", u"1")); }},
    {"several",
     [](Document& d) {
       return d.Set(kKey, Text(u"Text", u"x")) && d.Set(kOther, Text(u"", u"y")) &&
              d.Set(kKey, {u"Blob", kTypeBinary, std::vector<uint8_t>(40, 1)}) &&
              d.Set(u"HKEY_CURRENT_USER\\Software\\Added", Text(u"v", u"1"));
     }},
    {"nothing", [](Document&) { return true; }},
};

// Then a second edit, written from the document the first write left.
const Edit kSecond = [](Document& d) {
  return d.Set(kKey, Text(u"Text", u"second")) && d.Set(kKey, Text(u"Later", u"l"));
};

Document MustParse(const std::string& bytes) {
  Document doc;
  ParseError error;
  EXPECT_TRUE(Parse(bytes, &doc, &error)) << "line " << error.line << ": " << error.message;
  return doc;
}

TEST(RegFileSplice, CopiedLinesGiveTheBytesOfAWholeRewrite) {
  const std::string dir = testing::MakeTempDir("splice");
  int file = 0;
  for (Encoding encoding : {Encoding::kUtf16Le, Encoding::kUtf8, Encoding::kUtf8Bom}) {
    for (std::u16string_view nl : {u"\r\n", u"\n"}) {
      for (bool finalBreak : {true, false}) {
        const std::string original = Fixture(encoding, nl, finalBreak);
        for (const EditCase& c : kEdits) {
          SCOPED_TRACE(std::string(c.what) + ", encoding " + std::to_string(static_cast<int>(encoding)) +
                       (nl == u"\n" ? ", LF" : ", CRLF") + (finalBreak ? "" : ", no final break"));
          Document doc = MustParse(original);
          ASSERT_TRUE(c.edit(doc));
          // In its own encoding (copied) and in the others (encoded anew).
          for (Encoding e : {Encoding::kUtf16Le, Encoding::kUtf8, Encoding::kUtf8Bom}) {
            Document unsourced = doc;
            unsourced.source = {};
            EXPECT_EQ(Serialize(doc, e), PlainSerialize(doc, e));
            EXPECT_EQ(Serialize(unsourced, e), PlainSerialize(doc, e));
          }

          // Through the file: the first write starts from the bytes read, the
          // second from those the first wrote.
          const std::string path = dir + "/f" + std::to_string(file++) + ".reg";
          testing::WriteFileBytes(path, original);
          std::string error;
          ASSERT_TRUE(UpdateFile(path, c.edit, &error)) << error;
          EXPECT_EQ(testing::ReadFileBytes(path), PlainSerialize(doc, encoding));
          ASSERT_TRUE(UpdateFile(path, kSecond, &error)) << error;
          ASSERT_TRUE(kSecond(doc));
          EXPECT_EQ(testing::ReadFileBytes(path), PlainSerialize(doc, encoding));
          EXPECT_EQ(MustParse(testing::ReadFileBytes(path)).Find(kKey, u"Later")->data, StringData(u"l"));
        }
      }
    }
  }
}

// A document whose sections come from another keeps no copy of lines that
// lie in the other's bytes: they are encoded from their text.
TEST(RegFileSplice, LinesOfAnotherSourceAreEncoded) {
  Document a = MustParse("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n");
  Document b = MustParse("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\B]\n\"yy\"=\"22\"\n");
  a.sections = b.sections;
  EXPECT_EQ(Serialize(a), PlainSerialize(a, a.encoding));
}

}  // namespace
}  // namespace zelmor::regfile
