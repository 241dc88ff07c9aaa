// Readers of the export table's sources shared by the tests that hold other
// files to it: the C declarations of library/zelmor.h and the entries of
// library/Zelmor_Dll.def.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace export_table {

// A file that cannot be opened gives an empty string, which the parsers below turn into empty
// maps.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  // Without this return, blank text would pass npos to substr, which throws.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Pieces are trimmed and blank ones dropped, so "a, ,b" gives two entries.
inline std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!Trim(part).empty()) out.push_back(Trim(part));
  }
  return out;
}

// What crosses the boundary for one parameter.
enum class Kind { kInt32, kFloat32, kFloat64, kPtrInt32, kPtrFloat32, kPtrFloat64, kPtrByte, kBad };

inline std::ostream& operator<<(std::ostream& os, Kind k) {
  // Indexed by the enumerator's value, so the names must stay in the order of Kind.
  static const char* const kNames[] = {"int32", "float32", "float64", "int32*", "float32*", "float64*", "byte*", "?"};
  return os << kNames[static_cast<int>(k)];
}

// Pointers count as 4 bytes, as in a 32-bit process; only a double takes 8.
inline int ArgumentBytes(Kind k) { return k == Kind::kFloat64 ? 8 : 4; }

struct Param {
  std::string name;
  Kind kind = Kind::kBad;
  std::string text;
};

struct Decl {
  std::string result;  // "int32" or "float64"
  std::vector<Param> params;
  // The size of the stdcall argument list: int32_t, double* and double add up to 4 + 4 + 8 = 16.
  int bytes() const {
    int n = 0;
    for (const Param& p : params) n += ArgumentBytes(p.kind);
    return n;
  }
};

// ---- library/zelmor.h ----
inline Kind CKind(const std::string& type) {
  // Dropping const and all white space makes spellings equal: "const float *" and "float*" both
  // end as "float*".
  std::string t = std::regex_replace(type, std::regex("\\bconst\\b"), "");
  t = std::regex_replace(t, std::regex("\\s+"), "");
  if (t == "int32_t") return Kind::kInt32;
  if (t == "float") return Kind::kFloat32;
  if (t == "double") return Kind::kFloat64;
  if (t == "int32_t*") return Kind::kPtrInt32;
  if (t == "float*") return Kind::kPtrFloat32;
  if (t == "double*") return Kind::kPtrFloat64;
  if (t == "uint8_t*") return Kind::kPtrByte;
  return Kind::kBad;
}

inline std::map<std::string, Decl> ParseHeader(const std::string& text) {
  std::map<std::string, Decl> decls;
  // The groups are result type, name and parameter list. The list ends at the first closing
  // parenthesis, so a parameter with parentheses of its own would not match; line breaks inside
  // the list are fine.
  const std::regex re("ZELMOR_EXPORT\\((\\w+)\\)\\s*(\\w+)\\s*\\(([^)]*)\\)\\s*;");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    Decl d;
    d.result = (*it)[1] == "double" ? "float64" : ((*it)[1] == "int32_t" ? "int32" : "?");
    const std::string params = Trim((*it)[3]);
    if (params != "void") {
      for (const std::string& p : SplitCommas(params)) {
        std::smatch m;
        // The greedy first group leaves only the last word as the name: "const float* x" splits
        // into "const float* " and "x". A mismatch is recorded as a test failure, and parsing goes
        // on with an empty name and kBad.
        EXPECT_TRUE(std::regex_match(p, m, std::regex("(.*[\\s*])(\\w+)"))) << p;
        d.params.push_back({m[2], CKind(m[1]), p});
      }
    }
    decls[(*it)[2]] = d;
  }
  return decls;
}

// ---- library/Zelmor_Dll.def ----
struct DefEntry {
  int ordinal = 0, bytes = 0;
};

inline std::map<std::string, DefEntry> ParseDef(const std::string& text) {
  std::map<std::string, DefEntry> entries;
  // "Name = Name@12 @3" reads as 12 argument bytes and ordinal 3.
  const std::regex re("^\\s*(\\w+)\\s*=\\s*(\\w+)@(\\d+)\\s+@(\\d+)\\s*$");
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    // Lines of any other shape, such as section keywords, are skipped without a failure.
    if (!std::regex_match(line, m, re)) continue;
    EXPECT_EQ(m[1], m[2]) << "the plain name must be the stdcall symbol's";
    // The groups are swapped because DefEntry holds the ordinal first, while the line gives the
    // bytes first.
    entries[m[1]] = {std::stoi(m[4]), std::stoi(m[3])};
  }
  return entries;
}

// A test that holds a file to the export table: the .def entries and the C
// declarations, read once per test. The test program defines ZELMOR_SOURCE_DIR.
class ExportTableTest : public ::testing::Test {
 protected:
  // A derived fixture with its own SetUp must call this one, or both maps stay empty.
  void SetUp() override {
    def_ = ParseDef(Slurp(ZELMOR_SOURCE_DIR "/library/Zelmor_Dll.def"));
    header_ = ParseHeader(Slurp(ZELMOR_SOURCE_DIR "/library/zelmor.h"));
  }
  std::map<std::string, DefEntry> def_;
  std::map<std::string, Decl> header_;
};

}  // namespace export_table
