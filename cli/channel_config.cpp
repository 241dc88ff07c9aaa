#include "cli/channel_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/calibration.h"
#include "cli/cli_error.h"
#include "cli/input_file.h"
#include "library/host_contract.h"

namespace zelmor::cli {
namespace {

using nlohmann::json;

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A per-channel list: one value for all channels, or exactly one per channel.
std::vector<std::string> PerChannel(const std::string& text, const std::string& option,
                                    int channel_count) {
  std::vector<std::string> parts = SplitList(text, option);
  if (parts.size() == 1) return std::vector<std::string>(channel_count, parts[0]);
  if (static_cast<int>(parts.size()) != channel_count) {
    throw CliError(option + ": " + std::to_string(parts.size()) + " values for " +
                   std::to_string(channel_count) + " channels (give one value, or one per channel)");
  }
  return parts;
}

std::pair<std::string, std::string> SplitPair(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

float ParseFinite32(const std::string& text, const std::string& option) {
  const double v = ParseReal(text, option);
  if (!std::isfinite(static_cast<float>(v))) throw CliError(option + ": " + text + " is out of range");
  return static_cast<float>(v);
}

// --- the JSON file -------------------------------------------------------

struct JsonContext {
  std::string file;
  std::string where;
  [[noreturn]] void Fail(const std::string& what) const {
    throw CliError(file + ": " + (where.empty() ? "" : where + ": ") + what);
  }
};

double JsonReal(const json& v, const JsonContext& ctx) {
  if (!v.is_number()) ctx.Fail("must be a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) ctx.Fail("must be finite");
  return d;
}

int32_t JsonInt(const json& v, const JsonContext& ctx) {
  if (!v.is_number_integer()) ctx.Fail("must be a whole number");
  const int64_t i = v.get<int64_t>();
  if (i < INT32_MIN || i > INT32_MAX) ctx.Fail("is out of range");
  return static_cast<int32_t>(i);
}

void CheckKeys(const json& obj, const std::set<std::string>& known, const JsonContext& ctx) {
  if (!obj.is_object()) ctx.Fail("must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!known.count(it.key())) ctx.Fail("unknown key \"" + it.key() + "\"");
  }
}

void ApplyJsonChannel(const json& j, ChannelConfig& ch, JsonContext ctx) {
  CheckKeys(j, {"name", "type", "range", "calib_scale", "calib_offset", "units", "fundamental",
                "harmonics", "impeller_slope", "impeller_intercept", "full_scale", "probe"}, ctx);
  const std::string base = ctx.where;
  auto at = [&](const char* key) {
    JsonContext c = ctx;
    c.where = base + "." + key;
    return c;
  };
  if (j.contains("name")) {
    if (!j["name"].is_string()) at("name").Fail("must be a text");
    ch.name = j["name"].get<std::string>();
  }
  if (j.contains("units")) {
    if (!j["units"].is_string()) at("units").Fail("must be a text");
    ch.units = j["units"].get<std::string>();
  }
  if (j.contains("type")) ch.type = JsonInt(j["type"], at("type"));
  if (j.contains("range")) ch.range = JsonInt(j["range"], at("range"));
  if (j.contains("calib_scale")) ch.calib_scale = static_cast<float>(JsonReal(j["calib_scale"], at("calib_scale")));
  if (j.contains("calib_offset")) ch.calib_offset = static_cast<float>(JsonReal(j["calib_offset"], at("calib_offset")));
  ch.calib_given = j.contains("calib_scale") || j.contains("calib_offset");
  if (j.contains("full_scale")) {
    const json& f = j["full_scale"];
    if (!f.is_string() && !f.is_number()) at("full_scale").Fail("must be a text such as \"10V\" or a number");
    ch.full_scale = f.is_string() ? f.get<std::string>() : std::to_string(f.get<double>());
  }
  if (j.contains("probe")) ch.probe = JsonReal(j["probe"], at("probe"));
  if (j.contains("fundamental")) ch.fundamental = JsonReal(j["fundamental"], at("fundamental"));
  if (j.contains("harmonics")) {
    const json& h = j["harmonics"];
    if (!h.is_array()) at("harmonics").Fail("must be a list of frequencies");
    ch.harmonics.clear();
    for (const json& f : h) ch.harmonics.push_back(JsonReal(f, at("harmonics")));
  }
  if (j.contains("impeller_slope")) ch.impeller_slope = static_cast<float>(JsonReal(j["impeller_slope"], at("impeller_slope")));
  if (j.contains("impeller_intercept")) ch.impeller_intercept = static_cast<float>(JsonReal(j["impeller_intercept"], at("impeller_intercept")));
}

void ApplyJsonFile(const std::string& path, AnalysisConfig& cfg, bool* orders_given) {
  const std::string text = ReadInputFile(path, "a configuration file", int64_t{16} << 20);
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // nlohmann reports the byte position; people think in lines.
    size_t line = 1;
    for (size_t i = 0; i < text.size() && i + 1 < e.byte; ++i) line += text[i] == '\n';
    throw CliError(path + ":" + std::to_string(line) + ": not valid JSON");
  }
  JsonContext ctx{path, ""};
  CheckKeys(j, {"channels", "remove_dc", "orders", "input_scale", "window", "nominal_rate",
                "dead_zone", "min_swing", "impeller_levels"}, ctx);
  auto at = [&](const char* key) { return JsonContext{path, key}; };
  if (j.contains("remove_dc")) {
    if (!j["remove_dc"].is_boolean()) at("remove_dc").Fail("must be true or false");
    cfg.remove_dc = j["remove_dc"].get<bool>();
  }
  if (j.contains("orders")) {
    cfg.orders = JsonInt(j["orders"], at("orders"));
    *orders_given = true;
  }
  if (j.contains("input_scale")) cfg.input_scale = static_cast<float>(JsonReal(j["input_scale"], at("input_scale")));
  if (j.contains("window")) {
    const json& w = j["window"];
    if (!w.is_array() || w.size() != 2) at("window").Fail("must be [start, end] in seconds");
    cfg.window_start = JsonReal(w[0], at("window"));
    cfg.window_end = JsonReal(w[1], at("window"));
  }
  if (j.contains("nominal_rate")) cfg.nominal_rate = JsonReal(j["nominal_rate"], at("nominal_rate"));
  if (j.contains("dead_zone")) cfg.dead_zone = JsonInt(j["dead_zone"], at("dead_zone"));
  if (j.contains("min_swing")) cfg.min_swing = JsonInt(j["min_swing"], at("min_swing"));
  if (j.contains("impeller_levels")) {
    const json& l = j["impeller_levels"];
    if (!l.is_array() || l.size() != 2) at("impeller_levels").Fail("must be [arm level, count threshold]");
    cfg.arm_level = JsonInt(l[0], at("impeller_levels"));
    cfg.count_threshold = JsonInt(l[1], at("impeller_levels"));
  }
  if (j.contains("channels")) {
    const json& chs = j["channels"];
    if (!chs.is_array()) at("channels").Fail("must be a list of channel objects");
    if (chs.size() > cfg.channels.size()) {
      at("channels").Fail("describes " + std::to_string(chs.size()) + " channels, the recording has " +
                          std::to_string(cfg.channels.size()));
    }
    for (size_t i = 0; i < chs.size(); ++i) {
      ApplyJsonChannel(chs[i], cfg.channels[i], JsonContext{path, "channels[" + std::to_string(i) + "]"});
    }
  }
}

std::string Hertz(double f) {
  char text[48];
  snprintf(text, sizeof text, "%.10g Hz", f);
  return text;
}

// THD is the later rows against the first, so a list of rows that does not
// begin with the fundamental gives a figure that means nothing.
void CheckRows(AnalysisConfig& cfg, bool orders_given) {
  std::optional<int> marker;
  for (size_t i = 0; i < cfg.channels.size(); ++i) {
    ChannelConfig& ch = cfg.channels[i];
    const std::string who = "channel " + std::to_string(i + 1);
    if (ch.type == host::kTypeMarker) {
      if (marker) {
        throw CliError("--types: channels " + std::to_string(*marker + 1) + " and " + std::to_string(i + 1) +
                       " are both revolution markers (type 3); the marker count takes one");
      }
      marker = static_cast<int>(i);
    }
    if (ch.harmonics.empty()) continue;
    if (orders_given) {
      throw CliError("--harmonics and --orders cannot go together: --harmonics lists the rows, --orders counts "
                     "multiples of the fundamental");
    }
    const double first = ch.harmonics[0];
    if (ch.fundamental && std::fabs(first - *ch.fundamental) > 1e-9 * *ch.fundamental) {
      throw CliError("--harmonics: must begin with the fundamental (THD is the later rows against the first): " +
                     who + "'s fundamental is " + Hertz(*ch.fundamental) + ", the list begins with " + Hertz(first));
    }
    for (size_t k = 1; k < ch.harmonics.size(); ++k) {
      if (!(ch.harmonics[k] > first)) {
        throw CliError("--harmonics: must begin with the fundamental (THD is the later rows against the first): " +
                       Hertz(ch.harmonics[k]) + " is not above the first entry, " + Hertz(first));
      }
    }
    if (!ch.fundamental) ch.fundamental = first;
  }
}

void Validate(const AnalysisConfig& cfg) {
  for (size_t i = 0; i < cfg.channels.size(); ++i) {
    const ChannelConfig& ch = cfg.channels[i];
    const std::string who = "channel " + std::to_string(i + 1);
    if (ch.calib_scale == 0.0f || !std::isfinite(ch.calib_scale)) {
      throw CliError("--calib: " + who + " has a calibration scale of 0");
    }
    if (ch.fundamental && !(*ch.fundamental > 0.0)) {
      throw CliError("--fundamental: " + who + " needs a frequency above 0 Hz");
    }
    for (double f : ch.harmonics) {
      if (!(f > 0.0)) throw CliError("--harmonics: " + who + " lists a frequency that is not above 0 Hz");
    }
  }
  if (cfg.orders < 1 || cfg.orders > 100) throw CliError("--orders: must be 1 to 100");
  if (!(cfg.input_scale > 0.0f) || !std::isfinite(cfg.input_scale)) {
    throw CliError("--scale: must be a positive number");
  }
  if (!(cfg.nominal_rate > 0.0)) throw CliError("--nominal-rate: must be above 0");
  if (cfg.dead_zone < 0) throw CliError("--dead-zone: must be 0 or more");
}

}  // namespace

std::string ChannelUnit(const ChannelConfig& ch) {
  if (!host::IsCalibrated(ch.type) || ch.units.empty()) return "sample units";
  return ch.units;
}

std::vector<std::string> SplitList(const std::string& text, const std::string& option) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    part = Trim(part);
    if (part.empty()) throw CliError(option + ": empty value in \"" + text + "\"");
    parts.push_back(part);
  }
  if (parts.empty() || text.back() == ',') throw CliError(option + ": empty value in \"" + text + "\"");
  return parts;
}

double ParseReal(const std::string& text, const std::string& option) {
  const std::string t = Trim(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
    throw CliError(option + ": \"" + text + "\" is not a number");
  }
  return v;
}

int32_t ParseInt(const std::string& text, const std::string& option) {
  const std::string t = Trim(text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    throw CliError(option + ": \"" + text + "\" is not a whole number");
  }
  return static_cast<int32_t>(v);
}

namespace {

// Full scales and probes, from the config file and then the options, into
// each channel's calibration.
void CalibrateFromScales(const AnalysisOptions& o, AnalysisConfig& cfg) {
  const int n = static_cast<int>(cfg.channels.size());
  std::vector<ScaleGiven> options, given(static_cast<size_t>(n));
  ReadScaleOptions(o.full_scale, o.probe, n, options);
  std::vector<bool> calib(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const ChannelConfig& ch = cfg.channels[i];
    if (options[i].full_scale || options[i].probe) {
      given[i] = options[i];
      calib[i] = !o.calib.empty();
    } else if (o.calib.empty()) {  // --calib wins over the file's full scale
      if (ch.full_scale) given[i].full_scale = ParseQuantity(*ch.full_scale, "channels[" + std::to_string(i) + "].full_scale");
      given[i].probe = ch.probe;
      calib[i] = ch.calib_given;
    }
  }
  ApplyCalibration(given, calib, cfg);
}

}  // namespace

AnalysisConfig BuildAnalysisConfig(const AnalysisOptions& o, int channel_count) {
  AnalysisConfig cfg;
  cfg.channels.resize(channel_count);
  for (int i = 0; i < channel_count; ++i) cfg.channels[i].name = "Channel " + std::to_string(i + 1);
  bool orders_given = false;
  if (!o.config_file.empty()) ApplyJsonFile(o.config_file, cfg, &orders_given);

  if (!o.names.empty()) {
    const auto v = PerChannel(o.names, "--names", channel_count);
    for (int i = 0; i < channel_count; ++i) cfg.channels[i].name = v[i];
  }
  if (!o.units.empty()) {
    const auto v = PerChannel(o.units, "--units", channel_count);
    for (int i = 0; i < channel_count; ++i) cfg.channels[i].units = v[i];
  }
  if (!o.types.empty()) {
    const auto v = PerChannel(o.types, "--types", channel_count);
    for (int i = 0; i < channel_count; ++i) cfg.channels[i].type = ParseInt(v[i], "--types");
  }
  if (!o.ranges.empty()) {
    const auto v = PerChannel(o.ranges, "--ranges", channel_count);
    for (int i = 0; i < channel_count; ++i) cfg.channels[i].range = ParseInt(v[i], "--ranges");
  }
  if (!o.calib.empty()) {
    const auto v = PerChannel(o.calib, "--calib", channel_count);
    for (int i = 0; i < channel_count; ++i) {
      const auto [scale, offset] = SplitPair(v[i]);
      cfg.channels[i].calib_scale = ParseFinite32(scale, "--calib");
      cfg.channels[i].calib_offset = offset.empty() ? 0.0f : ParseFinite32(offset, "--calib");
    }
  }
  if (!o.fundamental.empty()) {
    const auto v = PerChannel(o.fundamental, "--fundamental", channel_count);
    for (int i = 0; i < channel_count; ++i) cfg.channels[i].fundamental = ParseReal(v[i], "--fundamental");
  }
  if (!o.harmonics.empty()) {
    std::vector<double> list;
    for (const auto& f : SplitList(o.harmonics, "--harmonics")) list.push_back(ParseReal(f, "--harmonics"));
    for (auto& ch : cfg.channels) ch.harmonics = list;
  }
  if (!o.impeller.empty()) {
    const auto v = PerChannel(o.impeller, "--impeller", channel_count);
    for (int i = 0; i < channel_count; ++i) {
      const auto [slope, intercept] = SplitPair(v[i]);
      cfg.channels[i].impeller_slope = ParseFinite32(slope, "--impeller");
      cfg.channels[i].impeller_intercept = intercept.empty() ? 0.0f : ParseFinite32(intercept, "--impeller");
    }
  }
  if (o.levels == "auto") {
    cfg.library_levels = true;
  } else if (!o.levels.empty()) {
    const auto [arm, threshold] = SplitPair(o.levels);
    if (threshold.empty()) throw CliError("--levels: give ARM:THRESHOLD, e.g. 500:700, or auto");
    cfg.arm_level = ParseInt(arm, "--levels");
    cfg.count_threshold = ParseInt(threshold, "--levels");
  }
  if (o.host) {
    cfg.method = Method::kHost;
    cfg.library_levels = true;  // the host's screen counts with them; --levels still wins
  }
  if (o.keep_dc) cfg.remove_dc = !*o.keep_dc;
  if (o.orders) cfg.orders = *o.orders;
  if (o.scale) cfg.input_scale = static_cast<float>(*o.scale);
  if (o.window.size() == 2) {
    cfg.window_start = o.window[0];
    cfg.window_end = o.window[1];
  }
  if (o.nominal_rate) cfg.nominal_rate = *o.nominal_rate;
  if (o.dead_zone) cfg.dead_zone = *o.dead_zone;
  if (o.min_swing) cfg.min_swing = *o.min_swing;
  CalibrateFromScales(o, cfg);
  Validate(cfg);
  CheckRows(cfg, orders_given || o.orders.has_value());
  return cfg;
}

}  // namespace zelmor::cli
