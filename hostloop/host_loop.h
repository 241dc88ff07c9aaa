// The host's generator loop, one second per step: change detection and
// rebuild requests, then one PrepareBuffers call with the host's cells kept
// from call to call and its period buffers grown to what a rebuild may
// leave. `generate` writes the seconds to a file, `play` to a sound device.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zelmor::regfile {
class Document;
}

namespace zelmor::hostloop {

// The quantities the library derives from the stored settings, read from the
// same catalogue and derived by the library's own rules, so that the host
// arrays are as large as it will use.
struct Rates {
  int32_t output_rate = 0;
  int32_t fade_span = 0;
  double fundamental = 0.0;
  int32_t period = 0;
  int64_t longest = 0;  // the longest Length a rebuild can leave
};

// Reads the settings in use; throws Error when they give no usable rate
// or period (defined in rates.cpp).
Rates ReadRates(bool ramp);
// Refuses settings that would play only silence (none stored, or both
// channels off), saying how to begin (defined in rates.cpp).
void RefuseSilence(const regfile::Document& doc, const std::string& path);

class HostLoop {
 public:
  HostLoop(const Rates& rates, bool ramp, std::vector<double> aux_table);

  // Asks which channels' settings differ from the last synthesis and
  // requests their rebuild (both channels before the first second).
  // Returns "channel 1, channel 2", or "no channel"; `changed`, when
  // given, gets which of the two the library reported.
  std::string Detect(bool changed_out[2] = nullptr);
  // The settings were read again: buffers are grown to what they allow
  // before the next call. The output rate must not change.
  void UseRates(const Rates& rates);

  // One PrepareBuffers call: the next second of both channels and the
  // auxiliary stream. Returns the fundamental the call reported.
  double NextSecond();

  // A rebuild is requested or under way: the next call may write the
  // snapshot.
  // After a rebuild has finished: a channel whose settings changed while
  // its rebuild ran may have been built from the settings before, so those
  // channels are asked about again and rebuilt when they differ. Otherwise
  // the settings the library reads must match the snapshot it keeps; false
  // means the library could not store it.
  bool CheckSnapshot();
  bool Rebuilding() const { return cells_.request[0] == 1 || cells_.request[1] == 1; }
  int32_t rate() const { return rate_; }
  const std::vector<int32_t>& aux() const { return aux_; }
  // The last second into the caller's arrays, rate() entries each.
  void CopySecond(double* ch1, double* ch2, int32_t* aux) const;
  // The last second as interleaved float32 frames, two channels.
  void Interleave(std::vector<float>& frames) const;

 private:
  // The host's cells, kept from one call to the next.
  struct Cells {
    int32_t request[2] = {0, 0};
    int32_t faded_out[2] = {0, 0}, faded_in[2] = {0, 0}, restored[2] = {0, 0};
    int32_t length[2] = {0, 0}, position[2] = {0, 0};
    int32_t aux_position = 0;
  };

  bool ramp_;
  int32_t rate_;
  int64_t longest_;
  std::vector<double> aux_table_;
  Cells cells_;
  bool detected_ = false;  // Detect has run at least once
  bool started_ = false;   // PrepareBuffers has run at least once
  bool changed_during_[2] = {false, false};  // a change met the channel's rebuild under way
  std::vector<double> out_[2];
  std::vector<int32_t> aux_;
  std::vector<double> period_[2], saved_[2];
};

}  // namespace zelmor::hostloop
