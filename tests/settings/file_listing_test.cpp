// The listing made from one scan of a file against the document's own
// Listing: the same keys and values, in the same order and spelling, and the
// same fault for a file that does not parse, on files chosen to be odd.
#include <gtest/gtest.h>

#include "tests/support/testing.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "settings/regfile.h"

namespace zelmor::regfile {
namespace {

// One line per key and value, everything that tells two listings apart.
std::vector<std::string> FromDocument(const Document& doc) {
  // The line of a value puts the numeric type between name and data, so two values with the same
  // bytes but another type still differ. The data goes in by iterator range, which keeps zero
  // bytes that a C string would cut off at.
  std::vector<std::string> lines;
  for (const KeyListing& k : doc.Listing()) {
    lines.push_back("[" + ToUtf8(k.path) + "]");
    for (const Value* v : k.values)
      lines.push_back(ToUtf8(v->name) + " " + std::to_string(v->type) + " " + std::string(v->data.begin(), v->data.end()));
  }
  return lines;
}

// Must spell its lines exactly as FromDocument does, brackets, blanks and all, since the two
// vectors are compared element by element.
std::vector<std::string> FromFileListing(const FileListing& listing) {
  std::vector<std::string> lines;
  for (const FileListing::ListedKey& k : listing.keys()) {
    lines.push_back("[" + ToUtf8(k.path) + "]");
    for (const FileListing::ListedValue& v : k.values)
      lines.push_back(ToUtf8(v.name) + " " + std::to_string(v.type) + " " + std::string(v.data.begin(), v.data.end()));
  }
  return lines;
}

// Takes UTF-16 units rather than UTF-8, so a case can hold an unpaired surrogate.
std::string Utf16(std::u16string_view text) { return zelmor::testing::Utf16File(text); }

// Gives the same bytes to Parse and to FileListing::Read. Parse's outcome is the reference;
// `parses` only pins down which outcome the case is meant to have. A failed ASSERT returns from
// this helper alone, so the caller's loop goes on to its next case.
void ExpectSameListing(const std::string& bytes, bool parses) {
  Document doc;
  ParseError docFault;
  const bool parsed = Parse(bytes, &doc, &docFault);
  ASSERT_EQ(parsed, parses) << docFault.message;
  FileListing listing;
  ParseError fault;
  ASSERT_EQ(listing.Read(bytes, &fault), parsed);
  if (parsed) {
    EXPECT_EQ(FromFileListing(listing), FromDocument(doc));
  } else {
    EXPECT_EQ(fault.line, docFault.line);
    EXPECT_EQ(fault.message, docFault.message);
    // Keys met before the fault must not remain: one refused case below has a good value ahead of
    // the bad one.
    EXPECT_TRUE(listing.keys().empty());
  }
}

// Ends without a line break, so that each case can choose its own: LF, CRLF or a lone CR.
const std::string kHeader = "Windows Registry Editor Version 5.00";

TEST(FileListing, ListsAsTheDocumentDoes) {
  // No expected listing is written out, as the document supplies it; a new case needs only a label
  // and a body that parses.
  const struct {
    const char* what;
    std::string body;  // lines after the header, LF breaks
  } cases[] = {
      {"no section", "\n; a comment\n"},
      {"a key without values", "\n[HKEY_CURRENT_USER\\Empty]\n"},
      {"duplicate sections of one key, spelled apart, values merged in first-seen order",
       "\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n\"Y\"=\"2\"\n"
       "\n[HKEY_CURRENT_USER\\Other]\n\"x\"=\"other\"\n"
       "\n[hkey_current_user\\software\\a]\n\"z\"=\"3\"\n\"X\"=\"last\"\n"},
      {"a value twice in one section, the last wins in the first one's place",
       "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\"w\"=\"2\"\n\"V\"=\"3\"\n"},
      {"deletions: a deleted key's values and a deleted value change nothing",
       "\n[-HKEY_CURRENT_USER\\A]\n\"lost\"=\"1\"\n[HKEY_CURRENT_USER\\A]\n\"kept\"=\"1\"\n\"kept\"=-\n"
       "[-HKEY_CURRENT_USER\\Gone]\n\"also lost\"=\"2\"\n"},
      {"every kind of data, the default value, escapes and continuations",
       "\n[HKEY_CURRENT_USER\\Kinds]\n@=\"default\"\n\"d\"=dword:0000002a\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n"
       "\"b\"=hex:01,02,\\\n  03,04\n\"m\"=hex(7):41,00,00,00,00,00\n\"empty\"=\"\"\n\"esc\\\"aped\\\\\"=\"a\\\"b\\nc\\0d\"\n"
       "\"x\"=hex(1):41,00\n@=\"second default\"\n"},
      {"names alike beyond ASCII (Cyrillic, Greek, Latin-1)",
       "\n[HKEY_CURRENT_USER\\Ключ]\n\"имя\"=\"1\"\n\"ИМЯ\"=\"2\"\n\"σ\"=\"3\"\n\"Σ\"=\"4\"\n\"é\"=\"5\"\n\"É\"=\"6\"\n"
       "[HKEY_CURRENT_USER\\КЛЮЧ]\n\"ß\"=\"7\"\n"},
      {"blanks around names and data, comments between values",
       "\n  [HKEY_CURRENT_USER\\B]  \n  \"a\" = \"1\"  \n; note\n\t@\t=\tdword:1\nunknown line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lf = kHeader + "\n" + c.body;
    std::string crlf;
    // Only real line feeds gain a carriage return. The \\n inside the escapes case is a backslash
    // and a letter, and passes unchanged.
    for (char ch : lf) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    std::u16string wide;
    ASSERT_TRUE(FromUtf8(crlf, &wide));
    const struct {
      const char* form;
      std::string bytes;
    } forms[] = {{"UTF-8 LF", lf}, {"UTF-8 CRLF", crlf}, {"UTF-8 with BOM", "\xEF\xBB\xBF" + lf},
                 {"UTF-16 CRLF", Utf16(wide)}};
    for (const auto& f : forms) {
      SCOPED_TRACE(f.form);
      ExpectSameListing(f.bytes, true);
    }
  }
}

// Many keys and values, most of them again under another spelling: the
// tables grow many times over and every name collides with its others.
TEST(FileListing, ManyDuplicatesListAsTheDocumentDoes) {
  std::string file = kHeader + "\r\n";
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t n) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes the draws repeatable. The
    // low eight bits are dropped because they cycle quickly in such a generator: the lowest merely
    // alternates, so next(2) would too.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  // With 60 key numbers for 400 sections, at least 340 sections reopen a key. A draw of 0 from
  // next(40) leaves a header without values. The data is section.index, so a listing that kept the
  // wrong duplicate shows it.
  for (int section = 0; section < 400; ++section) {
    const uint32_t key = next(60);
    file += "\r\n[" + std::string(next(2) ? "HKEY_CURRENT_USER" : "hkey_current_user") + "\\K" +
            std::to_string(key) + (next(2) ? "x" : "X") + "]\r\n";
    for (int v = 0, n = static_cast<int>(next(40)); v < n; ++v)
      file += "\"" + std::string(next(2) ? "Name" : "NAME") + std::to_string(next(300)) + "\"=\"" +
              std::to_string(section) + "." + std::to_string(v) + "\"\r\n";
  }
  ExpectSameListing(file, true);
  // No bytes at all, and a UTF-16 byte order mark with nothing after it, both parse although the
  // header line is absent.
  ExpectSameListing("", true);
  ExpectSameListing("\xFF\xFE", true);
}

TEST(FileListing, RefusesWhatParseRefusesWithItsFault) {
  const std::string key = "[HKEY_CURRENT_USER\\A]\n";
  // The big-endian case passes a length of 2 because its literal begins with a zero byte, which
  // would otherwise end the string at once.
  const std::string cases[] = {
      "REGEDIT4\n" + key,
      kHeader + "\n\"early\"=\"1\"\n" + key,
      kHeader + "\n" + key + "\"ok\"=\"1\"\n\"bad\"=nonsense\n",
      kHeader + "\n" + key + "\"open=\"1\n",
      kHeader + "\n[HKEY_CURRENT_USER\\A\n",
      kHeader + "\r" + key,
      kHeader + "\n" + key + "\"x\"=\"\xFF\"\n",
      "\xFE\xFF" + std::string("\0W", 2),
      Utf16(u"Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n\"s\"=\"\xD800\"\r\n"),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    ExpectSameListing(bytes, false);
  }
}

}  // namespace
}  // namespace zelmor::regfile
