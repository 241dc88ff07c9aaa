// DetectRange: Values holds exactly Count elements and must stay unchanged.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  int32_t limits[4];
  // The four limits are drawn independently, so they come in no particular order, equal ones
  // included.
  for (int32_t& v : limits) v = in.Int32();
  const int32_t count = in.Count(256);
  size_t extent;
  if (!Extent(count, 1 << 16, &extent)) return kSkip;
  HostMemory mem;
  // kRead carries the rule that Values stays unchanged; no copy is kept for comparison.
  int32_t* values = mem.Array<int32_t>("Values", extent, Access::kRead);
  FillArray(in, values, extent);
  mem.Seal();
  const int32_t status = DetectRange(limits[0], limits[1], limits[2], limits[3], count, values);
  mem.Verify("DetectRange");
  Expect(status == 0, "DetectRange", "status not 0");
  return kDone;
}
