// Bad input: one line naming the file or option, a non-zero exit, and no
// output file (nor a temporary one) left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <sndfile.h>

#include "tests/cli/cli_driver.h"
#include "tests/cli/test_children.h"

namespace zelmor::clitest {
namespace {

// Where the output goes when it cannot be written.
enum class Sink {
  kFile,         // standard output to a file, as usual
  kFullDisk,     // standard output is /dev/full
  kClosedPipe,   // standard output is a pipe whose reader has gone
  kFullTmpfs,    // OUT lies on a tmpfs too small for it (mounted where the test runs as root)
  kTerminal,     // standard input and output are a terminal
};

struct BadCase {
  const char* name;
  std::vector<std::string> args;  // IN: a prepared input file, OUT: the output path, REG: the settings file
  std::string input;               // which input IN names
  std::string message;             // expected on standard error, after "zelmor: "; IN, OUT and REG replaced
  int status = 1;
  Sink sink = Sink::kFile;
};

// A tmpfs of a few pages over a folder of the sandbox, unmounted on the way out.
class FullTmpfs {
 public:
  explicit FullTmpfs(const std::string& dir) : dir_(dir) {
    mkdir(dir_.c_str(), 0755);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k") == 0;
  }
  ~FullTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    rmdir(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Every refusal comes before the work: a header that claims gigabytes must
// not be allocated. Wide room for sanitizer builds.
constexpr long kRefusalRssKib = 160 * 1024;

// Appends the lowest bytes of v, least significant first, as RIFF fields are stored. For example,
// 8000 (0x1F40) in 2 bytes gives 40 1F. Higher bits are dropped.
void PutLe(std::string& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b += char((v >> (8 * i)) & 0xFF);
}

// A plain 44-byte WAV header: PCM (format 1) or IEEE float (format 3).
std::string WavHeader(int format, int channels, int rate, int bits, uint32_t data_bytes) {
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus the data. For the
  // sparse input that is 4000000036, which still fits the 4-byte field.
  PutLe(h, 36 + uint64_t{data_bytes}, 4);
  h += "WAVEfmt ";
  PutLe(h, 16, 4), PutLe(h, format, 2), PutLe(h, channels, 2), PutLe(h, rate, 4);
  // Bytes per second, bytes per frame, then bits per sample. Two 16-bit channels at 8000 Hz give
  // 32000, 4 and 16.
  PutLe(h, static_cast<uint64_t>(rate) * channels * bits / 8, 4), PutLe(h, channels * bits / 8, 2), PutLe(h, bits, 2);
  h += "data";
  // The size is only declared here. The caller appends the data, and may append less, which is how
  // the "cut short" input is made.
  PutLe(h, data_bytes, 4);
  return h;
}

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
  } else if (input == "fifo") {
    mkfifo(path->c_str(), 0644);
  } else if (input == "fifo beside") {
    WriteWav(*path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
    mkfifo((*path + ".fifo").c_str(), 0644);
  } else if (input == "cut short") {
    // 8000 frames declared, 1000 of them present.
    WriteFile(*path, WavHeader(1, 2, 8000, 16, 8000 * 4) + std::string(1000 * 4, '\x01'));
  } else if (input == "sparse") {
    // A 1-channel float WAV of 10^9 frames that takes a few KB of disk.
    WriteFile(*path, WavHeader(3, 1, 48000, 32, 4000000000u));
    truncate(path->c_str(), 44 + int64_t{4000000000});
  } else if (input.rfind("config:", 0) == 0) {
    // A recording and, beside it as IN.json, the configuration after "config:".
    WriteWav(*path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
    WriteFile(*path + ".json", input.substr(7));
  } else if (input == "deep config") {
    // Nested brackets up to just under the 16 MiB a configuration may take.
    WriteWav(*path, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
    WriteFile(*path + ".json", "{\n\"channels\":\n" + std::string((16 << 20) - 64, '['));
  } else if (input == "no settings") {
    unlink(box.registry().c_str());
  } else if (input == "channels off") {
    if (box.Zelmor({"settings", "set", "SignalType1=7", "SignalType2=9"}).status != 0) *path = "(settings set failed)";
  }
}

// Replaces the words anywhere in the text, not just as whole arguments: "OUT.png" becomes the path
// of result.out followed by ".png". Fixed text in a case must therefore avoid these capitals.
std::string Replace(std::string s, const std::string& in, const std::string& out, const std::string& reg) {
  for (auto [key, value] : {std::pair{std::string("IN"), in}, std::pair{std::string("OUT"), out},
                            std::pair{std::string("REG"), reg}}) {
    // Each search starts again at the beginning, so the loop ends only if the inserted path does
    // not contain the key itself.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// Test names show the case name, not its bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: each case builds its own sandbox, so cases can run alone or in any order.
class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, FailsWithOneLineAndLeavesNothing) {
  const BadCase& c = GetParam();
  Sandbox box("bad");
  box.UseDemoSettings();
  std::string in;
  Prepare(box, c.input, &in);
  std::string out = box.Path("result.out");
  std::optional<FullTmpfs> tmpfs;
  if (c.sink == Sink::kFullTmpfs) {
    tmpfs.emplace(box.Path("small"));
    if (!tmpfs->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    out = box.Path("small/result.out");
  }
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(Replace(a, in, out, box.registry()));
  const auto before = box.Listing();
  const std::string settings = ReadFile(box.registry());

  Streams streams;
  int pipe_ends[2] = {-1, -1};
  if (c.sink == Sink::kFullDisk) streams.out = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (c.sink == Sink::kClosedPipe) {
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    close(pipe_ends[0]);
    streams.out = pipe_ends[1];
  }
  int terminal = -1;
  if (c.sink == Sink::kTerminal) {
    ASSERT_EQ(openpty(&terminal, &streams.out, nullptr, nullptr, nullptr), 0);
    streams.in = streams.out;
  }
  const RunResult run = box.Zelmor(args, streams);
  if (streams.out >= 0) close(streams.out);
  if (terminal >= 0) close(terminal);
  if (tmpfs) {
    EXPECT_TRUE(std::filesystem::is_empty(box.Path("small"))) << "a file was left on the full disk";
  }
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, "zelmor: " + Replace(c.message, in, out, box.registry()) + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(box.Listing(), before) << "a file was left behind";
  // A generate that fails only at its output has played, and the library
  // stores its snapshot of the settings as it plays, as it does for the host.
  const bool played = c.sink != Sink::kFile && !c.args.empty() && c.args[0] == "generate";
  if (!played) {
    EXPECT_EQ(ReadFile(box.registry()), settings) << "the settings changed";
  }
  EXPECT_LT(run.peak_rss_kib, kRefusalRssKib) << "peak resident size in KiB";
  // A fault of a configuration file names the file's key, not an option,
  // and is told in the command's words, not the JSON library's.
  if (c.message.rfind("IN.json", 0) == 0) {
    EXPECT_EQ(run.err.find("--"), std::string::npos);
    EXPECT_EQ(run.err.find("json.exception"), std::string::npos);
  }
}

// "[f, 2f, ..., count f]", a JSON list of frequencies.
std::string Multiples(int f, int count) {
  std::string list = "[" + std::to_string(f);
  for (int k = 2; k <= count; ++k) list += "," + std::to_string(k * f);
  return list + "]";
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
    {"BadConfig", {"analyze", "IN", "--config", "IN"}, "good", "IN: line 1: not valid JSON"},
    {"PlotSize", {"plot", "IN", "--out", "OUT.png", "--width", "10"}, "good", "--width: must be 400 to 20000 pixels"},
    {"PlotFileType", {"plot", "IN", "--out", "OUT.jpg"}, "good",
     "--out OUT.jpg: the plot file must end in .png or .svg (or name one with --format)"},
    {"PlotFormatUnknown", {"plot", "IN", "--out", "-", "--format", "jpg"}, "good", "--format jpg: must be png or svg"},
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
    // Only regular files are read, and nothing blocks on the others.
    {"Fifo", {"analyze", "IN"}, "fifo", "IN: is a FIFO, not a WAV file"},
    {"FifoPlot", {"plot", "IN", "--out", "OUT.png"}, "fifo", "IN: is a FIFO, not a WAV file"},
    {"FifoConfig", {"analyze", "IN", "--config", "IN.fifo"}, "fifo beside", "IN.fifo: is a FIFO, not a configuration file"},
    {"Device", {"analyze", "/dev/null", "--every", "1"}, "missing", "/dev/null: is a device, not a WAV file"},
    {"CutShort", {"analyze", "IN"}, "cut short",
     "IN: cut short: the header declares 8000 frames, the file holds 1000 (--allow-truncated reads those)"},
    {"SparseGiant", {"analyze", "IN"}, "sparse",
     "IN: the window holds 1000000000 samples, more than the 134217728 analysed at once; choose a shorter --window, "
     "or --every SECONDS"},
    // Options that cannot go together, or would give a meaningless figure.
    {"HarmonicsBelowTheFirst", {"analyze", "IN", "--harmonics", "150,50,250"}, "good",
     "--harmonics: must begin with the fundamental (THD is the later rows against the first): 50 Hz is not above "
     "the first entry, 150 Hz"},
    {"HarmonicsBesideTheFundamental", {"analyze", "IN", "--fundamental", "50", "--harmonics", "150,250"}, "good",
     "--harmonics: must begin with the fundamental (THD is the later rows against the first): channel 1's "
     "fundamental is 50 Hz, the list begins with 150 Hz"},
    {"HarmonicsWithOrders", {"plot", "IN", "--out", "OUT.png", "--harmonics", "50,150", "--orders", "3"}, "good",
     "--harmonics and --orders cannot go together: --harmonics lists the rows, --orders counts multiples of the "
     "fundamental"},
    {"TwoMarkers", {"analyze", "IN", "--types", "3,3"}, "good",
     "--types: channels 1 and 2 are both revolution markers (type 3); the marker count takes one"},
    {"JsonAndCsv", {"analyze", "IN", "--every", "0.5", "--json", "--csv"}, "good",
     "--json and --csv cannot go together: choose one format"},
    {"CsvWithoutEvery", {"analyze", "IN", "--csv"}, "good", "--csv gives one row per interval: use it with --every SECONDS"},
    {"EveryZero", {"analyze", "IN", "--every", "0"}, "good", "--every: must be a number of seconds above 0"},
    {"EveryTooShort", {"analyze", "IN", "--every", "0.0001"}, "good",
     "--every: an interval must hold at least 4 frames (0.0005 s here)"},
    // Configuration files: the file, the line and the key, in this command's
    // words (never an option's name, never the JSON library's text).
    {"ConfigNestedDeep", {"analyze", "IN", "--config", "IN.json"}, "deep config",
     "IN.json: line 3: nested deeper than 16 levels; a configuration file needs 4"},
    {"ConfigLongList", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{\"harmonics\":\n" + Multiples(50, 2000) + "}]}",
     "IN.json: line 2: a list or object here holds more than 1024 entries; a configuration file needs few"},
    {"ConfigCutShort", {"analyze", "IN", "--config", "IN.json"}, "config:{\"channels\": [{\"name\": \"A\"",
     "IN.json: line 1: not valid JSON (the file ends before its value does)"},
    {"ConfigSyntax", {"analyze", "IN", "--config", "IN.json"}, "config:{\n\"orders\": 3,\n,}",
     "IN.json: line 3: not valid JSON"},
    {"ConfigNotUtf8", {"analyze", "IN", "--config", "IN.json"}, "config:{\"channels\": [{\"name\": \"\xff\"}]}",
     "IN.json: line 1: not valid JSON"},
    {"ConfigNotAnObject", {"analyze", "IN", "--config", "IN.json"}, "config:\n[1]", "IN.json: line 2: must be an object"},
    {"ConfigWrongType", {"analyze", "IN", "--config", "IN.json"}, "config:{\"remove_dc\":\n 1}",
     "IN.json: line 2: \"remove_dc\": must be true or false"},
    // Brackets inside a text are no nesting.
    {"ConfigWrongTypeInAChannel", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{},\n {\"name\": \"" + std::string(40, '[') + "\\\"[\",\n \"calib_scale\": \"2\"}]}",
     "IN.json: line 3: channel 2 \"calib_scale\": must be a number"},
    {"ConfigHarmonicEntry", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{\"harmonics\": [50,\n\"x\"]}]}",
     "IN.json: line 2: channel 1 \"harmonics\" entry 2: must be a number"},
    {"ConfigTooManyChannels", {"analyze", "IN", "--config", "IN.json"}, "config:{\"channels\": [{}, {}, {}]}",
     "IN.json: line 1: \"channels\": describes 3 channels, the recording has 2"},
    {"ConfigIntOutOfRange", {"analyze", "IN", "--config", "IN.json"}, "config:{\"dead_zone\":\n 3000000000}",
     "IN.json: line 2: \"dead_zone\": is out of range (whole numbers -2147483648 to 2147483647)"},
    {"ConfigIntBeyond64Bits", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{\"type\": 99999999999999999999999}]}",
     "IN.json: line 1: channel 1 \"type\": is out of range (whole numbers -2147483648 to 2147483647)"},
    {"ConfigIntNegativeBeyond", {"analyze", "IN", "--config", "IN.json"}, "config:{\"min_swing\": -1e30}",
     "IN.json: line 1: \"min_swing\": is out of range (whole numbers -2147483648 to 2147483647)"},
    {"ConfigIntNotWhole", {"analyze", "IN", "--config", "IN.json"}, "config:{\"orders\": 2.5}",
     "IN.json: line 1: \"orders\": must be a whole number"},
    {"ConfigFloatOutOfRange", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{\"impeller_slope\": 1e39}]}",
     "IN.json: line 1: channel 1 \"impeller_slope\": is out of range (-3.4e38 to 3.4e38)"},
    {"ConfigOrders", {"analyze", "IN", "--config", "IN.json"}, "config:{\n\n\"orders\": 0}",
     "IN.json: line 3: \"orders\": must be 1 to 100"},
    {"ConfigScale", {"analyze", "IN", "--config", "IN.json"}, "config:{\"input_scale\": -1}",
     "IN.json: line 1: \"input_scale\": must be a positive number"},
    {"ConfigNominalRate", {"analyze", "IN", "--config", "IN.json"}, "config:{\"nominal_rate\": 0}",
     "IN.json: line 1: \"nominal_rate\": must be above 0"},
    {"ConfigCalibZero", {"analyze", "IN", "--config", "IN.json"}, "config:{\"channels\": [{},\n{\"calib_scale\": 0}]}",
     "IN.json: line 2: channel 2 \"calib_scale\": must not be 0"},
    {"ConfigFundamental", {"analyze", "IN", "--config", "IN.json"}, "config:{\"channels\": [{\"fundamental\": -5}]}",
     "IN.json: line 1: channel 1 \"fundamental\": must be above 0 Hz"},
    {"ConfigTwoMarkers", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{\"type\": 3},\n{\"type\": 3}]}",
     "IN.json: line 2: channel 2 \"type\": channels 1 and 2 are both revolution markers (type 3); the marker count "
     "takes one"},
    {"ConfigHarmonicsWithOrders", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"orders\": 3,\n\"channels\": [{\"harmonics\": [50, 100]}]}",
     "IN.json: line 2: channel 1 \"harmonics\": cannot go together with \"orders\" on line 1: the one lists the "
     "rows, the other counts multiples of the fundamental"},
    // A typo would leave a setting at its default unnoticed: refused.
    {"ConfigUnknownKey", {"analyze", "IN", "--config", "IN.json"}, "config:{\"orders\": 3,\n\"ordres\": 4}",
     "IN.json: line 2: unknown key \"ordres\""},
    {"ConfigUnknownKeyShownClean", {"analyze", "IN", "--config", "IN.json"},
     "config:{\"channels\": [{},\n{\"\\u001b[2Jnmae\": 1}]}",
     "IN.json: line 2: channel 2: unknown key \"\\x1b[2Jnmae\""},
    // An option overrides the file's value, and then answers for it.
    {"OptionOverConfig", {"analyze", "IN", "--config", "IN.json", "--orders", "200"}, "config:{\"orders\": 0}",
     "--orders: must be 1 to 100"},
    {"OptionIntOutOfRange", {"analyze", "IN", "--types", "99999999999"}, "good",
     "--types: 99999999999 is out of range (-2147483648 to 2147483647)"},
    {"GenerateOntoTheSettings", {"generate", "--seconds", "1", "--out", "REG"}, "missing",
     "--out REG: is the settings file in use; choose another name"},
    {"GenerateAuxOntoTheSettings", {"generate", "--seconds", "1", "--out", "OUT", "--aux-out", "REG"}, "missing",
     "--aux-out REG: is the settings file in use; choose another name"},
    {"GenerateWithoutSettings", {"generate", "--seconds", "1", "--out", "OUT"}, "no settings",
     "settings: REG holds no generator settings; to start: zelmor settings import cli/examples/demo.reg"},
    {"GenerateBothChannelsOff", {"generate", "--seconds", "1", "--out", "OUT"}, "channels off",
     "settings: both generator channels are off (SignalType1 7, SignalType2 9; 0 to 4 play a waveform); to start: "
     "zelmor settings import cli/examples/demo.reg"},
    {"SettingsListMissingKey", {"settings", "list", "DAC\\Nothing"}, "missing",
     "settings list DAC\\Nothing: no such key in REG"},
    // Every kind of output that cannot be written is a failure, never a
    // silent loss: a full disk, a reader that went away.
    {"TextOnFullDisk", {"analyze", "IN"}, "good", "standard output: writing failed (No space left on device)", 1,
     Sink::kFullDisk},
    {"JsonOnFullDisk", {"analyze", "IN", "--json"}, "good",
     "standard output: writing failed (No space left on device)", 1, Sink::kFullDisk},
    {"CsvOnFullDisk", {"analyze", "IN", "--every", "0.5", "--csv"}, "good",
     "standard output: writing failed (No space left on device)", 1, Sink::kFullDisk},
    {"SettingsTextOnFullDisk", {"settings", "list"}, "missing",
     "standard output: writing failed (No space left on device)", 1, Sink::kFullDisk},
    {"VersionOnFullDisk", {"--version"}, "missing", "standard output: writing failed (No space left on device)", 1,
     Sink::kFullDisk},
    {"WavToStandardOutputOnFullDisk", {"generate", "--seconds", "1", "--out", "-"}, "missing",
     "--out -: writing to standard output failed (No space left on device)", 1, Sink::kFullDisk},
    {"JsonToClosedPipe", {"analyze", "IN", "--json"}, "good", "standard output: writing failed (Broken pipe)", 1,
     Sink::kClosedPipe},
    {"RowsToClosedPipe", {"analyze", "IN", "--every", "0.1", "--json"}, "good",
     "standard output: writing failed (Broken pipe)", 1, Sink::kClosedPipe},
    // A batch ends at the first file its reader no longer takes: the files
    // after it, the missing one among them, are not read.
    {"BatchToClosedPipe", {"analyze", "IN", "IN.nosuch", "--json", "--jobs", "1"}, "good",
     "standard output: writing failed (Broken pipe)", 1, Sink::kClosedPipe},
    {"BatchOnWorkersToClosedPipe", {"analyze", "IN", "IN", "IN.nosuch", "--jobs", "3"}, "good",
     "standard output: writing failed (Broken pipe)", 1, Sink::kClosedPipe},
    {"WavToClosedPipe", {"generate", "--seconds", "1", "--out", "-"}, "missing",
     "--out -: writing to standard output failed (Broken pipe)", 1, Sink::kClosedPipe},
    {"WavOnFullTmpfs", {"generate", "--seconds", "1", "--out", "OUT"}, "missing",
     "--out OUT: writing failed (No space left on device)", 1, Sink::kFullTmpfs},
    {"PlotOnFullTmpfs", {"plot", "IN", "--out", "OUT.png"}, "good",
     "--out OUT.png: writing failed (No space left on device)", 1, Sink::kFullTmpfs},
    {"SvgOnFullTmpfs", {"plot", "IN", "--out", "OUT.svg"}, "good",
     "--out OUT.svg: writing failed (No space left on device)", 1, Sink::kFullTmpfs},
    {"PlotToStandardOutputOnFullDisk", {"plot", "IN", "--out", "-"}, "good",
     "--out -: writing to standard output failed (No space left on device)", 1, Sink::kFullDisk},
    {"PlotToClosedPipe", {"plot", "IN", "--out", "-", "--format", "svg"}, "good",
     "--out -: writing to standard output failed (Broken pipe)", 1, Sink::kClosedPipe},
    {"PlotOntoATerminal", {"plot", "IN", "--out", "-"}, "good",
     "--out -: standard output is a terminal; redirect it or name a file", 1, Sink::kTerminal},
    // "-" where it cannot serve.
    {"NoRecordingOnStandardInput", {"analyze", "-"}, "missing", "-: not a WAV file (Format not recognised.)"},
    {"ConfigAndRecordingBothStandardInput", {"analyze", "-", "--config", "-"}, "missing",
     "--config -: standard input is the recording; name the configuration file"},
    {"BothWavsToStandardOutput", {"generate", "--seconds", "1", "--out", "-", "--aux-out", "-"}, "missing",
     "--aux-out: must differ from --out"},
    {"RecordingToStandardOutput", {"monitor", "--device", "null", "--seconds", "1", "--record", "-"}, "missing",
     "--record -: standard output carries the rows; name a file"},
    {"WavOntoATerminal", {"generate", "--seconds", "1", "--out", "-"}, "missing",
     "--out -: standard output is a terminal; redirect it or name a file", 1, Sink::kTerminal},
    {"RecordingFromATerminal", {"analyze", "-"}, "missing",
     "-: standard input is a terminal; pipe a recording in or name a file", 1, Sink::kTerminal},
    // Words the command does not know: the nearest it does, as a usage error.
    {"UnknownCommand", {"analize", "IN"}, "good", "unknown command 'analize'; did you mean 'analyze'?", 2},
    {"UnknownCommandBeginsOne", {"gen", "--seconds", "1"}, "missing", "unknown command 'gen'; did you mean 'generate'?",
     2},
    {"UnknownCommandAfterAnOption", {"--registry", "REG", "plto", "IN"}, "good",
     "unknown command 'plto'; did you mean 'plot'?", 2},
    {"UnknownSubcommand", {"settings", "lst"}, "missing", "unknown command 'settings lst'; did you mean 'settings list'?",
     2},
    {"UnknownCommandFarFromAll", {"xyzzy"}, "missing", "unknown command 'xyzzy' (zelmor --help lists what it takes)", 2},
    {"NoCommand", {}, "missing",
     "a command is required: generate, play, analyze, monitor, plot, settings, version (zelmor --help tells more)", 2},
    {"NoSettingsCommand", {"settings"}, "missing",
     "settings: a command is required: path, list, get, set, import, export, rates (zelmor settings --help tells more)",
     2},
    {"UnknownOption", {"analyze", "IN", "--jsn"}, "good", "analyze: unknown option '--jsn'; did you mean '--json'?", 2},
    {"UnknownOptionWithValue", {"analyze", "IN", "--evrey=1"}, "good",
     "analyze: unknown option '--evrey'; did you mean '--every'?", 2},
    {"UnknownOptionOfTheCommand", {"--registr", "REG", "settings", "path"}, "missing",
     "unknown option '--registr'; did you mean '--registry'?", 2},
    {"UnexpectedArgument", {"plot", "IN", "IN", "--out", "OUT.png"}, "good",
     "plot: unexpected argument 'IN' (zelmor plot --help lists what it takes)", 2},
};

// The generator function uses the case name as the suffix in place of a running number, so a
// single case can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cli, BadInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// monitor's outputs fail as analyze's do, after its opening line: the
// recording on a full disk, the rows on a full disk or into a pipe whose
// reader has gone. The rows end the capture at once, before its summary.
TEST(CliBadInput, MonitorOutputsThatCannotBeWritten) {
  struct Case {
    const char* name;
    Sink sink;
    bool record;  // --record OUT, on a full tmpfs
    const char* message;
  };
  const Case cases[] = {
      {"recording on a full tmpfs", Sink::kFullTmpfs, true, "--record OUT: writing failed (No space left on device)"},
      {"rows on a full disk", Sink::kFullDisk, false, "standard output: writing failed (No space left on device)"},
      {"rows into a closed pipe", Sink::kClosedPipe, false, "standard output: writing failed (Broken pipe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box("monitor-output");
    std::optional<FullTmpfs> tmpfs;
    std::vector<std::string> args = {"monitor", "--device", "null", "--seconds", "3", "--json"};
    std::string out;
    if (c.record) {
      tmpfs.emplace(box.Path("small"));
      if (!tmpfs->mounted()) continue;  // needs root
      out = box.Path("small/rec.wav");
      args.insert(args.end(), {"--record", out});
    }
    Streams streams;
    if (c.sink == Sink::kFullDisk) streams.out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (c.sink == Sink::kClosedPipe) {
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      close(ends[0]);
      streams.out = ends[1];
    }
    const RunResult run = box.Zelmor(args, streams);
    if (streams.out >= 0) close(streams.out);
    EXPECT_EQ(run.status, 1);
    std::string message = c.message;
    if (!out.empty()) message.replace(message.find("OUT"), 3, out);
    EXPECT_TRUE(run.err.ends_with("\nzelmor: " + message + "\n")) << run.err;
    EXPECT_EQ(run.err.find(" intervals, "), std::string::npos) << "the capture ran on: " << run.err;
    if (tmpfs) {
      EXPECT_TRUE(std::filesystem::is_empty(box.Path("small")));
    }
  }
}

// Asked for, a file cut short is read as far as it goes, with a warning.
TEST(CliBadInput, CutShortUnderAllowTruncated) {
  Sandbox box("cut");
  std::string in;
  Prepare(box, "cut short", &in);
  const RunResult run = box.Zelmor({"analyze", in, "--allow-truncated", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The warning goes to standard error, which leaves standard output to the JSON result.
  EXPECT_EQ(run.err, "zelmor: warning: " + in +
                         ": cut short: the header declares 8000 frames, the file holds 1000; reading those\n");
  // The header promises 32000 data bytes and 4000 are present; at 4 bytes a frame the analysis
  // must end at frame 1000.
  EXPECT_NE(run.out.find("\"end_frame\": 1000"), std::string::npos) << run.out;
}

TEST(CliBadInput, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Sandbox box("unreadable");
  const std::string in = box.Path("locked.wav");
  WriteWav(in, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(64, 0.0f));
  // Permissions are removed only after the recording is written, so the content is valid and the
  // refusal can only be about access.
  chmod(in.c_str(), 0);
  const RunResult run = box.Zelmor({"analyze", in});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zelmor: " + in + ": cannot read (Permission denied)\n");
}

TEST(CliBadInput, SettingsTheCommandCannotPlay) {
  // The output rate is FreqRef divided by out_freq_div. With the demo divisor of 2, a FreqRef of
  // 2000000000 gives 1000000000; the last row sets the divisor to 1 and keeps 16000000.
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
  // A new sandbox for each row keeps one row's settings out of the next. Storing the values must
  // succeed; it is generate that has to reject them.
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

// No output lands on the settings file in use, however the path is spelled:
// every command that writes a file, against every spelling, refused with one
// line before anything is written. The settings file here is named as a plot
// so that plot's own file-type rule lets the path through to the refusal.
TEST(CliBadInput, NoOutputIsTheSettingsFile) {
  struct Kind {
    const char* name;
    std::vector<std::string> args;  // T: the output path under test, IN: a recording, OUT: a harmless output
    const char* what;
    bool png_only = false;  // plot takes .png and .svg names only
  };
  const Kind kinds[] = {
      {"generate", {"generate", "--seconds", "1", "--out", "T"}, "--out"},
      {"generate aux", {"generate", "--seconds", "1", "--out", "OUT", "--aux-out", "T"}, "--aux-out"},
      // The null capture device records silence, so without the refusal the
      // run would succeed and replace the settings with a WAV file.
      {"monitor", {"monitor", "--device", "null", "--seconds", "1", "--record", "T"}, "--record"},
      {"plot", {"plot", "IN", "--out", "T"}, "--out", true},
      {"settings export", {"settings", "export", "T"}, "settings export"},
  };
  struct Spelling {
    const char* name;
    const char* path;  // below the sandbox folder
    const char* role;
    bool settings_exist = true;
  };
  const char* const kIsSettings = "is the settings file in use";
  const Spelling spellings[] = {
      {"direct", "settings.png", kIsSettings},
      {"dot", "./settings.png", kIsSettings},
      {"dot dot", "sub/../settings.png", kIsSettings},
      {"symbolic link", "alias.png", kIsSettings},
      {"linked folder", "via/settings.png", kIsSettings},
      {"hard link", "hard.png", kIsSettings},
      {"not yet written, linked folder", "via/settings.png", kIsSettings, false},
      {"not yet written, dot dot", "sub/../settings.png", kIsSettings, false},
      {"lock file", "settings.png.lock", "is the lock file of the settings file in use"},
      {"writer's temporary", ".settings.png.tmp-Ab3dE5gH",
       "is a name the settings file in use takes while it is written"},
  };
  for (const Kind& kind : kinds) {
    for (const Spelling& spelling : spellings) {
      if (kind.png_only && !std::string(spelling.path).ends_with(".png")) continue;
      SCOPED_TRACE(std::string(kind.name) + ", " + spelling.name);
      Sandbox box("onto-settings");
      const std::string settings = box.Path("settings.png");
      const std::string demo = ReadFile(SourcePath("cli/examples/demo.reg"));
      if (spelling.settings_exist) WriteFile(settings, demo);
      mkdir(box.Path("sub").c_str(), 0755);
      ASSERT_EQ(symlink("settings.png", box.Path("alias.png").c_str()), 0);
      ASSERT_EQ(symlink(box.dir().c_str(), box.Path("via").c_str()), 0);
      if (spelling.settings_exist) {
        ASSERT_EQ(link(settings.c_str(), box.Path("hard.png").c_str()), 0);
      }
      const std::string in = box.Path("input.wav");
      WriteWav(in, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
      const std::string target = box.Path(spelling.path);

      std::vector<std::string> args = {"--registry", settings};
      for (const std::string& a : kind.args) {
        args.push_back(a == "T" ? target : a == "IN" ? in : a == "OUT" ? box.Path("other.wav") : a);
      }
      struct stat before_stat {};
      stat(settings.c_str(), &before_stat);
      const auto before = box.Listing();

      const RunResult run = box.Zelmor(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "zelmor: " + std::string(kind.what) + " " + target + ": " + spelling.role +
                             "; choose another name\n");
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(box.Listing(), before) << "a file was made or removed";
      struct stat after_stat {};
      if (spelling.settings_exist) {
        ASSERT_EQ(stat(settings.c_str(), &after_stat), 0);
        EXPECT_EQ(ReadFile(settings), demo) << "the settings changed";
        EXPECT_EQ(after_stat.st_ino, before_stat.st_ino);
        EXPECT_EQ(after_stat.st_mtim.tv_sec, before_stat.st_mtim.tv_sec);
        EXPECT_EQ(after_stat.st_mtim.tv_nsec, before_stat.st_mtim.tv_nsec);
      } else {
        EXPECT_FALSE(Exists(settings)) << "the settings file was created";
      }
    }
  }
}

// The other way round: the settings file named through links, the output
// by its plain name; a link to a settings file not yet written counts as
// the file it would write.
TEST(CliBadInput, SettingsNamedThroughLinks) {
  struct Case {
    const char* name;
    const char* registry;  // below the sandbox folder
    const char* target;
    bool written;  // the settings file exists
  };
  const Case cases[] = {
      {"linked folder", "via/settings.reg", "settings.reg", true},
      {"link to the file", "alias.reg", "settings.reg", true},
      {"link to a file not yet written", "alias.reg", "settings.reg", false},
      {"lock through a linked folder", "via/settings.reg", "settings.reg.lock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box("settings-through-links");
    if (c.written) WriteFile(box.Path("settings.reg"), ReadFile(SourcePath("cli/examples/demo.reg")));
    ASSERT_EQ(symlink("settings.reg", box.Path("alias.reg").c_str()), 0);
    ASSERT_EQ(symlink(box.dir().c_str(), box.Path("via").c_str()), 0);
    const auto before = box.Listing();
    const std::string target = box.Path(c.target);
    const RunResult run =
        box.Zelmor({"--registry", box.Path(c.registry), "generate", "--seconds", "1", "--out", target});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("zelmor: --out " + target + ": is the ", 0), 0u) << run.err;
    EXPECT_EQ(box.Listing(), before);
  }
}

// Other names beside the settings file stay writable: the rule is about the
// file, not about its folder or names that merely begin like it.
TEST(CliBadInput, NamesBesideTheSettingsFileStayWritable) {
  for (const char* name : {"settings.png.png", "settings.svg", ".settings.png.tm.png", "sub/settings.png"}) {
    SCOPED_TRACE(name);
    Sandbox box("beside-settings");
    const std::string settings = box.Path("settings.png");
    WriteFile(settings, ReadFile(SourcePath("cli/examples/demo.reg")));
    mkdir(box.Path("sub").c_str(), 0755);
    const std::string in = box.Path("input.wav");
    WriteWav(in, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
    const RunResult run = box.Zelmor({"--registry", settings, "plot", in, "--out", box.Path(name)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Exists(box.Path(name)));
  }
}

// Bytes the process has written to an output in `dir`, named or not (an
// anonymous file shows as "dir/#inode (deleted)"); 0 while it has none.
int64_t WrittenInto(pid_t pid, const std::string& dir) {
  // With an error code, a process directory that cannot be opened gives an empty listing instead
  // of an exception, and the function returns 0.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st;
    // The settings file lies in the same folder and is skipped so that it is not taken for the
    // output. Calling stat on the /proc entry follows it to the open file, which works even when
    // that file has no name.
    if (target.rfind(dir + "/", 0) == 0 && target.find("registry.reg") == std::string::npos &&
        stat(e.path().c_str(), &st) == 0) {
      return st.st_size;
    }
  }
  return 0;
}

// An interrupted or killed run leaves neither its output nor a temporary
// file; SIGKILL gives the command no chance to clean up, so nothing of the
// output may have a name before it is whole.
TEST(CliBadInput, InterruptedOrKilledGenerateLeavesNoFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox box("interrupt");
    box.UseDemoSettings();
    const auto before = box.Listing();
    std::string exe = ZELMOR_CLI, reg = "--registry", regfile = box.registry(), cmd = "generate",
                sec = "--seconds", n = "3600", outopt = "--out", out = box.Path("long.wav");
    char* argv[] = {exe.data(), reg.data(), regfile.data(), cmd.data(), sec.data(), n.data(),
                    outopt.data(), out.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // Held stopped and let go in bursts until it has written a few seconds of
    // output (by then the library has stored its snapshot of the settings):
    // free, it could write its hour before a loaded machine lets the test
    // look, and end on its own. Then the signal, taken once it runs again.
    kill(pid, SIGSTOP);
    EXPECT_TRUE(RunUntil(pid, [&] { return WrittenInto(pid, box.dir()) > (1 << 20); }));
    kill(pid, sig);
    kill(pid, SIGCONT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_EQ(box.Listing(), before);
    // The next run is not hindered by anything the killed one left.
    const RunResult again = box.Zelmor({"generate", "--seconds", "1", "--out", out});
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

}  // namespace
}  // namespace zelmor::clitest
