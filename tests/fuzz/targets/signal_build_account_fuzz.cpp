// Signal_Build_Account: TracePoints holds exactly 2 x ColumnCount values, the
// block BlockLength samples, the per-channel arrays 32 elements.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

// Runs one call of Signal_Build_Account on arguments drawn in sequence from a single input stream.
// Inserting, removing or reordering a draw changes what every later argument receives from the
// same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t columns = in.Count(1200);
  const int32_t channel = in.Count(31);
  const int32_t blockLength = in.Count(2048);
  size_t samples, points;
  if (!Extent(blockLength, 1 << 16, &samples)) return kSkip;
  // The column count is widened to 64 bits before it is doubled, so the product cannot wrap in
  // int32; 1200 columns ask for 2400 trace values.
  if (!Extent(2 * static_cast<int64_t>(columns), 1 << 16, &points)) return kSkip;

  HostMemory mem;
  int32_t* on = mem.Array<int32_t>("ChannelOn", kChannels, Access::kRead);
  FillChannelOn(in, on);
  // ChannelOn must be filled first, because the width usually comes from it. Byte 9 has low bits 1
  // and takes EnabledCount; byte 8 has low bits 0 and draws a width that may disagree with the
  // enabled channels.
  const int32_t frameWidth = (in.Byte() & 7) ? EnabledCount(on) : in.Count(33);
  const int32_t zeroLine = in.Int32();
  const double pixelsPerUnit = in.Double();
  const int32_t ringMode = Flag(in);
  // An empty block would make the bound -1, so 0 is passed instead.
  const int32_t ringStart = in.Count(blockLength > 0 ? blockLength - 1 : 0);
  const double startPercent = in.Percent();
  const double endPercent = in.Percent();

  int32_t* frameCount = mem.Array<int32_t>("FrameCount", 1, Access::kWrite);
  *frameCount = 0x5A5A5A5A;
  int32_t* trace = mem.Array<int32_t>("TracePoints", points, Access::kWrite);
  float* block = mem.Array<float>("Samples", samples, Access::kRead);
  float* dc = mem.Array<float>("DcOffset", kChannels, Access::kRead);
  float* offset = mem.Array<float>("CalibOffset", kChannels, Access::kRead);
  float* scale = mem.Array<float>("CalibScale", kChannels, Access::kRead);
  int32_t* type = mem.Array<int32_t>("ChannelType", kChannels, Access::kRead);
  FillArray(in, dc, kChannels);
  FillArray(in, offset, kChannels);
  FillArray(in, scale, kChannels);
  FillTypes(in, type);
  FillArray(in, block, samples);
  // The trace is an output, yet it is filled from the input too, so the call starts with varied
  // contents in it.
  FillArray(in, trace, points);
  // Every fill stands above this line, and only the call lies between Seal and Verify.
  mem.Seal();

  const int32_t status = Signal_Build_Account(frameCount, columns, zeroLine, pixelsPerUnit, channel,
                                              blockLength, on, trace, frameWidth, startPercent,
                                              endPercent, ringMode, ringStart, block, dc, offset,
                                              scale, type);
  mem.Verify("Signal_Build_Account");
  // 0 and 1, and 3, 10 to 13 for arguments that describe no readable block.
  Expect(status == 0 || status == 1 || status == 3 || (status >= 10 && status <= 13),
         "Signal_Build_Account", "status outside its table");
  return kDone;
}
