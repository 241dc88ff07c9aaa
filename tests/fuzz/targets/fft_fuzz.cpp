// FFT: both arrays hold exactly PointCount values. A count that is not a
// power of two must be refused without touching them, so it gets arrays of no
// extent at all: any access is then a violation.
#include "target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  int32_t points;
  uint8_t sel = in.Byte();
  if (sel < 160) points = 1 << (sel % 14);              // 1 to 8192
  else if (sel < 200) points = (1 << (sel % 14)) + in.IntIn(-2, 2);
  else points = in.Int32();
  const int32_t direction = (in.Byte() & 3) ? ((in.Byte() & 1) ? 1 : -1) : in.Int32();

  const bool power = points > 0 && (points & (points - 1)) == 0;
  size_t extent = 0;
  if (power && !Extent(points, 1 << 16, &extent)) return kSkip;

  HostMemory mem;
  // A refused call must leave the arrays as they were: mark them read-only.
  const Access access = power ? Access::kWrite : Access::kRead;
  double* re = mem.Array<double>("RealPart", extent, access);
  double* im = mem.Array<double>("ImagPart", extent, access);
  FillArray(in, re, extent);
  FillArray(in, im, extent);
  mem.Seal();

  const int32_t status = FFT(re, im, points, direction);
  mem.Verify("FFT");
  Expect(status == (power ? 0 : -1), "FFT", "status does not match the power-of-two test");
  return kDone;
}
