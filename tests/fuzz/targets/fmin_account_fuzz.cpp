// Fmin_Account under hostile settings: it has no arguments, so the settings
// are the whole input. Its answer must be the one of a plain reading of its
// steps (the linear search from the candidate down included) on the same
// settings, as the store reads them.
#include <string.h>

#include "tests/fuzz/harness/hostile_settings.h"
#include "library/numeric.h"
#include "settings/catalogue.h"
#include "settings/store.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;
using namespace zelmor::settings;

namespace {

double Harmonics(int channel, double* slots) {
  double minimum = 7000.0;
  char16_t name[kNameCapacity];
  for (int k = 1; k <= 10; ++k) {
    HarmonicName(name, channel, HarmonicField::kOn, k);
    if (ReadSettingInt(kHarmonicsKey, name, u"1") != 1) continue;
    HarmonicName(name, channel, HarmonicField::kA, k);
    if (ReadSettingInt(kHarmonicsKey, name, u"0") < 1) continue;
    HarmonicName(name, channel, HarmonicField::kF, k);
    const double f = ReadSettingReal(kHarmonicsKey, name, u"50");
    slots[k - 1] = f;
    if (f < minimum) minimum = f;
  }
  return minimum;
}

double PlainFundamental() {
  double slots[20] = {};
  double m1;
  if (ReadSettingInt(kDacKey, u"SignalType1", u"0") == 4) {
    m1 = Harmonics(1, slots);
  } else {
    slots[0] = ReadSettingReal(kDacKey, u"SignalF1", u"50");
    m1 = slots[0];
  }
  double m = m1;
  if (ReadSettingInt(kDacKey, u"Synhro", u"0") == 0) {
    if (ReadSettingInt(kDacKey, u"SignalType2", u"0") == 4) {
      const double m2 = Harmonics(2, slots + 10);
      m = m1 < m2 ? m1 : m2;
    } else {
      slots[10] = ReadSettingReal(kDacKey, u"SignalF2", u"50");
      m = m1 < slots[10] ? m1 : slots[10];
    }
  }
  bool pass = true;
  for (double v : slots) {
    if (v == 0.0) continue;
    const double q = v / m;
    pass = pass && q > -2147483649.0 && q < 2147483648.0 &&
           static_cast<double>(zelmor::TruncToInt32(q)) * m == v;
  }
  if (pass) return m;
  const int32_t n = zelmor::TruncToInt32(m);
  if (static_cast<double>(n) != m || n < 1) return 0.1;
  for (int32_t c = n; c >= 1; --c) {
    bool all = true;
    for (double v : slots) {
      if (v == 0.0) continue;
      const int32_t q = zelmor::TruncToInt32(v / static_cast<double>(c));
      all = all && static_cast<double>(zelmor::WrapMul(q, c)) == v;
    }
    if (all) return static_cast<double>(c);
  }
  return 0.1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::vector<BaseSetting> base;
  if (in.Byte() & 3) AddGeneratorBase(in, &base);
  if (!WriteHostileSettings(in, base.data(), base.size())) return kSkip;
  const double f = Fmin_Account();
  // The plain search is linear in the candidate: compared where it is short.
  if (FundamentalSearchBounded()) {
    const double plain = PlainFundamental();
    if (memcmp(&f, &plain, sizeof f) != 0) {
      fprintf(stderr, "Fmin_Account gives %.17g, the plain steps %.17g\n", f, plain);
      abort();
    }
  }
  return kDone;
}
