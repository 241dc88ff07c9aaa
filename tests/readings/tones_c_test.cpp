// The tone readings' C entry, through the shared library alone: defaults, one reading, refusals, status texts.
#include "readings/zelmor_readings.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The third harmonic is 2 % of the fundamental whatever a is, so a reading of this signal should
// give a THD of 2. The fundamental starts at 0.5 rad.
std::vector<double> Tone(int64_t n, double rate, double f, double a, double dc) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    x[i] = dc + a * std::sin(2.0 * kPi * f * static_cast<double>(i) / rate + 0.5) +
           0.02 * a * std::sin(2.0 * kPi * 3.0 * f * static_cast<double>(i) / rate);
  return x;
}

TEST(ReadingsCEntry, Defaults) {
  zr_options o;
  // Filled with a nonzero pattern first, so a field the call leaves unset cannot pass as a zero
  // default.
  std::memset(&o, 0x5a, sizeof o);
  zelmor_default_tone_options(&o);
  EXPECT_EQ(o.fundamental, 0.0);
  EXPECT_EQ(o.tolerance, 0.05);
  EXPECT_EQ(o.highest_order, 10);
  EXPECT_EQ(o.order_count, 0);
  EXPECT_EQ(o.full_scale, 0.0);
  EXPECT_EQ(o.remove_dc, 1);
  zelmor_default_tone_options(nullptr);
}

TEST(ReadingsCEntry, ReadsAToneWithDefaultsAndWithOptions) {
  // 0.2 s holds exactly 300 cycles of 1500 Hz and 900 of its third harmonic, so both average to
  // zero and the mean is the offset alone.
  const std::vector<double> x = Tone(9600, 48000.0, 1500.0, 0.5, 0.1);
  zr_reading r;
  ASSERT_EQ(zelmor_read_tones(x.data(), 9600, 48000.0, nullptr, &r), ZR_OK);
  EXPECT_TRUE(r.frequency.valid && r.amplitude.valid && r.thd_percent.valid);
  EXPECT_NEAR(r.frequency.value, 1500.0, 1e-6);
  EXPECT_NEAR(r.amplitude.value, 0.5, 1e-9);
  EXPECT_NEAR(r.phase.value, 0.5 * 180.0 / kPi, 1e-6);
  EXPECT_NEAR(r.dc, 0.1, 1e-12);
  // Orders 2 to 10 give nine rows. Row i holds order i + 2, so row 1 is the third harmonic.
  EXPECT_EQ(r.harmonic_count, 9);
  EXPECT_EQ(r.harmonics[1].order, 3);
  EXPECT_TRUE(r.harmonics[1].found);
  EXPECT_NEAR(r.thd_percent.value, 2.0, 1e-6);
  EXPECT_EQ(r.flags, 0u);

  zr_options o;
  zelmor_default_tone_options(&o);
  // Listed orders replace the 2 to 10 range, and rows follow the list: row 1 is now order 20.
  o.order_count = 2;
  o.orders[0] = 3;
  o.orders[1] = 20;  // 30 kHz: above Nyquist
  // The offset lifts the positive peaks to about 0.6, beyond this full scale, so samples count as
  // clipped and the amplitude loses its validity.
  o.full_scale = 0.5;
  o.fundamental = 1490.0;
  // r still holds nine rows from the first call, so rows 2 to 8 would show anything not cleared.
  ASSERT_EQ(zelmor_read_tones(x.data(), 9600, 48000.0, &o, &r), ZR_OK);
  EXPECT_EQ(r.harmonic_count, 2);
  EXPECT_EQ(r.harmonics[1].above_nyquist, 1);
  // Rows past the count are cleared, not left from the earlier reading.
  for (int i = r.harmonic_count; i < ZR_MAX_HARMONICS; ++i) {
    EXPECT_EQ(r.harmonics[i].order, 0) << i;
    EXPECT_EQ(r.harmonics[i].amplitude.valid, 0) << i;
  }
  EXPECT_EQ(r.flags, ZR_FLAG_HARMONICS_ABOVE_NYQUIST | ZR_FLAG_CLIPPED);
  EXPECT_GT(r.clipped_count, 0);
  EXPECT_EQ(r.amplitude.valid, 0);
}

// Halves that do not settle have a bit of their own, apart from a change.
TEST(ReadingsCEntry, FlagOfHalvesNotSettled) {
  std::vector<double> x(4800);
  for (int64_t i = 0; i < 4800; ++i) x[i] = std::sin(2.0 * kPi * 80.0 * static_cast<double>(i) / 48000.0 + 0.3);
  // One cycle is 600 samples, so the click spans a twelfth of a cycle and disturbs only the second
  // half's fit.
  for (int64_t i = 2400; i < 2450; ++i) x[i] += 5.0;  // a click after the middle
  zr_reading r;
  ASSERT_EQ(zelmor_read_tones(x.data(), 4800, 48000.0, nullptr, &r), ZR_OK);
  EXPECT_NE(r.flags & ZR_FLAG_HALVES_UNSETTLED, 0u) << r.flags;
  EXPECT_EQ(r.flags & ZR_FLAG_FREQUENCY_CHANGING, 0u) << r.flags;
  EXPECT_EQ(r.frequency.valid, 0);
}

TEST(ReadingsCEntry, FlagsOfSilence) {
  const std::vector<double> x(4800, 0.0);
  zr_reading r;
  ASSERT_EQ(zelmor_read_tones(x.data(), 4800, 48000.0, nullptr, &r), ZR_OK);
  // Silence is a successful reading, not a refusal: the flag says there is no tone, while the
  // noise floor stays valid.
  EXPECT_EQ(r.flags, ZR_FLAG_NO_TONE);
  EXPECT_EQ(r.frequency.valid, 0);
  EXPECT_EQ(r.noise_floor.valid, 1);
}

TEST(ReadingsCEntry, RefusalsLeaveTheReadingAlone) {
  const std::vector<double> x = Tone(4800, 48000.0, 1000.0, 1.0, 0.0);
  zr_reading r;
  // One pattern over the whole struct lets a single memcmp after the five refusals catch a write
  // by any of them.
  std::memset(&r, 0x5a, sizeof r);
  zr_reading before = r;
  zr_options o;
  zelmor_default_tone_options(&o);
  o.order_count = ZR_MAX_HARMONICS + 1;
  EXPECT_EQ(zelmor_read_tones(x.data(), 4800, 48000.0, &o, &r), ZR_BAD_OPTIONS);
  // Back to defaults, so that the negative fundamental is the only reason left to refuse.
  zelmor_default_tone_options(&o);
  o.fundamental = -1000.0;
  EXPECT_EQ(zelmor_read_tones(x.data(), 4800, 48000.0, &o, &r), ZR_BAD_OPTIONS);
  EXPECT_EQ(zelmor_read_tones(nullptr, 4800, 48000.0, nullptr, &r), ZR_NULL_ARGUMENT);
  EXPECT_EQ(zelmor_read_tones(x.data(), 3, 48000.0, nullptr, &r), ZR_TOO_FEW_SAMPLES);
  EXPECT_EQ(zelmor_read_tones(x.data(), 4800, 0.0, nullptr, &r), ZR_BAD_RATE);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  EXPECT_EQ(zelmor_read_tones(x.data(), 4800, 48000.0, nullptr, nullptr), ZR_NULL_ARGUMENT);
}

TEST(ReadingsCEntry, OnlyTheCEntryIsExported) {
  // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here
  // rather than at a later call.
  void* lib = dlopen(ZELMOR_READINGS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"zelmor_read_tones", "zelmor_default_tone_options", "zelmor_readings_status_text"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // The C++ interface stays inside the library.
  EXPECT_EQ(dlsym(lib, "_ZN6zelmor8readings9ReadTonesEPKdldRKNS0_11ToneOptionsEPNS0_11ToneReadingE"), nullptr);
  // The mangled names encode the parameter types. When a signature changes, its string must change
  // too, since a stale name is also not found and the check would no longer test anything.
  EXPECT_EQ(dlsym(lib, "_ZN6zelmor8readings10StatusTextENS0_6StatusE"), nullptr);
  dlclose(lib);
}

TEST(ReadingsCEntry, EveryStatusHasItsOwnText) {
  std::set<std::string> texts;
  for (int s = ZR_OK; s <= ZR_BLOCK_TOO_LONG; ++s) texts.insert(zelmor_readings_status_text(s));
  // This count holds only if the codes run from 0 without gaps and no two share a text. A status
  // added after the last one needs the loop's bound moved.
  EXPECT_EQ(texts.size(), static_cast<size_t>(ZR_BLOCK_TOO_LONG + 1));
  // Codes on either side of the range share one fallback text, which must differ from every real
  // status's text.
  const std::string unknown = zelmor_readings_status_text(-1);
  EXPECT_EQ(unknown, zelmor_readings_status_text(99));
  EXPECT_EQ(texts.count(unknown), 0u);
}

}  // namespace
