// Mounting and removing the file systems of the per-file-system stress runs.
#include "tests/stress/mounted_fs.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::stress {

namespace {

bool Run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The settings layer keeps the lock file of the file it read last open; a
// read of a file that has none lets go of it, so the file system can go.
void LetGoOfKeptFiles(const std::string& elsewhere) {
  zelmor::testing::WriteFileBytes(elsewhere, "");
  const char* previous = getenv("ZELMOR_REGISTRY_FILE");
  const std::string saved = previous ? previous : "";
  setenv("ZELMOR_REGISTRY_FILE", elsewhere.c_str(), 1);
  settings::ReadSetting(settings::kDacKey, u"Nothing", u"");
  if (previous) setenv("ZELMOR_REGISTRY_FILE", saved.c_str(), 1);
  else unsetenv("ZELMOR_REGISTRY_FILE");
}

}  // namespace

ScopedMount::ScopedMount(const std::string& kind, int megabytes) {
  if (geteuid() != 0) {
    why_ = "mounting a " + kind + " file system needs root";
    return;
  }
  base_ = zelmor::testing::MakeTempDir("mount-" + kind);
  folder_ = base_ + "/root";
  image_ = base_ + "/image";
  std::filesystem::create_directories(folder_);
  const std::string size = std::to_string(megabytes);
  if (kind == "tmpfs") {
    mounted_ = Run("mount -t tmpfs -o size=" + size + "m tmpfs " + folder_);
    if (!mounted_) why_ = "mount -t tmpfs does not work here";
    return;
  }
  std::string mkfs;
  if (kind == "ext2") mkfs = "mkfs.ext2 -q -F ";
  else if (kind == "ext4-128") mkfs = "mkfs.ext4 -q -F -I 128 ";
  else if (kind == "ext4") mkfs = "mkfs.ext4 -q -F ";
  else {
    why_ = "no such file system kind: " + kind;
    return;
  }
  if (!Run("truncate -s " + size + "M " + image_) || !Run(mkfs + image_)) {
    why_ = "cannot make a " + kind + " image (" + mkfs + "missing?)";
    return;
  }
  mounted_ = Run("mount -o loop " + image_ + " " + folder_);
  if (!mounted_) why_ = "mount -o loop does not work here";
  // Writable by the test's own tools whatever mkfs left.
  else chmod(folder_.c_str(), 0755);
}

ScopedMount::~ScopedMount() {
  if (mounted_) {
    LetGoOfKeptFiles(base_ + "/none.reg");
    bool off = false;
    for (int attempt = 0; attempt < 20 && !off; ++attempt) {
      off = umount(folder_.c_str()) == 0;
      if (!off) usleep(100000);
    }
    // Busy for good (a process the test left behind): detached, so nothing stays mounted.
    if (!off) umount2(folder_.c_str(), MNT_DETACH);
  }
  if (!base_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
}

}  // namespace zelmor::stress
