// The one kind of failure the command reports: a single line that names the
// file or option at fault. main() prints it and exits non-zero; every output
// file still being written is removed on the way out.
#pragma once

#include "hostloop/error.h"

namespace zelmor::cli {

// The host loop layer's failures are the command's own: the same one line.
using CliError = hostloop::Error;
// The layer's names (settings access, the loop, the working copy) are the
// command's vocabulary too.
using namespace hostloop;

// Exit codes. The help and the README list them from this table.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct ExitCodeMeaning {
  const char* code;
  const char* meaning;
};

inline constexpr ExitCodeMeaning kExitCodes[] = {
    {"0", "success (play and monitor also when Ctrl-C ends them, as it is meant to)"},
    {"1", "failure: bad input, a failed run, or an output that could not be written (a full disk, a closed pipe)"},
    {"2", "usage: an unknown command or option, or an option's value of the wrong form"},
    {"128+N", "ended by signal N before the work was done (130 for Ctrl-C); no output file is left behind"},
};

}  // namespace zelmor::cli
