// Shared pieces of the output stream tests: a private store holding the rate
// and fade settings, and stand-ins for the synthesis exports that mark every
// buffer with the order in which it was built.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "library/export.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/support/testing.h"

namespace zelmor::generator::streams_test {

inline std::u16string Text(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline void Store(const char16_t* key, const char16_t* name, const std::string& value) {
  settings::WriteSetting(key, name, Text(value).c_str());
}

// A fresh stand-in registry with "FreqRef" / "out_freq_div" giving `rate`
// samples per second (FreqRef = 2 * rate, divider 2) and the fade time.
class StreamSettings {
 public:
  StreamSettings(int32_t rate, int32_t timeUpDown) {
    Store(settings::kAdcKey, u"FreqRef", std::to_string(2 * static_cast<int64_t>(rate)));
    Store(settings::kDacKey, u"out_freq_div", "2");
    Store(settings::kDacKey, u"TimeUpDown", std::to_string(timeUpDown));
  }

 private:
  testing::ScopedRegistryFile file_;
};

// Every build records its channel and length and fills sample k with
// 1000 * build + k + 1 (build counting from 1 across both channels), so the
// streams show which build, in which order, produced each sample.
struct BuildLog {
  struct Entry {
    int channel;
    int32_t length;
  };
  std::vector<Entry> entries;
  void Clear() { entries.clear(); }
};
BuildLog& Builds();

int32_t ZELMOR_CALL FakeBuildCh1(int32_t PeriodLength, double* ModelSamples);
int32_t ZELMOR_CALL FakeBuildCh2(int32_t PeriodLength, double* ModelSamples);

// Sample k of the buffer made by build number `build` (counting from 1).
inline double Built(int build, int32_t k) { return 1000.0 * build + k + 1; }

}  // namespace zelmor::generator::streams_test
