// The benchmarks' one way to time another program: run to its end with its
// output thrown away, its wall time and largest resident size kept.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace zelmor::bench {

struct SpawnRun {
  bool ok = false;       // started, and exited with status 0
  double seconds = 0.0;  // from the spawn to the end
  long peak_kib = 0;     // the child's largest resident size
};

inline SpawnRun SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      run.peak_kib = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// The best wall time of `tries` runs, or 0 when a run fails.
inline double BestSeconds(const std::vector<std::string>& args, int tries) {
  double best = 0.0;
  for (int i = 0; i < tries; ++i) {
    const SpawnRun run = SpawnQuiet(args);
    if (!run.ok) return 0.0;
    best = i == 0 ? run.seconds : std::min(best, run.seconds);
  }
  return best;
}

}  // namespace zelmor::bench
