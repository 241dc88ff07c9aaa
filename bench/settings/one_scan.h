// The floor of a first read, for the store's benchmarks: a reader that keeps nothing.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zelmor::bench {

// Reads the whole file (open, fstat, one read, close), searches its bytes
// once for the name of the bench files' value Ch2P10 and gives the bytes
// of the text between its quotes.
inline size_t OneScanLookup(const std::string& path, bool utf16) {
  std::string needle = "\"Ch2P10\"=\"";
  if (utf16) {
    std::string wide;
    for (char c : needle) wide += std::string{c, '\0'};
    needle = wide;
  }
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) abort();
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
  const void* at = memmem(bytes.data(), bytes.size(), needle.data(), needle.size());
  if (!at) abort();
  const char* text = static_cast<const char*>(at) + needle.size();
  const void* end = memchr(text, '"', bytes.size() - static_cast<size_t>(text - bytes.data()));
  if (!end) abort();
  return static_cast<size_t>(static_cast<const char*>(end) - text);
}

}  // namespace zelmor::bench
