/*
 * Renders a number of seconds of the generator's stream into a WAV file, with an optional second
 * file for the auxiliary stream. The arguments and the planned changes are checked before an
 * output is opened; then one loop pass per second stores or takes up settings, computes the second
 * and writes it. A change that would alter the output rate is refused, because the file's rate is
 * fixed at the start. The outputs are committed after the last second, so an exception or an
 * interrupt in the loop leaves none behind.
 */
#include "cli/generate.h"

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "cli/channel_config.h"
#include "cli/cli_error.h"
#include "generator/streams_rates.h"
#include "hostloop/host_loop.h"
#include "hostloop/live_settings.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "hostloop/registry_access.h"
#include "settings/catalogue.h"
#include "cli/wav_io.h"
#include "library/zelmor.h"

namespace zelmor::cli {
namespace {

using ChangePlan = std::map<int, std::vector<Assignment>>;

// The tokens are one flat list: one without = is a time and opens a group, the others join the
// open group. 2 A=1 B=5 4 A=3 plans two assignments at second 2 and one at second 4; a repeated
// time adds to its earlier group.
ChangePlan ParseChanges(const std::vector<std::string>& tokens, int seconds) {
  ChangePlan plan;
  std::optional<int> at;
  for (const std::string& t : tokens) {
    if (t.find('=') == std::string::npos) {
      if (at && plan[*at].empty()) throw CliError("--change-at " + std::to_string(*at) + ": give NAME=VALUE after the time");
      const double s = ParseReal(t, "--change-at");
      // The loop in RunGenerate counts from 0 to seconds - 1, so a later time would never come up:
      // with 10 seconds, 9 is the last one taken. The cast to int below relies on this range.
      if (s != std::floor(s) || s < 0 || s >= seconds) {
        throw CliError("--change-at: " + t + " must be a whole second from 0 to " + std::to_string(seconds - 1) +
                       " (the library produces one second per call)");
      }
      at = static_cast<int>(s);
      plan[*at];
      continue;
    }
    if (!at) throw CliError("--change-at: give the time in seconds before " + t);
    Assignment a = ParseAssignment(t, "--change-at");
    // Refused here before anything is stored; RunGenerate compares the rates again for changes
    // that come from elsewhere.
    if (regfile::SameName(a.setting.name, u"FreqRef") || regfile::SameName(a.setting.name, u"out_freq_div")) {
      throw CliError("--change-at: " + a.setting.display +
                     " would change the output rate, and a WAV file has one rate");
    }
    plan[*at].push_back(std::move(a));
  }
  // The loop tests a group when the next time arrives, so the last group is tested here.
  if (at && plan[*at].empty()) throw CliError("--change-at " + std::to_string(*at) + ": give NAME=VALUE after the time");
  return plan;
}

std::vector<double> ParseAuxTable(const std::string& text) {
  std::vector<double> table;
  for (const std::string& v : SplitList(text, "--aux-table")) table.push_back(ParseReal(v, "--aux-table"));
  if (table.size() > static_cast<size_t>(INT32_MAX)) throw CliError("--aux-table: too long");
  return table;
}

}  // namespace

int RunGenerate(const GenerateOptions& o) {
  if (o.seconds < 1 || o.seconds > 86400) throw CliError("--seconds: must be 1 to 86400");
  const ChangePlan plan = ParseChanges(o.change_at, o.seconds);
  const std::vector<double> aux_table = ParseAuxTable(o.aux_table);
  if (!o.aux_out.empty() && o.aux_out == o.out) throw CliError("--aux-out: must differ from --out");
  for (const auto& [path, what] : {std::pair{o.out, "--out"}, std::pair{o.aux_out, "--aux-out"}}) {
    RefuseSettingsFile(path, what);
  }
  const std::string user = RegistryPath();

  // From here on the library and this loop read one private copy of the
  // settings, so every call's arrays are sized for what that call reads.
  // It holds the generator's keys only: a large settings file is read once.
  LiveSettings live("going on");
  RefuseSilence(LoadRegistry(), user);
  if (!live.folder_note().empty()) fprintf(stderr, "zelmor: %s\n", live.folder_note().c_str());
  Rates rates = ReadRates(o.ramp);
  const int32_t rate = rates.output_rate;
  // Frames times two channels times four bytes. The cast comes first because the product can pass
  // the int range: 86400 s at 48000 is 4147200000 frames. The auxiliary file has one channel of
  // four bytes, half as much, so this test covers it.
  if (static_cast<double>(o.seconds) * rate * 2 * sizeof(float) > kMaxWavDataBytes) {
    throw CliError("--seconds: " + std::to_string(o.seconds) + " s at " + std::to_string(rate) +
                   " samples per second do not fit in a WAV file");
  }

  // Declared ahead of the writers, which use its descriptor and are destroyed first.
  OutputFile out(o.out, "--out");
  std::optional<OutputFile> aux_out;
  if (!o.aux_out.empty()) aux_out.emplace(o.aux_out, "--aux-out");
  WavWriter wav(out.fd(), "--out " + o.out, 2, rate, SF_FORMAT_FLOAT);
  std::optional<WavWriter> aux_wav;
  if (aux_out) aux_wav.emplace(aux_out->fd(), "--aux-out " + o.aux_out, 1, rate, SF_FORMAT_PCM_32);

  HostLoop loop(rates, o.ramp, aux_table);
  std::vector<float> frames;
  double fundamental = rates.fundamental;
  const int32_t first_period = rates.period;
  std::vector<std::string> notes;
  std::string last_refusal, failure;
  // The first failure is printed and remembered; the stream is still finished, and the exit status
  // reports it.
  auto fail_once = [&](const std::string& text) {
    if (failure.empty()) {
      failure = text;
      fprintf(stderr, "zelmor: %s\n", text.c_str());
    }
  };

  Progress progress("generate", o.seconds, "s");
  // The library writes its snapshot into the copy at every rebuild; an
  // interrupt is taken between calls, never in the middle of one.
  DeferInterrupts defer;
  for (int second = 0; second < o.seconds; ++second) {
    if (const int sig = PendingInterrupt()) throw Interrupted(sig);
    const auto change = plan.find(second);
    std::string stored, refusal;
    bool taken = false;
    if (change != plan.end()) {
      try {
        live.StoreInUserFile(change->second);
      } catch (const CliError&) {
        // A wait for the lock that an interrupt ended is the interrupt's.
        if (const int sig = PendingInterrupt()) throw Interrupted(sig);
        throw;
      }
      for (const Assignment& a : change->second) stored += (stored.empty() ? "" : " ") + a.setting.display + "=" + a.text;
      taken = live.Refresh(&refusal, false);
    } else if (second > 0) {
      // Another process's change lands whole at a second's start, or not at all.
      taken = live.Refresh(&refusal);
    }
    if (taken) {
      try {
        Rates now = ReadRates(o.ramp);
        if (now.output_rate != rate) {
          throw CliError("settings: the output rate would change to " +
                         std::to_string(now.output_rate) +
                         " samples per second, and a WAV file has one rate");
        }
        rates = now;
        const std::string which = loop.Detect();
        loop.UseRates(rates);
        // A planned change is noted even if no channel changed; one from outside needs a changed
        // channel.
        if (!stored.empty()) {
          notes.push_back("at " + std::to_string(second) + " s: stored " + stored +
                          "; changed: " + which);
        } else if (which != "no channel") {
          notes.push_back("at " + std::to_string(second) +
                          " s: settings changed; changed: " + which);
        }
      } catch (const CliError& e) {
        live.Revert();
        refusal = std::string(e.what()) + "; going on with the settings before";
      }
    } else if (!stored.empty()) {
      notes.push_back("at " + std::to_string(second) + " s: stored " + stored +
                      "; not taken: " + refusal);
      // The note above already holds the refusal; cleared, it is not noted twice.
      refusal.clear();
    }
    // A refusal that stays the same is noted once, also when seconds without one lie between.
    if (!refusal.empty() && refusal != last_refusal) {
      notes.push_back("at " + std::to_string(second) + " s: " + refusal);
    }
    if (!refusal.empty()) last_refusal = refusal;

    const bool rebuilding = loop.Rebuilding() || second == 0;
    fundamental = loop.NextSecond();
    // Holds in the second that completes a rebuild, whether it began then or seconds earlier; the
    // first second counts as one.
    if (rebuilding && !loop.Rebuilding()) {
      if (!loop.CheckSnapshot()) {
        fail_once(live.copy() + ": the library could not store its snapshot of the settings");
      }
      std::string error;
      if (!live.CarrySnapshotBack(&error)) {
        // An interrupt can be what made the carry back fail; it then ends the run instead of
        // counting as a failure.
        if (const int sig = PendingInterrupt()) throw Interrupted(sig);
        fail_once(error + "; the snapshot of the settings was not stored");
      }
    }
    loop.Interleave(frames);
    wav.WriteFloat(frames.data(), rate);
    if (aux_wav) aux_wav->WriteInt(loop.aux().data(), rate);
    progress.Update(second + 1);
  }
  progress.Done();
  // Both writers close before either file is committed, so a close that throws leaves neither
  // output.
  wav.Close();
  if (aux_wav) aux_wav->Close();
  out.Commit();
  if (aux_out) aux_out->Commit();

  printf("%s: %d s, 2 channels, float32, %d samples per second\n", o.out.c_str(), o.seconds, rate);
  printf("fundamental %g Hz, period %d samples, %s rebuilds", fundamental, first_period,
         o.ramp ? "ramp" : "immediate");
  if (o.ramp) printf(" (fade-out %d samples)", rates.fade_span);
  printf("\n");
  for (const std::string& n : notes) printf("%s\n", n.c_str());
  if (aux_out) printf("%s: the auxiliary stream, int32 PCM\n", o.aux_out.c_str());
  // The stream is whole; what the settings file should now hold is not.
  return failure.empty() ? 0 : kExitFailure;
}

}  // namespace zelmor::cli
