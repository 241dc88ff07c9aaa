#include "cli/plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "cli/cli_error.h"
#include "cli/output_file.h"
#include "library/host_contract.h"
#include "library/zelmor.h"

namespace zelmor::cli {
namespace {

// The decade axis: 37 divisions, nine for each of the four decades, the
// split the host's spectrum view uses; the last division is the right margin.
constexpr int32_t kAxisDivisions = 37;
constexpr int32_t kDecadeDivisions = 9;

constexpr double kTitleBand = 30, kNameBand = 20, kAxisBand = 34, kLabelBand = 64;
constexpr double kPanelGap = 24, kRightMargin = 16, kRowGap = 8;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{0.15, 0.15, 0.18}, kGrid{0.86, 0.86, 0.88}, kPanel{0.975, 0.975, 0.98};
constexpr Rgb kTrace{0.12, 0.35, 0.75}, kSpectrum{0.85, 0.33, 0.10}, kMuted{0.45, 0.45, 0.5};

void SetColor(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// A round full scale with a little room above v: the smallest of 1, 1.2,
// 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten that exceeds 1.05 v.
double NiceCeil(double v) {
  if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
  const double target = v * 1.05;
  const double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
    if (m * p >= target) return m * p;
  }
  return 10.0 * p;
}

std::string Short(double v) {
  char text[32];
  const double m = std::fabs(v);
  if (m >= 1e6 || (m > 0 && m < 1e-3)) snprintf(text, sizeof text, "%.2g", v);
  else snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string FrequencyLabel(double f) {
  char text[32];
  if (f >= 1000.0) snprintf(text, sizeof text, "%.4gk", f / 1000.0);
  else snprintf(text, sizeof text, "%.4g", f);
  return text;
}

enum class Align { kLeft, kCenter, kRight };

void Text(cairo_t* cr, double x, double y, const std::string& s, Align align, double size = 11,
          Rgb color = kInk) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  double left = x;
  if (align == Align::kCenter) left = x - ext.x_advance / 2;
  if (align == Align::kRight) left = x - ext.x_advance;
  SetColor(cr, color);
  cairo_move_to(cr, left, y);
  cairo_show_text(cr, s.c_str());
}

double Advance(cairo_t* cr, const std::string& s, double size) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  return ext.x_advance;
}

// Text no wider than `room`, so that no label runs past an edge or over its
// neighbour: the first of the wordings (longest first) that fits at 8 pixels
// or more, else the last one smaller, cut short with an ellipsis if need be.
// `backed`: on a panel-coloured box, so that a spectrum line running up
// behind the note does not cross out its words.
void FitText(cairo_t* cr, double x, double y, const std::vector<std::string>& wordings, Align align, double size,
             double room, Rgb color = kInk, bool backed = false) {
  std::string s = wordings.back();
  double fitted = 7.0;
  for (const std::string& w : wordings) {
    for (double z = size; z >= 8.0; z -= 0.5) {
      if (Advance(cr, w, z) <= room) {
        s = w, fitted = z;
        goto found;
      }
    }
  }
  while (s.size() > 1 && Advance(cr, s, fitted) > room) {
    do s.pop_back();  // whole UTF-8 characters only
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80);
    if (!s.empty()) s.pop_back();
    s += "\u2026";
  }
found:
  size = fitted;
  cairo_text_extents_t ext;
  cairo_set_font_size(cr, size);
  cairo_text_extents(cr, s.c_str(), &ext);
  if (backed) {
    const double left = align == Align::kLeft ? x : align == Align::kRight ? x - ext.x_advance : x - ext.x_advance / 2;
    cairo_set_source_rgba(cr, kPanel.r, kPanel.g, kPanel.b, 0.85);
    cairo_rectangle(cr, left - 2, y - size, ext.x_advance + 4, size * 1.3);
    cairo_fill(cr);
  }
  Text(cr, x, y, s, align, size, color);
}

// An axis title read bottom to top, centred on y.
void VerticalText(cairo_t* cr, double x, double y, const std::string& s, double size, double room, Rgb color) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, -M_PI / 2);
  FitText(cr, 0, 0, {s, s.substr(std::min(s.find('['), s.size()))}, Align::kCenter, size, room, color);
  cairo_restore(cr);
}

void Line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

struct Panel {
  double x, y, w, h;  // pixel box of the plot area
};

void PanelFrame(cairo_t* cr, const Panel& p) {
  SetColor(cr, kPanel);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_fill(cr);
}

void PanelBorder(cairo_t* cr, const Panel& p) {
  cairo_set_line_width(cr, 1.0);
  SetColor(cr, kMuted);
  cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
  cairo_stroke(cr);
}

void DrawTrace(cairo_t* cr, const Panel& p, const SampleBlock& block, const AnalysisResult& res,
               const ChannelResult& ch) {
  const int32_t columns = static_cast<int32_t>(p.w);
  const int32_t rows = static_cast<int32_t>(p.h);
  const int32_t zero = rows / 2;
  const double full = NiceCeil(std::max(std::fabs(ch.max), std::fabs(ch.min)));
  const double pixels_per_unit = (rows / 2 - 2) / full;

  std::array<int32_t, 32> on{}, type{};
  std::array<float, 32> dc{}, calib_offset{}, calib_scale{};
  for (const ChannelResult& c : res.channels) {
    on[c.index] = 1;
    type[c.index] = c.config.type;
    dc[c.index] = c.dc_offset;
    calib_offset[c.index] = c.config.calib_offset;
    calib_scale[c.index] = c.config.calib_scale;
  }
  std::vector<int32_t> points(2 * static_cast<size_t>(columns), 0);
  int32_t frame_count = 0;
  const int32_t status = Signal_Build_Account(
      &frame_count, columns, zero, pixels_per_unit, ch.index,
      static_cast<int32_t>(block.samples.size()), on.data(), points.data(), block.info.channels,
      0.0, 100.0, 0, 0, block.samples.data(), dc.data(), calib_offset.data(), calib_scale.data(),
      type.data());

  PanelFrame(cr, p);
  cairo_set_line_width(cr, 1.0);
  SetColor(cr, kGrid);
  for (int k = 1; k < 4; ++k) Line(cr, p.x, p.y + std::round(p.h * k / 4) + 0.5, p.x + p.w, p.y + std::round(p.h * k / 4) + 0.5);
  for (int k = 1; k < 5; ++k) Line(cr, p.x + std::round(p.w * k / 5) + 0.5, p.y, p.x + std::round(p.w * k / 5) + 0.5, p.y + p.h);
  SetColor(cr, kMuted);
  Line(cr, p.x, p.y + zero + 0.5, p.x + p.w, p.y + zero + 0.5);

  if (status == 0) {
    cairo_save(cr);
    cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_clip(cr);
    SetColor(cr, kTrace);
    for (int32_t i = 0; i < columns; ++i) {
      // Rows count downward: the low value's row is the larger number.
      int64_t top = points[2 * i + 1], bottom = points[2 * i];
      if (top > bottom) std::swap(top, bottom);
      if (bottom < -rows || top > 2 * static_cast<int64_t>(rows)) continue;  // a column no frame reached
      top = std::clamp<int64_t>(top, -1, rows);
      bottom = std::clamp<int64_t>(bottom, -1, rows);
      cairo_rectangle(cr, p.x + i, p.y + top, 1.0, static_cast<double>(bottom - top + 1));
    }
    cairo_fill(cr);
    cairo_restore(cr);
  }
  PanelBorder(cr, p);

  Text(cr, p.x - 6, p.y + 10, Short(full), Align::kRight, 10);
  Text(cr, p.x - 6, p.y + zero + 4, "0", Align::kRight, 10);
  Text(cr, p.x - 6, p.y + p.h, Short(-full), Align::kRight, 10);
  VerticalText(cr, p.x - kLabelBand + 14, p.y + p.h / 2, "value [" + DisplayText(ChannelUnit(ch.config)) + "]", 10, p.h, kMuted);
  Text(cr, p.x + p.w / 2, p.y + p.h + 28, "time [s]", Align::kCenter, 10, kMuted);
  const double rate = res.info.rate;
  const double t0 = res.window_start / rate, t1 = res.window_end / rate;
  for (int k = 0; k <= 5; ++k) {
    const double x = p.x + p.w * k / 5;
    char label[32];
    snprintf(label, sizeof label, "%.3g", t0 + (t1 - t0) * k / 5);
    Text(cr, x, p.y + p.h + 14, std::string(label) + (k == 5 ? " s" : ""),
         k == 0 ? Align::kLeft : (k == 5 ? Align::kRight : Align::kCenter), 10);
  }
  if (status != 0) Text(cr, p.x + p.w / 2, p.y + p.h / 2 - 6, "no trace", Align::kCenter, 12, kMuted);
}

void DrawSpectrum(cairo_t* cr, const Panel& p, const AnalysisResult& res, const ChannelResult& ch) {
  const int32_t width = static_cast<int32_t>(p.w);
  const int32_t height = static_cast<int32_t>(p.h);
  const double step = res.frequency_step;
  const int32_t last_line = res.line_count - 1;
  const double full = NiceCeil(ch.max_amplitude);
  const double per_pixel = full / height;
  // Columns reach about the sum of the decade divisions over the axis
  // divisions times the width, plus one; room is kept for all of them.
  const int32_t columns = width + 2;
  std::vector<int32_t> rows(columns, height);
  double steps[4] = {NAN, NAN, NAN, NAN};
  AccountDataBuildSpectr(columns, rows.data(), height, width, kAxisDivisions, kDecadeDivisions,
                         kDecadeDivisions, kDecadeDivisions, kDecadeDivisions, step, last_line,
                         ch.spectrum.data(), per_pixel, &steps[0], &steps[1], &steps[2], &steps[3]);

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
  // reads it as a log axis: 5 first, then the other divisions, each only
  // where it keeps clear of the labels already placed.
  std::vector<std::pair<double, double>> taken;
  auto place = [&](double x, const std::string& label, double size, Align align) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, label.c_str(), &ext);
    const double left = align == Align::kLeft ? x : align == Align::kRight ? x - ext.x_advance : x - ext.x_advance / 2;
    const double right = left + ext.x_advance;
    for (const auto& [a, b] : taken) {
      if (left < b + 4 && right > a - 4) return false;
    }
    taken.emplace_back(left, right);
    return true;
  };
  const double labels[5] = {0.0, 10.0, 100.0, 1000.0, top_frequency};
  for (int d = 0; d <= 4; ++d) {
    const std::string label = FrequencyLabel(labels[d]);
    const Align align = d == 0 ? Align::kLeft : Align::kCenter;
    const double x = p.x + bounds[d];
    place(x, label, 10, align);
    Text(cr, x, p.y + p.h + 14, label, align, 10);
  }
  for (int m : {5, 2, 3, 4, 6, 7, 8, 9}) {
    for (double decade : {1.0, 10.0, 100.0, 1000.0}) {
      const double f = decade * m;
      if (f >= top_frequency) continue;
      const double x = std::round(p.x + position(f)) + 0.5;
      if (!place(x, FrequencyLabel(f), 8, Align::kCenter)) continue;
      SetColor(cr, kMuted);
      Line(cr, x, p.y + p.h, x, p.y + p.h + 3);
      Text(cr, x, p.y + p.h + 13, FrequencyLabel(f), Align::kCenter, 8, kMuted);
    }
  }

  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_clip(cr);
  SetColor(cr, kSpectrum);
  for (int32_t x = 0; x < columns; ++x) {
    if (rows[x] >= height) continue;  // no line reached this column
    const double y = std::max<int32_t>(rows[x], 0);
    cairo_rectangle(cr, p.x + x, p.y + y, 1.0, p.h - y);
  }
  cairo_fill(cr);
  cairo_restore(cr);
  PanelBorder(cr, p);

  // Row 2 is where an amplitude of `full` lands: (height + 2) - full / per_pixel.
  const std::string unit = DisplayText(ChannelUnit(ch.config));
  Text(cr, p.x - 6, p.y + 10, Short(full), Align::kRight, 10);
  Text(cr, p.x - 6, p.y + p.h, "0", Align::kRight, 10);
  VerticalText(cr, p.x - kLabelBand + 14, p.y + p.h / 2, "amplitude [" + unit + "]", 10, p.h, kMuted);
  FitText(cr, p.x + p.w / 2, p.y + p.h + 28,
          {"frequency [Hz]: linear within each decade, not a log scale", "[Hz], linear within each decade, not log",
           "[Hz], linear per decade"},
          Align::kCenter, 10, p.w, kMuted);
  if (ch.peak_frequency && ch.max_amplitude > 0.0) {
    char label[160];
    snprintf(label, sizeof label, "%.4g Hz, %.4g %s", *ch.peak_frequency, ch.max_amplitude, unit.c_str());
    FitText(cr, p.x + p.w - 6, p.y + 14, {std::string("strongest line ") + label, label}, Align::kRight, 10, p.w - 12,
            kMuted, true);
  }
  // The axis ends at 10 kHz; what lies above it is said, not dropped.
  if (last_line > l4) {
    int32_t strongest = l4 + 1;
    for (int32_t l = l4 + 1; l <= last_line; ++l) {
      if (ch.spectrum[l] > ch.spectrum[strongest]) strongest = l;
    }
    char label[200];
    snprintf(label, sizeof label, "not drawn: lines of %.4g to %.4g kHz; the strongest, %.4g %s at %.4g kHz",
             (l4 + 1) * step / 1000, last_line * step / 1000, ch.spectrum[strongest], unit.c_str(),
             strongest * step / 1000);
    char brief[120];
    snprintf(brief, sizeof brief, "above %.4g kHz: up to %.4g %s", (l4 + 1) * step / 1000, ch.spectrum[strongest],
             unit.c_str());
    FitText(cr, p.x + p.w - 6, p.y + 27, {label, brief, "lines above not drawn"}, Align::kRight, 9, p.w - 12, kMuted,
            true);
  }
}

// "2. Shaft (type 3, V)  revolution marker: ..." - the channel, its unit, and
// the rate results that have no panel of their own.
std::vector<std::string> ChannelHeading(const AnalysisResult& res, const ChannelResult& ch) {
  char text[300];
  const std::string name = std::to_string(ch.index + 1) + ". " + DisplayText(ch.config.name);
  std::string h = name + "  (type " + std::to_string(ch.config.type) + ", " + DisplayText(ChannelUnit(ch.config)) + ")";
  if (ch.config.type == host::kTypeMarker && res.marker) {
    const MarkerResult& m = *res.marker;
    if (m.status == 0) {
      snprintf(text, sizeof text, "   revolution marker: %d marks, first %.6g rpm (%d %%), last %.6g rpm (%d %%)",
               m.mark_count, m.first_rate, m.first_percent, m.last_rate, m.last_percent);
      h += text;
    } else {
      h += "   revolution marker: " + MarkerStatusText(m.status);
    }
  }
  if (ch.crossings) {
    if (ch.pulse_rate) {
      snprintf(text, sizeof text, "   impeller: %d pulses, %.6g per minute, value %.6g", *ch.crossings,
               static_cast<double>(*ch.pulse_rate), static_cast<double>(ch.impeller_value.value_or(0.0f)));
    } else {
      snprintf(text, sizeof text, "   impeller: count stopped at %d pulses (status %d)", *ch.crossings,
               res.impeller_status.value_or(0));
    }
    h += text;
  }
  // Narrow plots keep the rates, if not their details.
  std::string brief = name;
  if (ch.config.type == host::kTypeMarker && res.marker && res.marker->status == 0) {
    snprintf(text, sizeof text, "  %.6g rpm", res.marker->last_rate);
    brief += text;
  }
  if (ch.pulse_rate) {
    snprintf(text, sizeof text, "  %.6g pulses/min", static_cast<double>(*ch.pulse_rate));
    brief += text;
  }
  return {h, brief, name};
}

void Draw(cairo_t* cr, const SampleBlock& block, const AnalysisResult& res, int width, int height) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  const std::string& path = res.info.path;
  const size_t slash = path.rfind('/');
  char title[256];
  snprintf(title, sizeof title, "%s   %d Hz, %.3f to %.3f s", (slash == std::string::npos ? path : path.substr(slash + 1)).c_str(),
           res.info.rate, res.window_start / static_cast<double>(res.info.rate),
           res.window_end / static_cast<double>(res.info.rate));
  // Cairo draws UTF-8 only; the cut at the buffer's end may split a character.
  Text(cr, 12, 20, DisplayText(title), Align::kLeft, 13);

  const int n = static_cast<int>(res.channels.size());
  const double row_height = (height - kTitleBand) / n;
  const double usable = width - 2 * kLabelBand - kPanelGap - kRightMargin;
  const double trace_w = std::floor(usable * 0.55);
  const double spectrum_w = std::floor(usable - trace_w);
  for (int i = 0; i < n; ++i) {
    const ChannelResult& ch = res.channels[i];
    const double top = kTitleBand + i * row_height;
    const double panel_h = std::floor(row_height - kNameBand - kAxisBand - kRowGap);
    FitText(cr, 12, top + 14, ChannelHeading(res, ch), Align::kLeft, 12, kLabelBand + trace_w - 12);
    // The blocks behind the spectrum: the first power-of-two block for the
    // host's method, the whole window (in one or more blocks) otherwise.
    const int64_t covered_first = res.window_start + res.blocks.front().first;
    const int64_t covered_end = res.window_start + res.blocks.back().first + res.blocks.back().frames;
    const double t0 = covered_first / static_cast<double>(res.info.rate);
    const double t1 = covered_end / static_cast<double>(res.info.rate);
    char blocks_text[40] = "";
    if (res.blocks.size() > 1) snprintf(blocks_text, sizeof blocks_text, " in %zu blocks", res.blocks.size());
    char spectrum_label[240];
    snprintf(spectrum_label, sizeof spectrum_label,
             "spectrum of frames %lld to %lld (%.4g to %.4g s)%s, %d points, %.4g Hz per line",
             static_cast<long long>(covered_first), static_cast<long long>(covered_end - 1), t0, t1, blocks_text,
             res.fft_points, res.frequency_step);
    char brief[80];
    snprintf(brief, sizeof brief, "spectrum of %.4g to %.4g s", t0, t1);
    FitText(cr, width - kRightMargin, top + 14, {spectrum_label, brief}, Align::kRight, 10, spectrum_w + kLabelBand,
            kMuted);
    const Panel trace{kLabelBand, std::floor(top + kNameBand), trace_w, panel_h};
    const Panel spectrum{kLabelBand * 2 + trace_w + kPanelGap, std::floor(top + kNameBand), spectrum_w, panel_h};
    DrawTrace(cr, trace, block, res, ch);
    DrawSpectrum(cr, spectrum, res, ch);
  }
}

cairo_status_t WriteToFd(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  return strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

}  // namespace

void ValidatePlotOptions(PlotOptions& o, int channel_count) {
  if (!EndsWith(o.out, ".png") && !EndsWith(o.out, ".svg")) {
    throw CliError("--out " + o.out + ": the plot file must end in .png or .svg");
  }
  if (o.height == 0) o.height = static_cast<int>(kTitleBand) + 260 * channel_count;
  if (o.width < 400 || o.width > 20000) throw CliError("--width: must be 400 to 20000 pixels");
  const int least = static_cast<int>(kTitleBand) + 100 * channel_count;
  if (o.height < least || o.height > 20000) {
    throw CliError("--height: must be " + std::to_string(least) + " to 20000 pixels for " +
                   std::to_string(channel_count) + " channels");
  }
}

void WritePlot(const SampleBlock& block, const AnalysisResult& result, const PlotOptions& o) {
  OutputFile out(o.out, "--out");
  int fd = out.fd();
  cairo_status_t status;
  if (EndsWith(o.out, ".svg")) {
    cairo_surface_t* surface = cairo_svg_surface_create_for_stream(WriteToFd, &fd, o.width, o.height);
    cairo_t* cr = cairo_create(surface);
    Draw(cr, block, result, o.width, o.height);
    status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
  } else {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, o.width, o.height);
    cairo_t* cr = cairo_create(surface);
    Draw(cr, block, result, o.width, o.height);
    status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png_stream(surface, WriteToFd, &fd);
    cairo_surface_destroy(surface);
  }
  // Font caches live until exit otherwise, which leak checkers report.
  cairo_debug_reset_static_data();
  FcFini();
  if (status != CAIRO_STATUS_SUCCESS) {
    throw CliError("--out " + o.out + ": drawing failed (" + cairo_status_to_string(status) + ")");
  }
  out.Commit();
}

}  // namespace zelmor::cli
