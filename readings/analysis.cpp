// The readings of one block: each channel calibrated, read by the fit or the counter, and written as JSON.
#include "readings/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "library/host_contract.h"

namespace zelmor::readings {
namespace {

using nlohmann::ordered_json;

ordered_json Num(const Value& v) {
  if (!v.valid || !std::isfinite(v.value)) return nullptr;
  return v.value;
}

ordered_json Real(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Orders of the fundamental for rows given in Hz: the first row is the
// fundamental, the others the nearest whole multiple of it (a row that is
// no multiple of 2 or more is left out; its frequency is still listed).
std::vector<int> OrdersOfRows(const std::vector<double>& rows) {
  std::vector<int> orders;
  if (rows.empty() || !(rows[0] > 0.0)) return orders;
  for (size_t i = 1; i < rows.size(); ++i) {
    const long k = std::lround(rows[i] / rows[0]);
    if (k < 2 || k > kMaxOrder) continue;
    bool seen = false;
    for (int o : orders) seen |= o == k;
    if (!seen && static_cast<int>(orders.size()) < kMaxHarmonicRows) orders.push_back(static_cast<int>(k));
  }
  return orders;
}

// Levels that were read from clipped samples are not readings of the signal.
void MarkClipped(ToneReading& t) {
  for (Value* v : {&t.amplitude, &t.amplitude_dbfs, &t.thd_percent, &t.snr_db, &t.sinad_db, &t.enob_bits,
                   &t.sfdr_db})
    v->valid = false;
  for (HarmonicRow& h : t.harmonics) h.amplitude.valid = false;
  t.flags.clipped = true;
}

void ReadToneChannel(const std::vector<double>& x, const std::vector<double>& raw, double rate,
                     const ChannelSetup& s, const BlockOptions& o, ChannelReading& c) {
  ToneOptions t;
  t.tolerance = o.tolerance;
  t.remove_dc = o.remove_dc;
  t.fundamental = s.fundamental;
  if (!s.harmonics.empty()) {
    c.row_frequencies = s.harmonics;
    if (!t.fundamental) t.fundamental = s.harmonics[0];
    t.orders = OrdersOfRows(s.harmonics);
    if (t.orders.empty()) t.highest_order = 1;
  } else if (!s.orders.empty()) {
    t.orders = s.orders;
  } else {
    t.highest_order = s.highest_order;
  }
  if (t.fundamental && !(*t.fundamental < 0.5 * rate)) t.fundamental.reset();
  const FullScale& fs = o.full_scale;
  // A float file may hold values past 1.0, but whatever wrote it clipped when
  // it held a run of samples at exactly ±1.0; one sample there is a peak.
  auto at_float_rail = [&](size_t i) {
    return i < raw.size() && std::fabs(std::fabs(raw[i]) - fs.level) <= 1e-7 * fs.level;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const double v = raw[i];
    if (!std::isfinite(v)) continue;
    if (fs.float_samples && fs.level > 0.0) {
      if (std::fabs(v) > fs.level) ++c.beyond_full_scale;
      const bool held = (i > 0 && raw[i - 1] == v) || (i + 1 < raw.size() && raw[i + 1] == v);
      if (held && at_float_rail(i)) ++c.at_full_scale;
    }
    if (!fs.float_samples && fs.clip_level > 0.0 && (v >= fs.clip_level * (1.0 - 1e-6) || v <= -fs.level * (1.0 - 1e-6))) ++c.at_full_scale;
  }
  c.status = ReadTones(x.data(), static_cast<int64_t>(x.size()), rate, t, &c.tones);
  if (c.status != Status::kOk) return;
  if (fs.level > 0.0) {
    // dBFS against the file's full scale, through the calibration.
    const double level = fs.level / std::fabs(s.scale);
    c.tones.amplitude_dbfs = {20.0 * std::log10(c.tones.amplitude.value / level), c.tones.amplitude.valid};
  }
  c.tones.clipped_count = c.at_full_scale;
  if (c.at_full_scale > 0) MarkClipped(c.tones);
}

template <typename Sample>
BlockReading Read(const Sample* data, int64_t frames, int64_t channel_step, int64_t frame_step, double rate,
                  const std::vector<ChannelSetup>& setups, const BlockOptions& o) {
  BlockReading r;
  r.rate = rate;
  r.frames = frames;
  std::vector<double> x, raw;
  std::vector<float> narrow;
  for (size_t ci = 0; ci < setups.size(); ++ci) {
    const ChannelSetup& s = setups[ci];
    ChannelReading c;
    c.index = static_cast<int>(ci);
    c.kind = KindOfType(s.type);
    const bool calibrated = host::IsCalibrated(s.type) && c.kind == ChannelKind::kTones;
    c.unit = calibrated && !s.unit.empty() ? s.unit : "su";
    const Sample* base = data + static_cast<int64_t>(ci) * channel_step;
    if (c.kind == ChannelKind::kTones) {
      x.resize(static_cast<size_t>(frames));
      raw.resize(static_cast<size_t>(frames));
      for (int64_t f = 0; f < frames; ++f) {
        const double v = static_cast<double>(base[f * frame_step]);
        raw[f] = v;
        x[f] = calibrated ? (v - s.offset) / s.scale : v;
      }
      ReadToneChannel(x, raw, rate, s, o, c);
    } else if (c.kind == ChannelKind::kMarker || c.kind == ChannelKind::kImpeller) {
      CountOptions count{o.edge, o.min_swing};
      ChannelView view;
      if constexpr (std::is_same_v<Sample, float>) {
        view = {base, frames, frame_step};
      } else {
        narrow.resize(static_cast<size_t>(frames));
        for (int64_t f = 0; f < frames; ++f) narrow[f] = static_cast<float>(base[f * frame_step]);
        view = {narrow.data(), frames, 1};
      }
      if (c.kind == ChannelKind::kMarker) {
        c.marker = ReadMarker(view, rate, count);
      } else {
        c.impeller = ReadImpeller(view, rate, {s.impeller_slope, s.impeller_intercept}, count);
      }
    }
    r.channels.push_back(std::move(c));
  }
  return r;
}

ordered_json CountJson(const PulseCount& p, const Rates& rates, const char* per_minute) {
  const bool ok = p.reason == CountReason::kCounted;
  ordered_json j;
  j["counted"] = ok;
  j["reason"] = ok ? ordered_json(nullptr) : ordered_json(CountReasonText(p.reason));
  j["edge"] = p.edge == Edge::kFalling ? "falling" : "rising";
  j["edges"] = p.count;
  j["low"] = p.states.reason == CountReason::kCounted ? Real(p.states.low) : ordered_json(nullptr);
  j["high"] = p.states.reason == CountReason::kCounted ? Real(p.states.high) : ordered_json(nullptr);
  j["outliers"] = p.outliers;
  ordered_json r;
  r["first"] = ok ? Real(rates.first) : ordered_json(nullptr);
  r["last"] = ok ? Real(rates.last) : ordered_json(nullptr);
  r["mean"] = ok ? Real(rates.mean) : ordered_json(nullptr);
  r["min"] = ok ? Real(rates.min) : ordered_json(nullptr);
  r["max"] = ok ? Real(rates.max) : ordered_json(nullptr);
  j[per_minute] = r;
  return j;
}

}  // namespace

std::optional<FullScale> FullScaleOf(const std::string& format, double level) {
  FullScale fs;
  fs.level = level;
  if (format.rfind("float", 0) == 0) {
    fs.float_samples = true;
    return fs;
  }
  int bits = 0;
  if (sscanf(format.c_str(), "PCM %d-bit", &bits) != 1 && sscanf(format.c_str(), "int%d", &bits) != 1) {
    return std::nullopt;
  }
  const double codes = std::ldexp(1.0, bits - 1);
  fs.clip_level = level * (codes - 1.0) / codes;
  return fs;
}

ChannelKind KindOfType(int32_t type) {
  if (type == host::kTypeMarker) return ChannelKind::kMarker;
  if (type == host::kTypeImpeller) return ChannelKind::kImpeller;
  if (host::IsProbedType(type)) return ChannelKind::kTones;
  return ChannelKind::kNone;
}

BlockReading ReadBlock(const float* interleaved, int64_t frames, double rate,
                       const std::vector<ChannelSetup>& setups, const BlockOptions& options) {
  const int64_t width = static_cast<int64_t>(setups.size());
  return Read(interleaved, frames, 1, width, rate, setups, options);
}

BlockReading ReadBlockPlanar(const double* planar, int64_t frames, double rate,
                             const std::vector<ChannelSetup>& setups, const BlockOptions& options) {
  return Read(planar, frames, frames, 1, rate, setups, options);
}

std::vector<std::string> FlagNames(const ChannelReading& c) {
  std::vector<std::string> f;
  if (c.kind == ChannelKind::kTones) {
    if (c.status != Status::kOk) {
      f.push_back(std::string("not read: ") + StatusText(c.status));
      return f;
    }
    const ToneFlags& t = c.tones.flags;
    if (t.no_tone) f.push_back("no tone");
    if (t.no_tone_near_given) f.push_back("no tone near the given fundamental");
    if (t.close_tones) f.push_back("close tones");
    if (t.too_few_cycles) f.push_back("too few cycles");
    if (t.frequency_changing) f.push_back("frequency changing");
    if (t.halves_unsettled) f.push_back("halves not settled");
    if (t.harmonics_above_nyquist) f.push_back("harmonics above Nyquist");
    if (t.clipped) f.push_back("clipped");
    if (c.beyond_full_scale > 0) f.push_back("beyond full scale");
    if (t.non_finite) f.push_back("non-finite samples");
    if (!t.no_tone && !c.tones.converged) f.push_back("fit did not settle");
  } else if (c.kind == ChannelKind::kMarker || c.kind == ChannelKind::kImpeller) {
    const PulseCount& p = c.kind == ChannelKind::kMarker ? c.marker.count : c.impeller.count;
    if (p.reason != CountReason::kCounted) f.push_back("not counted");
    if (p.outliers > 0) f.push_back("outlier intervals");
  }
  return f;
}

ordered_json ChannelJson(const ChannelReading& c) {
  ordered_json j;
  j["channel"] = c.index + 1;
  j["unit"] = c.unit;
  j["flags"] = FlagNames(c);
  if (c.kind == ChannelKind::kTones) {
    j["kind"] = "tones";
    if (c.status != Status::kOk) {
      j["status"] = StatusText(c.status);
      return j;
    }
    const ToneReading& t = c.tones;
    j["dc"] = Real(t.dc);
    j["offset"] = Num(t.offset);
    j["cycles"] = Real(t.cycles);
    j["frequency"] = Num(t.frequency);
    j["amplitude"] = Num(t.amplitude);
    j["phase_degrees"] = Num(t.phase);
    j["amplitude_dbfs"] = Num(t.amplitude_dbfs);
    j["frequency_rate"] = Num(t.frequency_rate);
    j["thd_percent"] = Num(t.thd_percent);
    j["noise_floor"] = Num(t.noise_floor);
    j["snr_db"] = Num(t.snr_db);
    j["sinad_db"] = Num(t.sinad_db);
    j["enob_bits"] = Num(t.enob_bits);
    j["sfdr_db"] = Num(t.sfdr_db);
    ordered_json rows = ordered_json::array();
    for (const HarmonicRow& h : t.harmonics) {
      rows.push_back({{"order", h.order}, {"frequency", Num(h.frequency)}, {"amplitude", Num(h.amplitude)},
                      {"phase_degrees", Num(h.phase)}, {"found", h.found}, {"above_nyquist", h.above_nyquist}});
    }
    j["harmonics"] = rows;
    if (!c.row_frequencies.empty()) j["rows_asked_hz"] = c.row_frequencies;
    ordered_json others = ordered_json::array();
    for (const OtherTone& o : t.other_tones) others.push_back({{"frequency", o.frequency}, {"amplitude", o.amplitude}});
    j["other_tones"] = others;
    j["orders_above_nyquist"] = t.orders_above_nyquist;
    j["clipped_count"] = c.at_full_scale;
    j["beyond_full_scale_count"] = c.beyond_full_scale;
    j["non_finite_count"] = t.non_finite_count;
    j["iterations"] = t.iterations;
    j["converged"] = t.converged;
  } else if (c.kind == ChannelKind::kMarker) {
    j["kind"] = "marker";
    j["count"] = CountJson(c.marker.count, c.marker.rpm, "rpm");
  } else if (c.kind == ChannelKind::kImpeller) {
    j["kind"] = "impeller";
    j["count"] = CountJson(c.impeller.count, c.impeller.per_minute, "per_minute");
    j["value"] = c.impeller.count.reason == CountReason::kCounted ? Real(c.impeller.value) : ordered_json(nullptr);
  } else {
    j["kind"] = "none";
  }
  return j;
}

ordered_json ReadingsJson(const BlockReading& r) {
  ordered_json j;
  j["sample_rate"] = r.rate;
  j["frames"] = r.frames;
  ordered_json channels = ordered_json::array();
  for (const ChannelReading& c : r.channels) channels.push_back(ChannelJson(c));
  j["channels"] = channels;
  return j;
}

namespace {

// Option checks that return the fault instead of throwing: the C entry is
// called from interpreters whose runtimes may not unwind through it.
struct Reader {
  std::string error;

  bool Fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
  double Real(const ordered_json& j, const char* key, double fallback) {
    if (!j.contains(key) || j[key].is_null()) return fallback;
    if (!j[key].is_number()) return Fail(std::string("\"") + key + "\" is not a number"), fallback;
    return j[key].get<double>();
  }
  bool Flag(const ordered_json& j, const char* key, bool fallback) {
    if (!j.contains(key)) return fallback;
    if (!j[key].is_boolean()) return Fail(std::string("\"") + key + "\" is not true or false"), fallback;
    return j[key].get<bool>();
  }
  std::string Text(const ordered_json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return "";
    if (!j[key].is_string()) return Fail(std::string("\"") + key + "\" is not a text"), "";
    return j[key].get<std::string>();
  }
  template <typename T>
  std::vector<T> List(const ordered_json& j, const char* key) {
    std::vector<T> out;
    if (!j.contains(key)) return out;
    if (!j[key].is_array()) return Fail(std::string("\"") + key + "\" is not a list"), out;
    for (const ordered_json& v : j[key]) {
      if (!v.is_number() || (std::is_integral_v<T> && !v.is_number_integer()))
        return Fail(std::string("\"") + key + "\" holds something that is not a number"), out;
      out.push_back(v.get<T>());
    }
    return out;
  }
};

}  // namespace

std::string ParseOptions(const std::string& text, int channel_count, std::vector<ChannelSetup>* setups,
                         BlockOptions* options) {
  const ordered_json j = text.empty() ? ordered_json::object() : ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return "the options are not JSON";
  if (!j.is_object()) return "the options are not a JSON object";
  Reader in;
  BlockOptions o;
  o.remove_dc = in.Flag(j, "remove_dc", o.remove_dc);
  o.tolerance = in.Real(j, "tolerance", o.tolerance);
  o.full_scale.level = in.Real(j, "full_scale", 0.0);
  o.full_scale.clip_level = in.Real(j, "clip_level", 0.0);
  o.full_scale.float_samples = in.Flag(j, "float_samples", false);
  const std::string format = in.Text(j, "format");
  if (!format.empty()) {
    // The format answers only for what was not given outright.
    if (const std::optional<FullScale> fs = FullScaleOf(format, o.full_scale.level)) {
      if (!j.contains("float_samples")) o.full_scale.float_samples = fs->float_samples;
      if (!j.contains("clip_level")) o.full_scale.clip_level = fs->clip_level;
    } else {
      in.Fail("\"format\" is not a sample format such as \"PCM 16-bit\" or \"float32\"");
    }
  }
  o.min_swing = in.Real(j, "min_swing", 0.0);
  const std::string edge = in.Text(j, "edge");
  if (edge == "rising") o.edge = Edge::kRising;
  else if (edge == "falling") o.edge = Edge::kFalling;
  else if (!edge.empty() && edge != "auto") in.Fail("\"edge\" is not auto, rising or falling");
  std::vector<ChannelSetup> s(static_cast<size_t>(std::max(channel_count, 0)));
  if (j.contains("channels")) {
    const ordered_json& list = j["channels"];
    if (!list.is_array() || static_cast<int>(list.size()) != channel_count)
      return "\"channels\" does not list one entry per channel";
    for (size_t i = 0; i < list.size(); ++i) {
      const ordered_json& c = list[i];
      if (!c.is_object()) return "\"channels\" holds an entry that is not an object";
      ChannelSetup& d = s[i];
      d.type = static_cast<int32_t>(in.Real(c, "type", d.type));
      d.scale = in.Real(c, "scale", d.scale);
      if (!(std::isfinite(d.scale) && d.scale != 0.0)) in.Fail("\"scale\" is zero or not finite");
      d.offset = in.Real(c, "offset", d.offset);
      d.unit = in.Text(c, "unit");
      if (c.contains("fundamental") && !c["fundamental"].is_null()) d.fundamental = in.Real(c, "fundamental", 0.0);
      d.harmonics = in.List<double>(c, "harmonics");
      d.orders = in.List<int>(c, "orders");
      d.highest_order = static_cast<int>(in.Real(c, "highest_order", d.highest_order));
      d.impeller_slope = in.Real(c, "impeller_slope", d.impeller_slope);
      d.impeller_intercept = in.Real(c, "impeller_intercept", d.impeller_intercept);
    }
  }
  if (!in.error.empty()) return in.error;
  *setups = std::move(s);
  *options = o;
  return "";
}

}  // namespace zelmor::readings
