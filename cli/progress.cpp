// The progress bar and the live table.
#include "cli/progress.h"

#include <stdio.h>
#include <sys/ioctl.h>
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

namespace zelmor::cli {
namespace {

constexpr int kCellWidth = 10;

std::string Cell(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string GroupName(int group) { return group == -2 ? "marker" : std::to_string(group + 1); }

}  // namespace

int TerminalColumns(int fd) {
  struct winsize size {};
  if (isatty(fd) == 1 && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void LiveTable::Put(const std::string& line) {
  // The cursor may sit in the last column only after a character there,
  // where some terminals wrap at once: stop one short of it.
  const size_t room = static_cast<size_t>(columns_ - 1);
  out_ << "\r\033[K" << (line.size() > room ? line.substr(0, room) : line) << "\n";
}

void LiveTable::Row(const std::vector<std::string>& legend, const std::vector<LiveCell>& cells) {
  // The wide form first: every cell side by side, as the file timeline shows.
  std::vector<std::string> header, lines;
  {
    std::string head, row;
    for (const LiveCell& c : cells) {
      const std::string label = c.group == -1 ? c.label : GroupName(c.group) + ":" + c.label;
      const size_t width = std::max<size_t>(kCellWidth, label.size());
      head += (head.empty() ? "" : "  ") + Cell(label, width);
      row += (row.empty() ? "" : "  ") + Cell(c.text, width);
    }
    // The form chosen at the first interval stays, so that a redraw always
    // goes back over as many lines as it drew.
    if (form_ == 0) form_ = static_cast<int>(row.size()) < columns_ ? 1 : 2;
    if (form_ == 1) {
      header = {head};
      lines = {row};
    }
  }
  if (lines.empty()) {
    // One line per channel: the interval's cells lead each line, then the
    // group, then its quantities under the union of the groups' labels.
    std::vector<std::string> labels;
    std::vector<int> groups;
    for (const LiveCell& c : cells) {
      if (c.group == -1) continue;
      if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) labels.push_back(c.label);
      if (std::find(groups.begin(), groups.end(), c.group) == groups.end()) groups.push_back(c.group);
    }
    std::string head, lead;
    for (const LiveCell& c : cells) {
      if (c.group != -1) continue;
      const size_t width = std::max<size_t>(kCellWidth, c.label.size());
      head += Cell(c.label, width) + "  ";
      lead += Cell(c.text, width) + "  ";
    }
    head += Cell("ch", 6);
    for (const std::string& l : labels) head += "  " + Cell(l, std::max<size_t>(kCellWidth, l.size()));
    header = {head};
    for (int g : groups) {
      std::string line = lead + Cell(GroupName(g), 6);
      for (const std::string& l : labels) {
        std::string text = "";
        for (const LiveCell& c : cells) {
          if (c.group == g && c.label == l) text = c.text;
        }
        line += "  " + Cell(text, std::max<size_t>(kCellWidth, l.size()));
      }
      lines.push_back(line);
    }
  }
  if (drawn_ == 0) {
    for (const std::string& l : legend) Put(l);
    for (const std::string& h : header) Put(h);
  } else {
    out_ << "\033[" << drawn_ << "A";
  }
  for (const std::string& l : lines) Put(l);
  drawn_ = static_cast<int>(lines.size());
  out_.flush();
}

}  // namespace zelmor::cli
