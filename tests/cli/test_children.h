// The live tests' children and environment: a command started in the
// background and ended should the test leave early, a bounded wait, a child
// let run in bursts, and an environment variable set for the children a
// test starts.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {

// Polls `done` until it holds or `seconds` pass: a hang fails the test
// instead of holding it.
template <typename F>
bool WaitFor(F done, double seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets an environment variable for this test and the children it starts.
class EnvFor {
 public:
  EnvFor(const char* name, const std::string& value) : name_(name) {
    if (const char* v = getenv(name)) before_ = v, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~EnvFor() {
    if (had_) setenv(name_, before_.c_str(), 1);
    else unsetenv(name_);
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  const char* name_;
  std::string before_;
  bool had_ = false;
};

// A child the test started; killed at once should the test leave early, so
// a failed test never leaves a writer or a player running.
class Child {
 public:
  Child(const Sandbox& box, const std::vector<std::string>& args, std::string tag)
      : box_(box), tag_(std::move(tag)), pid_(box.Start(args, tag_)) {}
  ~Child() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    box_.Wait(pid_, tag_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) const { kill(pid_, sig); }
  int pid() const { return pid_; }
  // Whether it has ended within `seconds`, leaving it to be waited for.
  bool Ended(double seconds) const {
    return WaitFor(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid_;
        },
        seconds);
  }
  RunResult Wait() {
    const RunResult run = box_.Wait(pid_, tag_);
    pid_ = -1;
    return run;
  }
  std::string Out() const { return ReadFile(box_.StdoutPath(tag_)); }
  std::string Err() const { return ReadFile(box_.Path(".stderr" + tag_)); }

 private:
  const Sandbox& box_;
  std::string tag_;
  int pid_;
};

// Whether every thread of the process is stopped (or the process is gone).
inline bool AllThreadsStopped(int pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return true;
  bool all = true;
  while (const dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/task/" + t->d_name + "/stat");
    // The state follows the command name, which may itself hold ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread has just ended
    const char state = stat[close + 2];
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') all = false;
  }
  closedir(tasks);
  return all;
}

// Stops a process and returns once it has stopped: a stop signal is only
// sent by kill, and a thread on another core runs on for a moment, long
// enough to take a lock the test has just found free.
inline bool StopNow(int pid) {
  kill(pid, SIGSTOP);
  return WaitFor([&] { return AllThreadsStopped(pid); });
}

// Lets a process held stopped run in short bursts until `done` holds: an
// unpaced play or capture covers its seconds in moments, and a long run
// meant to be interrupted must not end first.
template <typename F>
bool RunUntil(int pid, F done) {
  return WaitFor([&] {
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    StopNow(pid);
    return done();
  });
}
template <typename F>
bool RunUntil(const Child& child, F done) {
  return RunUntil(child.pid(), done);
}

}  // namespace zelmor::clitest
