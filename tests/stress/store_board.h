// The board the store workers and their test share through a mapped file.
#pragma once

#include <stdint.h>

#include <atomic>

namespace zelmor::stress {

inline constexpr int kMaxProcesses = 16;

struct Findings {
  std::atomic<int64_t> operations;
  std::atomic<int64_t> undone;     // a returned write of its own no longer there
  std::atomic<int64_t> stale;      // a read older than a write another process had returned
  std::atomic<int64_t> backwards;  // a read older than one this process had already seen
};

struct Board {
  std::atomic<int64_t> ready;  // processes at the start line; all begin together
  std::atomic<int64_t> published[kMaxProcesses];  // per process, its last returned write
  Findings findings[kMaxProcesses];
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the board is shared between processes");

}  // namespace zelmor::stress
