// Bad input: one line naming the file or option, a non-zero exit, and no
// output file (nor a temporary one) left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sndfile.h>

#include "cli_driver.h"

namespace zelmor::clitest {
namespace {

struct BadCase {
  const char* name;
  std::vector<std::string> args;  // IN: a prepared input file, OUT: the output path
  std::string input;               // which input IN names
  std::string message;             // expected on standard error, after "zelmor: "; IN and OUT replaced
  int status = 1;
};

// Inputs a test can ask for by name.
void Prepare(const Sandbox& box, const std::string& input, std::string* path) {
  *path = box.Path("input.wav");
  std::vector<float> two(2 * 64, 0.25f);
  if (input == "good") {
    WriteWav(*path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
  } else if (input == "text") {
    WriteFile(*path, "this is not a recording\n");
  } else if (input == "aiff") {
    WriteWav(*path, 2, 8000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, two);
  } else if (input == "33 channels") {
    WriteWav(*path, 33, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(33 * 64, 0.0f));
  } else if (input == "mu-law") {
    WriteWav(*path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_ULAW, two);
  } else if (input == "empty") {
    WriteWav(*path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {});
  } else if (input == "missing") {
    // nothing
  } else if (input == "folder") {
    mkdir(path->c_str(), 0755);
  }
}

std::string Replace(std::string s, const std::string& in, const std::string& out) {
  for (auto [key, value] : {std::pair{std::string("IN"), in}, std::pair{std::string("OUT"), out}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// Test names show the case name, not its bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, FailsWithOneLineAndLeavesNothing) {
  const BadCase& c = GetParam();
  Sandbox box("bad");
  box.UseDemoSettings();
  std::string in;
  Prepare(box, c.input, &in);
  const std::string out = box.Path("result.out");
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(Replace(a, in, out));
  const auto before = box.Listing();

  const RunResult run = box.Zelmor(args);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, "zelmor: " + Replace(c.message, in, out) + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(box.Listing(), before) << "a file was left behind";
}

const BadCase kCases[] = {
    {"MissingFile", {"analyze", "IN"}, "missing", "IN: no such file"},
    {"Folder", {"analyze", "IN"}, "folder", "IN: is a folder, not a WAV file"},
    {"NotAWav", {"analyze", "IN"}, "text", "IN: not a WAV file (Format not recognised.)"},
    {"AiffIsNotWav", {"plot", "IN", "--out", "OUT.png"}, "aiff", "IN: not a WAV file (it is AIFF (Apple/SGI))"},
    {"TooManyChannels", {"analyze", "IN"}, "33 channels", "IN: has 33 channels; the acquisition takes at most 32"},
    {"UnsupportedFormat", {"analyze", "IN"}, "mu-law",
     "IN: unsupported sample format (U-Law); use PCM 8/16/24/32-bit or float"},
    {"EmptyRecording", {"analyze", "IN"}, "empty", "IN: holds no samples"},
    {"BadTypeValue", {"analyze", "IN", "--types", "5,x"}, "good", "--types: \"x\" is not a whole number"},
    {"TooManyTypes", {"plot", "IN", "--out", "OUT.png", "--types", "5,5,5"}, "good",
     "--types: 3 values for 2 channels (give one value, or one per channel)"},
    {"WindowOutside", {"plot", "IN", "--out", "OUT.png", "--window", "0.5", "2"}, "good",
     "--window: 0.5 to 2 s does not lie inside the recording (0 to 1 s)"},
    {"ZeroCalibration", {"analyze", "IN", "--calib", "0"}, "good",
     "--calib: channel 1 has a calibration scale of 0"},
    {"BadConfig", {"analyze", "IN", "--config", "IN"}, "good", "IN:1: not valid JSON"},
    {"PlotSize", {"plot", "IN", "--out", "OUT.png", "--width", "10"}, "good", "--width: must be 400 to 20000 pixels"},
    {"PlotFileType", {"plot", "IN", "--out", "OUT.jpg"}, "good", "--out OUT.jpg: the plot file must end in .png or .svg"},
    {"PlotIntoMissingFolder", {"plot", "IN", "--out", "OUT/none/p.png"}, "good",
     "--out OUT/none/p.png: cannot write here (No such file or directory)"},
    {"PlotOntoAFolder", {"plot", "IN", "--out", "IN"}, "folder", "IN: is a folder, not a WAV file"},
    {"GenerateIntoMissingFolder", {"generate", "--seconds", "1", "--out", "OUT/none/g.wav"}, "missing",
     "--out OUT/none/g.wav: cannot write here (No such file or directory)"},
    {"GenerateSeconds", {"generate", "--seconds", "0", "--out", "OUT"}, "missing", "--seconds: must be 1 to 86400"},
    {"GenerateSecondsNotANumber", {"generate", "--seconds", "two", "--out", "OUT"}, "missing",
     "Could not convert: --seconds = two", 2},
    {"ChangeOutsideTheRun", {"generate", "--seconds", "2", "--out", "OUT", "--change-at", "2", "SignalF1=60"}, "missing",
     "--change-at: 2 must be a whole second from 0 to 1 (the library produces one second per call)"},
    {"ChangeOfTheRate", {"generate", "--seconds", "2", "--out", "OUT", "--change-at", "1", "out_freq_div=4"}, "missing",
     "--change-at: DAC\\out_freq_div would change the output rate, and a WAV file has one rate"},
    {"ChangeOfAnUnknownName", {"generate", "--seconds", "2", "--out", "OUT", "--change-at", "1", "Volume=4"}, "missing",
     "--change-at: Volume is not one of the generator's settings; name its key too, e.g. DAC\\Volume"},
    {"AuxTable", {"generate", "--seconds", "1", "--out", "OUT", "--aux-table", "1,,2"}, "missing",
     "--aux-table: empty value in \"1,,2\""},
    {"ExportIntoMissingFolder", {"settings", "export", "OUT/none/x.reg"}, "missing",
     "settings export OUT/none/x.reg: cannot write here (No such file or directory)"},
};

INSTANTIATE_TEST_SUITE_P(Cli, BadInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliBadInput, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Sandbox box("unreadable");
  const std::string in = box.Path("locked.wav");
  WriteWav(in, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(64, 0.0f));
  chmod(in.c_str(), 0);
  const RunResult run = box.Zelmor({"analyze", in});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zelmor: " + in + ": cannot read (Permission denied)\n");
}

TEST(CliBadInput, SettingsTheCommandCannotPlay) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"out_freq_div=0"}, "settings: out_freq_div is 0, which gives no output rate"},
      {{"ADC\\FreqRef=-5"}, "settings: FreqRef -5 / out_freq_div 2 gives no positive output rate"},
      {{"ADC\\FreqRef=2000000000"},
       "settings: an output rate of 1000000000 samples per second is more than this command handles (16777216)"},
      // 50.5 Hz beside 50 Hz has no whole common fundamental: 0.1 Hz, a
      // period of 160 million samples at 16 MHz.
      {{"ADC\\FreqRef=16000000", "out_freq_div=1", "SignalF1=50.5"},
       "settings: a fundamental of 0.1 Hz at 16000000 samples per second needs period buffers of "
       "160000000 samples, more than this command holds (33554432)"},
  };
  for (const auto& [settings, message] : cases) {
    Sandbox box("rate");
    box.UseDemoSettings();
    std::vector<std::string> args = {"settings", "set"};
    args.insert(args.end(), settings.begin(), settings.end());
    ASSERT_EQ(box.Zelmor(args).status, 0);
    const RunResult run = box.Zelmor({"generate", "--seconds", "1", "--out", box.Path("g.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zelmor: " + message + "\n");
    EXPECT_FALSE(Exists(box.Path("g.wav")));
  }
}

// An interrupted run removes the file it was writing.
TEST(CliBadInput, InterruptedGenerateLeavesNoFile) {
  Sandbox box("interrupt");
  box.UseDemoSettings();
  const auto before = box.Listing();
  std::string exe = ZELMOR_CLI, reg = "--registry", regfile = box.registry(), cmd = "generate",
              sec = "--seconds", n = "3600", outopt = "--out", out = box.Path("long.wav");
  char* argv[] = {exe.data(), reg.data(), regfile.data(), cmd.data(), sec.data(), n.data(),
                  outopt.data(), out.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  // Wait until it is writing, then stop it as a user's Ctrl-C would.
  bool writing = false;
  for (int i = 0; i < 500 && !writing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string& name : box.Listing()) writing |= name.rfind(".long.wav.tmp-", 0) == 0;
  }
  EXPECT_TRUE(writing);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_EQ(box.Listing(), before);
}

}  // namespace
}  // namespace zelmor::clitest
