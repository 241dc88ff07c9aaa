// zelmor: the generator and the acquisition analysis of Zelmor_Dll outside
// the host. Every number comes from the library's exports, called as the host
// calls them.
#include <stdio.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli_error.h"
#include "cli/media_loader.h"
#include "cli/output_file.h"
#include "hostloop/registry_access.h"
#include "cli/settings_cmd.h"

namespace zelmor::cli {
namespace {

// Footer of analyze, monitor and plot, the three commands that take AddAnalysisOptions. Setting it
// replaces the exit-status footer those commands would otherwise inherit from the app. It
// describes the readings in words only, so a change in how one is computed or flagged has to be
// carried over here by hand.
constexpr const char* kTypeHelp =
    "Type codes: 5 ordinary (spectrum shows peak amplitudes; the default), 0 or 1 twice the peak, "
    "14 0.707 of it, 15 probed like 5; 2 no overload test and no DC removal; 3 revolution marker; "
    "12 impeller pulses (not calibrated).\n"
    "--config file: {\"channels\": [{\"name\", \"type\", \"range\", \"calib_scale\", \"calib_offset\", "
    "\"units\", \"full_scale\": \"10V\", \"probe\", \"fundamental\", \"harmonics\": [Hz...], \"impeller_slope\", "
    "\"impeller_intercept\"}, ...], "
    "\"orders\", \"window\": [start, end], \"input_scale\", \"remove_dc\", \"nominal_rate\", "
    "\"dead_zone\", \"min_swing\", \"impeller_levels\": [arm, threshold]}; every key optional."
    "\n\nReadings of the default method (not --host), each shown as n/a or null with its flag when not valid. "
    "The tones: a least-squares fit of the whole window in double precision (DC, the fundamental and its "
    "harmonic orders, other tones found, the frequency refined); --fundamental searches within 5 % of the "
    "value given. With --harmonics the first entry is the fundamental and the others are read as the nearest "
    "whole order of it. noise floor: rms of what the fit leaves; THD: 100 x sqrt(sum of harmonic powers, less "
    "the noise each row picks up) / fundamental, in %; SNR: fundamental power over noise and other tones, dB; "
    "SINAD: the same with the harmonics added below, dB; ENOB: (SINAD - 1.76) / 6.02 bits; SFDR: fundamental "
    "over the largest other component, dB; dBFS: against the file's full scale (an integer file's "
    "2^(bits-1) codes, a float file's 1.0). Flags: no tone, close tones, too few cycles (under 3), "
    "frequency changing (with its rate; read it with --every), halves not settled (a half's fit did not "
    "settle, so whether the frequency moves is not known), harmonics above Nyquist (orders named), "
    "clipped (samples at an integer file's full scale, or held in a run at a float file's 1.0), beyond full scale (a float file's values past 1.0: "
    "legal, not clipped), non-finite samples (left out). Marker and impeller channels are also counted with "
    "levels that follow the signal: first, last and mean rate, or the reason nothing was counted, and "
    "intervals far from their neighbours (missed or extra pulses) as outliers.";

// `recording`: the options that only a file has (its window, a cut-short
// file); monitor reads a live input and is not offered them.
void AddAnalysisOptions(CLI::App* cmd, AnalysisOptions& o, bool recording = true) {
  // Each add_option binds a field of o by reference and the parser writes to it during app.parse,
  // so o has to outlive the parse; Main passes parts of its own locals. The ranges and defaults in
  // the texts are help only: the starting values come from AnalysisOptions itself, and no check is
  // attached here, so editing a bound in a text changes nothing but the help.
  cmd->add_option("--config", o.config_file, "JSON file with per-channel settings, at most 16 MiB, 16 levels deep and 1024 entries a list (options override it)");
  cmd->add_option("--names", o.names, "channel names, comma-separated (default: Channel 1, Channel 2, ...)");
  cmd->add_option("--types", o.types, "type code per channel, see the codes below (one for all, or one per channel; default 5; at most one channel of type 3)");
  cmd->add_option("--ranges", o.ranges, "range code per channel: 1 5000, 2 2000, 3 1000, 4 500, 5 200, any other 10000 (default 0)");
  cmd->add_option("--calib", o.calib, "SCALE[:OFFSET] per channel, SCALE not 0: physical = (v - dc - OFFSET) / SCALE (default 1:0); without --units the unit is called cal");
  cmd->add_option("--full-scale", o.full_scale,
                  "per channel, what the file's 1.0 reads at the instrument, with its unit: 10V means the file's "
                  "+-1.0 is +-10 V (the unit names the values, unless --units does); not with --calib");
  cmd->add_option("--probe", o.probe,
                  "per channel, the probe's or sensor's ratio: 100 for a 1:100 probe, so the file's 1.0 reads "
                  "full scale x 100 (default 1)");
  cmd->add_option("--units", o.units, "name of the physical unit per channel, shown on columns and axes (default: sample units)");
  cmd->add_option("--fundamental", o.fundamental, "fundamental in Hz, above 0, per channel (default: the strongest line; with --harmonics, its first entry)");
  cmd->add_option("--harmonics", o.harmonics, "expected frequencies in Hz, comma-separated, beginning with the fundamental, the others above it (default: multiples of the fundamental); not with --orders");
  cmd->add_option("--orders", o.orders, "number of multiples of the fundamental to probe, 1 to 100 (default 10); not with --harmonics");
  if (recording) {
    // expected(2) makes the option take exactly two words, as in --window 1.5 4; a single number
    // is refused while parsing.
    cmd->add_option("--window", o.window, "START END in seconds, 0 <= START < END <= the recording's length (default: the whole file)")->expected(2);
  }
  cmd->add_option("--scale", o.scale, "sample units per unit of the file, above 0 (default 1000)");
  cmd->add_flag("--keep-dc", o.keep_dc, "do not remove each channel's mean (default: removed)");
  cmd->add_option("--nominal-rate", o.nominal_rate, "revolutions per minute counted as 100 %, above 0 (default 3000)");
  cmd->add_option("--dead-zone", o.dead_zone, "frames skipped after each revolution mark, 0 or more (default 0)");
  cmd->add_option("--min-swing", o.min_swing, "smallest marker swing accepted, sample units, int32 (default 0)");
  cmd->add_option("--impeller", o.impeller, "SLOPE[:INTERCEPT] per channel for impeller values (default 1:0)");
  cmd->add_option("--levels", o.levels,
                  "ARM:THRESHOLD impeller levels (int32 sample units), or auto for the library's (mean and RMS); "
                  "default: a quarter and three quarters of each channel's span, the marker's threshold at its middle");
  if (recording) {
    cmd->add_flag("--allow-truncated", o.allow_truncated, "read a WAV file cut short as far as it goes, with a warning (default: refused)");
  }
  cmd->add_flag("--host", o.host,
                "the host's method: first power-of-two block, no window, nearest line, library levels "
                "(default: whole window, Blackman-Harris window, lines read between lines)");
}

// The version of the DLL's resource, passed in by the build.
constexpr const char* kVersionLine = "zelmor " ZELMOR_VERSION_TEXT;

// Built from kExitCodes, so the help follows that table when a code is added or reworded. Each
// line is two spaces, the code padded to seven columns, then the meaning, so the meanings line up
// from column ten for codes of up to seven characters. The 16-byte buffer holds codes of up to 13
// characters; snprintf would cut a longer one short.
std::string ExitCodesFooter() {
  std::string t = "Exit status:\n";
  for (const ExitCodeMeaning& e : kExitCodes) {
    char code[16];
    snprintf(code, sizeof code, "  %-7s", e.code);
    t += code + std::string(e.meaning) + "\n";
  }
  return t;
}

// Edit distance with a swap of two neighbours counted as one edit, the
// commonest slip of typing.
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
  // The table has one extra row and column for the empty prefixes, and the answer ends up in its
  // last cell.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty prefix the only way is to drop all i characters, or below to insert all j.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a character of a, inserting one of b, or replacing one by the
      // other; the replacement costs 0 when the two are equal, as the comparison adds 0 or 1.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Two crossed neighbours cost one edit on top of what came before both. For "paly" and
      // "play" at i = j = 3, 'l' and 'a' cross, so the cell becomes d[1][1] + 1 = 1 and the whole
      // distance is 1 instead of 2. The tests i > 1 and j > 1 keep the unsigned indexes i - 2 and
      // j - 2 from wrapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known name a mistyped one most likely meant: one edit away for short
// words, two for longer ones, or the one name it begins; "" when none is
// near enough to be a fair guess.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
  // One edit in a word of four letters could already make it a different command, so short words
  // get less room. best_distance starts one above the room, so the strict comparison in the loop
  // accepts only names within it: "gte" may be 1 away, "analize" up to 2.
  const size_t room = word.size() <= 4 ? 1 : 2;
  std::string best;
  size_t best_distance = room + 1;
  std::vector<std::string> begun;
  for (const std::string& n : names) {
    const size_t d = Distance(word, n);
    // Both assignments belong to the if, joined by the comma. With a strict comparison the first
    // of several equally near names stays.
    if (d < best_distance) best = n, best_distance = d;
    // Shortened names are gathered apart, since their distance is usually far over the room. A
    // single letter is too little to go on.
    if (word.size() >= 2 && n.compare(0, word.size(), word) == 0) begun.push_back(n);
  }
  // A near spelling goes before a beginning, and a beginning counts only when it fits one name:
  // "mon" gives "monitor", while "pl" fits both play and plot and gives no guess.
  if (best.empty() && begun.size() == 1) best = begun.front();
  return best;
}

// The subcommand the words before the first unknown one led to.
CLI::App* Deepest(CLI::App* app) {
  // Called without a filter, get_subcommands returns the subcommands that were parsed, so each
  // step goes one level down the command line: for "settings get" from the app to settings and
  // then to get. With no command parsed the app itself comes back.
  for (;;) {
    const std::vector<CLI::App*> parsed = app->get_subcommands();
    if (parsed.empty()) return app;
    app = parsed.front();
  }
}

// Climbs from the command to the app, putting each name in front, which gives "settings get" for
// the inner one. The loop stops at the app that has no parent, so the program's own name is left
// out and the path of the app itself is "".
std::string CommandPath(const CLI::App* app) {
  std::string path;
  for (; app && app->get_parent(); app = app->get_parent()) path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// The filter that accepts everything lists the subcommands that exist, where a call without one
// would list only those parsed. An empty result marks a command that takes no further command,
// which TellUnknown and Main both rely on.
std::vector<std::string> CommandNames(CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
  return names;
}

// Every option spelling the subcommand takes, its parents' too (they fall
// through).
std::vector<std::string> OptionNames(const CLI::App* app) {
  // CLI11 keeps the names without their dashes; they are put back here because Nearest compares
  // them with the word as typed, dashes included.
  std::vector<std::string> names;
  for (; app; app = app->get_parent()) {
    for (const CLI::Option* o : app->get_options()) {
      for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
      for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    }
  }
  return names;
}

// A word the parser did not know, told as a usage error with the nearest
// known name: "unknown command 'analize'; did you mean 'analyze'?". False
// when every word was known.
bool TellUnknown(CLI::App& app, int argc, char** argv) {
  // The words gathered by the app and, through the true, by its subcommands as well. The first
  // alone is told, since what follows it may be nothing more than its value. After a true result
  // both callers return kExitUsage.
  const std::vector<std::string> extra = app.remaining(true);
  if (extra.empty()) return false;
  const std::string& word = extra.front();
  // The word belongs to the command named last before it.
  CLI::App* at = &app;
  // Follows the command line and the command tree together up to the unknown word. In "zelmor
  // settings gte SignalF1", "settings" moves at down one level, then "gte" ends the walk, so the
  // guess is sought among the commands of settings. If no argument equals the word, the walk runs
  // to the end and at is the deepest command it met.
  for (int i = 1; i < argc && argv[i] != word; ++i) {
    for (CLI::App* sub : at->get_subcommands([](CLI::App* a) { return a->parsed(); })) {
      if (sub->get_name() == argv[i]) {
        at = sub;
        break;
      }
    }
  }
  // Empty when the word was met before any command, which is why the messages below leave out the
  // prefix in that case.
  const std::string where = CommandPath(at);
  std::string text, nearest;
  // A lone "-" stands for standard input or output, not an option, so it goes on to the branches
  // below.
  if (word.size() > 1 && word[0] == '-') {
    // Cuts off a value joined to the name: "--levle=-6dBFS" is looked up as "--levle", one swap
    // from "--level". Without an '=' find gives npos and substr keeps the whole word.
    const std::string name = word.substr(0, word.find('='));
    nearest = Nearest(name, OptionNames(at));
    text = (where.empty() ? "" : where + ": ") + "unknown option '" + name + "'";
  } else if (!CommandNames(at).empty()) {
    // The path goes before both the word and the guess, so the suggestion can be typed as it
    // stands: "unknown command 'settings gte'; did you mean 'settings get'?".
    const std::string prefix = where.empty() ? "" : where + " ";
    nearest = Nearest(word, CommandNames(at));
    if (!nearest.empty()) nearest = prefix + nearest;
    text = "unknown command '" + prefix + word + "'";
  } else {
    // Reached by a command with no commands below it, as in "version foo". The app has commands
    // and is dealt with above, so where is not empty here.
    text = where + ": unexpected argument '" + word + "'";
  }
  // With no fair guess the user is sent to the help of the command the word was given to, not to
  // that of the whole program.
  if (!nearest.empty()) text += "; did you mean '" + nearest + "'?";
  else text += " (zelmor " + (where.empty() ? "" : where + " ") + "--help lists what it takes)";
  fprintf(stderr, "zelmor: %s\n", text.c_str());
  return true;
}

// Declares the whole command tree first, with options bound to the locals here, then parses,
// refuses unknown words, and runs the one command whose parsed() is true. Usage errors are printed
// here and returned as kExitUsage; a failure while a command runs leaves as an exception for main
// to report.
int Main(int argc, char** argv) {
  CLI::App app{"zelmor: the Zelmor_Dll generator and acquisition analysis on the command line"};
  app.require_subcommand(1);
  // Lets an option of the app, such as --registry, stand after the subcommand too. Subcommands
  // copy this setting when they are added, so it has to come before the first add_subcommand.
  app.fallthrough();
  // Unknown words are collected rather than refused at once, so that the
  // refusal can name the nearest known one (TellUnknown); the subcommands
  // take this over from the app as they are added.
  app.allow_extras();
  // Inherited in the same way: a subcommand without a footer of its own, such as generate, shows
  // the exit codes in its help, while play, analyze, monitor and plot replace it.
  app.footer(ExitCodesFooter());
  app.set_version_flag("--version", kVersionLine, "print the version (the DLL's version resource) and exit");
  std::string registry;
  app.add_option("--registry", registry, "settings file for this run (else $ZELMOR_REGISTRY_FILE, else ~/.config/zelmor/registry.reg)");

  GenerateOptions gen;
  CLI::App* generate = app.add_subcommand("generate", "play the stored generator settings into a WAV file");
  generate->add_option("--seconds", gen.seconds, "seconds of output, one library call each, 1 to 86400")->required();
  generate->add_option("--out", gen.out, "two-channel float32 WAV file (not the settings file)")->required();
  generate->add_flag("--ramp", gen.ramp, "rebuild with fade-out, fade-in and restore (default: immediate rebuilds)");
  generate->add_option("--aux-out", gen.aux_out, "one-channel int32 WAV of the auxiliary stream");
  generate->add_option("--aux-table", gen.aux_table, "auxiliary table, comma-separated reals (default 0)");
  // Each use takes at least two words and as many more as follow, and repeated uses run together
  // in one flat list: "--change-at 5 SignalF1=50 --change-at 9 SignalF1=60" gives 5, SignalF1=50,
  // 9, SignalF1=60. The groups can then be told apart only by which entries are NAME=VALUE.
  generate->add_option("--change-at", gen.change_at,
                       "SECONDS NAME=VALUE...: store settings before that second (they stay stored); repeatable")
      ->expected(2, CLI::detail::expected_max_vector_size)
      ->allow_extra_args();

  PlayOptions play_options;
  CLI::App* play = app.add_subcommand("play", "play the stored generator settings on a sound device");
  play->add_option("--device", play_options.device, "ALSA playback device name (default: default)");
  play->add_flag("--ramp", play_options.ramp, "rebuild with fade-out, fade-in and restore");
  play->add_option("--seconds", play_options.seconds, "seconds to play, 0 to 31622400 (default 0: until Ctrl-C)");
  play->add_option("--buffer", play_options.buffer,
                   "SECONDS of sound the device queues, 0.05 to 10 (default 2): the longer, the safer from underruns, "
                   "the later a change is heard");
  play->add_flag("--list-devices", play_options.list_devices, "print the devices alsa-lib knows (names for --device) and exit");
  // An alias into play_options, so the signal options travel with the request that is handed to
  // play.
  SignalRequest& sig = play_options.signal;
  play->add_option("--channel", sig.channel, "1 or 2: the channel the signal options set, stored in the settings before playing")
      ->group("Signal");
  // The group is a heading in the help; it sets no condition on which of these options may go
  // together.
  play->add_option("--sine", sig.sine, "HZ: a sine, above 0 and up to half the output rate")->group("Signal");
  play->add_option("--square", sig.square, "HZ: a square wave (the generator's meander)")->group("Signal");
  play->add_option("--saw", sig.saw, "HZ: a saw (triangle; --duty sets the rising share)")->group("Signal");
  play->add_flag("--noise", sig.noise, "uniform noise")->group("Signal");
  play->add_option("--level", sig.level, "the peak: -6dBFS, or with --full-scale in its unit (2V); at most full scale")->group("Signal");
  play->add_option("--offset", sig.offset, "DC offset in the unit of --full-scale (0.5V; default 0)")->group("Signal");
  play->add_option("--phase", sig.phase, "DEGREES: a sine's starting phase (default 0)")->group("Signal");
  play->add_option("--duty", sig.duty, "PERCENT of the period a square is high or a saw rises, 0 to 100 (default 50)")->group("Signal");
  play->add_option("--full-scale", sig.full_scale, "what the device's full scale reads at the output, with its unit: 10V")->group("Signal");
  // The "2 to 3 s" follows from the 2 s default of --buffer, which that option's text states too.
  // A new default in PlayOptions has to be carried into both texts.
  play->footer("Settings changed while it plays (zelmor settings set, or an edit of the file) are taken up "
               "before the next second is computed, which plays once the device has played what it holds: a change "
               "is heard BUFFER to BUFFER + 1 s after it is stored (2 to 3 s with the default buffer). "
               "Every run ends with a 50 ms fade-out.");

  // The names below are references into this one request, which is passed on whole at the end; the
  // parser fills it through them.
  AnalyzeRequest analyze_request;
  AnalysisOptions& analyze_options = analyze_request.options;
  bool& json = analyze_request.json;
  bool& csv = analyze_request.csv;
  // Optional, so that "not given" differs from any number: --csv is refused without it, and jobs
  // below can leave the count to the number of cores.
  std::optional<double>& every = analyze_request.every;
  std::vector<std::string>& analyze_files = analyze_request.files;
  std::optional<int>& jobs = analyze_request.jobs;
  CLI::App* analyze = app.add_subcommand("analyze", "measure a recording: statistics, spectrum, harmonics, rates");
  analyze->footer(kTypeHelp);
  analyze->add_option("files", analyze_files,
                      "WAV files; their channels are the acquired channels (several: each analysed with the same options)")
      ->required();
  analyze->add_flag("--json", json, "print JSON instead of the table (with --every: JSON Lines, one object per interval)");
  analyze->add_flag("--csv", csv, "with --every: CSV, one row per interval, for spreadsheets and pandas");
  analyze->add_option("--every", every,
                      "one row per interval of the window, read interval by interval; above 0, "
                      "at least 4 frames and at most 134217728 samples per interval (default: one report of the window)")
      ->type_name("SECONDS");
  // The range check runs inside the parse, so 0 or 1025 ends as a usage error before any file is
  // opened.
  analyze->add_option("--jobs", jobs, "with several files, how many to analyse at once; with --every, how many intervals; 1 to 1024 (default: one per core)")
      ->check(CLI::Range(1, 1024));
  AddAnalysisOptions(analyze, analyze_options);

  MonitorOptions mon;
  CLI::App* monitor = app.add_subcommand("monitor", "measure a live input interval by interval, as analyze --every");
  monitor->footer(kTypeHelp);
  monitor->add_option("--device", mon.device, "ALSA capture device name (default: default)");
  // The callback runs only when the option is on the command line, so a typed 48000 can be told
  // from the default of the same value. With --play that decides whether the generator's rate may
  // take its place.
  monitor->add_option("--rate", mon.rate, "samples per second, 1 to 1000000, taken by the device as it is (default 48000; with --play the generator's)")
      ->each([&mon](const std::string&) { mon.rate_given = true; });
  monitor->add_option("--channels", mon.channels, "channels to capture, 1 to 32 (default 2)");
  monitor->add_option("--every", mon.every, "SECONDS per interval, above 0, at least 4 frames and at most 134217728 samples (default 1)");
  monitor->add_option("--seconds", mon.seconds, "seconds to capture, 0 or more (default 0: until Ctrl-C)");
  monitor->add_flag("--json", mon.json, "JSON Lines, one object per interval (the default when not on a terminal)");
  monitor->add_flag("--csv", mon.csv, "CSV, one row per interval");
  monitor->add_option("--record", mon.record, "FILE.wav: keep the capture, float32 at full scale 1.0");
  monitor->add_flag("--list-devices", mon.list_devices, "print the devices alsa-lib knows (names for --device) and exit");
  monitor->add_flag("--play", mon.play,
                    "play the stored generator settings on the same --device while capturing, from one loop on the "
                    "device's clock: a loopback cable or a device under test measured by one process");
  monitor->add_option("--buffer", mon.play_buffer,
                      "with --play, SECONDS of sound the playback queues, 0.05 to 10 (default: 2, or two intervals)");
  AddAnalysisOptions(monitor, mon.analysis, false);

  PlotRequest plot_request;
  AnalysisOptions& plot_analysis = plot_request.analysis;
  PlotOptions& plot_options = plot_request.options;
  std::string& plot_file = plot_request.file;
  CLI::App* plot = app.add_subcommand("plot", "draw each channel's trace and decade spectrum");
  plot->footer(kTypeHelp);
  plot->add_option("file", plot_file, "WAV file")->required();
  plot->add_option("--out", plot_options.out, "FILE.png or FILE.svg, or - for standard output")->required();
  plot->add_option("--format", plot_options.format, "png or svg (default: from the --out name; png for -)");
  plot->add_option("--width", plot_options.width, "pixels, 400 to 20000 (default 1200)");
  // By this rule a two-channel file needs at least 230 pixels and gets 550 by default.
  plot->add_option("--height", plot_options.height, "pixels, 30 + 100 per channel to 20000 (default 30 + 260 per channel)");
  plot->add_flag("--db", plot_options.db,
                 "spectrum in dB: dBFS, or dB re one unit for a calibrated channel (default: amplitude)");
  plot->add_option("--floor", plot_options.floor_db, "with --db, the lowest dB drawn (default: from the data, under its noise)");
  AddAnalysisOptions(plot, plot_analysis);

  CLI::App* settings = app.add_subcommand("settings", "read and change the settings file");
  // The bare word "settings" therefore fails to parse, and the handler below answers with the list
  // of its commands.
  settings->require_subcommand(1);
  CLI::App* s_path = settings->add_subcommand("path", "print which file is in use");
  // Stays empty when no key is named, which stands for the whole listing.
  std::string list_key;
  CLI::App* s_list = settings->add_subcommand("list", "print every key and value (or those below KEY)");
  s_list->add_option("key", list_key, "DAC, DAC\\Garmonics, ADC, DAC\\Set or a full key path");
  std::vector<std::string> get_names;
  CLI::App* s_get = settings->add_subcommand("get", "print stored values");
  s_get->add_option("names", get_names, "SignalF1, Ch1A01, ADC\\FreqRef, ...")->required();
  std::vector<std::string> set_texts;
  CLI::App* s_set = settings->add_subcommand("set", "store text values");
  s_set->add_option("assignments", set_texts, "NAME=VALUE ...")->required();
  std::string import_file;
  CLI::App* s_import = settings->add_subcommand("import", "merge a .reg file exported by regedit");
  s_import->add_option("file", import_file, ".reg file (UTF-16 or UTF-8)")->required();
  std::string export_file;
  bool export_utf8 = false;
  CLI::App* s_export = settings->add_subcommand("export", "write a .reg file that regedit imports");
  s_export->add_option("file", export_file, ".reg file to write")->required();
  s_export->add_flag("--utf8", export_utf8, "UTF-8 instead of regedit's UTF-16");
  bool rates_ramp = false;
  CLI::App* s_rates = settings->add_subcommand(
      "rates", "print, as JSON, the output rate, fade span, fundamental and period lengths the settings give");
  s_rates->add_flag("--ramp", rates_ramp, "size the longest buffer for ramp rebuilds (default: immediate)");

  CLI::App* version = app.add_subcommand("version", "print the version, as --version does");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help or the version as an exception with exit code 0, and
    // app.exit prints the text. This has to come before TellUnknown, so that --help is still
    // answered when a mistyped word stands beside it.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // An unknown word often causes the error itself: "zelmor analize a.wav" fails because no
    // command was recognised. Naming the word tells the user more than saying that a command is
    // missing.
    if (TellUnknown(app, argc, argv)) return kExitUsage;
    CLI::App* at = Deepest(&app);
    // Only a missing command is told here. A missing option or file, such as --out of generate,
    // also raises RequiredError, but generate has no commands below it, so that case goes on to
    // CLI11's own message.
    if (dynamic_cast<const CLI::RequiredError*>(&e) && at->get_subcommands().empty() && !CommandNames(at).empty()) {
      std::string names;
      for (const std::string& n : CommandNames(at)) names += (names.empty() ? "" : ", ") + n;
      const std::string where = CommandPath(at);
      // For "zelmor settings" this prints "settings: a command is required: path, list, get, ..."
      // and points to "zelmor settings --help". The strings joined inside the call live until
      // fprintf has returned, so their c_str() pointers hold that long.
      fprintf(stderr, "zelmor: %sa command is required: %s (zelmor %s--help tells more)\n",
              where.empty() ? "" : (where + ": ").c_str(), names.c_str(), where.empty() ? "" : (where + " ").c_str());
      return kExitUsage;
    }
    fprintf(stderr, "zelmor: %s\n", e.what());
    return kExitUsage;
  }
  // With allow_extras a command line can parse well and still hold unknown words; without this
  // second look they would be passed over in silence and the command would run.
  if (TellUnknown(app, argc, argv)) return kExitUsage;

  InstallInterruptCleanup();
  // Has to come before any command runs, because they find the settings through the registry path:
  // LiveSettings, for one, takes RegistryPath() as the user's file when it is constructed. An
  // empty --registry counts as not given.
  if (!registry.empty()) UseRegistryFile(registry);

  if (version->parsed()) {
    printf("%s\n", kVersionLine);
    return kExitSuccess;
  }
  // Only these reach for the sound, device and drawing libraries, so only
  // they load them: the settings commands start as a small program.
  if (generate->parsed()) return Media().generate(gen);
  if (play->parsed()) return Media().play(play_options);
  if (monitor->parsed()) {
    // Refused before Media() is called, so no device is touched. This and the checks for analyze
    // below throw CliError, which main turns into kExitFailure, where errors of the parse return
    // kExitUsage.
    if (IsStandardStream(mon.record)) throw CliError("--record -: standard output carries the rows; name a file");
    return Media().monitor(mon);
  }
  if (analyze->parsed()) {
    // Standard input is kept once, and every open of "-" reads the same bytes from their start, so
    // the configuration would be read out of the recording. One "-" among several files is enough
    // to refuse.
    if (IsStandardStream(analyze_options.config_file) &&
        std::find_if(analyze_files.begin(), analyze_files.end(), IsStandardStream) != analyze_files.end()) {
      throw CliError("--config -: standard input is the recording; name the configuration file");
    }
    if (json && csv) throw CliError("--json and --csv cannot go together: choose one format");
    if (csv && !every) throw CliError("--csv gives one row per interval: use it with --every SECONDS");
    return Media().analyze(analyze_request);
  }
  if (plot->parsed()) return Media().plot(plot_request);
  if (s_path->parsed()) return RunSettingsPath();
  if (s_list->parsed()) return RunSettingsList(list_key);
  if (s_get->parsed()) return RunSettingsGet(get_names);
  if (s_export->parsed()) return RunSettingsExport(export_file, export_utf8);
  if (s_rates->parsed()) return RunSettingsRates(rates_ramp);
  // Changes of the settings file run to their end once begun.
  int status = kExitUsage;
  {
    // Holds interrupts back while the settings file is changed. The block closes before the
    // pending interrupt is looked at, so the deferral is over by then. At most one of the two
    // commands in it was parsed.
    DeferInterrupts defer;
    if (s_set->parsed()) status = RunSettingsSet(set_texts);
    if (s_import->parsed()) status = RunSettingsImport(import_file);
  }
  // An interrupt that came during the change takes effect now, with the change already finished,
  // so the caller sees a run ended by the signal and not the command's status.
  if (const int sig = PendingInterrupt()) EndBySignal(sig);
  return status;
}

}  // namespace
}  // namespace zelmor::cli

// Turns whatever leaves Main into an exit status and one line on standard error. The handlers are
// tried in order, so std::exception has to stay last: std::bad_alloc derives from it and would
// otherwise not reach its own message.
int main(int argc, char** argv) {
  try {
    // Comes before Main, so that it is in place before the command prints or opens anything.
    zelmor::cli::GuardStandardOutput();
    // The status is held back until standard output has been finished after a success. That step
    // is inside the try, so an exception from it turns a success into kExitFailure.
    const int status = zelmor::cli::Main(argc, argv);
    // A run whose output did not arrive whole did not succeed, whatever it
    // computed.
    if (status == zelmor::cli::kExitSuccess) zelmor::cli::FinishStandardOutput();
    return status;
  } catch (const zelmor::cli::Interrupted& i) {
    // Every output file has been discarded on the way here.
    zelmor::cli::EndBySignal(i.signal());
  } catch (const zelmor::cli::CliError& e) {
    fprintf(stderr, "zelmor: %s\n", e.what());
    return zelmor::cli::kExitFailure;
  } catch (const std::bad_alloc&) {
    // A fixed text, so that reporting the lack of memory does not itself build a string.
    fprintf(stderr, "zelmor: out of memory\n");
    return zelmor::cli::kExitFailure;
  } catch (const std::exception& e) {
    fprintf(stderr, "zelmor: %s\n", e.what());
    return zelmor::cli::kExitFailure;
  }
}
