// Account_Signal_Values on a decoded block: the sample block holds exactly
// BlockLength samples, the per-channel arrays 32 elements, Overload one byte.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t channel = in.Count(31);
  const int32_t blockLength = in.Count(2048);
  size_t samples;
  if (!Extent(blockLength, 1 << 16, &samples)) return kSkip;

  HostMemory mem;
  int32_t* on = mem.Array<int32_t>("ChannelOn", kChannels, Access::kRead);
  // Filled ahead of the other arrays because the frame width below is counted from it.
  FillChannelOn(in, on);
  // Seven byte values in eight give the width that matches ChannelOn; the eighth draws one
  // separately, so the two may disagree.
  const int32_t frameWidth = (in.Byte() & 7) ? EnabledCount(on) : in.Count(33);
  const int32_t removeDc = Flag(in);
  const int32_t ringMode = Flag(in);
  // Offers Count the last sample index. For an empty or negative block it offers 0, which also
  // avoids computing INT32_MIN - 1.
  const int32_t ringStart = in.Count(blockLength > 0 ? blockLength - 1 : 0);
  const double startPercent = in.Percent();
  const double endPercent = in.Percent();

  float* block = mem.Array<float>("Samples", samples, Access::kRead);
  int32_t* type = mem.Array<int32_t>("ChannelType", kChannels, Access::kRead);
  int32_t* range = mem.Array<int32_t>("ChannelRange", kChannels, Access::kRead);
  float* scale = mem.Array<float>("CalibScale", kChannels, Access::kRead);
  float* offset = mem.Array<float>("CalibOffset", kChannels, Access::kRead);
  FillTypes(in, type);
  FillArray(in, range, kChannels);
  FillArray(in, scale, kChannels);
  FillArray(in, offset, kChannels);
  FillArray(in, block, samples);

  const char* outNames[8] = {"FirstValue", "LastValue", "MaxValue", "PeakValue",
                             "MinValue",   "DcOffset",  "MeanValue", "RmsValue"};
  float* out[8];
  for (int k = 0; k < 8; ++k) {
    out[k] = mem.Array<float>(outNames[k], kChannels, Access::kWrite);
    // The outputs start with decoded values rather than a fixed pattern; no check below compares
    // them with their old contents.
    FillArray(in, out[k], kChannels);
  }
  // 0x5A is neither 0 nor 1, so the check after the call can accept an Overload left alone while
  // refusing a write of, say, 2.
  uint8_t* overload = mem.Array<uint8_t>("Overload", 1, Access::kWrite);
  *overload = 0x5A;
  // Has to follow the last fill, since the harness itself writes the kRead arrays up to this
  // point.
  mem.Seal();

  const int32_t status = Account_Signal_Values(channel, blockLength, block, frameWidth, on, type, range, scale, offset,
                        removeDc, ringMode, ringStart, startPercent, endPercent, out[0], out[1],
                        out[2], out[3], out[4], out[5], out[6], out[7], overload);
  mem.Verify("Account_Signal_Values");
  // 0 to 3, and 10 to 12 for arguments that describe no readable block.
  Expect((status >= 0 && status <= 3) || (status >= 10 && status <= 12), "Account_Signal_Values",
         "status outside its table");
  Expect(*overload == 0x5A || *overload <= 1, "Account_Signal_Values", "Overload not 0 or 1");
  return kDone;
}
