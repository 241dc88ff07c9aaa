// The analysis for people (a table) and for programs (JSON).
#pragma once

#include <ostream>

#include "cli/analysis.h"

namespace zelmor::cli {

void PrintTable(const AnalysisResult& result, std::ostream& out);
void PrintJson(const AnalysisResult& result, std::ostream& out);

}  // namespace zelmor::cli
