// WriteSnapshot and Detect_New_Signal on the stand-in registry file. Every
// operation opens and closes the store, so this is mostly the store's cost
// per operation: WriteSnapshot makes 112 reads and 111 writes, an unchanged
// detection (both channels harmonic sums, every harmonic enabled) 242 reads.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "generator/snapshot.h"
#include "library/zelmor.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace zelmor::generator {
namespace {

using settings::kDacKey;
using settings::kHarmonicsKey;

// A private registry file holding a full configuration of both channels.
class Registry {
 public:
  Registry() {
    char dir[] = "/tmp/zelmor-snapshot-bench-XXXXXX";
    if (mkdtemp(dir)) path_ = std::string(dir) + "/registry.reg";
    setenv("ZELMOR_REGISTRY_FILE", path_.c_str(), 1);
    settings::WriteSetting(kDacKey, u"SignalType1", u"4");
    settings::WriteSetting(kDacKey, u"SignalType2", u"4");
    settings::WriteSetting(kDacKey, u"Synhro", u"0");
    char16_t name[settings::kNameCapacity];
    for (int channel = 1; channel <= 2; ++channel) {
      for (int k = 1; k <= 10; ++k) {
        settings::HarmonicName(name, channel, settings::HarmonicField::kOn, k);
        settings::WriteSetting(kHarmonicsKey, name, u"1");
        settings::HarmonicName(name, channel, settings::HarmonicField::kA, k);
        settings::WriteSetting(kHarmonicsKey, name, u"500,5");
        settings::HarmonicName(name, channel, settings::HarmonicField::kF, k);
        settings::WriteSetting(kHarmonicsKey, name, std::u16string(1, u'0' + k % 10).c_str());
      }
    }
    WriteSnapshot();
  }
  ~Registry() {
    unlink(path_.c_str());
    unlink((path_ + ".lock").c_str());  // the stand-in's advisory lock file
    rmdir(path_.substr(0, path_.rfind('/')).c_str());
  }

 private:
  std::string path_;
};

void BM_WriteSnapshot(benchmark::State& state) {
  Registry registry;
  for (auto _ : state) WriteSnapshot();
}

void BM_DetectNewSignalUnchanged(benchmark::State& state) {
  Registry registry;
  for (auto _ : state) {
    int32_t ch1 = 0, ch2 = 0;
    Detect_New_Signal(&ch1, &ch2);
    benchmark::DoNotOptimize(ch1 + ch2);
  }
}

// One settings read alone, for scale.
void BM_ReadSetting(benchmark::State& state) {
  Registry registry;
  for (auto _ : state) benchmark::DoNotOptimize(settings::ReadSettingReal(kHarmonicsKey, u"Ch2F10", u"0"));
}

BENCHMARK(BM_ReadSetting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectNewSignalUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmor::generator
