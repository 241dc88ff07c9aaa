// zelmor plot: traces, decade spectra and the readings' flags of each channel, drawn with cairo and Pango.
#include "cli/plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/cli_error.h"
#include "cli/output_file.h"
#include "library/host_contract.h"
#include "library/zelmor.h"

namespace zelmor::cli {
namespace {

using Json = nlohmann::ordered_json;

// The decade axis: 37 divisions, nine for each of the four decades, the
// split the host's spectrum view uses; the last division is the right margin.
constexpr int32_t kAxisDivisions = 37;
constexpr int32_t kDecadeDivisions = 9;

constexpr double kTitleBand = 30, kNameBand = 20, kAxisBand = 34, kLabelBand = 64;
constexpr double kPanelGap = 24, kRightMargin = 16, kRowGap = 8;
// The smallest text drawn; below it labels are cut short or left out.
constexpr double kLeastText = 8.0;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{0.15, 0.15, 0.18}, kGrid{0.86, 0.86, 0.88}, kPanel{0.975, 0.975, 0.98};
constexpr Rgb kTrace{0.12, 0.35, 0.75}, kSpectrum{0.85, 0.33, 0.10}, kMuted{0.45, 0.45, 0.5};
constexpr Rgb kWarn{0.72, 0.05, 0.15};

void SetColor(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

std::string Fmt(const char* format, double v) {
  char text[64];
  snprintf(text, sizeof text, format, v);
  return text;
}

// A round full scale with a little room above v: the smallest of 1, 1.2,
// 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten that exceeds 1.05 v.
double NiceCeil(double v) {
  // Written as a negated comparison so that NaN is caught along with zero and negative values. The
  // result is thus a positive scale that callers can divide by, even for a silent channel.
  if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
  const double target = v * 1.05;
  // The power of ten at or below the target: v = 3.9 gives target 4.095 and p = 1, and the first
  // step that reaches it is 5.
  const double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
    if (m * p >= target) return m * p;
  }
  // Reached only if rounding in log10 or pow leaves 10 p just short of the target.
  return 10.0 * p;
}

// An axis value in at most about six characters: up to four digits, past
// them and below a thousandth an SI prefix, so that no tick label needs
// cutting (the values are round ones, from NiceCeil).
std::string Tick(double v) {
  const double m = std::fabs(v);
  if (m == 0.0 || !std::isfinite(v)) return Fmt("%g", v);
  if (m >= 1.0 && m < 1e4) return Fmt("%.4g", v);
  if (m >= 1e-3 && m < 1.0) return Fmt("%.3g", v);
  static const char* const kPrefixes[] = {"p", "n", "\u00b5", "m", "", "k", "M", "G", "T", "P"};
  const int group = std::clamp(static_cast<int>(std::floor(std::log10(m) / 3.0)), -4, 5);
  return Fmt("%.3g", v / std::pow(1000.0, group)) + kPrefixes[group + 4];
}

std::string FrequencyLabel(double f) {
  if (f >= 1000.0) return Fmt("%.4g", f / 1000.0) + "k";
  return Fmt("%.4g", f);
}

// A frequency in a sentence, with its unit: "1 kHz", not the tick's "1k Hz".
std::string FrequencyText(double f) {
  if (f >= 1000.0) return Fmt("%.4g", f / 1000.0) + " kHz";
  return Fmt("%.4g", f) + " Hz";
}

enum class Align { kLeft, kCenter, kRight };

// The drawing and, when asked for, the record of what was drawn.
struct Canvas {
  cairo_t* cr = nullptr;
  int width = 0, height = 0;
  Json* record = nullptr;  // null: nothing recorded
};

PangoLayout* Layout(cairo_t* cr, const std::string& s, double size) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, s.c_str(), -1);
  return layout;
}

double Advance(cairo_t* cr, const std::string& s, double size) {
  PangoLayout* layout = Layout(cr, s, size);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return w;
}

struct TextStyle {
  double size = 10;
  Rgb color = kInk;
  bool backed = false;  // on a panel-coloured box, so that lines behind do not cross out the words
  bool may_cut = true;  // false for numbers: one cut short would read as another number
  const char* role = "label";
};

// Text no wider than `room` at baseline y: the first of the wordings
// (longest first) that fits at the style's size or smaller, down to 8 pixels
// in half-pixel steps; else the last wording at 8 pixels, cut short by
// Pango's ellipsis; else, when not even that fits (or cutting is not
// allowed), nothing. Each loop runs over a fixed list, so it always ends.
// Returns the width drawn (0 when nothing was).
double FitText(Canvas& c, double x, double y, const std::vector<std::string>& wordings, Align align, double room,
               const TextStyle& style) {
  if (wordings.empty() || !(room > 0.0)) return 0.0;
  cairo_t* cr = c.cr;
  std::string chosen = wordings.back();
  double size = kLeastText;
  bool fits = false;
  for (const std::string& w : wordings) {
    for (int step = 0; !fits && style.size - 0.5 * step >= kLeastText; ++step) {
      const double z = style.size - 0.5 * step;
      if (Advance(cr, w, z) <= room) chosen = w, size = z, fits = true;
    }
    if (fits) break;
  }
  if (!fits && !style.may_cut) return 0.0;
  PangoLayout* layout = Layout(cr, chosen, size);
  if (!fits) {
    pango_layout_set_width(layout, static_cast<int>(std::floor(room)) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  const double w = logical.width, h = logical.height;
  if (w > room || w <= 0) {
    g_object_unref(layout);
    return 0.0;
  }
  const double left = align == Align::kLeft ? x : align == Align::kRight ? x - w : x - w / 2;
  const double top = y - pango_layout_get_baseline(layout) / static_cast<double>(PANGO_SCALE);
  if (style.backed) {
    cairo_set_source_rgba(cr, kPanel.r, kPanel.g, kPanel.b, 0.85);
    cairo_rectangle(cr, left - 2, top, w + 4, h);
    cairo_fill(cr);
  }
  SetColor(cr, style.color);
  cairo_move_to(cr, left, top);
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  if (c.record) {
    // The box in image pixels, whatever rotation is in force.
    double xs[4] = {left, left + w, left, left + w}, ys[4] = {top, top, top + h, top + h};
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (int k = 0; k < 4; ++k) {
      cairo_user_to_device(cr, &xs[k], &ys[k]);
      x0 = std::min(x0, xs[k]), x1 = std::max(x1, xs[k]), y0 = std::min(y0, ys[k]), y1 = std::max(y1, ys[k]);
    }
    (*c.record)["labels"].push_back({{"text", chosen},
                                     {"role", style.role},
                                     {"size", size},
                                     {"cut", pango_layout_is_ellipsized(layout) != 0},
                                     {"box", {x0, y0, x1 - x0, y1 - y0}}});
  }
  g_object_unref(layout);
  return w;
}

// An axis title read bottom to top, centred on y.
void VerticalText(Canvas& c, double x, double y, const std::vector<std::string>& wordings, double room,
                  const TextStyle& style) {
  cairo_save(c.cr);
  cairo_translate(c.cr, x, y);
  cairo_rotate(c.cr, -M_PI / 2);
  FitText(c, 0, 0, wordings, Align::kCenter, room, style);
  cairo_restore(c.cr);
}

// Uses the colour and width set by the caller. Callers add 0.5 to the coordinate across the line,
// so that a one-pixel stroke fills one pixel row or column instead of blurring over two.
void Line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

// Draw rounds these down to whole pixels, so one data column matches one pixel column.
struct Panel {
  double x, y, w, h;  // pixel box of the plot area
};

void PanelFrame(cairo_t* cr, const Panel& p) {
  SetColor(cr, kPanel);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_fill(cr);
}

// Drawn after the data so that bars do not cover it, and inset by half a pixel so that the stroke
// stays inside the panel.
void PanelBorder(cairo_t* cr, const Panel& p) {
  cairo_set_line_width(cr, 1.0);
  SetColor(cr, kMuted);
  cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
  cairo_stroke(cr);
}

// Labels along one axis that keep clear of each other: each is drawn only
// where its extent (plus a gap) meets none already placed.
class Lane {
 public:
  explicit Lane(double gap) : gap_(gap) {}
  bool Free(double a, double b) const {
    for (const auto& [u, v] : taken_) {
      if (a < v + gap_ && b > u - gap_) return false;
    }
    return true;
  }
  void Take(double a, double b) { taken_.emplace_back(a, b); }

 private:
  double gap_;
  std::vector<std::pair<double, double>> taken_;
};

// Horizontal tick label at x below a panel, placed only where it keeps clear
// of those already in `lane` and inside [lo, hi].
bool PlaceTick(Canvas& c, Lane& lane, double x, double y, const std::string& label, Align align, double lo,
               double hi, const TextStyle& style) {
  const double w = Advance(c.cr, label, style.size);
  double left = align == Align::kLeft ? x : align == Align::kRight ? x - w : x - w / 2;
  left = std::clamp(left, lo, std::max(lo, hi - w));
  if (left + w > hi || !lane.Free(left, left + w)) return false;
  if (FitText(c, left, y, {label}, Align::kLeft, w + 1, style) <= 0) return false;
  lane.Take(left, left + w);
  return true;
}

// Vertical axis: values (top first) at their rows, each drawn right-aligned
// left of the panel only where it keeps clear of the others.
void ValueTicks(Canvas& c, const Panel& p, const std::vector<std::pair<double, std::string>>& ticks) {
  Lane lane(1.0);
  const TextStyle style{10, kInk, false, false, "tick"};
  const double room = kLabelBand - 24;
  for (const auto& [row, label] : ticks) {
    // Text 13 pixels tall (10 pixel type) centred on its row, kept inside
    // the panel's height, clear of the heading above and the axis below.
    const double top = std::clamp(row - 6.5, p.y, p.y + p.h - 13.0);
    if (!lane.Free(top, top + 13)) continue;
    if (FitText(c, p.x - 5, top + 10, {label}, Align::kRight, room, style) > 0) lane.Take(top, top + 13);
  }
}

// The calibrated value of sample x of a channel, as the library's statistics
// form it: less the DC offset, then (impeller channels excepted) less the
// calibration offset and divided by the calibration scale.
double Calibrated(double x, double dc, const ChannelResult& ch) {
  if (ch.config.type == host::kTypeImpeller) return x - dc;
  return (x - dc - ch.config.calib_offset) / ch.config.calib_scale;
}

struct Span {
  double lo = NAN, hi = NAN;  // NaN: no finite sample in the column
  void Add(double v) {
    if (!std::isfinite(v)) return;
    if (!(v >= lo)) lo = v;
    if (!(v <= hi)) hi = v;
  }
};

// Column c of `columns` covers frames [c F / C, (c + 1) F / C) of the F in
// the window, the trace being the straight line from each sample to the
// next: its span is the least and greatest of the samples inside and of the
// line at both edges. Every sample counts, so a signal whose rate against
// the columns would fool one sample per column (a flat line, a slow beat) is
// drawn as the swing it has, and neighbouring columns meet.
// (The library's trace export does the same fold but truncates each value to
// whole sample units first, which flattens a file read at --scale 1.)
std::vector<std::pair<double, double>> TraceColumns(const float* samples, int64_t frames, int stride,
                                                    int channel, int columns, const ChannelResult& ch,
                                                    bool remove_dc) {
  std::vector<std::pair<double, double>> out(static_cast<size_t>(std::max(columns, 0)), {NAN, NAN});
  if (frames <= 0 || columns <= 0) return out;
  // A non-finite sample makes the library's DC offset one too; the trace
  // then takes the mean of the finite samples, as the readings do.
  double dc = ch.dc_offset;
  if (!std::isfinite(dc)) {
    double sum = 0.0;
    int64_t finite = 0;
    for (int64_t f = 0; f < frames; ++f) {
      const double x = samples[f * stride + channel];
      if (std::isfinite(x)) sum += x, ++finite;
    }
    dc = remove_dc && finite > 0 ? sum / finite : 0.0;
  }
  auto value = [&](int64_t f) { return Calibrated(samples[f * stride + channel], dc, ch); };
  auto at = [&](double position) {  // the line between samples, held flat past the last
    if (position >= frames - 1) return value(frames - 1);
    const int64_t i = static_cast<int64_t>(position);
    const double t = position - i, a = value(i), b = value(i + 1);
    return a + (b - a) * t;
  };
  const int64_t n = columns;
  for (int64_t c = 0; c < n; ++c) {
    Span s;
    const double from = static_cast<double>(c * frames) / n, to = static_cast<double>((c + 1) * frames) / n;
    s.Add(at(from));
    s.Add(at(to));
    // Frames f with c F / C <= f < (c + 1) F / C, in whole numbers.
    for (int64_t f = (c * frames + n - 1) / n; f < std::min(((c + 1) * frames + n - 1) / n, frames); ++f) {
      s.Add(value(f));
    }
    out[static_cast<size_t>(c)] = {s.lo, s.hi};
  }
  return out;
}

// How far a tone's main lobe reaches either side of it, in Hz: four lines
// through the four-term window over the longest block, one line through the
// host's rectangle.
double MainLobe(const AnalysisResult& res) {
  int64_t longest = 0;
  for (const BlockSpan& b : res.blocks) longest = std::max(longest, b.frames);
  return res.config.method == Method::kHost || longest <= 0 ? res.frequency_step
                                                             : 4.0 * res.info.rate / static_cast<double>(longest);
}

void DrawTrace(Canvas& c, const Panel& p, const SampleBlock& block, const AnalysisResult& res, const ChannelResult& ch,
               Json* record) {
  cairo_t* cr = c.cr;
  const int32_t columns = static_cast<int32_t>(p.w);
  const double zero = std::floor(p.h / 2);
  const std::vector<std::pair<double, double>> spans = TraceColumns(
      block.samples.data(), block.frames, block.info.channels, ch.index, columns, ch, res.config.remove_dc);
  // Where a pixel column holds between an eighth of a cycle and a whole one
  // of the strongest line, the columns' spans beat against the cycles and
  // draw lenses that read as modulation: there every column is widened to
  // the columns within half a cycle either side, so that each covers a whole
  // cycle and the trace shows the envelope, and the panel says so.
  const double cycles_per_column = ch.peak_frequency && columns > 0
                                       ? *ch.peak_frequency * block.frames / res.info.rate / columns
                                       : 0.0;
  int32_t reach = 0;
  double cycle_rate = 0.0;  // the line whose cycle each widened column covers
  if (cycles_per_column >= 0.125 && cycles_per_column < 1.0) {
    // The cycle to cover is that of the slowest strong line (a quarter of
    // the strongest or more): a sweep, or a slower second tone, widened only
    // to the strongest line's shorter cycle shows its troughs as notches
    // that read as modulation too. Lines slow enough to be drawn as they are
    // (a sixteenth of a cycle per column or less, or below a quarter of the
    // strongest line's frequency) stay out of it, lest the widening smear a
    // slow swing the trace shows well.
    cycle_rate = *ch.peak_frequency;
    const double per_line = res.frequency_step * block.frames / res.info.rate / columns;  // cycles per column
    double strongest = 0.0;
    for (double a : ch.spectrum) strongest = std::max(strongest, std::isfinite(a) ? a : 0.0);
    const double own_lobe = cycle_rate - MainLobe(res);  // the strongest line's own lobe is no slower line
    for (size_t l = 1; l < ch.spectrum.size() && per_line > 0.0; ++l) {
      const double f = static_cast<double>(l) * res.frequency_step;
      if (f >= own_lobe) break;
      if (f < 0.25 * *ch.peak_frequency || l * per_line < 1.0 / 16) continue;
      if (ch.spectrum[l] >= 0.25 * strongest) {
        cycle_rate = f;
        break;
      }
    }
    reach = static_cast<int32_t>(std::ceil(0.5 / (cycle_rate / *ch.peak_frequency * cycles_per_column)));
  }
  std::vector<std::pair<double, double>> drawn = spans;
  if (reach > 0) {
    for (int32_t i = 0; i < columns; ++i) {
      Span s;
      for (int32_t j = std::max(0, i - reach); j <= std::min(columns - 1, i + reach); ++j) {
        s.Add(spans[static_cast<size_t>(j)].first);
        s.Add(spans[static_cast<size_t>(j)].second);
      }
      drawn[static_cast<size_t>(i)] = {s.lo, s.hi};
    }
  }
  double largest = 0.0;
  for (const auto& [lo, hi] : spans) {
    if (std::isfinite(lo)) largest = std::max({largest, std::fabs(lo), std::fabs(hi)});
  }
  const double full = NiceCeil(largest);
  const double pixels_per_unit = (zero - 2) / full;

  PanelFrame(cr, p);
  cairo_set_line_width(cr, 1.0);
  SetColor(cr, kGrid);
  for (int k = 1; k < 4; ++k) Line(cr, p.x, p.y + std::round(p.h * k / 4) + 0.5, p.x + p.w, p.y + std::round(p.h * k / 4) + 0.5);
  for (int k = 1; k < 5; ++k) Line(cr, p.x + std::round(p.w * k / 5) + 0.5, p.y, p.x + std::round(p.w * k / 5) + 0.5, p.y + p.h);
  SetColor(cr, kMuted);
  Line(cr, p.x, p.y + zero + 0.5, p.x + p.w, p.y + zero + 0.5);

  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_clip(cr);
  SetColor(cr, kTrace);
  bool any = false;
  for (int32_t i = 0; i < columns; ++i) {
    const auto [lo, hi] = drawn[static_cast<size_t>(i)];
    if (!std::isfinite(lo)) continue;  // only non-finite samples here: nothing to draw
    any = true;
    const double top = std::clamp(std::floor(zero - hi * pixels_per_unit), -1.0, p.h);
    const double bottom = std::clamp(std::floor(zero - lo * pixels_per_unit), -1.0, p.h);
    cairo_rectangle(cr, p.x + i, p.y + top, 1.0, bottom - top + 1);
  }
  cairo_fill(cr);
  cairo_restore(cr);
  PanelBorder(cr, p);

  if (record) {
    Json cols = Json::array();
    for (const auto& [lo, hi] : spans) {
      if (std::isfinite(lo)) cols.push_back({lo, hi});
      else cols.push_back(nullptr);
    }
    (*record)["trace"] = {{"full", full}, {"widened", reach}, {"columns", std::move(cols)}};
  }

  ValueTicks(c, p, {{p.y + 2, Tick(full)}, {p.y + p.h - 2, Tick(-full)}, {p.y + zero, "0"}});
  const std::string unit = DisplayText(ChannelUnit(ch.config));
  VerticalText(c, p.x - kLabelBand + 14, p.y + p.h / 2, {"value [" + unit + "]", "[" + unit + "]"}, p.h,
               {10, kMuted, false, true, "axis"});
  const double rate = res.info.rate;
  const double t0 = res.window_start / rate, t1 = res.window_end / rate;
  Lane lane(6.0);
  const TextStyle tick{10, kInk, false, false, "tick"};
  const double lo = p.x - kLabelBand / 2, hi = p.x + p.w + kPanelGap / 2;
  // The ends first, then the middle divisions where they keep clear.
  for (int k : {0, 5, 1, 2, 3, 4}) {
    const std::string label = Fmt("%.4g", t0 + (t1 - t0) * k / 5) + (k == 5 ? " s" : "");
    PlaceTick(c, lane, p.x + p.w * k / 5, p.y + p.h + 14, label,
              k == 0 ? Align::kLeft : (k == 5 ? Align::kRight : Align::kCenter), lo, hi, tick);
  }
  FitText(c, p.x + p.w / 2, p.y + p.h + 28, {"time [s]"}, Align::kCenter, p.w, {10, kMuted, false, true, "axis"});
  if (reach > 0) {
    FitText(c, p.x + p.w - 6, p.y + 14,
            {"envelope: a cycle of " + FrequencyText(cycle_rate) + " spans " +
                 Fmt("%.2g", *ch.peak_frequency / cycle_rate / cycles_per_column) + " pixel columns",
             "envelope (" + FrequencyText(cycle_rate) + ")", "envelope"},
            Align::kRight, p.w - 12, {10, kMuted, true, true, "note"});
  }
  if (!any) FitText(c, p.x + p.w / 2, p.y + p.h / 2 - 6, {"no finite sample"}, Align::kCenter, p.w, {12, kWarn});
}

// What the spectrum's amplitudes are, beside the unit: the type codes that
// scale them say so on the axis.
const char* TypeFactor(int32_t type) {
  if (type == 0 || type == 1) return "2 \u00d7 peak";
  if (type == 14) return "0.707 \u00d7 peak";
  return "";
}

// The flags of a channel's readings as short words, and what they spoil.
struct Verdict {
  std::vector<std::string> flags;  // each a word or two, with a count where one helps
  bool frequency_bad = false, amplitude_bad = false;
  std::string why;  // the first flag, for a marked number
};

Verdict Judge(const ChannelResult& ch) {
  Verdict v;
  if (!ch.reading) return v;
  const readings::ChannelReading& r = *ch.reading;
  const std::vector<std::string> names = readings::FlagNames(r);
  for (const std::string& n : names) {
    const readings::ToneReading& t = r.tones;
    std::string d = n;
    if (n == "frequency changing" && t.frequency_rate.valid) d += " (" + Fmt("%.3g", t.frequency_rate.value) + " Hz/s)";
    if (n == "clipped") d += " (" + std::to_string(r.at_full_scale) + " samples)";
    if (n == "beyond full scale") d += " (" + std::to_string(r.beyond_full_scale) + ", legal)";
    if (n == "non-finite samples") d += " (" + std::to_string(t.non_finite_count) + ", left out)";
    if (n == "harmonics above Nyquist") {
      d += " (orders";
      for (size_t k = 0; k < t.orders_above_nyquist.size() && k < 4; ++k) d += " " + std::to_string(t.orders_above_nyquist[k]);
      d += t.orders_above_nyquist.size() > 4 ? " ...)" : ")";
    }
    v.flags.push_back(d);
  }
  if (r.kind == readings::ChannelKind::kTones) {
    const bool read = r.status == readings::Status::kOk;
    v.frequency_bad = !read || !r.tones.frequency.valid;
    v.amplitude_bad = !read || !r.tones.amplitude.valid;
    if (!names.empty()) v.why = names.front();
    else if (v.frequency_bad || v.amplitude_bad) v.why = "not read";
  }
  return v;
}

struct SpectrumScale {
  bool db = false;
  double top = 1.0, floor = 0.0;  // axis ends: amplitude (floor 0), or dB
  double reference = 1.0;         // dB: the amplitude read as 0 dB
  std::string db_name;            // "dBFS", "dB re 1 V"
};

// dB of each line against the reference; lines at or below zero, or not
// numbers, give -inf.
double Db(double a, double reference) {
  if (!(a > 0.0) || !std::isfinite(a)) return -INFINITY;
  return 20.0 * std::log10(a / reference);
}

SpectrumScale ScaleOf(const AnalysisResult& res, const ChannelResult& ch, const PlotOptions& o, int32_t last_line) {
  SpectrumScale s;
  const int32_t end = std::min<int32_t>(last_line, static_cast<int32_t>(ch.spectrum.size()) - 1);
  double largest = 0.0;
  for (int32_t l = 1; l <= end; ++l) {
    if (std::isfinite(ch.spectrum[l])) largest = std::max(largest, ch.spectrum[l]);
  }
  if (!o.db) {
    s.top = NiceCeil(largest);
    return s;
  }
  s.db = true;
  // Uncalibrated values are sample units, read against the file's full
  // scale; calibrated ones against one of their unit.
  const bool calibrated = ch.config.type != host::kTypeImpeller &&
                          (!ch.config.units.empty() || ch.config.calib_scale != 1.0f || ch.config.calib_offset != 0.0f);
  const auto full = readings::FullScaleOf(res.info.format, res.config.input_scale);
  const double fs = full ? full->level : 0.0;
  if (!calibrated && fs > 0.0) {
    s.reference = fs, s.db_name = "dBFS";
  } else {
    s.db_name = "dB re 1 " + DisplayText(ChannelUnit(ch.config));
  }
  const double top_db = Db(largest, s.reference);
  s.top = std::isfinite(top_db) ? 10.0 * std::ceil((top_db + 1.0) / 10.0) + 0.0 : 0.0;  // + 0: never "-0"
  if (o.floor_db) {
    s.floor = *o.floor_db;
    s.top = std::max(s.top, s.floor + 10.0);
    return s;
  }
  // From the data: 10 dB under the median line (the noise, for a spectrum of
  // a few tones), in whole tens, 20 to 160 dB below the top.
  std::vector<double> levels;
  for (int32_t l = 1; l <= end; ++l) {
    const double d = Db(ch.spectrum[l], s.reference);
    if (std::isfinite(d)) levels.push_back(d);
  }
  double floor = s.top - 120.0;
  if (!levels.empty()) {
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    floor = 10.0 * std::floor((levels[levels.size() / 2] - 10.0) / 10.0);
  }
  s.floor = std::clamp(floor, s.top - 160.0, s.top - 20.0);
  return s;
}

std::string AmplitudeText(double a, const SpectrumScale& s, const std::string& unit) {
  if (s.db) return Fmt("%.1f", Db(a, s.reference)) + " " + s.db_name;
  return Fmt("%.4g", a) + " " + unit;
}

// Notes stacked down the top right corner of a panel, as long as there is
// room for them above its floor.
class Notes {
 public:
  Notes(Canvas& c, const Panel& p) : c_(c), p_(p), y_(p.y + 14) {}
  void Add(const std::vector<std::string>& wordings, TextStyle style) {
    if (y_ + 2 > p_.y + p_.h) return;
    style.backed = true;
    FitText(c_, p_.x + p_.w - 6, y_, wordings, Align::kRight, p_.w - 12, style);
    y_ += 13;
  }

 private:
  Canvas& c_;
  const Panel& p_;
  double y_;
};

void DrawSpectrum(Canvas& c, const Panel& p, const AnalysisResult& res, const ChannelResult& ch, const PlotOptions& o,
                  Json* record) {
  cairo_t* cr = c.cr;
  const int32_t width = static_cast<int32_t>(p.w);
  const int32_t height = static_cast<int32_t>(p.h);
  const double step = res.frequency_step;
  const int32_t last_line = std::min<int32_t>(res.line_count - 1, static_cast<int32_t>(ch.spectrum.size()) - 1);
  const SpectrumScale scale = ScaleOf(res, ch, o, last_line);
  // In dB the library maps each line's height above the floor, so that the
  // same column fold serves both scales.
  std::vector<double> heights = ch.spectrum;
  bool finite = true;
  for (double& h : heights) {
    finite = finite && std::isfinite(h);
    if (scale.db) h = std::max(0.0, Db(h, scale.reference) - scale.floor);
    else if (!std::isfinite(h)) h = 0.0;
  }
  if (!heights.empty()) heights[0] = 0.0;
  const double per_pixel = (scale.top - scale.floor) / height;
  // Columns reach about the sum of the decade divisions over the axis
  // divisions times the width, plus one; room is kept for all of them.
  const int32_t columns = width + 2;
  std::vector<int32_t> rows(columns, height);
  double steps[4] = {NAN, NAN, NAN, NAN};
  if (last_line >= 1) {
    AccountDataBuildSpectr(columns, rows.data(), height, width, kAxisDivisions, kDecadeDivisions, kDecadeDivisions,
                           kDecadeDivisions, kDecadeDivisions, step, last_line, heights.data(), per_pixel, &steps[0],
                           &steps[1], &steps[2], &steps[3]);
  }

  // Decade boundaries in pixels, as the library divides the width.
  const double share = static_cast<double>(kDecadeDivisions) * width / kAxisDivisions;
  const double bounds[5] = {0.0, share + 1, 2 * share + 1, 3 * share + 1, 4 * share + 1};
  auto limit_line = [&](double f) {
    const int32_t l = static_cast<int32_t>(std::min(f / step, 2147483647.0));
    return std::min(l, last_line);
  };
  const int32_t l3 = limit_line(1000.0), l4 = limit_line(10000.0);
  // Where a frequency lands on this axis (decade 4 spreads the lines present
  // over its whole width).
  auto position = [&](double f) {
    if (f <= 10.0) return bounds[1] * f / 10.0;
    if (f <= 100.0) return bounds[1] + share * (f - 10.0) / 90.0;
    if (f <= 1000.0) return bounds[2] + share * (f - 100.0) / 900.0;
    if (l4 <= l3) return bounds[3];
    return bounds[3] + share * (f / step - l3) / (l4 - l3);
  };
  const double top_frequency = std::min(10000.0, l4 * step);

  PanelFrame(cr, p);
  cairo_set_line_width(cr, 1.0);
  SetColor(cr, kGrid);
  for (double decade : {1.0, 10.0, 100.0, 1000.0}) {
    for (int m = 2; m <= 9; ++m) {
      const double f = decade * m;
      if (f > top_frequency) break;
      const double x = std::round(p.x + position(f)) + 0.5;
      Line(cr, x, p.y, x, p.y + p.h);
    }
  }
  SetColor(cr, kMuted);
  for (int d = 1; d <= 4; ++d) {
    const double x = std::round(p.x + bounds[d]) + 0.5;
    Line(cr, x, p.y, x, p.y + p.h);
  }
  // Labels inside each decade, where the axis is linear, so that nobody
  // reads it as a log axis: the decade ends first, then 5, then the other
  // divisions, each only where it keeps clear of the labels already placed.
  Lane lane(4.0);
  const double lo = p.x - kLabelBand / 2, hi = std::min<double>(c.width, p.x + p.w + kRightMargin);
  const double labels[5] = {0.0, 10.0, 100.0, 1000.0, top_frequency};
  for (int d : {0, 4, 1, 2, 3}) {
    if (d > 0 && d < 4 && labels[d] >= top_frequency) continue;
    PlaceTick(c, lane, p.x + bounds[d], p.y + p.h + 14, FrequencyLabel(labels[d]), d == 0 ? Align::kLeft : Align::kCenter,
              lo, hi, {10, kInk, false, false, "tick"});
  }
  for (int m : {5, 2, 3, 4, 6, 7, 8, 9}) {
    for (double decade : {1.0, 10.0, 100.0, 1000.0}) {
      const double f = decade * m;
      if (f >= top_frequency) continue;
      const double x = std::round(p.x + position(f)) + 0.5;
      if (!PlaceTick(c, lane, x, p.y + p.h + 13, FrequencyLabel(f), Align::kCenter, lo, hi,
                     {8, kMuted, false, false, "tick"})) {
        continue;
      }
      SetColor(cr, kMuted);
      Line(cr, x, p.y + p.h, x, p.y + p.h + 3);
    }
  }

  // The spectrum as one outline through the strongest line of each column
  // the lines reach: a tone's main lobe, several lines wide in a short
  // window, reads as the one hill it is rather than as a row of separate
  // bars, and two tones show as two hills only when they are resolved.
  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_clip(cr);
  int32_t first = -1, last = -1;
  for (int32_t x = 0; x < columns; ++x) {
    if (rows[x] >= height) continue;  // no line reached this column
    const double y = std::max<int32_t>(rows[x], -1);
    if (first < 0) cairo_move_to(cr, p.x + x + 0.5, p.y + p.h), first = x;
    cairo_line_to(cr, p.x + x + 0.5, p.y + y);
    last = x;
  }
  if (finite && first >= 0) {
    cairo_line_to(cr, p.x + last + 0.5, p.y + p.h);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, kSpectrum.r, kSpectrum.g, kSpectrum.b, 0.35);
    cairo_fill_preserve(cr);
    SetColor(cr, kSpectrum);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
  cairo_restore(cr);
  PanelBorder(cr, p);

  const std::string unit = DisplayText(ChannelUnit(ch.config));
  const std::string factor = TypeFactor(ch.config.type);
  const std::string type_note = factor.empty() ? "" : " (type " + std::to_string(ch.config.type) + ")";
  // Row 2 is where the top lands: (height + 2) - (top - floor) / per_pixel.
  std::vector<std::pair<double, std::string>> ticks = {{p.y + 2, scale.db ? Fmt("%.0f", scale.top) : Tick(scale.top)},
                                                       {p.y + p.h - 2, scale.db ? Fmt("%.0f", scale.floor) : "0"}};
  if (scale.db) {
    // Every 20 dB between the ends, where they keep clear.
    for (double d = 20.0 * std::floor(scale.top / 20.0); d > scale.floor; d -= 20.0) {
      if (d < scale.top) ticks.push_back({p.y + (height + 2) - (d - scale.floor) / per_pixel, Fmt("%.0f", d)});
    }
  } else {
    ticks.push_back({p.y + (height + 2) - scale.top / 2 / per_pixel, Tick(scale.top / 2)});
  }
  ValueTicks(c, p, ticks);
  std::vector<std::string> titles;
  const std::string what = factor.empty() ? "amplitude" : factor;
  if (scale.db) {
    titles = {what + " [" + scale.db_name + "]" + type_note, what + " [" + scale.db_name + "]", "[" + scale.db_name + "]"};
  } else {
    titles = {what + " [" + unit + "]" + type_note, what + " [" + unit + "]", "[" + unit + "]"};
  }
  VerticalText(c, p.x - kLabelBand + 14, p.y + p.h / 2, titles, p.h, {10, kMuted, false, true, "axis"});
  FitText(c, p.x + p.w / 2, p.y + p.h + 28,
          {"frequency [Hz]: linear within each decade, not a log scale", "[Hz], linear within each decade, not log",
           "[Hz], linear per decade", "[Hz]"},
          Align::kCenter, p.w, {10, kMuted, false, true, "axis"});

  // The numbers the panel states, each marked where the readings' flags say
  // it is not a reading, with the flag that says why.
  const Verdict verdict = Judge(ch);
  Notes notes(c, p);
  if (!finite) {
    notes.Add({"spectrum not drawn: the window holds non-finite samples", "not drawn: non-finite samples",
               "non-finite samples"},
              {10, kWarn, false, true, "flag"});
  } else if (ch.peak_frequency && ch.max_amplitude > 0.0) {
    const std::string f = FrequencyText(*ch.peak_frequency) + (verdict.frequency_bad ? "?" : "");
    const std::string a = AmplitudeText(ch.max_amplitude, scale, unit) + (verdict.amplitude_bad ? "?" : "");
    const bool marked = verdict.frequency_bad || verdict.amplitude_bad;
    const std::string why = marked ? "  (? " + verdict.why + ")" : "";
    notes.Add({"strongest line " + f + ", " + a + why, f + ", " + a + why, f + ", " + a, f},
              {10, marked ? kWarn : kMuted, false, true, marked ? "flagged" : "note"});
  }
  if (!verdict.flags.empty()) {
    std::string all = "flags: ", names = "flags: ";
    for (size_t k = 0; k < verdict.flags.size(); ++k) {
      all += (k ? "; " : "") + verdict.flags[k];
      names += (k ? "; " : "") + readings::FlagNames(*ch.reading)[k];
    }
    notes.Add({all, names, std::to_string(verdict.flags.size()) + (verdict.flags.size() == 1 ? " flag" : " flags")},
              {10, kWarn, false, true, "flag"});
  }
  // The axis ends at 10 kHz; what lies above it is said, not dropped.
  if (finite && last_line > l4) {
    int32_t strongest = l4 + 1;
    for (int32_t l = l4 + 1; l <= last_line; ++l) {
      if (ch.spectrum[l] > ch.spectrum[strongest]) strongest = l;
    }
    const std::string a = AmplitudeText(ch.spectrum[strongest], scale, unit);
    notes.Add({"not drawn: lines of " + Fmt("%.4g", (l4 + 1) * step / 1000) + " to " + Fmt("%.4g", last_line * step / 1000) +
                   " kHz; the strongest, " + a + " at " + Fmt("%.4g", strongest * step / 1000) + " kHz",
               "above " + Fmt("%.4g", (l4 + 1) * step / 1000) + " kHz: up to " + a, "lines above not drawn"},
              {9, kMuted, false, true, "note"});
  }
  if (record) {
    (*record)["spectrum"] = {{"scale", scale.db ? scale.db_name : unit},
                             {"top", scale.top},
                             {"floor", scale.floor},
                             {"factor", factor},
                             {"flags", verdict.flags},
                             {"frequency_marked", verdict.frequency_bad},
                             {"amplitude_marked", verdict.amplitude_bad}};
  }
}

// "2. Shaft (type 3, V)  revolution marker: ..." - the channel, its unit, and
// the rate results that have no panel of their own; a rate the counter's
// flags spoil is marked with them.
std::vector<std::string> ChannelHeading(const AnalysisResult& res, const ChannelResult& ch) {
  char text[300];
  const std::vector<std::string> flags = ch.reading ? readings::FlagNames(*ch.reading) : std::vector<std::string>();
  const bool counter = ch.config.type == host::kTypeMarker || ch.config.type == host::kTypeImpeller;
  const std::string mark = counter && !flags.empty() ? "?" : "";
  std::string why;
  if (!mark.empty()) {
    why = "  (?";
    for (const std::string& f : flags) why += " " + f + ";";
    why.back() = ')';
  }
  const std::string name = std::to_string(ch.index + 1) + ". " + DisplayText(ch.config.name);
  std::string h = name + "  (type " + std::to_string(ch.config.type) + ", " + DisplayText(ChannelUnit(ch.config)) + ")";
  if (ch.config.type == host::kTypeMarker && res.marker) {
    const MarkerResult& m = *res.marker;
    if (m.status == 0) {
      snprintf(text, sizeof text, "   revolution marker: %d marks, first %.6g rpm%s (%d %%), last %.6g rpm%s (%d %%)",
               m.mark_count, m.first_rate, mark.c_str(), m.first_percent, m.last_rate, mark.c_str(), m.last_percent);
      h += text;
    } else {
      h += "   revolution marker: " + MarkerStatusText(m.status);
    }
  }
  if (ch.crossings) {
    if (ch.pulse_rate) {
      snprintf(text, sizeof text, "   impeller: %d pulses, %.6g per minute%s, value %.6g", *ch.crossings,
               static_cast<double>(*ch.pulse_rate), mark.c_str(), static_cast<double>(ch.impeller_value.value_or(0.0f)));
    } else {
      snprintf(text, sizeof text, "   impeller: count stopped at %d pulses (status %d)", *ch.crossings,
               res.impeller_status.value_or(0));
    }
    h += text;
  }
  // Narrow plots keep the rates, if not their details.
  std::string brief = name;
  if (ch.config.type == host::kTypeMarker && res.marker && res.marker->status == 0) {
    snprintf(text, sizeof text, "  %.6g rpm%s", res.marker->last_rate, mark.c_str());
    brief += text;
  }
  if (ch.pulse_rate) {
    snprintf(text, sizeof text, "  %.6g pulses/min%s", static_cast<double>(*ch.pulse_rate), mark.c_str());
    brief += text;
  }
  return {h + why, brief + why, brief, name};
}

void Draw(Canvas& c, const SampleBlock& block, const AnalysisResult& res, const PlotOptions& o) {
  cairo_t* cr = c.cr;
  const int width = c.width, height = c.height;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const std::string& path = res.info.path;
  const size_t slash = path.rfind('/');
  const std::string file = DisplayText(slash == std::string::npos ? path : path.substr(slash + 1));
  const std::string span = std::to_string(res.info.rate) + " Hz, " + Fmt("%.3f to ", res.window_start / static_cast<double>(res.info.rate)) +
                           Fmt("%.3f s", res.window_end / static_cast<double>(res.info.rate));
  FitText(c, 12, 20, {file + "   " + span, file}, Align::kLeft, width - 24, {13, kInk, false, true, "title"});

  const int n = static_cast<int>(res.channels.size());
  const double row_height = (height - kTitleBand) / n;
  const double usable = width - 2 * kLabelBand - kPanelGap - kRightMargin;
  const double trace_w = std::floor(usable * 0.55);
  const double spectrum_w = std::floor(usable - trace_w);
  const double lobe = MainLobe(res);
  for (int i = 0; i < n; ++i) {
    const ChannelResult& ch = res.channels[i];
    Json* record = nullptr;
    if (c.record) {
      (*c.record)["channels"].push_back({{"channel", ch.index + 1}});
      record = &(*c.record)["channels"].back();
    }
    const double top = kTitleBand + i * row_height;
    const double panel_h = std::floor(row_height - kNameBand - kAxisBand - kRowGap);
    FitText(c, 12, top + 14, ChannelHeading(res, ch), Align::kLeft, kLabelBand + trace_w - 12,
            {12, kInk, false, true, "heading"});
    // The blocks behind the spectrum: the first power-of-two block for the
    // host's method, the whole window (in one or more blocks) otherwise.
    const int64_t covered_first = res.window_start + res.blocks.front().first;
    const int64_t covered_end = res.window_start + res.blocks.back().first + res.blocks.back().frames;
    const double t0 = covered_first / static_cast<double>(res.info.rate);
    const double t1 = covered_end / static_cast<double>(res.info.rate);
    const std::string blocks_text = res.blocks.size() > 1 ? " in " + std::to_string(res.blocks.size()) + " blocks" : "";
    const std::string lobe_text = "one tone spans \u00b1" + Fmt("%.4g", lobe) + " Hz";
    const std::string spectrum_label =
        "spectrum of frames " + std::to_string(covered_first) + " to " + std::to_string(covered_end - 1) + " (" +
        Fmt("%.4g", t0) + " to " + Fmt("%.4g", t1) + " s)" + blocks_text + ", " + std::to_string(res.fft_points) +
        " points, " + Fmt("%.4g", res.frequency_step) + " Hz per line; " + lobe_text;
    const std::string brief = "spectrum of " + Fmt("%.4g", t0) + " to " + Fmt("%.4g", t1) + " s; " + lobe_text;
    FitText(c, width - kRightMargin, top + 14, {spectrum_label, brief, lobe_text}, Align::kRight, spectrum_w + kLabelBand,
            {10, kMuted, false, true, "heading"});
    const Panel trace{kLabelBand, std::floor(top + kNameBand), trace_w, panel_h};
    const Panel spectrum{kLabelBand * 2 + trace_w + kPanelGap, std::floor(top + kNameBand), spectrum_w, panel_h};
    DrawTrace(c, trace, block, res, ch, record);
    DrawSpectrum(c, spectrum, res, ch, o, record);
  }
}

// Where cairo's stream goes, and the first failure's errno: cairo itself
// only says "error while writing to output stream", which names no cause.
struct Sink {
  int fd;
  int error = 0;
};

cairo_status_t WriteToFd(void* closure, const unsigned char* data, unsigned int length) {
  Sink& sink = *static_cast<Sink*>(closure);
  while (length > 0) {
    const ssize_t n = write(sink.fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink.error = n < 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // Without this the offset below would wrap around for a name shorter than the suffix.
  if (s.size() < n) return false;
  // Case is ignored, so ".PNG" is accepted as well.
  return strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

}  // namespace

void ValidatePlotOptions(PlotOptions& o, int channel_count) {
  // A named format wins over the file's ending; standard output has no
  // ending to go by and takes PNG unless told.
  if (o.format.empty()) {
    if (IsStandardStream(o.out) || EndsWith(o.out, ".png")) {
      o.format = "png";
    } else if (EndsWith(o.out, ".svg")) {
      o.format = "svg";
    } else {
      throw CliError("--out " + o.out + ": the plot file must end in .png or .svg (or name one with --format)");
    }
  } else if (o.format != "png" && o.format != "svg") {
    throw CliError("--format " + o.format + ": must be png or svg");
  }
  if (o.height == 0) o.height = static_cast<int>(kTitleBand) + 260 * channel_count;
  if (o.width < 400 || o.width > 20000) throw CliError("--width: must be 400 to 20000 pixels");
  const int least = static_cast<int>(kTitleBand) + 100 * channel_count;
  if (o.height < least || o.height > 20000) {
    throw CliError("--height: must be " + std::to_string(least) + " to 20000 pixels for " +
                   std::to_string(channel_count) + " channels");
  }
  if (o.floor_db) {
    if (!o.db) throw CliError("--floor sets the lowest dB drawn: use it with --db");
    if (!std::isfinite(*o.floor_db) || std::fabs(*o.floor_db) > 1000.0) {
      throw CliError("--floor: must be a number of dB from -1000 to 1000");
    }
  }
}

void WritePlot(const SampleBlock& block, const AnalysisResult& result, const PlotOptions& o) {
  OutputFile out(o.out, "--out");
  Sink sink{out.fd()};
  const char* record_path = getenv("ZELMOR_PLOT_RECORD");
  Json record;
  cairo_status_t status;
  const bool svg = o.format == "svg";
  cairo_surface_t* surface = svg
                                 ? cairo_svg_surface_create_for_stream(WriteToFd, &sink, o.width, o.height)
                                 : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, o.width, o.height);
  {
    Canvas canvas{cairo_create(surface), o.width, o.height, record_path && *record_path ? &record : nullptr};
    if (canvas.record) record = {{"width", o.width}, {"height", o.height}, {"labels", Json::array()}, {"channels", Json::array()}};
    Draw(canvas, block, result, o);
    status = cairo_status(canvas.cr);
    cairo_destroy(canvas.cr);
  }
  if (svg) {
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  } else if (status == CAIRO_STATUS_SUCCESS) {
    status = cairo_surface_write_to_png_stream(surface, WriteToFd, &sink);
  }
  cairo_surface_destroy(surface);
  // The font caches (fontconfig's, Pango's, cairo's) live until exit. Tearing
  // them down here raced with what Pango still held now and then and tripped
  // cairo's own assertion; the sanitizer builds suppress them as leaks
  // instead (cli/leak_suppressions.cpp).
  if (sink.error) throw CliError("--out " + o.out + ": writing failed (" + std::strerror(sink.error) + ")");
  if (status != CAIRO_STATUS_SUCCESS) {
    throw CliError("--out " + o.out + ": drawing failed (" + cairo_status_to_string(status) + ")");
  }
  if (record_path && *record_path) {
    std::ofstream f(record_path, std::ios::binary);
    f << record.dump();
    if (!f) throw CliError(std::string("ZELMOR_PLOT_RECORD ") + record_path + ": cannot be written");
  }
  out.Commit();
}

}  // namespace zelmor::cli
