// Output that copies the lines an edit left alone from the bytes read (or
// last written) must be, byte for byte, the whole document encoded anew.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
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

std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out.push_back(c);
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

// ----- One key's values spliced into a file's bytes -----

// A file of the shapes a splice must find its way through: the key in two
// sections with a deleted one between, a key whose name begins with the
// key's, one below it, a value with escaped quotes, hex over continuation
// lines, and in UTF-16 text whose bytes hold a line feed and a bracket at
// odd offsets. `last` is the file's last section.
enum class Last { kOther, kKey, kDeletion, kOtherEndingBlank };

std::string SpliceFixture(Encoding encoding, std::u16string_view nl, Last last) {
  std::vector<std::u16string> lines = {
      u"Windows Registry Editor Version 5.00", u"", u"; comment before the sections",
      u"[HKEY_CURRENT_USER\\Software\\Splice]", u"\"Text\"=\"abc\"", u"\"Quoted\"=\"say \\\"hi\\\" \\\\ there\"",
      u"\"Blob\"=hex:01,02,\\", u"  03,04", u"", u"[HKEY_CURRENT_USER\\Software\\SpliceMore]",
      u"\"Text\"=\"not the key's\"", u"\"Odd\"=\"\u0A00\u0A5B\u5B00\u0A0A\"", u"",
      u"[-HKEY_CURRENT_USER\\Software\\Splice]", u"", u"[HKEY_CURRENT_USER\\Software\\Splice\\Sub]",
      u"\"Text\"=\"below\"", u"", u"  [hkey_current_user\\software\\SPLICE]  ", u"\"Twice\"=\"first\"",
      u"\"twice\"=\"second\"", u"\"Text\"=\"the last one wins\"", u"; trailing comment", u""};
  switch (last) {
    case Last::kOther: lines.insert(lines.end(), {u"[HKEY_CURRENT_USER\\Software\\Other]", u"@=\"x\""}); break;
    case Last::kKey: lines.insert(lines.end(), {u"[HKEY_CURRENT_USER\\Software\\Splice]", u"\"End\"=dword:00000001"}); break;
    case Last::kDeletion: lines.push_back(u"[-HKEY_CURRENT_USER\\Software\\Splice]"); break;
    case Last::kOtherEndingBlank: lines.insert(lines.end(), {u"[HKEY_CURRENT_USER\\Software\\Other]", u"@=\"x\"", u""}); break;
  }
  std::u16string text;
  for (const std::u16string& line : lines) text += line + std::u16string(nl);
  return Encode(text, encoding);
}

// The plain way: parse the whole file, set each value Find does not
// already give, write the whole document.
std::string PlainSetValues(const std::string& bytes, std::u16string_view key, const std::vector<Value>& values,
                           bool* changed) {
  Document doc = MustParse(bytes);
  *changed = false;
  for (const Value& v : values) {
    const Value* now = doc.Find(key, v.name);
    if (now && now->type == v.type && now->data == v.data) continue;
    *changed = doc.Set(key, v) || *changed;
  }
  return PlainSerialize(doc, doc.encoding);
}

struct ValuesCase {
  const char* what;
  std::u16string key;
  std::vector<Value> values;
};

const std::u16string kNewKey = u"HKEY_CURRENT_USER\\Software\\Added";

const ValuesCase kValueSets[] = {
    {"a value of the first section", kKey, {Text(u"quoted", u"now \"plain\"")}},
    {"a value in both sections: the last one", kKey, {Text(u"TEXT", u"x")}},
    {"the last of two spellings", kKey, {Text(u"TWICE", u"third")}},
    {"continued hex to one line", kKey, {{u"Blob", kTypeBinary, {9}}}},
    {"one line to continued hex", kKey, {{u"Quoted", kTypeBinary, std::vector<uint8_t>(60, 0xcd)}}},
    {"a new value", kKey, {Text(u"New", u"n")}},
    {"what is there already", kKey, {Text(u"Text", u"the last one wins"), Text(u"Twice", u"second")}},
    {"the key named like a prefix", u"HKEY_CURRENT_USER\\Software\\SpliceMore", {Text(u"Text", u"m")}},
    {"the key below", u"HKEY_CURRENT_USER\\Software\\Splice\\Sub", {Text(u"New", u"s")}},
    {"a new key", kNewKey, {Text(u"v", u"1"), {u"w", kTypeDword, {1, 0, 0, 0}}}},
    {"several, one of them unchanged", kKey,
     {Text(u"Text", u"y"), Text(u"Twice", u"second"), Text(u"\u0416", u"\u0436"), {u"Blob", kTypeBinary, {}}}},
};

TEST(RegFileSplice, SplicedValuesGiveTheBytesOfAWholeRewrite) {
  const std::string dir = testing::MakeTempDir("splice-values");
  int file = 0;
  for (Encoding encoding : {Encoding::kUtf16Le, Encoding::kUtf8, Encoding::kUtf8Bom}) {
    for (std::u16string_view nl : {u"\r\n", u"\n"}) {
      for (Last last : {Last::kOther, Last::kKey, Last::kDeletion, Last::kOtherEndingBlank}) {
        const std::string original = SpliceFixture(encoding, nl, last);
        for (const ValuesCase& c : kValueSets) {
          SCOPED_TRACE(std::string(c.what) + ", encoding " + std::to_string(static_cast<int>(encoding)) +
                       (nl == u"\n" ? ", LF" : ", CRLF") + ", last section " + std::to_string(static_cast<int>(last)));
          bool wanted = false;
          const std::string expected = PlainSetValues(original, c.key, c.values, &wanted);
          std::string out = "sentinel";
          bool changed = !wanted;
          ParseError error;
          ASSERT_EQ(SpliceValues(original, c.key, c.values, &out, &changed, &error), SpliceResult::kDone)
              << error.message;
          EXPECT_EQ(changed, wanted);
          EXPECT_EQ(out, wanted ? expected : "sentinel");

          // Through the file, twice: the second write reads what the first left.
          const std::string path = dir + "/f" + std::to_string(file++) + ".reg";
          testing::WriteFileBytes(path, original);
          std::shared_ptr<const KnownVersion> known;
          std::string fault;
          ASSERT_TRUE(UpdateValues(path, c.key, c.values, &fault, nullptr, &known)) << fault;
          EXPECT_EQ(testing::ReadFileBytes(path), expected);
          const std::vector<Value> second = {Text(u"Text", u"second write")};
          bool again = false;
          const std::string expectedSecond = PlainSetValues(expected, kKey, second, &again);
          ASSERT_TRUE(UpdateValues(path, kKey, second, &fault, nullptr, &known)) << fault;
          EXPECT_EQ(testing::ReadFileBytes(path), expectedSecond);
          EXPECT_FALSE(known);  // a write leaves no bytes held

          // A write as the stand-in makes it: the key made sure of, every
          // value set whether or not it is there already.
          const Edit store = [&](Document& d) {
            bool ok = d.EnsureKey(c.key);
            for (const Value& v : c.values) ok = d.Set(c.key, v) && ok;
            return ok;
          };
          Document whole = MustParse(original);
          ASSERT_TRUE(store(whole));
          testing::WriteFileBytes(path, original);
          Rewrite rewrite;
          ASSERT_TRUE(UpdateKeys(path, {c.key}, store, &fault, &rewrite)) << fault;
          EXPECT_EQ(testing::ReadFileBytes(path), PlainSerialize(whole, encoding));
          EXPECT_TRUE(rewrite.hadFile && rewrite.readBytes);
          EXPECT_EQ(rewrite.bytes, original);
        }
      }
    }
  }
}

// Bytes a caller holds stand for the file only on proof: the stamp and
// record it read them with, a version settled when read. Held bytes that
// differ from the file show which was spliced.
TEST(RegFileSplice, HeldBytesStandForTheFileOnlyOnProof) {
  const std::string dir = testing::MakeTempDir("splice-held");
  const std::string path = dir + "/held.reg";
  const std::string file = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Splice]\n\"Text\"=\"file\"\n";
  const std::string held = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Splice]\n\"Text\"=\"held\"\n";
  const std::vector<Value> values = {Text(u"New", u"n")};
  bool changed = false;
  const std::string fromFile = PlainSetValues(file, kKey, values, &changed);
  const std::string fromHeld = PlainSetValues(held, kKey, values, &changed);
  const struct {
    const char* what;
    bool settled, sameStamp;
    bool usesHeld;
  } cases[] = {
      {"settled when read", true, true, true},
      {"not settled when read", false, true, false},
      {"another stamp", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFileBytes(path, file);
    std::string bytes, error;
    FileStamp stamp;
    VersionRecord record;
    ASSERT_EQ(ReadFileBytes(path, &bytes, &error, &stamp, &record), ReadStatus::kOk);
    stamp.settled = c.settled;
    if (!c.sameStamp) stamp.size += 1;
    std::shared_ptr<const KnownVersion> known = std::make_shared<const KnownVersion>(
        KnownVersion{std::make_shared<const std::string>(held), stamp, record});
    ASSERT_TRUE(UpdateValues(path, kKey, values, &error, nullptr, &known)) << error;
    EXPECT_EQ(testing::ReadFileBytes(path), c.usesHeld ? fromHeld : fromFile);
  }
}

// `text` with `odd` after its header line and 50 comment lines after that,
// so that a line break looked at lies in the midst of a long file.
std::string Padded(const std::string& text, const std::string& odd) {
  const size_t body = text.find('\n') + 1;
  std::string padding;
  for (int i = 0; i < 50; ++i) padding += "; padding line " + std::to_string(i) + "\n";
  return text.substr(0, body) + odd + padding + text.substr(body);
}

// `text` with comment lines after its header line up to past `size` bytes:
// a file the carry-back maps rather than reads.
std::string PaddedTo(const std::string& text, size_t size) {
  const size_t body = text.find('\n') + 1;
  std::string padding;
  for (int i = 0; padding.size() < size; ++i) padding += "; padding line " + std::to_string(i) + "\n";
  return text.substr(0, body) + padding + text.substr(body);
}

// ASCII text as UTF-16LE with its byte-order mark.
std::string Wide(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Files whose whole rewrite changes lines beyond the key's are left to the
// whole document, which writes them as the plain way does; so are files
// without sections. A fault is found where it is, in the key's sections
// or elsewhere by the whole document's parse.
TEST(RegFileSplice, OddFilesGoTheWholeDocumentsWay) {
  const std::string good = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Splice]\n\"Text\"=\"a\"\n";
  const struct {
    const char* what;
    std::string bytes;
    SpliceResult result;
  } cases[] = {
      {"a header line with trailing blanks", "Windows Registry Editor Version 5.00 \n\n[HKEY_CURRENT_USER\\Software\\Splice]\n", SpliceResult::kWhole},
      {"one line with the other break", good + "; crlf\r\n", SpliceResult::kWhole},
      {"CRLF with one LF line", WithCrlf(good) + "; lf\n", SpliceResult::kWhole},
      {"no final break", good + "; the end", SpliceResult::kWhole},
      {"the other break early in a long file", Padded(good, "; crlf\r\n"), SpliceResult::kWhole},
      {"a long file of one break", Padded(good, "; lf\n"), SpliceResult::kDone},
      {"UTF-16, the other break early in a long file", Wide(WithCrlf(Padded(good, "; lf\n"))).replace(100, 4, std::string("\n\0;\0", 4)),
       SpliceResult::kWhole},
      {"UTF-16, a long file of one break", Wide(WithCrlf(Padded(good, "; lf\n"))), SpliceResult::kDone},
      {"no section", "Windows Registry Editor Version 5.00\n; nothing\n", SpliceResult::kWhole},
      {"a bad line in the key's section", good + "\"Broken\n", SpliceResult::kWhole},
      {"a big-endian file", "\xFE\xFF", SpliceResult::kFault},
      {"a cut UTF-16 file", "\xFF\xFE\x57", SpliceResult::kFault},
      {"the good file", good, SpliceResult::kDone},
      {"a file past the mapping threshold", PaddedTo(good, kMapFromBytes), SpliceResult::kDone},
      {"UTF-16, past the mapping threshold", Wide(WithCrlf(PaddedTo(good, kMapFromBytes / 2))), SpliceResult::kDone},
      {"past the mapping threshold, the other break at the end", PaddedTo(good, kMapFromBytes) + "; crlf\r\n",
       SpliceResult::kWhole},
      {"past the mapping threshold, a bad line in the key's section", PaddedTo(good, kMapFromBytes) + "\"Broken\n",
       SpliceResult::kWhole},
  };
  const std::string dir = testing::MakeTempDir("splice-odd");
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Value> values = {Text(u"Text", u"b"), Text(u"New", u"c")};
    std::string out;
    bool changed = false;
    ParseError error;
    EXPECT_EQ(SpliceValues(c.bytes, kKey, values, &out, &changed, &error), c.result);
    const std::string path = dir + "/odd" + std::to_string(file++) + ".reg";
    testing::WriteFileBytes(path, c.bytes);
    Document doc;
    ParseError parse;
    const bool parses = Parse(c.bytes, &doc, &parse);
    std::string fault;
    bool notSettings = false;
    const bool written = UpdateValues(path, kKey, values, &fault, &notSettings);
    EXPECT_EQ(written, parses) << fault;
    EXPECT_EQ(notSettings, !parses);
    if (!parses) {
      EXPECT_NE(fault.find("line " + std::to_string(parse.line) + ": " + parse.message), std::string::npos) << fault;
      EXPECT_EQ(testing::ReadFileBytes(path), c.bytes);
    } else if (doc.sections.empty()) {
      EXPECT_EQ(testing::ReadFileBytes(path), c.bytes);  // values are carried into settings only
    } else {
      bool wanted = false;
      EXPECT_EQ(testing::ReadFileBytes(path), PlainSetValues(c.bytes, kKey, values, &wanted));
    }
  }
  // A missing file stays missing.
  std::string fault;
  EXPECT_TRUE(UpdateValues(dir + "/missing.reg", kKey, {Text(u"Text", u"b")}, &fault));
  EXPECT_NE(access((dir + "/missing.reg").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zelmor::regfile
