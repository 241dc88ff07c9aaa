// The host authors' module library/Zelmor_Dll.bas against the export table:
// the module-definition file, the C declarations, the shared object's
// dynamic symbols and, when it has been built, the DLL's own export table.
// Every name, ordinal and argument-byte count must agree, and every
// parameter's VB type must pass what the routine takes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/export_table.h"

namespace {

using namespace export_table;

// ---- library/Zelmor_Dll.bas ----
Kind VbKind(const std::string& passing, const std::string& type) {
  const bool by_value = Lower(passing) == "byval";
  const std::string t = Lower(type);
  if (by_value) {
    if (t == "long") return Kind::kInt32;
    if (t == "single") return Kind::kFloat32;
    if (t == "double") return Kind::kFloat64;
    // Other VB types, such as Integer or String, have no counterpart here. The parameter test
    // requires a real kind on the C side, so a kBad on this side fails the comparison there.
    return Kind::kBad;
  }
  // VB passes ByRef (also when nothing is written) as a 4-byte address; a
  // record of two Longs is an int32 array as far as the routine can tell.
  if (t == "long" || t == "zelmortracepair") return Kind::kPtrInt32;
  if (t == "single") return Kind::kPtrFloat32;
  if (t == "double") return Kind::kPtrFloat64;
  if (t == "byte") return Kind::kPtrByte;
  return Kind::kBad;
}

// One Declare statement together with what the comment above it claims. A stated_bytes of -1 means
// no such comment was met, while "no arguments" gives 0.
struct VbDecl {
  Decl decl;
  std::string lib;
  int ordinal = 0;          // from the comment above it
  int stated_bytes = -1;    // from the comment above it
};

// Reads the module in two passes: continuation lines are joined first, then each line is matched
// as an ordinal comment or a Declare. Mismatches are reported with EXPECT, so parsing goes on and
// one run shows them all.
std::map<std::string, VbDecl> ParseBas(const std::string& text) {
  // Join continuation lines: a line ending in " _" goes on with the next.
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line, joined;
  while (std::getline(in, line)) {
    // getline removes only the line feed; with the carriage return left on, no line would end in "
    // _".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, " _") == 0) {
      // Only the underscore is dropped. The blank before it stays and separates the joined parts.
      joined += line.substr(0, line.size() - 1);
      continue;
    }
    lines.push_back(joined + line);
    joined.clear();
  }
  std::map<std::string, VbDecl> decls;
  std::vector<int> ordinals;
  int stated = -1;
  // Matches, for example, ' Ordinals 3 and 4 (Alias "#3", "#4"), 12 argument bytes. The groups are
  // the first ordinal, the optional second and the byte count, which is unmatched for "no
  // arguments".
  const std::regex ordinal_re("^'\\s*Ordinals? (\\d+)(?: and (\\d+))? \\(Alias \"#\\d+\"(?:, \"#\\d+\")?\\), (?:(\\d+) argument bytes|no arguments)");
  const std::regex declare_re(
      "^Public Declare Function (\\w+) Lib \"([^\"]+)\" \\(([^)]*)\\) As (\\w+)\\s*$");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, ordinal_re)) {
      ordinals = {std::stoi(m[1])};
      if (m[2].matched) ordinals.push_back(std::stoi(m[2]));
      stated = m[3].matched ? std::stoi(m[3]) : 0;
      continue;
    }
    if (!std::regex_match(l, m, declare_re)) {
      // A line that mentions Declare outside a comment but does not fit the pattern fails the
      // test, so a declaration in a new form cannot be skipped unnoticed.
      const bool comment = Trim(l).rfind('\'', 0) == 0;
      EXPECT_TRUE(comment || l.find("Declare ") == std::string::npos) << "unparsed: " << l;
      continue;
    }
    VbDecl v;
    v.lib = m[2];
    v.decl.result = Lower(m[4]) == "double" ? "float64" : (Lower(m[4]) == "long" ? "int32" : "?");
    for (const std::string& p : SplitCommas(m[3])) {
      std::smatch pm;
      EXPECT_TRUE(std::regex_match(p, pm, std::regex("(ByVal|ByRef) (\\w+) As (\\w+)"))) << p;
      // If the pattern did not match, the groups are empty and the kind becomes kBad. The
      // parameter is still added, so those after it keep their positions.
      v.decl.params.push_back({pm[2], VbKind(pm[1], pm[3]), p});
    }
    EXPECT_FALSE(ordinals.empty()) << m[1] << " has no ordinal comment";
    // Each declaration takes the next waiting ordinal: under "Ordinals 3 and 4" the first gets 3
    // and the second 4, and both share the stated byte count. A further one finds the list empty
    // and is reported above.
    if (!ordinals.empty()) {
      v.ordinal = ordinals.front();
      ordinals.erase(ordinals.begin());
    }
    v.stated_bytes = stated;
    EXPECT_EQ(decls.count(m[1]), 0u) << "declared twice: " << m[1];
    decls[m[1]] = v;
  }
  return decls;
}

// ---- the DLL's own export table (PE32) ----
uint32_t U32(const std::string& b, size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("past the end of the DLL");
  uint32_t v;
  // memcpy because the offset need not be aligned. The bytes are taken in the host's order, which
  // must be little-endian like the file's.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t U16(const std::string& b, size_t at) {
  if (at + 2 > b.size()) throw std::out_of_range("past the end of the DLL");
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Goes from the PE header to the export directory and returns each exported name with its ordinal.
// An export that has an ordinal but no name does not appear. Offsets past the end throw, which
// fails the test.
std::map<std::string, int> PeExports(const std::string& b) {
  const uint32_t pe = U32(b, 0x3C);
  EXPECT_EQ(b.substr(pe, 4), std::string("PE\0\0", 4));
  const uint16_t machine = U16(b, pe + 4);
  EXPECT_EQ(machine, 0x14C) << "an i386 image";
  const uint16_t sections = U16(b, pe + 6);
  const uint16_t optional_size = U16(b, pe + 20);
  // The signature takes 4 bytes and the file header 20, so the optional header starts 24 bytes on.
  const size_t optional = pe + 24;
  EXPECT_EQ(U16(b, optional), 0x10B) << "PE32";
  // The export table is the first data directory, at offset 96 in PE32 only; that is why the magic
  // number is checked first.
  const uint32_t export_rva = U32(b, optional + 96);
  // Addresses in the image are relative to where it is loaded, not to the file. With a section
  // loaded at 0x5000 and stored at 0x3400, address 0x5020 is found at 0x3420.
  auto file_offset = [&](uint32_t rva) -> size_t {
    for (uint16_t s = 0; s < sections; ++s) {
      const size_t h = optional + optional_size + 40u * s;
      const uint32_t va = U32(b, h + 12), size = std::max(U32(b, h + 8), U32(b, h + 16));
      if (rva >= va && rva < va + size) return rva - va + U32(b, h + 20);
    }
    throw std::out_of_range("an address outside every section");
  };
  const size_t dir = file_offset(export_rva);
  const uint32_t base = U32(b, dir + 16), names = U32(b, dir + 24);
  const size_t name_table = file_offset(U32(b, dir + 32)), ordinal_table = file_offset(U32(b, dir + 36));
  std::map<std::string, int> exports;
  for (uint32_t i = 0; i < names; ++i) {
    const size_t at = file_offset(U32(b, name_table + 4 * i));
    // The ordinal table holds indexes counted from zero, in step with the name table. With base 1,
    // an index of 4 means ordinal 5.
    exports[std::string(b.c_str() + at)] = static_cast<int>(base + U16(b, ordinal_table + 2 * i));
  }
  return exports;
}

class VbModule : public ExportTableTest {
 protected:
  void SetUp() override {
    // The base class must run first: def_ and header_, which the tests compare with bas_, are
    // inherited from it.
    ExportTableTest::SetUp();
    bas_ = ParseBas(Slurp(ZELMOR_SOURCE_DIR "/library/Zelmor_Dll.bas"));
  }
  std::map<std::string, VbDecl> bas_;
};

TEST_F(VbModule, DeclaresEveryExportWithItsOrdinalAndArgumentBytes) {
  // All three tables have the same size, and each name in def_ is looked up in the other two, so
  // neither can hold a name of its own. A new export means raising 15 here and in the ordinal loop
  // below.
  ASSERT_EQ(def_.size(), 15u);
  ASSERT_EQ(header_.size(), 15u);
  ASSERT_EQ(bas_.size(), 15u);
  for (const auto& [name, entry] : def_) {
    SCOPED_TRACE(name);
    ASSERT_EQ(bas_.count(name), 1u);
    ASSERT_EQ(header_.count(name), 1u);
    const VbDecl& vb = bas_.at(name);
    EXPECT_EQ(vb.lib, "Zelmor_Dll.dll");
    EXPECT_EQ(vb.ordinal, entry.ordinal);
    EXPECT_EQ(vb.decl.bytes(), entry.bytes);
    EXPECT_EQ(vb.stated_bytes, entry.bytes);
    EXPECT_EQ(header_.at(name).bytes(), entry.bytes);
  }
  // Ordinals 1 to 15, each once.
  std::vector<int> ordinals;
  for (const auto& [name, entry] : def_) ordinals.push_back(entry.ordinal);
  std::sort(ordinals.begin(), ordinals.end());
  // After sorting, a gap or a repeat shifts the row: with 4 twice, position 4 holds 4 instead of
  // 5.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(ordinals[i], i + 1);
}

TEST_F(VbModule, EveryParameterPassesWhatTheRoutineTakes) {
  for (const auto& [name, c] : header_) {
    SCOPED_TRACE(name);
    ASSERT_EQ(bas_.count(name), 1u);
    const Decl& vb = bas_.at(name).decl;
    EXPECT_EQ(vb.result, c.result);
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(vb.params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      SCOPED_TRACE(c.params[i].text + " <-> " + vb.params[i].text);
      // Two kBad kinds would compare equal in the next check, so the C side has to be a known kind
      // first.
      EXPECT_NE(c.params[i].kind, Kind::kBad);
      EXPECT_EQ(vb.params[i].kind, c.params[i].kind);
      EXPECT_EQ(Lower(vb.params[i].name), Lower(c.params[i].name));
    }
  }
}

TEST_F(VbModule, SharedObjectExportsEveryName) {
  // RTLD_NOW resolves the functions the library needs at load time, so a missing one fails here
  // and not at a later call.
  void* so = dlopen(ZELMOR_SHARED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  for (const auto& [name, entry] : def_) EXPECT_NE(dlsym(so, name.c_str()), nullptr) << name;
  dlclose(so);
}

TEST_F(VbModule, DllExportTableMatches) {
  const char* override_path = getenv("ZELMOR_DLL");
  // A variable that is set but empty counts as unset.
  const std::string path = override_path && *override_path ? override_path : ZELMOR_WIN32_DLL;
  const std::string image = Slurp(path);
  if (image.empty()) GTEST_SKIP() << "no DLL at " << path << " (the Wine leg builds it)";
  const std::map<std::string, int> exports = PeExports(image);
  std::map<std::string, int> expected;
  for (const auto& [name, entry] : def_) expected[name] = entry.ordinal;
  // Plain names only: no decorated Name@N entries beside them.
  EXPECT_EQ(exports, expected);
}

}  // namespace
