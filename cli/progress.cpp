/*
 * Repaints one terminal line in place with a carriage return: construction paints zero, Update
 * repaints, and Done or the destructor wipes the line.
 */
#include "cli/progress.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

namespace zelmor::cli {
namespace {
constexpr int kCells = 30;
}

Progress::Progress(std::string label, int64_t total, std::string unit)
    : label_(std::move(label)), total_(total), unit_(std::move(unit)),
      enabled_(total > 0 && isatty(STDERR_FILENO) == 1) {
  if (enabled_) Draw(0);
}

Progress::~Progress() { Done(); }

void Progress::Update(int64_t done) {
  if (enabled_) Draw(done);
}

void Progress::Draw(int64_t done) {
  done = std::clamp<int64_t>(done, 0, total_);
  // Rounds down, so the last cell fills only when done reaches total_: 99 of 100 gives 2970 / 100
  // = 29 cells.
  const int cells = static_cast<int>(done * kCells / total_);
  if (cells == last_cells_ && done == last_done_) return;
  last_cells_ = cells;
  last_done_ = done;
  char bar[kCells + 1];
  for (int i = 0; i < kCells; ++i) bar[i] = i < cells ? '#' : '.';
  bar[kCells] = '\0';
  fprintf(stderr, "\r%s [%s] %lld/%lld %s", label_.c_str(), bar, static_cast<long long>(done),
          static_cast<long long>(total_), unit_.c_str());
  fflush(stderr);
}

void Progress::Done() {
  if (!enabled_ || last_cells_ < 0) return;
  // Wipe the bar so that the command's own output starts on a clean line.
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  // Marks the bar as wiped, so the destructor prints nothing after an explicit Done.
  last_cells_ = -1;
}

}  // namespace zelmor::cli
