// Cost of one store operation on a stand-in file of the host's size (the DAC,
// harmonics and ADC keys: 118 values), next to the floor of any reader that
// may keep nothing between operations: opening and reading the file. Then
// the same operations on files of 10 MB side by side with the small ones:
// a read, one second of output, a write next to one plain rewrite of the
// file, a process's first read next to one scan of the file's bytes (and
// the memory it holds), the extraction of a few keys (from memory, and from
// the file read or mapped) and the carry-back's splice next to a parse of
// the whole file, and the listing of 10 000 and 100 000 values (from a
// document), and of up to 1 000 000 (from the bytes).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "bench/settings/one_scan.h"
#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"
#include "library/zelmor.h"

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

// Removes the bench's folder at exit: its files of 10 and 20 MB add up
// over runs. The folder holds plain files only.
void RemoveFolder(const std::string& folder) {
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.' || (entry->d_name[1] && entry->d_name[1] != '.'))
        unlink((folder + "/" + entry->d_name).c_str());
    closedir(dir);
  }
  rmdir(folder.c_str());
}

// The name in storage without a destructor: it must outlive the strings
// destroyed at exit, before the removal runs.
char g_folder[] = "/tmp/zelmor-store-bench-XXXXXX";

std::string Folder() {
  static const bool made = [] {
    if (!mkdtemp(g_folder)) abort();
    atexit([] { RemoveFolder(g_folder); });
    return true;
  }();
  (void)made;
  return g_folder;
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

// The same read of a file last written by a writer of this library, as a
// host's settings file is once anything was stored: its lock file is there.
void BM_ReadSettingRealAfterAWrite(benchmark::State& state) {
  setenv("ZELMOR_REGISTRY_FILE", MakeFile(Folder(), EncodingOf(state)).c_str(), 1);
  WriteSetting(kSnapshotKey, u"Synhro", u"2");
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0"));
}
BENCHMARK(BM_ReadSettingRealAfterAWrite)->Arg(0)->Arg(1);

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

// ----- 10 MB files beside small ones -----

void WriteBytes(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  if (zelmor::regfile::ReadFileBytes(path, &bytes, nullptr) != zelmor::regfile::ReadStatus::kOk) abort();
  return bytes;
}

constexpr size_t kLarge = 10u << 20;

// What makes a file large, after the given UTF-8 settings: 2000 keys of
// short texts, one 10 MB text value, or one 10 MB hex value.
enum Filler { kNone, kKeys, kText, kHex };
const char* const kFillerNames[] = {"small", "10 MB in 2000 keys", "one 10 MB text", "one 10 MB hex value"};

std::string WithFiller(std::string bytes, Filler filler) {
  if (filler == kKeys) {
    for (int key = 0; bytes.size() < kLarge; ++key) {
      bytes += "\n[HKEY_CURRENT_USER\\Software\\Filler\\K" + std::to_string(key) + "]\n";
      for (int v = 0; v < 100; ++v) bytes += "\"N" + std::to_string(v) + "\"=\"" + std::string(40, 'x') + "\"\n";
    }
  } else if (filler == kText) {
    bytes += "\n[HKEY_CURRENT_USER\\Software\\Filler]\n\"Text\"=\"" + std::string(kLarge, 't') + "\"\n";
  } else if (filler == kHex) {
    bytes += "\n[HKEY_CURRENT_USER\\Software\\Filler]\n\"Hex\"=hex:ab";
    while (bytes.size() < kLarge) bytes += ",ab,cd,ef,01,23,45,67,89,ab,cd,ef,01,23,45,67,89,ab,cd,ef,01,23,45,67,89,\\\n  ab";
    bytes += "\n";
  }
  return bytes;
}

// The host's settings (the small file), as UTF-8 with the filler's line
// breaks (a file of one kind of break, as an editor saves it), with a
// filler after them.
std::string HostFile(Filler filler) {
  static const std::string host = [] {
    std::string lf;
    for (char c : ReadBytes(MakeFile(Folder(), zelmor::regfile::Encoding::kUtf8)))
      if (c != '\r') lf.push_back(c);
    return lf;
  }();
  const std::string path = Folder() + "/host-" + std::to_string(filler) + ".reg";
  WriteBytes(path, WithFiller(host, filler));
  return path;
}

// One ReadSettingReal of a harmonic value, each size side by side.
void BM_ReadSettingBySize(benchmark::State& state) {
  const Filler filler = static_cast<Filler>(state.range(0));
  setenv("ZELMOR_REGISTRY_FILE", HostFile(filler).c_str(), 1);
  // The first read parses; the version then settles and is kept.
  ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0");
  usleep(100 * 1000);
  for (auto _ : state) benchmark::DoNotOptimize(ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0"));
  state.SetLabel(kFillerNames[filler]);
}
BENCHMARK(BM_ReadSettingBySize)->DenseRange(kNone, kHex);

// The command's generator loop for one second on the demo settings, alone
// or with a filler: what changed, then PrepareBuffers for a second of
// samples, steady (arg 1 = 0) or with both channels rebuilt (1).
void BM_OneSecondOfOutput(benchmark::State& state) {
  const Filler filler = static_cast<Filler>(state.range(0));
  const bool rebuild = state.range(1) != 0;
  const std::string path = Folder() + "/demo-" + std::to_string(filler) + ".reg";
  WriteBytes(path, ReadBytes(ZELMOR_SOURCE_DIR "/cli/examples/demo.reg"));
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
  const int32_t rate = 51200;
  std::vector<double> out1(rate), out2(rate), period1(1 << 16), period2(1 << 16), saved1(1 << 16), saved2(1 << 16);
  std::vector<int32_t> aux(rate);
  const double auxTable[1] = {0};
  int32_t request[2] = {1, 1}, fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
  int32_t length[2] = {0, 0}, position[2] = {0, 0}, auxPosition = 0, produced = 0;
  auto second = [&] {
    int32_t changed[2] = {0, 0};
    Detect_New_Signal(&changed[0], &changed[1]);
    if (rebuild) request[0] = request[1] = 1;
    return PrepareBuffers(&request[0], &request[1], &produced, 0, &fadedOut[0], &fadedOut[1], &fadedIn[0],
                          &fadedIn[1], &restored[0], &restored[1], &length[0], &length[1], 1, &position[0],
                          &position[1], &auxPosition, out1.data(), out2.data(), aux.data(), period1.data(),
                          period2.data(), auxTable, saved1.data(), saved2.data(), 0);
  };
  // The first second builds both channels and writes the snapshot into the
  // demo file; the filler comes after it, as into a file used before.
  second();
  if (produced != rate) abort();
  WriteBytes(path, WithFiller(ReadBytes(path), filler));
  usleep(100 * 1000);
  second();
  for (auto _ : state) benchmark::DoNotOptimize(second());
  state.SetLabel(std::string(filler == kNone ? "demo.reg" : kFillerNames[filler]) + (rebuild ? ", rebuilt" : ""));
}
BENCHMARK(BM_OneSecondOfOutput)->ArgsProduct({{kNone, kKeys, kText, kHex}, {0, 1}})->Unit(benchmark::kMillisecond);

// One WriteSetting that changes a value of a 10 MB file, next to the plain
// rewrite of the same bytes (write a temporary, fsync, rename, fsync the
// folder) that any write replacing the file whole costs.
void BM_WriteSettingLarge(benchmark::State& state) {
  setenv("ZELMOR_REGISTRY_FILE", HostFile(kKeys).c_str(), 1);
  int i = 0;
  for (auto _ : state) WriteSetting(kSnapshotKey, u"SignalF1", (++i & 1) ? u"1,5" : u"2,5");
  state.SetLabel(kFillerNames[kKeys]);
}
BENCHMARK(BM_WriteSettingLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

// `bytes` in place of `path` as an atomic replace does it: a temporary,
// fsync, rename, fsync of the folder.
void ReplaceByRename(const std::string& path, const std::string& temp, const std::string& bytes) {
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0) abort();
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) abort();
  const int dir = open(Folder().c_str(), O_RDONLY | O_DIRECTORY);
  fsync(dir);
  close(dir);
}

void BM_RewriteAnchorLarge(benchmark::State& state) {
  const std::string path = HostFile(kKeys), temp = path + ".anchor";
  const std::string bytes = ReadBytes(path);
  for (auto _ : state) {
    ReplaceByRename(path, temp, bytes);
  }
  state.SetLabel(kFillerNames[kKeys]);
}
BENCHMARK(BM_RewriteAnchorLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

// ----- A process's first read of a large file, beside one scan of it -----

// The 10 MB file of 2000 keys, in UTF-8 (arg 0) or UTF-16 (arg 1, twice
// the bytes), under two names: a read of the one after the other finds
// nothing kept, as the first read of a process.
std::pair<std::string, std::string> FirstReadFiles(bool utf16) {
  std::string bytes = ReadBytes(HostFile(kKeys));
  if (utf16) {
    zelmor::regfile::Document doc;
    if (!zelmor::regfile::Parse(bytes, &doc, nullptr)) abort();
    bytes = zelmor::regfile::Serialize(doc, zelmor::regfile::Encoding::kUtf16Le);
  }
  const std::string a = Folder() + (utf16 ? "/first-a16.reg" : "/first-a.reg");
  const std::string b = Folder() + (utf16 ? "/first-b16.reg" : "/first-b.reg");
  WriteBytes(a, bytes);
  WriteBytes(b, bytes);
  usleep(100 * 1000);  // settled, as a file not just written
  return {a, b};
}

void BM_FirstReadLarge(benchmark::State& state) {
  const auto [a, b] = FirstReadFiles(state.range(0) != 0);
  bool other = false;
  for (auto _ : state) {
    setenv("ZELMOR_REGISTRY_FILE", (other ? b : a).c_str(), 1);
    other = !other;
    benchmark::DoNotOptimize(ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0"));
  }
  state.SetLabel(state.range(0) ? "20 MB UTF-16" : "10 MB UTF-8");
}
BENCHMARK(BM_FirstReadLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor of a reader that keeps nothing (see one_scan.h).
void BM_OneScanLookupLarge(benchmark::State& state) {
  const bool utf16 = state.range(0) != 0;
  const std::string path = FirstReadFiles(utf16).first;
  for (auto _ : state) benchmark::DoNotOptimize(zelmor::bench::OneScanLookup(path, utf16));
  state.SetLabel(utf16 ? "20 MB UTF-16" : "10 MB UTF-8");
}
BENCHMARK(BM_OneScanLookupLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same two in a process of their own, as a program's first read is:
// nothing of the heap is used yet, and every page the read fills is new.
// Each iteration runs first_read_child, which does the one read and exits;
// it starts alike for both, so the two differ by their reads only.
// Args: UTF-16, then 0 the store's read, 1 the one-scan lookup.
void BM_FirstReadOwnProcess(benchmark::State& state) {
  const bool utf16 = state.range(0) != 0;
  const bool scan = state.range(1) != 0;
  std::string path = FirstReadFiles(utf16).first;
  char program[] = ZELMOR_FIRST_READ_CHILD;
  char task[] = "read", scanTask[] = "scan", wide[] = "16", narrow[] = "8";
  char* argv[] = {program, scan ? scanTask : task, utf16 ? wide : narrow, path.data(), nullptr};
  for (auto _ : state) {
    pid_t child = 0;
    int status = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0 || waitpid(child, &status, 0) != child ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      abort();
  }
  state.SetLabel(std::string(utf16 ? "20 MB UTF-16" : "10 MB UTF-8") + (scan ? ", one scan" : ", store"));
}
BENCHMARK(BM_FirstReadOwnProcess)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

// The memory a first read holds at its peak: the most bytes allocated
// with new at once during the read beyond those held before it, over the
// file's size (counter peak_per_file_byte). Every allocation of this
// program is counted (see operator new below), so the figure is exact
// whatever the heap held before. A read of the small file comes first, so
// the large version read last is no longer kept, as in a process that has
// read nothing large yet.
std::atomic<size_t> g_liveBytes{0}, g_peakBytes{0};

void BM_FirstReadPeakMemory(benchmark::State& state) {
  const auto [a, b] = FirstReadFiles(state.range(0) != 0);
  const std::string small = MakeFile(Folder(), zelmor::regfile::Encoding::kUtf8);
  const double size = static_cast<double>(ReadBytes(a).size());
  double ratio = 0;
  bool other = false;
  for (auto _ : state) {
    setenv("ZELMOR_REGISTRY_FILE", small.c_str(), 1);
    benchmark::DoNotOptimize(ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0"));
    setenv("ZELMOR_REGISTRY_FILE", (other ? b : a).c_str(), 1);
    other = !other;
    const size_t before = g_liveBytes.load();
    g_peakBytes.store(before);
    benchmark::DoNotOptimize(ReadSettingReal(kHarmonicsKey, u"Ch2P10", u"0"));
    ratio = static_cast<double>(g_peakBytes.load() - before) / size;
  }
  state.counters["peak_per_file_byte"] = ratio;
  state.SetLabel(state.range(0) ? "20 MB UTF-16" : "10 MB UTF-8");
}
BENCHMARK(BM_FirstReadPeakMemory)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

// The plain atomic rewrite in full: read the file, write a temporary,
// fsync, rename, fsync the folder; the floor of any write that replaces
// the file whole, for BM_WriteSettingLarge.
void BM_PlainAtomicRewriteLarge(benchmark::State& state) {
  const std::string path = HostFile(kKeys), temp = path + ".plain";
  for (auto _ : state) {
    const std::string bytes = ReadBytes(path);
    ReplaceByRename(path, temp, bytes);
  }
  state.SetLabel(kFillerNames[kKeys]);
}
BENCHMARK(BM_PlainAtomicRewriteLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

// The carry-back's splice of the generator's snapshot key into a 10 MB
// file, in memory: next to BM_ParseLarge, the first step of the plain way.
void BM_SpliceValuesLarge(benchmark::State& state) {
  const std::string bytes = ReadBytes(HostFile(kKeys));
  const std::u16string key = std::u16string(u"HKEY_CURRENT_USER\\") + kSnapshotKey;
  int i = 0;
  for (auto _ : state) {
    const std::vector<zelmor::regfile::Value> values = {
        {u"SignalF1", zelmor::regfile::kTypeString, zelmor::regfile::StringData((++i & 1) ? u"1,5" : u"2,5")}};
    std::string out;
    bool changed = false;
    zelmor::regfile::ParseError error;
    if (zelmor::regfile::SpliceValues(bytes, key, values, &out, &changed, &error) !=
        zelmor::regfile::SpliceResult::kDone)
      abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kFillerNames[kKeys]);
}
BENCHMARK(BM_SpliceValuesLarge)->Unit(benchmark::kMillisecond);

// The generator's keys of a 10 MB file as a file of their own, next to
// parsing the whole file, the plain way to the same result.
void BM_ExtractKeysLarge(benchmark::State& state) {
  const std::string bytes = ReadBytes(HostFile(kKeys));
  std::string out;
  for (auto _ : state) {
    zelmor::regfile::ParseError error;
    if (!zelmor::regfile::ExtractKeys(bytes, u"HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings", &out, &error))
      abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kFillerNames[kKeys]);
}
BENCHMARK(BM_ExtractKeysLarge)->Unit(benchmark::kMillisecond);

// The same extraction from the file itself, as a live run's look makes it:
// read into fresh memory first (0), or scanned where it lies, mapped (1).
void BM_ReadAndExtractLarge(benchmark::State& state) {
  const std::string path = HostFile(kKeys);
  const std::u16string root = u"HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings";
  std::string out;
  for (auto _ : state) {
    zelmor::regfile::ParseError error;
    bool ok = false;
    if (state.range(0) == 0) {
      std::string bytes;
      if (zelmor::regfile::ReadFileBytes(path, &bytes, nullptr) == zelmor::regfile::ReadStatus::kOk)
        ok = zelmor::regfile::ExtractKeys(bytes, root, &out, &error);
    } else {
      zelmor::regfile::ReadFileWith(
          path, [&](std::string_view bytes) { ok = zelmor::regfile::ExtractKeys(bytes, root, &out, &error); },
          nullptr);
    }
    if (!ok) abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(state.range(0) ? "mapped" : "read into memory");
}
BENCHMARK(BM_ReadAndExtractLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseLarge(benchmark::State& state) {
  const std::string bytes = ReadBytes(HostFile(kKeys));
  for (auto _ : state) {
    zelmor::regfile::Document doc;
    zelmor::regfile::ParseError error;
    if (!zelmor::regfile::Parse(bytes, &doc, &error)) abort();
    benchmark::DoNotOptimize(doc.sections.data());
  }
  state.SetLabel(kFillerNames[kKeys]);
}
BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond);

// What `zelmor settings list` does once the file is parsed: every key's
// values, last of a name winning, in one pass. Linear: ten times the values
// take ten times as long.
void RunListing(benchmark::State& state, const std::string& bytes) {
  zelmor::regfile::Document doc;
  if (!zelmor::regfile::Parse(bytes, &doc, nullptr)) abort();
  for (auto _ : state) benchmark::DoNotOptimize(doc.Listing());
  state.SetComplexityN(state.range(0));
}

void BM_ListingOneKey(benchmark::State& state) {
  std::string bytes = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Big]\n";
  for (int64_t v = 0; v < state.range(0); ++v) bytes += "\"V" + std::to_string(v) + "\"=\"1\"\n";
  RunListing(state, bytes);
}
BENCHMARK(BM_ListingOneKey)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

void BM_ListingManyKeys(benchmark::State& state) {
  std::string bytes = "Windows Registry Editor Version 5.00\n";
  for (int64_t k = 0; k < state.range(0); ++k) bytes += "\n[HKEY_CURRENT_USER\\Software\\K" + std::to_string(k) + "]\n\"a\"=\"1\"\n";
  RunListing(state, bytes);
}
BENCHMARK(BM_ListingManyKeys)->Arg(2000)->Arg(20000)->Complexity(benchmark::oN);

// What `zelmor settings list` does now: the listing from one scan of the
// file's bytes, decoding included, in flat tables, up to a million values.
void BM_FileListingOneKey(benchmark::State& state) {
  std::string bytes = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Big]\n";
  for (int64_t v = 0; v < state.range(0); ++v) bytes += "\"V" + std::to_string(v) + "\"=\"1\"\n";
  for (auto _ : state) {
    zelmor::regfile::FileListing listing;
    if (!listing.Read(bytes, nullptr)) abort();
    benchmark::DoNotOptimize(listing.keys().data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FileListingOneKey)->Arg(10000)->Arg(100000)->Arg(1000000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Allocation counting for BM_FirstReadPeakMemory: sizes from the heap's
// own record of each block. new and delete are malloc and free here, so
// the compiler's pairing check does not apply.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t live = g_liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peakBytes.load();
  while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_liveBytes.fetch_sub(malloc_usable_size(p));
  free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
