// The stand-in registry file under the store: which file, what a damaged or
// hostile file gives, and that writes lose nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/settings/header_spelling_cases.h"
#include "tests/settings/raw_value_cases.h"
#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::MakeTempDir;
using zelmor::testing::ScopedRegistryFile;

std::u16string Text(const SettingText& t) { return std::u16string(t.data(), t.length()); }

using zelmor::testing::ReadFileBytes;
using zelmor::testing::WriteFileBytes;

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kDacSection =
    "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\r\n";
const std::u16string kDacFull = std::u16string(u"HKEY_CURRENT_USER\\") + kDacKey;

// Restores an environment variable after the test changes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Values of other types, odd sizes and missing terminators read as their
// bytes taken as UTF-16 code units, as the registry gives them.
TEST(StandIn, ValuesOfAnyShapeReadAsTheirCodeUnits) {
  ScopedRegistryFile file;
  regfile::Document doc;
  doc.encoding = regfile::Encoding::kUtf8;  // so the big value can be appended as text
  for (const auto& c : cases::kRawValueCases)
    doc.Set(kDacFull, {c.name, c.type, std::vector<uint8_t>(c.bytes, c.bytes + c.size)});
  const std::string big(1 << 20, 'x');
  WriteFileBytes(file.path(), regfile::Serialize(doc) + "\"Big\"=\"" + big + "\"\r\n");
  for (const auto& c : cases::kRawValueCases) {
    const std::u16string name(c.name);
    EXPECT_EQ(Text(ReadSetting(kDacKey, c.name, u"default")), c.text ? c.text : u"default")
        << std::string(name.begin(), name.end());
  }
  EXPECT_EQ(Text(ReadSetting(kDacKey, u"Missing", u"default")), u"default");
  EXPECT_EQ(ReadSetting(kDacKey, u"Big", u"").length(), big.size());
}

TEST(StandIn, KeysAndNamesMatchWithoutRegardToCase) {
  ScopedRegistryFile file;
  WriteFileBytes(file.path(), kHeader +
                             "[hkey_current_user\\SOFTWARE\\vb AND vba program settings\\ZELMOR\\set\\dac]\r\n"
                             "\"signaltype1\"=\"3\"\r\n"
                             "\"ЧАСТОТА\"=\"7\"\r\n");
  EXPECT_EQ(ReadSettingInt(kDacKey, u"SignalType1", u"0"), 3);
  EXPECT_EQ(ReadSettingInt(kDacKey, u"частота", u"0"), 7);
  WriteSetting(kDacKey, u"SIGNALTYPE1", u"4");
  EXPECT_EQ(ReadSettingInt(kDacKey, u"SignalType1", u"0"), 4);
  // Overwritten in place, under the name as first written.
  regfile::Document doc;
  ASSERT_TRUE(regfile::LoadFile(file.path(), &doc, nullptr));
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(doc.Find(kDacFull, u"signaltype1")->name, u"signaltype1");
}

// Reads find a key's sections among the header lines' bytes, however they
// are spelt, as the whole parse finds them: in each encoding, for the first
// keys asked for and for those asked once every header is in a table (the
// second pass, in the other order, on a fresh version).
TEST(StandIn, HeadersOfAnySpellingReadAsTheWholeParseReadsThem) {
  ScopedRegistryFile file;
  const std::u16string text(cases::kHeaderSpellings);
  const std::string utf8 = regfile::ToUtf8(text);
  for (const std::string& bytes : {utf8, "\xEF\xBB\xBF" + utf8, zelmor::testing::Utf16File(text)}) {
    regfile::Document whole;
    ASSERT_TRUE(regfile::Parse(bytes, &whole, nullptr));
    std::vector<const char16_t*> keys(std::begin(cases::kHeaderSpellingKeys), std::end(cases::kHeaderSpellingKeys));
    for (int pass = 0; pass < 2; ++pass) {
      WriteFileBytes(file.path(), bytes);
      for (const char16_t* key : keys) {
        for (const char16_t* name : cases::kHeaderSpellingNames) {
          const regfile::Value* want = whole.Find(u"HKEY_CURRENT_USER\\" + std::u16string(key), name);
          std::u16string expected = u"default";
          if (want) expected.assign(reinterpret_cast<const char16_t*>(want->data.data()), want->data.size() / 2 - 1);
          EXPECT_EQ(Text(ReadSetting(key, name, u"default")), expected)
              << regfile::ToUtf8(key) << " " << regfile::ToUtf8(name) << " pass " << pass;
        }
      }
      std::reverse(keys.begin(), keys.end());
    }
  }
  // Spot checks that the reference itself found the keys.
  EXPECT_EQ(ReadSettingInt(u"Software\\частота", u"A", u"0"), 4);
  EXPECT_EQ(ReadSettingInt(u"software\\ÜNÏCÖDÉ\\ΩΜΕΓΑ", u"C", u"0"), 3);
  EXPECT_EQ(ReadSettingInt(u"Software\\Inside", u"B", u"0"), 0);

  // A header line that is not valid UTF-8 is no header: its lines belong to
  // the section before, which then reads as a file that does not parse.
  WriteFileBytes(file.path(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Before]\n"
                              "\"A\"=\"1\"\n[HKEY_CURRENT_USER\\Software\\Bad\xFF]\n\"B\"=\"2\"\n\n"
                              "[HKEY_CURRENT_USER\\Software\\After]\n\"C\"=\"3\"\n");
  EXPECT_EQ(ReadSettingInt(u"Software\\Before", u"A", u"7"), 7);
  EXPECT_EQ(ReadSettingInt(u"Software\\After", u"C", u"7"), 3);
}

// Which file: the variable at every operation, else the XDG folder, else ~/.config.
TEST(StandIn, FileIsLookedUpAtEveryOperation) {
  const std::string dir = MakeTempDir("lookup");
  const std::string a = dir + "/a.reg", b = dir + "/b.reg";
  {
    ScopedEnv env("ZELMOR_REGISTRY_FILE", a.c_str());
    WriteSetting(kAdcKey, u"FreqRef", u"1");
  }
  {
    ScopedEnv env("ZELMOR_REGISTRY_FILE", b.c_str());
    WriteSetting(kAdcKey, u"FreqRef", u"2");
    EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"0"), 2);
    setenv("ZELMOR_REGISTRY_FILE", a.c_str(), 1);
    EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"0"), 1);
  }
  ScopedEnv noFile("ZELMOR_REGISTRY_FILE", "");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir + "/xdg").c_str());
    WriteSetting(kAdcKey, u"FreqRef", u"3");
    EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"0"), 3);
    EXPECT_NE(ReadFileBytes(dir + "/xdg/zelmor/registry.reg"), "");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/is/ignored");
    ScopedEnv home("HOME", (dir + "/home").c_str());
    WriteSetting(kAdcKey, u"FreqRef", u"4");
    EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"0"), 4);
    EXPECT_NE(ReadFileBytes(dir + "/home/.config/zelmor/registry.reg"), "");
    struct stat st;
    ASSERT_EQ(stat((dir + "/home/.config/zelmor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"5"), 5);
    WriteSetting(kAdcKey, u"FreqRef", u"6");  // nowhere to go: nothing happens
  }
}

// A new file is what regedit writes: UTF-16LE with a byte-order mark and CRLF.
TEST(StandIn, NewFileIsRegeditsOwnFormat) {
  ScopedRegistryFile file;
  WriteSetting(kSnapshotKey, u"Synhro", u"1");
  const std::string bytes = ReadFileBytes(file.path());
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  regfile::Document doc;
  ASSERT_TRUE(regfile::Parse(bytes, &doc, nullptr));
  EXPECT_EQ(doc.encoding, regfile::Encoding::kUtf16Le);
  EXPECT_EQ(doc.newline, u"\r\n");
  struct stat st;
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A rewrite keeps the file's encoding, line breaks, permissions, comments and
// every other value.
TEST(StandIn, RewriteKeepsTheFileAsItWas) {
  ScopedRegistryFile file;
  const std::string before =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
      "; my settings\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\n"
      "\"SignalF1\"=\"50\"\n"
      "\"Raw\"=hex:01,\\\n"
      "    02\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
      "\"X\"=dword:00000001\n";
  WriteFileBytes(file.path(), before);
  chmod(file.path().c_str(), 0640);
  WriteSetting(kDacKey, u"SignalF2", u"60");
  const std::string after = ReadFileBytes(file.path());
  std::string expected = before;
  const size_t at = expected.find("    02\n") + 7;
  expected.insert(at, "\"SignalF2\"=\"60\"\n");
  EXPECT_EQ(after, expected);
  struct stat st;
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The old file is replaced whole by rename, never changed in place: a second
// name for the old file still shows the old content, and no temporary is left.
TEST(StandIn, RewriteReplacesTheFileAtomically) {
  ScopedRegistryFile file;
  WriteSetting(kDacKey, u"A", u"1");
  const std::string old = ReadFileBytes(file.path());
  const std::string link = file.path() + ".old";
  ASSERT_EQ(::link(file.path().c_str(), link.c_str()), 0);
  WriteSetting(kDacKey, u"B", u"2");
  EXPECT_EQ(ReadFileBytes(link), old);
  EXPECT_NE(ReadFileBytes(file.path()), old);
  const std::string folder = file.path().substr(0, file.path().rfind('/'));
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "registry.reg", "registry.reg.lock", "registry.reg.old"}));
}

// A symbolic link stays a link; the file it points to is the one rewritten.
TEST(StandIn, WritesThroughASymbolicLink) {
  ScopedRegistryFile file;
  const std::string target = file.path() + ".target";
  WriteFileBytes(target, "");
  ASSERT_EQ(symlink(target.c_str(), file.path().c_str()), 0);
  WriteSetting(kDacKey, u"A", u"1");
  struct stat st;
  ASSERT_EQ(lstat(file.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"0"), 1);
  EXPECT_NE(ReadFileBytes(target), "");
}

// A file that does not parse is never taken for settings nor overwritten.
TEST(StandIn, UnparsableFileGivesDefaultsAndStaysUntouched) {
  ScopedRegistryFile file;
  const std::string damaged = kHeader + kDacSection + "\"SignalF1\"=\"50\"\r\n\"SignalF2\"=hex:zz\r\n";
  WriteFileBytes(file.path(), damaged);
  EXPECT_EQ(ReadSettingReal(kDacKey, u"SignalF1", u"7"), 7.0);
  WriteSetting(kDacKey, u"SignalF1", u"60");
  EXPECT_EQ(ReadFileBytes(file.path()), damaged);
}

// Reads and writes take a key from its own sections: a fault in another key
// leaves it readable and writable, the faulty key's bytes copied as they
// are, while that key reads as a file that does not parse. A key that has
// values written by this process reads them at once, the others as before.
TEST(StandIn, FaultInAnotherKeyLeavesAKeyReadable) {
  ScopedRegistryFile file;
  const std::string damaged = kHeader + kDacSection + "\"SignalF1\"=\"50\"\r\n\r\n[HKEY_CURRENT_USER\\" +
                              regfile::ToUtf8(kAdcKey) + "]\r\n\"FreqRef\"=hex:zz\r\n";
  WriteFileBytes(file.path(), damaged);
  EXPECT_EQ(ReadSettingReal(kDacKey, u"SignalF1", u"7"), 50.0);
  EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"3"), 3);
  WriteSetting(kDacKey, u"SignalF1", u"60");
  std::string written = damaged;
  written.replace(written.find("\"50\""), 4, "\"60\"");
  EXPECT_EQ(ReadFileBytes(file.path()), written);
  EXPECT_EQ(ReadSettingReal(kDacKey, u"SignalF1", u"7"), 60.0);

  const std::string fine = kHeader + kDacSection + "\"SignalF1\"=\"50\"\r\n\r\n[HKEY_CURRENT_USER\\" +
                           regfile::ToUtf8(kAdcKey) + "]\r\n\"FreqRef\"=\"2\"\r\n";
  WriteFileBytes(file.path(), fine);
  EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"3"), 2);
  WriteSetting(kDacKey, u"SignalF1", u"60");
  EXPECT_EQ(ReadSettingReal(kDacKey, u"SignalF1", u"7"), 60.0);
  EXPECT_EQ(ReadSettingInt(kAdcKey, u"FreqRef", u"3"), 2);
}

// Neither a folder nor a FIFO in the file's place, nor a file that cannot be
// read, stalls or breaks an operation.
TEST(StandIn, FileThatIsNotAFileGivesDefaults) {
  ScopedRegistryFile file;
  ASSERT_EQ(mkfifo(file.path().c_str(), 0600), 0);
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"3"), 3);
  WriteSetting(kDacKey, u"A", u"1");
  struct stat st;
  ASSERT_EQ(lstat(file.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  unlink(file.path().c_str());

  ASSERT_EQ(mkdir(file.path().c_str(), 0700), 0);
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"3"), 3);
  WriteSetting(kDacKey, u"A", u"1");
  rmdir(file.path().c_str());

  if (geteuid() != 0) {  // the superuser reads everything
    const std::string content = kHeader + kDacSection + "\"A\"=\"1\"\r\n";
    WriteFileBytes(file.path(), content);
    chmod(file.path().c_str(), 0);
    EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"3"), 3);
    WriteSetting(kDacKey, u"A", u"2");
    chmod(file.path().c_str(), 0600);
    EXPECT_EQ(ReadFileBytes(file.path()), content);
  }
}

// A writer that holds the lock keeps others waiting, not failing: their
// write lands once it lets go. Readers do not wait for the lock.
TEST(StandIn, HeldLockMakesWritersWait) {
  ScopedRegistryFile file;
  WriteSetting(kDacKey, u"A", u"1");
  const std::string before = ReadFileBytes(file.path());
  const int fd = open((file.path() + ".lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(fd);
    WriteSetting(kDacKey, u"A", u"2");
    _exit(0);
  }
  usleep(300 * 1000);
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"0"), 1);
  EXPECT_EQ(ReadFileBytes(file.path()), before);
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadSettingInt(kDacKey, u"A", u"0"), 2);
}

// Two processes writing at once lose neither's values, and a reader running
// beside them always finds the value that was there before.
TEST(StandIn, ConcurrentWritersLoseNothing) {
  ScopedRegistryFile file;
  WriteSetting(kDacKey, u"Stable", u"42");
  constexpr int kWrites = 40;
  pid_t children[3];
  for (int child = 0; child < 3; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int bad = 0;
      if (child < 2) {
        for (int i = 0; i < kWrites; ++i) {
          std::u16string name = u"W";
          name += static_cast<char16_t>(u'0' + child);
          name += u"_" + std::u16string(1, static_cast<char16_t>(u'A' + i));
          WriteSetting(kSnapshotKey, name.c_str(), u"1");
        }
      } else {
        for (int i = 0; i < 4 * kWrites; ++i) bad += ReadSettingInt(kDacKey, u"Stable", u"0") != 42;
      }
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int child = 0; child < 2; ++child) {
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = u"W";
      name += static_cast<char16_t>(u'0' + child);
      name += u"_" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      EXPECT_EQ(ReadSettingInt(kSnapshotKey, name.c_str(), u"0"), 1);
    }
  }
  EXPECT_EQ(ReadSettingInt(kDacKey, u"Stable", u"0"), 42);
}

}  // namespace
}  // namespace zelmor::settings
