// Cost of one store operation on a stand-in file of the host's size (the DAC,
// harmonics and ADC keys: 118 values), next to the floor of any reader that
// may keep nothing between operations: opening and reading the file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"

namespace {

using namespace zelmor::settings;

// The host's settings as regedit exports them, in the given encoding.
std::string MakeFile(const std::string& folder, zelmor::regfile::Encoding encoding) {
  const std::string path = folder + (encoding == zelmor::regfile::Encoding::kUtf8 ? "/utf8.reg" : "/utf16.reg");
  zelmor::regfile::Document doc;
  doc.encoding = encoding;
  const std::u16string root = u"HKEY_CURRENT_USER\\";
  auto set = [&](const char16_t* key, const char16_t* name, const char16_t* text) {
    doc.Set(root + key, {name, zelmor::regfile::kTypeString, zelmor::regfile::StringData(text)});
  };
  char16_t name[kNameCapacity];
  for (int c = 1; c <= 2; ++c) {
    for (const char16_t* stem : {u"SignalType", u"SignalF", u"SignalA", u"SignalS", u"SignalP"}) {
      ChannelName(name, stem, c);
      set(kDacKey, name, u"1234,5");
    }
  }
  for (const char16_t* n : {u"Synhro", u"out_freq_div", u"TimeUpDown"}) set(kDacKey, n, u"2");
  for (int c = 1; c <= 2; ++c)
    for (HarmonicField f : {HarmonicField::kOn, HarmonicField::kA, HarmonicField::kF, HarmonicField::kS,
                            HarmonicField::kP})
      for (int n = 1; n <= 10; ++n) {
        HarmonicName(name, c, f, n);
        set(kHarmonicsKey, name, u"50,25");
      }
  set(kAdcKey, u"FreqRef", u"2000000");
  const std::string bytes = zelmor::regfile::Serialize(doc);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
  return path;
}

std::string Folder() {
  static std::string folder = [] {
    char templ[] = "/tmp/zelmor-store-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    return std::string(templ);
  }();
  return folder;
}

zelmor::regfile::Encoding EncodingOf(const benchmark::State& state) {
  return state.range(0) ? zelmor::regfile::Encoding::kUtf16Le : zelmor::regfile::Encoding::kUtf8;
}

// Anchor: open, read whole, close.
void BM_OpenReadClose(benchmark::State& state) {
  const std::string path = MakeFile(Folder(), EncodingOf(state));
  std::string bytes;
  for (auto _ : state) {
    zelmor::regfile::ReadFileBytes(path, &bytes, nullptr);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_OpenReadClose)->Arg(0)->Arg(1);

// One ReadSettingReal of the last harmonic value: read, decode, check the
// whole file, convert.
void BM_ReadSettingReal(benchmark::State& state) {
  setenv("ZELMOR_REGISTRY_FILE", MakeFile(Folder(), EncodingOf(state)).c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0"));
}
BENCHMARK(BM_ReadSettingReal)->Arg(0)->Arg(1);

// A missing value in an existing key: the same work, no copy of the value.
void BM_ReadSettingMissing(benchmark::State& state) {
  setenv("ZELMOR_REGISTRY_FILE", MakeFile(Folder(), EncodingOf(state)).c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingReal(kDacKey, u"Nothing", u"0"));
}
BENCHMARK(BM_ReadSettingMissing)->Arg(0)->Arg(1);

// Parsing into the full document, what every write does under its lock.
void BM_ParseDocument(benchmark::State& state) {
  const std::string path = MakeFile(Folder(), EncodingOf(state));
  std::string bytes;
  zelmor::regfile::ReadFileBytes(path, &bytes, nullptr);
  for (auto _ : state) {
    zelmor::regfile::Document doc;
    benchmark::DoNotOptimize(zelmor::regfile::Parse(bytes, &doc, nullptr));
  }
}
BENCHMARK(BM_ParseDocument)->Arg(0)->Arg(1);

// One WriteSetting: lock, read, parse, change, write a temporary, fsync,
// rename, fsync the folder. The fsyncs dominate on a real disk.
void BM_WriteSetting(benchmark::State& state) {
  setenv("ZELMOR_REGISTRY_FILE", MakeFile(Folder(), EncodingOf(state)).c_str(), 1);
  int i = 0;
  for (auto _ : state) WriteSetting(kSnapshotKey, u"SignalF1", (++i & 1) ? u"1,5" : u"2,5");
}
BENCHMARK(BM_WriteSetting)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
