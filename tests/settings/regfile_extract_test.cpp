// Extracting the keys at or below a root from a registry file, checked
// against the plain way: parse the whole file, drop the other sections,
// write the document out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/regfile.h"
#include "tests/settings/header_spelling_cases.h"
#include "tests/support/testing.h"

namespace zelmor::regfile {
namespace {

// The plain way, on the whole document.
std::string Reference(const std::string& bytes, std::u16string_view root) {
  // Both the parser and the serializer under test elsewhere serve as the yardstick here, so a
  // match shows that extraction agrees with them, not that they are right. The text returned on a
  // failed parse can't pass for a registry file, so the comparison fails visibly.
  Document doc;
  ParseError error;
  if (!Parse(bytes, &doc, &error)) return "(does not parse)";
  // Lines before the first section belong to no key, so an extract must not carry them.
  doc.preamble.clear();
  std::vector<Section> kept;
  // The backslash added to the root makes the prefix end at a whole path component: "...\Zel"
  // takes neither "...\Zelmor" nor "...\ZelmorX". Sections are moved out while the loop runs, so
  // the old list is good only for being replaced afterwards.
  for (Section& s : doc.sections)
    if (SameName(s.path, root) || StartsWithNoCase(s.path, std::u16string(root) + u"\\")) kept.push_back(std::move(s));
  doc.sections = std::move(kept);
  return Serialize(doc);
}

// An ASCII text in each of the encodings a file may have.
std::string Encoded(const std::string& text, Encoding encoding) {
  if (encoding == Encoding::kUtf8) return text;
  if (encoding == Encoding::kUtf8Bom) return "\xEF\xBB\xBF" + text;
  // Each char becomes a low byte and a zero high byte, so 'A' gives 41 00. This holds for ASCII
  // only; a multi-byte UTF-8 character would fall apart into several units.
  std::string out = "\xFF\xFE";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Must run before Encoded: putting a one-byte CR and LF into UTF-16 bytes would shift every unit
// after them.
std::string WithBreaks(std::string text, const char* newline) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += newline;
    else out.push_back(c);
  }
  return out;
}

// The Set key stands in two sections with others between, so a search that stops at the first
// match loses "Again". ZelmorX shares only a name prefix, the DAC header differs in case, and Blob
// runs over two lines.
const std::string kFile =
    "Windows Registry Editor Version 5.00\n"
    "; a comment before the first section\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Other]\n"
    "\"A\"=\"1\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Zelmor\\Set]\n"
    "\"Top\"=\"2,5\"\n"
    "; kept with its section\n"
    "\"Blob\"=hex:01,02,\\\n"
    "  03,04\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\ZelmorX]\n"
    "\"NotBelow\"=\"3\"\n"
    "\n"
    "[hkey_current_user\\software\\zelmor\\set\\DAC]\n"
    "\"SignalF1\"=\"50\"\n"
    "@=\"default\"\n"
    "\n"
    "[-HKEY_CURRENT_USER\\Software\\Zelmor\\Set\\Gone]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Other\\Deeper]\n"
    "\"B\"=dword:0000002a\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Zelmor\\Set]\n"
    "\"Again\"=\"4\"\n";

TEST(ExtractKeys, MatchesParseFilterSerialize) {
  const struct {
    const char* label;
    // The first root keeps four of the seven sections: both Set sections, DAC and the deletion of
    // Gone, in file order. A root that matches nothing still has to give what the reference gives
    // for a document without sections.
    std::u16string root;
  } roots[] = {
      {"a key and those below it, in two sections", u"HKEY_CURRENT_USER\\Software\\Zelmor\\Set"},
      {"case-blind", u"hkey_current_user\\SOFTWARE\\zelmor"},
      {"one key below", u"HKEY_CURRENT_USER\\Software\\Zelmor\\Set\\DAC"},
      {"a deleted key", u"HKEY_CURRENT_USER\\Software\\Zelmor\\Set\\Gone"},
      {"a prefix that is no parent", u"HKEY_CURRENT_USER\\Software\\Zel"},
      {"nothing there", u"HKEY_CURRENT_USER\\Nowhere"},
      {"the whole hive", u"HKEY_CURRENT_USER"},
  };
  for (Encoding encoding : {Encoding::kUtf16Le, Encoding::kUtf8, Encoding::kUtf8Bom}) {
    for (const char* newline : {"\r\n", "\n"}) {
      const std::string bytes = Encoded(WithBreaks(kFile, newline), encoding);
      for (const auto& r : roots) {
        // The old content shows whether the result replaces the string or is merely appended to
        // it.
        std::string out = "sentinel";
        ParseError error;
        ASSERT_TRUE(ExtractKeys(bytes, r.root, &out, &error)) << r.label << ": " << error.message;
        EXPECT_EQ(out, Reference(bytes, r.root))
            << r.label << ", encoding " << static_cast<int>(encoding) << ", break " << (newline[0] == '\r' ? "CRLF" : "LF");
      }
    }
  }
}

// The kept part is checked as a file is; faults elsewhere are not looked for.
TEST(ExtractKeys, FaultsOfTheHeaderAndOfKeptSections) {
  const std::u16string root = u"HKEY_CURRENT_USER\\Kept";
  const struct {
    const char* label;
    std::string bytes;
    bool ok;
    size_t line;  // of the result
  } cases[] = {
      {"no header", "[HKEY_CURRENT_USER\\Kept]\n\"A\"=\"1\"\n", false, 1},
      {"a bad value in a kept section", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Kept]\n\"A\n", false, 3},
      {"a bad value elsewhere", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Other]\n\"A\n"
                                "[HKEY_CURRENT_USER\\Kept]\n\"A\"=\"1\"\n", true, 0},
      {"an empty file", "", true, 0},
  };
  for (const auto& c : cases) {
    std::string out = "sentinel";
    ParseError error;
    EXPECT_EQ(ExtractKeys(c.bytes, root, &out, &error), c.ok) << c.label;
    if (!c.ok) {
      // On failure the output must be emptied, neither left at its old content nor holding the
      // part extracted before the fault.
      EXPECT_EQ(error.line, c.line) << c.label;
      EXPECT_TRUE(out.empty()) << c.label;
    }
  }
  std::string out;
  ParseError error;
  // Picks "a bad value elsewhere" by its position, so a case inserted above it would change what
  // is checked here. The broken Other section vanishes and Kept follows the header directly.
  ASSERT_TRUE(ExtractKeys(cases[2].bytes, root, &out, &error));
  EXPECT_EQ(out, "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Kept]\n\"A\"=\"1\"\n");
}

// A lookup of a few keys finds what Find finds in the whole document, for
// every value of the file and names it does not hold.
TEST(ParseKeys, FindsWhatTheWholeDocumentFinds) {
  // Each inner list goes into one ParseKeys call. The second names its keys in another order and
  // case than the file does.
  const std::vector<std::vector<std::u16string>> lookups = {
      {u"HKEY_CURRENT_USER\\Software\\Zelmor\\Set"},
      {u"hkey_current_user\\software\\zelmor\\SET\\dac", u"HKEY_CURRENT_USER\\Software\\Other"},
      {u"HKEY_CURRENT_USER\\Software\\Zelmor\\Set\\Gone"},
      {u"HKEY_CURRENT_USER\\Software\\Zel", u"HKEY_CURRENT_USER\\Nowhere"},
  };
  for (Encoding encoding : {Encoding::kUtf16Le, Encoding::kUtf8, Encoding::kUtf8Bom}) {
    for (const char* newline : {"\r\n", "\n"}) {
      const std::string bytes = Encoded(WithBreaks(kFile, newline), encoding);
      Document whole;
      ASSERT_TRUE(Parse(bytes, &whole, nullptr));
      for (const auto& keys : lookups) {
        Document part;
        ParseError error;
        ASSERT_TRUE(ParseKeys(bytes, keys, &part, &error)) << error.message;
        for (const std::u16string& key : keys) {
          // Besides two probes, a name in no section and a differently cased "Top", the empty name
          // asks for a key's default value. Names from the whole listing are then tried in each
          // key, so values of other keys must come out as absent.
          std::vector<std::u16string> names = {u"Nothing", u"", u"top"};
          for (const KeyListing& k : whole.Listing())
            for (const Value* v : k.values) names.push_back(v->name);
          for (const std::u16string& name : names) {
            const Value* want = whole.Find(key, name);
            const Value* got = part.Find(key, name);
            // Has to be an ASSERT: it stops the test before a missing result is dereferenced
            // below.
            ASSERT_EQ(got == nullptr, want == nullptr) << ToUtf8(key) << " " << ToUtf8(name);
            if (want) {
              EXPECT_EQ(got->type, want->type);
              EXPECT_EQ(got->data, want->data);
            }
          }
        }
      }
    }
  }
  // Headers spelt every way the search of the bytes must see through, in
  // each encoding, all keys looked up at once.
  const std::u16string text(settings::cases::kHeaderSpellings);
  // The case table gives its keys relative to the hive, while lookups take full paths.
  std::vector<std::u16string> keys;
  for (const char16_t* key : settings::cases::kHeaderSpellingKeys)
    keys.push_back(u"HKEY_CURRENT_USER\\" + std::u16string(key));
  // Encoded takes narrow ASCII text, so this UTF-16 text is converted by other helpers.
  for (const std::string& bytes : {ToUtf8(text), "\xEF\xBB\xBF" + ToUtf8(text), zelmor::testing::Utf16File(text)}) {
    Document whole, part;
    ASSERT_TRUE(Parse(bytes, &whole, nullptr));
    ASSERT_TRUE(ParseKeys(bytes, keys, &part, nullptr));
    for (const std::u16string& key : keys) {
      for (const char16_t* name : settings::cases::kHeaderSpellingNames) {
        // Every name is asked of every key; the whole document decides which pairs exist.
        const Value* want = whole.Find(key, name);
        const Value* got = part.Find(key, name);
        ASSERT_EQ(got == nullptr, want == nullptr) << ToUtf8(key) << " " << ToUtf8(name);
        if (want) {
          EXPECT_EQ(got->data, want->data) << ToUtf8(key) << " " << ToUtf8(name);
        }
      }
    }
  }
  // A fault in a key looked up is told with its line in the file; one
  // elsewhere is not looked for.
  const std::string bad = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"1\"\n\n"
                          "[HKEY_CURRENT_USER\\B]\n\"b\"=oops\n";
  Document part;
  ParseError error;
  EXPECT_FALSE(ParseKeys(bad, {u"HKEY_CURRENT_USER\\B"}, &part, &error));
  EXPECT_EQ(error.line, 7u);
  EXPECT_TRUE(part.sections.empty());
  // The same bytes pass when only A is asked for, and the document that the failed call left empty
  // is used again.
  ASSERT_TRUE(ParseKeys(bad, {u"HKEY_CURRENT_USER\\A"}, &part, &error));
  ASSERT_NE(part.Find(u"HKEY_CURRENT_USER\\A", u"a"), nullptr);
  EXPECT_FALSE(ParseKeys("REGEDIT4\n[HKEY_CURRENT_USER\\A]\n", {u"HKEY_CURRENT_USER\\A"}, &part, &error));
  EXPECT_EQ(error.line, 1u);
}

}  // namespace
}  // namespace zelmor::regfile
