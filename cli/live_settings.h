// The settings as a live run sees them. The library reads a private copy of
// the user's settings file, refreshed only between library calls, so a
// change made while a call runs (from another terminal, or an editor writing
// the file in place) can never meet a call half way: the buffers are always
// sized for the settings that call reads. The snapshot each rebuild writes is
// carried back into the user's file, as the host's registry would hold it.
#pragma once

#include <string>

namespace zelmor::cli {

class LiveSettings {
 public:
  // Copies the settings file in use and points the library at the copy.
  LiveSettings();
  ~LiveSettings();
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // True when the user's file changed since the last look and the copy now
  // holds its new content. A file that cannot be read or does not parse
  // leaves the copy as it was, with the reason in *note (said once).
  bool Refresh(std::string* note);
  // Puts back what the copy held before the last Refresh (the new settings
  // were refused).
  void Revert();
  // Stores the snapshot the library keeps in the copy into the user's file.
  void CarrySnapshotBack();

 private:
  std::string user_, dir_, copy_;
  std::string seen_;      // the user's file as last looked at
  std::string previous_;  // the copy before the last Refresh
};

}  // namespace zelmor::cli
