#include "report.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace zelmor::cli {
namespace {

using nlohmann::ordered_json;

std::string Fmt(const char* format, double v) {
  char text[64];
  snprintf(text, sizeof text, format, v);
  return text;
}

// Values as people read them: a few significant digits, no exponent for the
// usual magnitudes of sample units.
std::string Num(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  const double m = std::fabs(v);
  if (m != 0.0 && (m < 1e-3 || m >= 1e7)) return Fmt("%.4g", v);
  if (m >= 1000) return Fmt("%.1f", v);
  if (m >= 10) return Fmt("%.3f", v);
  return Fmt("%.4f", v);
}

std::string Hz(double v) { return Fmt("%.3f Hz", v); }

ordered_json Real(double v) {
  if (!std::isfinite(v)) return nullptr;  // JSON has no infinities
  return v;
}

template <typename T>
ordered_json Opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return Real(*v);
  return *v;
}

std::string StatsStatus(int32_t status) {
  switch (status) {
    case 0: return "";
    case 1: return "the block is empty";
    case 2: return "the channel is not acquired";
    case 3: return "the window ends before it starts";
    default: return "status " + std::to_string(status);
  }
}

}  // namespace

void PrintTable(const AnalysisResult& r, std::ostream& out) {
  const double rate = r.info.rate;
  out << r.info.path << ": " << r.info.channels << " channel" << (r.info.channels == 1 ? "" : "s")
      << ", " << r.info.rate << " Hz, " << r.info.format << ", "
      << Fmt("%.3f s", r.info.frames / rate) << "\n";
  out << "window " << Fmt("%.3f", r.window_start / rate) << " to " << Fmt("%.3f s", r.window_end / rate)
      << " (" << (r.window_end - r.window_start) << " frames); spectrum of the first " << r.fft_points
      << " frames, " << Fmt("%.4g Hz", r.frequency_step) << " per line\n";
  for (const ChannelResult& c : r.channels) {
    out << "\n" << c.index + 1 << ". " << c.config.name << "  (type " << c.config.type << ", range "
        << c.config.range << ")\n";
    if (c.stats_status != 0) {
      out << "   statistics: " << StatsStatus(c.stats_status) << "\n";
    } else {
      out << "   min " << Num(c.min) << "   max " << Num(c.max) << "   peak " << Num(c.peak)
          << "   mean " << Num(c.mean) << "   rms " << Num(c.rms) << "\n";
      out << "   first " << Num(c.first) << "   last " << Num(c.last) << "   dc offset "
          << Num(c.dc_offset) << "   overload " << (c.overload ? "YES" : "no") << "\n";
    }
    if (c.peak_frequency) {
      out << "   strongest line " << Hz(*c.peak_frequency) << "   amplitude " << Num(c.max_amplitude)
          << "   phase " << (c.peak_phase ? std::to_string(*c.peak_phase) + " deg" : "-")
          << "   dc level " << Num(c.dc_level) << "\n";
    } else {
      out << "   strongest line: none (no positive amplitude)\n";
    }
    if (!c.probed) {
      out << "   harmonics: not probed for type " << c.config.type << "\n";
    } else {
      out << "   fundamental " << Hz(c.fundamental) << "   amplitude " << Num(c.fundamental_amplitude)
          << "   phase " << (c.fundamental_phase ? std::to_string(*c.fundamental_phase) + " deg" : "-")
          << "\n";
      out << "     row   expected      found         amplitude   phase\n";
      for (size_t k = 0; k < c.harmonics.size(); ++k) {
        const HarmonicRow& h = c.harmonics[k];
        char line[160];
        snprintf(line, sizeof line, "     %3zu  %10.3f  %10s  %14s  %6s\n", k + 1, h.expected,
                 h.found ? Fmt("%.3f", *h.found).c_str() : "-", Num(h.amplitude).c_str(),
                 h.phase ? (std::to_string(*h.phase)).c_str() : "-");
        out << line;
      }
      out << "   THD " << (c.thd_percent ? Fmt("%.2f %%", *c.thd_percent) : std::string("-"))
          << " (rows 2 and up against row 1)\n";
    }
    if (c.crossings) {
      out << "   impeller: " << *c.crossings << " pulses after the first";
      if (c.pulse_rate) out << ", " << Num(*c.pulse_rate) << " per minute, value " << Num(*c.impeller_value);
      out << "\n";
    }
  }
  if (r.marker) {
    const MarkerResult& m = *r.marker;
    out << "\nrevolution marker";
    if (m.channel) out << " (channel " << *m.channel + 1 << ")";
    out << ": ";
    if (m.status != 0) {
      out << MarkerStatusText(m.status);
      if (m.status == 6 || m.status == 7) out << " (threshold " << m.threshold << ")";
      out << "\n";
    } else {
      out << m.mark_count << " marks, threshold " << m.threshold << " ("
          << (m.rising ? "rising" : "falling") << ")\n";
      out << "   first rate " << Num(m.first_rate) << " rpm (" << m.first_percent << " %)   last rate "
          << Num(m.last_rate) << " rpm (" << m.last_percent << " %)\n";
    }
  }
  if (r.impeller_status && *r.impeller_status != 0) {
    out << "\nimpeller count stopped: more than 100000 pulses in one channel (status "
        << *r.impeller_status << ")\n";
  }
}

void PrintJson(const AnalysisResult& r, std::ostream& out) {
  ordered_json j;
  j["file"] = r.info.path;
  j["sample_rate"] = r.info.rate;
  j["channels_in_file"] = r.info.channels;
  j["format"] = r.info.format;
  j["frames"] = r.info.frames;
  j["window"] = {{"start_frame", r.window_start}, {"end_frame", r.window_end},
                 {"start_seconds", r.window_start / static_cast<double>(r.info.rate)},
                 {"end_seconds", r.window_end / static_cast<double>(r.info.rate)}};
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
    ch["statistics"] = {{"status", c.stats_status}, {"first", Real(c.first)}, {"last", Real(c.last)},
                        {"min", Real(c.min)}, {"max", Real(c.max)}, {"peak", Real(c.peak)},
                        {"mean", Real(c.mean)}, {"rms", Real(c.rms)}, {"dc_offset", Real(c.dc_offset)},
                        {"overload", c.overload}};
    ch["spectrum"] = {{"max_amplitude", Real(c.max_amplitude)}, {"peak_frequency", Opt(c.peak_frequency)},
                      {"peak_phase", Opt(c.peak_phase)}, {"dc_level", Real(c.dc_level)}};
    if (c.probed) {
      ordered_json rows = ordered_json::array();
      for (const HarmonicRow& h : c.harmonics) {
        rows.push_back({{"expected", h.expected}, {"found", Opt(h.found)},
                        {"amplitude", Real(h.amplitude)}, {"phase", Opt(h.phase)}});
      }
      ch["harmonics"] = {{"fundamental", c.fundamental},
                         {"fundamental_amplitude", Real(c.fundamental_amplitude)},
                         {"fundamental_phase", Opt(c.fundamental_phase)},
                         {"rows", rows},
                         {"thd_percent", Opt(c.thd_percent)}};
    } else {
      ch["harmonics"] = nullptr;
    }
    if (c.crossings) {
      ch["impeller"] = {{"crossings", *c.crossings}, {"pulse_rate", Opt(c.pulse_rate)},
                        {"value", Opt(c.impeller_value)}};
    }
    channels.push_back(ch);
  }
  j["channels"] = channels;
  if (r.marker) {
    const MarkerResult& m = *r.marker;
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
                   {"interval_rates", m.interval_rates}};
  }
  if (r.impeller_status) j["impeller_status"] = *r.impeller_status;
  out << j.dump(2) << "\n";
}

}  // namespace zelmor::cli
