// BuildSignalModelCh1 and BuildSignalModelCh2 under hostile settings:
// ModelSamples holds exactly PeriodLength entries (none when it is 0 or
// negative). Afterwards the snapshot it wrote must read back as a complete
// one: Detect_New_Signal then reports no change.
#pragma once

#include "tests/fuzz/harness/hostile_settings.h"
#include "tests/fuzz/harness/target.h"

namespace zelmor::fuzz {

inline int FuzzBuildSignalModel(const uint8_t* data, size_t size, const char* name,
                                int32_t (*build)(int32_t, double*)) {
  FuzzInput in(data, size);
  std::vector<BaseSetting> base;
  if (in.Byte() & 3) AddGeneratorBase(in, &base);
  if (!WriteHostileSettings(in, base.data(), base.size())) return kSkip;
  const int32_t periodLength = in.Count(4096);
  size_t extent;
  if (!Extent(periodLength, 1 << 16, &extent)) return kSkip;
  HostMemory mem;
  double* samples = mem.Array<double>("ModelSamples", extent, Access::kWrite);
  FillArray(in, samples, extent);
  mem.Seal();
  const int32_t status = build(periodLength, samples);
  mem.Verify(name);
  Expect(status == 0, name, "status not 0");
  // No text converts to NaN, so every pair of the comparison must be equal.
  int32_t changed[2] = {0, 0};
  Detect_New_Signal(&changed[0], &changed[1]);
  Expect(changed[0] == 0 && changed[1] == 0, name,
         "Detect_New_Signal reports a change right after the snapshot was written");
  return kDone;
}

}  // namespace zelmor::fuzz
