// A one-line progress bar on standard error, drawn only when standard error
// is a terminal: piped or redirected runs stay quiet.
#pragma once

#include <stdint.h>

#include <string>

namespace zelmor::cli {

class Progress {
 public:
  Progress(std::string label, int64_t total, std::string unit);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  void Update(int64_t done);
  // Removes the bar, so that what the command prints next starts on a
  // clean line.
  void Done();

 private:
  void Draw(int64_t done);

  std::string label_;
  int64_t total_;
  std::string unit_;
  bool enabled_;
  int last_cells_ = -1;
  int64_t last_done_ = -1;
};

}  // namespace zelmor::cli
