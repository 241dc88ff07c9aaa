// PrepareBuffers under hostile settings and hostile host cells, over one to
// three calls that carry their cells and buffers on.
//
// Extents, from the settings as the store reads them: Ch1Out, Ch2Out and
// AuxOut hold OutputRate entries (none when it is 0 or less, a divider of 0
// included); each Period and Saved buffer the largest Length that can arise:
// the host's Length cell, the period length OutputRate / fundamental when it
// can be built, and in ramp mode that period doubled until it reaches
// FadeSpan (with "TimeUpDown" x OutputRate held at the int32 limits), and at
// least one entry; AuxTable AuxLength entries and at least one.
#include <string.h>

#include <algorithm>

#include "tests/fuzz/harness/hostile_settings.h"
#include "library/numeric.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;
using namespace zelmor::settings;

namespace {

constexpr int64_t kMaxRate = 1 << 17;
constexpr int64_t kMaxBuffer = 1 << 18;

constexpr std::u16string_view kRates[] = {u"20000", u"2000", u"96000", u"44100", u"10", u"1", u"0"};
constexpr std::u16string_view kDividers[] = {u"2", u"1", u"4", u"3", u"0", u"-1", u"7"};
constexpr std::u16string_view kTimes[] = {u"1000", u"10", u"500", u"0", u"1", u"-5", u"3000"};

int32_t Cell(FuzzInput& in, int32_t typical) {
  uint8_t b = in.Byte();
  if (b < 100) return 0;
  if (b < 160) return 1;
  if (b < 230) return in.Count(typical);
  return in.Int32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::vector<BaseSetting> base = {
      {kAdcKey, u"FreqRef", kRates[in.Byte() % 7]},
      {kDacKey, u"out_freq_div", kDividers[in.Byte() % 7]},
      {kDacKey, u"TimeUpDown", kTimes[in.Byte() % 7]},
  };
  if (in.Byte() & 3) AddGeneratorBase(in, &base);
  if (!WriteHostileSettings(in, base.data(), base.size())) return kSkip;

  const int32_t freqRef = ReadSettingInt(kAdcKey, u"FreqRef", u"2000000");
  const int32_t divider = ReadSettingInt(kDacKey, u"out_freq_div", u"2");
  const int32_t rate = divider == 0 ? 0 : zelmor::DivTrunc(freqRef, divider);
  if (rate > kMaxRate) return kSkip;
  const double fundamental = Fmin_Account();
  const int32_t period = zelmor::TruncToInt32(static_cast<double>(rate) / fundamental);
  const bool buildable = period >= 1 && period <= 268435456;
  int64_t span = static_cast<int64_t>(ReadSettingInt(kDacKey, u"TimeUpDown", u"1000")) * rate;
  span = std::clamp<int64_t>(span, INT32_MIN, INT32_MAX) / 1000;

  const int32_t rampMode = (in.Byte() & 1) ? 1 : Flag(in);
  int32_t cells[2][7];  // request, fadedOut, fadedIn, restored, length, position, spare
  for (auto& c : cells) {
    c[0] = Cell(in, 2);
    for (int k = 1; k < 4; ++k) c[k] = (in.Byte() & 7) ? (in.Byte() & 1) : Cell(in, 2);
    c[4] = (in.Byte() & 1) ? (buildable ? period : 0) : Cell(in, 4096);
    c[5] = Cell(in, c[4] > 0 ? c[4] : 1);
  }
  const int32_t auxLength = Cell(in, 64);
  int32_t auxPosition = Cell(in, auxLength > 0 ? auxLength : 1);

  int64_t largest = 1;
  for (auto& c : cells) largest = std::max<int64_t>(largest, c[4]);
  if (buildable) {
    largest = std::max<int64_t>(largest, period);
    if (zelmor::WholeFlag(rampMode)) {
      int64_t repeated = period;
      while (repeated < span) repeated *= 2;
      largest = std::max(largest, repeated);
    }
  }
  size_t buffer, outputs, aux;
  if (!Extent(largest, kMaxBuffer, &buffer)) return kSkip;
  if (!Extent(rate, kMaxRate, &outputs)) return kSkip;
  if (!Extent(std::max(auxLength, 1), 1 << 16, &aux)) return kSkip;

  HostMemory mem;
  int32_t* cell[2][6];
  static const char* kCellNames[2][6] = {
      {"Ch1Request", "Ch1FadedOut", "Ch1FadedIn", "Ch1Restored", "Ch1Length", "Ch1Position"},
      {"Ch2Request", "Ch2FadedOut", "Ch2FadedIn", "Ch2Restored", "Ch2Length", "Ch2Position"}};
  for (int ch = 0; ch < 2; ++ch)
    for (int k = 0; k < 6; ++k) {
      cell[ch][k] = mem.Array<int32_t>(kCellNames[ch][k], 1, Access::kWrite);
      *cell[ch][k] = cells[ch][k];
    }
  int32_t* produced = mem.Array<int32_t>("ProducedCount", 1, Access::kWrite);
  int32_t* auxPos = mem.Array<int32_t>("AuxPosition", 1, Access::kWrite);
  *auxPos = auxPosition;
  double* out1 = mem.Array<double>("Ch1Out", outputs, Access::kWrite);
  double* out2 = mem.Array<double>("Ch2Out", outputs, Access::kWrite);
  int32_t* auxOut = mem.Array<int32_t>("AuxOut", outputs, Access::kWrite);
  double* period1 = mem.Array<double>("Ch1Period", buffer, Access::kWrite);
  double* period2 = mem.Array<double>("Ch2Period", buffer, Access::kWrite);
  double* saved1 = mem.Array<double>("Ch1Saved", buffer, Access::kWrite);
  double* saved2 = mem.Array<double>("Ch2Saved", buffer, Access::kWrite);
  double* auxTable = mem.Array<double>("AuxTable", aux, Access::kRead);
  FillArray(in, period1, buffer);
  FillArray(in, period2, buffer);
  FillArray(in, auxTable, aux);
  mem.Seal();

  const int calls = 1 + in.Byte() % 3;
  for (int k = 0; k < calls; ++k) {
    *produced = 0x5A5A5A5A;
    const double result = PrepareBuffers(
        cell[0][0], cell[1][0], produced, rampMode, cell[0][1], cell[1][1], cell[0][2],
        cell[1][2], cell[0][3], cell[1][3], cell[0][4], cell[1][4], auxLength, cell[0][5],
        cell[1][5], auxPos, out1, out2, auxOut, period1, period2, auxTable, saved1, saved2,
        in.Int32());
    mem.Verify("PrepareBuffers");
    Expect(memcmp(&result, &fundamental, sizeof result) == 0, "PrepareBuffers",
           "result is not the fundamental");
    Expect(*produced == rate, "PrepareBuffers", "ProducedCount is not OutputRate");
    for (int ch = 0; ch < 2; ++ch) {
      Expect(*cell[ch][4] <= static_cast<int64_t>(buffer) || *cell[ch][4] == cells[ch][4],
             "PrepareBuffers", "Length grew beyond the largest buffer");
      for (int f = 0; f < 4; ++f)
        Expect(*cell[ch][f] == cells[ch][f] || *cell[ch][f] == 0 || *cell[ch][f] == 1,
               "PrepareBuffers", "a request or flag cell holds other than 0 or 1");
    }
  }
  return kDone;
}
