// Host arrays for one fuzzed call, each of exactly the extent the export may
// touch, between guard bands that must stay untouched.
//
// The guards hold a sentinel pattern and, in an AddressSanitizer build, are
// poisoned as well, so a stray read is reported at once and a stray write is
// caught either way. Arrays the export only reads are also compared with a
// copy taken before the call. Any violation aborts, which the fuzzer and the
// corpus replay both count as a failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zelmor::fuzz {

enum class Access { kRead, kWrite };

class HostMemory {
 public:
  // The largest array the decoders hand out; inputs needing more are skipped.
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  HostMemory() = default;
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;
  ~HostMemory();

  // count elements of T between guards; a count of 0 gives a pointer into the
  // guard itself, so any access is a violation.
  template <typename T>
  T* Array(const char* name, size_t count, Access access) {
    return static_cast<T*>(Allocate(name, count * sizeof(T), access));
  }

  // Takes the copies of the read-only arrays; call after filling them.
  void Seal();

  // Checks guards and read-only arrays; aborts with a description on failure.
  void Verify(const char* call);

 private:
  struct Block {
    const char* name;
    uint8_t* base;
    size_t bytes;
    Access access;
    std::vector<uint8_t> copy;
  };
  void* Allocate(const char* name, size_t bytes, Access access);

  std::vector<Block> blocks_;
};

}  // namespace zelmor::fuzz
