// The host authors' reference docs/exports.md against the export table: one
// section per export of library/Zelmor_Dll.def in ordinal order, each naming
// the parameters of library/zelmor.h in order, and each listing exactly the
// status codes that library/host_contract.h gives its export.
#include <gtest/gtest.h>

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
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      sections.push_back({std::stoi(m[1]), m[2], {}, {}, false});
      table = Table::kNone;
      continue;
    }
    if (sections.empty()) continue;
    DocSection& s = sections.back();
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

}  // namespace
