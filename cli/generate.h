// The generator road, as the host drives it: change detection, rebuild
// requests, and PrepareBuffers call after call (one second of output each)
// with the host's cells kept between calls, streamed into a float32 WAV.
#pragma once

#include <string>
#include <vector>

namespace zelmor::cli {

struct GenerateOptions {
  int seconds = 0;
  std::string out;
  std::string aux_out;                   // optional: the auxiliary stream, int32 PCM
  std::string aux_table = "0";           // the host's auxiliary table
  bool ramp = false;                     // rebuild with fade-out, fade-in and restore
  std::vector<std::string> change_at;    // SECONDS NAME=VALUE... [SECONDS NAME=VALUE...]
};

int RunGenerate(const GenerateOptions& options);

}  // namespace zelmor::cli
