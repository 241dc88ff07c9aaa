// The host loop's C entry against `zelmor generate` on the same settings:
// the same samples bit for bit through a change, guard cells around the
// caller's arrays, refusals with their reasons, the caller's environment and
// the working copy's folder left as they were.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "hostloop/zelmor_hostloop.h"
#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

constexpr int kSeconds = 4;
constexpr int kChangeAt = 1;
const std::vector<double> kAuxTable = {1.9, -1.9, 2.5, 7.0};
constexpr double kSentinel = -12345.5;
constexpr int32_t kAuxSentinel = 0x5a5a5a5a;

std::vector<int32_t> ReadInts(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  std::vector<int32_t> v(static_cast<size_t>(info.frames * info.channels));
  sf_read_int(f, v.data(), static_cast<sf_count_t>(v.size()));
  sf_close(f);
  return v;
}

bool FolderExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The caller's arrays for one second, with a guard cell either side.
struct Arrays {
  explicit Arrays(int32_t rate) : ch1(rate + 2, kSentinel), ch2(rate + 2, kSentinel), aux(rate + 2, kAuxSentinel) {}
  std::vector<double> ch1, ch2;
  std::vector<int32_t> aux;
  bool GuardsKept() const {
    return ch1.front() == kSentinel && ch1.back() == kSentinel && ch2.front() == kSentinel &&
           ch2.back() == kSentinel && aux.front() == kAuxSentinel && aux.back() == kAuxSentinel;
  }
};

// The caller's ZELMOR_REGISTRY_FILE, whatever the entry does meanwhile.
std::string RegistryVariable() {
  const char* v = getenv("ZELMOR_REGISTRY_FILE");
  return v ? v : "<unset>";
}

class HostLoopEntry : public ::testing::TestWithParam<bool> {};

TEST_P(HostLoopEntry, GivesWhatTheCommandWritesThroughAChange) {
  const bool ramp = GetParam();
  Sandbox sb("hostloop-entry");
  sb.UseDemoSettings();
  const std::string demo = ReadFile(sb.registry());
  const std::string mine = sb.Path("entry.reg");
  WriteFile(mine, demo);

  std::vector<std::string> args = {"--registry", sb.registry(), "generate", "--seconds", std::to_string(kSeconds),
                                   "--out", sb.Path("out.wav"), "--aux-out", sb.Path("aux.wav"),
                                   "--aux-table", "1.9,-1.9,2.5,7", "--change-at", std::to_string(kChangeAt),
                                   "SignalF1=100", "SignalA1=600"};
  if (ramp) args.push_back("--ramp");
  const RunResult run = sb.Zelmor(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const Wav want = ReadWav(sb.Path("out.wav"));
  const std::vector<int32_t> want_aux = ReadInts(sb.Path("aux.wav"));

  setenv("ZELMOR_REGISTRY_FILE", sb.Path("not-this-one.reg").c_str(), 1);
  const std::string caller = RegistryVariable();
  char error[512] = "x";
  zelmor_generator* g =
      zelmor_generator_open(mine.c_str(), ramp, kAuxTable.data(), static_cast<int32_t>(kAuxTable.size()), error,
                            sizeof error);
  ASSERT_NE(g, nullptr) << error;
  EXPECT_STREQ(error, "");
  EXPECT_EQ(RegistryVariable(), caller);
  const std::string folder = zelmor_generator_folder(g);
  EXPECT_TRUE(FolderExists(folder)) << folder;
  const int32_t rate = zelmor_generator_rate(g);
  ASSERT_EQ(rate, want.rate);
  ASSERT_EQ(want.frames(), static_cast<size_t>(kSeconds) * rate);

  Arrays a(rate);
  char note[512];
  for (int s = 0; s < kSeconds; ++s) {
    if (s == kChangeAt) {
      const char* names[] = {"SignalF1", "SignalA1"};
      const char* values[] = {"100", "600"};
      int32_t changed[2] = {-1, -1};
      ASSERT_EQ(zelmor_generator_change(g, names, values, 2, changed, note, sizeof note), ZELMOR_HOSTLOOP_OK)
          << note;
      EXPECT_EQ(changed[0], 1);
      EXPECT_EQ(changed[1], 0);
    }
    double fundamental = 0.0;
    ASSERT_EQ(zelmor_generator_next_second(g, a.ch1.data() + 1, a.ch2.data() + 1, a.aux.data() + 1, rate,
                                           &fundamental, note, sizeof note),
              rate)
        << note;
    EXPECT_STREQ(note, "");
    EXPECT_EQ(fundamental, 50.0);
    ASSERT_TRUE(a.GuardsKept()) << "second " << s;
    int differ = 0;
    for (int32_t i = 0; i < rate; ++i) {
      const size_t frame = static_cast<size_t>(s) * rate + i;
      const float c1 = static_cast<float>(a.ch1[i + 1]), c2 = static_cast<float>(a.ch2[i + 1]);
      differ += std::memcmp(&c1, &want.samples[2 * frame], sizeof c1) != 0;
      differ += std::memcmp(&c2, &want.samples[2 * frame + 1], sizeof c2) != 0;
      differ += a.aux[i + 1] != want_aux[frame];
    }
    EXPECT_EQ(differ, 0) << "second " << s;
  }
  EXPECT_EQ(RegistryVariable(), caller);
  // The change was stored into the file the handle was opened on.
  EXPECT_NE(ReadFile(mine).find("\"SignalF1\"=\"100\""), std::string::npos);
  zelmor_generator_close(g);
  EXPECT_FALSE(FolderExists(folder)) << folder;
  EXPECT_EQ(RegistryVariable(), caller);
  unsetenv("ZELMOR_REGISTRY_FILE");
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, HostLoopEntry, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ramp" : "immediate"; });

// Arguments and settings the entry refuses, each with its reason, and no
// handle or no sample written.
// Noise comes from the library's generator, which each thread starts afresh:
// every handle, the second in a process as much as the first, writes the
// noise a fresh `zelmor generate` writes.
TEST(HostLoopEntryNoise, EveryHandleWritesTheCommandsNoise) {
  Sandbox sb("hostloop-noise");
  sb.UseDemoSettings();
  ASSERT_EQ(sb.Zelmor({"--registry", sb.registry(), "settings", "set", "SignalType1=3", "SignalType2=3"}).status, 0);
  ASSERT_EQ(sb.Zelmor({"--registry", sb.registry(), "generate", "--seconds", "2", "--out", sb.Path("noise.wav")}).status,
            0);
  const Wav want = ReadWav(sb.Path("noise.wav"));
  for (int handle = 0; handle < 3; ++handle) {
    const std::string mine = sb.Path("noise-" + std::to_string(handle) + ".reg");
    WriteFile(mine, ReadFile(sb.registry()));
    char error[512];
    zelmor_generator* g = zelmor_generator_open(mine.c_str(), 0, kAuxTable.data(),
                                                static_cast<int32_t>(kAuxTable.size()), error, sizeof error);
    ASSERT_NE(g, nullptr) << error;
    const int32_t rate = zelmor_generator_rate(g);
    ASSERT_EQ(rate, want.rate);
    Arrays a(rate);
    char note[512];
    int differ = 0;
    for (int s = 0; s < 2; ++s) {
      ASSERT_EQ(zelmor_generator_next_second(g, a.ch1.data() + 1, a.ch2.data() + 1, a.aux.data() + 1, rate, nullptr,
                                             note, sizeof note),
                rate)
          << note;
      for (int32_t i = 0; i < rate; ++i) {
        const size_t frame = static_cast<size_t>(s) * rate + i;
        const float c1 = static_cast<float>(a.ch1[i + 1]), c2 = static_cast<float>(a.ch2[i + 1]);
        differ += std::memcmp(&c1, &want.samples[2 * frame], sizeof c1) != 0;
        differ += std::memcmp(&c2, &want.samples[2 * frame + 1], sizeof c2) != 0;
      }
    }
    EXPECT_EQ(differ, 0) << "handle " << handle;
    EXPECT_TRUE(a.GuardsKept());
    zelmor_generator_close(g);
  }
}

TEST(HostLoopEntryRefusals, OpenRefusesWithTheReason) {
  Sandbox sb("hostloop-refusals");
  sb.UseDemoSettings();
  const double one = 0.0;
  struct Case {
    const char* name;
    std::string path;
    const double* table;
    int32_t count;
    std::string reason;
  } cases[] = {
      {"a folder for a file", sb.dir(), &one, 1, sb.dir() + ": "},
      {"no such file", sb.Path("missing.reg"), &one, 1, "holds no generator settings"},
      {"an empty name", "", &one, 1, "the file name is empty"},
      {"no table", sb.registry(), nullptr, 1, "aux_table"},
      {"an empty table", sb.registry(), &one, 0, "aux_table"},
      {"generator keys that do not parse", sb.Path("broken.reg"), &one, 1, sb.Path("broken.reg") + ": line 4: "},
  };
  WriteFile(sb.Path("broken.reg"), "Windows Registry Editor Version 5.00\n\n"
                                   "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\n"
                                   "\"SignalF1\"=oops\n");
  for (const Case& c : cases) {
    char error[256];
    std::memset(error, 'x', sizeof error);
    zelmor_generator* g = zelmor_generator_open(c.path.c_str(), 0, c.table, c.count, error, sizeof error);
    EXPECT_EQ(g, nullptr) << c.name;
    EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.name << ": " << error;
    zelmor_generator_close(g);
  }
  // An error buffer of one byte still gets its terminator, and none is fine.
  char tiny[1] = {'x'};
  EXPECT_EQ(zelmor_generator_open(sb.dir().c_str(), 0, &one, 1, tiny, sizeof tiny), nullptr);
  EXPECT_EQ(tiny[0], '\0');
  EXPECT_EQ(zelmor_generator_open(sb.dir().c_str(), 0, &one, 1, nullptr, 0), nullptr);
}

// The snapshot is carried back into the user's file without a parse of
// the rest of it: keys of other programs, even one that does not parse, and
// their line breaks stay byte for byte as they were.
TEST(HostLoopEntryCarryBack, OtherKeysStayByteForByte) {
  Sandbox sb("hostloop-carry");
  sb.UseDemoSettings();
  const std::string others =
      "\n[HKEY_CURRENT_USER\\Software\\Another Program]\n\"Quoted\"=\"say \\\"hi\\\"\"\n"
      "\"Blob\"=hex:01,02,\\\n  03\n\"Broken\n";
  const std::string mine = sb.Path("carry.reg");
  // Ahead of the demo's keys: a new key follows the last section, which a
  // splice parses.
  const std::string demo = ReadFile(sb.registry());
  const size_t body = demo.find('\n') + 1;
  const std::string before = demo.substr(0, body) + others + demo.substr(body);
  WriteFile(mine, before);
  const double one = 0.0;
  char error[512];
  zelmor_generator* g = zelmor_generator_open(mine.c_str(), 0, &one, 1, error, sizeof error);
  ASSERT_NE(g, nullptr) << error;
  const int32_t rate = zelmor_generator_rate(g);
  Arrays a(rate);
  double fundamental = 0.0;
  char note[512];
  ASSERT_EQ(zelmor_generator_next_second(g, a.ch1.data() + 1, a.ch2.data() + 1, a.aux.data() + 1, rate,
                                         &fundamental, note, sizeof note),
            rate)
      << note;
  zelmor_generator_close(g);
  const std::string after = ReadFile(mine);
  // The demo settings hold no snapshot: it is a new key, after them.
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_NE(after.find("Zelmor\\Set\\DAC\\Set]", before.size()), std::string::npos);
}

TEST(HostLoopEntryRefusals, CallsRefuseWithoutWriting) {
  Sandbox sb("hostloop-calls");
  sb.UseDemoSettings();
  const double table = 0.0;
  char note[256];
  zelmor_generator* g = zelmor_generator_open(sb.registry().c_str(), 0, &table, 1, note, sizeof note);
  ASSERT_NE(g, nullptr) << note;
  const int32_t rate = zelmor_generator_rate(g);

  // One frame short: nothing written, guard cells included.
  Arrays a(rate);
  EXPECT_EQ(zelmor_generator_next_second(g, a.ch1.data() + 1, a.ch2.data() + 1, a.aux.data() + 1, rate - 1, nullptr,
                                         note, sizeof note),
            ZELMOR_HOSTLOOP_CAPACITY);
  EXPECT_NE(std::string(note).find("a second is " + std::to_string(rate)), std::string::npos) << note;
  EXPECT_EQ(a.ch1[1], kSentinel);
  EXPECT_EQ(a.aux[1], kAuxSentinel);
  EXPECT_EQ(zelmor_generator_next_second(g, nullptr, a.ch2.data(), a.aux.data(), rate, nullptr, note, sizeof note),
            ZELMOR_HOSTLOOP_BAD_ARGUMENT);
  EXPECT_EQ(zelmor_generator_next_second(nullptr, a.ch1.data(), a.ch2.data(), a.aux.data(), rate, nullptr, note,
                                         sizeof note),
            ZELMOR_HOSTLOOP_BAD_ARGUMENT);

  // Settings that would change the rate, or that the library cannot read, are
  // refused and the file keeps its value.
  int32_t changed[2] = {-1, -1};
  struct Change {
    const char* name;
    const char* value;
    const char* reason;
  } changes[] = {
      {"out_freq_div", "4", "would change the output rate"},
      {"FreqRef", "1", "would change the output rate"},
      {"NoSuchSetting", "1", "NoSuchSetting"},
  };
  for (const Change& c : changes) {
    const char* names[] = {c.name};
    const char* values[] = {c.value};
    EXPECT_EQ(zelmor_generator_change(g, names, values, 1, changed, note, sizeof note), ZELMOR_HOSTLOOP_SETTINGS)
        << c.name;
    EXPECT_NE(std::string(note).find(c.reason), std::string::npos) << c.name << ": " << note;
  }
  EXPECT_EQ(ReadFile(sb.registry()).find("\"out_freq_div\"=\"4\""), std::string::npos);
  // A change that gives no usable period is put back; the run goes on.
  const char* names[] = {"SignalF1", "Synhro"};
  const char* values[] = {"0", "1"};
  EXPECT_EQ(zelmor_generator_change(g, names, values, 2, changed, note, sizeof note), ZELMOR_HOSTLOOP_SETTINGS);
  EXPECT_NE(std::string(note).find("gives no period"), std::string::npos) << note;
  double fundamental = 0.0;
  EXPECT_EQ(zelmor_generator_next_second(g, a.ch1.data() + 1, a.ch2.data() + 1, a.aux.data() + 1, rate, &fundamental,
                                         note, sizeof note),
            rate)
      << note;
  EXPECT_EQ(fundamental, 50.0);
  EXPECT_TRUE(a.GuardsKept());
  zelmor_generator_close(g);

  EXPECT_STREQ(zelmor_hostloop_status_text(ZELMOR_HOSTLOOP_CAPACITY), "the arrays hold fewer frames than a second");
  EXPECT_STREQ(zelmor_hostloop_status_text(12345), "unknown status");
  EXPECT_EQ(zelmor_generator_rate(nullptr), 0);
}

}  // namespace
}  // namespace zelmor::clitest
