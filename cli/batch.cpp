// Several recordings analysed in one run, on worker threads, printed in the order given.
//
// Each worker reads, analyses and renders one whole file at a time; only the
// rendered text waits for its turn, so memory grows with the number of
// workers, not of files. Nothing the analysis calls keeps state between
// calls (the transform picks its kernel once, the same on every thread; the
// tone fit's workspace is per thread), so the files need no lock of their own.
// A long channel's fit hands its pieces to one shared pool while another
// worker's fit reads its own alone, so workers never multiply the threads.
#include "cli/batch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/analysis.h"
#include "cli/cli_error.h"
#include "cli/output_file.h"
#include "cli/report.h"
#include "cli/wav_io.h"

namespace zelmor::cli {
namespace {

struct Outcome {
  std::string text;   // the report, ready to print
  std::string error;  // empty when the file was analysed
};

std::string Render(const std::string& path, const BatchOptions& o) {
  const WavInfo info = ProbeWav(path, o.analysis.allow_truncated);
  const AnalysisConfig config = BuildAnalysisConfig(o.analysis, info.channels);
  const auto [start, end] = WindowFrames(info, config);
  // No progress bar: several at once on one terminal would only garble it.
  SampleBlock block;
  WavReader(info).Read(start, end, config.input_scale, block, false);
  const AnalysisResult result = Analyze(block, config);
  if (o.json) {
    // One line per file; a name that is not UTF-8 shows as U+FFFD, as in a
    // single file's report.
    return ReportJson(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::ostringstream text;
  PrintTable(result, text);
  return text.str();
}

Outcome Attempt(const std::string& path, const BatchOptions& o) {
  Outcome r;
  try {
    r.text = Render(path, o);
  } catch (const std::bad_alloc&) {
    r.error = "out of memory";
  } catch (const std::exception& e) {
    r.error = e.what();
    if (r.error.empty()) r.error = "failed";
  }
  return r;
}

// Most messages begin with the file; those about an option do not.
std::string Named(const std::string& path, const std::string& error) {
  return error.compare(0, path.size(), path) == 0 ? error : path + ": " + error;
}

class Printer {
 public:
  Printer(const BatchOptions& o, std::ostream& out, std::ostream& err) : o_(o), out_(out), err_(err) {}

  void Print(size_t i, const Outcome& r) {
    const std::string& path = o_.files[i];
    if (!o_.json && i > 0) out_ << "\n" << std::string(72, '=') << "\n\n";
    if (r.error.empty()) {
      out_ << r.text;
    } else {
      ++failures_;
      if (o_.json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchema;
        j["file"] = path;
        j["error"] = r.error;
        out_ << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      } else {
        out_ << "not analysed: " << Named(path, r.error) << "\n";
      }
    }
    if (!r.error.empty()) err_ << "zelmor: " << Named(path, r.error) << "\n";
    // A reader that went away ends the batch here, not after every file.
    CheckOutput(out_);
  }

  int Finish() {
    if (failures_ == 0) return 0;
    err_ << "zelmor: " << failures_ << " of " << o_.files.size() << " files failed\n";
    return kExitFailure;
  }

 private:
  const BatchOptions& o_;
  std::ostream& out_;
  std::ostream& err_;
  size_t failures_ = 0;
};

}  // namespace

int RunBatch(const BatchOptions& o, std::ostream& out, std::ostream& err) {
  Printer printer(o, out, err);
  const size_t count = o.files.size();
  size_t jobs = o.jobs > 0 ? static_cast<size_t>(o.jobs) : std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min(jobs, count);

  std::vector<Outcome> outcomes(count);
  std::vector<char> ready(count, 0);
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      Outcome r = Attempt(o.files[i], o);
      std::lock_guard<std::mutex> hold(lock);
      outcomes[i] = std::move(r);
      ready[i] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  if (jobs > 1) {
    for (size_t t = 0; t < jobs; ++t) {
      // A thread the system refuses leaves its share to the others.
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  if (pool.empty()) {
    for (size_t i = 0; i < count; ++i) printer.Print(i, Attempt(o.files[i], o));
    return printer.Finish();
  }
  // This thread prints each report at its turn while the workers go on.
  try {
    for (size_t i = 0; i < count; ++i) {
      Outcome r;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ready[i] != 0; });
        r = std::move(outcomes[i]);
        outcomes[i] = Outcome{};
      }
      printer.Print(i, r);
    }
  } catch (...) {
    // An output that cannot be written: the workers end with the file in
    // hand, and the failure goes up once they have.
    next = count;
    for (std::thread& t : pool) t.join();
    throw;
  }
  for (std::thread& t : pool) t.join();
  return printer.Finish();
}

}  // namespace zelmor::cli
