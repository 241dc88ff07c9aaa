// Definitions of the shared stream test pieces (streams_fixture.h).
#include "tests/generator/streams_fixture.h"

namespace zelmor::generator::streams_test {

// One log shared by both fakes, which is what lets builds be numbered across channels; entries
// stay until a caller clears it.
BuildLog& Builds() {
  static BuildLog log;
  return log;
}

static int32_t FakeBuild(int channel, int32_t length, double* samples) {
  BuildLog& log = Builds();
  log.entries.push_back({channel, length});
  // The entry is already pushed, so the first build after Clear is number 1 and its sample 0 holds
  // 1001.
  const int build = static_cast<int>(log.entries.size());
  for (int32_t k = 0; k < length; ++k) samples[k] = Built(build, k);
  return 0;
}

int32_t ZELMOR_CALL FakeBuildCh1(int32_t PeriodLength, double* ModelSamples) {
  return FakeBuild(1, PeriodLength, ModelSamples);
}
int32_t ZELMOR_CALL FakeBuildCh2(int32_t PeriodLength, double* ModelSamples) {
  return FakeBuild(2, PeriodLength, ModelSamples);
}

}  // namespace zelmor::generator::streams_test
