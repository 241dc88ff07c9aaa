// Read scopes in the stand-in: one look at the file serves every read of the
// scope, a write of this process is seen at once all the same, and once the
// scope ends the next read sees what another process stored meanwhile.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::ScopedRegistryFile;

std::u16string Read(const char16_t* key, const char16_t* name) {
  const SettingText t = ReadSetting(key, name, u"none");
  return std::u16string(t.data(), t.length());
}

// A write by another process: a child that stores through the store itself.
void WriteInChild(const char16_t* key, const char16_t* name, const char16_t* text) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WriteSetting(key, name, text);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A write by another program: the file changed through the file layer, which
// this process's store knows nothing of.
void WriteWithFileLayer(const char16_t* key, const char16_t* name, const char16_t* text) {
  std::string error;
  ASSERT_TRUE(regfile::UpdateFile(
      getenv("ZELMOR_REGISTRY_FILE"),
      [&](regfile::Document& doc) {
        return doc.Set(std::u16string(regfile::kCurrentUserRoot) + u"\\" + key,
                       {name, regfile::kTypeString, regfile::StringData(text)});
      },
      &error))
      << error;
}

TEST(ReadScope, ReadsSeeOneVersionAndTheNextScopeSeesAnotherWriter) {
  const struct {
    const char* writer;
    void (*write)(const char16_t*, const char16_t*, const char16_t*);
  } writers[] = {{"a child process", WriteInChild}, {"the file layer", WriteWithFileLayer}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.writer);
    ScopedRegistryFile file;
    WriteSetting(kDacKey, u"SignalF1", u"50");
    {
      ReadScope call;
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"50");
      w.write(kDacKey, u"SignalF1", u"60");
      w.write(kHarmonicsKey, u"Ch1On01", u"0");
      // The call goes on with the version its first read proved.
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"50");
      EXPECT_EQ(Read(kHarmonicsKey, u"Ch1On01"), u"none");
    }
    EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"60");
    EXPECT_EQ(Read(kHarmonicsKey, u"Ch1On01"), u"0");
    {
      // A scope proves the version afresh at its first read, too.
      w.write(kDacKey, u"SignalF1", u"70");
      ReadScope call;
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"70");
    }
  }
}

// This process's own writes, however made, end the reuse: the next read in
// the scope sees them, in a key read before and in one that did not exist.
TEST(ReadScope, AWriteMadeInsideItIsSeenAtOnce) {
  enum class Way { kPlain, kInWriteGroup, kOnAnotherThread };
  const struct {
    const char* how;
    Way way;
  } ways[] = {{"plain", Way::kPlain},
              {"in a write group, not yet in the file", Way::kInWriteGroup},
              {"on another thread", Way::kOnAnotherThread}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.how);
    ScopedRegistryFile file;
    WriteSetting(kDacKey, u"SignalF1", u"50");
    const auto write = [&](const char16_t* key, const char16_t* name, const char16_t* text) {
      if (w.way == Way::kOnAnotherThread) std::thread([=] { WriteSetting(key, name, text); }).join();
      else WriteSetting(key, name, text);
    };
    {
      ReadScope call;
      std::optional<WriteGroup> group;
      if (w.way == Way::kInWriteGroup) group.emplace();
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"50");
      EXPECT_EQ(Read(kHarmonicsKey, u"Ch2F01"), u"none");
      write(kDacKey, u"SignalF1", u"51,5");
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"51.5");
      write(kHarmonicsKey, u"Ch2F01", u"150");
      EXPECT_EQ(Read(kHarmonicsKey, u"Ch2F01"), u"150");
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"51.5");
      group.reset();  // the group's end lands its writes; they read the same
      EXPECT_EQ(Read(kHarmonicsKey, u"Ch2F01"), u"150");
      EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"51.5");
    }
    EXPECT_EQ(Read(kDacKey, u"SignalF1"), u"51.5");
    EXPECT_EQ(Read(kHarmonicsKey, u"Ch2F01"), u"150");
  }
}

}  // namespace
}  // namespace zelmor::settings
