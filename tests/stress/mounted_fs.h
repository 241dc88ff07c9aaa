// A small file system of a given kind, mounted for a test's lifetime
// (loop-mounted image or tmpfs), where the machine lets the test mount one.
#pragma once

#include <string>

namespace zelmor::stress {

class ScopedMount {
 public:
  // kind: "ext2", "ext4-128" (whole-second times), "ext4" or "tmpfs".
  ScopedMount(const std::string& kind, int megabytes);
  ~ScopedMount();  // unmounted and its image removed, whatever the test did
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }  // when not mounted
  const std::string& folder() const { return folder_; }

 private:
  std::string base_, image_, folder_, why_;
  bool mounted_ = false;
};

}  // namespace zelmor::stress
