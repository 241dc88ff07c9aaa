// Otmetchick: Marks has room for 10000 marks and MarkRates for the 9999
// intervals between them. With WholeBlock set the block holds exactly
// BlockLength samples; otherwise BlockLength is not read and the block holds
// exactly the frames up to EndFrame that the window names.
#include "library/numeric.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t blockLength = in.Count(8192);

  HostMemory mem;
  int32_t* on = mem.Array<int32_t>("ChannelOn", kChannels, Access::kRead);
  int32_t* markerFlags = mem.Array<int32_t>("MarkerFlags", kChannels, Access::kRead);
  int32_t* type = mem.Array<int32_t>("ChannelType", kChannels, Access::kRead);
  // Flags and types are filled before the block, since the frame width counted from ChannelOn goes
  // into its extent.
  FillChannelOn(in, on);
  FillChannelOn(in, markerFlags);
  FillTypes(in, type);
  const int32_t frameWidth = (in.Byte() & 7) ? EnabledCount(on) : in.Count(33);
  const int32_t wholeBlock = Flag(in);
  const int32_t deadZone = in.Count(16);
  const int32_t minSwing = in.Int32();
  // The guard keeps 0 out of the division, and a width of 0 or less means no frames. The quotient
  // drops a partial frame: 8192 samples at width 3 make 2730 frames, with 2 samples over.
  const int32_t frames = frameWidth > 0 ? blockLength / frameWidth : 0;
  const int32_t startFrame = in.Count(frames);
  // Hostile block lengths make frames INT32_MIN; the last frame then wraps, as a host's would.
  const int32_t endFrame = (in.Byte() & 3) ? zelmor::WrapSub(frames, 1) : in.Count(frames);
  const int32_t computeLevel = Flag(in);
  const double frameRate = in.Double();
  const double nominalRate = in.Double();
  // EndFrame is inclusive, so an EndFrame of 9 at width 4 takes (9 + 1) * 4 = 40 samples, wherever
  // StartFrame lies. LowByteFlag picks the case, so it has to agree with how the export reads
  // WholeBlock. Both factors come from int32_t values, so the 64-bit product cannot overflow.
  const int64_t held = zelmor::LowByteFlag(wholeBlock)
                           ? blockLength
                           : (static_cast<int64_t>(endFrame) + 1) * frameWidth;
  size_t samples;
  if (!Extent(held, 1 << 17, &samples)) return kSkip;

  float* block = mem.Array<float>("Samples", samples, Access::kRead);
  FillArray(in, block, samples);
  double* rates = mem.Array<double>("MarkRates", 9999, Access::kWrite);
  int32_t* marks = mem.Array<int32_t>("Marks", 10000, Access::kWrite);
  int32_t* markCount = mem.Array<int32_t>("MarkCount", 1, Access::kWrite);
  uint8_t* polarity = mem.Array<uint8_t>("Polarity", 1, Access::kWrite);
  int32_t* threshold = mem.Array<int32_t>("Threshold", 1, Access::kWrite);
  // Half the cases start at 1, a quarter at 0 and a quarter at 0x5A, which is no valid answer; the
  // copy lets the final check accept any of them when left alone.
  const uint8_t polarityBefore = *polarity = in.Byte() & 1 ? 1 : (in.Byte() & 1 ? 0 : 0x5A);
  *threshold = in.Int32();
  double* firstRate = mem.Array<double>("FirstRate", 1, Access::kWrite);
  double* lastRate = mem.Array<double>("LastRate", 1, Access::kWrite);
  int32_t* firstPercent = mem.Array<int32_t>("FirstPercent", 1, Access::kWrite);
  int32_t* lastPercent = mem.Array<int32_t>("LastPercent", 1, Access::kWrite);
  mem.Seal();

  // Printed before the call, so the arguments are known even if it crashes, and while Polarity and
  // Threshold still hold their input values.
  ZELMOR_FUZZ_TRACE(
      "Otmetchick(WholeBlock %d, DeadZone %d, MinSwing %d, StartFrame %d, EndFrame %d, "
      "BlockLength %d, ComputeLevel %d, FrameWidth %d, FrameRate %g, NominalRate %g); "
      "samples held %zu, Polarity %d, Threshold %d\n",
      wholeBlock, deadZone, minSwing, startFrame, endFrame, blockLength, computeLevel, frameWidth,
      frameRate, nominalRate, samples, *polarity, *threshold);
  // slot counts the enabled channels below c, the channel's place within a frame: with 0, 2 and 5
  // on, candidate 5 has slot 2. The comma expression tests on[c] before c advances.
  for (size_t c = 0, slot = 0; c < kChannels; slot += on[c] == 1, ++c)
    if (markerFlags[c] == 1 && type[c] == 3)
      ZELMOR_FUZZ_TRACE("  marker candidate %zu, ChannelOn %d, slot %zu\n", c, on[c], slot);
  const int32_t status = Otmetchick(wholeBlock, rates, markCount, deadZone, marks, polarity,
                                    threshold, minSwing, startFrame, endFrame, blockLength, block,
                                    computeLevel, frameWidth, on, firstRate, lastRate, firstPercent,
                                    lastPercent, markerFlags, type, frameRate, nominalRate);
  mem.Verify("Otmetchick");
  // Its table, and 11, 12, 14, 15 for arguments that describe no readable block.
  Expect(status == 0 || (status >= 1 && status <= 3) || (status >= 5 && status <= 7) ||
             status == 9 || status == 11 || status == 12 || status == 14 || status == 15,
         "Otmetchick", "status outside its table");
  Expect(*polarity == polarityBefore || *polarity <= 1, "Otmetchick", "Polarity written other than 0 or 1");
  return kDone;
}
