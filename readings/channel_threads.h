// Channels side by side: how many threads a block's channels may be spread over, and the loop that spreads them.
//
// Each channel's readings are computed by one thread from the block alone,
// so they come out the same, bit for bit, whatever the number of threads.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace zelmor::readings {

namespace detail {

inline thread_local int channel_threads = 0;

inline int HardwareThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Helper threads the default setting may have running at once, over every
// caller in the process: callers that already run side by side (a batch of
// files, intervals of --every) take what is left, often none, rather than
// each starting a thread per channel.
inline std::atomic<int>& SpareHelpers() {
  static std::atomic<int> spare{HardwareThreads() - 1};
  return spare;
}

}  // namespace detail

// Helper threads claimed for one call: under the default setting out of the
// process's spare ones (perhaps fewer than wanted, perhaps none), any other
// setting as asked; given back when the claim ends.
class HelperClaim {
 public:
  explicit HelperClaim(int64_t wanted) : shared_(detail::channel_threads == 0) {
    const int want = static_cast<int>(std::clamp<int64_t>(wanted, 0, 1 << 16));
    if (!shared_) {
      count_ = want;
      return;
    }
    std::atomic<int>& spare = detail::SpareHelpers();
    int have = spare.load();
    while (have > 0 && !spare.compare_exchange_weak(have, have - std::min(have, want))) {
    }
    count_ = std::max(0, std::min(have, want));
  }
  ~HelperClaim() {
    if (shared_ && count_ > 0) detail::SpareHelpers() += count_;
  }
  HelperClaim(const HelperClaim&) = delete;
  HelperClaim& operator=(const HelperClaim&) = delete;
  int count() const { return count_; }

 private:
  bool shared_;
  int count_ = 0;
};

// Threads a ReadBlock or Analyze call on the calling thread may spread the
// channels over, itself included: 0 (the default) for one per hardware
// thread, shared with other callers at the same time; 1 to read them one
// after another on the calling thread; any other number is taken as given.
inline void SetChannelThreads(int threads) { detail::channel_threads = std::max(0, threads); }

inline int ChannelThreads() {
  return detail::channel_threads > 0 ? detail::channel_threads : detail::HardwareThreads();
}

// Threads for a block of `frames` frames: under the default setting a short
// block is read on the calling thread alone, as starting a thread costs about
// what one of its channels does.
inline int ThreadsForFrames(int64_t frames) {
  constexpr int64_t kSpreadFrames = int64_t{1} << 15;
  return detail::channel_threads == 0 && frames < kSpreadFrames ? 1 : ChannelThreads();
}

// Runs task(i, worker) once for every i in [0, count), each thread taking
// the next index left; `worker` (0 to threads - 1) names the thread, so that
// arrays kept per worker serve one task at a time. The calling thread is
// worker 0, unless `lead` is given: then up to threads - 1 other threads take
// the indices while the calling thread runs lead() (with one thread, the
// calling thread runs the tasks in order and then lead). Returns when all
// have run, then rethrows what the lowest index that threw threw, or else
// what lead threw: the failure a run in that order would have met first.
inline void EachIndex(int64_t count, int threads, const std::function<void(int64_t, int)>& task,
                      const std::function<void()>& lead = nullptr) {
  // With a lead the calling thread takes no index: count helpers at most.
  const HelperClaim claim(std::min<int64_t>(std::max(threads, 1), lead ? count + 1 : count) - 1);
  const int64_t helpers = claim.count();
  if (helpers <= 0) {
    for (int64_t i = 0; i < count; ++i) task(i, 0);
    if (lead) lead();
    return;
  }
  std::atomic<int64_t> next{0};
  std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
  auto work = [&](int worker) {
    for (int64_t i = next++; i < count; i = next++) {
      try {
        task(i, worker);
      } catch (...) {
        failures[static_cast<size_t>(i)] = std::current_exception();
      }
    }
  };
  const int first_helper = lead ? 0 : 1;
  std::vector<std::thread> pool;
  for (int64_t t = 0; t < helpers; ++t) {
    // A thread the system refuses leaves its share to the others.
    try {
      pool.emplace_back(work, first_helper + static_cast<int>(t));
    } catch (const std::system_error&) {
      break;
    }
  }
  std::exception_ptr lead_failure;
  if (lead) {
    try {
      lead();
    } catch (...) {
      lead_failure = std::current_exception();
    }
    // With no helper started, the tasks are still to run.
    if (pool.empty()) work(0);
  } else {
    work(0);
  }
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
  if (lead_failure) std::rethrow_exception(lead_failure);
}

}  // namespace zelmor::readings
