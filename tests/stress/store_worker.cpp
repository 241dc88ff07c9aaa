// One process of the store's linearity runs: writes its own value and reads
// every other process's, checking each against what the others have
// published as returned, through a board of counters shared by mapping.
//
//   store_worker BOARD INDEX PROCESSES OPERATIONS [read-only]
//   store_worker --probe FILE OUT   (which stat entry points the frozen shim covers)
//
// The registry file comes from ZELMOR_REGISTRY_FILE as in the library.
// Exit status 0 when it ran; its findings go into its row of the board.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/stress/store_board.h"

namespace {

using zelmor::stress::Board;

std::u16string Text(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A process's value name, and its values: all of one length, so that the
// file's size never tells two versions apart.
std::u16string NameOf(int index) { return Text("W" + std::to_string(index)); }
std::u16string ValueOf(int64_t seq) {
  char digits[32];
  snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(seq));
  return Text(digits);
}

// The value read, 0 for none or anything that is not a value of this run.
int64_t ReadValue(int index) {
  const zelmor::settings::SettingText t =
      zelmor::settings::ReadSetting(zelmor::settings::kSnapshotKey, NameOf(index).c_str(), u"");
  if (t.length() == 0 || t.length() > 18) return 0;
  int64_t v = 0;
  for (size_t i = 0; i < t.length(); ++i) {
    if (t.data()[i] < u'0' || t.data()[i] > u'9') return 0;
    v = v * 10 + (t.data()[i] - u'0');
  }
  return v;
}

// Names every entry point that reports the shim's inode (or, for the C++
// library, its time) for `file` into `out`.
int Probe(const char* file, const char* out) {
  constexpr ino_t kFrozen = 424242;
  std::string seen;
  struct stat st;
  if (stat(file, &st) == 0 && st.st_ino == kFrozen) seen += "stat ";
  if (lstat(file, &st) == 0 && st.st_ino == kFrozen) seen += "lstat ";
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_ino == kFrozen) seen += "fstat ";
  if (fd >= 0) close(fd);
  if (fstatat(AT_FDCWD, file, &st, 0) == 0 && st.st_ino == kFrozen) seen += "fstatat ";
  struct statx sx;
  if (statx(AT_FDCWD, file, 0, STATX_BASIC_STATS, &sx) == 0 && sx.stx_ino == kFrozen) seen += "statx ";
  const auto time = std::filesystem::last_write_time(file).time_since_epoch();
  const auto frozen = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  if (time == frozen.time_since_epoch()) seen += "filesystem:frozen";
  seen += "\n";
  const int o = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (o < 0 || write(o, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size())) return 2;
  close(o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--probe") == 0) return Probe(argv[2], argv[3]);
  if (argc < 5) {
    fprintf(stderr, "usage: store_worker BOARD INDEX PROCESSES OPERATIONS [read-only]\n");
    return 2;
  }
  const int index = atoi(argv[2]);
  const int processes = atoi(argv[3]);
  const int operations = atoi(argv[4]);
  const bool readOnly = argc > 5 && strcmp(argv[5], "read-only") == 0;
  if (index < 0 || index >= zelmor::stress::kMaxProcesses || processes < 1 ||
      processes > zelmor::stress::kMaxProcesses || operations < 0)
    return 2;
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  void* map = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 2;
  Board& board = *static_cast<Board*>(map);
  zelmor::stress::Findings& mine = board.findings[index];

  board.ready.fetch_add(1);
  while (board.ready.load() < processes) usleep(100);

  std::vector<int64_t> seen(processes, 0);
  int64_t written = 0;
  for (int op = 1; op <= operations; ++op) {
    if (!readOnly) {
      // Nobody else writes this name: what this process stored last must still be there.
      if (ReadValue(index) != written) mine.undone.fetch_add(1);
      written = op;
      zelmor::settings::WriteSetting(zelmor::settings::kSnapshotKey, NameOf(index).c_str(), ValueOf(op).c_str());
      board.published[index].store(op);
    }
    for (int other = 0; other < processes; ++other) {
      if (other == index) continue;
      // Published before this read began: the read must show it or later.
      const int64_t returned = board.published[other].load();
      const int64_t v = ReadValue(other);
      if (v < returned) mine.stale.fetch_add(1);
      if (v < seen[other]) mine.backwards.fetch_add(1);
      if (v > seen[other]) seen[other] = v;
    }
    mine.operations.fetch_add(1);
  }
  if (!readOnly && ReadValue(index) != written) mine.undone.fetch_add(1);
  return 0;
}
