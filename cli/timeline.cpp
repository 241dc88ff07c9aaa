// The interval loop and its three printers. Rows are written as they are
// made: a table for people, CSV for spreadsheets and pandas, JSON Lines (one
// object per interval, one line each) for programs that read as they go.
#include "cli/timeline.h"

#include <malloc.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cli_error.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "library/host_contract.h"
#include "readings/channel_threads.h"

namespace zelmor::cli {
namespace {

using nlohmann::ordered_json;

// Lets whole-number readings such as pulse counts share the cell's double, with an absent reading
// staying absent instead of turning into 0.
template <typename T>
std::optional<double> Maybe(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// Nine significant digits are enough to read any float back exactly, which covers the per-channel
// statistics.
std::string Number(double v) {
  char text[40];
  snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Terminal table: short headers ("2:THD %") under a legend naming each
// channel and its unit, fixed-width columns.
std::string ShortHeader(const TimelineCell& c) {
  const std::string q = TableQuantity(c.quantity);
  return c.channel >= 0 ? std::to_string(c.channel + 1) + ":" + q : q;
}

class Printer {
 public:
  Printer(TimelineFormat format, std::ostream& out) : format_(format), out_(out) {}

  void Row(int64_t index, const std::vector<TimelineCell>& cells, const AnalysisResult& res) {
    if (format_ == TimelineFormat::kJson) return Json(index, res);
    if (index == 0) Header(cells, res);
    std::string line;
    bool first = true;
    for (const TimelineCell& c : cells) {
      if (format_ == TimelineFormat::kTable && !c.in_table) continue;
      if (format_ == TimelineFormat::kCsv) {
        line += (first ? "" : ",") + (c.text ? CsvField(*c.text) : c.value ? Number(*c.value) : std::string());
      } else {
        char cell[48];
        snprintf(cell, sizeof cell, "%*s", Width(c), c.value ? Table(*c.value).c_str() : "-");
        line += (first ? "" : "  ") + std::string(cell);
      }
      first = false;
    }
    out_ << line << "\n";
  }

 private:
  // Row and Header both take the width from here, which is what lines the columns up. "1:THD %"
  // has 7 characters and gets the minimum of 10; "1:pulses/min" has 12 and gets 12.
  static int Width(const TimelineCell& c) { return std::max<int>(10, static_cast<int>(ShortHeader(c).size())); }

  static std::string Table(double v) { return TableNumber(v); }

  void Header(const std::vector<TimelineCell>& cells, const AnalysisResult& res) {
    std::string line;
    bool first = true;
    if (format_ == TimelineFormat::kTable) {
      for (const ChannelResult& ch : res.channels) {
        out_ << ch.index + 1 << ": " << DisplayText(ch.config.name) << " (type " << ch.config.type << ", "
             << DisplayText(ChannelUnit(ch.config)) << ")\n";
      }
    }
    for (const TimelineCell& c : cells) {
      if (format_ == TimelineFormat::kTable && !c.in_table) continue;
      if (format_ == TimelineFormat::kCsv) {
        // Names reach the CSV header escaped as on a terminal: such files are
        // looked at with cat as often as they are read by programs.
        line += (first ? "" : ",") + CsvField(DisplayText(CellHeader(c)));
      } else {
        char cell[64];
        snprintf(cell, sizeof cell, "%*s", Width(c), ShortHeader(c).c_str());
        line += (first ? "" : "  ") + std::string(cell);
      }
      first = false;
    }
    out_ << line << "\n";
  }

  // A row in JSON is the report of its interval, the shape a single report has.
  void Json(int64_t index, const AnalysisResult& res) {
    out_ << IntervalJson(index, res).dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  }

  TimelineFormat format_;
  std::ostream& out_;
};

}  // namespace

std::string TableQuantity(const std::string& quantity) {
  if (quantity == "rms_minus_dc") return "rms-dc";
  if (quantity == "fundamental") return "f1 Hz";
  if (quantity == "thd") return "THD %";
  if (quantity == "pulse_rate") return "pulses/min";
  if (quantity == "last_rate") return "rpm";
  if (quantity == "start") return "start s";
  if (quantity == "end") return "end s";
  return quantity;
}

std::string TableNumber(double v) {
  char text[40];
  const double m = std::fabs(v);
  if (m != 0.0 && (m < 1e-3 || m >= 1e7)) snprintf(text, sizeof text, "%.4g", v);
  else snprintf(text, sizeof text, m >= 1000 ? "%.1f" : "%.4f", v);
  return text;
}

// Suits callers that produce results one at a time: the first call passes index 0 for the header,
// later ones count up.
void PrintTimelineRow(TimelineFormat format, int64_t index, const AnalysisResult& result, std::ostream& out) {
  Printer(format, out).Row(index, TimelineRow(result), result);
}

// Leaves out the empty parts: the interval's start becomes "start [s]", and a channel's overload,
// which has no unit, is the channel name followed by "overload".
std::string CellHeader(const TimelineCell& c) {
  std::string h = c.group.empty() ? c.quantity : c.group + " " + c.quantity;
  return c.unit.empty() ? h : h + " [" + c.unit + "]";
}

// Counts whole intervals plus a remainder of 4 frames or more. With length 1000, a window of 2500
// frames gives 3 intervals, while 2003 gives 2 and leaves the last 3 frames unread. The first test
// also keeps a length of 0 out of the division.
int64_t IntervalCount(int64_t first, int64_t end, int64_t length) {
  if (length < 1 || end <= first) return 0;
  const int64_t whole = (end - first) / length, rest = (end - first) % length;
  return whole + (rest >= 4 ? 1 : 0);
}

// Expects an index below IntervalCount, as nothing is checked here. With first 100, end 2600 and
// length 1000, index 2 gives frames 2100 to 2600, cut at the window's end.
std::pair<int64_t, int64_t> IntervalFrames(int64_t first, int64_t end, int64_t length, int64_t index) {
  const int64_t a = first + index * length;
  return {a, std::min(end, a + length)};
}

std::vector<TimelineCell> TimelineRow(const AnalysisResult& res) {
  std::vector<TimelineCell> cells;
  const double rate = res.info.rate;
  cells.push_back({-1, "", "start", "s", res.window_start / rate, true, std::nullopt});
  cells.push_back({-1, "", "end", "s", res.window_end / rate, true, std::nullopt});
  for (const ChannelResult& ch : res.channels) {
    const std::string unit = ChannelUnit(ch.config);
    const bool stats = ch.stats_status == 0;
    auto add = [&](const char* quantity, const std::string& u, std::optional<double> v, bool table = false) {
      cells.push_back({ch.index, ch.config.name, quantity, u, v, table, std::nullopt});
    };
    auto stat = [&](float v) { return stats ? std::optional<double>(v) : std::nullopt; };
    const bool impeller = ch.config.type == host::kTypeImpeller, marker = ch.config.type == host::kTypeMarker;
    add("min", unit, stat(ch.min));
    add("max", unit, stat(ch.max));
    add("peak", unit, stat(ch.peak), !impeller && !marker);
    add("mean", unit, stat(ch.mean));
    add("rms_minus_dc", unit, stat(ch.rms), !impeller && !marker);
    add("dc_offset", "sample units", stat(ch.dc_offset));
    add("overload", "", stats ? std::optional<double>(ch.overload ? 1 : 0) : std::nullopt);
    if (ch.probed) {
      add("fundamental", "Hz", ch.fundamental_valid ? std::optional<double>(ch.fundamental) : std::nullopt, true);
      add("fundamental_amplitude", unit,
          ch.fundamental_amplitude_valid ? std::optional<double>(ch.fundamental_amplitude) : std::nullopt);
      add("thd", "%", ch.thd_percent, true);
    }
    // The fit's and the counter's own measures, and their flags (";"-separated).
    if (ch.reading && ch.reading->kind == readings::ChannelKind::kTones) {
      const readings::ToneReading& t = ch.reading->tones;
      auto valid = [](const readings::Value& v) { return v.valid ? std::optional<double>(v.value) : std::nullopt; };
      add("noise_floor", unit, valid(t.noise_floor));
      add("snr", "dB", valid(t.snr_db));
      add("sinad", "dB", valid(t.sinad_db));
      add("enob", "bits", valid(t.enob_bits));
      add("sfdr", "dB", valid(t.sfdr_db));
      add("frequency_rate", "Hz/s", valid(t.frequency_rate));
    }
    if (ch.reading && ch.reading->kind == readings::ChannelKind::kImpeller) {
      const readings::ImpellerReading& m = ch.reading->impeller;
      const bool counted = m.count.reason == readings::CountReason::kCounted;
      add("mean_pulse_rate", "per minute", counted ? std::optional<double>(m.per_minute.mean) : std::nullopt);
    }
    if (ch.reading && ch.reading->kind == readings::ChannelKind::kMarker) {
      const readings::MarkerReading& m = ch.reading->marker;
      const bool counted = m.count.reason == readings::CountReason::kCounted;
      add("mean_rate", "rpm", counted ? std::optional<double>(m.rpm.mean) : std::nullopt);
    }
    if (ch.reading) {
      std::string flags;
      for (const std::string& f : readings::FlagNames(*ch.reading)) flags += (flags.empty() ? "" : ";") + f;
      cells.push_back({ch.index, ch.config.name, "flags", "", std::nullopt, false, flags});
    }
    if (impeller) {
      add("pulses", "", Maybe(ch.crossings));
      add("pulse_rate", "per minute", Maybe(ch.pulse_rate), true);
    }
  }
  bool any_marker = false;
  for (const ChannelResult& ch : res.channels) any_marker |= ch.config.type == host::kTypeMarker;
  if (any_marker) {
    const bool ok = res.marker && res.marker->status == 0;
    cells.push_back({-1, "marker", "marks", "", res.marker ? std::optional<double>(res.marker->mark_count) : std::nullopt, false, std::nullopt});
    cells.push_back({-1, "marker", "first_rate", "rpm", ok ? std::optional<double>(res.marker->first_rate) : std::nullopt, false, std::nullopt});
    cells.push_back({-1, "marker", "last_rate", "rpm", ok ? std::optional<double>(res.marker->last_rate) : std::nullopt, true, std::nullopt});
  }
  return cells;
}

namespace {

// Intervals in flight at once hold about this many samples between them
// (each interval's analysis keeps several arrays of its length): a long
// interval over many channels is read by fewer workers, so memory stays
// bounded by the interval, not by the number of cores.
constexpr double kSamplesInFlight = 8.0 * 1024 * 1024;

// One interval's row, rendered by a worker, waiting for its turn.
struct Slot {
  int64_t index = -1;
  bool ready = false;
  std::string text;
  std::exception_ptr failure;
};

std::string RenderRow(TimelineFormat format, int64_t k, const AnalysisConfig& cfg,
                      const AnalysisConfig& row_cfg, WavReader& reader, SampleBlock& block, int64_t first,
                      int64_t end, int64_t length) {
  const auto [a, b] = IntervalFrames(first, end, length, k);
  reader.Read(a, b, cfg.input_scale, block);
  const AnalysisResult res = Analyze(block, row_cfg);
  std::ostringstream text;
  Printer(format, text).Row(k, TimelineRow(res), res);
  return text.str();
}

}  // namespace

int64_t RunTimeline(const WavInfo& info, const AnalysisConfig& cfg, double seconds, TimelineFormat format,
                    std::ostream& out, int jobs) {
  if (!(seconds > 0.0) || !std::isfinite(seconds)) throw CliError("--every: must be a number of seconds above 0");
  const double frames = std::round(seconds * info.rate);
  if (frames < 4) throw CliError("--every: an interval must hold at least 4 frames (" + Number(4.0 / info.rate) + " s here)");
  if (frames * info.channels > static_cast<double>(kMaxBlockSamples)) {
    throw CliError("--every: an interval of " + Number(seconds) + " s holds more than the " +
                   std::to_string(kMaxBlockSamples) + " samples analysed at once");
  }
  const auto [first, end] = WindowFrames(info, cfg);
  const int64_t length = static_cast<int64_t>(frames);
  const int64_t count = IntervalCount(first, end, length);
  // Every interval allocates and frees the same few megabytes of transform
  // arrays; left to the defaults, each comes fresh from the kernel, page by
  // page, and faulting them in costs more than half the analysis. Keeping
  // freed memory for the next interval does not raise the peak.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Rows print readings only: each channel's spectrum need not be kept.
  AnalysisConfig row_cfg = cfg;
  row_cfg.keep_spectrum = false;
  Progress progress("analyze", (end - first) / info.rate, "s");
  int64_t workers = jobs > 0 ? jobs : static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  workers = std::min<int64_t>(workers, std::max<int64_t>(1, static_cast<int64_t>(kSamplesInFlight / (frames * info.channels))));
  workers = std::min(workers, count);
  auto print = [&](int64_t k, const std::string& text) {
    // The bar steps aside while a row is printed, in case both go to the terminal.
    progress.Done();
    out << text;
    out.flush();
    // A reader that went away (a closed pipe) ends the run here.
    CheckOutput(out);
    progress.Update((IntervalFrames(first, end, length, k).second - first) / info.rate);
  };
  auto one_by_one = [&] {
    WavReader reader(info);
    SampleBlock block;
    for (int64_t k = 0; k < count; ++k)
      print(k, RenderRow(format, k, cfg, row_cfg, reader, block, first, end, length));
    progress.Done();
    out.flush();
    return count;
  };
  if (workers <= 1) return one_by_one();

  // Workers take the intervals in order and render their rows; this thread
  // prints each at its turn. A worker waits while its row would be more
  // than `ahead` rows past the one printing, so the rows held stay few.
  const int64_t ahead = 2 * workers;
  std::vector<Slot> slots(static_cast<size_t>(ahead));
  std::mutex lock;
  std::condition_variable changed;
  int64_t next = 0, printed = 0;
  bool stop = false;
  auto work = [&] {
    // The workers already keep the cores busy: each reads its interval's
    // channels one after another, holding one channel's transform at a time.
    readings::SetChannelThreads(1);
    WavReader reader(info);
    SampleBlock block;
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stop || next >= count || next < printed + ahead; });
      if (stop || next >= count) return;
      const int64_t k = next++;
      hold.unlock();
      Slot done;
      done.index = k;
      try {
        done.text = RenderRow(format, k, cfg, row_cfg, reader, block, first, end, length);
      } catch (...) {
        done.failure = std::current_exception();
      }
      done.ready = true;
      hold.lock();
      slots[static_cast<size_t>(k % ahead)] = std::move(done);
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int64_t t = 0; t < workers; ++t) {
    // A thread the system refuses leaves its share to the others.
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (pool.empty()) return one_by_one();
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& t : pool) t.join();
  };
  try {
    for (int64_t k = 0; k < count; ++k) {
      Slot row;
      {
        std::unique_lock<std::mutex> hold(lock);
        Slot& s = slots[static_cast<size_t>(k % ahead)];
        changed.wait(hold, [&] { return s.ready && s.index == k; });
        row = std::move(s);
        s = Slot{};
        printed = k + 1;
      }
      changed.notify_all();
      if (row.failure) std::rethrow_exception(row.failure);
      print(k, row.text);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  progress.Done();
  out.flush();
  return count;
}

}  // namespace zelmor::cli
