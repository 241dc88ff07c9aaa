// Arrays of doubles for the readings' long passes: left unset when sized, and backed by huge pages when large.
//
// A minute's transform arrays run to hundreds of megabytes. Zeroed on
// resize they would be written twice, the first time on one thread, page by
// small page; unset, each is first touched by the pass that fills it, spread
// over the threads, and a large one faults in two megabytes at a time. Every
// pass that reads one of these arrays writes what it reads first.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <new>
#include <utility>
#include <vector>

namespace zelmor::readings {

template <typename T>
struct UnsetAllocator {
  using value_type = T;
  // From this size on an array is placed on huge-page bounds and the kernel
  // is asked to back it with huge pages.
  static constexpr size_t kHugeBytes = size_t{8} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;

  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T) - kHugePage) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugeBytes) {
      const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = aligned_alloc(kHugePage, whole);
      // Only advice: without it the array is the same, in small pages.
      if (p != nullptr) madvise(p, whole, MADV_HUGEPAGE);
    } else {
      p = malloc(bytes == 0 ? 1 : bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { free(p); }

  // Sizing leaves a new element unset; a value given is still copied in.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const UnsetAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const UnsetAllocator<U>&) const noexcept {
    return false;
  }
};

using Doubles = std::vector<double, UnsetAllocator<double>>;

}  // namespace zelmor::readings
