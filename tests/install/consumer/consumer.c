/* A C user of the installed library: includes only the installed headers, calls the exports and the readings layer, and checks what they return. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <readings/counting_c.h>
#include <zelmor.h>

static int failures;

static void check(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  check(TestDll(41) == 42, "TestDll(41) is 42");
  check(TestDll(INT32_MAX) == INT32_MIN, "TestDll wraps the largest int32 to the smallest");

  /* A constant and an impulse have exact transforms: every butterfly they
     reach has the twiddle 1, so the sums carry no rounding. */
  double re[8], im[8];
  for (int k = 0; k < 8; ++k) re[k] = 1.0, im[k] = 0.0;
  check(FFT(re, im, 8, 1) == 0, "FFT of 8 points is done");
  int constant_ok = re[0] == 8.0 && im[0] == 0.0;
  for (int k = 1; k < 8; ++k) constant_ok = constant_ok && re[k] == 0.0 && im[k] == 0.0;
  check(constant_ok, "a constant 1 transforms to 8 at index 0 and 0 elsewhere");

  for (int k = 0; k < 8; ++k) re[k] = k == 0, im[k] = 0.0;
  check(FFT(re, im, 8, -1) == 0, "inverse FFT of 8 points is done");
  int impulse_ok = 1;
  for (int k = 0; k < 8; ++k) impulse_ok = impulse_ok && re[k] == 1.0 && im[k] == 0.0;
  check(impulse_ok, "a unit impulse transforms to 1 at every index");

  double before[3] = {1.5, -2.0, 7.0}, kept_re[3], kept_im[3];
  memcpy(kept_re, before, sizeof before);
  memcpy(kept_im, before, sizeof before);
  check(FFT(kept_re, kept_im, 3, 1) == -1, "FFT refuses 3 points");
  check(memcmp(kept_re, before, sizeof before) == 0 && memcmp(kept_im, before, sizeof before) == 0,
        "a refused FFT leaves both arrays as they were");

  /* 25 pulses a second (20 frames low, 20 high at 1000 frames a second) read
     as 1500 a minute. */
  float samples[400];
  for (int f = 0; f < 400; ++f) samples[f] = (f / 20) % 2 ? 1000.0f : 0.0f;
  zelmor_count_input input = {samples, 400, 1, 1000.0, ZELMOR_COUNT_EDGE_RISING, 0.0};
  zelmor_count_reading reading;
  check(zelmor_count_marker(&input, &reading) == ZELMOR_COUNT_COUNTED, "the pulse train is counted");
  check(reading.mean_rate > 1499.0 && reading.mean_rate < 1501.0, "the pulse train reads 1500 a minute");
  check(zelmor_count_reason_text(ZELMOR_COUNT_FLAT) != NULL, "a reason has a text");

  if (failures == 0) printf("consumer: all checks passed\n");
  return failures != 0;
}
