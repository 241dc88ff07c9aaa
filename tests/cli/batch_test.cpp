// analyze over several files: each file's line or report equal to a run of its own, in the order given, whatever the worker count; failed files reported in place.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;

struct Recording {
  const char* name;
  int channels, rate, format;
  double seconds;
  double frequency;  // of channel 1; each further channel one and a half times the last
};

// The longest file comes first, so that with several workers the later ones
// are done before it and the order has to be kept on purpose. The formats
// differ so that each file's full scale and units show in its own line.
const Recording kRecordings[] = {
    {"long.wav", 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6.0, 50.0},
    {"mono.wav", 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5, 997.0},
    {"three.wav", 3, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.0, 60.0},
    {"short.wav", 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 0.25, 440.0},
};

void WriteRecording(const Sandbox& box, const Recording& r) {
  const size_t frames = static_cast<size_t>(r.rate * r.seconds);
  std::vector<float> s(frames * r.channels);
  for (size_t n = 0; n < frames; ++n) {
    double f = r.frequency;
    for (int c = 0; c < r.channels; ++c, f *= 1.5) {
      s[n * r.channels + c] = static_cast<float>(0.5 * std::sin(2 * kPi * f * n / r.rate) +
                                                 0.02 * std::sin(2 * kPi * 3 * f * n / r.rate));
    }
  }
  WriteWav(box.Path(r.name), r.channels, r.rate, r.format, s);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Batch : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const Recording& r : kRecordings) WriteRecording(box, r);
    WriteFile(box.Path("junk.wav"), std::string("RIFF\x08\0\0\0WAVEjunk", 16));
    // The missing file sits between good ones: the run goes on past it.
    files = {box.Path("long.wav"), box.Path("junk.wav"), box.Path("mono.wav"), box.Path("absent.wav"),
             box.Path("three.wav"), box.Path("short.wav")};
  }
  bool Good(const std::string& f) const {
    return f.find("junk") == std::string::npos && f.find("absent") == std::string::npos;
  }

  Sandbox box{"batch"};
  std::vector<std::string> files;
  const std::vector<std::string> options = {"--orders", "4", "--keep-dc"};
};

TEST_P(Batch, JsonLinesEqualOneRunPerFileInOrder) {
  const RunResult batch = box.Zelmor(Concat(Concat({"analyze"}, files), Concat({"--json", "--jobs", GetParam()}, options)));
  EXPECT_EQ(batch.status, 1) << batch.err;
  const std::vector<std::string> lines = Lines(batch.out);
  ASSERT_EQ(lines.size(), files.size()) << batch.out;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const json got = json::parse(lines[i]);
    const RunResult single = box.Zelmor(Concat({"analyze", files[i], "--json"}, options));
    if (Good(files[i])) {
      ASSERT_EQ(single.status, 0) << single.err;
      EXPECT_EQ(got, json::parse(single.out));  // value by value, numbers exactly
    } else {
      ASSERT_EQ(single.status, 1);
      ASSERT_EQ(got.size(), 3u) << lines[i];
      // A failed file's line carries the schema its neighbours' reports do.
      EXPECT_EQ(got.at("schema"), json::parse(lines[0]).at("schema"));
      EXPECT_EQ(got.at("file"), files[i]);
      // The same message a run of its own stops with.
      EXPECT_EQ("zelmor: " + got.at("error").get<std::string>() + "\n", single.err);
    }
  }
  EXPECT_NE(batch.err.find(files[1]), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find(files[3]), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("2 of 6 files failed"), std::string::npos) << batch.err;
}

TEST_P(Batch, ReportsInTurnEqualOneRunPerFile) {
  const RunResult batch = box.Zelmor(Concat(Concat({"analyze"}, files), Concat({"--jobs", GetParam()}, options)));
  EXPECT_EQ(batch.status, 1) << batch.err;
  std::string expected;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) expected += "\n" + std::string(72, '=') + "\n\n";
    const RunResult single = box.Zelmor(Concat({"analyze", files[i]}, options));
    // A failed file's place says so, with the message its own run gives.
    expected += Good(files[i]) ? single.out : "not analysed: " + single.err.substr(std::string("zelmor: ").size());
  }
  EXPECT_EQ(batch.out, expected);
}

TEST_P(Batch, AllGoodExitsZeroAndQuiet) {
  std::vector<std::string> good;
  for (const std::string& f : files)
    if (Good(f)) good.push_back(f);
  const RunResult batch = box.Zelmor(Concat(Concat({"analyze"}, good), {"--json", "--jobs", GetParam()}));
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err, "");
  const std::vector<std::string> lines = Lines(batch.out);
  ASSERT_EQ(lines.size(), good.size());
  for (size_t i = 0; i < good.size(); ++i) EXPECT_EQ(json::parse(lines[i]).at("file"), good[i]);
}

INSTANTIATE_TEST_SUITE_P(Jobs, Batch, ::testing::Values("1", "4"),
                         [](const auto& info) { return "jobs" + info.param; });

TEST(BatchRefusals, OneLineEach) {
  Sandbox box("batch-refusals");
  WriteRecording(box, kRecordings[3]);
  const std::string a = box.Path("short.wav");
  const struct {
    std::vector<std::string> args;
    const char* names;  // what the one line must name
  } cases[] = {
      {{"analyze", a, a, "--every", "0.1"}, "--every"},
      {{"analyze", a, a, "--every", "0.1", "--csv"}, "--every"},
      {{"analyze", a, a, "--jobs", "0"}, "--jobs"},
      {{"analyze", a, a, "--jobs", "many"}, "--jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3] + " " + c.args[4]);
    const RunResult r = box.Zelmor(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
  }
  // One file keeps every option it had, --jobs included.
  EXPECT_EQ(box.Zelmor({"analyze", a, "--jobs", "3", "--json"}).out, box.Zelmor({"analyze", a, "--json"}).out);
}

// An option that fits one file and not another fails that file alone, and
// its message, which names only the option, is given the file's name.
TEST(BatchOptions, AnOptionThatDoesNotFitFailsThatFileAlone) {
  Sandbox box("batch-options");
  WriteRecording(box, kRecordings[1]);  // one channel
  WriteRecording(box, kRecordings[3]);  // two
  const std::string mono = box.Path(kRecordings[1].name), stereo = box.Path(kRecordings[3].name);
  const RunResult single = box.Zelmor({"analyze", mono, "--names", "a,b", "--json"});
  ASSERT_EQ(single.status, 1);
  const std::string why = single.err.substr(std::string("zelmor: ").size(), single.err.size() - 9);
  ASSERT_EQ(why.rfind("--names", 0), 0u) << why;

  const RunResult json_run = box.Zelmor({"analyze", stereo, mono, "--names", "a,b", "--json"});
  EXPECT_EQ(json_run.status, 1);
  const std::vector<std::string> lines = Lines(json_run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]), json::parse(box.Zelmor({"analyze", stereo, "--names", "a,b", "--json"}).out));
  EXPECT_EQ(json::parse(lines[1]), (json{{"schema", json::parse(lines[0]).at("schema")}, {"file", mono}, {"error", why}}));
  EXPECT_EQ(json_run.err, "zelmor: " + mono + ": " + why + "\nzelmor: 1 of 2 files failed\n");

  const RunResult text_run = box.Zelmor({"analyze", mono, stereo, "--names", "a,b", "--jobs", "2"});
  EXPECT_EQ(text_run.out.rfind("not analysed: " + mono + ": " + why + "\n\n" + std::string(72, '='), 0), 0u)
      << text_run.out;
}

// A worker holds one file at a time and only the printed text waits: eight
// files on one worker stay near one file's peak, not eight times it. (Not
// under the sanitizers, whose quarantine keeps freed blocks resident.)
TEST(BatchMemory, OneWorkerStaysNearOneFilesPeak) {
#if defined(ZELMOR_SANITIZED)
  GTEST_SKIP() << "freed memory stays resident under the sanitizers";
#else
  Sandbox box("batch-memory");
  const Recording r = {"ten.wav", 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 10.0, 50.0};
  WriteRecording(box, r);
  const std::vector<std::string> files(8, box.Path(r.name));
  const RunResult one = box.Zelmor({"analyze", files[0], "--json"});
  const RunResult batch = box.Zelmor(Concat(Concat({"analyze"}, files), {"--json", "--jobs", "1"}));
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_LT(batch.peak_rss_kib, 2 * one.peak_rss_kib) << "peak resident size in KiB";
#endif
}

}  // namespace
}  // namespace zelmor::clitest
