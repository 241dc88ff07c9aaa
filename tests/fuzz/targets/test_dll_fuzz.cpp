// TestDll: the argument plus one, wrapping at the int32 limit.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t value = in.Int32();
  const int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
  Expect(TestDll(value) == expected, "TestDll", "result is not the argument plus one");
  return kDone;
}
