// zelmor settings: the stand-in registry file read, changed, filled from a
// regedit export and written back as one.
#include <gtest/gtest.h>

#include "tests/support/testing.h"

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {
namespace {

std::string Utf16(std::u16string_view text) { return zelmor::testing::Utf16File(text); }

// The tests compare export output with this text byte for byte, so it must stay in the exact form
// export writes: CRLF ends, a blank line after each key, lower-case hex in the dword. It holds 1 +
// 3 + 2 = 6 values in three keys, and a change here also changes the counts and readings expected
// below. The values of the DAC key are not in alphabetical order, so a sorting export would show
// up as a difference.
const std::u16string kWindowsExport =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\ADC]\r\n"
    u"\"FreqRef\"=\"102400\"\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\r\n"
    u"\"SignalF1\"=\"50,5\"\r\n"
    u"\"SignalType1\"=\"0\"\r\n"
    u"\"Count\"=dword:0000002a\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC\\Garmonics]\r\n"
    u"\"Ch1A01\"=\"1000\"\r\n"
    u"\"Ch1P01\"=\"\u0416\"\r\n"
    u"\r\n";

// Goes through the sandbox's stored settings in both directions: import fills them, export writes
// them to a second file, and get then reads single values from the same store.
TEST(CliSettings, ImportThenExportRoundTripsARegeditFile) {
  Sandbox box("settings");
  WriteFile(box.Path("windows.reg"), Utf16(kWindowsExport));
  RunResult run = box.Zelmor({"settings", "import", box.Path("windows.reg")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("imported 6 values in 3 keys"), std::string::npos) << run.out;

  run = box.Zelmor({"settings", "export", box.Path("back.reg")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Compares whole files, so encoding, line ends and the order of keys and values all count, not
  // just the values.
  EXPECT_EQ(ReadFile(box.Path("back.reg")), Utf16(kWindowsExport));

  // Values read back as stored: the decimal comma stays, other types show
  // as regedit writes them.
  run = box.Zelmor({"settings", "get", "SignalF1", "DAC\\Count", "Ch1P01"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One line per name, in the order asked. The Cyrillic letter U+0416 leaves as its two UTF-8
  // bytes, D0 96, although the imported file was built by the UTF-16 helper.
  EXPECT_EQ(run.out, "50,5\ndword:0000002a\n\xD0\x96\n");
}

// Covers the three fates of a value in a merge: SignalF1 is in both places and takes the imported
// 50,5 over 75, TimeUpDown is only in the store and keeps 300, and FreqRef is only in the import
// and is added.
TEST(CliSettings, ImportMergesIntoWhatIsStored) {
  Sandbox box("settings");
  ASSERT_EQ(box.Zelmor({"settings", "set", "SignalF1=75", "TimeUpDown=300"}).status, 0);
  WriteFile(box.Path("windows.reg"), Utf16(kWindowsExport));
  ASSERT_EQ(box.Zelmor({"settings", "import", box.Path("windows.reg")}).status, 0);
  const RunResult run = box.Zelmor({"settings", "get", "SignalF1", "TimeUpDown", "ADC\\FreqRef"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "50,5\n300\n102400\n");
}

TEST(CliSettings, SetGetAndList) {
  Sandbox box("settings");
  // The first two names come without a key and are placed by the command, in DAC and DAC\Garmonics
  // as the list below shows. In the third, the text after the last backslash is the value name and
  // the rest is its key.
  RunResult run = box.Zelmor({"settings", "set", "SignalF1=50", "Ch2A03=200", "DAC\\Set\\Marker=x y"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Asks in another letter case than the one stored: lookup ignores case, while the list below
  // still shows the spelling given to set.
  run = box.Zelmor({"settings", "get", "signalf1", "CH2A03", "DAC\\Set\\Marker"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "50\n200\nx y\n");
  run = box.Zelmor({"settings", "list", "DAC"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Listing a key takes in its subkeys, each under its own bracketed heading with its full path.
  EXPECT_EQ(run.out,
            "[DAC]\n  SignalF1 = 50\n[DAC\\Garmonics]\n  Ch2A03 = 200\n[DAC\\Set]\n  Marker = x y\n");
  run = box.Zelmor({"settings", "get", "SignalF2"});
  EXPECT_EQ(run.status, 1);
  // The message gives the full path even though the name was asked for without its key.
  EXPECT_EQ(run.err, "zelmor: DAC\\SignalF2: not stored (the library reads its default)\n");
}

// A file that does not parse is named with its line and never rewritten,
// whichever command meets it.
TEST(CliSettings, BrokenSettingsFileIsReportedAndKept) {
  const std::string broken =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\r\n"
      "\"SignalF1\"=\"50\"\r\n"
      "\"SignalA1\"=oops\r\n";
  // OUT stands for an output path that is known only once each command has its own sandbox; the
  // loop swaps it in.
  const std::vector<std::vector<std::string>> commands = {
      {"settings", "set", "SignalF1=60"},
      {"settings", "get", "SignalF1"},
      {"settings", "list"},
      {"settings", "export", "OUT"},
      {"generate", "--seconds", "1", "--out", "OUT"},
  };
  for (const auto& command : commands) {
    Sandbox box("broken");
    WriteFile(box.registry(), broken);
    std::vector<std::string> args = command;
    for (auto& a : args) if (a == "OUT") a = box.Path("out.file");
    const RunResult run = box.Zelmor(args);
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(box.registry() + ": line 5:"), std::string::npos) << run.err;
    // The first line feed must be the last character, which makes the message exactly one line. An
    // empty message would pass as well, since npos equals 0 - 1 in size_t, so the check on its
    // text above is needed too.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(ReadFile(box.registry()), broken);
    // The settings are read before any output is made, or at least nothing of it stays behind
    // after the failure.
    EXPECT_FALSE(Exists(box.Path("out.file")));
  }
}

TEST(CliSettings, ImportOfAFileThatDoesNotParseChangesNothing) {
  Sandbox box("settings");
  ASSERT_EQ(box.Zelmor({"settings", "set", "SignalF1=75"}).status, 0);
  const std::string before = ReadFile(box.registry());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\X\r\n", "line 3:"},
      {"REGEDIT4\r\n", "line 1:"},
      {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n\"a\"=\"b\"\r\n",
       "outside HKEY_CURRENT_USER"},
  };
  for (const auto& [text, message] : cases) {
    WriteFile(box.Path("bad.reg"), text);
    const RunResult run = box.Zelmor({"settings", "import", box.Path("bad.reg")});
    EXPECT_EQ(run.status, 1);
    // A message starting with 'l' is a line number and must follow the file name directly. For the
    // "outside" case only the name and colon are checked here, and the next check finds the phrase
    // anywhere.
    EXPECT_NE(run.err.find(box.Path("bad.reg") + ": " + (message[0] == 'l' ? message : "")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(box.registry()), before);
  }
}

// Export writes only what import reads: names holding a zero or a line
// feed go out escaped and come back alike; what no file can hold is refused
// where it enters, in one line naming the file and line.
TEST(CliSettings, ExportWritesOnlyWhatImportReads) {
  Sandbox box("roundtrip");
  const std::string odd =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC]\n"
      "\"zero\\0inside\"=\"1\"\n"
      "\"line\\nfeed\"=\"2\"\n"
      "\"quote\\\"and\\\\slash\"=\"3\"\n";
  WriteFile(box.Path("odd.reg"), odd);
  ASSERT_EQ(box.Zelmor({"settings", "import", box.Path("odd.reg")}).status, 0);
  for (const char* flags : {"", "--utf8"}) {
    SCOPED_TRACE(flags);
    std::vector<std::string> exportArgs = {"settings", "export", box.Path("back.reg")};
    if (*flags) exportArgs.push_back(flags);
    RunResult run = box.Zelmor(exportArgs);
    ASSERT_EQ(run.status, 0) << run.err;
    // A second sandbox starts with its own settings, so the three values counted can come only
    // from the exported file. Exporting again from there must give the same bytes.
    Sandbox again("roundtrip-again");
    run = again.Zelmor({"settings", "import", box.Path("back.reg")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("imported 3 values"), std::string::npos) << run.out;
    // Index 2 is the output path; a flag is appended after it, so the same arguments serve the
    // second export.
    exportArgs[2] = again.Path("back2.reg");
    ASSERT_EQ(again.Zelmor(exportArgs).status, 0);
    EXPECT_EQ(ReadFile(again.Path("back2.reg")), ReadFile(box.Path("back.reg")));
  }
  const RunResult list = box.Zelmor({"settings", "list", "DAC"});
  EXPECT_EQ(list.out, "[DAC]\n  zero\\x00inside = 1\n  line\\nfeed = 2\n  quote\"and\\slash = 3\n");

  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n";
  // Built byte by byte: the mark FF FE, then each unit low byte first. The unit DC00 is the second
  // half of a surrogate pair without its first half, which no valid UTF-16 text contains.
  std::string surrogate = "\xFF\xFE";
  for (char16_t c : std::u16string(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"a") +
                        char16_t(0xDC00) + u"\"=\"1\"\r\n") {
    surrogate.push_back(static_cast<char>(c & 0xFF));
    surrogate.push_back(static_cast<char>(c >> 8));
  }
  const struct {
    std::string bytes;
    std::string message;
  } refused[] = {
      {header + "\"a\rb\"=\"1\"\r\n", "bad.reg: line 4: value name holding a carriage return"},
      {surrogate, "bad.reg: line 4: invalid UTF-16"},
      {"Windows Registry Editor Version 5.00\r\r[HKEY_CURRENT_USER\\X]\r", "bad.reg: line 1: the line breaks are carriage returns alone"},
  };
  // Taken after the imports above, so it holds the three odd values and a refused import has
  // something to lose.
  const std::string before = ReadFile(box.registry());
  for (const auto& c : refused) {
    WriteFile(box.Path("bad.reg"), c.bytes);
    const RunResult run = box.Zelmor({"settings", "import", box.Path("bad.reg")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(ReadFile(box.registry()), before);
  }
  const RunResult set = box.Zelmor({"settings", "set", "DAC\\a\r\nb=1"});
  EXPECT_EQ(set.status, 1);
  // The line break in the name is shown as \r\n in escaped form, which keeps the message on one
  // line.
  EXPECT_NE(set.err.find("DAC\\a\\r\\nb: cannot be stored"), std::string::npos) << set.err;
  EXPECT_EQ(set.err.find('\n'), set.err.size() - 1) << "one line: " << set.err;
  EXPECT_EQ(ReadFile(box.registry()), before);
}

// A settings file that does not parse is named once in the message.
TEST(CliSettings, BrokenFileIsNamedOnce) {
  Sandbox box("named-once");
  WriteFile(box.registry(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"a\"=oops\n");
  const RunResult run = box.Zelmor({"settings", "list"});
  EXPECT_EQ(run.status, 1);
  // Compares the whole message, since a search for the path would also accept it appearing twice.
  EXPECT_EQ(run.err, "zelmor: " + box.registry() + ": line 4: unknown value data\n");
}

}  // namespace
}  // namespace zelmor::clitest
