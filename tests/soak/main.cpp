// The soak program: soak [calls [seed [samples-file]]]. Prints the digests
// that the agreement test compares between the two builds, and the figures;
// the samples of sine synthesis go to the samples file for compare_samples.
#include <stdio.h>
#include <stdlib.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <filesystem>
#include <string>
#endif

#include "tests/soak/platform.h"
#include "tests/soak/scenario.h"

int main(int argc, char** argv) {
  using namespace zelmor::soak;
  Plan plan;
  if (argc > 1) plan.calls = atoll(argv[1]);
  if (argc > 2) plan.seed = strtoull(argv[2], nullptr, 10);
  if (argc > 3) {
    plan.samples = fopen(argv[3], "wb");
    if (!plan.samples) {
      fprintf(stderr, "cannot write %s\n", argv[3]);
      return 2;
    }
  }
#if !defined(_WIN32)
  // A private registry file, in shared memory: the generator rewrites it
  // hundreds of times per synthesis.
  std::string dir;
  if (!getenv("ZELMOR_REGISTRY_FILE")) {
    const bool shm = access("/dev/shm", W_OK) == 0;
    dir = std::string(shm ? "/dev/shm" : "/tmp") + "/zelmor-soak-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    setenv("ZELMOR_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
  }
#endif
  Api api;
  if (!LoadLibraryApi(&api)) return 2;
  printf("soak seed %llu calls %lld\n", static_cast<unsigned long long>(plan.seed), plan.calls);
  Figures figures;
  const double start = Seconds();
  RunSoak(api, plan, stdout, &figures);
  const double seconds = Seconds() - start;
  if (plan.samples) fclose(plan.samples);
  long long total = 0;
  for (int id = 0; id < kExportCount; ++id) {
    printf("export %s calls %lld digest %016llx\n", ExportName(id), figures.calls[id],
           static_cast<unsigned long long>(figures.digest[id]));
    total += figures.calls[id];
  }
  printf("figures: %lld calls (%lld hostile-settings cases) in %.1f s; open handles %ld before, %ld after",
         total, figures.hostileCases, seconds, figures.handlesBefore, figures.handlesAfter);
  if (figures.otherBefore >= 0)
    printf(" (GetProcessHandleCount %ld before, %ld after)", figures.otherBefore, figures.otherAfter);
  printf("\n");
#if !defined(_WIN32)
  if (!dir.empty()) std::filesystem::remove_all(dir);
#endif
  const bool handlesKept = figures.handlesAfter == figures.handlesBefore;
  if (!handlesKept) printf("the handle count grew\n");
  return handlesKept ? 0 : 1;
}
