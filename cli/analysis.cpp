/*
 * Turns one block of interleaved samples and its channel settings into a single result: signal
 * statistics, spectrum, harmonic rows, marker marks and impeller rates. The analysis fills
 * per-channel arrays from the configuration, runs statistics and then the spectrum channel by
 * channel, and afterwards makes at most one marker call and one impeller call across the channels.
 * The heavy work is done by library calls, and the code here lays out their arrays, presets values
 * that reveal an unset output, and decides which outputs are kept. A refused FFT throws, while the
 * status of the other steps that return one is stored in the result. A separate function turns a
 * window in seconds into the frame range to load.
 */
#include "analysis.h"

#include <array>
#include <algorithm>
#include <cmath>

#include "cli_error.h"
#include "zelmor.h"

namespace zelmor::cli {
namespace {

// The longest transform taken: enough lines for any plot or probe, and three
// float64 arrays of it stay well within memory.
constexpr int32_t kMaxFftPoints = 1 << 22;
// Room the marker export needs for its marks.
constexpr int32_t kMarkRoom = 10000;

// Indexed by channel number, so a configuration may name at most 32 channels; the index is not
// checked on access.
template <typename T>
using PerChannel = std::array<T, 32>;

// Shared by the library calls of one analysis. Analyze fills the input arrays for the configured
// channels first; the zero initialisation leaves the other slots switched off.
struct HostArrays {
  PerChannel<int32_t> on{}, type{}, range{};
  PerChannel<float> calib_scale{}, calib_offset{};
  // Outputs of the statistics call. Statistics copies slot c into the channel's result right after
  // its call, so nothing later depends on what these hold.
  PerChannel<float> first{}, last{}, max{}, peak{}, min{}, dc{}, mean{}, rms{};
};

// Doubles p while the next power still fits n, and stops at kMaxFftPoints. 48000 frames give
// 32768; an n below 2 gives 1, so the result can be divided by.
int32_t LargestPowerOfTwoAtMost(int64_t n) {
  int32_t p = 1;
  while (p <= kMaxFftPoints / 2 && static_cast<int64_t>(p) * 2 <= n) p *= 2;
  return p;
}

// Types for which Spectrum keeps the fundamental's amplitude, the harmonic rows and the
// distortion; for others it returns before filling them.
bool ProbedType(int32_t type) {
  return type == 0 || type == 1 || type == 5 || type == 14 || type == 15;
}

void Statistics(const SampleBlock& block, const AnalysisConfig& cfg, HostArrays& a,
                ChannelResult& r) {
  const int c = r.index;
  uint8_t overload = 0;
  // The length passed is the sample count over the interleaved channels, not the frame count.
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
}

// Expected rows: the listed frequencies, or whole multiples of the
// fundamental; rows at or above the highest line are left out.
std::vector<double> ExpectedRows(const ChannelConfig& ch, int orders, double fundamental,
                                 double top) {
  std::vector<double> rows;
  // A list in the configuration replaces the multiples, and orders is then ignored. Without one, a
  // fundamental of 10000 Hz, 5 orders and a top of 24000 Hz give 10000 and 20000.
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

void Spectrum(const SampleBlock& block, const AnalysisConfig& cfg, AnalysisResult& res,
              const HostArrays& a, ChannelResult& r) {
  const int c = r.index;
  const int32_t n = res.fft_points;
  const int width = block.info.channels;
  std::vector<double> re(n), im(n, 0.0);
  // Picks channel c out of the interleaved frames. The transform covers just the first n frames of
  // the window, whereas the statistics cover the whole block.
  for (int32_t k = 0; k < n; ++k) re[k] = block.samples[static_cast<size_t>(k) * width + c];
  if (FFT(re.data(), im.data(), n, 1) != 0) throw CliError("the library refused an FFT of " + std::to_string(n) + " points");

  const int32_t h = res.line_count;
  r.spectrum.assign(std::max<int32_t>(h, 1), 0.0);
  double max_amplitude = 0.0, dc_level = 0.0;
  // NAN and INT32_MIN mark "not set": if the library leaves them in place, the result's peak
  // fields are not assigned.
  float peak_frequency = NAN;
  int32_t peak_phase = INT32_MIN;
  // Amplitudes in the channel's physical unit, like its statistics; impeller
  // channels stay in sample units there, so they do here.
  const float divisor = r.config.type == 12 ? 1.0f : r.config.calib_scale;
  r.spectrum_status = AccountSpectr(re.data(), im.data(), r.spectrum.data(), n, divisor,
                                    r.config.type, &max_amplitude, &peak_frequency, &peak_phase, n,
                                    &dc_level, res.frequency_step);
  r.max_amplitude = max_amplitude;
  r.dc_level = dc_level;
  if (!std::isnan(peak_frequency)) r.peak_frequency = peak_frequency;
  if (peak_phase != INT32_MIN) r.peak_phase = peak_phase;

  r.probed = ProbedType(r.config.type);
  // A configured fundamental wins, then the spectrum's peak, then 0. The peak must therefore be
  // stored before this line.
  r.fundamental = r.config.fundamental ? *r.config.fundamental : r.peak_frequency.value_or(0.0);
  // Half the sample rate: with 32768 points at 48000 Hz, 16384 lines of 1.46484375 Hz reach 24000
  // Hz.
  const double top = h * res.frequency_step;
  const std::vector<double> rows = ExpectedRows(r.config, cfg.orders, r.fundamental, top);
  const int32_t rows_n = static_cast<int32_t>(rows.size());

  // The expected frequencies have 32 entries per row and the found ones 33;
  // both arrays get room for every element either layout can name.
  const size_t room = 33 * static_cast<size_t>(rows_n + 1) + 32;
  std::vector<float> expected(room, -1.0f), found(room, NAN);
  // The two strides differ: for channel 3, row 2 is expected[67] (3 + 32 * 2) but found[69] (3 +
  // 33 * 2).
  for (int32_t k = 0; k < rows_n; ++k) expected[c + 32 * static_cast<size_t>(k)] = static_cast<float>(rows[k]);
  std::vector<float> amplitudes(rows_n + 1, 0.0f);
  std::vector<int32_t> phases(rows_n + 1, 0);
  // Needs the spectrum and the transformed re and im from the calls above, so it cannot move
  // before them.
  AccountProbe(rows_n, c, h, amplitudes.data(), phases.data(), expected.data(), found.data(),
               a.type.data(), 0, r.fundamental, res.frequency_step, r.spectrum.data(), re.data(),
               im.data());
  if (!r.probed) return;

  // Entry 0 holds the fundamental's line before row 0 may raise it; the
  // probe of the fundamental alone is the one with no rows.
  {
    std::vector<float> amp0(1, 0.0f);
    std::vector<int32_t> ph0(1, 0);
    std::vector<float> exp0(room, -1.0f), found0(room, NAN);
    AccountProbe(0, c, h, amp0.data(), ph0.data(), exp0.data(), found0.data(), a.type.data(), 0,
                 r.fundamental, res.frequency_step, r.spectrum.data(), re.data(), im.data());
    r.fundamental_amplitude = amp0[0];
    if (amp0[0] > 1.0f) r.fundamental_phase = ph0[0];
  }
  for (int32_t k = 0; k < rows_n; ++k) {
    HarmonicRow row;
    row.expected = rows[k];
    row.amplitude = amplitudes[k];
    // A row with an amplitude of 1.0 or less still appears, with its expected frequency and
    // amplitude, but without a found frequency or phase.
    if (amplitudes[k] > 1.0f) {
      row.found = found[c + 33 * static_cast<size_t>(k)];
      row.phase = phases[k];
    }
    r.harmonics.push_back(row);
  }
  // Distortion: the rows after the first against the first, which is the
  // fundamental itself when the rows are its multiples.
  if (!r.harmonics.empty() && r.harmonics[0].amplitude > 0.0) {
    // Root of the summed squares over the first row: amplitudes 100, 3 and 4 give sqrt(9 + 16) /
    // 100, or 5 percent. With no rows, or a first row of 0, the percentage is left unset.
    double sum = 0.0;
    for (size_t k = 1; k < r.harmonics.size(); ++k) sum += r.harmonics[k].amplitude * r.harmonics[k].amplitude;
    r.thd_percent = std::sqrt(sum) / r.harmonics[0].amplitude * 100.0;
  }
}

void Marker(const SampleBlock& block, const AnalysisConfig& cfg, const HostArrays& a,
            AnalysisResult& res) {
  PerChannel<int32_t> marker_flags;
  marker_flags.fill(1);
  std::vector<double> rates(kMarkRoom, 0.0);
  std::vector<int32_t> marks(kMarkRoom, 0);
  MarkerResult m;
  uint8_t polarity = 0;
  double first_rate = 0, last_rate = 0;
  const int32_t frames = static_cast<int32_t>(block.frames);
  // The range is given as first and last frame, both included, hence frames - 1.
  m.status = Otmetchick(1, rates.data(), &m.mark_count, cfg.dead_zone, marks.data(), &polarity,
                        &m.threshold, cfg.min_swing, 0, frames - 1,
                        static_cast<int32_t>(block.samples.size()), block.samples.data(), 1,
                        block.info.channels, a.on.data(), &first_rate, &last_rate, &m.first_percent,
                        &m.last_percent, marker_flags.data(), a.type.data(),
                        static_cast<double>(block.info.rate), cfg.nominal_rate);
  m.rising = polarity == 1;
  m.first_rate = first_rate;
  m.last_rate = last_rate;
  // Named only when it is the one channel of type 3 (status 3 means several).
  if (m.status != 2 && m.status != 3) {
    for (const ChannelResult& r : res.channels) {
      if (r.config.type == 3) m.channel = r.index;
    }
  }
  if (m.status == 0) {
    // Marks bound intervals, so 5 marks give 4 rates. The count is held to the room in the array,
    // and the lower bound of 0 covers a count of no marks.
    const int32_t count = std::min(m.mark_count, kMarkRoom);
    m.interval_rates.assign(rates.begin(), rates.begin() + std::max(count - 1, 0));
  }
  res.marker = m;
}

void Impellers(const SampleBlock& block, const AnalysisConfig& cfg, const HostArrays& a,
               AnalysisResult& res) {
  PerChannel<int32_t> flags;
  flags.fill(1);
  PerChannel<float> slope{}, intercept{}, given{}, rate{}, value{};
  PerChannel<int32_t> crossings{};
  for (const ChannelResult& r : res.channels) {
    slope[r.index] = r.config.impeller_slope;
    intercept[r.index] = r.config.impeller_intercept;
  }
  // The flag depends on arm_level alone; count_threshold is passed on either way, as 0 when
  // absent.
  const bool compute = !cfg.arm_level.has_value();
  const int32_t status = Vertuschka(
      a.on.data(), flags.data(), flags.data(), a.type.data(), slope.data(), intercept.data(),
      static_cast<double>(block.info.rate), 0, given.data(), compute ? 1 : 0,
      cfg.count_threshold.value_or(0), cfg.arm_level.value_or(0), crossings.data(), rate.data(),
      value.data(), static_cast<int32_t>(block.samples.size()), block.samples.data(),
      block.info.channels, 0.0, 100.0);
  res.impeller_status = status;
  for (ChannelResult& r : res.channels) {
    if (r.config.type != 12) continue;
    // The crossings are kept whatever the status, while the rate and value are taken just on
    // status 0.
    r.crossings = crossings[r.index];
    if (status == 0) {
      r.pulse_rate = rate[r.index];
      r.impeller_value = value[r.index];
    }
  }
}

}  // namespace

// Returns a half-open range, first frame included and last excluded: 0.5 to 1.5 s at 48000 Hz is
// {24000, 72000}. Without window settings it is the whole recording.
std::pair<int64_t, int64_t> WindowFrames(const WavInfo& info, const AnalysisConfig& cfg) {
  const double duration = static_cast<double>(info.frames) / info.rate;
  const double start = cfg.window_start.value_or(0.0);
  const double end = cfg.window_end.value_or(duration);
  // The negated comparisons also refuse NaN, and an empty recording fails because its end is not
  // above 0. The end may overshoot by half a frame, which absorbs rounding in a typed duration;
  // the clamp below keeps the frame number inside the recording.
  if (!(start >= 0.0) || !(end > start) || end > duration + 0.5 / info.rate) {
    char text[160];
    snprintf(text, sizeof text, "--window: %g to %g s does not lie inside the recording (0 to %.6g s)",
             start, end, duration);
    throw CliError(text);
  }
  const int64_t a = std::llround(start * info.rate);
  const int64_t b = std::min<int64_t>(std::llround(end * info.rate), info.frames);
  if (b - a < 4) throw CliError("--window: holds fewer than 4 frames");
  return {a, b};
}

// Expects at most 32 configured channels, none beyond the width of the block, since the channel
// index is used directly in the samples.
AnalysisResult Analyze(const SampleBlock& block, const AnalysisConfig& cfg) {
  AnalysisResult res;
  res.info = block.info;
  res.config = cfg;
  res.window_start = block.first_frame;
  res.window_end = block.first_frame + block.frames;
  res.fft_points = LargestPowerOfTwoAtMost(block.frames);
  res.frequency_step = static_cast<double>(block.info.rate) / res.fft_points;
  res.line_count = res.fft_points / 2;

  HostArrays a;
  // Filled for all configured channels before the first library call, because the calls receive
  // whole arrays rather than one channel's slot.
  for (size_t c = 0; c < cfg.channels.size(); ++c) {
    a.on[c] = 1;
    a.type[c] = cfg.channels[c].type;
    a.range[c] = cfg.channels[c].range;
    a.calib_scale[c] = cfg.channels[c].calib_scale;
    a.calib_offset[c] = cfg.channels[c].calib_offset;
  }
  bool any_marker = false, any_impeller = false;
  for (size_t c = 0; c < cfg.channels.size(); ++c) {
    ChannelResult r;
    r.index = static_cast<int>(c);
    r.config = cfg.channels[c];
    Statistics(block, cfg, a, r);
    Spectrum(block, cfg, res, a, r);
    any_marker |= r.config.type == 3;
    any_impeller |= r.config.type == 12;
    res.channels.push_back(std::move(r));
  }
  // These two run after the loop because they walk res.channels, which is complete only then.
  if (any_marker) Marker(block, cfg, a, res);
  if (any_impeller) Impellers(block, cfg, a, res);
  return res;
}

std::string MarkerStatusText(int32_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "no frames";
    case 2: return "no marker channel";
    case 3: return "more than one channel of type 3";
    // The figure is kMarkRoom written out, so the two must change together.
    case 5: return "10000 marks: the window holds too many revolutions";
    case 6: return "no mark found";
    case 7: return "only one mark found";
    case 9: return "the marker swing is below --min-swing";
    // Codes without a text of their own are shown by number, such as "status 4".
    default: return "status " + std::to_string(status);
  }
}

}  // namespace zelmor::cli
