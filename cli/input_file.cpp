// Input files are opened without blocking and checked on the open descriptor,
// so a FIFO swapped in after a check cannot hang the command.
#include "cli/input_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli/cli_error.h"

namespace zelmor::cli {
namespace {

std::string WhatItIs(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Standard input as a file: a regular file is read in place, anything else
// (a pipe, a socket) is read to its end into an anonymous file in $TMPDIR
// (else /tmp), so that the readers can seek. Taken once, under a lock: the
// files of a batch are opened from several threads.
std::mutex g_stdin_lock;
int g_stdin_fd = -1;

int StandardInput() {
  std::lock_guard<std::mutex> hold(g_stdin_lock);
  if (g_stdin_fd >= 0) return g_stdin_fd;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) throw CliError(std::string("-: cannot read standard input (") + std::strerror(errno) + ")");
  if (S_ISDIR(st.st_mode)) throw CliError("-: standard input is a folder");
  if (S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) return g_stdin_fd = STDIN_FILENO;
  if (isatty(STDIN_FILENO) == 1) throw CliError("-: standard input is a terminal; pipe a recording in or name a file");
  const char* env = getenv("TMPDIR");
  const std::string folder = env && *env ? env : "/tmp";
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = folder + "/.zelmor-stdin-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) throw CliError("-: no temporary file to hold standard input in " + folder + " (" + std::strerror(errno) + ")");
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    const char* fault = n < 0 ? "cannot read standard input" : nullptr;
    for (ssize_t done = 0; !fault && done < n;) {
      const ssize_t w = write(fd, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        fault = "cannot hold standard input";
        break;
      }
      done += w;
    }
    if (fault) {
      const std::string reason = std::strerror(errno);
      close(fd);
      throw CliError(std::string("-: ") + fault + " (" + reason + ")");
    }
    if (n == 0) break;
  }
  return g_stdin_fd = fd;
}

// A descriptor of its own on standard input's file, at its start: through
// /proc a fresh open, else a duplicate (which shares the position; the
// readers then take turns, as they do).
int OpenStandardInput() {
  const int held = StandardInput();
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", held);
  int fd = open(proc, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) throw CliError(std::string("-: cannot read standard input (") + std::strerror(errno) + ")");
  return fd;
}

}  // namespace

int OpenInputFile(const std::string& path, const std::string& kind) {
  if (path == "-") return OpenStandardInput();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) throw CliError(path + ": no such file");
    throw CliError(path + ": cannot read (" + std::strerror(errno) + ")");
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const std::string reason = std::strerror(errno);
    close(fd);
    throw CliError(path + ": cannot read (" + reason + ")");
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    if (S_ISDIR(st.st_mode)) throw CliError(path + ": is a folder, not " + kind);
    throw CliError(path + ": is " + WhatItIs(st.st_mode) + ", not " + kind);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The limit is applied to the bytes actually read, not to the size reported at opening, so a file
// that grows meanwhile is still bounded. A file of exactly max_bytes is accepted, and an empty one
// gives an empty string.
std::string ReadInputFile(const std::string& path, const std::string& kind, int64_t max_bytes) {
  const int fd = OpenInputFile(path, kind);
  std::string text;
  char chunk[1 << 14];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A signal that arrives before any data is read is no error, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      throw CliError(path + ": cannot read (" + reason + ")");
    }
    if (n == 0) break;
    if (static_cast<int64_t>(text.size()) + n > max_bytes) {
      close(fd);
      // The shift turns bytes into whole MiB: 16777216 becomes 16.
      throw CliError(path + ": larger than " + std::to_string(max_bytes >> 20) + " MiB, too large for " + kind);
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace zelmor::cli
