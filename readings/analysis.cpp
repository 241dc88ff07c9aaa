// The readings of one block: each channel calibrated, read by the fit or the counter, and written as JSON.
#include "readings/analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "library/host_contract.h"
#include "readings/buffers.h"
#include "readings/channel_threads.h"
#include "readings/tones_kernels.h"

namespace zelmor::readings {
namespace {

using nlohmann::ordered_json;

// An invalid or non-finite reading becomes JSON null, so a reader can tell a missing value from a
// measured zero.
ordered_json Num(const Value& v) {
  if (!v.valid || !std::isfinite(v.value)) return nullptr;
  return v.value;
}

// For plain doubles, which carry no validity mark; NaN and infinities have no JSON number and
// become null.
ordered_json Real(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Orders of the fundamental for rows given in Hz: the first row is the
// fundamental, the others the nearest whole multiple of it (a row that is
// no multiple of 2 or more is left out; its frequency is still listed).
std::vector<int> OrdersOfRows(const std::vector<double>& rows) {
  std::vector<int> orders;
  // Written as a negated comparison so that a NaN first row is refused along with zero and
  // negative ones before it is used as a divisor.
  if (rows.empty() || !(rows[0] > 0.0)) return orders;
  for (size_t i = 1; i < rows.size(); ++i) {
    // With rows 50, 100, 149 and 320 Hz the ratios 2, 2.98 and 6.4 round to orders 2, 3 and 6.
    const long k = std::lround(rows[i] / rows[0]);
    // A ratio that rounds to 0 or 1 would repeat the fundamental or name no harmonic.
    if (k < 2 || k > kMaxOrder) continue;
    bool seen = false;
    // Two rows can round to the same order: 100 and 110 Hz over 50 Hz both give 2, and it is kept
    // once, at its first place.
    for (int o : orders) seen |= o == k;
    if (!seen && static_cast<int>(orders.size()) < kMaxHarmonicRows) orders.push_back(static_cast<int>(k));
  }
  return orders;
}

// Levels that were read from clipped samples are not readings of the signal.
void MarkClipped(ToneReading& t) {
  // The numbers stay in place and just lose their validity, which makes Num write null for them.
  // Frequency, phase and offset are not touched here.
  for (Value* v : {&t.amplitude, &t.amplitude_dbfs, &t.thd_percent, &t.snr_db, &t.sinad_db, &t.enob_bits,
                   &t.sfdr_db})
    v->valid = false;
  for (HarmonicRow& h : t.harmonics) h.amplitude.valid = false;
  t.flags.clipped = true;
}

// One tone channel's samples as the fit takes them: calibrated, in double
// precision, with the samples at or beyond full scale counted on the way.
struct ToneInput {
  Doubles x;
  int64_t at_full_scale = 0, beyond_full_scale = 0;
};

// Frames of a channel readied by one task: a long channel's pieces run on
// the readings' pool when it is free (the first channel, which the fit
// waits for), each sample and each count alone, so the pieces give what one
// pass gives.
constexpr int64_t kPreparePiece = int64_t{1} << 16;

// Sample i of the channel is base[i * step]. The calibrated samples go to in.x, while the
// full-scale tests read the raw samples again, because level and clip_level are in the file's
// units and not in the channel's.
template <typename Sample>
void PrepareTones(const Sample* base, int64_t frames, int64_t step, bool calibrated, const ChannelSetup& s,
                  const FullScale& fs, ToneInput& in) {
  in.x.resize(static_cast<size_t>(frames));
  double* x = in.x.data();
  auto raw = [&](int64_t i) { return static_cast<double>(base[i * step]); };
  // Rounds up, so a short last piece is still covered: 100000 frames make two pieces, of 65536 and
  // 34464. Zero frames make none, and both counts end at 0.
  const int64_t pieces = (frames + kPreparePiece - 1) / kPreparePiece;
  // One counter per piece, so that tasks running side by side do not write the same element; the
  // sums are taken after they have finished.
  std::vector<int64_t> at(static_cast<size_t>(pieces), 0), beyond(static_cast<size_t>(pieces), 0);
  kernels::ParallelFor(pieces, [&](int64_t p) {
    const int64_t f0 = p * kPreparePiece, f1 = std::min(frames, f0 + kPreparePiece);
    if (calibrated) {
      // The offset is in raw units and comes off before the division: raw 1200 with offset 200 and
      // scale 10 gives 100. ParseOptions refuses a scale of zero.
      for (int64_t f = f0; f < f1; ++f) x[f] = (raw(f) - s.offset) / s.scale;
    } else {
      for (int64_t f = f0; f < f1; ++f) x[f] = raw(f);
    }
    if (fs.float_samples && fs.level > 0.0) {
      // A float file may hold values past 1.0, but whatever wrote it clipped when
      // it held a run of samples at exactly ±1.0; one sample there is a peak.
      for (int64_t i = f0; i < f1; ++i) {
        const double v = raw(i);
        if (!std::isfinite(v)) continue;
        if (std::fabs(v) > fs.level) ++beyond[p];
        // The neighbours are looked up against the whole channel, not the piece, so a run that
        // straddles a piece border is counted as one pass would count it. Reading over the border
        // is harmless because the source is not written.
        const bool held = (i > 0 && raw(i - 1) == v) || (i + 1 < frames && raw(i + 1) == v);
        // Compares with a relative tolerance of 1e-7, so a full-scale value that is off in its
        // last bits still counts.
        if (held && std::fabs(std::fabs(v) - fs.level) <= 1e-7 * fs.level) ++at[p];
      }
    } else if (!fs.float_samples && fs.clip_level > 0.0) {
      // Either end of the codes; counted without a branch, so the pass keeps pace with the copy.
      const double top = fs.clip_level * (1.0 - 1e-6), bottom = -fs.level * (1.0 - 1e-6);
      int64_t n = 0;
      for (int64_t i = f0; i < f1; ++i) {
        const double v = raw(i);
        // The bitwise operators evaluate all the tests without a jump. A NaN fails both
        // comparisons, and isfinite keeps infinities out of the count.
        n += static_cast<int64_t>(std::isfinite(v) & ((v >= top) | (v <= bottom)));
      }
      at[p] = n;
    }
  });
  in.at_full_scale = in.beyond_full_scale = 0;
  for (int64_t p = 0; p < pieces; ++p) in.at_full_scale += at[p], in.beyond_full_scale += beyond[p];
}

// Turns the channel's setup into fit options, runs the fit on the prepared samples and adds what
// the fit cannot know: the level against full scale and the clipping. Rows in Hz take precedence
// over listed orders, and these over a highest order.
void FitTones(const ToneInput& in, double rate, const ChannelSetup& s, const BlockOptions& o, ChannelReading& c) {
  ToneOptions t;
  t.tolerance = o.tolerance;
  t.remove_dc = o.remove_dc;
  t.fundamental = s.fundamental;
  if (!s.harmonics.empty()) {
    c.row_frequencies = s.harmonics;
    // A fundamental given on its own wins over the first row, though the orders below are still
    // worked out from the rows.
    if (!t.fundamental) t.fundamental = s.harmonics[0];
    t.orders = OrdersOfRows(s.harmonics);
    // A lone row, or rows that match no multiple, leave the list empty; the highest order is then
    // set to 1 instead of staying at its default.
    if (t.orders.empty()) t.highest_order = 1;
  } else if (!s.orders.empty()) {
    t.orders = s.orders;
  } else {
    t.highest_order = s.highest_order;
  }
  // A fundamental at or above half the sample rate is dropped, as is a NaN, and the fit runs
  // without one: at 48000 samples per second 23999 Hz is kept and 24000 Hz is not.
  if (t.fundamental && !(*t.fundamental < 0.5 * rate)) t.fundamental.reset();
  const FullScale& fs = o.full_scale;
  // Stored before the fit, so the counts are there even when the fit returns a failure status.
  c.at_full_scale = in.at_full_scale;
  c.beyond_full_scale = in.beyond_full_scale;
  c.status = ReadTones(in.x.data(), static_cast<int64_t>(in.x.size()), rate, t, &c.tones);
  if (c.status != Status::kOk) return;
  if (fs.level > 0.0) {
    // dBFS against the file's full scale, through the calibration.
    const double level = fs.level / std::fabs(s.scale);
    // Only the scale enters the level, since an offset does not change an amplitude. Full scale
    // 32768 with scale 2 is 16384 units, so an amplitude of 8192 reads about -6.02 dBFS. A zero
    // amplitude gives minus infinity, which is written as null.
    c.tones.amplitude_dbfs = {20.0 * std::log10(c.tones.amplitude.value / level), c.tones.amplitude.valid};
  }
  c.tones.clipped_count = c.at_full_scale;
  // Samples beyond full scale do not invalidate the reading by themselves; FlagNames reports them
  // separately.
  if (c.at_full_scale > 0) MarkClipped(c.tones);
}

// Counts on the raw samples, without the calibration. Anything that is not a marker is read as an
// impeller here, so the caller has to keep other kinds out.
template <typename Sample>
void CountPulses(const Sample* base, int64_t frames, int64_t step, double rate, const ChannelSetup& s,
                 const BlockOptions& o, std::vector<float>& narrow, ChannelReading& c) {
  CountOptions count{o.edge, o.min_swing};
  ChannelView view;
  if constexpr (std::is_same_v<Sample, float>) {
    // Float samples are viewed in place with their stride; other types are first copied to narrow
    // as floats.
    view = {base, frames, step};
  } else {
    narrow.resize(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) narrow[f] = static_cast<float>(base[f * step]);
    // The view points into narrow, so the buffer must not be resized or reused until the count
    // below is done.
    view = {narrow.data(), frames, 1};
  }
  if (c.kind == ChannelKind::kMarker) {
    c.marker = ReadMarker(view, rate, count);
  } else {
    c.impeller = ReadImpeller(view, rate, {s.impeller_slope, s.impeller_intercept}, count);
  }
}

// From this length on a tone fit spreads over the readings' own pool and
// keeps its arrays on its thread for the next: long channels are fitted one
// after another on the calling thread, which is faster than side by side and
// needs one fit's arrays, not one per channel.
constexpr int64_t kPooledFitFrames = int64_t{1} << 18;

// Sample f of channel ci is data[ci * channel_step + f * frame_step]. With three interleaved
// channels (steps 1 and 3) frame 5 of channel 2 is element 17; with 1000 planar frames (steps 1000
// and 1) it is element 2005. Short blocks share the channels among workers; long ones fit them in
// turn on the calling thread.
template <typename Sample>
BlockReading Read(const Sample* data, int64_t frames, int64_t channel_step, int64_t frame_step, double rate,
                  const std::vector<ChannelSetup>& setups, const BlockOptions& o) {
  BlockReading r;
  r.rate = rate;
  r.frames = frames;
  const int64_t count = static_cast<int64_t>(setups.size());
  // Sized once before any thread starts, so references to its elements stay valid and each
  // channel's result can be written without a lock.
  r.channels.resize(setups.size());
  // Filled completely before the threads start and then only read. Elements of a vector<bool>
  // share storage, so writing them from several threads would be a data race.
  std::vector<bool> calibrated(setups.size());
  for (size_t ci = 0; ci < setups.size(); ++ci) {
    ChannelReading& c = r.channels[ci];
    c.index = static_cast<int>(ci);
    c.kind = KindOfType(setups[ci].type);
    calibrated[ci] = host::IsCalibrated(setups[ci].type) && c.kind == ChannelKind::kTones;
    // A unit given in the setup counts only where the calibration is applied; raw readings are
    // labelled "su".
    c.unit = calibrated[ci] && !setups[ci].unit.empty() ? setups[ci].unit : "su";
  }
  auto base = [&](int64_t ci) { return data + ci * channel_step; };
  auto prepare = [&](int64_t ci, ToneInput& in) {
    PrepareTones(base(ci), frames, frame_step, calibrated[static_cast<size_t>(ci)], setups[static_cast<size_t>(ci)],
                 o.full_scale, in);
  };
  auto count_pulses = [&](int64_t ci, std::vector<float>& narrow) {
    ChannelReading& c = r.channels[static_cast<size_t>(ci)];
    // Channels of kind kNone fall through, and their results keep the defaults.
    if (c.kind == ChannelKind::kMarker || c.kind == ChannelKind::kImpeller) {
      CountPulses(base(ci), frames, frame_step, rate, setups[static_cast<size_t>(ci)], o, narrow, c);
    }
  };
  const int threads = ThreadsForFrames(frames);
  if (frames < kPooledFitFrames || threads <= 1) {
    // Each channel whole by one worker, with the worker's arrays.
    const size_t workers = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(threads, count)));
    std::vector<ToneInput> inputs(workers);
    std::vector<std::vector<float>> narrow(workers);
    EachIndex(count, threads, [&](int64_t ci, int w) {
      ChannelReading& c = r.channels[static_cast<size_t>(ci)];
      if (c.kind == ChannelKind::kTones) {
        prepare(ci, inputs[static_cast<size_t>(w)]);
        FitTones(inputs[static_cast<size_t>(w)], rate, setups[static_cast<size_t>(ci)], o, c);
      } else {
        count_pulses(ci, narrow[static_cast<size_t>(w)]);
      }
    });
    return r;
  }
  // Long channels: the fits one after another on this thread while a helper
  // counts the pulse channels and readies each tone channel's samples, one
  // ahead of the fit (two channels' samples in hand at most).
  std::vector<int64_t> tones;
  for (int64_t ci = 0; ci < count; ++ci) {
    if (r.channels[static_cast<size_t>(ci)].kind == ChannelKind::kTones) tones.push_back(ci);
  }
  constexpr size_t kInHand = 2;
  std::array<ToneInput, kInHand> inputs;
  // Both counters, stop and helper_failure are shared between the threads and guarded by lock
  // while the helper runs; changed is notified after each update.
  size_t prepared = 0, fitted = 0;  // tone channels readied, and fitted, so far
  bool stop = false;
  std::mutex lock;
  std::condition_variable changed;
  std::exception_ptr helper_failure;
  // Walks the channels in order, so the k-th tone channel it prepares is tones[k], the one the
  // fitting loop expects in slot k % kInHand.
  auto helper = [&] {
    std::vector<float> narrow;
    try {
      for (int64_t ci = 0; ci < count; ++ci) {
        if (r.channels[static_cast<size_t>(ci)].kind != ChannelKind::kTones) {
          count_pulses(ci, narrow);
          continue;
        }
        size_t k = 0;
        {
          std::unique_lock<std::mutex> hold(lock);
          k = prepared;
          // A slot may be refilled once its earlier fit is done. Tone channels 0 and 1 are
          // prepared at once; channel 2 reuses slot 0 and waits until fitted reaches 1.
          changed.wait(hold, [&] { return stop || k < fitted + kInHand; });
          if (stop) return;
        }
        // Runs without the lock, so the fitting thread can go on meanwhile. The slot is this
        // thread's alone until prepared is raised below.
        prepare(ci, inputs[k % kInHand]);
        std::lock_guard<std::mutex> hold(lock);
        ++prepared;
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock);
      helper_failure = std::current_exception();
      stop = true;
      changed.notify_all();
    }
  };
  // Lives until this function returns, and so outlasts the helper thread, which is joined before
  // that.
  const HelperClaim claim(1);
  std::thread helper_thread;
  if (claim.count() == 1) {
    try {
      // If the system cannot start a thread, helper_thread stays unjoinable and the sequential
      // path below does the whole block.
      helper_thread = std::thread(helper);
    } catch (const std::system_error&) {
    }
  }
  if (!helper_thread.joinable()) {
    // No helper to be had: each channel in order on this thread.
    std::vector<float> narrow;
    for (int64_t ci = 0; ci < count; ++ci) {
      ChannelReading& c = r.channels[static_cast<size_t>(ci)];
      if (c.kind != ChannelKind::kTones) {
        count_pulses(ci, narrow);
        continue;
      }
      // One slot is enough here, because each fit ends before the next channel is prepared.
      prepare(ci, inputs[0]);
      FitTones(inputs[0], rate, setups[static_cast<size_t>(ci)], o, c);
    }
    return r;
  }
  {
    // However the fits end, the helper stops and is joined before the
    // arrays it fills go.
    struct StopHelper {
      std::mutex& lock;
      std::condition_variable& changed;
      bool& stop;
      std::thread& helper;
      // Also runs when a fit throws; destroying a joinable std::thread would end the process. The
      // lock is released before the join, since the helper needs it to see stop. The helper tests
      // stop only at tone channels, so after a normal end it still finishes the pulse channels
      // that follow the last tone.
      ~StopHelper() {
        {
          std::lock_guard<std::mutex> hold(lock);
          stop = true;
          changed.notify_all();
        }
        helper.join();
      }
    } stop_helper{lock, changed, stop, helper_thread};
    for (size_t k = 0; k < tones.size(); ++k) {
      {
        std::unique_lock<std::mutex> hold(lock);
        // A channel that is already prepared is still fitted after a helper failure; the loop
        // breaks at the first one that is not.
        changed.wait(hold, [&] { return prepared > k || helper_failure; });
        if (prepared <= k) break;
      }
      const int64_t ci = tones[k];
      FitTones(inputs[k % kInHand], rate, setups[static_cast<size_t>(ci)], o, r.channels[static_cast<size_t>(ci)]);
      std::lock_guard<std::mutex> hold(lock);
      // Frees the slot for the helper, so it must come after the fit has finished reading the
      // samples.
      ++fitted;
      changed.notify_all();
    }
  }
  // Read without the lock, which is sound because the enclosed block above has already joined the
  // helper.
  if (helper_failure) std::rethrow_exception(helper_failure);
  return r;
}

// The per_minute argument is the key under which the rates are stored, "rpm" for a marker. Without
// a successful count all five rates are null, while the number of edges is still written.
ordered_json CountJson(const PulseCount& p, const Rates& rates, const char* per_minute) {
  const bool ok = p.reason == CountReason::kCounted;
  ordered_json j;
  j["counted"] = ok;
  j["reason"] = ok ? ordered_json(nullptr) : ordered_json(CountReasonText(p.reason));
  j["edge"] = p.edge == Edge::kFalling ? "falling" : "rising";
  j["edges"] = p.count;
  // The two levels depend on their own reason, not on the count's, so they can be present although
  // the count was refused.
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

// The level passes through unchanged; the format decides whether samples are floats and, for
// integer codes, where the positive end lies. An unknown format gives nullopt.
std::optional<FullScale> FullScaleOf(const std::string& format, double level) {
  FullScale fs;
  fs.level = level;
  if (format.rfind("float", 0) == 0) {
    fs.float_samples = true;
    return fs;
  }
  int bits = 0;
  // Takes the bit count from either spelling, "PCM 16-bit" or "int16".
  if (sscanf(format.c_str(), "PCM %d-bit", &bits) != 1 && sscanf(format.c_str(), "int%d", &bits) != 1) {
    return std::nullopt;
  }
  // Two's-complement codes reach one step less on the positive side: 16 bits give 32768 codes, so
  // level 1.0 has its clip level at 32767/32768, about 0.99997.
  const double codes = std::ldexp(1.0, bits - 1);
  fs.clip_level = level * (codes - 1.0) / codes;
  return fs;
}

// Decides which reader a channel gets. Types outside the marker, impeller and probed ones, such as
// 2, become kNone and are listed without a reading.
ChannelKind KindOfType(int32_t type) {
  if (type == host::kTypeMarker) return ChannelKind::kMarker;
  if (type == host::kTypeImpeller) return ChannelKind::kImpeller;
  if (host::IsProbedType(type)) return ChannelKind::kTones;
  return ChannelKind::kNone;
}

// The number of setups is also the interleave width, so there must be one for every channel in the
// data, including those that are not to be read.
BlockReading ReadBlock(const float* interleaved, int64_t frames, double rate,
                       const std::vector<ChannelSetup>& setups, const BlockOptions& options) {
  const int64_t width = static_cast<int64_t>(setups.size());
  return Read(interleaved, frames, 1, width, rate, setups, options);
}

// Each channel's frames lie together, one channel after another, so the channel step is the frame
// count.
BlockReading ReadBlockPlanar(const double* planar, int64_t frames, double rate,
                             const std::vector<ChannelSetup>& setups, const BlockOptions& options) {
  return Read(planar, frames, frames, 1, rate, setups, options);
}

std::vector<std::string> FlagNames(const ChannelReading& c) {
  std::vector<std::string> f;
  if (c.kind == ChannelKind::kTones) {
    if (c.status != Status::kOk) {
      // The tone flags and counts say nothing when the fit was refused, so the status is the only
      // flag.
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
    // Without a tone there was nothing to settle on, so only "no tone" is reported.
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
  // Channels are numbered from 1 in the output and from 0 inside.
  j["channel"] = c.index + 1;
  j["unit"] = c.unit;
  j["flags"] = FlagNames(c);
  if (c.kind == ChannelKind::kTones) {
    j["kind"] = "tones";
    // A refused fit ends the object here: the status stands in place of all the reading keys.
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
    // Lists the rows as they were asked for, including those OrdersOfRows left out, so they can be
    // compared with the harmonics above.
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

  // Keeps the first fault only; later ones do not overwrite it, and reading goes on with fallback
  // values until ParseOptions looks at error.
  bool Fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
  double Real(const ordered_json& j, const char* key, double fallback) {
    // A null counts as not given, unlike in Flag and List, where it is a fault.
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
      // A list of integers refuses 2.0 as well, because the parser stores it as a real number.
      if (!v.is_number() || (std::is_integral_v<T> && !v.is_number_integer()))
        return Fail(std::string("\"") + key + "\" holds something that is not a number"), out;
      out.push_back(v.get<T>());
    }
    return out;
  }
};

}  // namespace

// Returns an empty text on success, else the fault. Both outputs are assigned only at the very
// end, so a refused text leaves the caller's values as they were.
std::string ParseOptions(const std::string& text, int channel_count, std::vector<ChannelSetup>* setups,
                         BlockOptions* options) {
  // With exceptions switched off the parser returns a discarded value for bad JSON. An empty text
  // acts as an empty object and gives default setups for every channel.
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
  // "auto" or a missing edge leaves the default of BlockOptions in place.
  if (edge == "rising") o.edge = Edge::kRising;
  else if (edge == "falling") o.edge = Edge::kFalling;
  else if (!edge.empty() && edge != "auto") in.Fail("\"edge\" is not auto, rising or falling");
  std::vector<ChannelSetup> s(static_cast<size_t>(std::max(channel_count, 0)));
  if (j.contains("channels")) {
    const ordered_json& list = j["channels"];
    // A list of another length could not be matched to the channels, so it is refused rather than
    // padded or cut.
    if (!list.is_array() || static_cast<int>(list.size()) != channel_count)
      return "\"channels\" does not list one entry per channel";
    for (size_t i = 0; i < list.size(); ++i) {
      const ordered_json& c = list[i];
      if (!c.is_object()) return "\"channels\" holds an entry that is not an object";
      ChannelSetup& d = s[i];
      d.type = static_cast<int32_t>(in.Real(c, "type", d.type));
      d.scale = in.Real(c, "scale", d.scale);
      // The samples are divided by the scale and the full-scale level by its magnitude, so zero,
      // NaN and infinity are refused here.
      if (!(std::isfinite(d.scale) && d.scale != 0.0)) in.Fail("\"scale\" is zero or not finite");
      d.offset = in.Real(c, "offset", d.offset);
      d.unit = in.Text(c, "unit");
      // The fundamental stays unset when absent or null, which FitTones treats differently from a
      // given number.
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
