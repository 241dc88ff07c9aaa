// Input files are opened without blocking and checked on the open descriptor,
// so a FIFO swapped in after a check cannot hang the command.
#include "cli/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli_error.h"

namespace zelmor::cli {
namespace {

std::string WhatItIs(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

// Returns a descriptor that the caller must close; on each failure after the open, it is closed
// here before the throw.
int OpenInputFile(const std::string& path, const std::string& kind) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) throw CliError(path + ": no such file");
    throw CliError(path + ": cannot read (" + std::strerror(errno) + ")");
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // The text is copied before close, which may change errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    throw CliError(path + ": cannot read (" + reason + ")");
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    if (S_ISDIR(st.st_mode)) throw CliError(path + ": is a folder, not " + kind);
    throw CliError(path + ": is " + WhatItIs(st.st_mode) + ", not " + kind);
  }
  // The flag was needed only for the open; clearing it hands the caller an ordinary blocking
  // descriptor.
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
