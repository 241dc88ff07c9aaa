// Write groups in the stand-in: the writes of one group reach the file
// together when the outermost group ends, read back in this process at once
// before that, and are seen by another process only after it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::ReadFileBytes;
using zelmor::testing::ScopedRegistryFile;
using zelmor::testing::WriteFileBytes;

std::u16string Read(const char16_t* key, const char16_t* name) {
  const SettingText t = ReadSetting(key, name, u"none");
  return std::u16string(t.data(), t.length());
}

// What another process reads: the file itself, nothing of this process's.
std::u16string InFile(const char16_t* key, const char16_t* name) {
  regfile::Document doc;
  std::string error;
  if (!regfile::LoadFile(getenv("ZELMOR_REGISTRY_FILE"), &doc, &error)) return u"(unreadable)";
  const regfile::Value* v = doc.Find(std::u16string(regfile::kCurrentUserRoot) + u"\\" + key, name);
  if (!v) return u"none";
  std::u16string text;
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) text.push_back(static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8)));
  if (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

TEST(WriteGroup, WritesLandTogetherWhenTheOutermostGroupEnds) {
  ScopedRegistryFile file;
  WriteSetting(kDacKey, u"Kept", u"1");
  WriteSetting(kDacKey, u"Changed", u"old");
  const std::string before = ReadFileBytes(file.path());
  {
    WriteGroup outer;
    {
      WriteGroup inner;
      WriteSetting(kDacKey, u"Changed", u"new");
      WriteSetting(kSnapshotKey, u"Fresh", u"2,5");
    }
    // The inner group's end is not the end of the update.
    EXPECT_EQ(ReadFileBytes(file.path()), before);
    WriteSetting(kSnapshotKey, u"Later", u"3");
    // Read back at once, beside the file's own values, commas as stored.
    EXPECT_EQ(Read(kDacKey, u"Changed"), u"new");
    EXPECT_EQ(Read(kDacKey, u"Kept"), u"1");
    EXPECT_EQ(Read(kSnapshotKey, u"Fresh"), u"2.5");
    EXPECT_EQ(Read(kSnapshotKey, u"Later"), u"3");
    EXPECT_EQ(Read(kSnapshotKey, u"Absent"), u"none");
    EXPECT_EQ(ReadFileBytes(file.path()), before) << "written before the group ended";
    EXPECT_EQ(InFile(kDacKey, u"Changed"), u"old");
  }
  EXPECT_EQ(InFile(kDacKey, u"Changed"), u"new");
  EXPECT_EQ(InFile(kSnapshotKey, u"Fresh"), u"2,5");
  EXPECT_EQ(InFile(kSnapshotKey, u"Later"), u"3");
  EXPECT_EQ(InFile(kDacKey, u"Kept"), u"1");
  EXPECT_EQ(Read(kSnapshotKey, u"Fresh"), u"2.5");
}

// A key that exists only in pending writes exists for reads, and a value set
// twice in a group reads, and lands, as the last one.
TEST(WriteGroup, PendingKeyExistsAndTheLastValueWins) {
  ScopedRegistryFile file;
  {
    WriteGroup group;
    WriteSetting(kHarmonicsKey, u"Twice", u"first");
    WriteSetting(kHarmonicsKey, u"Twice", u"second");
    EXPECT_EQ(Read(kHarmonicsKey, u"Twice"), u"second");
    EXPECT_FALSE(ReadFileBytes(file.path()).size()) << "a file made before the group ended";
  }
  EXPECT_EQ(InFile(kHarmonicsKey, u"Twice"), u"second");
}

// A write outside any group, on another thread, takes the pending writes
// along: nothing pending is ever left behind a later write.
TEST(WriteGroup, WriteOutsideAGroupTakesPendingWritesAlong) {
  ScopedRegistryFile file;
  WriteGroup group;
  WriteSetting(kDacKey, u"InGroup", u"1");
  std::thread([] { WriteSetting(kDacKey, u"Outside", u"2"); }).join();
  EXPECT_EQ(InFile(kDacKey, u"InGroup"), u"1");
  EXPECT_EQ(InFile(kDacKey, u"Outside"), u"2");
}

// The registry file named anew within a group: what was pending for the old
// one lands there, not in the new one.
TEST(WriteGroup, PathChangeWithinAGroupKeepsEachWriteWithItsFile) {
  ScopedRegistryFile first;
  const std::string firstPath = first.path();
  WriteFileBytes(firstPath, "");
  std::string secondPath;
  {
    WriteGroup group;
    WriteSetting(kDacKey, u"Where", u"first");
    ScopedRegistryFile second("other.reg");
    secondPath = second.path();
    WriteSetting(kDacKey, u"Where", u"second");
    EXPECT_EQ(Read(kDacKey, u"Where"), u"second");
  }
  const std::string a = ReadFileBytes(firstPath), b = ReadFileBytes(secondPath);
  auto holds = [](const std::string& bytes, const std::u16string& text) {
    std::string wide;
    for (char16_t c : text) wide += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes.find(wide) != std::string::npos;
  };
  EXPECT_TRUE(holds(a, u"\"Where\"=\"first\""));
  EXPECT_FALSE(holds(a, u"second"));
  EXPECT_TRUE(holds(b, u"\"Where\"=\"second\""));
}

}  // namespace
}  // namespace zelmor::settings
