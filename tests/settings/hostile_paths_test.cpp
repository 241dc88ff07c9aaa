// The stand-in registry file in a folder other users can write to, and the
// file's own limits: what another user plants beside the file neither
// redirects nor blocks a write unseen, a rewrite keeps the file's owner, and
// a write past the size limit leaves the file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::MakeTempDir;
using zelmor::testing::ReadFileBytes;
using zelmor::testing::ScopedRegistryFile;
using zelmor::testing::WriteFileBytes;

constexpr uid_t kVictim = 65534;    // nobody: the user whose settings these are
constexpr uid_t kAttacker = 12345;  // another local user

const std::string kContent =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\r\n"
    "\"A\"=\"1\"\r\n";

// The victim and the attacker must reach the folders of these cases, and
// the tree may lie below a folder only its owner can enter (a fresh clone in
// a private temporary folder): the cases' folders go below one of their own
// in /tmp, open to all, removed when the tests end.
class ReachableFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) return;
    char name[] = "/tmp/zelmor-hostile-XXXXXX";
    if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0) return;
    root_ = name;
    setenv("ZELMOR_TEST_TMP", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};
const auto* const kReachable = ::testing::AddGlobalTestEnvironment(new ReachableFolders);

struct Outcome {
  int status = -1;     // the victim's exit: 0 when it read what it expected
  std::string errors;  // its standard error
};

// Runs `act` as the victim with standard error in a file; act returns the
// exit status. A victim that stalls is killed after 20 s.
Outcome AsVictim(const std::string& folder, const std::function<int()>& act) {
  const std::string errors = folder + "/.victim.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0 || setgid(kVictim) != 0 || setuid(kVictim) != 0) _exit(100);
    _exit(act());
  }
  Outcome out;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  out.errors = ReadFileBytes(errors);
  return out;
}

// Runs as root: the victim must be someone else, the attacker a third user.
TEST(HostilePaths, PlantedNamesNeitherRedirectNorSilentlyBlockWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const struct Case {
    const char* name;
    std::function<void(const std::string& file, const std::string& elsewhere)> plant;
    bool lands;             // the victim's write must land
    const char* message;    // else the one line it must see
    std::function<bool(const std::string& file, const std::string& elsewhere)> unharmed;
  } cases[] = {
      {"FIFO in the file's place",
       [](const std::string& f, const std::string&) {
         mkfifo(f.c_str(), 0666);
         chown(f.c_str(), kAttacker, kAttacker);
       },
       false, "not a regular file",
       [](const std::string& f, const std::string&) {
         struct stat st;
         return lstat(f.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"another user's link in the file's place",
       [](const std::string& f, const std::string& elsewhere) {
         symlink(elsewhere.c_str(), f.c_str());
         lchown(f.c_str(), kAttacker, kAttacker);
       },
       false, "symbolic link of another user",
       [](const std::string&, const std::string& elsewhere) { return ReadFileBytes(elsewhere) == kContent; }},
      {"temporary name taken in advance",
       [](const std::string& f, const std::string&) {
         const std::string temp = f.substr(0, f.rfind('/')) + "/.registry.reg.tmp";
         WriteFileBytes(temp, "planted");
         chmod(temp.c_str(), 0666);
         chown(temp.c_str(), kAttacker, kAttacker);
       },
       true, "",
       [](const std::string& f, const std::string&) {
         return ReadFileBytes(f.substr(0, f.rfind('/')) + "/.registry.reg.tmp") == "planted";
       }},
      {"lock file planted as a link",
       [](const std::string& f, const std::string& elsewhere) {
         const std::string lock = f + ".lock";
         symlink((elsewhere + ".created").c_str(), lock.c_str());
         lchown(lock.c_str(), kAttacker, kAttacker);
       },
       false, "lock file is a symbolic link",
       [](const std::string&, const std::string& elsewhere) { return access((elsewhere + ".created").c_str(), F_OK) != 0; }},
      {"lock file of another user",
       [](const std::string& f, const std::string&) {
         const std::string lock = f + ".lock";
         WriteFileBytes(lock, "");
         chmod(lock.c_str(), 0666);
         chown(lock.c_str(), kAttacker, kAttacker);
       },
       false, "belongs to another user", [](const std::string&, const std::string&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = MakeTempDir("hostile");
    chmod(root.c_str(), 0755);
    // The shared folder, as /tmp is, and a private one of the victim's.
    const std::string shared = root + "/shared", mine = root + "/mine";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    const std::string file = shared + "/registry.reg", elsewhere = mine + "/precious.reg";
    WriteFileBytes(elsewhere, kContent);
    ASSERT_EQ(chown(mine.c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(chown(elsewhere.c_str(), kVictim, kVictim), 0);
    c.plant(file, elsewhere);
    ScopedRegistryFile env;
    setenv("ZELMOR_REGISTRY_FILE", file.c_str(), 1);

    const Outcome out = AsVictim(shared, [&] {
      WriteSetting(kDacKey, u"A", u"2");
      // Where the write did not land, the victim reads its default, not
      // what another user's file says.
      return ReadSettingInt(kDacKey, u"A", u"0") == (c.lands ? 2 : 0) ? 0 : 1;
    });
    EXPECT_EQ(out.status, 0) << out.errors;
    if (c.lands) {
      EXPECT_EQ(out.errors, "");
    } else {
      EXPECT_NE(out.errors.find(c.message), std::string::npos) << out.errors;
      EXPECT_NE(out.errors.find(file), std::string::npos) << out.errors;
      EXPECT_EQ(std::count(out.errors.begin(), out.errors.end(), '\n'), 1) << out.errors;
    }
    EXPECT_TRUE(c.unharmed(file, elsewhere));
    EXPECT_EQ(ReadFileBytes(elsewhere), kContent) << "the victim's other file changed";
  }
}

// The superuser changing a user's file leaves it that user's, with its
// group and permissions, and the lock file too.
TEST(HostilePaths, RewriteKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser writes another user's file";
  ScopedRegistryFile file;
  WriteFileBytes(file.path(), kContent);
  ASSERT_EQ(chown(file.path().c_str(), kVictim, kVictim), 0);
  ASSERT_EQ(chmod(file.path().c_str(), 0640), 0);
  WriteSetting(kDacKey, u"A", u"2");
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"0"), 2);
  struct stat st;
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kVictim);
  EXPECT_EQ(st.st_gid, kVictim);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((file.path() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kVictim);
  // The owner still reads and writes it.
  const std::string folder = file.path().substr(0, file.path().rfind('/'));
  chmod(folder.c_str(), 0777);
  const Outcome out = AsVictim(folder, [] {
    WriteSetting(kDacKey, u"A", u"3");
    return ReadSettingInt(kDacKey, u"A", u"0") == 3 ? 0 : 1;
  });
  EXPECT_EQ(out.status, 0) << out.errors;
}

// One size limit for reading and writing: a write that would take the file
// past it is refused, visibly, and the file stays byte for byte as it was.
TEST(HostilePaths, WritePastTheSizeLimitLeavesTheFile) {
  ScopedRegistryFile file;
  const std::string head = kContent + "\"Big\"=\"";
  const std::string full = head + std::string(regfile::kMaxFileBytes - head.size() - 64, 'x') + "\"\r\n";
  WriteFileBytes(file.path(), full);
  ASSERT_EQ(ReadSetting(kDacKey, u"Big", u"").length(), regfile::kMaxFileBytes - head.size() - 64);
  std::string error;
  EXPECT_FALSE(regfile::UpdateFile(
      file.path(),
      [](regfile::Document& d) {
        return d.Set(u"HKEY_CURRENT_USER\\X", {u"More", regfile::kTypeString, regfile::StringData(std::u16string(100, u'y'))});
      },
      &error));
  EXPECT_NE(error.find(file.path() + ": the settings would take"), std::string::npos) << error;
  EXPECT_NE(error.find("left as it was"), std::string::npos) << error;
  EXPECT_TRUE(ReadFileBytes(file.path()) == full);
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"0"), 1);
}

}  // namespace
}  // namespace zelmor::settings
