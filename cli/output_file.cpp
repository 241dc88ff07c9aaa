#include "cli/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "cli/cli_error.h"
#include "settings/regfile.h"

namespace zelmor::cli {
namespace {

// Pending temporary paths, reachable from a signal handler: fixed slots of
// plain characters, no allocation after registration.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
char g_pending[kSlots][kPathMax];
volatile sig_atomic_t g_used[kSlots];

int Register(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i]) {
      std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_used[slot] = 0;
}

volatile sig_atomic_t g_defer = 0;
volatile sig_atomic_t g_pending_signal = 0;

void OnSignal(int sig) {
  if (g_defer) {
    g_pending_signal = sig;
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) unlink(g_pending[i]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int SlotOf(const std::string& temp) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] && temp == g_pending[i]) return i;
  }
  return -1;
}

// Named temporaries carry the writer's process id, so that a later run can
// tell those of a run that was killed (no live process of that id) and
// remove them. Only this user's own regular files are touched.
std::string TempPrefix(const std::string& base) { return "." + base + ".tmp-"; }

void RemoveStaleTemporaries(const std::string& folder, const std::string& base) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const std::string prefix = TempPrefix(base);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '-' || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    const std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(path.c_str());
  }
  closedir(dir);
}

std::string RandomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string s;
  for (int i = 0; i < 8; ++i) s += kLetters[random() % (sizeof kLetters - 1)];
  return s;
}

}  // namespace

OutputFile::OutputFile(std::string target, std::string what)
    : target_(std::move(target)), what_(std::move(what)) {
  if (target_.empty()) throw CliError(what_ + ": the output path is empty");
  RefuseSettingsFile(target_, what_);
  if (target_.back() == '/') throw CliError(what_ + " " + target_ + ": names a folder, not a file");
  struct stat st;
  if (stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw CliError(what_ + " " + target_ + ": is a folder");
  }
  const std::string folder = FolderOf(target_), base = BaseOf(target_);
  // An anonymous file in the target's folder: it has no name until it is
  // whole, so a run killed by any signal, SIGKILL included, leaves nothing.
  // The mode is that of any other new file of this user (the umask applies).
  fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without anonymous files: a named temporary instead.
    RemoveStaleTemporaries(folder, base);
    std::string pattern = folder + "/" + TempPrefix(base) + std::to_string(getpid()) + "-XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ >= 0) {
      temp_ = pattern;
      Register(temp_);
      // mkstemp creates the file for its owner only.
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(fd_, 0666 & ~mask);
    }
  }
  if (fd_ < 0) {
    throw CliError(what_ + " " + target_ + ": cannot write here (" + std::strerror(errno) + ")");
  }
}

OutputFile::~OutputFile() { Discard(); }

// Gives the anonymous file a name beside the target; linkat cannot replace
// an existing file, so the name is a fresh one, renamed over the target next.
bool OutputFile::LinkIn() {
  const std::string stem = FolderOf(target_) + "/" + TempPrefix(BaseOf(target_)) + std::to_string(getpid()) + "-";
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + RandomSuffix();
    const int slot = Register(name);
    int rc = linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, the descriptor itself (this needs CAP_DAC_READ_SEARCH).
    if (rc != 0 && errno == ENOENT) rc = linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      temp_ = name;
      return true;
    }
    Unregister(slot);
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

void OutputFile::Commit() {
  if (done_) return;
  auto fail = [&](const char* doing) {
    const std::string reason = std::strerror(errno);
    Discard();
    throw CliError(what_ + " " + target_ + ": " + doing + " (" + reason + ")");
  };
  if (fsync(fd_) != 0) fail("writing failed");
  if (temp_.empty() && !LinkIn()) fail("cannot name the finished file");
  const int slot = SlotOf(temp_);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) fail("writing failed");
  if (rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot replace the file");
  Unregister(slot);
  done_ = true;
}

void OutputFile::Discard() {
  if (done_) return;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    const int slot = SlotOf(temp_);
    unlink(temp_.c_str());
    Unregister(slot);
  }
  done_ = true;
}

namespace {

// Where a path leads once every symbolic link on the way is followed and
// `.` and `..` are taken as the kernel takes them. A name that does not
// exist yet (or a link that leads nowhere yet) is the resolved folder plus
// the name a write there would create.
std::string Resolved(std::string path) {
  char real[PATH_MAX];
  // A bounded number of dangling links, as the kernel bounds them.
  for (int hops = 0; hops < 40; ++hops) {
    if (realpath(path.c_str(), real)) return real;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char link[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) break;
      const std::string to(link, static_cast<size_t>(n));
      path = to[0] == '/' ? to : FolderOf(path) + "/" + to;
      continue;
    }
    const std::string base = BaseOf(path);
    if (base == "." || base == ".." || !realpath(FolderOf(path).c_str(), real)) break;
    const std::string folder = real;
    return (folder == "/" ? "" : folder) + "/" + base;
  }
  std::error_code ec;
  return std::filesystem::absolute(path, ec).lexically_normal().string();
}

bool SameInode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void RefuseSettingsFile(const std::string& target, const std::string& what) {
  // Without a known settings file (no HOME, no ZELMOR_REGISTRY_FILE) there is
  // nothing to protect; the commands that need one say so themselves.
  const std::string settings = regfile::DefaultRegistryPath();
  if (settings.empty() || target.empty()) return;
  const std::string real = Resolved(settings), out = Resolved(target);
  // The settings writer's lock beside the file, and the names it gives each
  // new version in the same folder (".NAME.tmp", ".NAME.tmp-XXXXXXXX")
  // before renaming it over the file.
  const std::string lock = real + ".lock";
  const std::string temp_prefix = "." + BaseOf(real) + ".tmp";
  const char* role = nullptr;
  if (out == real || SameInode(target, settings)) {
    role = "is the settings file in use";
  } else if (out == lock || SameInode(target, lock)) {
    role = "is the lock file of the settings file in use";
  } else if (FolderOf(out) == FolderOf(real) && BaseOf(out).compare(0, temp_prefix.size(), temp_prefix) == 0) {
    role = "is a name the settings file in use takes while it is written";
  }
  if (role) throw CliError(what + " " + regfile::OneLine(target) + ": " + role + "; choose another name");
}

void InstallInterruptCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A write waiting for another process's lock on the settings gives up
  // when an interrupt arrives, instead of holding the command until it ends.
  regfile::SetLockWaitCancel(PendingInterrupt);
}

DeferInterrupts::DeferInterrupts() { g_defer = 1; }
DeferInterrupts::~DeferInterrupts() { g_defer = 0; }

int PendingInterrupt() { return g_pending_signal; }

void EndBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace zelmor::cli
