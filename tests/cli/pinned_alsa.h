// ALSA device definitions a test writes and pins for the children it starts:
// alsa-lib reads the test's own file and nothing else, so the plugins and
// configuration a machine has installed change nothing.
#pragma once

#include <stdlib.h>

#include <string>

#include "tests/cli/cli_driver.h"

namespace zelmor::clitest {

class PinnedAlsa {
 public:
  // `definitions` in alsa-lib's configuration syntax; the null device they
  // may build on is defined here, as the base configuration would.
  PinnedAlsa(const Sandbox& box, const std::string& definitions) : path_(box.Path("asound.conf")) {
    Write(definitions);
    if (const char* v = getenv("ALSA_CONFIG_PATH")) before_ = v, had_ = true;
    setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
  }
  ~PinnedAlsa() {
    if (had_) setenv("ALSA_CONFIG_PATH", before_.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
  }
  PinnedAlsa(const PinnedAlsa&) = delete;
  PinnedAlsa& operator=(const PinnedAlsa&) = delete;

  void Add(const std::string& definitions) { Write(ReadFile(path_) + definitions); }

 private:
  void Write(const std::string& definitions) { WriteFile(path_, "pcm.null { type null }\n" + definitions); }

  std::string path_, before_;
  bool had_ = false;
};

}  // namespace zelmor::clitest
