/*
 * Hands out zeroed blocks framed by two guard bands and aborts once a call has written into a
 * guard or changed a read-only block. The caller allocates and fills its arrays, then runs Seal,
 * the call under test and Verify, all of which work on blocks_. Verify compares with the copy Seal
 * took, so Seal has to come first whenever a read-only block holds any bytes.
 */
#include "tests/fuzz/harness/host_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMOR_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELMOR_FUZZ_ASAN 1
#endif

#ifdef ZELMOR_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define GUARD_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GUARD_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GUARD_POISON(p, n) ((void)(p), (void)(n))
#define GUARD_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zelmor::fuzz {

namespace {
// 64 bytes keep the data 16-byte aligned and exceed any element size.
constexpr size_t kGuard = 64;
constexpr uint8_t kSentinel = 0xA5;
}  // namespace

void* HostMemory::Allocate(const char* name, size_t bytes, Access access) {
  if (bytes > kMaxBytes) {
    fprintf(stderr, "fuzz harness: %s of %zu bytes exceeds the decoder's cap\n", name, bytes);
    abort();
  }
  uint8_t* base = static_cast<uint8_t*>(malloc(bytes + 2 * kGuard));
  if (!base) abort();
  memset(base, kSentinel, kGuard);
  memset(base + kGuard, 0, bytes);
  memset(base + kGuard + bytes, kSentinel, kGuard);
  // Poisoning follows the memset calls, because in a sanitizer build a write to a poisoned guard
  // would itself be reported.
  GUARD_POISON(base, kGuard);
  GUARD_POISON(base + kGuard + bytes, kGuard);
  blocks_.push_back(Block{name, base, bytes, access, {}});
  return base + kGuard;
}

void HostMemory::Seal() {
  for (Block& b : blocks_)
    if (b.access == Access::kRead) b.copy.assign(b.base + kGuard, b.base + kGuard + b.bytes);
}

void HostMemory::Verify(const char* call) {
  for (Block& b : blocks_) {
    // The check below reads the guards, so the poison has to be lifted first.
    GUARD_UNPOISON(b.base, kGuard);
    GUARD_UNPOISON(b.base + kGuard + b.bytes, kGuard);
    for (size_t i = 0; i < kGuard; ++i) {
      if (b.base[i] != kSentinel) {
        // The offset counts back from the data: i = 0 prints -64 and i = 63 prints -1, the byte
        // just before the block.
        fprintf(stderr, "%s wrote before %s: byte %zd of the guard\n", call, b.name,
                static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kGuard));
        abort();
      }
      if (b.base[kGuard + b.bytes + i] != kSentinel) {
        fprintf(stderr, "%s wrote past %s (%zu bytes): byte %zu after its end\n", call, b.name,
                b.bytes, i);
        abort();
      }
    }
    if (b.access == Access::kRead && b.bytes > 0 && memcmp(b.copy.data(), b.base + kGuard, b.bytes) != 0) {
      // Needs no bound, since memcmp has already found a difference.
      size_t at = 0;
      while (b.copy[at] == b.base[kGuard + at]) ++at;
      fprintf(stderr, "%s changed its input %s at byte %zu\n", call, b.name, at);
      abort();
    }
    GUARD_POISON(b.base, kGuard);
    GUARD_POISON(b.base + kGuard + b.bytes, kGuard);
  }
}

HostMemory::~HostMemory() {
  for (Block& b : blocks_) {
    GUARD_UNPOISON(b.base, kGuard);
    GUARD_UNPOISON(b.base + kGuard + b.bytes, kGuard);
    free(b.base);
  }
}

}  // namespace zelmor::fuzz
