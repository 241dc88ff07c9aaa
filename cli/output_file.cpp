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
#include <iostream>
#include <random>

#include <ext/stdio_sync_filebuf.h>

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

// Standard output. printf and std::cout share one stdio stream whose
// writes land here, so the first failure is kept with its errno (stdio
// itself keeps only a flag, and errno is long overwritten by the time the
// command looks). Once a failure is seen nothing more is written: a later
// write that succeeds would leave a hole in the middle of the output.
int g_text_fd = STDOUT_FILENO;  // the command's text; standard error once an output file is "-"
int g_stdout_errno = 0;
bool g_stdout_claimed = false;
bool g_stdout_guarded = false;

ssize_t WriteText(void*, const char* bytes, size_t size) {
  if (g_text_fd == STDOUT_FILENO && g_stdout_errno) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(g_text_fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Standard error is best effort: its failure is no failure of the run.
      if (g_text_fd != STDOUT_FILENO) return static_cast<ssize_t>(size);
      g_stdout_errno = n < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

std::string StdoutFault() { return std::string("standard output: writing failed (") + std::strerror(g_stdout_errno) + ")"; }

// Standard output becomes the data's alone; what the command prints from
// now on goes to standard error.
void ClaimStandardOutput(const std::string& what) {
  if (g_stdout_claimed) throw CliError(what + " -: standard output already carries another output; name a file");
  if (isatty(STDOUT_FILENO) == 1) {
    throw CliError(what + " -: standard output is a terminal; redirect it or name a file");
  }
  CheckStandardOutput();
  g_stdout_claimed = true;
  g_text_fd = STDERR_FILENO;
}

// An anonymous file for what goes to standard output, in $TMPDIR (else
// /tmp); opened for reading too, to be copied out.
int StandardOutputTemporary() {
  const char* env = getenv("TMPDIR");
  const std::string folder = env && *env ? env : "/tmp";
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = folder + "/.zelmor-stdout-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    // Nameless at once: the descriptor is all that is needed.
    if (fd >= 0) unlink(pattern.c_str());
  }
  return fd;
}

}  // namespace

void GuardStandardOutput() {
  if (g_stdout_guarded) return;
  g_stdout_guarded = true;
  signal(SIGPIPE, SIG_IGN);
  cookie_io_functions_t io{};
  io.write = WriteText;
  FILE* text = fopencookie(nullptr, "w", io);
  if (!text) return;  // the plain stream then: unchecked, but working
  // The buffering stdio gives a descriptor of that kind.
  setvbuf(text, nullptr, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, BUFSIZ);
  fflush(stdout);
  stdout = text;
  // std::cout writes through stdio (sync_with_stdio); it is pointed at the
  // new stream so that both keep their order. The buffer is never freed:
  // std::cout is flushed after every static object is destroyed.
  std::cout.rdbuf(new __gnu_cxx::stdio_sync_filebuf<char>(text));
}

void CheckStandardOutput() {
  std::cout.flush();
  fflush(stdout);
  if (g_stdout_errno) throw CliError(StdoutFault());
}

void CheckOutput(std::ostream& out) {
  if (&out == &std::cout) return CheckStandardOutput();
  out.flush();
  if (!out) throw CliError("writing the output failed");
}

void FinishStandardOutput() {
  CheckStandardOutput();
  // Some file systems report a failed write only when the file is closed.
  // A descriptor that was never open (the command started with standard
  // output closed) is no failure when nothing was written to it.
  if (close(STDOUT_FILENO) != 0 && errno != EINTR && errno != EBADF) {
    g_stdout_errno = errno;
    throw CliError(StdoutFault());
  }
}

OutputFile::OutputFile(std::string target, std::string what)
    : target_(std::move(target)), what_(std::move(what)) {
  if (target_.empty()) throw CliError(what_ + ": the output path is empty");
  if (IsStandardStream(target_)) {
    ClaimStandardOutput(what_);
    to_stdout_ = true;
    fd_ = StandardOutputTemporary();
    if (fd_ < 0) throw CliError(what_ + " -: no temporary file for standard output (" + std::strerror(errno) + ")");
    return;
  }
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
  if (to_stdout_) {
    CopyToStandardOutput();
    close(fd_);
    fd_ = -1;
    done_ = true;
    return;
  }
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

void OutputFile::CopyToStandardOutput() {
  auto fail = [&](const char* doing) {
    const std::string reason = std::strerror(errno);
    Discard();
    throw CliError(what_ + " -: " + doing + " (" + reason + ")");
  };
  if (lseek(fd_, 0, SEEK_SET) != 0) fail("cannot read back the temporary file");
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read back the temporary file");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(STDOUT_FILENO, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        fail("writing to standard output failed");
      }
      done += w;
    }
  }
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
  if (settings.empty() || target.empty() || IsStandardStream(target)) return;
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
