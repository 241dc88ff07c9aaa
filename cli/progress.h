// What a live command draws on a terminal: a one-line progress bar on
// standard error, drawn only when standard error is a terminal (piped or
// redirected runs stay quiet), and monitor's live table, redrawn in place at
// every interval within the terminal's width.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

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

// The terminal's width in columns, or 80 when `fd` is no terminal or does not
// say.
int TerminalColumns(int fd);

// One cell of the live table, already in the table's words.
struct LiveCell {
  int group = -1;     // -1: the interval's own (start, end); 0, 1...: a channel; -2: the marker
  std::string label;  // "peak", "THD %"
  std::string text;   // the value, or "-"
};

// The table's last interval, drawn over at every interval. A row that fits
// the width is one line under a header of "1:peak"-style columns; one that
// does not becomes one line per channel (and the marker), under a header of
// the quantities. A line never reaches the last column, so the terminal
// never wraps it and a redraw leaves nothing behind.
class LiveTable {
 public:
  LiveTable(std::ostream& out, int columns) : out_(out), columns_(columns < 20 ? 20 : columns) {}
  // `legend`: lines naming the channels, printed once above the header.
  void Row(const std::vector<std::string>& legend, const std::vector<LiveCell>& cells);

 private:
  void Put(const std::string& line);

  std::ostream& out_;
  int columns_;
  int form_ = 0;   // 0 until the first interval, then 1 one line, 2 a line per channel
  int drawn_ = 0;  // lines of the last interval, to go back over
};

}  // namespace zelmor::cli
