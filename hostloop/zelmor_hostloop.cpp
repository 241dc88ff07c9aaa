// The C entry over HostLoop and LiveSettings: no exception crosses it.
#include "hostloop/zelmor_hostloop.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostloop/error.h"
#include "hostloop/host_loop.h"
#include "hostloop/live_settings.h"
#include "hostloop/registry_access.h"

// The library's noise is drawn from a generator per thread that starts where
// a new process starts it. Each handle makes its library calls on a thread of
// its own, so every handle's noise is the noise `zelmor generate` writes,
// whichever thread of the caller, and however many handles came before.
class CallThread {
 public:
  CallThread() : thread_([this] { Serve(); }) {}
  ~CallThread() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Runs `job` there and returns when it has; `job` throws nothing.
  void Run(const std::function<void()>& job) {
    std::unique_lock<std::mutex> hold(mutex_);
    job_ = &job;
    wake_.notify_all();
    done_.wait(hold, [this] { return job_ == nullptr; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      wake_.wait(hold, [this] { return stop_ || job_ != nullptr; });
      if (job_) {
        (*job_)();
        job_ = nullptr;
        done_.notify_all();
      } else if (stop_) {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

struct zelmor_generator {
  bool ramp = false;
  std::unique_ptr<zelmor::hostloop::LiveSettings> live;
  std::unique_ptr<zelmor::hostloop::HostLoop> loop;
  zelmor::hostloop::Rates rates;
  int64_t seconds = 0;
  std::set<std::string> told;  // notes said already: each once per run
  std::unique_ptr<CallThread> calls;  // destroyed first: no call outlives the rest
};

namespace {

using zelmor::hostloop::Error;

void Put(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The library reads the settings file that ZELMOR_REGISTRY_FILE names. A
// handle's calls read its working copy; the caller's process sees its own
// value again once a call returns.
class Reading {
 public:
  explicit Reading(const std::string& path) {
    if (const char* v = getenv("ZELMOR_REGISTRY_FILE")) before_ = v;
    if (!path.empty()) setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
  }
  ~Reading() {
    if (before_) {
      setenv("ZELMOR_REGISTRY_FILE", before_->c_str(), 1);
    } else {
      unsetenv("ZELMOR_REGISTRY_FILE");
    }
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  std::optional<std::string> before_;
};

// The rates of the settings just taken, the run's rate kept; other settings
// are put back and refused.
void TakeRates(zelmor_generator* g) {
  try {
    zelmor::hostloop::Rates now = zelmor::hostloop::ReadRates(g->ramp);
    if (now.output_rate != g->rates.output_rate) {
      throw Error("settings: the output rate would change to " + std::to_string(now.output_rate) +
                  " samples per second during the run");
    }
    g->rates = now;
  } catch (const Error&) {
    g->live->Revert();
    throw;
  }
}

void Detect(zelmor_generator* g, int32_t* changed) {
  bool which[2] = {false, false};
  g->loop->Detect(which);
  g->loop->UseRates(g->rates);
  if (changed) {
    changed[0] = which[0] ? 1 : 0;
    changed[1] = which[1] ? 1 : 0;
  }
}

// A note the caller is told once per run, joined to the others of the call.
void Tell(zelmor_generator* g, const std::string& text, std::string* notes) {
  if (text.empty() || !g->told.insert(text).second) return;
  *notes += (notes->empty() ? "" : "\n") + text;
}

// A change of the user's file made elsewhere, taken when it has settled.
void TakeChanges(zelmor_generator* g, int32_t* changed, std::string* notes) {
  std::string note;
  bool taken = g->live->Refresh(&note);
  if (taken) {
    try {
      TakeRates(g);
    } catch (const Error& e) {
      note = std::string(e.what()) + "; going on with the settings before";
      taken = false;
    }
  }
  if (taken) Detect(g, changed);
  if (!taken) Tell(g, note, notes);
}

template <typename Body>
int32_t Guarded(char* note, size_t note_size, Body body);

// A guarded body run on the handle's call thread.
template <typename Body>
int32_t OnCallThread(zelmor_generator* g, char* note, size_t note_size, Body body) {
  int32_t status = ZELMOR_HOSTLOOP_FAILED;
  g->calls->Run([&] { status = Guarded(note, note_size, body); });
  return status;
}

template <typename Body>
int32_t Guarded(char* note, size_t note_size, Body body) {
  try {
    return body();
  } catch (const Error& e) {
    Put(e.what(), note, note_size);
    return ZELMOR_HOSTLOOP_SETTINGS;
  } catch (const std::bad_alloc&) {
    Put("out of memory", note, note_size);
  } catch (const std::exception& e) {
    Put(e.what(), note, note_size);
  } catch (...) {
    Put("unexpected failure", note, note_size);
  }
  return ZELMOR_HOSTLOOP_FAILED;
}

}  // namespace

extern "C" {

zelmor_generator* zelmor_generator_open(const char* settings_path, int ramp, const double* aux_table,
                                        int32_t aux_count, char* error, size_t error_size) {
  Put("", error, error_size);
  if (!aux_table || aux_count < 1) {
    Put("aux_table: needs at least one entry", error, error_size);
    return nullptr;
  }
  if (settings_path && !*settings_path) {
    Put("settings path: the file name is empty", error, error_size);
    return nullptr;
  }
  zelmor_generator* made = nullptr;
  Guarded(error, error_size, [&]() -> int32_t {
    Reading reading(settings_path ? settings_path : "");
    auto g = std::make_unique<zelmor_generator>();
    g->ramp = ramp != 0;
    g->live = std::make_unique<zelmor::hostloop::LiveSettings>("going on");
    zelmor::hostloop::RefuseSilence(zelmor::hostloop::LoadRegistry(), g->live->user());
    g->rates = zelmor::hostloop::ReadRates(g->ramp);
    g->loop = std::make_unique<zelmor::hostloop::HostLoop>(
        g->rates, g->ramp, std::vector<double>(aux_table, aux_table + aux_count));
    g->calls = std::make_unique<CallThread>();
    made = g.release();
    return 0;
  });
  return made;
}

int32_t zelmor_generator_rate(const zelmor_generator* g) { return g ? g->rates.output_rate : 0; }

int32_t zelmor_generator_detect(zelmor_generator* g, int32_t* changed, char* note, size_t note_size) {
  Put("", note, note_size);
  if (!g || !changed) return ZELMOR_HOSTLOOP_BAD_ARGUMENT;
  changed[0] = changed[1] = 0;
  return OnCallThread(g, note, note_size, [&]() -> int32_t {
    Reading reading(g->live->copy());
    std::string notes;
    TakeChanges(g, changed, &notes);
    // Asked whether or not the file changed: the first second builds both
    // channels, and a caller may ask after changing the copy's source itself.
    Detect(g, changed);
    Put(notes, note, note_size);
    return 0;
  });
}

int32_t zelmor_generator_change(zelmor_generator* g, const char* const* names, const char* const* values,
                                int32_t count, int32_t* changed, char* note, size_t note_size) {
  Put("", note, note_size);
  if (!g || !changed || count < 0 || (count > 0 && (!names || !values))) return ZELMOR_HOSTLOOP_BAD_ARGUMENT;
  for (int32_t i = 0; i < count; ++i) {
    if (!names[i] || !values[i]) return ZELMOR_HOSTLOOP_BAD_ARGUMENT;
  }
  changed[0] = changed[1] = 0;
  return OnCallThread(g, note, note_size, [&]() -> int32_t {
    Reading reading(g->live->copy());
    std::vector<zelmor::hostloop::Assignment> assignments;
    for (int32_t i = 0; i < count; ++i) {
      zelmor::hostloop::Assignment a =
          zelmor::hostloop::ParseAssignment(std::string(names[i]) + "=" + values[i], "change");
      if (zelmor::regfile::SameName(a.setting.name, u"FreqRef") ||
          zelmor::regfile::SameName(a.setting.name, u"out_freq_div")) {
        throw Error("change: " + a.setting.display + " would change the output rate of the run");
      }
      assignments.push_back(std::move(a));
    }
    g->live->StoreInUserFile(assignments);
    // Just written whole by this process: taken without the settle time.
    std::string refusal;
    if (g->live->Refresh(&refusal, false)) {
      TakeRates(g);
    } else if (!refusal.empty()) {
      throw Error(refusal);
    }
    Detect(g, changed);
    return 0;
  });
}

int32_t zelmor_generator_next_second(zelmor_generator* g, double* ch1, double* ch2, int32_t* aux, int32_t capacity,
                                     double* fundamental, char* note, size_t note_size) {
  Put("", note, note_size);
  if (!g || !ch1 || !ch2 || !aux) return ZELMOR_HOSTLOOP_BAD_ARGUMENT;
  if (capacity < g->rates.output_rate) {
    Put("the arrays hold " + std::to_string(capacity) + " frames, a second is " +
            std::to_string(g->rates.output_rate),
        note, note_size);
    return ZELMOR_HOSTLOOP_CAPACITY;
  }
  const int32_t status = OnCallThread(g, note, note_size, [&]() -> int32_t {
    Reading reading(g->live->copy());
    std::string notes;
    if (g->seconds > 0) TakeChanges(g, nullptr, &notes);
    const bool rebuilding = g->loop->Rebuilding() || g->seconds == 0;
    const double f = g->loop->NextSecond();
    if (rebuilding && !g->loop->Rebuilding()) {
      if (!g->loop->CheckSnapshot()) {
        Tell(g, g->live->copy() + ": the library could not store its snapshot of the settings", &notes);
      }
      std::string error;
      if (!g->live->CarrySnapshotBack(&error)) Tell(g, error + "; the snapshot of the settings was not stored", &notes);
    }
    ++g->seconds;
    const int32_t rate = g->loop->rate();
    // The loop's own buffers are reused by the next call: the caller gets copies.
    g->loop->CopySecond(ch1, ch2, aux);
    if (fundamental) *fundamental = f;
    Put(notes, note, note_size);
    return rate;
  });
  // A refusal of the settings inside a second is the run's failure: the
  // library could not give the second.
  return status == ZELMOR_HOSTLOOP_SETTINGS ? ZELMOR_HOSTLOOP_FAILED : status;
}

const char* zelmor_generator_folder(const zelmor_generator* g) { return g ? g->live->folder().c_str() : ""; }

void zelmor_generator_close(zelmor_generator* g) {
  if (!g) return;
  try {
    Reading reading("");
    delete g;
  } catch (...) {
  }
}

const char* zelmor_hostloop_status_text(int32_t status) {
  switch (status) {
    case ZELMOR_HOSTLOOP_OK: return "ok";
    case ZELMOR_HOSTLOOP_BAD_ARGUMENT: return "a null handle or array, or a count out of range";
    case ZELMOR_HOSTLOOP_CAPACITY: return "the arrays hold fewer frames than a second";
    case ZELMOR_HOSTLOOP_SETTINGS: return "the settings were refused";
    case ZELMOR_HOSTLOOP_FAILED: return "the run cannot go on";
    default: return "unknown status";
  }
}

}  // extern "C"
