// Processes writing and reading one settings file where the file system
// cannot tell its versions apart: inode numbers reused at once, times that
// repeat (whole-second or coarse file systems) or, under a preloaded shim,
// never move at all. No returned write may be undone by another process's
// write, and no read may show a value older than one already returned or
// already seen.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/stress/mounted_fs.h"
#include "tests/stress/store_board.h"
#include "tests/support/testing.h"

extern char** environ;

namespace zelmor::stress {
namespace {

// Sums over the workers of one run. ran stays false on an early return, so a caller must check it
// before it reads zero counts as a pass.
struct Totals {
  long long operations = 0, undone = 0, stale = 0, backwards = 0, finalMissing = 0;
  bool ran = false;
};

// The folder must already exist. Writers plus readers may not exceed kMaxProcesses, since the
// board has one slot per process; the defaults use 3 + 1 = 4 of 16.
struct Workload {
  std::string folder;
  int writers = 3;
  int readers = 1;
  int operations = 300;
  bool frozen = false;
};

// The worker's environment: this one, with the registry file and, when
// frozen, the shim (which must not trip the sanitizer's link-order check).
std::vector<std::string> WorkerEnvironment(const std::string& file, bool frozen) {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited values of these names are dropped, so the entries added below are the only ones
    // and an unfrozen worker runs without a preloaded library.
    if (entry.rfind("ZELMOR_REGISTRY_FILE=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0 ||
        entry.rfind("ZELMOR_FROZEN_FILE=", 0) == 0)
      continue;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      // The option is appended so that the caller's own stay in force: ASAN_OPTIONS=detect_leaks=0
      // becomes ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0.
      asan = entry + ":verify_asan_link_order=0";
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("ZELMOR_REGISTRY_FILE=" + file);
  if (frozen) {
    env.push_back(std::string("LD_PRELOAD=") + ZELMOR_FROZEN_SHIM);
    env.push_back("ZELMOR_FROZEN_FILE=" + file);
    env.push_back(asan);
  }
  return env;
}

// Starts args[0], which must be a path because PATH is not searched, and returns its process id,
// or -1 on failure. The pointer arrays borrow the strings of args and env, which outlive the call.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // posix_spawn finds the end of both arrays by a null pointer.
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits for every worker, killing them all once `seconds` have passed.
bool WaitAll(std::vector<pid_t>& pids, int seconds) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool clean = true;
  size_t left = pids.size();
  while (left > 0) {
    for (pid_t& pid : pids) {
      // Zero marks a worker already reaped, so that its id, which the system may reuse, is neither
      // waited for nor killed.
      if (pid <= 0) continue;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid = 0;
        --left;
      }
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared, so with a limit of 240 the kill comes when the difference
    // reaches 241, up to a second late.
    if (left > 0 && now.tv_sec - start.tv_sec > seconds) {
      for (pid_t pid : pids)
        if (pid > 0) kill(pid, SIGKILL);
      // All are killed before the first blocking wait, and each is reaped so that no zombie
      // remains.
      for (pid_t& pid : pids)
        if (pid > 0) waitpid(pid, nullptr, 0), pid = 0;
      ADD_FAILURE() << "the workers did not end within " << seconds << " s";
      return false;
    }
    if (left > 0) usleep(2000);
  }
  return clean;
}

Totals RunWorkers(const Workload& run) {
  Totals totals;
  const std::string file = run.folder + "/registry.reg";
  const std::string boardPath = run.folder + "/board";
  const int fd = open(boardPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Growing the emptied file fills it with zero bytes, which is how every counter of the board
  // starts at 0.
  if (fd < 0 || ftruncate(fd, sizeof(Board)) != 0) {
    ADD_FAILURE() << "cannot make the board in " << run.folder;
    if (fd >= 0) close(fd);
    return totals;
  }
  void* map = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (map == MAP_FAILED) {
    ADD_FAILURE() << "cannot map the board";
    return totals;
  }
  const Board& board = *static_cast<const Board*>(map);
  const int processes = run.writers + run.readers;
  const std::vector<std::string> env = WorkerEnvironment(file, run.frozen);
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) {
    std::vector<std::string> args = {ZELMOR_STORE_WORKER, boardPath, std::to_string(i), std::to_string(processes),
                                     std::to_string(run.operations)};
    // Writers take the indices from 0 and readers those after them: by default 0 to 2 write and 3
    // only reads. The final check relies on this when it looks for W0 to W2.
    if (i >= run.writers) args.push_back("read-only");
    const pid_t pid = Spawn(args, env);
    if (pid < 0) ADD_FAILURE() << "cannot start " << ZELMOR_STORE_WORKER;
    else pids.push_back(pid);
  }
  // WaitAll comes first so that the started workers are reaped even when another could not start;
  // the size check then still fails the run.
  totals.ran = WaitAll(pids, 240) && static_cast<int>(pids.size()) == processes;
  EXPECT_TRUE(totals.ran) << "a worker failed";
  for (int i = 0; i < processes; ++i) {
    totals.operations += board.findings[i].operations.load();
    totals.undone += board.findings[i].undone.load();
    totals.stale += board.findings[i].stale.load();
    totals.backwards += board.findings[i].backwards.load();
  }
  // The file holds every writer's last value, read afresh by this process.
  zelmor::testing::ScopedRegistryFile scoped;  // restores the variable afterwards
  setenv("ZELMOR_REGISTRY_FILE", file.c_str(), 1);
  for (int i = 0; i < run.writers; ++i) {
    char expected[32];
    // The last value is the operation count padded to nine digits, so 300 is expected as
    // 000000300, compared as text.
    snprintf(expected, sizeof expected, "%09d", run.operations);
    const std::u16string name = u"W" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    // The empty default differs from any expected text, so an absent value counts as missing.
    const settings::SettingText t = settings::ReadSetting(settings::kSnapshotKey, name.c_str(), u"");
    totals.finalMissing += std::u16string(t.data(), t.length()) != std::u16string(expected, expected + strlen(expected));
  }
  munmap(map, sizeof(Board));
  return totals;
}

// These checks do not stop the test, so all four counts are judged and the summary line is printed
// even after a failure.
void ExpectClean(const Totals& t, const std::string& label) {
  EXPECT_EQ(t.undone, 0) << label << ": returned writes undone by another process";
  EXPECT_EQ(t.stale, 0) << label << ": reads older than a returned write";
  EXPECT_EQ(t.backwards, 0) << label << ": reads going back to an older value";
  EXPECT_EQ(t.finalMissing, 0) << label << ": last writes missing from the file";
  printf("%s: %lld operations, %lld returned writes undone, %lld stale reads, %lld reads going back, "
         "%lld last writes missing\n",
         label.c_str(), t.operations, t.undone, t.stale, t.backwards, t.finalMissing);
}

// The shim reports its fixed inode through every entry point the library
// and the C++ runtime may call; without that the frozen run proves nothing.
TEST(StoreVersions, ShimFreezesEveryStatEntryPoint) {
  const std::string folder = zelmor::testing::MakeTempDir("frozen-probe");
  const std::string file = folder + "/registry.reg";
  zelmor::testing::WriteFileBytes(file, "x");
  const std::string out = folder + "/probe";
  std::vector<std::string> env = WorkerEnvironment(file, true);
  std::vector<pid_t> pids = {Spawn({ZELMOR_STORE_WORKER, "--probe", file, out}, env)};
  // WaitAll skips an id of -1 but still counts it as running, so a failed start would otherwise
  // last until the time limit.
  ASSERT_GT(pids[0], 0);
  ASSERT_TRUE(WaitAll(pids, 60));
  EXPECT_EQ(zelmor::testing::ReadFileBytes(out), "stat lstat fstat fstatat statx filesystem:frozen\n");
}

TEST(StoreVersions, FrozenInodeAndTimesUndoNoWriteAndServeNoStaleRead) {
  Workload run;
  run.folder = zelmor::testing::MakeTempDir("frozen");
  run.frozen = true;
  const Totals t = RunWorkers(run);
  ASSERT_TRUE(t.ran);
  ExpectClean(t, "frozen inode and times");
}

class StoreVersionsOn : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreVersionsOn, FileSystemUndoesNoWriteAndServesNoStaleRead) {
  // Declared before the run so that it is unmounted last, when the workers have ended and the
  // board, which lies on this file system, is unmapped.
  ScopedMount mount(GetParam(), 32);
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  Workload run;
  run.folder = mount.folder();
  const Totals t = RunWorkers(run);
  ASSERT_TRUE(t.ran);
  ExpectClean(t, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreVersionsOn, ::testing::Values("ext2", "ext4-128", "ext4", "tmpfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so ext4-128
                           // becomes ext4_128.
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zelmor::stress
