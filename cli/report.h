// The analysis for people (a table) and for programs (JSON).
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/analysis.h"

namespace zelmor::cli {

void PrintTable(const AnalysisResult& result, std::ostream& out);
void PrintJson(const AnalysisResult& result, std::ostream& out);
// The object PrintJson prints, for callers that lay it out otherwise.
nlohmann::ordered_json ReportJson(const AnalysisResult& result);

}  // namespace zelmor::cli
