/*
 * Turns a finished analysis into a text report for people or a JSON document for programs. The
 * text path prints the file, window and method first, then each channel, and closes with the
 * revolution marker and impeller counts. The JSON path has one shared builder for what was read
 * from a window, and a whole-file report and a single interval each put their own head on it.
 * Small formatters settle the common rule for missing readings: a dash or "n/a" with a reason in
 * text, null in JSON. The text report also judges one thing itself, whether the edge counter
 * agrees with the host's marks. The result is taken by const reference and no state is kept
 * between calls.
 */
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "library/host_contract.h"

namespace zelmor::cli {
namespace {

using nlohmann::ordered_json;

// How far the host's marker rates may lie outside the counter's range and
// still be the same reading: a frame's rounding on short intervals.
constexpr double kHostRateMargin = 0.01;

// The format must consume exactly one double and may carry the unit with it. The result is limited
// to 63 characters, so a huge value under %f is cut short instead of overrunning the buffer.
std::string Fmt(const char* format, double v) {
  char text[64];
  snprintf(text, sizeof text, format, v);
  return text;
}

// Values as people read them: a few significant digits, no exponent for the
// usual magnitudes of sample units.
std::string Num(double v) {
  // NaN is asked for before the sign, because it fails v > 0 and would otherwise print as "-inf".
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  const double m = std::fabs(v);
  // Zero is kept out of this branch so that it prints as "0.0000" like its neighbours. 12345678
  // takes it and gives "1.235e+07".
  if (m != 0.0 && (m < 1e-3 || m >= 1e7)) return Fmt("%.4g", v);
  // Decimals shrink as the magnitude grows: 1234.56 gives "1234.6", 12.3456 gives "12.346" and 0.5
  // gives "0.5000". The limits are tested before rounding, so 999.9996 still takes the
  // three-decimal form and prints "1000.000".
  if (m >= 1000) return Fmt("%.1f", v);
  if (m >= 10) return Fmt("%.3f", v);
  return Fmt("%.4f", v);
}

std::string Hz(double v) { return Fmt("%.3f Hz", v); }

ordered_json Real(double v) {
  // An infinity and a NaN both become null, so a reader of the JSON cannot tell them from each
  // other or from a value that was never set.
  if (!std::isfinite(v)) return nullptr;  // JSON has no infinities
  return v;
}

template <typename T>
ordered_json Opt(const std::optional<T>& v) {
  // An unset optional is null. Floating-point values go through Real for the finite check, while
  // whole numbers are stored as they are.
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return Real(*v);
  return *v;
}

// The unit of a channel's values: the name --units gives it, else the
// samples' own. Impeller channels are never calibrated.
std::string Unit(const ChannelResult& c) {
  // A units name on a type that is not calibrated is ignored. AddWindowJson compares against this
  // same "su" to spell the unit out, so the two must change together.
  if (!host::IsCalibrated(c.config.type) || c.config.units.empty()) return "su";
  return c.config.units;
}

// A phase just below 360 rounds to the 0 it is, not to 360.00.
std::string Degrees2(double v) {
  // The test is made on the rounded text, so it cannot disagree with printf's rounding: 359.996
  // becomes "360.00" and then "0.00", while 359.994 stays "359.99".
  const std::string t = Fmt("%.2f", v);
  return t == "360.00" ? "0.00" : t;
}

std::string Deg(std::optional<double> exact, std::optional<int32_t> whole) {
  // The fractional phase wins when both are set; the whole-degree one is the fallback.
  if (exact) return Degrees2(*exact) + " deg";
  if (whole) return std::to_string(*whole) + " deg";
  return "-";
}

std::string MethodText(const AnalysisResult& r) {
  const double rate = r.info.rate;
  std::string t;
  if (r.config.method == Method::kHost) {
    t = "method host: spectrum of the first " + std::to_string(r.fft_points) +
        " frames, no window, nearest line";
  } else {
    // The refined method needs at least one block, since front() and back() are read without a
    // test. The host branch does not touch the blocks.
    const BlockSpan& first = r.blocks.front();
    t = "method refined: 4-term Blackman-Harris window, lines read between lines; ";
    if (r.blocks.size() == 1) {
      t += "one block of all " + std::to_string(first.frames) + " frames";
    } else {
      // Just the first and last lengths are compared. The wording holds if block lengths differ by
      // at most one frame and the longer blocks come last, as in 1000, 1000, 1001.
      const bool even = r.blocks.back().frames == first.frames;
      t += std::to_string(r.blocks.size()) + " successive blocks of " + std::to_string(first.frames) +
           (even ? " frames" : " frames or one more") + ", averaged";
    }
    // Block positions count from the window's start, so window_start is added to get file time. At
    // 48000 Hz, a window starting at 48000 with two blocks of 24000 frames reads "1.000 to 2.000
    // s". The end is the frame after the last one used.
    t += " (" + Fmt("%.3f", (r.window_start + first.first) / rate) + " to " +
         Fmt("%.3f s", (r.window_start + r.blocks.back().first + r.blocks.back().frames) / rate) +
         "), padded to " + std::to_string(r.fft_points) + " points; phases from the window's start";
    t += "; fundamental, harmonic rows and THD from a least-squares fit of the whole window";
  }
  return t + ", " + Fmt("%.4g Hz", r.frequency_step) + " per line";
}

std::string StatsStatus(int32_t status) {
  // The empty text for 0 means no problem; PrintTable asks for the text only when the status is
  // not 0. An unknown status keeps its number, so it can still be looked up.
  switch (status) {
    case 0: return "";
    case 1: return "the block is empty";
    case 2: return "the channel is not acquired";
    case 3: return "the window ends before it starts";
    default: return "status " + std::to_string(status);
  }
}

// Why the fit's numbers of a channel are not readings: its flags, the first
// that explains a missing number. Harmonics past Nyquist, float values past
// 1.0 and samples left out never take a reading away: they are no reason.
std::string NotValidReason(const readings::ChannelReading& c) {
  // The order of FlagNames decides which reason is shown when several flags are set.
  for (const std::string& f : readings::FlagNames(c)) {
    if (f != "harmonics above Nyquist" && f != "beyond full scale" && f != "non-finite samples") return f;
  }
  return "not read";
}

std::string Measure(const readings::Value& v, const char* format, const std::string& unit,
                    const std::string& reason) {
  // The unit is appended directly, so callers include its leading space. The reason is used only
  // when there is no finite, valid value.
  if (!v.valid || !std::isfinite(v.value)) return "n/a (" + reason + ")";
  return Fmt(format, v.value) + unit;
}

std::string FlagDetail(const readings::ChannelReading& c, const std::string& flag) {
  // Flags are matched by their exact text from FlagNames. A name reworded there would fall through
  // to the last return and lose its detail here without any error.
  const readings::ToneReading& t = c.tones;
  if (flag == "frequency changing") {
    std::string d = flag;
    // The rate is added only if it was itself read; the advice follows either way.
    if (t.frequency_rate.valid) d += " (" + Fmt("%.4g", t.frequency_rate.value) + " Hz/s)";
    return d + ": read it in intervals with --every";
  }
  if (flag == "halves not settled") {
    return flag + " (a half's fit did not settle, so whether the frequency moves is not known): read it in "
                  "intervals with --every";
  }
  if (flag == "harmonics above Nyquist") {
    std::string d = flag + " (orders";
    // Each order brings its own leading space, so orders 9 and 10 give "(orders 9 10)".
    for (int k : t.orders_above_nyquist) d += " " + std::to_string(k);
    return d + ")";
  }
  if (flag == "clipped") return flag + " (" + std::to_string(c.at_full_scale) + " samples at full scale)";
  if (flag == "beyond full scale") {
    return flag + " (" + std::to_string(c.beyond_full_scale) + " samples beyond the float file's 1.0; legal, not clipped)";
  }
  if (flag == "non-finite samples") return flag + " (" + std::to_string(t.non_finite_count) + ", left out)";
  return flag;
}

void PrintCount(const readings::PulseCount& p, const readings::Rates& rates, const char* unit, std::ostream& out) {
  // Without a count the reason replaces the whole line, and the rates are not looked at.
  if (p.reason != readings::CountReason::kCounted) {
    out << "   counter: not counted: " << readings::CountReasonText(p.reason) << "\n";
    return;
  }
  out << "   counter: " << p.count << " " << (p.edge == readings::Edge::kFalling ? "falling" : "rising")
      << " edges; first " << Num(rates.first) << ", last " << Num(rates.last) << ", mean " << Num(rates.mean)
      << " " << unit;
  if (p.outliers > 0) out << "; " << p.outliers << " outlier intervals (missed or extra pulses)";
  out << "\n";
}

// The counter's reading of the marker channel the host counted, when there is one.
const readings::ChannelReading* MarkerCounter(const AnalysisResult& r) {
  // The pointer returned leads into r and is valid only as long as r is. Null means there is no
  // count to compare with, not that the two disagree.
  if (!r.marker || !r.marker->channel) return nullptr;
  for (const ChannelResult& c : r.channels) {
    if (c.index != *r.marker->channel || !c.reading) continue;
    const readings::ChannelReading& reading = *c.reading;
    // Once the host's channel is found, a reading of another kind or without a count ends the
    // search, as there are no marker edges to set against the marks.
    if (reading.kind != readings::ChannelKind::kMarker) return nullptr;
    if (reading.marker.count.reason != readings::CountReason::kCounted) return nullptr;
    return &reading;
  }
  return nullptr;
}

// Whether the counter's edges account for the host's marks: a mark more or
// less where the window cuts a pulse, or per interval the counter found
// missed or extra, and rates within the counter's own range (the host's are
// whole frames apart, hence the margin).
bool CounterExplains(const readings::ChannelReading& counter, const MarkerResult& m) {
  const readings::PulseCount& p = counter.marker.count;
  const readings::Rates& rpm = counter.marker.rpm;
  // With 100 edges and 2 outlier intervals the allowance is 3, so 97 to 103 marks are accepted and
  // 104 are not.
  if (std::llabs(static_cast<long long>(m.mark_count) - p.count) > 1 + p.outliers) return false;
  // A counter range of 1000 to 1010 rpm is widened to 990 to 1020.1. A NaN rate fails both
  // comparisons and so counts as a disagreement.
  auto within = [&](double v) { return v >= rpm.min * (1.0 - kHostRateMargin) && v <= rpm.max * (1.0 + kHostRateMargin); };
  // Fewer than two marks enclose no interval and so give no rate to test; the count alone decides
  // then.
  return m.mark_count < 2 || (within(m.first_rate) && within(m.last_rate));
}

// The default method's own readings of a channel, every number either a
// reading or marked as none, and the flags that explain it.
void PrintReadings(const readings::ChannelReading& c, std::ostream& out) {
  // The kinds are told apart before any tone field is read: markers and impellers share PrintCount
  // with their own rates, and a kind with no branch here prints nothing.
  if (c.kind == readings::ChannelKind::kMarker) return PrintCount(c.marker.count, c.marker.rpm, "rpm", out);
  if (c.kind == readings::ChannelKind::kImpeller) {
    return PrintCount(c.impeller.count, c.impeller.per_minute, "per minute", out);
  }
  if (c.kind != readings::ChannelKind::kTones) return;
  const std::string why = NotValidReason(c);
  // A failed fit gets one line with its reason and no flags line, since none of its numbers would
  // be readings.
  if (c.status != readings::Status::kOk) {
    out << "   fit: " << why << "\n";
    return;
  }
  const readings::ToneReading& t = c.tones;
  const std::string u = " " + DisplayText(c.unit);
  out << "   fit: noise floor " << Measure(t.noise_floor, "%.4g", u, why) << "   SNR "
      << Measure(t.snr_db, "%.2f", " dB", why) << "   SINAD " << Measure(t.sinad_db, "%.2f", " dB", why)
      << "   ENOB " << Measure(t.enob_bits, "%.2f", " bits", why) << "   SFDR "
      << Measure(t.sfdr_db, "%.2f", " dB", why);
  // This figure is left out when not valid, rather than shown as "n/a" like those before it.
  if (t.amplitude_dbfs.valid) out << "   " << Fmt("%.2f", t.amplitude_dbfs.value) << " dBFS";
  out << "\n";
  const std::vector<std::string> flags = readings::FlagNames(c);
  if (!flags.empty()) {
    out << "   flags:";
    for (size_t i = 0; i < flags.size(); ++i) out << (i ? "; " : " ") << FlagDetail(c, flags[i]);
    out << "\n";
  }
}

}  // namespace

void PrintTable(const AnalysisResult& r, std::ostream& out) {
  // Kept as a double so that dividing frame counts by it keeps the fraction of a second.
  const double rate = r.info.rate;
  out << DisplayText(r.info.path) << ": " << r.info.channels << " channel" << (r.info.channels == 1 ? "" : "s")
      << ", " << r.info.rate << " Hz, " << r.info.format << ", "
      << Fmt("%.3f s", r.info.frames / rate) << "\n";
  // The end frame is exclusive, so end minus start is the number of frames.
  out << "window " << Fmt("%.3f", r.window_start / rate) << " to " << Fmt("%.3f s", r.window_end / rate)
      << " (" << (r.window_end - r.window_start) << " frames)\n";
  out << MethodText(r) << "\n";
  out << "units: su = sample units (one file unit is " << Num(r.config.input_scale)
      << " su); frequencies in Hz, phases in degrees of a sine from the window's start\n";
  for (const ChannelResult& c : r.channels) {
    const std::string unit = DisplayText(Unit(c)), u = " " + unit;
    // Channel indexes are zero-based inside and shown from 1, here and in the JSON, so that both
    // outputs name the same channel alike.
    out << "\n" << c.index + 1 << ". " << DisplayText(c.config.name) << "  (type " << c.config.type << ", range "
        << c.config.range << ", values in " << unit << ")\n";
    // A bad status replaces only the statistics lines; the spectrum, harmonics and counts below
    // are still decided by their own fields.
    if (c.stats_status != 0) {
      out << "   statistics: " << StatsStatus(c.stats_status) << "\n";
    } else {
      // The library forms peak and rms from the samples as they are and then
      // subtracts the dc offset from the results; the names say so.
      out << "   min " << Num(c.min) << u << "   max " << Num(c.max) << u << "   mean " << Num(c.mean) << u
          << "   (each less the dc offset)\n";
      // Because the offset is taken off after the absolute value, this peak is not the larger of
      // |min| and |max|. Samples from -7 to 3 with an offset of -2 give min -5 and max 5, but a
      // peak of 7 + 2 = 9.
      out << "   peak|x|-dc " << Num(c.peak) << u << "   rms(x)-dc " << Num(c.rms) << u << "   ac rms "
          << Num(c.ac_rms) << u << "\n";
      out << "   first " << Num(c.first) << u << "   last " << Num(c.last) << u << "   dc offset "
          << Num(c.dc_offset) << " su   overload " << (c.overload ? "YES" : "no") << "\n";
    }
    if (c.peak_frequency) {
      out << "   strongest line " << Hz(*c.peak_frequency) << "   amplitude " << Num(c.max_amplitude) << u
          << "   phase " << Deg(c.peak_phase_degrees, c.peak_phase) << "   dc level " << Num(c.dc_level)
          << " su\n";
    } else {
      out << "   strongest line: none (no positive amplitude)\n";
    }
    if (!c.probed) {
      out << "   harmonics: not probed for type " << c.config.type << "\n";
    } else {
      // The fundamental and its amplitude are validated separately but share this reason. A
      // channel without a reading has no flags to explain it.
      const std::string why = c.reading ? NotValidReason(*c.reading) : std::string("not read");
      out << "   fundamental " << (c.fundamental_valid ? Hz(c.fundamental) : "n/a (" + why + ")") << "   amplitude "
          << (c.fundamental_amplitude_valid ? Num(c.fundamental_amplitude) + u : "n/a (" + why + ")")
          << "   phase " << Deg(c.fundamental_phase_degrees, c.fundamental_phase) << "\n";
      char head[160];
      // The %14s here and the column widths in the row format below must stay equal, or the
      // heading drifts off its numbers.
      snprintf(head, sizeof head, "     row  expected Hz    found Hz  %14s   phase deg\n",
               ("amplitude " + unit).c_str());
      out << head;
      for (size_t k = 0; k < c.harmonics.size(); ++k) {
        const HarmonicRow& h = c.harmonics[k];
        char line[160];
        // Same preference as in Deg: the fractional phase, then the whole one, then a dash.
        const std::string phase = h.phase_degrees ? Degrees2(*h.phase_degrees)
                                  : h.phase         ? std::to_string(*h.phase)
                                                    : std::string("-");
        // The strings behind these c_str() calls are temporaries that live until the end of this
        // statement. Keeping the pointers in variables first would leave them dangling.
        snprintf(line, sizeof line, "     %3zu  %11.3f  %10s  %14s  %10s\n", k + 1, h.expected,
                 h.found ? Fmt("%.3f", *h.found).c_str() : "-", h.amplitude_valid ? Num(h.amplitude).c_str() : "n/a",
                 phase.c_str());
        out << line;
      }
      out << "   THD " << (c.thd_percent ? Fmt("%.2f %%", *c.thd_percent) : std::string("-"))
          << " (rows 2 and up against row 1)\n";
    }
    if (c.reading) PrintReadings(*c.reading, out);
    if (c.crossings) {
      out << "   impeller: " << *c.crossings << " pulses after the first";
      // Two pairs of fields must be set together: pulse_rate with impeller_value, and arm_level
      // with count_threshold. Only the first of each pair is tested before both are read.
      if (c.pulse_rate) out << ", " << Num(*c.pulse_rate) << " per minute, value " << Num(*c.impeller_value);
      if (c.arm_level) out << "; levels " << *c.arm_level << " su (arm) and " << *c.count_threshold << " su (count)";
      out << "\n";
      if (!c.no_count_reason.empty()) out << "   impeller counted nothing: " << c.no_count_reason << "\n";
    }
  }
  if (r.marker) {
    const MarkerResult& m = *r.marker;
    out << "\nrevolution marker";
    if (m.channel) out << " (channel " << *m.channel + 1 << ")";
    out << ": ";
    if (m.status != 0) {
      out << MarkerStatusText(m.status);
      if (m.status == 6 || m.status == 7) out << " (threshold " << m.threshold << " su)";
      // The span is shown only when the level was derived from it, and statuses 2 and 3 leave it
      // out even then.
      if (m.level_from_span && m.status != 2 && m.status != 3) {
        out << "; the window spans " << Num(m.span_min) << " to " << Num(m.span_max) << " su";
      }
      out << "\n";
    } else {
      // The comparison is made only after the host's own count succeeded. A missing counter is not
      // a disagreement, and disagrees being true guarantees the pointer used further down is not
      // null.
      const readings::ChannelReading* counter = MarkerCounter(r);
      const bool disagrees = counter != nullptr && !CounterExplains(*counter, m);
      if (disagrees) out << "the host's view, ";
      out << m.mark_count << " marks, threshold " << m.threshold << " su ("
          << (m.rising ? "rising" : "falling") << ")";
      if (m.scan_start > 0) out << ", from frame " << m.scan_start << " (the window opens inside a mark)";
      out << "\n";
      out << "   first rate " << Num(m.first_rate) << " rpm (" << m.first_percent << " %)   last rate "
          << Num(m.last_rate) << " rpm (" << m.last_percent << " %)\n";
      if (disagrees) {
        const readings::PulseCount& p = counter->marker.count;
        out << "   the counter disagrees: " << p.count << " edges, " << Num(counter->marker.rpm.min) << " to "
            << Num(counter->marker.rpm.max) << " rpm (mean " << Num(counter->marker.rpm.mean)
            << "); the host counts every crossing of its one threshold, a noisy marker's too\n";
      }
    }
  }
  // Printed once for both kinds of counting, even when the marker search or the impeller count
  // ended with an error status.
  if (r.marker || r.impeller_status) out << "\ncounting levels: " << LevelSourceText(r.config) << "\n";
  if (r.impeller_status && *r.impeller_status != 0) {
    out << "\nimpeller count stopped: more than 100000 pulses in one channel (status "
        << *r.impeller_status << ")\n";
  }
}

namespace {

// What a report and an interval's row share: everything read from the window.
void AddWindowJson(const AnalysisResult& r, ordered_json& j) {
  j["sample_rate"] = r.info.rate;
  // The cast forces real division: frame 24000 at 48000 Hz must give 0.5, not 0. The end frame is
  // exclusive, as in the text report.
  j["window"] = {{"start_frame", r.window_start}, {"end_frame", r.window_end},
                 {"start_seconds", r.window_start / static_cast<double>(r.info.rate)},
                 {"end_seconds", r.window_end / static_cast<double>(r.info.rate)}};
  j["method"] = r.config.method == Method::kHost ? "host" : "refined";
  j["method_text"] = MethodText(r);
  ordered_json blocks = ordered_json::array();
  for (const BlockSpan& b : r.blocks) {
    // Block starts are moved from window-relative to file frames, so they can be compared directly
    // with start_frame of the window.
    blocks.push_back({{"start_frame", r.window_start + b.first}, {"frames", b.frames}});
  }
  j["blocks"] = blocks;
  j["fft_points"] = r.fft_points;
  j["frequency_step"] = r.frequency_step;
  j["input_scale"] = r.config.input_scale;
  j["remove_dc"] = r.config.remove_dc;
  ordered_json channels = ordered_json::array();
  for (const ChannelResult& c : r.channels) {
    ordered_json ch;
    ch["channel"] = c.index + 1;
    ch["name"] = c.config.name;
    ch["type"] = c.config.type;
    ch["range"] = c.config.range;
    ch["calib_scale"] = c.config.calib_scale;
    ch["calib_offset"] = c.config.calib_offset;
    // The dc entry stays in sample units even for a calibrated channel, because dc_offset and
    // dc_level are not given in the channel's unit.
    ch["units"] = {{"values", Unit(c) == "su" ? "sample units" : Unit(c)}, {"dc", "sample units"},
                   {"frequency", "Hz"}, {"phase", "degrees"}};
    // min, max, mean, first, last: less the dc offset. peak and rms are the
    // library's |x| and rms of the samples as they are, less the dc offset.
    ch["statistics"] = {{"status", c.stats_status}, {"first", Real(c.first)}, {"last", Real(c.last)},
                        {"min", Real(c.min)}, {"max", Real(c.max)}, {"peak_minus_dc", Real(c.peak)},
                        {"mean", Real(c.mean)}, {"rms_minus_dc", Real(c.rms)}, {"ac_rms", Real(c.ac_rms)},
                        {"dc_offset", Real(c.dc_offset)}, {"overload", c.overload}};
    ch["spectrum"] = {{"max_amplitude", Real(c.max_amplitude)}, {"peak_frequency", Opt(c.peak_frequency)},
                      {"peak_phase", Opt(c.peak_phase)}, {"peak_phase_degrees", Opt(c.peak_phase_degrees)},
                      {"dc_level", Real(c.dc_level)}};
    if (c.probed) {
      ordered_json rows = ordered_json::array();
      for (const HarmonicRow& h : c.harmonics) {
        // An amplitude that is not valid is null rather than 0, so it cannot be taken for a
        // measured zero. The explicit ordered_json(nullptr) gives both sides of the conditional
        // the same type.
        rows.push_back({{"expected", h.expected}, {"found", Opt(h.found)},
                        {"amplitude", h.amplitude_valid ? Real(h.amplitude) : ordered_json(nullptr)},
                        {"phase", Opt(h.phase)}, {"phase_degrees", Opt(h.phase_degrees)}});
      }
      ch["harmonics"] = {{"fundamental", c.fundamental_valid ? Real(c.fundamental) : ordered_json(nullptr)},
                         {"fundamental_amplitude",
                          c.fundamental_amplitude_valid ? Real(c.fundamental_amplitude) : ordered_json(nullptr)},
                         {"fundamental_phase", Opt(c.fundamental_phase)},
                         {"fundamental_phase_degrees", Opt(c.fundamental_phase_degrees)},
                         {"rows", rows},
                         {"thd_percent", Opt(c.thd_percent)}};
    } else {
      // The key stays, as null, for a channel that was not probed. The impeller and readings keys
      // below are instead absent when there is nothing to report.
      ch["harmonics"] = nullptr;
    }
    if (c.crossings) {
      ch["impeller"] = {{"crossings", *c.crossings}, {"pulse_rate", Opt(c.pulse_rate)},
                        {"value", Opt(c.impeller_value)}, {"arm_level", Opt(c.arm_level)},
                        {"count_threshold", Opt(c.count_threshold)},
                        {"no_count_reason", c.no_count_reason.empty() ? ordered_json(nullptr)
                                                                      : ordered_json(c.no_count_reason)}};
    }
    if (c.reading) ch["readings"] = readings::ChannelJson(*c.reading);
    channels.push_back(ch);
  }
  j["channels"] = channels;
  if (r.marker) {
    const MarkerResult& m = *r.marker;
    // Unlike the text report, this writes every field whatever the status is, so a reader must
    // check status before using the counts and rates.
    j["marker"] = {{"status", m.status},
                   {"status_text", MarkerStatusText(m.status)},
                   {"channel", m.channel ? ordered_json(*m.channel + 1) : ordered_json(nullptr)},
                   {"mark_count", m.mark_count},
                   {"threshold", m.threshold},
                   {"rising", m.rising},
                   {"first_rate", Real(m.first_rate)},
                   {"last_rate", Real(m.last_rate)},
                   {"first_percent", m.first_percent},
                   {"last_percent", m.last_percent},
                   {"interval_rates", m.interval_rates},
                   {"level_from_span", m.level_from_span},
                   {"scan_start_frame", m.scan_start}};
  }
  // A status of 0 is written too, which shows that impeller counting ran; the text report mentions
  // only other values.
  if (r.impeller_status) j["impeller_status"] = *r.impeller_status;
  if (r.marker || r.impeller_status) j["counting_levels"] = LevelSourceText(r.config);
}

}  // namespace

ordered_json ReportJson(const AnalysisResult& r) {
  // Keys of an ordered_json keep the order of insertion, so the schema and file details come
  // before the window's data.
  ordered_json j;
  j["schema"] = kJsonSchema;
  j["file"] = r.info.path;
  j["channels_in_file"] = r.info.channels;
  j["format"] = r.info.format;
  j["frames"] = r.info.frames;
  AddWindowJson(r, j);
  return j;
}

ordered_json IntervalJson(int64_t index, const AnalysisResult& r) {
  ordered_json j;
  j["schema"] = kJsonSchema;
  // The index is written as the caller passes it, without the shift to 1 that channel numbers get.
  // File details are left out of an interval's row.
  j["interval"] = index;
  AddWindowJson(r, j);
  return j;
}

// The output is indented by two spaces and ends with a newline; characters outside ASCII are
// written as UTF-8, not as escapes.
void PrintJson(const AnalysisResult& r, std::ostream& out) {
  // A name or file name that is not UTF-8 shows as U+FFFD rather than
  // stopping the report.
  out << ReportJson(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace zelmor::cli
