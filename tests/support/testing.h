// Test support shared by every module's tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::testing {

// A file's bytes in UTF-16LE with a byte-order mark, as regedit writes it,
// made without the code under test.
inline std::string Utf16File(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// A host array with guard cells on both sides, every cell filled with a
// sentinel first, so a test can check what was written and that nothing
// around it was touched.
template <typename T>
class GuardedArray {
 public:
  static constexpr size_t kGuard = 16;
  GuardedArray(size_t count, T sentinel) : cells_(count + 2 * kGuard), count_(count), sentinel_(sentinel) {
    Fill(sentinel);
  }
  T* data() { return cells_.data() + kGuard; }
  const T* data() const { return cells_.data() + kGuard; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  size_t size() const { return count_; }
  void Fill(T value) {
    for (auto& c : cells_) std::memcpy(&c, &sentinel_, sizeof(T));
    for (size_t i = 0; i < count_; ++i) std::memcpy(&data()[i], &value, sizeof(T));
  }
  // True when every guard cell still holds the sentinel, bit for bit.
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (std::memcmp(&cells_[i], &sentinel_, sizeof(T)) != 0) return false;
      if (std::memcmp(&cells_[kGuard + count_ + i], &sentinel_, sizeof(T)) != 0) return false;
    }
    return true;
  }

 private:
  std::vector<T> cells_;
  size_t count_;
  T sentinel_;
};

// Bit pattern comparison of doubles and floats (NaN and -0.0 aware).
bool SameBits(double a, double b);
bool SameBits(float a, float b);

// Points ZELMOR_REGISTRY_FILE at a fresh file in the test's temporary folder
// for its lifetime; the previous value is restored afterwards.
class ScopedRegistryFile {
 public:
  explicit ScopedRegistryFile(const std::string& name = "registry.reg");
  ~ScopedRegistryFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// A unique folder below ZELMOR_TEST_TMP (or the system temporary folder).
std::string MakeTempDir(const std::string& stem);

// A file's bytes as they are (empty when it cannot be read), and a whole-file write.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace zelmor::testing
