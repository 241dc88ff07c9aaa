// Compares the sample logs of the two soak builds: the same records of the
// same lengths, and every pair of samples equal, or (where the C runtimes'
// sine functions part in the last bit) within 1e-12 of the record's scale.
// Prints how many samples were compared and how many differed at all.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

static bool ReadRecord(FILE* f, uint64_t* seq, std::vector<double>* v) {
  uint64_t header[2];
  if (fread(header, sizeof header, 1, f) != 1) return false;
  *seq = header[0];
  v->resize(header[1]);
  return fread(v->data(), sizeof(double), v->size(), f) == v->size();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: compare_samples NATIVE WIN32\n");
    return 2;
  }
  FILE* a = fopen(argv[1], "rb");
  FILE* b = fopen(argv[2], "rb");
  if (!a || !b) {
    fprintf(stderr, "cannot open the sample logs\n");
    return 2;
  }
  constexpr double kTolerance = 1e-12;
  long long records = 0, samples = 0, differing = 0, beyond = 0;
  double worst = 0.0;
  uint64_t seqA, seqB;
  std::vector<double> va, vb;
  for (;;) {
    const bool gotA = ReadRecord(a, &seqA, &va);
    const bool gotB = ReadRecord(b, &seqB, &vb);
    if (!gotA || !gotB) {
      if (gotA != gotB) {
        printf("the sample logs end at different records (after %lld)\n", records);
        return 1;
      }
      break;
    }
    ++records;
    if (seqA != seqB || va.size() != vb.size()) {
      printf("record %lld: call %llu with %zu samples against call %llu with %zu\n", records,
             static_cast<unsigned long long>(seqA), va.size(),
             static_cast<unsigned long long>(seqB), vb.size());
      return 1;
    }
    double scale = 1.0;
    for (double x : va)
      if (isfinite(x)) scale = fmax(scale, fabs(x));
    for (size_t i = 0; i < va.size(); ++i) {
      ++samples;
      if (memcmp(&va[i], &vb[i], sizeof(double)) == 0 || (isnan(va[i]) && isnan(vb[i]))) continue;
      ++differing;
      const double d = fabs(va[i] - vb[i]) / scale;
      if (!(d <= kTolerance)) {
        if (beyond++ < 10)
          printf("call %llu sample %zu: %.17g against %.17g\n", static_cast<unsigned long long>(seqA),
                 i, va[i], vb[i]);
      } else if (d > worst) {
        worst = d;
      }
    }
  }
  printf("samples: %lld records, %lld samples, %lld identical, %lld differ within %.0e of their "
         "scale (largest %.2e), %lld beyond\n",
         records, samples, samples - differing, differing - beyond, kTolerance, worst, beyond);
  return beyond == 0 ? 0 : 1;
}
