// The command's split: the settings commands run without the media module, the
// media commands find it beside the command (through a link too), and a
// missing or foreign module is one line and status 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

namespace fs = std::filesystem;

size_t Lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The command alone in a folder of the sandbox: its library is still found
// (its build path is absolute), the module only if the case puts one there.
std::string LoneCommand(const Sandbox& box) {
  const std::string folder = box.Path("bin");
  fs::create_directories(folder);
  const std::string command = folder + "/zelmor";
  fs::copy_file(ZELMOR_CLI, command, fs::copy_options::overwrite_existing);
  return command;
}

TEST(CliMediaModule, SettingsCommandsRunWithoutTheModuleMediaCommandsRefuseInOneLine) {
  struct Case {
    const char* name;
    const char* module_bytes;  // nullptr: no file where the module belongs
  };
  for (const Case& c : {Case{"missing", nullptr}, Case{"not a shared object", "not an ELF file\n"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box("media_missing");
    box.UseCommand(LoneCommand(box));
    if (c.module_bytes) WriteFile(box.Path("bin/zelmor_media.so"), c.module_bytes);
    WriteWav(box.Path("tone.wav"), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(800, 0.25f));

    RunResult run = box.Zelmor({"settings", "set", "SignalF1=125"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = box.Zelmor({"settings", "get", "SignalF1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "125\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--help"}, {"settings", "path"}}) {
      run = box.Zelmor(args);
      EXPECT_EQ(run.status, 0) << args.back() << ": " << run.err;
      EXPECT_EQ(run.err, "") << args.back();
    }
    // Usage errors are the parser's, found before any module is needed.
    run = box.Zelmor({"analyze"});
    EXPECT_EQ(run.status, 2) << run.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"analyze", box.Path("tone.wav")},
          {"plot", box.Path("tone.wav"), "--out", box.Path("p.png")},
          {"generate", "--seconds", "1", "--out", box.Path("g.wav")}}) {
      run = box.Zelmor(args);
      EXPECT_EQ(run.status, 1) << args[0];
      EXPECT_EQ(run.out, "") << args[0];
      EXPECT_EQ(Lines(run.err), 1u) << args[0] << ": " << run.err;
      EXPECT_EQ(run.err.rfind("zelmor: ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find("media module"), std::string::npos) << run.err;
      EXPECT_FALSE(Exists(box.Path("p.png")) || Exists(box.Path("g.wav"))) << args[0];
    }
  }
}

// A link to the command elsewhere loads the module of the command it names,
// and a failure the module throws is the command's own line and status.
TEST(CliMediaModule, ALinkToTheCommandFindsItsModuleAndItsErrorsAreTheCommands) {
  Sandbox box("media_link");
  const std::string link = box.Path("zelmor");
  ASSERT_EQ(symlink(ZELMOR_CLI, link.c_str()), 0);
  box.UseCommand(link);
  WriteWav(box.Path("tone.wav"), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(800, 0.25f));
  RunResult run = box.Zelmor({"analyze", "--json", box.Path("tone.wav")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.front(), '{');

  run = box.Zelmor({"analyze", box.Path("absent.wav")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("absent.wav"), std::string::npos) << run.err;
}

// The point of the split: none of the sound, device or drawing libraries is
// among what the dynamic loader maps for the command itself.
TEST(CliMediaModule, TheCommandNeedsOnlyTheLibraryAndTheLanguageRuntime) {
  Sandbox box("media_needed");
  const std::string out = box.Path("readelf.txt");
  const std::string cmd = std::string("readelf -d \"") + ZELMOR_CLI + "\" > \"" + out + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::istringstream text(ReadFile(out));
  std::set<std::string> needed;
  for (std::string line; std::getline(text, line);) {
    const size_t at = line.find("Shared library: [");
    if (at != std::string::npos) needed.insert(line.substr(at + 17, line.find(']', at) - at - 17));
  }
  ASSERT_FALSE(needed.empty());
  const std::set<std::string> allowed = {"libZelmor_Dll.so.1", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                         "libc.so.6", "libdl.so.2", "libasan.so.8", "libubsan.so.1"};
  for (const std::string& n : needed) EXPECT_TRUE(allowed.count(n)) << n;
}

}  // namespace
}  // namespace zelmor::clitest
