// A write that cannot land says so once per process: the same file failing
// for the same reason again is not repeated, another reason is.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/stress/mounted_fs.h"
#include "tests/support/testing.h"

namespace zelmor::stress {
namespace {

using zelmor::testing::ReadFileBytes;
using zelmor::testing::WriteFileBytes;

// Runs `body` in a child process (its reports are its own) with standard
// error going to a file; returns the lines written there.
std::vector<std::string> ErrorLines(const std::string& errors, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
    body();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  const std::string text = ReadFileBytes(errors);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  return lines;
}

// 111 values, as a snapshot writes them, one at a time and in one group.
void WriteMany(const char* tag) {
  for (int i = 0; i < 111; ++i) {
    const std::u16string name = u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
    std::u16string value;
    for (const char* c = tag; *c; ++c) value.push_back(static_cast<char16_t>(*c));
    settings::WriteSetting(settings::kSnapshotKey, name.c_str(), value.c_str());
  }
  settings::WriteGroup group;
  settings::WriteSetting(settings::kSnapshotKey, u"InGroup", u"1");
}

TEST(StoreFailures, UnparsableFileIsReportedOncePerReason) {
  zelmor::testing::ScopedRegistryFile file;
  WriteFileBytes(file.path(), "not a registry file\n");
  const std::vector<std::string> lines = ErrorLines(file.path() + ".stderr", [&] {
    WriteMany("1");
    WriteMany("2");
    // Damaged otherwise: another reason, said once more.
    WriteFileBytes(file.path(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A\n");
    WriteMany("3");
  });
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(file.path() + ": line 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(file.path() + ": line 3"), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("zelmor: a setting was not stored: ", 0), 0u) << line;
}

TEST(StoreFailures, FullDiskIsReportedOnce) {
  ScopedMount mount("tmpfs", 1);
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  const std::string path = mount.folder() + "/registry.reg";
  const std::string errors = zelmor::testing::MakeTempDir("full-disk") + "/stderr";
  zelmor::testing::ScopedRegistryFile scoped;
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
  settings::WriteSetting(settings::kDacKey, u"Stable", u"42");
  // Fill what is left of the file system.
  {
    const int fd = open((mount.folder() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  const std::string before = ReadFileBytes(path);
  const std::vector<std::string> lines = ErrorLines(errors, [] {
    WriteMany("1");
    WriteMany("2");
  });
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(path + ": cannot write the new version: No space left on device"), std::string::npos)
      << lines[0];
  EXPECT_EQ(ReadFileBytes(path), before) << "the file changed although no write could land";
  const settings::SettingText stable = settings::ReadSetting(settings::kDacKey, u"Stable", u"none");
  EXPECT_EQ(std::u16string(stable.data(), stable.length()), u"42");
}

}  // namespace
}  // namespace zelmor::stress
