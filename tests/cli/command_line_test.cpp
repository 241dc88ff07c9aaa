// The command as a Unix tool: its version, its exit codes, and "-" for
// standard input and output wherever a recording or an output file goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The version as cmake/Version.cmake reads it from the DLL's resource, by
// running that file itself.
std::string VersionFromTheResource(const Sandbox& box) {
  const std::string script = box.Path("version.cmake"), out = box.Path("version.txt");
  WriteFile(script, "include(\"" + SourcePath("cmake/Version.cmake") + "\")\nmessage(\"${ZELMOR_VERSION}\")\n");
  const std::string cmd = std::string("\"") + ZELMOR_CMAKE + "\" -P \"" + script + "\" 2> \"" + out + "\"";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return Trimmed(ReadFile(out));
}

TEST(CliCommandLine, VersionIsTheResourcesVersion) {
  Sandbox box("version");
  const std::string version = VersionFromTheResource(box);
  ASSERT_FALSE(version.empty());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"version"}}) {
    const RunResult run = box.Zelmor(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    EXPECT_EQ(run.out, "zelmor " + version + "\n") << args[0];
    EXPECT_EQ(run.err, "") << args[0];
  }
}

// The help lists the exit codes, and the README lists the same lines.
TEST(CliCommandLine, ExitCodesInTheHelpAndTheReadme) {
  Sandbox box("exit-codes");
  const RunResult help = box.Zelmor({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const size_t at = help.out.find("Exit status:\n");
  ASSERT_NE(at, std::string::npos) << help.out;
  const std::string block = Trimmed(help.out.substr(at));
  for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  128+N "}) {
    EXPECT_NE(block.find(code), std::string::npos) << code;
  }
  const std::string readme = ReadFile(SourcePath("README.md"));
  EXPECT_NE(readme.find(block + "\n"), std::string::npos) << "README.md lacks, as the help has it:\n" << block;
}

// Everything a descriptor gives until its end, read on a thread of its own
// so that the writer never waits on a full pipe.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] {
      char chunk[1 << 16];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes_.append(chunk, static_cast<size_t>(n));
      close(fd);
    }) {}
  std::string Take() {
    thread_.join();
    return bytes_;
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

enum class Stream { kFile, kPipe };

// A recording given as "-" is read as the same file named: from standard
// input that is the file itself, or a pipe that feeds it (more than a pipe
// holds at once). Every output equals the named file's, its name read "-".
TEST(CliCommandLine, RecordingFromStandardInput) {
  Sandbox box("stdin");
  const std::string wav = box.Path("in.wav");
  std::vector<float> s(2 * 16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.5 * ((i / 2) % 80 < 40 ? 1 : -1) + 0.001 * (i % 7));
  WriteWav(wav, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, s);
  ASSERT_GT(ReadFile(wav).size(), size_t{1} << 16);  // more than a pipe's buffer
  const std::vector<std::vector<std::string>> commands = {
      {"analyze", "IN", "--json"},
      {"analyze", "IN"},
      {"analyze", "IN", "--every", "0.5", "--csv", "--types", "5,12"},
      {"analyze", "IN", "IN", "--json", "--jobs", "2"},
      {"plot", "IN", "--out", box.Path("plot.svg")},
  };
  for (const auto& command : commands) {
    std::vector<std::string> named, dashed;
    for (const std::string& a : command) {
      named.push_back(a == "IN" ? wav : a);
      dashed.push_back(a == "IN" ? "-" : a);
    }
    const RunResult expected = box.Zelmor(named);
    ASSERT_EQ(expected.status, 0) << expected.err;
    unlink(box.Path("plot.svg").c_str());
    for (const Stream from : {Stream::kFile, Stream::kPipe}) {
      std::string shown;
      for (const std::string& a : dashed) shown += a + " ";
      SCOPED_TRACE(shown + (from == Stream::kFile ? "from the file" : "through a pipe"));
      Streams streams;
      std::thread feeder;
      if (from == Stream::kFile) {
        streams.in = open(wav.c_str(), O_RDONLY | O_CLOEXEC);
      } else {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        streams.in = ends[0];
        feeder = std::thread([fd = ends[1], bytes = ReadFile(wav)] {
          for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          close(fd);
        });
      }
      const RunResult run = box.Zelmor(dashed, streams);
      close(streams.in);
      if (feeder.joinable()) feeder.join();
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, ReplaceAll(expected.out, wav, "-"));
      if (command[0] == "plot") {
        // The plot names its recording, so only its being drawn is compared.
        EXPECT_NE(ReadFile(box.Path("plot.svg")).find("<svg"), std::string::npos);
        unlink(box.Path("plot.svg").c_str());
      }
    }
  }
}

// An output file given as "-" arrives on standard output as the named file
// has it (a WAV whole, its header's sizes filled in, even through a pipe),
// and the command's own lines go to standard error.
TEST(CliCommandLine, OutputFileToStandardOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // OUT: the output under test
    const char* note;               // a line of the command's own, on standard error when OUT is "-"
    bool reads_main = false;        // main.wav is its input, generated first
  };
  const Case cases[] = {
      {"generate", {"generate", "--seconds", "2", "--out", "OUT"}, "fundamental 50 Hz"},
      {"generate aux", {"generate", "--seconds", "1", "--out", "main.wav", "--aux-out", "OUT"}, "the auxiliary stream"},
      {"settings export", {"settings", "export", "OUT"}, "exported "},
      // No ending to go by: PNG unless --format names SVG.
      {"plot", {"plot", "main.wav", "--out", "OUT", "--format", "png"}, ": 1200 x ", true},
      {"plot svg", {"plot", "main.wav", "--out", "OUT", "--format", "svg", "--width", "600"}, ": 600 x ", true},
  };
  for (const Case& c : cases) {
    for (const Stream to : {Stream::kFile, Stream::kPipe}) {
      SCOPED_TRACE(std::string(c.name) + (to == Stream::kFile ? ", into a file" : ", into a pipe"));
      Sandbox box("stdout");
      box.UseDemoSettings();
      if (c.reads_main) {
        const RunResult gen = box.Zelmor({"generate", "--seconds", "1", "--out", box.Path("main.wav")});
        ASSERT_EQ(gen.status, 0) << gen.err;
      }
      std::vector<std::string> named, dashed;
      for (const std::string& a : c.args) {
        named.push_back(a == "OUT" ? box.Path("named.out") : a == "main.wav" ? box.Path(a) : a);
        dashed.push_back(a == "OUT" ? "-" : a == "main.wav" ? box.Path(a) : a);
      }
      const RunResult expected = box.Zelmor(named);
      ASSERT_EQ(expected.status, 0) << expected.err;
      const std::string bytes = ReadFile(box.Path("named.out"));
      ASSERT_FALSE(bytes.empty());
      box.UseDemoSettings();  // generate stored its snapshot; start from the same settings

      std::string got;
      RunResult run;
      if (to == Stream::kFile) {
        Streams streams;
        streams.out = open(box.Path("caught.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        run = box.Zelmor(dashed, streams);
        close(streams.out);
        got = ReadFile(box.Path("caught.out"));
      } else {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        Drain drain(ends[0]);
        Streams streams;
        streams.out = ends[1];
        const int pid = box.Start(dashed, "pipe", streams);
        close(ends[1]);
        got = drain.Take();
        run = box.Wait(pid, "pipe");
      }
      EXPECT_EQ(run.status, 0) << run.err;
      ASSERT_EQ(got.size(), bytes.size());
      if (bytes.compare(0, 4, "RIFF") == 0) {
        // A float WAV's PEAK chunk holds the time it was written: the two
        // runs agree in everything else.
        WriteFile(box.Path("caught.wav"), got);
        const Wav a = ReadWav(box.Path("caught.wav")), b = ReadWav(box.Path("named.out"));
        EXPECT_EQ(a.format, b.format);
        EXPECT_EQ(a.rate, b.rate);
        EXPECT_EQ(a.channels, b.channels);
        EXPECT_TRUE(a.samples == b.samples);
      } else {
        EXPECT_TRUE(got == bytes);
      }
      EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
      EXPECT_EQ(expected.out.find(c.note) != std::string::npos, true) << "the named run prints it on standard output";
    }
  }
}

}  // namespace
}  // namespace zelmor::clitest
