// Channel names and units reach the terminal, text reports, CSV headers and
// plots escaped, never as raw control characters; JSON carries them as given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

struct NameCase {
  const char* name;
  std::string given;    // the first channel's name as typed or as the JSON file decodes it
  bool via_config;      // through --config JSON ("\u0000" cannot be typed as an argument)
  std::string shown;    // as text output shows it
  bool valid_utf8 = true;
};

// The JSON file's spelling of a name: nlohmann writes it with \u escapes.
std::string ConfigFor(const std::string& name) {
  return nlohmann::json{{"channels", {{{"name", name}}}}}.dump();
}

// The first line of `text` holding `needle`, or "(none)".
std::string LineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "(none)";
  const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

TEST(CliCleanText, NamesAreEscapedInTextAndKeptInJson) {
  const NameCase cases[] = {
      {"ClearScreen", "A\x1b[2JB", false, "A\\x1b[2JB"},
      {"TitleSequence", "A\x1b]0;owned\x07", false, "A\\x1b]0;owned\\x07"},
      {"Nul", std::string("A\0B", 3), true, "A\\x00B"},
      {"Newline", "A\nB", true, "A\\nB"},
      {"CarriageReturn", "A\rB", true, "A\\rB"},
      {"Tab", "A\tB", false, "A\\tB"},
      {"Del", "A\x7f" "B", false, "A\\x7fB"},
      {"C1AsUtf8", "A\xc2\x9b" "2J", true, "A\\u009b2J"},
      {"C1AsAByte", "A\x9b" "2J", false, "A\\x9b2J", false},
      {"Utf8BeyondAscii", "L\xc3\xa4ufer \xe8\xbd\xb4 \xf0\x9f\x94\xa7", false, "L\xc3\xa4ufer \xe8\xbd\xb4 \xf0\x9f\x94\xa7"},
      {"NoBreakSpaceKept", "A\xc2\xa0" "B", false, "A\xc2\xa0" "B"},
      {"InvalidByte", "A\xff" "B", false, "A\\xffB", false},
      {"CutSequence", "A\xe2\x82", false, "A\\xe2\\x82", false},
      {"Overlong", "A\xc0\xaf" "B", false, "A\\xc0\\xafB", false},
      {"Surrogate", "A\xed\xa0\x80" "B", false, "A\\xed\\xa0\\x80B", false},
      {"AboveUnicode", "A\xf4\x90\x80\x80", false, "A\\xf4\\x90\\x80\\x80", false},
  };
  Sandbox box("clean");
  const std::string wav = box.Path("in.wav");
  WriteWav(wav, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> naming;
    if (c.via_config) {
      WriteFile(box.Path("names.json"), ConfigFor(c.given));
      naming = {"--config", box.Path("names.json")};
    } else {
      naming = {"--names", c.given + ",Second"};
    }
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), naming.begin(), naming.end());
      RunResult r = box.Zelmor(args);
      EXPECT_EQ(r.status, 0) << r.err;
      return r;
    };

    const RunResult report = run({"analyze", wav});
    EXPECT_EQ(LineWith(report.out, "1. "), "1. " + c.shown + "  (type 5, range 0, values in su)");
    const RunResult table = run({"analyze", wav, "--every", "0.5"});
    EXPECT_EQ(LineWith(table.out, "1: "), "1: " + c.shown + " (type 5, sample units)");
    const RunResult csv = run({"analyze", wav, "--every", "0.5", "--csv"});
    const std::string header = csv.out.substr(0, csv.out.find('\n'));
    EXPECT_NE(header.find("," + c.shown + " min [sample units],"), std::string::npos) << header;
    for (const RunResult* r : {&report, &table, &csv}) {
      for (const char raw : {'\x1b', '\0', '\x7f', '\x07', '\r'}) {
        EXPECT_EQ(r->out.find(raw), std::string::npos) << "raw control byte " << int(raw);
      }
    }

    // JSON escapes for itself: a UTF-8 name comes back as given; one that is
    // not UTF-8 cannot be carried and shows U+FFFD, with the run going on.
    const RunResult json = run({"analyze", wav, "--json"});
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    const std::string name = doc["channels"][0]["name"].get<std::string>();
    if (c.valid_utf8) {
      EXPECT_EQ(name, c.given);
    } else {
      EXPECT_NE(name.find("\xef\xbf\xbd"), std::string::npos) << name;
    }
  }
}

// Units come from the same hands as names and are shown the same way; a plot
// draws them (cairo takes UTF-8 only, so bytes that are not must not stop it).
TEST(CliCleanText, UnitsAndPlotsToo) {
  Sandbox box("clean-units");
  const std::string wav = box.Path("in.wav");
  WriteWav(wav, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 8000, 0.1f));
  const std::vector<std::string> naming = {"--names", "Shaft\xff\x1b[2J", "--units", "V\x1b[31m", "--calib", "2"};
  std::vector<std::string> args = {"analyze", wav};
  args.insert(args.end(), naming.begin(), naming.end());
  const RunResult report = box.Zelmor(args);
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(LineWith(report.out, "1. "), "1. Shaft\\xff\\x1b[2J  (type 5, range 0, values in V\\x1b[31m)");
  EXPECT_EQ(report.out.find('\x1b'), std::string::npos);

  args = {"plot", wav, "--out", box.Path("p.svg")};
  args.insert(args.end(), naming.begin(), naming.end());
  const RunResult plot = box.Zelmor(args);
  ASSERT_EQ(plot.status, 0) << plot.err;
  const std::string svg = ReadFile(box.Path("p.svg"));
  EXPECT_EQ(svg.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zelmor::clitest
