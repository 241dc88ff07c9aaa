// monitor --play: the generator played on the device monitor captures from,
// from the capture's own loop, so that a loopback cable or a device under
// test is measured by one process on one device clock.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace zelmor::cli {

class DuplexPlayer {
 public:
  // Reads the stored generator settings (on a private copy, as play does)
  // and opens `device` for playback at their output rate, which the capture
  // then shares. Throws CliError as play does.
  DuplexPlayer(const std::string& device, double buffer_seconds);
  ~DuplexPlayer();
  DuplexPlayer(const DuplexPlayer&) = delete;
  DuplexPlayer& operator=(const DuplexPlayer&) = delete;

  int32_t rate() const;
  // Queues the stream's first second, before the first capture: what the
  // device then plays keeps that lead over what it captures.
  void Start();
  // Plays as many frames as were just captured; settings changes are taken
  // up at each second of the stream.
  void Follow(int64_t frames);
  // Fades the stream out and plays out what is queued; returns the line
  // that sums the playback up (frames played, underruns, clipping).
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zelmor::cli
