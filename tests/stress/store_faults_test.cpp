// The stand-in registry file under the faults a host machine sees: writer
// processes killed with SIGKILL at any moment while another process reads,
// several processes writing at once, a file large enough that writers queue,
// and a process that holds the lock for long. Whatever happens, the file parses,
// and it holds every write that had returned (a write cut off by the kill may
// or may not have landed, nothing else may be missing).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::ScopedRegistryFile;
using zelmor::testing::WriteFileBytes;

constexpr int kSlots = 3;         // writer processes per round, at most
constexpr int kNamesPerSlot = 6;  // each writer cycles over its own names

std::u16string Name(int slot, int index) {
  std::u16string name = u"K";
  name += static_cast<char16_t>(u'0' + slot);
  name += u'_';
  name += static_cast<char16_t>(u'A' + index);
  return name;
}

std::u16string Decimal(long long v) {
  std::u16string s;
  for (char c : std::to_string(v)) s.push_back(static_cast<char16_t>(c));
  return s;
}

std::u16string Read(const char16_t* key, const std::u16string& name) {
  SettingText t = ReadSetting(key, name.c_str(), u"none");
  return std::u16string(t.data(), t.length());
}

// Files beside the registry file other than itself, its lock and this test's own.
size_t Leftovers(const std::string& path) {
  size_t n = 0;
  const std::filesystem::path p(path);
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename();
    n += name != p.filename() && name != p.filename().string() + ".lock" && name.find(".stderr") == std::string::npos;
  }
  return n;
}

// A valid UTF-8 settings file of about `bytes` bytes: keys of 100 values of
// the host's kind, beside the keys the writers use.
std::string LargeFile(size_t bytes) {
  std::string out = "Windows Registry Editor Version 5.00\n";
  for (int key = 0; out.size() < bytes; ++key) {
    out += "\n[HKEY_CURRENT_USER\\Software\\Filler\\K" + std::to_string(key) + "]\n";
    for (int v = 0; v < 100; ++v) out += "\"Value" + std::to_string(v) + "\"=\"1234,5678 of forty characters or so\"\n";
  }
  return out;
}

// What a writer reports through its pipe, one record per write(2) so records
// from several writers never interleave.
struct Record {
  int32_t slot;
  int32_t index;
  int64_t seq;
  int32_t returned;  // 0: about to write, 1: the write returned
  int32_t pad;
};
static_assert(sizeof(Record) < PIPE_BUF);

// Writes until killed, or `count` values when count > 0 and then exits.
[[noreturn]] void Writer(int slot, int64_t firstSeq, int fd, int count = 0) {
  for (int64_t i = 0; count <= 0 || i < count; ++i) {
    const int index = static_cast<int>(i % kNamesPerSlot);
    const int64_t seq = firstSeq + i;
    Record r{slot, index, seq, 0, 0};
    if (write(fd, &r, sizeof r) != sizeof r) _exit(2);
    WriteSetting(kSnapshotKey, Name(slot, index).c_str(), Decimal(seq).c_str());
    r.returned = 1;
    if (write(fd, &r, sizeof r) != sizeof r) _exit(2);
  }
  _exit(0);
}

// Reads until its stop pipe closes. Exit status: 0 when every parse of the
// file succeeded and every value read was a writer's text or the default.
[[noreturn]] void Reader(const std::string& path, int stopFd, int reportFd) {
  long long reads = 0, bad = 0;
  std::mt19937 rng(7);
  for (;;) {
    pollfd p{stopFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) break;
    regfile::Document doc;
    std::string error;
    if (!regfile::LoadFile(path, &doc, &error)) {
      ++bad;
      fprintf(stderr, "reader: the file does not parse: %s\n", error.c_str());
    }
    const std::u16string v = Read(kSnapshotKey, Name(rng() % kSlots, rng() % kNamesPerSlot));
    bool digits = !v.empty();
    for (char16_t c : v) digits = digits && c >= u'0' && c <= u'9';
    if (v != u"none" && !digits) ++bad;
    if (Read(kDacKey, u"Stable") != u"42") ++bad;
    ++reads;
  }
  if (write(reportFd, &reads, sizeof reads) != sizeof reads) _exit(3);
  _exit(bad == 0 ? 0 : 1);
}

// One way of running writers against the file: how many rounds, and whether
// the writers are killed (each at a random moment within killWindowUs) or
// write `writes` values each and end.
struct Setting {
  int rounds;
  long killWindowUs;  // 0: no kills
  int writes;         // per writer, without kills
};

struct Tally {
  long long kills = 0, returned = 0, cutOff = 0, cutOffLanded = 0, lost = 0;
};

// Runs the rounds and checks after each that every name holds its latest
// returned write (or the write a kill cut off). `settled`: per name, the
// value the file must hold unless a later write changed it.
void RunRounds(const std::string& path, const Setting& setting, std::mt19937& rng, int64_t& nextSeq,
               std::map<std::u16string, std::u16string>& settled, Tally& tally) {
  for (int round = 0; round < setting.rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int writers = 1 + static_cast<int>(rng() % kSlots);
    std::vector<pid_t> pids;
    for (int slot = 0; slot < writers; ++slot) {
      const int64_t first = nextSeq;
      nextSeq += 1000000;
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        Writer(slot, first, fds[1], setting.killWindowUs ? 0 : setting.writes);
      }
      pids.push_back(pid);
    }
    close(fds[1]);
    // Kill each writer at its own random moment: before its first write, in
    // the middle of one, or after many.
    if (setting.killWindowUs) {
      for (pid_t pid : pids) {
        const long delayUs = static_cast<long>(rng() % static_cast<unsigned long>(setting.killWindowUs));
        timespec ts{delayUs / 1000000, (delayUs % 1000000) * 1000};
        nanosleep(&ts, nullptr);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ++tally.kills;
      }
    }
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (setting.killWindowUs)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a writer ended otherwise";
      else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    // Latest returned write and the write cut off, per name.
    std::map<std::u16string, int64_t> lastReturned, inFlight;
    Record r;
    ssize_t got;
    while ((got = read(fds[0], &r, sizeof r)) == static_cast<ssize_t>(sizeof r)) {
      const std::u16string name = Name(r.slot, r.index);
      if (r.returned) {
        lastReturned[name] = r.seq;
        inFlight.erase(name);
        ++tally.returned;
      } else {
        inFlight[name] = r.seq;
      }
    }
    close(fds[0]);
    ASSERT_EQ(got, 0) << "a torn record in the writers' pipe";

    regfile::Document doc;
    std::string error;
    ASSERT_TRUE(regfile::LoadFile(path, &doc, &error)) << "round " << round << ": " << error;
    for (int slot = 0; slot < kSlots; ++slot) {
      for (int index = 0; index < kNamesPerSlot; ++index) {
        const std::u16string name = Name(slot, index);
        const std::u16string now = Read(kSnapshotKey, name);
        std::u16string expected = settled.count(name) ? settled[name] : u"none";
        if (lastReturned.count(name)) expected = Decimal(lastReturned[name]);
        bool ok = now == expected;
        if (inFlight.count(name)) {
          ++tally.cutOff;
          if (now == Decimal(inFlight[name])) {
            ok = true;
            ++tally.cutOffLanded;
          }
        }
        if (!ok) {
          ++tally.lost;
          ADD_FAILURE() << "round " << round << ": value K" << slot << "_"
                        << static_cast<char>('A' + index) << " lost a returned write";
        }
        settled[name] = now;
      }
    }
    EXPECT_EQ(Read(kDacKey, u"Stable"), u"42");
  }
}

TEST(StoreFaults, KilledWritersLoseNoReturnedWrite) {
  ScopedRegistryFile file;
  WriteSetting(kDacKey, u"Stable", u"42");
  const char* env = getenv("ZELMOR_STRESS_ROUNDS");
  const int rounds = env ? atoi(env) : 60;

  int stop[2], report[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(stop[1]);
    close(report[0]);
    Reader(file.path(), stop[0], report[1]);
  }
  close(stop[0]);
  close(report[1]);

  std::map<std::u16string, std::u16string> settled;
  std::mt19937 rng(20261222);
  int64_t nextSeq = 1;
  Tally tally;
  RunRounds(file.path(), {rounds, 40000, 0}, rng, nextSeq, settled, tally);

  close(stop[1]);
  long long reads = 0;
  EXPECT_EQ(read(report[0], &reads, sizeof reads), static_cast<ssize_t>(sizeof reads));
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the reader saw a file that did not parse or a value no writer wrote";
  EXPECT_EQ(tally.lost, 0);

  const size_t leftovers = Leftovers(file.path());
  // A killed writer may leave its temporary file, but the next writer reuses
  // it: kills must not pile copies of the registry up beside it.
  EXPECT_LE(leftovers, 1u);
  printf("stand-in under SIGKILL: %d rounds, %lld writers killed, %lld writes returned, "
         "%lld cut off (%lld of them landed), %lld reads beside them, %zu temporary files left, "
         "%lld values lost\n",
         rounds, tally.kills, tally.returned, tally.cutOff, tally.cutOffLanded, reads, leftovers, tally.lost);
  RecordProperty("kills", static_cast<int>(tally.kills));
  RecordProperty("lost", static_cast<int>(tally.lost));
}

// A settings file of megabytes, where one write takes long enough that
// writers queue for the lock: none gives up, with kills or without.
TEST(StoreFaults, WritersOnALargeFileLoseNoReturnedWrite) {
  ScopedRegistryFile file;
  WriteFileBytes(file.path(), LargeFile(6 << 20));
  WriteSetting(kDacKey, u"Stable", u"42");
  std::map<std::u16string, std::u16string> settled;
  std::mt19937 rng(20261224);
  int64_t nextSeq = 1;
  const struct {
    const char* label;
    Setting setting;
  } settings[] = {
      {"no kills", {3, 0, 4}},
      {"kills within 1.5 s", {6, 1500000, 0}},
  };
  for (const auto& s : settings) {
    Tally tally;
    RunRounds(file.path(), s.setting, rng, nextSeq, settled, tally);
    EXPECT_EQ(tally.lost, 0) << s.label;
    printf("stand-in on a %zu-byte file, %s: %lld writes returned, %lld writers killed, %lld cut off "
           "(%lld landed), %lld returned writes lost\n",
           zelmor::testing::ReadFileBytes(file.path()).size(), s.label, tally.returned, tally.kills,
           tally.cutOff, tally.cutOffLanded, tally.lost);
  }
  EXPECT_LE(Leftovers(file.path()), 1u);
}

// A process holds the lock longer than writers once waited (5 s) and is then
// killed: the waiting write lands once the lock dies with its holder, after
// one line on standard error saying what it waits for.
TEST(StoreFaults, WriteWaitsOutALongLockHolder) {
  ScopedRegistryFile file;
  WriteSetting(kDacKey, u"Stable", u"42");
  constexpr int kHoldSeconds = 6;
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open((file.path() + ".lock").c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    if (write(held[1], "x", 1) != 1) _exit(2);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  const std::string errors = file.path() + ".stderr";
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) < 0) _exit(2);
    WriteSetting(kSnapshotKey, u"AfterTheWait", u"7");
    _exit(0);
  }
  sleep(kHoldSeconds);
  EXPECT_EQ(Read(kSnapshotKey, u"AfterTheWait"), u"none") << "written while the lock was held";
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const long long lost = Read(kSnapshotKey, u"AfterTheWait") != u"7";
  EXPECT_EQ(lost, 0);
  const std::string notice = zelmor::testing::ReadFileBytes(errors);
  EXPECT_NE(notice.find("waiting for " + file.path() + ".lock"), std::string::npos) << notice;
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
  const double waited = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
  EXPECT_GE(waited, kHoldSeconds);
  printf("stand-in behind a lock held %d s: the write landed after %.2f s, %lld returned writes lost\n",
         kHoldSeconds, waited, lost);
}

// Four processes start writing at the same moment, two into each of two keys,
// each its own values: afterwards every value is there.
TEST(StoreFaults, ConcurrentWritersLoseNeither) {
  ScopedRegistryFile file;
  constexpr int kProcesses = 4;
  constexpr int kValues = 60;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);  // released when the parent closes the pipe
      const char16_t* key = p % 2 ? kSnapshotKey : kHarmonicsKey;
      for (int i = 0; i < kValues; ++i) {
        const std::u16string name = u"P" + Decimal(p) + u"_" + Decimal(i);
        WriteSetting(key, name.c_str(), Decimal(1000 * p + i).c_str());
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int missing = 0;
  for (int p = 0; p < kProcesses; ++p) {
    const char16_t* key = p % 2 ? kSnapshotKey : kHarmonicsKey;
    for (int i = 0; i < kValues; ++i)
      missing += Read(key, u"P" + Decimal(p) + u"_" + Decimal(i)) != Decimal(1000 * p + i);
  }
  EXPECT_EQ(missing, 0);
  printf("stand-in with %d concurrent writers: %d values written, %d lost\n", kProcesses,
         kProcesses * kValues, missing);
}

}  // namespace
}  // namespace zelmor::settings
