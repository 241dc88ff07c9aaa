// The analysis for people (a table) and for programs (JSON).
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/analysis.h"

namespace zelmor::cli {

// The version of the JSON shape below, its "schema" key: raised whenever a
// key is renamed or removed or changes its type, so that a script can hold
// to the shape it was written for.
constexpr int kJsonSchema = 1;

void PrintTable(const AnalysisResult& result, std::ostream& out);
void PrintJson(const AnalysisResult& result, std::ostream& out);
// The object PrintJson prints, for callers that lay it out otherwise.
nlohmann::ordered_json ReportJson(const AnalysisResult& result);
// One interval of --every (and of monitor) as JSON: the report of that
// interval, key for key and type for type, with its index and without the
// four keys that describe the whole recording (file, channels_in_file,
// format, frames), which a live capture does not have.
nlohmann::ordered_json IntervalJson(int64_t index, const AnalysisResult& result);

}  // namespace zelmor::cli
