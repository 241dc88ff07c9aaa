// The command line's signal options as generator settings.
#include "cli/signal_args.h"

#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>

#include "cli/cli_error.h"

namespace zelmor::cli {
namespace {

// A number and its unit as typed, with no conversion; the unit is empty for a bare number.
struct Quantity {
  double value;
  std::string unit;
};

// "-6dBFS", "2.5 V", "0": a finite number and the unit after it.
Quantity ParseSigned(const std::string& text, const std::string& option) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = strtod(s, &end);
  // strtod leaves end at the start when it finds no number, and sets ERANGE when the value is out
  // of a double's range. It also accepts "inf" and "nan", which the last test turns away.
  if (end == s || errno == ERANGE || !std::isfinite(v)) {
    throw CliError(option + ": \"" + text + "\" is not a number with a unit, e.g. -6dBFS or 2V");
  }
  std::string unit(end);
  const size_t a = unit.find_first_not_of(" \t");
  // Trims blanks on both sides: "2.5 V " leaves " V ", and from position 1 one character is kept,
  // "V".
  unit = a == std::string::npos ? "" : unit.substr(a, unit.find_last_not_of(" \t") - a + 1);
  // Catches leftovers such as the ".3" of "1.2.3". Bytes from 0x80 up are let through, so a unit
  // may begin with a non-ASCII letter in UTF-8, such as a micro sign. The cast matters because
  // isalpha is undefined for negative values.
  if (!unit.empty() && !std::isalpha(static_cast<unsigned char>(unit[0])) &&
      static_cast<unsigned char>(unit[0]) < 0x80) {
    throw CliError(option + ": \"" + text + "\": the unit must start with a letter");
  }
  return {v, unit};
}

bool IsDbfs(const std::string& unit) {
  if (unit.size() != 4) return false;
  std::string u;
  for (char c : unit) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u == "dbfs";
}

// The device's full scale in its unit, when given.
std::optional<Quantity> FullScale(const SignalRequest& r) {
  if (r.full_scale.empty()) return std::nullopt;
  const Quantity q = ParseSigned(r.full_scale, "--full-scale");
  // The unit is required because levels and offsets are matched against it by name.
  if (!(q.value > 0.0) || q.unit.empty()) {
    throw CliError("--full-scale: \"" + r.full_scale + "\" must be above 0 with its unit, e.g. 10V");
  }
  return q;
}

// A level or offset as a share of full scale.
double ShareOfFullScale(const Quantity& q, const std::optional<Quantity>& full, const std::string& option,
                        const std::string& text, bool dbfs_allowed) {
  // Decibels become an amplitude ratio: 0 dBFS is 1, -6 dBFS is about 0.501. A ratio of this kind
  // is always positive and can express neither zero nor a negative offset.
  if (dbfs_allowed && IsDbfs(q.unit)) return std::pow(10.0, q.value / 20.0);
  // Zero is the same in every unit, so a bare "0" needs no full scale. As a level it is still
  // refused later, by the lower bound in SignalSettings.
  if (q.unit.empty() && q.value == 0.0) return 0.0;
  // Units must be equal character for character, and prefixes are not converted: 500mV against a
  // full scale of 10V is refused.
  if (!full || q.unit != full->unit) {
    const std::string ways = dbfs_allowed ? "in dBFS (e.g. -6dBFS), or " : "";
    throw CliError(option + " " + text + ": give it " + ways + "in the unit of --full-scale (e.g. --full-scale 10V" +
                   (dbfs_allowed ? " --level 2V)" : " --offset 0.5V)"));
  }
  // With --full-scale 10V, a level of 2V gives 0.2.
  return q.value / full->value;
}

}  // namespace

std::string SettingNumber(double v) {
  // Fixed notation with as few decimals as read back exactly; the values
  // here (at least a thousandth, at most a few million) need at most 20.
  char text[400];
  // Stops at the first count of decimals that reads back the same: 1000 at none, 0.1 at one, after
  // "0" has failed. If none does, the text with 20 decimals is returned.
  for (int decimals = 0; decimals <= 20; ++decimals) {
    snprintf(text, sizeof text, "%.*f", decimals, v);
    if (strtod(text, nullptr) == v) break;
  }
  return text;
}

// All checks come before the first setting is made, so the caller gets a full list or an
// exception. Their order matters: once exactly one waveform is known to be given, the code below
// can pick it by elimination, with noise as the last case.
std::vector<SignalSetting> SignalSettings(const SignalRequest& r, int32_t output_rate, int32_t synhro) {
  const int waves = (r.sine ? 1 : 0) + (r.square ? 1 : 0) + (r.saw ? 1 : 0) + (r.noise ? 1 : 0);
  if (r.channel != 1 && r.channel != 2) {
    throw CliError(r.channel ? "--channel: the generator has channels 1 and 2"
                             : "--channel: say which channel the signal options set, 1 or 2");
  }
  if (waves != 1) {
    throw CliError(std::string("--channel ") + std::to_string(r.channel) +
                   (waves ? ": give one of --sine, --square, --saw and --noise, not several"
                          : ": give the waveform, --sine, --square or --saw HZ, or --noise"));
  }
  if (r.channel == 2 && synhro == 1) {
    throw CliError("--channel 2: with Synhro 1 channel 2 plays channel 1's settings; store Synhro=0 first");
  }
  if (r.level.empty()) throw CliError("--level: give the peak level, e.g. -6dBFS");
  // Empty for noise. The option name then falls to "--saw", but it is used only where hz is set.
  const std::optional<double> hz = r.sine ? r.sine : r.square ? r.square : r.saw;
  const char* option = r.sine ? "--sine" : r.square ? "--square" : "--saw";
  if (hz) {
    if (!std::isfinite(*hz) || !(*hz > 0.0)) throw CliError(std::string(option) + ": the frequency must be above 0 Hz");
    // Exactly half the rate is allowed: at 48000 samples per second 24000 Hz passes. A rate of 0
    // skips the test.
    if (output_rate > 0 && *hz > output_rate / 2.0) {
      throw CliError(std::string(option) + ": " + SettingNumber(*hz) + " Hz is above half the output rate (" +
                     std::to_string(output_rate) + " samples per second)");
    }
  }
  if (r.phase && (!r.sine || !std::isfinite(*r.phase))) {
    throw CliError(r.sine ? "--phase: must be a number of degrees" : "--phase: a sine's starting phase; not with this waveform");
  }
  // The range is written as a negated "within" so that NaN, which fails every comparison, is
  // refused too.
  if (r.duty && (!(r.square || r.saw) || !(*r.duty >= 0.0 && *r.duty <= 100.0))) {
    throw CliError(r.square || r.saw ? "--duty: must be 0 to 100 percent of the period"
                                     : "--duty: the share of a square's or saw's period; not with this waveform");
  }

  const std::optional<Quantity> full = FullScale(r);
  const double level = ShareOfFullScale(ParseSigned(r.level, "--level"), full, "--level", r.level, true);
  const double offset =
      r.offset.empty() ? 0.0 : ShareOfFullScale(ParseSigned(r.offset, "--offset"), full, "--offset", r.offset, false);
  // Stored as thousandths: below a millionth of full scale the text would
  // need an exponent, and the sound would be under any device's last bit.
  if (!(level >= 1e-6)) throw CliError("--level " + r.level + ": must be above 0 and at least -120 dBFS");
  // The offset shifts the whole wave, so its size counts whichever its sign: level 0.8 with offset
  // -0.3 reaches -1.1 and is refused. The small margin lets sums meant to be exactly 1 pass
  // despite rounding.
  if (level + std::fabs(offset) > 1.0 + 1e-12) {
    throw CliError("--level " + r.level + (r.offset.empty() ? "" : " with --offset " + r.offset) +
                   ": the peak would pass full scale and be clipped");
  }

  const std::string c = std::to_string(r.channel);
  const int type = r.sine ? 0 : r.square ? 1 : r.saw ? 2 : 3;
  // P has two meanings: a sine's starting phase in degrees, or a square's or saw's duty with the
  // period taken as 360, so 50 percent becomes 180. Noise gets 0.
  const double p = r.sine ? r.phase.value_or(0.0) : r.noise ? 0.0 : r.duty.value_or(50.0) * 3.6;
  std::vector<SignalSetting> s = {{"SignalType" + c, std::to_string(type)}};
  // Noise has no frequency, so its list has no SignalF entry.
  if (hz) s.push_back({"SignalF" + c, SettingNumber(*hz)});
  // Shares become thousandths: 0.2 is stored as 200. Offset and P are listed even at their
  // defaults, so the list does not lean on earlier values.
  s.push_back({"SignalA" + c, SettingNumber(level * 1000.0)});
  s.push_back({"SignalS" + c, SettingNumber(offset * 1000.0)});
  s.push_back({"SignalP" + c, SettingNumber(p)});
  return s;
}

// Takes the waveform and frequency from the request but the peak from the settings, so the level
// shown is the one to be stored, whatever unit it was typed in. The list must hold a SignalA
// entry: without it the amplitude stays 0 and its logarithm is minus infinity.
std::string SignalSummary(const SignalRequest& r, const std::vector<SignalSetting>& settings) {
  std::string text = "channel " + std::to_string(r.channel) + ": ";
  const std::optional<double> hz = r.sine ? r.sine : r.square ? r.square : r.saw;
  text += r.sine ? "sine" : r.square ? "square" : r.saw ? "saw" : "noise";
  if (hz) text += " " + SettingNumber(*hz) + " Hz";
  double a = 0.0;
  for (const SignalSetting& s : settings) {
    // rfind with position 0 is a prefix test, so the entry is found for either channel's number.
    if (s.name.rfind("SignalA", 0) == 0) a = strtod(s.text.c_str(), nullptr);
  }
  char level[64];
  // Back from thousandths to decibels: 500 is a ratio of 0.5 and prints as -6.02.
  snprintf(level, sizeof level, ", peak %.2f dBFS", 20.0 * std::log10(a / 1000.0));
  return text + level;
}

}  // namespace zelmor::cli
