// The one kind of failure the command reports: a single line that names the
// file or option at fault. main() prints it and exits non-zero; every output
// file still being written is removed on the way out.
#pragma once

#include <stdexcept>
#include <string>

namespace zelmor::cli {

class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message) : std::runtime_error(message) {}
};

// Exit codes: 1 for bad input or a failed run, 2 for a usage error.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace zelmor::cli
