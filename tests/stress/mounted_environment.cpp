// With ZELMOR_STRESS_FS set (ext2, ext4-128, ext4, tmpfs), every test of the
// program runs with its temporary folders on a file system of that kind,
// mounted for the run; where it cannot be mounted, every test is skipped.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "tests/stress/mounted_fs.h"

namespace zelmor::stress {
namespace {

class MountedTemporaries : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* kind = getenv("ZELMOR_STRESS_FS");
    if (!kind || !*kind) return;
    // Room for the large-file stress test: a 6 MB file, its copy and a killed writer's.
    mount_ = std::make_unique<ScopedMount>(kind, 96);
    if (!mount_->mounted()) GTEST_SKIP() << mount_->why();
    setenv("ZELMOR_TEST_TMP", mount_->folder().c_str(), 1);
    printf("temporary folders on %s at %s\n", kind, mount_->folder().c_str());
  }
  void TearDown() override { mount_.reset(); }

 private:
  std::unique_ptr<ScopedMount> mount_;
};

[[maybe_unused]] ::testing::Environment* const kMounted =
    ::testing::AddGlobalTestEnvironment(new MountedTemporaries);

}  // namespace
}  // namespace zelmor::stress
