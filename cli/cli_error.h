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

// Exit codes: 1 for bad input or a failed run, 2 for a usage error.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace zelmor::cli
