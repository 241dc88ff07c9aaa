// The analysis engine: each channel of a block through the library's exports, the fit and the counter.
#include "readings/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "library/host_contract.h"
#include "library/zelmor.h"
#include "readings/buffers.h"
#include "readings/channel_threads.h"
#include "readings/levels.h"
#include "readings/refine.h"

namespace zelmor::readings {
namespace {

// The longest transform taken: enough lines for any plot or probe, and three
// float64 arrays of it stay well within memory.
constexpr int32_t kMaxFftPoints = 1 << 22;

template <typename T>
using PerChannel = std::array<T, host::kChannelCount>;

struct HostArrays {
  PerChannel<int32_t> on{}, type{}, range{};
  PerChannel<float> calib_scale{}, calib_offset{};
  PerChannel<float> first{}, last{}, max{}, peak{}, min{}, dc{}, mean{}, rms{};
};

int32_t LargestPowerOfTwoAtMost(int64_t n) {
  int32_t p = 1;
  while (p <= kMaxFftPoints / 2 && static_cast<int64_t>(p) * 2 <= n) p *= 2;
  return p;
}

void Statistics(const SampleBlock& block, const AnalysisConfig& cfg, HostArrays& a,
                ChannelResult& r) {
  const int c = r.index;
  uint8_t overload = 0;
  r.stats_status = Account_Signal_Values(
      c, static_cast<int32_t>(block.samples.size()), block.samples.data(), block.info.channels,
      a.on.data(), a.type.data(), a.range.data(), a.calib_scale.data(), a.calib_offset.data(),
      cfg.remove_dc ? 1 : 0, 0, 0, 0.0, 100.0, a.first.data(), a.last.data(), a.max.data(),
      a.peak.data(), a.min.data(), a.dc.data(), a.mean.data(), a.rms.data(), &overload);
  r.first = a.first[c];
  r.last = a.last[c];
  r.max = a.max[c];
  r.min = a.min[c];
  r.peak = a.peak[c];
  r.mean = a.mean[c];
  r.rms = a.rms[c];
  r.dc_offset = a.dc[c];
  r.overload = overload == 1;
  // Plain AC rms: about the mean, in the same unit as the library's values.
  // No export computes it, so its sums need not run in frame order: four
  // running sums over consecutive frames break the chain of additions.
  const int width = block.info.channels;
  const float* x = block.samples.data() + c;
  const int64_t frames = block.frames, whole = frames - frames % 4;
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t f = 0; f < whole; f += 4) {
    for (int j = 0; j < 4; ++j) sums[j] += x[static_cast<size_t>(f + j) * width];
  }
  double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  for (int64_t f = whole; f < frames; ++f) sum += x[static_cast<size_t>(f) * width];
  const double mean = frames ? sum / static_cast<double>(frames) : 0.0;
  double squares_by[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t f = 0; f < whole; f += 4) {
    for (int j = 0; j < 4; ++j) {
      const double d = x[static_cast<size_t>(f + j) * width] - mean;
      squares_by[j] += d * d;
    }
  }
  double squares = (squares_by[0] + squares_by[1]) + (squares_by[2] + squares_by[3]);
  for (int64_t f = whole; f < frames; ++f) {
    const double d = x[static_cast<size_t>(f) * width] - mean;
    squares += d * d;
  }
  const double scale = r.config.type == host::kTypeImpeller ? 1.0 : std::fabs(static_cast<double>(r.config.calib_scale));
  r.ac_rms = frames ? std::sqrt(squares / static_cast<double>(frames)) / scale : 0.0;
}

// Expected rows: the listed frequencies, or whole multiples of the
// fundamental; rows at or above the highest line are left out.
std::vector<double> ExpectedRows(const ChannelConfig& ch, int orders, double fundamental,
                                 double top) {
  std::vector<double> rows;
  if (!ch.harmonics.empty()) {
    for (double f : ch.harmonics) {
      if (f < top) rows.push_back(f);
    }
  } else {
    for (int k = 1; k <= orders; ++k) {
      const double f = fundamental * k;
      if (f < top) rows.push_back(f);
    }
  }
  return rows;
}

// One transform of frames [first, first + frames) of channel c, padded with
// zeros to n points: FFT and AccountSpectr as the host calls them. With a
// window the block is windowed first and the window's sum joins the divisor,
// so a tone on a line still reads its amplitude. The arrays are a worker's,
// reused from transform to transform: every entry the calls read is written
// first.
struct Transform {
  Doubles re, im;
  std::vector<double> spectrum;
  int32_t status = 0;
  double max_amplitude = 0.0, dc_level = 0.0;
  std::optional<double> peak_frequency;
  std::optional<int32_t> peak_phase;
};

void Spectrum(const SampleBlock& block, int c, int64_t first, int64_t frames, int32_t n,
              const Doubles* window, float offset, float divisor, int32_t type,
              int32_t lines, double step, Transform& t) {
  const int width = block.info.channels;
  t.re.resize(static_cast<size_t>(n));
  t.im.assign(static_cast<size_t>(n), 0.0);
  const float* x = block.samples.data() + static_cast<size_t>(first) * width + c;
  double* re = t.re.data();
  if (window) {
    const double* w = window->data();
    for (int64_t k = 0; k < frames; ++k) re[k] = (static_cast<double>(x[static_cast<size_t>(k) * width]) - offset) * w[k];
  } else {
    for (int64_t k = 0; k < frames; ++k) re[k] = x[static_cast<size_t>(k) * width];
  }
  std::fill(t.re.begin() + frames, t.re.end(), 0.0);
  if (FFT(t.re.data(), t.im.data(), n, 1) != 0) throw Error("the library refused an FFT of " + std::to_string(n) + " points");
  const float d = window ? static_cast<float>(divisor * WindowSum(frames) / n) : divisor;
  // AccountSpectr writes every entry of it (entry 0 alone below two lines).
  t.spectrum.resize(static_cast<size_t>(std::max<int32_t>(lines, 1)));
  float peak_frequency = NAN;
  int32_t peak_phase = INT32_MIN;
  t.max_amplitude = 0.0;
  t.dc_level = 0.0;
  t.peak_frequency.reset();
  t.peak_phase.reset();
  t.status = AccountSpectr(t.re.data(), t.im.data(), t.spectrum.data(), n, d, type, &t.max_amplitude,
                           &peak_frequency, &peak_phase, n, &t.dc_level, step);
  if (!std::isnan(peak_frequency)) t.peak_frequency = peak_frequency;
  if (peak_phase != INT32_MIN) t.peak_phase = peak_phase;
}

struct Probed {
  std::vector<float> amplitudes, found;
  std::vector<int32_t> phases;
};

// AccountProbe of the rows against one transform. Both frequency tables get
// room for every element either row layout can name.
Probed Probe(const Transform& t, int c, const HostArrays& a, const std::vector<double>& rows,
             double fundamental, int32_t lines, double step) {
  const int32_t rows_n = static_cast<int32_t>(rows.size());
  const size_t room = host::kFoundRowStride * (rows_n + 1) + host::kChannelCount;
  std::vector<float> expected(room, -1.0f);
  Probed p{std::vector<float>(rows_n + 1, 0.0f), std::vector<float>(room, NAN), std::vector<int32_t>(rows_n + 1, 0)};
  for (int32_t k = 0; k < rows_n; ++k) expected[c + host::kExpectedRowStride * k] = static_cast<float>(rows[k]);
  AccountProbe(rows_n, c, lines, p.amplitudes.data(), p.phases.data(), expected.data(), p.found.data(),
               a.type.data(), 0, fundamental, step, t.spectrum.data(), t.re.data(), t.im.data());
  return p;
}

float SpectrumDivisor(const ChannelConfig& ch) {
  // Amplitudes in the channel's physical unit, like its statistics; impeller
  // channels stay in sample units there, so they do here.
  return ch.type == host::kTypeImpeller ? 1.0f : ch.calib_scale;
}

void Distortion(ChannelResult& r) {
  // The rows after the first against the first, which is the fundamental
  // itself when the rows are its multiples.
  if (!r.harmonics.empty() && r.harmonics[0].amplitude > 0.0) {
    double sum = 0.0;
    for (size_t k = 1; k < r.harmonics.size(); ++k) sum += r.harmonics[k].amplitude * r.harmonics[k].amplitude;
    r.thd_percent = std::sqrt(sum) / r.harmonics[0].amplitude * 100.0;
  }
}

void HostSpectrum(const SampleBlock& block, const AnalysisConfig& cfg, const AnalysisResult& res,
                  const HostArrays& a, Transform& t, ChannelResult& r) {
  const int c = r.index;
  const int32_t h = res.line_count;
  Spectrum(block, c, 0, res.fft_points, res.fft_points, nullptr, 0.0f, SpectrumDivisor(r.config), r.config.type, h,
           res.frequency_step, t);
  r.spectrum_status = t.status;
  r.max_amplitude = t.max_amplitude;
  r.dc_level = t.dc_level;
  r.peak_frequency = t.peak_frequency;
  r.peak_phase = t.peak_phase;

  r.probed = host::IsProbedType(r.config.type);
  r.fundamental = r.config.fundamental ? *r.config.fundamental : r.peak_frequency.value_or(0.0);
  const std::vector<double> rows = ExpectedRows(r.config, cfg.orders, r.fundamental, h * res.frequency_step);
  const Probed p = Probe(t, c, a, rows, r.fundamental, h, res.frequency_step);
  // Entry 0 holds the fundamental's line before row 0 may raise it; the
  // probe of the fundamental alone is the one with no rows.
  std::optional<Probed> fundamental_probe;
  if (r.probed) fundamental_probe = Probe(t, c, a, {}, r.fundamental, h, res.frequency_step);
  if (cfg.keep_spectrum) r.spectrum = std::move(t.spectrum);
  if (!r.probed) return;
  const Probed& f = *fundamental_probe;
  r.fundamental_amplitude = f.amplitudes[0];
  if (f.amplitudes[0] > 1.0f) r.fundamental_phase = f.phases[0];
  for (size_t k = 0; k < rows.size(); ++k) {
    RowResult row;
    row.expected = rows[k];
    row.amplitude = p.amplitudes[k];
    if (p.amplitudes[k] > 1.0f) {
      row.found = p.found[c + host::kFoundRowStride * k];
      row.phase = p.phases[k];
    }
    r.harmonics.push_back(row);
  }
  Distortion(r);
}

// A reading summed over blocks: amplitudes and frequencies averaged, the
// phase kept from the first block, which starts with the window.
struct Reading {
  double amplitude = 0.0, frequency = 0.0;
  int blocks = 0, located = 0;
  std::optional<double> phase;
  bool refined = false;  // the first block's line was read between lines

  void Add(double amp, std::optional<double> freq, std::optional<double> ph, bool between = false) {
    amplitude += amp;
    if (freq) frequency += *freq, ++located;
    if (blocks == 0) phase = ph, refined = between;
    ++blocks;
  }
  // Whole degrees, and the unrounded phase only where it was refined.
  void Phases(std::optional<int32_t>& whole, std::optional<double>& exact) const {
    if (phase) whole = WholeDegrees(*phase);
    if (refined) exact = phase;
  }
  double Amplitude() const { return blocks ? amplitude / blocks : 0.0; }
  std::optional<double> Frequency() const {
    return located ? std::optional<double>(frequency / located) : std::nullopt;
  }
};

// The tone behind the library's line `line` (its found frequency over the
// step), read between lines; the line itself where no neighbour is left.
void ReadLine(const WindowedSpectrum& s, double found, double step, double line_amplitude,
              std::optional<int32_t> line_phase, Reading& into) {
  const int32_t k = ClimbToPeak(s, static_cast<int32_t>(std::lround(found / step)));
  if (const auto refined = RefineLine(s, k)) {
    into.Add(refined->amplitude, refined->line * step, refined->phase, true);
  } else {
    into.Add(line_amplitude, k * step, line_phase ? std::optional<double>(*line_phase) : std::nullopt);
  }
}

using SharedWindow = std::shared_ptr<const Doubles>;

// The analysis window for each block length of the plan (the blocks differ
// by at most one frame, so there are at most two), found once per analysis,
// by the first channel to need it: the fit starts without waiting for it.
class BlockWindows {
 public:
  explicit BlockWindows(std::vector<BlockSpan> blocks) : blocks_(std::move(blocks)) {}
  const Doubles* Find(int64_t frames) const {
    std::call_once(made_, [&] {
      for (const BlockSpan& b : blocks_) {
        if (!Lookup(b.frames)) windows_.push_back(SharedAnalysisWindow(b.frames));
      }
    });
    return Lookup(frames);
  }

 private:
  const Doubles* Lookup(int64_t frames) const {
    for (const SharedWindow& w : windows_) {
      if (static_cast<int64_t>(w->size()) == frames) return w.get();
    }
    return nullptr;
  }
  std::vector<BlockSpan> blocks_;
  mutable std::once_flag made_;
  mutable std::vector<SharedWindow> windows_;
};

// Lines the 4-term Blackman-Harris window's main lobe spreads 0 Hz over (4
// bins of the block, each n / frames lines), and one bin more.
int32_t DcLobeLines(int64_t frames, int32_t n) {
  return static_cast<int32_t>(std::ceil(5.0 * static_cast<double>(n) / static_cast<double>(std::max<int64_t>(frames, 1))));
}

void RefinedSpectrum(const SampleBlock& block, const AnalysisConfig& cfg, const AnalysisResult& res,
                     const HostArrays& a, const BlockWindows& windows, Transform& t, ChannelResult& r) {
  const int c = r.index;
  const int32_t h = res.line_count, n = res.fft_points;
  const double step = res.frequency_step;
  r.probed = host::IsProbedType(r.config.type);
  const float offset = cfg.remove_dc ? r.dc_offset : 0.0f;
  Reading peak, fundamental;
  std::vector<double> rows;
  std::vector<Reading> row_readings;
  const bool one_block = res.blocks.size() == 1;
  for (size_t b = 0; b < res.blocks.size(); ++b) {
    const BlockSpan& span = res.blocks[b];
    Spectrum(block, c, span.first, span.frames, n, windows.Find(span.frames), offset, SpectrumDivisor(r.config),
             r.config.type, h, step, t);
    const WindowedSpectrum s{t.spectrum.data(), t.re.data(), t.im.data(), h, span.frames, n};
    if (b == 0) {
      r.spectrum_status = t.status;
      r.dc_level = t.re[0] / WindowSum(span.frames) + offset;
      if (cfg.keep_spectrum && !one_block) r.spectrum.assign(t.spectrum.size(), 0.0);
    }
    for (size_t k = 0; k < r.spectrum.size(); ++k) r.spectrum[k] += t.spectrum[k] / res.blocks.size();
    if (t.peak_frequency) {
      // With the mean left in, the window's lobe around 0 Hz is the strongest
      // thing in the spectrum: the strongest line is the strongest beyond it.
      const int32_t lobe = DcLobeLines(span.frames, n);
      const int32_t at = static_cast<int32_t>(std::lround(*t.peak_frequency / step));
      const bool dc_kept = !cfg.remove_dc || host::SkipsDcRemoval(r.config.type);
      int32_t beyond = -1;
      if (dc_kept && at <= lobe) {
        for (int32_t k = lobe + 1; k + 1 < static_cast<int32_t>(t.spectrum.size()); ++k) {
          const bool local = t.spectrum[k] >= t.spectrum[k - 1] && t.spectrum[k] > t.spectrum[k + 1];
          if (local && (beyond < 0 || t.spectrum[k] > t.spectrum[beyond])) beyond = k;
        }
      }
      if (beyond >= 0) {
        ReadLine(s, beyond * step, step, t.spectrum[beyond], std::nullopt, peak);
      } else {
        ReadLine(s, *t.peak_frequency, step, t.max_amplitude, t.peak_phase, peak);
      }
    }
    if (!r.probed) continue;
    if (b == 0) {
      r.fundamental = r.config.fundamental ? *r.config.fundamental : peak.Frequency().value_or(0.0);
      rows = ExpectedRows(r.config, cfg.orders, r.fundamental, h * step);
      row_readings.resize(rows.size());
    }
    // The fundamental as a row of its own, so that its line is reported.
    const Probed f = Probe(t, c, a, {r.fundamental}, r.fundamental, h, step);
    if (f.amplitudes[0] > 1.0f) {
      ReadLine(s, f.found[c], step, f.amplitudes[0], f.phases[0], fundamental);
    } else {
      fundamental.Add(f.amplitudes[0], std::nullopt, std::nullopt);
    }
    const Probed p = Probe(t, c, a, rows, r.fundamental, h, step);
    for (size_t k = 0; k < rows.size(); ++k) {
      if (p.amplitudes[k] > 1.0f) {
        ReadLine(s, p.found[c + host::kFoundRowStride * k], step, p.amplitudes[k], p.phases[k], row_readings[k]);
      } else {
        row_readings[k].Add(p.amplitudes[k], std::nullopt, std::nullopt);
      }
    }
  }
  if (cfg.keep_spectrum && one_block) {
    // The one block's spectrum is the mean: the same sum as over several,
    // taken in place of a copy, once the readings no longer need it.
    for (double& v : t.spectrum) v = 0.0 + v / static_cast<double>(res.blocks.size());
    r.spectrum = std::move(t.spectrum);
  }
  r.max_amplitude = peak.Amplitude();
  r.peak_frequency = peak.Frequency();
  peak.Phases(r.peak_phase, r.peak_phase_degrees);
  if (!r.probed) return;
  r.fundamental = fundamental.Frequency().value_or(r.fundamental);
  r.fundamental_amplitude = fundamental.Amplitude();
  fundamental.Phases(r.fundamental_phase, r.fundamental_phase_degrees);
  for (size_t k = 0; k < rows.size(); ++k) {
    const Reading& g = row_readings[k];
    RowResult row;
    row.expected = rows[k];
    row.amplitude = g.Amplitude();
    row.found = g.Frequency();
    g.Phases(row.phase, row.phase_degrees);
    r.harmonics.push_back(row);
  }
  Distortion(r);
}

void Marker(const SampleBlock& block, const AnalysisConfig& cfg, const HostArrays& a,
            AnalysisResult& res) {
  PerChannel<int32_t> marker_flags;
  marker_flags.fill(1);
  std::vector<double> rates(host::kMarkCapacity, 0.0);
  std::vector<int32_t> marks(host::kMarkCapacity, 0);
  MarkerResult m;
  uint8_t polarity = 0;
  double first_rate = 0, last_rate = 0;
  const int32_t frames = static_cast<int32_t>(block.frames);
  // Named only when it is the one channel of type 3 (status 3 means several).
  int markers = 0;
  for (const ChannelResult& r : res.channels) {
    if (r.config.type == host::kTypeMarker) m.channel = r.index, ++markers;
  }
  if (markers != 1) m.channel.reset();
  m.level_from_span = !cfg.library_levels && m.channel.has_value();
  if (m.level_from_span) {
    const SignalSpan span = ChannelSpan(block, *m.channel);
    const MarkLevel level = MarkerLevel(span);
    m.threshold = level.threshold;
    polarity = level.polarity;
    m.span_min = span.min;
    m.span_max = span.max;
    if (static_cast<double>(span.max) - span.min < cfg.min_swing) {
      m.status = 9;  // the library's own refusal of a small swing, kept for chosen levels
      res.marker = m;
      return;
    }
  }
  // A window that opens inside a mark would count that part mark as the
  // first: chosen levels start the scan where the signal first rests.
  if (m.level_from_span) {
    const float t = static_cast<float>(m.threshold);
    const int width = block.info.channels;
    for (int64_t f = 0; f < block.frames; ++f) {
      const float x = block.samples[static_cast<size_t>(f) * width + *m.channel];
      if (polarity == 1 ? x < t : x > t) {
        m.scan_start = static_cast<int32_t>(f);
        break;
      }
    }
  }
  m.status = Otmetchick(m.scan_start == 0 ? 1 : 0, rates.data(), &m.mark_count, cfg.dead_zone, marks.data(),
                        &polarity, &m.threshold, cfg.min_swing, m.scan_start, frames - 1,
                        static_cast<int32_t>(block.samples.size()), block.samples.data(),
                        m.level_from_span ? 0 : 1, block.info.channels, a.on.data(), &first_rate,
                        &last_rate, &m.first_percent, &m.last_percent, marker_flags.data(),
                        a.type.data(), static_cast<double>(block.info.rate), cfg.nominal_rate);
  m.rising = polarity == 1;
  m.first_rate = first_rate;
  m.last_rate = last_rate;
  if (m.status == 2 || m.status == 3) m.channel.reset();
  if (m.status == 0) {
    const int32_t count = std::min(m.mark_count, host::kMarkCapacity);
    m.interval_rates.assign(rates.begin(), rates.begin() + std::max(count - 1, 0));
  }
  res.marker = m;
}

// One Vertuschka call over the channels whose flag is set, with the given
// levels or the library's own.
int32_t CountImpellers(const SampleBlock& block, const HostArrays& a, const PerChannel<int32_t>& flags,
                       bool compute, PulseLevels levels, AnalysisResult& res) {
  PerChannel<int32_t> all;
  all.fill(1);
  PerChannel<float> slope{}, intercept{}, given{}, rate{}, value{};
  PerChannel<int32_t> crossings{};
  for (const ChannelResult& r : res.channels) {
    slope[r.index] = r.config.impeller_slope;
    intercept[r.index] = r.config.impeller_intercept;
  }
  const int32_t status = Vertuschka(
      a.on.data(), flags.data(), all.data(), a.type.data(), slope.data(), intercept.data(),
      static_cast<double>(block.info.rate), 0, given.data(), compute ? 1 : 0, levels.threshold,
      levels.arm, crossings.data(), rate.data(), value.data(), static_cast<int32_t>(block.samples.size()),
      block.samples.data(), block.info.channels, 0.0, 100.0);
  for (ChannelResult& r : res.channels) {
    if (r.config.type != host::kTypeImpeller || flags[r.index] != 1) continue;
    r.crossings = crossings[r.index];
    if (status == 0) {
      r.pulse_rate = rate[r.index];
      r.impeller_value = value[r.index];
    }
  }
  // The first refusal is the one reported.
  if (!res.impeller_status || *res.impeller_status == 0) res.impeller_status = status;
  return status;
}

// The levels the library computes for itself: the truncated mean and root
// mean square of the window, recomputed only to explain an empty count.
PulseLevels LibraryLevels(const SampleBlock& block, int c) {
  double sum = 0.0, squares = 0.0;
  for (int64_t f = 0; f < block.frames; ++f) {
    const double x = block.samples[static_cast<size_t>(f) * block.info.channels + c];
    sum += x;
    squares += x * x;
  }
  const double n = static_cast<double>(block.frames);
  return {static_cast<int32_t>(std::trunc(std::trunc(sum) / n)),
          static_cast<int32_t>(std::trunc(std::sqrt(squares / n)))};
}

void Impellers(const SampleBlock& block, const AnalysisConfig& cfg, const HostArrays& a,
               AnalysisResult& res) {
  const bool given = cfg.arm_level.has_value();
  PerChannel<int32_t> flags{};
  if (given || cfg.library_levels) {
    flags.fill(1);
    const PulseLevels levels{cfg.arm_level.value_or(0), cfg.count_threshold.value_or(0)};
    CountImpellers(block, a, flags, !given, levels, res);
  }
  for (ChannelResult& r : res.channels) {
    if (r.config.type != host::kTypeImpeller) continue;
    const SignalSpan span = ChannelSpan(block, r.index);
    PulseLevels levels;
    if (given) {
      levels = {*cfg.arm_level, *cfg.count_threshold};
    } else if (cfg.library_levels) {
      levels = LibraryLevels(block, r.index);
    } else {
      // Each channel its own levels, so one call per channel.
      levels = ImpellerLevels(span);
      PerChannel<int32_t> own{};
      own[r.index] = 1;
      if (CountImpellers(block, a, own, false, levels, res) != 0) break;
    }
    r.arm_level = levels.arm;
    r.count_threshold = levels.threshold;
    if (r.crossings && *r.crossings == 0) r.no_count_reason = NoCountReason(span, levels);
  }
}

readings::ChannelSetup SetupOf(const ChannelConfig& ch, int orders) {
  readings::ChannelSetup s;
  s.type = ch.type;
  s.scale = ch.calib_scale;
  s.offset = ch.calib_offset;
  s.unit = ch.units;
  s.fundamental = ch.fundamental;
  s.harmonics = ch.harmonics;
  s.highest_order = orders;
  s.impeller_slope = ch.impeller_slope;
  s.impeller_intercept = ch.impeller_intercept;
  return s;
}

// The fit's numbers in the fields the reports and the plot share; a number
// the fit marks not valid is left unset, or its validity is kept beside it.
void ApplyFit(ChannelResult& r) {
  const readings::ChannelReading& c = *r.reading;
  r.harmonics.clear();
  r.thd_percent.reset();
  r.fundamental_phase.reset();
  r.fundamental_phase_degrees.reset();
  if (c.status != readings::Status::kOk) {
    r.fundamental_valid = r.fundamental_amplitude_valid = false;
    return;
  }
  const readings::ToneReading& t = c.tones;
  r.fundamental_valid = t.frequency.valid;
  r.fundamental_amplitude_valid = t.amplitude.valid;
  r.fundamental = t.frequency.value;
  r.fundamental_amplitude = t.amplitude.value;
  if (t.phase.valid) r.fundamental_phase_degrees = t.phase.value, r.fundamental_phase = WholeDegrees(t.phase.value);
  const double base = r.config.fundamental ? *r.config.fundamental
                      : !r.config.harmonics.empty() ? r.config.harmonics[0]
                                                    : t.frequency.value;
  RowResult first;
  first.expected = r.config.harmonics.empty() ? base : r.config.harmonics[0];
  first.amplitude = t.amplitude.value;
  first.amplitude_valid = t.amplitude.valid;
  if (t.frequency.valid) first.found = t.frequency.value;
  first.phase = r.fundamental_phase;
  first.phase_degrees = r.fundamental_phase_degrees;
  r.harmonics.push_back(first);
  const size_t rows = r.config.harmonics.empty() ? t.harmonics.size() : r.config.harmonics.size() - 1;
  for (size_t i = 0; i < rows; ++i) {
    RowResult row;
    const readings::HarmonicRow* h = nullptr;
    if (r.config.harmonics.empty()) {
      h = &t.harmonics[i];
      row.expected = h->order * base;
    } else {
      row.expected = r.config.harmonics[i + 1];
      const long k = base > 0.0 ? std::lround(row.expected / base) : 0;
      for (const readings::HarmonicRow& g : t.harmonics) {
        if (g.order == k) h = &g;
      }
    }
    row.amplitude_valid = h && h->amplitude.valid;
    if (h) {
      row.amplitude = h->amplitude.value;
      if (h->found && h->frequency.valid) row.found = h->frequency.value;
      if (h->phase.valid) row.phase_degrees = h->phase.value, row.phase = WholeDegrees(h->phase.value);
    }
    r.harmonics.push_back(row);
  }
  if (t.thd_percent.valid) r.thd_percent = t.thd_percent.value;
}

// The layer's readings of every channel (the fit, the counter), as the
// default method reports them beside the library's.
readings::BlockReading ReadChannels(const SampleBlock& block, const AnalysisConfig& cfg) {
  std::vector<readings::ChannelSetup> setups;
  for (const ChannelConfig& ch : cfg.channels) setups.push_back(SetupOf(ch, cfg.orders));
  readings::BlockOptions o;
  // The fit carries its own DC term either way: --keep-dc is the library's
  // statistics and spectrum, and a tone on a kept DC is still a tone.
  o.remove_dc = true;
  o.full_scale = FullScaleOf(block.info.format, cfg.input_scale).value_or(FullScale{});
  o.min_swing = cfg.min_swing;
  return readings::ReadBlock(block.samples.data(), block.frames, block.info.rate, setups, o);
}

// How many channels' transforms may be in hand at once: each holds its
// block's real and imaginary parts and its amplitudes, 20 bytes a point, and
// together they stay within this, so that many channels of a long window do
// not multiply the memory an analysis needs. A minute at 48 kHz gets two:
// the pages of fresh arrays cost the system about as much as the transform
// that fills them, and two channels' transforms at a time, each worker's
// arrays reused for its next, keep pace with the fit beside them.
constexpr int64_t kTransformBytesInHand = int64_t{192} << 20;

int TransformWorkers(int32_t points) {
  const int64_t each = 20 * static_cast<int64_t>(std::max<int32_t>(points, 1));
  return static_cast<int>(std::clamp<int64_t>(kTransformBytesInHand / each, 1, host::kChannelCount));
}

}  // namespace

AnalysisResult Analyze(const SampleBlock& block, const AnalysisConfig& cfg) {
  AnalysisResult res;
  res.info = block.info;
  res.config = cfg;
  res.window_start = block.first_frame;
  res.window_end = block.first_frame + block.frames;
  if (cfg.method == Method::kHost) {
    res.fft_points = LargestPowerOfTwoAtMost(block.frames);
    res.blocks = {{0, res.fft_points}};
  } else {
    res.blocks = PlanBlocks(block.frames, kMaxFftPoints);
    int64_t longest = 0;
    for (const BlockSpan& b : res.blocks) longest = std::max(longest, b.frames);
    res.fft_points = PowerOfTwoAtLeast(longest);
  }
  res.frequency_step = static_cast<double>(block.info.rate) / res.fft_points;
  res.line_count = res.fft_points / 2;
  const BlockWindows windows(cfg.method == Method::kHost ? std::vector<BlockSpan>() : res.blocks);

  HostArrays a;
  for (size_t c = 0; c < cfg.channels.size(); ++c) {
    a.on[c] = 1;
    a.type[c] = cfg.channels[c].type;
    a.range[c] = cfg.channels[c].range;
    a.calib_scale[c] = cfg.channels[c].calib_scale;
    a.calib_offset[c] = cfg.channels[c].calib_offset;
  }
  bool any_marker = false, any_impeller = false;
  res.channels.resize(cfg.channels.size());
  for (size_t c = 0; c < cfg.channels.size(); ++c) {
    res.channels[c].index = static_cast<int>(c);
    res.channels[c].config = cfg.channels[c];
    any_marker |= cfg.channels[c].type == host::kTypeMarker;
    any_impeller |= cfg.channels[c].type == host::kTypeImpeller;
  }
  // Each channel's statistics and spectrum by one worker, into the
  // channel's own fields of its result; the default method's fit meanwhile
  // on this thread, where it spreads over the readings' own pool and keeps
  // its arrays.
  const bool fit = cfg.method != Method::kHost;
  const int threads = std::min(ChannelThreads(), TransformWorkers(res.fft_points) + (fit ? 1 : 0));
  // The marker and impeller counts read nothing of the channels' passes: one
  // task more beside them.
  const int64_t channels = static_cast<int64_t>(cfg.channels.size());
  const int64_t tasks = channels + (any_marker || any_impeller ? 1 : 0);
  std::vector<Transform> arrays(static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(threads, tasks))));
  std::atomic<int64_t> started{0};
  auto channel = [&](int64_t c, int worker) {
    ++started;
    if (c == channels) {
      if (any_marker) Marker(block, cfg, a, res);
      if (any_impeller) Impellers(block, cfg, a, res);
      return;
    }
    ChannelResult& r = res.channels[static_cast<size_t>(c)];
    Transform& t = arrays[static_cast<size_t>(worker)];
    HostArrays own = a;  // the exports write the channel's cells of these
    Statistics(block, cfg, own, r);
    if (cfg.method == Method::kHost) {
      HostSpectrum(block, cfg, res, own, t, r);
    } else {
      RefinedSpectrum(block, cfg, res, own, windows, t, r);
    }
    // With every channel taken this worker gets no other: its arrays go back
    // now, while the fit may still run, rather than all at once after it.
    if (started.load() >= tasks) t = Transform();
  };
  readings::BlockReading read;
  if (fit) {
    EachIndex(tasks, threads, channel, [&] { read = ReadChannels(block, cfg); });
  } else {
    EachIndex(tasks, threads, channel);
  }
  arrays.clear();
  if (fit) {
    for (ChannelResult& r : res.channels) {
      r.reading = std::move(read.channels[static_cast<size_t>(r.index)]);
      if (r.probed && r.reading->kind == readings::ChannelKind::kTones) ApplyFit(r);
    }
  }
  return res;
}

std::string MarkerStatusText(int32_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "no frames";
    case 2: return "no marker channel";
    case 3: return "more than one channel of type 3";
    case 5: return "10000 marks: the window holds too many revolutions";
    case 6: return "no mark found";
    case 7: return "only one mark found";
    case 9: return "the marker swing is below --min-swing";
    default: return "status " + std::to_string(status);
  }
}

}  // namespace zelmor::readings
