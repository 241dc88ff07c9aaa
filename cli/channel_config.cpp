#include "cli/channel_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/calibration.h"
#include "cli/cli_error.h"
#include "cli/input_file.h"
#include "library/host_contract.h"

namespace zelmor::cli {
namespace {

using nlohmann::json;

const std::string kIntRange = "-2147483648 to 2147483647";
const std::string kFloatRange = "-3.4e38 to 3.4e38";

// Where each value that is checked later came from, so that a refusal names
// the file's key and line that set it; empty where an option or the default
// did (the message names the option).
struct ConfigOrigins {
  struct Channel {
    std::string type, calib, fundamental, harmonics;
    // The file's "full_scale" ("10V" or a number) and "probe": made into
    // calib_scale and units once the options' scales are known.
    std::optional<std::string> full_scale;
    std::optional<double> probe;
    bool calib_given = false;  // calib_scale or calib_offset in the file
  };
  std::string orders, scale, nominal_rate, dead_zone;
  std::string orders_short;  // "\"orders\" on line 2"
  std::vector<Channel> channels;
};

std::string Origin(const std::string& from, const char* option) { return from.empty() ? option : from; }

// Strips spaces and tabs at both ends. Text made of nothing else comes back empty, which
// SplitList, ParseReal and ParseInt rely on to refuse blank values.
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
  // A single value is copied to all channels, so "--types 3" on a two-channel recording makes both
  // of them markers, and CheckRows then refuses it.
  if (parts.size() == 1) return std::vector<std::string>(channel_count, parts[0]);
  if (static_cast<int>(parts.size()) != channel_count) {
    throw CliError(option + ": " + std::to_string(parts.size()) + " values for " +
                   std::to_string(channel_count) + " channels (give one value, or one per channel)");
  }
  return parts;
}

// Splits at the first colon. "2" and "2:" give the same pair with an empty second half, so callers
// can't tell them apart; "1:2:3" gives "1" and "2:3", and the number parsers refuse the latter.
std::pair<std::string, std::string> SplitPair(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

float ParseFinite32(const std::string& text, const std::string& option) {
  const double v = ParseReal(text, option);
  if (!std::isfinite(static_cast<float>(v))) {
    throw CliError(option + ": " + DisplayText(text) + " is out of range (" + kFloatRange + ")");
  }
  return static_cast<float>(v);
}

// --- the JSON file -------------------------------------------------------

// The deepest the file's own shape goes is four levels: the file's object,
// "channels", a channel's object, its "harmonics". Anything much deeper is
// no configuration, and is refused before a parser builds it (a file of
// nested brackets up to the size cap took the parser half a minute and a
// gigabyte).
constexpr size_t kMaxConfigDepth = 16;
// Nor does any list or object of the file hold many entries (channels 32,
// a channel's keys 10); a long flat list would otherwise cost the parser
// hundreds of megabytes.
constexpr size_t kMaxConfigEntries = 1024;
// Lines are kept for the first values only: enough for every key the file
// can hold, not a map of a long list.
constexpr size_t kMaxPlacedValues = 4096;
constexpr size_t kMaxKeyBytes = 256;

// Where each value of the file begins, by its path ("orders", "channels[1]",
// "channels[1].harmonics[0]"), found by one pass over the text that follows
// brackets, strings and separators without building anything. The same pass
// refuses nesting deeper than kMaxConfigDepth and lists longer than
// kMaxConfigEntries.
class ConfigLayout {
 public:
  ConfigLayout(const std::string& text, const std::string& file) {
    struct Level {
      bool object;
      bool want_key;
      size_t index = 0;  // of the entry now read: a list's position, or the count of an object's keys
      std::string key;
    };
    std::vector<Level> stack;
    size_t line = 1;
    auto place = [&] {
      if (lines_.size() >= kMaxPlacedValues || (!stack.empty() && stack.back().want_key)) return;
      std::string path;
      for (const Level& l : stack) {
        if (l.object) path += (path.empty() ? "" : ".") + l.key;
        else path += "[" + std::to_string(l.index) + "]";
      }
      lines_[path] = line;
    };
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
      const char c = text[i];
      switch (c) {
        case '\n': ++line; break;
        case ' ': case '\t': case '\r': break;
        case '"': {
          const size_t begin = i + 1;
          size_t j = begin;
          for (; j < n && text[j] != '"'; ++j) {
            if (text[j] == '\\') ++j;
            else if (text[j] == '\n') ++line;
          }
          if (!stack.empty() && stack.back().object && stack.back().want_key) {
            // A key with escapes is decoded, so that a refusal of it finds
            // its line; one longer than any of the format's is kept as no
            // name at all, so that the paths below it stay short.
            const size_t length = std::min(j, n) - begin;
            stack.back().key = length > kMaxKeyBytes ? std::string(1, '\0') : text.substr(begin, length);
            if (length <= kMaxKeyBytes && stack.back().key.find('\\') != std::string::npos && j < n) {
              const json decoded = json::parse(text.substr(begin - 1, j - begin + 2), nullptr, false);
              if (decoded.is_string()) stack.back().key = decoded.get<std::string>();
            }
          } else {
            place();
          }
          i = j;
          break;
        }
        case ':':
          if (!stack.empty() && stack.back().object) stack.back().want_key = false;
          break;
        case ',':
          if (!stack.empty()) {
            if (stack.back().object) stack.back().want_key = true;
            if (++stack.back().index >= kMaxConfigEntries) {
              throw CliError(file + ": line " + std::to_string(line) + ": a list or object here holds more than " +
                             std::to_string(kMaxConfigEntries) + " entries; a configuration file needs few");
            }
          }
          break;
        case '{': case '[':
          place();
          if (stack.size() >= kMaxConfigDepth) {
            throw CliError(file + ": line " + std::to_string(line) + ": nested deeper than " +
                           std::to_string(kMaxConfigDepth) + " levels; a configuration file needs 4");
          }
          stack.push_back({c == '{', c == '{', 0, {}});
          break;
        case '}': case ']':
          if (!stack.empty()) stack.pop_back();
          break;
        default:
          // A number or a literal: placed once, skipped to its end.
          place();
          while (i + 1 < n && !std::strchr(",:[]{}\" \t\r\n", text[i + 1])) ++i;
      }
    }
  }

  // The line of the value, or of the nearest value around it that is known
  // (one past the first values); 0 for none.
  size_t LineOf(std::string path) const {
    for (;;) {
      const auto it = lines_.find(path);
      if (it != lines_.end()) return it->second;
      if (path.empty()) return 0;
      const size_t cut = path.find_last_of(".[");
      path.resize(cut == std::string::npos ? 0 : cut);
    }
  }

 private:
  std::unordered_map<std::string, size_t> lines_;
};

// A value of the file, for messages: "channels.json: line 3: channel 2
// \"orders\"".
struct JsonContext {
  const std::string* file;
  const ConfigLayout* layout;
  std::string path;  // as ConfigLayout names it
  std::string where; // as people read it; empty for the whole file

  std::string Where() const {
    const size_t line = layout->LineOf(path);
    std::string text = *file;
    if (line > 0) text += ": line " + std::to_string(line);
    if (!where.empty()) text += ": " + where;
    return text;
  }
  // "\"orders\" on line 2", for a message that names two values.
  std::string Short() const {
    const size_t line = layout->LineOf(path);
    return where + (line > 0 ? " on line " + std::to_string(line) : "");
  }
  [[noreturn]] void Fail(const std::string& what) const { throw CliError(Where() + ": " + what); }
  JsonContext Key(const std::string& key) const {
    const std::string quoted = "\"" + key + "\"";
    return {file, layout, path.empty() ? key : path + "." + key, where.empty() ? quoted : where + " " + quoted};
  }
  JsonContext Entry(size_t index) const {
    return {file, layout, path + "[" + std::to_string(index) + "]", where + " entry " + std::to_string(index + 1)};
  }
};

double JsonReal(const json& v, const JsonContext& ctx) {
  if (!v.is_number()) ctx.Fail("must be a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) ctx.Fail("must be finite");
  return d;
}

float JsonReal32(const json& v, const JsonContext& ctx) {
  const double d = JsonReal(v, ctx);
  if (!std::isfinite(static_cast<float>(d))) ctx.Fail("is out of range (" + kFloatRange + ")");
  return static_cast<float>(d);
}

int32_t JsonInt(const json& v, const JsonContext& ctx) {
  // A whole number too large for 64 bits reaches here as a floating-point
  // value; it is still a whole number, and out of range.
  const bool whole = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                               v.get<double>() == std::floor(v.get<double>()));
  if (!whole) ctx.Fail("must be a whole number");
  const bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t{INT32_MAX}
                    : v.is_number_integer() ? v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX
                                            : v.get<double>() >= INT32_MIN && v.get<double>() <= INT32_MAX;
  if (!fits) ctx.Fail("is out of range (whole numbers " + kIntRange + ")");
  return static_cast<int32_t>(v.get<int64_t>());
}

std::string JsonText(const json& v, const JsonContext& ctx) {
  if (!v.is_string()) ctx.Fail("must be a text");
  return v.get<std::string>();
}

void CheckKeys(const json& obj, const std::set<std::string>& known, const JsonContext& ctx) {
  if (!obj.is_object()) ctx.Fail("must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // A typo would otherwise leave a setting at its default unnoticed.
    if (!known.count(it.key())) {
      JsonContext at = ctx.Key(it.key());
      at.where = ctx.where;
      const std::string& key = it.key();
      at.Fail("unknown key \"" + DisplayText(key.substr(0, 64)) + (key.size() > 64 ? "...\"" : "\""));
    }
  }
}

void ApplyJsonChannel(const json& j, ChannelConfig& ch, const JsonContext& ctx, ConfigOrigins::Channel& from) {
  CheckKeys(j, {"name", "type", "range", "calib_scale", "calib_offset", "units", "fundamental",
                "harmonics", "impeller_slope", "impeller_intercept", "full_scale", "probe"}, ctx);
  if (j.contains("name")) ch.name = JsonText(j["name"], ctx.Key("name"));
  if (j.contains("units")) ch.units = JsonText(j["units"], ctx.Key("units"));
  if (j.contains("type")) {
    ch.type = JsonInt(j["type"], ctx.Key("type"));
    from.type = ctx.Key("type").Where();
  }
  if (j.contains("range")) ch.range = JsonInt(j["range"], ctx.Key("range"));
  if (j.contains("calib_scale")) {
    ch.calib_scale = JsonReal32(j["calib_scale"], ctx.Key("calib_scale"));
    from.calib = ctx.Key("calib_scale").Where();
  }
  if (j.contains("calib_offset")) ch.calib_offset = JsonReal32(j["calib_offset"], ctx.Key("calib_offset"));
  if (j.contains("fundamental")) {
    ch.fundamental = JsonReal(j["fundamental"], ctx.Key("fundamental"));
    from.fundamental = ctx.Key("fundamental").Where();
  }
  from.calib_given = j.contains("calib_scale") || j.contains("calib_offset");
  if (j.contains("full_scale")) {
    const json& f = j["full_scale"];
    if (!f.is_string() && !f.is_number()) ctx.Key("full_scale").Fail("must be a text such as \"10V\" or a number");
    from.full_scale = f.is_string() ? JsonText(f, ctx.Key("full_scale")) : std::to_string(JsonReal(f, ctx.Key("full_scale")));
  }
  if (j.contains("probe")) from.probe = JsonReal(j["probe"], ctx.Key("probe"));
  if (j.contains("harmonics")) {
    const JsonContext at = ctx.Key("harmonics");
    const json& h = j["harmonics"];
    if (!h.is_array()) at.Fail("must be a list of frequencies");
    ch.harmonics.clear();
    for (size_t k = 0; k < h.size(); ++k) ch.harmonics.push_back(JsonReal(h[k], at.Entry(k)));
    from.harmonics = at.Where();
  }
  if (j.contains("impeller_slope")) ch.impeller_slope = JsonReal32(j["impeller_slope"], ctx.Key("impeller_slope"));
  if (j.contains("impeller_intercept")) {
    ch.impeller_intercept = JsonReal32(j["impeller_intercept"], ctx.Key("impeller_intercept"));
  }
}

// nlohmann's parse error, in this command's words: where it stopped, and
// whether the text simply ended.
[[noreturn]] void NotJson(const std::string& path, const std::string& text, size_t byte) {
  size_t line = 1;
  for (size_t i = 0; i < text.size() && i + 1 < byte; ++i) line += text[i] == '\n';
  const bool ended = byte > text.size();
  throw CliError(path + ": line " + std::to_string(line) + ": not valid JSON" +
                 (ended ? " (the file ends before its value does)" : ""));
}

void ApplyJsonFile(const std::string& path, AnalysisConfig& cfg, ConfigOrigins& from) {
  const std::string text = ReadInputFile(path, "a configuration file", int64_t{16} << 20);
  const ConfigLayout layout(text, path);
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    NotJson(path, text, e.byte);
  } catch (const json::exception&) {
    NotJson(path, text, 0);
  }
  const JsonContext top{&path, &layout, "", ""};
  CheckKeys(j, {"channels", "remove_dc", "orders", "input_scale", "window", "nominal_rate",
                "dead_zone", "min_swing", "impeller_levels"}, top);
  if (j.contains("remove_dc")) {
    if (!j["remove_dc"].is_boolean()) top.Key("remove_dc").Fail("must be true or false");
    cfg.remove_dc = j["remove_dc"].get<bool>();
  }
  if (j.contains("orders")) {
    cfg.orders = JsonInt(j["orders"], top.Key("orders"));
    from.orders = top.Key("orders").Where();
    from.orders_short = top.Key("orders").Short();
  }
  if (j.contains("input_scale")) {
    cfg.input_scale = JsonReal32(j["input_scale"], top.Key("input_scale"));
    from.scale = top.Key("input_scale").Where();
  }
  if (j.contains("window")) {
    const JsonContext at = top.Key("window");
    const json& w = j["window"];
    if (!w.is_array() || w.size() != 2) at.Fail("must be [start, end] in seconds");
    cfg.window_start = JsonReal(w[0], at.Entry(0));
    cfg.window_end = JsonReal(w[1], at.Entry(1));
  }
  if (j.contains("nominal_rate")) {
    cfg.nominal_rate = JsonReal(j["nominal_rate"], top.Key("nominal_rate"));
    from.nominal_rate = top.Key("nominal_rate").Where();
  }
  if (j.contains("dead_zone")) {
    cfg.dead_zone = JsonInt(j["dead_zone"], top.Key("dead_zone"));
    from.dead_zone = top.Key("dead_zone").Where();
  }
  if (j.contains("min_swing")) cfg.min_swing = JsonInt(j["min_swing"], top.Key("min_swing"));
  if (j.contains("impeller_levels")) {
    const JsonContext at = top.Key("impeller_levels");
    const json& l = j["impeller_levels"];
    if (!l.is_array() || l.size() != 2) at.Fail("must be [arm level, count threshold]");
    cfg.arm_level = JsonInt(l[0], at.Entry(0));
    cfg.count_threshold = JsonInt(l[1], at.Entry(1));
  }
  if (j.contains("channels")) {
    const JsonContext at = top.Key("channels");
    const json& chs = j["channels"];
    if (!chs.is_array()) at.Fail("must be a list of channel objects");
    if (chs.size() > cfg.channels.size()) {
      at.Fail("describes " + std::to_string(chs.size()) + " channels, the recording has " +
              std::to_string(cfg.channels.size()));
    }
    for (size_t i = 0; i < chs.size(); ++i) {
      const JsonContext ch{&path, &layout, "channels[" + std::to_string(i) + "]", "channel " + std::to_string(i + 1)};
      ApplyJsonChannel(chs[i], cfg.channels[i], ch, from.channels[i]);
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
void CheckRows(AnalysisConfig& cfg, bool orders_given, const ConfigOrigins& from) {
  std::optional<int> marker;
  for (size_t i = 0; i < cfg.channels.size(); ++i) {
    ChannelConfig& ch = cfg.channels[i];
    const std::string who = "channel " + std::to_string(i + 1);
    if (ch.type == host::kTypeMarker) {
      if (marker) {
        throw CliError(Origin(from.channels[i].type, "--types") + ": channels " + std::to_string(*marker + 1) + " and " + std::to_string(i + 1) +
                       " are both revolution markers (type 3); the marker count takes one");
      }
      marker = static_cast<int>(i);
    }
    if (ch.harmonics.empty()) continue;
    if (orders_given && from.channels[i].harmonics.empty() && from.orders.empty()) {
      throw CliError("--harmonics and --orders cannot go together: --harmonics lists the rows, --orders counts "
                     "multiples of the fundamental");
    }
    if (orders_given) {
      throw CliError(Origin(from.channels[i].harmonics, "--harmonics") + ": cannot go together with " +
                     Origin(from.orders_short, "--orders") + ": the one lists the rows, the other counts multiples of the "
                     "fundamental");
    }
    const std::string harmonics = Origin(from.channels[i].harmonics, "--harmonics");
    const double first = ch.harmonics[0];
    if (ch.fundamental && std::fabs(first - *ch.fundamental) > 1e-9 * *ch.fundamental) {
      throw CliError(harmonics + ": must begin with the fundamental (THD is the later rows against the first): " +
                     who + "'s fundamental is " + Hertz(*ch.fundamental) + ", the list begins with " + Hertz(first));
    }
    for (size_t k = 1; k < ch.harmonics.size(); ++k) {
      if (!(ch.harmonics[k] > first)) {
        throw CliError(harmonics + ": must begin with the fundamental (THD is the later rows against the first): " +
                       Hertz(ch.harmonics[k]) + " is not above the first entry, " + Hertz(first));
      }
    }
    if (!ch.fundamental) ch.fundamental = first;
  }
}

void Validate(const AnalysisConfig& cfg, const ConfigOrigins& from) {
  for (size_t i = 0; i < cfg.channels.size(); ++i) {
    const ChannelConfig& ch = cfg.channels[i];
    const ConfigOrigins::Channel& at = from.channels[i];
    const std::string who = "channel " + std::to_string(i + 1);
    if (ch.calib_scale == 0.0f || !std::isfinite(ch.calib_scale)) {
      throw CliError(at.calib.empty() ? "--calib: " + who + " has a calibration scale of 0"
                                      : at.calib + ": must not be 0");
    }
    if (ch.fundamental && !(*ch.fundamental > 0.0)) {
      throw CliError(at.fundamental.empty() ? "--fundamental: " + who + " needs a frequency above 0 Hz"
                                            : at.fundamental + ": must be above 0 Hz");
    }
    for (double f : ch.harmonics) {
      if (!(f > 0.0)) {
        throw CliError((at.harmonics.empty() ? "--harmonics: " + who : at.harmonics + ":") +
                       " lists a frequency that is not above 0 Hz");
      }
    }
  }
  if (cfg.orders < 1 || cfg.orders > 100) throw CliError(Origin(from.orders, "--orders") + ": must be 1 to 100");
  if (!(cfg.input_scale > 0.0f) || !std::isfinite(cfg.input_scale)) {
    throw CliError(Origin(from.scale, "--scale") + ": must be a positive number");
  }
  if (!(cfg.nominal_rate > 0.0)) throw CliError(Origin(from.nominal_rate, "--nominal-rate") + ": must be above 0");
  if (cfg.dead_zone < 0) throw CliError(Origin(from.dead_zone, "--dead-zone") + ": must be 0 or more");
}

}  // namespace

std::string DisplayText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](const char* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 15]);
  };
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = b[i];
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) hex("\\x", c, 2);
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, then continuation
    // bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
    const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    unsigned cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (b[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok) ok = !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                 !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      hex("\\x", c, 2);  // the stray byte alone; the next one starts afresh
      ++i;
    } else if (cp <= 0x9F) {
      hex("\\u", cp, 4);  // C1 controls: 8-bit terminals take U+009B as ESC [
      i += len;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string ChannelUnit(const ChannelConfig& ch) {
  // Units set on a channel whose type is not calibrated are ignored, since its values stay in
  // sample units.
  if (!host::IsCalibrated(ch.type) || ch.units.empty()) return "sample units";
  return ch.units;
}

std::vector<std::string> SplitList(const std::string& text, const std::string& option) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    part = Trim(part);
    if (part.empty()) throw CliError(option + ": empty value in \"" + DisplayText(text) + "\"");
    parts.push_back(part);
  }
  if (parts.empty() || text.back() == ',') throw CliError(option + ": empty value in \"" + DisplayText(text) + "\"");
  return parts;
}

double ParseReal(const std::string& text, const std::string& option) {
  const std::string t = Trim(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
    throw CliError(option + ": \"" + DisplayText(text) + "\" is not a number");
  }
  return v;
}

int32_t ParseInt(const std::string& text, const std::string& option) {
  const std::string t = Trim(text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0') throw CliError(option + ": \"" + DisplayText(text) + "\" is not a whole number");
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    throw CliError(option + ": " + t + " is out of range (" + kIntRange + ")");
  }
  return static_cast<int32_t>(v);
}

namespace {

// Full scales and probes, from the config file and then the options, into
// each channel's calibration.
void CalibrateFromScales(const AnalysisOptions& o, const ConfigOrigins& from, AnalysisConfig& cfg) {
  const int n = static_cast<int>(cfg.channels.size());
  std::vector<ScaleGiven> options, given(static_cast<size_t>(n));
  ReadScaleOptions(o.full_scale, o.probe, n, options);
  std::vector<bool> calib(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const ConfigOrigins::Channel& ch = from.channels[i];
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
  ConfigOrigins from;
  from.channels.resize(channel_count);
  if (!o.config_file.empty()) ApplyJsonFile(o.config_file, cfg, from);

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
    for (int i = 0; i < channel_count; ++i) {
      cfg.channels[i].type = ParseInt(v[i], "--types");
      from.channels[i].type.clear();
    }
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
      from.channels[i].calib.clear();
    }
  }
  if (!o.fundamental.empty()) {
    const auto v = PerChannel(o.fundamental, "--fundamental", channel_count);
    for (int i = 0; i < channel_count; ++i) {
      cfg.channels[i].fundamental = ParseReal(v[i], "--fundamental");
      from.channels[i].fundamental.clear();
    }
  }
  if (!o.harmonics.empty()) {
    std::vector<double> list;
    for (const auto& f : SplitList(o.harmonics, "--harmonics")) list.push_back(ParseReal(f, "--harmonics"));
    for (int i = 0; i < channel_count; ++i) {
      cfg.channels[i].harmonics = list;
      from.channels[i].harmonics.clear();
    }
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
  // An option overrides the file's value, and answers for it.
  if (o.orders) cfg.orders = *o.orders, from.orders.clear(), from.orders_short.clear();
  if (o.scale) cfg.input_scale = static_cast<float>(*o.scale), from.scale.clear();
  if (o.window.size() == 2) {
    cfg.window_start = o.window[0];
    cfg.window_end = o.window[1];
  }
  if (o.nominal_rate) cfg.nominal_rate = *o.nominal_rate, from.nominal_rate.clear();
  if (o.dead_zone) cfg.dead_zone = *o.dead_zone, from.dead_zone.clear();
  if (o.min_swing) cfg.min_swing = *o.min_swing;
  CalibrateFromScales(o, from, cfg);
  Validate(cfg, from);
  CheckRows(cfg, !from.orders.empty() || o.orders.has_value(), from);
  return cfg;
}

}  // namespace zelmor::cli
