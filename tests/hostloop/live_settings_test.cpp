// The live run's working copy of a large settings file: what it takes, keeps and leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hostloop/live_settings.h"
#include "hostloop/registry_access.h"
#include "settings/regfile.h"
#include "tests/support/testing.h"

namespace zelmor::hostloop {
namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kDac = "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\n";

// The generator's key with one frequency, then unrelated keys up to past
// the size from which files are mapped.
std::string LargeFile(const std::string& frequency, const std::string& unrelated = "x") {
  std::string out = kHeader + kDac + "\"SignalF1\"=\"" + frequency + "\"\n";
  for (int key = 0; out.size() < regfile::kMapFromBytes + 4096; ++key) {
    out += "\n[HKEY_CURRENT_USER\\Software\\Padding\\Key" + std::to_string(key) + "]\n";
    for (int v = 0; v < 20; ++v) out += "\"Value" + std::to_string(v) + "\"=\"" + unrelated + "\"\n";
  }
  return out;
}

std::u16string FrequencyInCopy(const LiveSettings& live) {
  regfile::Document doc;
  std::string error;
  EXPECT_TRUE(regfile::LoadFile(live.copy(), &doc, &error)) << error;
  const regfile::Value* v = doc.Find(kDacKeyPath, u"SignalF1");
  if (!v || v->data.size() < 2) return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2 - 1);
}

// Each step writes the user's file (or not) and says what the next look
// must make of it: only a change of the generator's keys is taken, a broken
// file is told once and refused, and a padding key's change leaves the copy.
TEST(LiveSettingsLarge, TakesOnlyChangesOfTheGeneratorsKeys) {
  testing::ScopedRegistryFile file;
  testing::WriteFileBytes(file.path(), LargeFile("50"));
  LiveSettings live("playing on");
  // The working copy holds the generator's keys, not the padding.
  EXPECT_LT(testing::ReadFileBytes(live.copy()).size(), 4096u);
  EXPECT_EQ(FrequencyInCopy(live), u"50");

  const std::string broken = kHeader + kDac + "\"SignalF1\"=\"broken\n" + LargeFile("1").substr(kHeader.size());
  const struct {
    const char* what;
    bool write;
    std::string bytes;  // written in place when `write`
    bool taken;
    const char* note;   // a part of the note; empty: none
    const char16_t* frequency;
  } steps[] = {
      {"nothing changed", false, "", false, "", u"50"},
      {"a padding value changed", true, LargeFile("50", "y"), false, "", u"50"},
      {"the frequency changed", true, LargeFile("60"), true, "", u"60"},
      {"the same bytes again", true, LargeFile("60"), false, "", u"60"},
      {"the generator's key broken", true, broken, false, "line 4", u"60"},
      {"the same broken file again", false, "", false, "", u"60"},
      {"mended with another frequency", true, LargeFile("70"), true, "", u"70"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.write) testing::WriteFileBytes(file.path(), s.bytes);
    std::string note;
    EXPECT_EQ(live.Refresh(&note, false), s.taken) << note;
    if (*s.note) {
      EXPECT_NE(note.find(s.note), std::string::npos) << note;
    } else {
      EXPECT_EQ(note, "");
    }
    EXPECT_EQ(FrequencyInCopy(live), s.frequency);
  }
}

// Whether the file's last change is younger than `age` now. The kernel's
// file times lag its clock by a tick at most, so a file called young is.
bool YoungerThan(const std::string& path, std::chrono::milliseconds age) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  const int64_t last = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return ns(now) - last < std::chrono::nanoseconds(age).count();
}

// A change written in place waits for the settle time, as it does for a
// small file; the working copy takes it once it has settled.
TEST(LiveSettingsLarge, ChangeInPlaceWaitsToSettle) {
  testing::ScopedRegistryFile file;
  testing::WriteFileBytes(file.path(), LargeFile("50"));
  constexpr std::chrono::milliseconds kSettle{300};
  LiveSettings live("playing on", kSettle);
  // A look tells something only while the write is younger than the settle
  // time, and a loaded machine can stall longer than that between the two
  // (a look reads and scans the whole large file): then another frequency
  // is written and looked at again.
  std::u16string held = u"50", written;
  bool early = false;
  for (int attempt = 0; attempt < 20 && !early; ++attempt) {
    const std::string frequency = std::to_string(60 + attempt);
    written.assign(frequency.begin(), frequency.end());
    testing::WriteFileBytes(file.path(), LargeFile(frequency));
    std::string note;
    const bool taken = live.Refresh(&note);
    // Measured after the look, so the look found the write younger still.
    early = YoungerThan(file.path(), kSettle);
    if (early) {
      EXPECT_FALSE(taken) << "taken before it settled";
    } else if (taken) {
      held = written;
    }
    EXPECT_EQ(FrequencyInCopy(live), held);
  }
  ASSERT_TRUE(early) << "every look came later than the settle time after its write";
  usleep(1200 * 1000);
  std::string note;
  EXPECT_TRUE(live.Refresh(&note)) << note;
  EXPECT_EQ(FrequencyInCopy(live), written);
}

// The snapshot is carried back into the large file by a splice: the
// padding stays byte for byte.
TEST(LiveSettingsLarge, CarryBackKeepsTheRestOfTheFile) {
  testing::ScopedRegistryFile file;
  const std::string before = LargeFile("50");
  testing::WriteFileBytes(file.path(), before);
  LiveSettings live("playing on");
  std::string error;
  const std::vector<regfile::Value> values = {
      {u"SignalF1", regfile::kTypeString, regfile::StringData(u"50")}};
  ASSERT_TRUE(live.CarryBack(values, &error)) << error;
  const std::string after = testing::ReadFileBytes(file.path());
  regfile::Document doc;
  regfile::ParseError parse;
  ASSERT_TRUE(regfile::Parse(after, &doc, &parse)) << parse.message;
  ASSERT_NE(doc.Find(kDacKeyPath + u"\\Set", u"SignalF1"), nullptr);
  // Every byte before the new key is the old file's, the padding included.
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
}

}  // namespace
}  // namespace zelmor::hostloop
