// Several recordings analysed in one run, on worker threads, printed in the order given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/channel_config.h"

namespace zelmor::cli {

struct BatchOptions {
  std::vector<std::string> files;
  AnalysisOptions analysis;  // the same for every file
  int jobs = 0;              // worker threads; 0: one per core
  bool json = false;         // JSON Lines, one object per file; else the reports one after the other
};

// Every file is analysed whatever becomes of the others. A file that fails
// gives {"file", "error"} in JSON or its message on `err` at its turn in the
// text. Returns 0, or kExitFailure with the count of failures on `err`.
int RunBatch(const BatchOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
