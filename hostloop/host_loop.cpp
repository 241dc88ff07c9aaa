// The host's loop around Detect_New_Signal and PrepareBuffers.
#include "hostloop/host_loop.h"

#include <algorithm>

#include "hostloop/error.h"
#include "library/zelmor.h"

namespace zelmor::hostloop {

// The output buffers get their size once, here, because UseRates refuses a different rate; the
// period buffers start empty and are grown by NextSecond.
HostLoop::HostLoop(const Rates& rates, bool ramp, std::vector<double> aux_table)
    : ramp_(ramp), rate_(rates.output_rate), longest_(rates.longest), aux_table_(std::move(aux_table)) {
  out_[0].resize(rate_);
  out_[1].resize(rate_);
  aux_.resize(rate_);
}

// Sets detected_, so that NextSecond does not ask again by itself. The returned text names only
// the channels reported as changed: before the first second, a report of {0, 1} requests both
// channels but returns "channel 2".
std::string HostLoop::Detect(bool changed_out[2]) {
  detected_ = true;
  int32_t changed[2] = {0, 0};
  Detect_New_Signal(&changed[0], &changed[1]);
  std::string which;
  for (int c = 0; c < 2; ++c) {
    // A first run has no buffers yet: both channels are built whatever the
    // snapshot says.
    // A rebuild under way may be past its synthesis: looked at again when it ends.
    if (started_ && changed[c] == 1 && cells_.request[c] == 1) changed_during_[c] = true;
    // Raised only after the test above; the other way round, each newly found change would look
    // like one that met a rebuild under way.
    if (!started_ || changed[c] == 1) cells_.request[c] = 1;
    if (changed[c] == 1) which += std::string(which.empty() ? "" : ", ") + "channel " + std::to_string(c + 1);
  }
  if (changed_out) {
    changed_out[0] = changed[0] == 1;
    changed_out[1] = changed[1] == 1;
  }
  return which.empty() ? "no channel" : which;
}

// Each changed_during_ mark is used up by one call. With channel 1 marked and still reported as
// changed, its request is raised and the result is true; with no marks, the same report gives
// false.
bool HostLoop::CheckSnapshot() {
  int32_t changed[2] = {0, 0};
  Detect_New_Signal(&changed[0], &changed[1]);
  bool asked_again = false;
  for (int c = 0; c < 2; ++c) {
    if (!changed_during_[c]) continue;
    changed_during_[c] = false;
    asked_again = true;
    if (changed[c] == 1) cells_.request[c] = 1;
  }
  return asked_again || (changed[0] != 1 && changed[1] != 1);
}

void HostLoop::UseRates(const Rates& rates) {
  if (rates.output_rate != rate_) throw Error("settings: the output rate changed during the run");
  longest_ = rates.longest;
}

// Without a Detect before the first call no request would be raised, so it is run here if the
// caller has not done so.
double HostLoop::NextSecond() {
  if (!detected_) Detect();
  started_ = true;
  for (int c = 0; c < 2; ++c) {
    // The buffers only grow, so whatever an earlier rebuild left stays valid.
    const size_t need = static_cast<size_t>(std::max<int64_t>(longest_, cells_.length[c]));
    if (period_[c].size() < need) period_[c].resize(need, 0.0);
    if (saved_[c].size() < need) saved_[c].resize(need, 0.0);
  }
  int32_t produced = 0;
  const double fundamental = PrepareBuffers(
      &cells_.request[0], &cells_.request[1], &produced, ramp_ ? 1 : 0, &cells_.faded_out[0],
      &cells_.faded_out[1], &cells_.faded_in[0], &cells_.faded_in[1], &cells_.restored[0],
      &cells_.restored[1], &cells_.length[0], &cells_.length[1], static_cast<int32_t>(aux_table_.size()),
      &cells_.position[0], &cells_.position[1], &cells_.aux_position, out_[0].data(), out_[1].data(),
      aux_.data(), period_[0].data(), period_[1].data(), aux_table_.data(), saved_[0].data(),
      saved_[1].data(), 0);
  // CopySecond and Interleave take rate_ samples from each buffer, so a second of any other length
  // is refused.
  if (produced != rate_) {
    throw Error("the library produced " + std::to_string(produced) + " samples instead of " +
                   std::to_string(rate_));
  }
  return fundamental;
}

void HostLoop::CopySecond(double* ch1, double* ch2, int32_t* aux) const {
  std::copy(out_[0].begin(), out_[0].end(), ch1);
  std::copy(out_[1].begin(), out_[1].end(), ch2);
  std::copy(aux_.begin(), aux_.end(), aux);
}

// Sample i goes to entries 2i and 2i + 1, narrowed to float without clipping.
void HostLoop::Interleave(std::vector<float>& frames) const {
  frames.resize(2 * static_cast<size_t>(rate_));
  for (int32_t i = 0; i < rate_; ++i) {
    frames[2 * static_cast<size_t>(i)] = static_cast<float>(out_[0][i]);
    frames[2 * static_cast<size_t>(i) + 1] = static_cast<float>(out_[1][i]);
  }
}

}  // namespace zelmor::hostloop
