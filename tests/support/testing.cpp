/*
 * Helpers for tests on a POSIX host: bitwise comparison, whole-file byte access, and per-call
 * temporary folders, which also hold the file that the registry variable is pointed at.
 */
#include "tests/support/testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zelmor::testing {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string MakeTempDir(const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* base = getenv("ZELMOR_TEST_TMP");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path().string();
  // The process id separates concurrent test processes and the counter separates calls within one:
  // stem "registry" in process 812 gives registry-812-0, then registry-812-1.
  std::filesystem::path dir =
      root / (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Process ids get reused, so a folder left by an earlier run may bear this name.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

ScopedRegistryFile::ScopedRegistryFile(const std::string& name) {
  path_ = MakeTempDir("registry") + "/" + name;
  // Copied before setenv, which may invalidate the pointer; the flag tells a variable set to empty
  // from an unset one.
  if (const char* prev = getenv("ZELMOR_REGISTRY_FILE")) {
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("ZELMOR_REGISTRY_FILE", path_.c_str(), 1);
}

ScopedRegistryFile::~ScopedRegistryFile() {
  if (had_previous_) setenv("ZELMOR_REGISTRY_FILE", previous_.c_str(), 1);
  else unsetenv("ZELMOR_REGISTRY_FILE");
}

}  // namespace zelmor::testing
