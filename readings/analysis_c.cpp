// The C entry over the block readings: nothing thrown crosses it, every refusal is a JSON text.
#include "readings/analysis_c.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "readings/analysis.h"

namespace {

using zelmor::readings::BlockOptions;
using zelmor::readings::ChannelSetup;

// Allocates with malloc because zelmor_free_json releases with free; the extra byte carries the
// terminating zero. A failed allocation comes back as null.
char* Copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

char* Error(const std::string& why) {
  nlohmann::ordered_json j;
  j["error"] = why;
  return Copy(j.dump());
}

// The largest block read at once: beyond it the caller reads in parts.
constexpr int64_t kMaxSamples = int64_t{1} << 31;

// Both entries share these checks; `read` holds the typed pointer and the layout, so `samples` is
// only tested for null here.
template <typename Read>
char* Entry(const void* samples, int64_t frames, int32_t channels, double rate, const char* options_json,
            Read read) {
  try {
    if (channels < 1 || channels > 64) return Error("channels must be 1 to 64");
    // Dividing the limit avoids overflow in frames * channels, and needs the channel check first:
    // 64 channels allow 2^31 / 64 = 33554432 frames.
    if (frames < 0 || frames > kMaxSamples / channels) return Error("frames out of range");
    // An empty block may come with a null pointer.
    if (frames > 0 && samples == nullptr) return Error("no samples");
    if (!(std::isfinite(rate) && rate > 0.0)) return Error("the rate is not a positive finite number");
    std::vector<ChannelSetup> setups;
    BlockOptions options;
    // A std::string must not be built from a null pointer, hence the substitute text.
    const std::string fault = zelmor::readings::ParseOptions(options_json ? options_json : "", channels, &setups, &options);
    if (!fault.empty()) return Error(fault);
    // `read` runs inside the try, so a std::exception from the reading also becomes an error text.
    return Copy(zelmor::readings::ReadingsJson(read(setups, options)).dump(2));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

extern "C" char* zelmor_read_block_json(const float* samples, int64_t frames, int32_t channels, double rate,
                                        const char* options_json) {
  // Capturing by reference is sound because Entry calls the lambda before it returns.
  return Entry(samples, frames, channels, rate, options_json,
               [&](const std::vector<ChannelSetup>& s, const BlockOptions& o) {
                 return zelmor::readings::ReadBlock(samples, frames, rate, s, o);
               });
}

extern "C" char* zelmor_read_planar_json(const double* samples, int64_t frames, int32_t channels, double rate,
                                         const char* options_json) {
  return Entry(samples, frames, channels, rate, options_json,
               [&](const std::vector<ChannelSetup>& s, const BlockOptions& o) {
                 return zelmor::readings::ReadBlockPlanar(samples, frames, rate, s, o);
               });
}

// Null is accepted, as free ignores it.
extern "C" void zelmor_free_json(char* text) { std::free(text); }
