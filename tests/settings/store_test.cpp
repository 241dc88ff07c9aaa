// The store's operations on the stand-in registry file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::settings {
namespace {

using zelmor::testing::ScopedRegistryFile;
using zelmor::testing::SameBits;

// Copies by length and not up to a first zero, so the comparisons cover the whole text the store
// returned.
std::u16string Text(const SettingText& t) { return std::u16string(t.data(), t.length()); }

using zelmor::testing::ReadFileBytes;
using zelmor::testing::WriteFileBytes;

// A UTF-8 registry file holding the given value lines under the DAC key.
std::string DacFile(const std::string& lines) {
  // A value line belongs to the last bracketed key above it, so the caller's lines must follow the
  // header directly.
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\n" +
         lines + "\n";
}

TEST(Store, ReadsStoredTextsWithCommasTurnedIntoPoints) {
  ScopedRegistryFile file;
  WriteFileBytes(file.path(), DacFile("\"SignalF1\"=\"0,25\"\n\"SignalF2\"=\"1,5,7\"\n\"Empty\"=\"\""));
  EXPECT_EQ(Text(ReadSetting(kDacKey, u"SignalF1", u"9")), u"0.25");
  EXPECT_EQ(ReadSettingReal(kDacKey, u"SignalF1", u"9"), 0.25);
  // The same text "0.25" read as an integer gives 0.
  EXPECT_EQ(ReadSettingInt(kDacKey, u"SignalF1", u"9"), 0);
  EXPECT_EQ(Text(ReadSetting(kDacKey, u"SignalF2", u"9")), u"1.5.7");
  // Every comma becomes a point, and the number then ends at the second one: "1.5.7" reads as 1.5.
  EXPECT_EQ(ReadSettingReal(kDacKey, u"SignalF2", u"9"), 1.5);
  // An empty string is stored (two bytes), so it is not the default.
  EXPECT_EQ(Text(ReadSetting(kDacKey, u"Empty", u"9")), u"");
  // The default is 9, so a 0 here shows that the empty text itself was converted.
  EXPECT_EQ(ReadSettingInt(kDacKey, u"Empty", u"9"), 0);
  // Compared by bits because == would also accept -0.0.
  EXPECT_TRUE(SameBits(ReadSettingReal(kDacKey, u"Empty", u"9"), 0.0));
}

TEST(Store, DefaultIsReturnedUnchanged) {
  ScopedRegistryFile file;
  // A value with no bytes after "hex:" exists in the file but has zero length; the store treats it
  // like a missing one.
  WriteFileBytes(file.path(), DacFile("\"Zero\"=hex:"));
  const char16_t* fallback = u"1,5";
  for (const char16_t* key : {kDacKey, kAdcKey}) {
    for (const char16_t* name : {u"Zero", u"Missing"}) {
      SettingText t = ReadSetting(key, name, fallback);
      EXPECT_EQ(t.data(), fallback);  // the caller's own text, not a copy
      EXPECT_EQ(Text(t), u"1,5");
    }
  }
  // No line of the file names this key; the default text itself is converted to a number.
  EXPECT_EQ(ReadSettingReal(kHarmonicsKey, u"Ch1F01", u"50"), 50.0);
}

TEST(Store, WriteThenReadBack) {
  ScopedRegistryFile file;
  WriteSetting(kSnapshotKey, u"SignalF1", u"0,5");
  EXPECT_EQ(Text(ReadSetting(kSnapshotKey, u"SignalF1", u"x")), u"0.5");
  WriteSetting(kSnapshotKey, u"Name", u"abc");
  regfile::Document doc;
  std::string error;
  ASSERT_TRUE(regfile::LoadFile(file.path(), &doc, &error)) << error;
  const std::u16string full = std::u16string(u"HKEY_CURRENT_USER\\") + kSnapshotKey;
  // Written as "Name" and looked up as "name": Find ignores case.
  const regfile::Value* v = doc.Find(full, u"name");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, regfile::kTypeString);
  // Three UTF-16 units with the low byte first, then the two-byte terminator: 8 bytes.
  EXPECT_EQ(v->data, (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
}

TEST(Store, NullNameOrTextWritesNothing) {
  ScopedRegistryFile file;
  WriteSetting(kSnapshotKey, nullptr, u"1");
  WriteSetting(kSnapshotKey, u"A", nullptr);
  // Either null alone is enough to stop the write, so the file still has no content after both
  // calls.
  EXPECT_EQ(ReadFileBytes(file.path()), "");
}

}  // namespace
}  // namespace zelmor::settings
