// The one kind of failure the host loop layer reports: a single line that
// names the file or setting at fault, for its caller to show as it shows its own.
#pragma once

#include <stdexcept>
#include <string>

namespace zelmor::hostloop {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zelmor::hostloop
