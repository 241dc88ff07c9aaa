// The PCM devices from alsa-lib's name hints.
#include "cli/device_list.h"

#include <alsa/asoundlib.h>

#include <stdlib.h>

#include <string>

#include "cli/cli_error.h"

namespace zelmor::cli {
namespace {

// A hint's field, or "" (alsa-lib hands out copies to free).
std::string Field(const void* hint, const char* id) {
  char* text = snd_device_name_get_hint(hint, id);
  if (!text) return "";
  std::string s(text);
  free(text);
  return s;
}

}  // namespace

int ListDevices(FILE* out) {
  void** hints = nullptr;
  const int err = snd_device_name_hint(-1, "pcm", &hints);
  if (err < 0) throw CliError(std::string("--list-devices: alsa-lib lists no devices (") + snd_strerror(err) + ")");
  int count = 0;
  for (void** h = hints; *h; ++h) {
    const std::string name = Field(*h, "NAME");
    if (name.empty()) continue;
    // No IOID: the device plays and captures.
    const std::string io = Field(*h, "IOID");
    const char* does = io == "Output" ? "playback" : io == "Input" ? "capture" : "playback and capture";
    std::string desc = Field(*h, "DESC");
    for (char& c : desc) {
      if (c == '\n') c = ' ';
    }
    fprintf(out, "%s\n    %s%s%s\n", name.c_str(), does, desc.empty() ? "" : ": ", desc.c_str());
    ++count;
  }
  snd_device_name_free_hint(hints);
  if (!count) fprintf(out, "alsa-lib lists no devices; --device still takes any name its configuration defines\n");
  return 0;
}

}  // namespace zelmor::cli
