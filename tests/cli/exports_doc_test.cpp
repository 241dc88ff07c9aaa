// The host authors' reference docs/exports.md against the export table: one
// section per export of library/Zelmor_Dll.def in ordinal order, each naming
// the parameters of library/zelmor.h in order, each listing exactly the
// status codes that library/host_contract.h gives its export, each VB example
// dimensioning the arrays it passes, and the departures it lists being those
// of the README's host notes. The README's export-to-file table is held to
// the sources.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/export_table.h"

namespace {

using namespace export_table;

struct DocSection {
  int ordinal = 0;
  std::string name;
  std::vector<std::string> params;
  std::vector<int> statuses;
  bool status_table = false;
  bool departures_paragraph = false;
  std::set<std::string> departures;  // the bold titles of its departures
  std::string vb;                    // the VB example's lines
};

// "## n. Name" opens a section; a table whose first column is "Parameter"
// names one parameter per row in backquotes, one whose first column is
// "Status" one code per row.
std::vector<DocSection> ParseDoc(const std::string& text) {
  std::vector<DocSection> sections;
  enum class Table { kNone, kParameters, kStatuses } table = Table::kNone;
  const std::regex heading("^## (\\d+)\\. (\\w+)$");
  const std::regex param_row("^\\| `(\\w+)` \\|.*");
  const std::regex status_row("^\\| (-?\\d+) \\|.*");
  const std::regex departure("^- \\*\\*(.+?)\\*\\*.*");
  bool in_departures = false, in_vb = false;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      DocSection next;
      next.ordinal = std::stoi(m[1]);
      next.name = m[2];
      sections.push_back(next);
      table = Table::kNone;
      in_departures = false;
      continue;
    }
    if (sections.empty()) continue;
    DocSection& s = sections.back();
    if (in_vb) {
      if (line == "```") in_vb = false; else s.vb += line + "\n";
      continue;
    }
    if (line == "```vb") {
      in_vb = true;
      in_departures = false;
      continue;
    }
    if (line.rfind("Departures a host may notice", 0) == 0) {
      s.departures_paragraph = true;
      in_departures = true;
      continue;
    }
    if (in_departures && std::regex_match(line, m, departure)) s.departures.insert(m[1]);
    if (line.rfind("| Parameter |", 0) == 0) {
      table = Table::kParameters;
    } else if (line.rfind("| Status |", 0) == 0) {
      table = Table::kStatuses;
      s.status_table = true;
    } else if (line.rfind('|', 0) != 0) {
      table = Table::kNone;
    } else if (table == Table::kParameters && std::regex_match(line, m, param_row)) {
      s.params.push_back(m[1]);
    } else if (table == Table::kStatuses && std::regex_match(line, m, status_row)) {
      s.statuses.push_back(std::stoi(m[1]));
    }
  }
  return sections;
}

// The status codes of library/host_contract.h: those of the inline namespace
// every export may return, and per export those of the namespace whose
// comment names it.
struct Contract {
  std::set<int> shared;
  std::map<std::string, std::set<int>> own;
};

Contract ParseContract(const std::string& text) {
  Contract c;
  const std::regex export_ns("^namespace \\w+ \\{  // (\\w+)$");
  const std::regex shared_ns("^inline namespace status \\{$");
  const std::regex end_ns("^\\}  // namespace \\w+$");
  const std::regex code("^inline constexpr int32_t k\\w+ = (-?\\d+);.*");
  std::set<int>* current = nullptr;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, export_ns)) {
      current = &c.own[m[1]];
    } else if (std::regex_match(line, shared_ns)) {
      current = &c.shared;
    } else if (std::regex_match(line, end_ns)) {
      current = nullptr;
    } else if (current && std::regex_match(line, m, code)) {
      current->insert(std::stoi(m[1]));
    }
  }
  return c;
}

// The README's host notes: "- `Export`: **Title.** ..." per departure, below
// the heading "### Departures a host may notice" up to the next heading.
std::set<std::pair<std::string, std::string>> ReadmeDepartures(const std::string& text) {
  std::set<std::pair<std::string, std::string>> found;
  const std::regex bullet("^- `(\\w+)`: \\*\\*(.+?)\\*\\*.*");
  bool inside = false;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind('#', 0) == 0) inside = line == "### Departures a host may notice";
    std::smatch m;
    if (inside && std::regex_match(line, m, bullet)) found.insert({m[1], m[2]});
  }
  return found;
}

class ExportsDoc : public ExportTableTest {
 protected:
  void SetUp() override {
    ExportTableTest::SetUp();
    doc_ = ParseDoc(Slurp(ZELMOR_SOURCE_DIR "/docs/exports.md"));
    contract_ = ParseContract(Slurp(ZELMOR_SOURCE_DIR "/library/host_contract.h"));
  }
  std::vector<DocSection> doc_;
  Contract contract_;
};

TEST_F(ExportsDoc, OneSectionPerExportInOrdinalOrder) {
  ASSERT_EQ(def_.size(), 15u);
  std::map<int, std::string> by_ordinal;
  for (const auto& [name, entry] : def_) by_ordinal[entry.ordinal] = name;
  ASSERT_EQ(doc_.size(), by_ordinal.size());
  size_t i = 0;
  for (const auto& [ordinal, name] : by_ordinal) {
    EXPECT_EQ(doc_[i].ordinal, ordinal) << name;
    EXPECT_EQ(doc_[i].name, name) << "section " << i + 1;
    ++i;
  }
}

TEST_F(ExportsDoc, EverySectionNamesItsParametersInOrder) {
  for (const DocSection& s : doc_) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(header_.count(s.name), 1u);
    std::vector<std::string> expected;
    for (const Param& p : header_.at(s.name).params) expected.push_back(p.name);
    EXPECT_EQ(s.params, expected);
  }
}

TEST_F(ExportsDoc, EveryStatusCodeIsOneTheExportReturns) {
  // TestDll's int32 result is a value, as are the float64 results.
  const std::set<std::string> value_results = {"TestDll"};
  std::set<int> shared_named;
  ASSERT_FALSE(contract_.shared.empty());
  ASSERT_FALSE(contract_.own.empty());
  for (const auto& [name, codes] : contract_.own) EXPECT_EQ(header_.count(name), 1u) << name;
  for (const DocSection& s : doc_) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(header_.count(s.name), 1u);
    const bool status_result = header_.at(s.name).result == "int32" && !value_results.count(s.name);
    EXPECT_EQ(s.status_table, status_result);
    if (!status_result) continue;
    const std::set<int> own = contract_.own.count(s.name) ? contract_.own.at(s.name)
                                                          : std::set<int>{};
    const std::set<int> listed(s.statuses.begin(), s.statuses.end());
    EXPECT_EQ(listed.size(), s.statuses.size()) << "a code listed twice";
    EXPECT_EQ(listed.count(0), 1u) << "success";
    for (int code : listed) {
      const bool shared = contract_.shared.count(code) == 1;
      EXPECT_TRUE(shared || own.count(code)) << code;
      if (shared) shared_named.insert(code);
    }
    for (int code : own) EXPECT_EQ(listed.count(code), 1u) << "not documented: " << code;
  }
  EXPECT_EQ(shared_named, contract_.shared) << "every shared code is documented somewhere";
}

TEST_F(ExportsDoc, DeparturesAreTheReadmesHostNotes) {
  std::set<std::pair<std::string, std::string>> doc;
  for (const DocSection& s : doc_) {
    EXPECT_TRUE(s.departures_paragraph) << s.name << ": no departures paragraph";
    for (const std::string& title : s.departures) doc.insert({s.name, title});
  }
  const auto readme = ReadmeDepartures(Slurp(ZELMOR_SOURCE_DIR "/README.md"));
  ASSERT_FALSE(readme.empty());
  for (const auto& d : readme) {
    EXPECT_EQ(def_.count(d.first), 1u) << d.first;
    EXPECT_EQ(doc.count(d), 1u) << "README only: " << d.first << ": " << d.second;
  }
  for (const auto& d : doc) EXPECT_EQ(readme.count(d), 1u) << "reference only: " << d.first << ": " << d.second;
}

// Every array an example passes (as Name(0), Name(3) or Name(0, 0)) is
// dimensioned in the example, as the host must, and no call passes an
// element past the bounds the example gives it.
TEST_F(ExportsDoc, EveryVbExampleDimensionsItsArrays) {
  const std::regex declared("(\\w+)\\((?:0 To ([\\w +-]+?)(?:, 0 To (\\w+))?)?\\)");
  const std::regex passed("\\b(\\w+)\\((\\d+)(?:, (\\d+))?\\)");
  for (const DocSection& s : doc_) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.vb.empty());
    std::map<std::string, std::string> bounds;  // name -> the first upper bound as written
    std::stringstream in(s.vb);
    std::string line;
    std::string calls;
    while (std::getline(in, line)) {
      if (line.rfind("Dim ", 0) != 0 && line.rfind("ReDim ", 0) != 0) {
        calls += line + "\n";
        continue;
      }
      for (std::sregex_iterator it(line.begin(), line.end(), declared), end; it != end; ++it) {
        bounds[(*it)[1]] = (*it)[2];
      }
    }
    for (std::sregex_iterator it(calls.begin(), calls.end(), passed), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (def_.count(name)) continue;  // a call, such as TestDll(41)
      ASSERT_EQ(bounds.count(name), 1u) << name << " is passed but not dimensioned";
      const std::string& upper = bounds[name];
      if (!upper.empty() && std::isdigit(static_cast<unsigned char>(upper[0])) &&
          upper.find_first_not_of("0123456789") == std::string::npos) {
        EXPECT_LE(std::stoi((*it)[2]), std::stoi(upper)) << name;
      }
    }
  }
}

// The README's table of where each export is defined: one row per export of
// the .def in ordinal order, each naming a file that defines it.
TEST_F(ExportsDoc, ReadmeNamesTheFileOfEveryExport) {
  const std::string readme = Slurp(ZELMOR_SOURCE_DIR "/README.md");
  const std::regex row("^\\| (\\d+) \\| `(\\w+)` \\| `([\\w/.]+\\.cpp)` \\|$");
  std::map<int, std::pair<std::string, std::string>> rows;
  std::stringstream in(readme);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) rows[std::stoi(m[1])] = {m[2], m[3]};
  }
  ASSERT_EQ(rows.size(), def_.size());
  for (const auto& [name, entry] : def_) {
    SCOPED_TRACE(name);
    ASSERT_EQ(rows.count(entry.ordinal), 1u);
    EXPECT_EQ(rows[entry.ordinal].first, name);
    const std::string source = Slurp(std::string(ZELMOR_SOURCE_DIR "/") + rows[entry.ordinal].second);
    EXPECT_TRUE(std::regex_search(source, std::regex("ZELMOR_EXPORT\\(\\w+\\) " + name + "\\(")))
        << rows[entry.ordinal].second;
  }
}

}  // namespace
