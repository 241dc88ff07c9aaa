// Vertuschka: the block holds exactly BlockLength samples; every per-channel
// array has 32 elements.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

// Runs one call of Vertuschka. The scalars and arrays share one input stream, so the order of the
// draws is part of what a stored input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t blockLength = in.Count(4096);
  size_t samples;
  // The sample count is settled before any array is made; a length that Extent turns down ends the
  // run as skipped.
  if (!Extent(blockLength, 1 << 16, &samples)) return kSkip;

  HostMemory mem;
  int32_t* on = mem.Array<int32_t>("ChannelOn", kChannels, Access::kRead);
  int32_t* flagsA = mem.Array<int32_t>("ImpellerFlagsA", kChannels, Access::kRead);
  int32_t* flagsB = mem.Array<int32_t>("ImpellerFlagsB", kChannels, Access::kRead);
  int32_t* type = mem.Array<int32_t>("ChannelType", kChannels, Access::kRead);
  FillChannelOn(in, on);
  // Both flag arrays use the same filler as ChannelOn but draw their own bytes, so a channel's
  // flags can differ from its enable value and from each other.
  FillChannelOn(in, flagsA);
  FillChannelOn(in, flagsB);
  FillTypes(in, type);
  // Depends on ChannelOn being filled already. In 224 of the 256 byte values some of the low three
  // bits are set and the width matches the enabled channels; the other 32 draw it independently.
  const int32_t frameWidth = (in.Byte() & 7) ? EnabledCount(on) : in.Count(33);
  const double frameRate = in.Double();
  const int32_t givenMode = Flag(in);
  const int32_t computeLevels = Flag(in);
  const int32_t countThreshold = in.Int32();
  const int32_t armLevel = in.Int32();
  const double startPercent = in.Percent();
  const double endPercent = in.Percent();

  float* slope = mem.Array<float>("ValueSlope", kChannels, Access::kRead);
  float* intercept = mem.Array<float>("ValueIntercept", kChannels, Access::kRead);
  float* given = mem.Array<float>("GivenFrequency", kChannels, Access::kRead);
  float* block = mem.Array<float>("Samples", samples, Access::kRead);
  FillArray(in, slope, kChannels);
  FillArray(in, intercept, kChannels);
  FillArray(in, given, kChannels);
  FillArray(in, block, samples);
  int32_t* crossings = mem.Array<int32_t>("CrossingCount", kChannels, Access::kWrite);
  float* rate = mem.Array<float>("PulseRate", kChannels, Access::kWrite);
  float* value = mem.Array<float>("ImpellerValue", kChannels, Access::kWrite);
  // The three result arrays get input values before the call, so it cannot count on finding them
  // zeroed.
  FillArray(in, crossings, kChannels);
  FillArray(in, rate, kChannels);
  FillArray(in, value, kChannels);
  // Set-up ends here: a new array or fill belongs above this line, and Verify directly follows the
  // call.
  mem.Seal();

  const int32_t status = Vertuschka(on, flagsA, flagsB, type, slope, intercept, frameRate,
                                    givenMode, given, computeLevels, countThreshold, armLevel,
                                    crossings, rate, value, blockLength, block, frameWidth,
                                    startPercent, endPercent);
  mem.Verify("Vertuschka");
  // 0 and 1, and 11, 12, 16 for arguments that describe no readable block.
  Expect(status == 0 || status == 1 || status == 11 || status == 12 || status == 16, "Vertuschka",
         "status outside its table");
  return kDone;
}
