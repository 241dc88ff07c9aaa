// Detect_New_Signal under hostile settings and a hostile snapshot: it writes
// only 1 into its two cells, never anything else.
#include "tests/fuzz/harness/hostile_settings.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::vector<BaseSetting> base;
  // One byte value in four leaves the base empty, so the settings are then written without the
  // generator entries.
  if (in.Byte() & 3) AddGeneratorBase(in, &base);
  if (!WriteHostileSettings(in, base.data(), base.size())) return kSkip;
  HostMemory mem;
  int32_t* ch1 = mem.Array<int32_t>("Ch1Changed", 1, Access::kWrite);
  int32_t* ch2 = mem.Array<int32_t>("Ch2Changed", 1, Access::kWrite);
  // The cells start at arbitrary values and are copied: a channel reported as unchanged must keep
  // its value, so even a 0 written as an answer fails unless the cell held 0 already.
  const int32_t before1 = *ch1 = in.Int32();
  const int32_t before2 = *ch2 = in.Int32();
  mem.Seal();
  const int32_t status = Detect_New_Signal(ch1, ch2);
  mem.Verify("Detect_New_Signal");
  Expect(status == 0, "Detect_New_Signal", "status not 0");
  Expect(*ch1 == before1 || *ch1 == 1, "Detect_New_Signal", "Ch1Changed written with other than 1");
  Expect(*ch2 == before2 || *ch2 == 1, "Detect_New_Signal", "Ch2Changed written with other than 1");
  return kDone;
}
