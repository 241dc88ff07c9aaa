/*
 * Turns fuzzer bytes into a registry file, so that code reading its settings from there meets odd
 * types, lengths and numbers. RegistryFile sets up one path per process and keeps it in g_path;
 * WriteHostileSettings overwrites that file on each accepted input, either with raw bytes or with
 * a serialized document of base settings and decoded values. AddGeneratorBase fills the list a
 * caller can pass in as the base. FundamentalSearchBounded reads the settings back, so it belongs
 * after the write. Input bytes are consumed in a fixed order, and reordering the reads changes
 * what a saved input means.
 */
#include "tests/fuzz/harness/hostile_settings.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/catalogue.h"
#include "settings/regfile.h"
#include "settings/store.h"

namespace zelmor::fuzz {

namespace {

// Every store operation reads the whole file again, and a synthesis makes
// some 450 of them: larger files (the megabyte values included) are the
// store's own tests' and the Wine leg's business.
constexpr size_t kMaxFileBytes = size_t{32} << 10;

// A run that ends in a crash or a timeout leaves its folder behind; the next
// process removes the folders of processes that are gone.
void RemoveStaleFolders(const std::string& base) {
  // Given ec, a base folder that cannot be opened yields an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("zelmor-fuzz-", 0) != 0) continue;
    // 12 is the length of the prefix. A name without digits after it gives 0 and is kept by the
    // pid > 0 test, which also keeps kill from addressing a whole process group.
    const long pid = strtol(name.c_str() + 12, nullptr, 10);
    // Signal 0 only asks whether the process exists. Failure with EPERM means it is alive under
    // another user, so only ESRCH permits the removal.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(e.path(), ec);
  }
}

std::string MakeRegistryFile() {
  const char* shm = "/dev/shm";
  const char* tmp = getenv("TMPDIR");
  std::string base = access(shm, W_OK) == 0 ? shm : (tmp && *tmp ? tmp : "/tmp");
  RemoveStaleFolders(base);
  std::string dir = base + "/zelmor-fuzz-" + std::to_string(getpid());
  // A folder left by an earlier process with the same pid survives the stale check, because that
  // pid is now alive: it is our own. It is cleared here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = dir + "/registry.reg";
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
  return path;
}

// Null until the first RegistryFile call. The string is never deleted, so it is still valid when
// the exit handler reads it.
std::string* g_path = nullptr;

void RemoveRegistryFile() {
  if (!g_path) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(*g_path).parent_path(), ignored);
}

// The order matters: ValueName returns 0, 1 or 2 as an index into this table, and
// WriteHostileSettings uses 3 for the snapshot key.
constexpr const char16_t* kKeys[] = {settings::kDacKey, settings::kHarmonicsKey,
                                     settings::kAdcKey, settings::kSnapshotKey,
                                     settings::kSettingsRoot};

// The value names the library reads: 11 of the DAC key, FreqRef, 100 harmonic.
std::u16string ValueName(uint8_t index, int* naturalKey) {
  static constexpr const char16_t* kSingles[] = {
      u"SignalType1", u"SignalF1", u"SignalA1", u"SignalS1", u"SignalP1", u"SignalType2",
      u"SignalF2",    u"SignalA2", u"SignalS2", u"SignalP2", u"Synhro",   u"out_freq_div",
      u"TimeUpDown",  u"FreqRef"};
  constexpr int kSingleCount = sizeof kSingles / sizeof kSingles[0];
  // 0 to 13 select a single name, 14 to 113 a harmonic one, and larger indexes wrap round.
  int i = index % (kSingleCount + 100);
  if (i < kSingleCount) {
    *naturalKey = i == kSingleCount - 1 ? 2 : 0;
    return kSingles[i];
  }
  i -= kSingleCount;
  char16_t name[settings::kNameCapacity];
  // Splits 0 to 99 into two groups of five fields with ten numbers each. Index 77 leaves i = 63,
  // which gives group 2, field 1, number 4.
  settings::HarmonicName(name, 1 + i / 50, static_cast<settings::HarmonicField>(i / 10 % 5),
                         1 + i % 10);
  *naturalKey = 1;
  return name;
}

// Swaps the case of ASCII letters only and leaves digits and other characters alone: SignalF1
// becomes sIGNALf1.
std::u16string FlipCase(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return s;
}

std::u16string FullPath(const char16_t* key) {
  return std::u16string(regfile::kCurrentUserRoot) + u"\\" + key;
}

// Stores each code unit low byte first, whatever the machine's byte order. The text 50 with a
// terminator becomes the bytes 35 00 30 00 00 00 in hex.
std::vector<uint8_t> Text(std::u16string_view t, bool terminated) {
  std::vector<uint8_t> d;
  for (char16_t c : t) {
    d.push_back(static_cast<uint8_t>(c & 0xFF));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) { d.push_back(0); d.push_back(0); }
  return d;
}

regfile::Value DecodeValue(FuzzInput& in, std::u16string name) {
  regfile::Value v;
  v.name = std::move(name);
  // Modes 0 to 3 have no case of their own and fall to default. Together with the seven in eight
  // of mode 7 sent there below, evenly spread bytes give 32 + 7 = 39 table texts in 64 values.
  uint8_t mode = in.Byte() % 8;
  // Long texts cost a whole rewrite of a large file per snapshot write: keep
  // them to one value in eight of this mode.
  if (mode == 7 && (in.Byte() & 7) != 0) mode = 0;
  switch (mode) {
    case 4: {  // REG_SZ of arbitrary bytes: odd counts, no terminator, embedded zeros
      v.type = regfile::kTypeString;
      v.data.resize(in.Byte() % 24);
      in.Bytes(v.data.data(), v.data.size());
      break;
    }
    case 5: {  // another registry type holding text-like or arbitrary bytes
      static constexpr uint32_t kTypes[] = {regfile::kTypeNone,   regfile::kTypeExpandString,
                                            regfile::kTypeBinary, regfile::kTypeDword,
                                            regfile::kTypeMultiString, regfile::kTypeQword};
      uint8_t t = in.Byte();
      // Selectors from 240 up are stored as the type number itself, giving types 240 to 255.
      v.type = t < 240 ? kTypes[t % 6] : t;
      if (in.Bool()) {
        v.data = Text(HostileText(in.Byte()), in.Bool());
      } else {
        // Only this branch holds a DWORD to four bytes; the text branch above can give one any
        // length the text has.
        v.data.resize(v.type == regfile::kTypeDword ? 4 : in.Byte() % 24);
        in.Bytes(v.data.data(), v.data.size());
      }
      break;
    }
    case 6: {  // zero bytes, of any type
      uint8_t t = in.Byte();
      // The upper half of the selector gives types 0 to 11. The data stays empty as constructed.
      v.type = t < 128 ? static_cast<uint32_t>(regfile::kTypeString) : static_cast<uint32_t>(t % 12);
      break;
    }
    case 7: {  // a long text: digit runs that overflow every conversion
      static constexpr char16_t kFill[] = u"19,0.e-5";
      // 64 to 4096 code units in steps of 64, so t[0] and t[units / 2] below always exist.
      size_t units = 64 * (1 + in.Byte() % 64);
      char16_t fill = kFill[in.Byte() % 8];
      std::u16string t(units, fill);
      if (in.Bool()) t[0] = u'-';
      if (in.Bool()) t[units / 2] = u'e';
      v.type = regfile::kTypeString;
      v.data = Text(t, in.Bool());
      break;
    }
    default: {  // a text of the hostile table, now and then with a tail
      std::u16string t(HostileText(in.Byte()));
      if ((in.Byte() & 3) == 0) t += HostileText(in.Byte());
      v.type = regfile::kTypeString;
      v.data = Text(t, true);
      break;
    }
  }
  return v;
}

}  // namespace

const std::string& RegistryFile() {
  if (!g_path) {
    g_path = new std::string(MakeRegistryFile());
    // Registered inside the null check, so the handler is added once however often the path is
    // asked for.
    atexit(RemoveRegistryFile);
  }
  return *g_path;
}

std::u16string_view HostileText(uint8_t index) {
  // The entry with a zero inside spells out its length of 3, as a view built from the bare literal
  // would end at that zero. The returned views point at static literals and stay valid.
  static constexpr std::u16string_view kTexts[] = {
      u"0", u"1", u"2", u"3", u"4", u"5", u"-1", u"7", u"10", u"50", u"75", u"100", u"150",
      u"360", u"180", u"90", u"1000", u"7000", u"8000", u"16000", u"20000", u"44100",
      u"2000000", u"0.1", u"0,5", u"0,25", u"2.5", u"2,5", u"7.5", u"50,5", u"1,5,7",
      u"1e3", u"1e", u"1e+", u"5.", u".5", u"-0", u"+7", u" 42abc", u"\t12", u"abc", u"",
      u"inf", u"-inf", u"nan", u"0x1p3", u"0x10", u"2147483647", u"2147483648",
      u"-2147483648", u"-2147483649", u"4294967296", u"99999999999999999999999",
      u"1e308", u"1e309", u"-1e309", u"4.9e-324", u"2e-324", u"1e-400",
      u"1.7976931348623157e308", u"0.001", u"1e-300", u"-50", u"-7000", u"2147483",
      u"2148", u"3000000", u"1e9", u"123456789012345678901234567890",
      u"\uFF11\uFF12", u"\u0663", u"\u00A012", std::u16string_view(u"1\0002", 3), u"--5", u"+-5", u"0000000000000000000050",
      u"5e-1", u"1E2", u"0.5e1,5", u"1.0000000000000002", u"0.30000000000000004",
  };
  return kTexts[index % (sizeof kTexts / sizeof kTexts[0])];
}

void AddGeneratorBase(FuzzInput& in, std::vector<BaseSetting>* base) {
  // The moduli used below are these table lengths written out: 8 types, 12 frequencies, 6 levels,
  // 10 shares, 4 for kSynhro. Shortening a table without its modulus would read past the end. A
  // repeated entry raises its odds, so type 4 comes up for two selectors in eight.
  static constexpr std::u16string_view kTypes[] = {u"0", u"1", u"2", u"3", u"4", u"7", u"-1", u"4"};
  static constexpr std::u16string_view kFrequencies[] = {
      u"50", u"100", u"75", u"0", u"-50", u"2,5", u"1e9", u"7000", u"0.001", u"1e309", u"333", u"25"};
  static constexpr std::u16string_view kLevels[] = {u"1000", u"0", u"-500", u"1e300", u"2,5", u"nan"};
  static constexpr std::u16string_view kShares[] = {
      u"0", u"360", u"180", u"90", u"400", u"-90", u"359,9", u"1", u"720", u"1e9"};
  static constexpr std::u16string_view kSynhro[] = {u"0", u"1", u"2", u"0"};
  static constexpr const char16_t* kSingle[2][5] = {
      {u"SignalType1", u"SignalF1", u"SignalA1", u"SignalS1", u"SignalP1"},
      {u"SignalType2", u"SignalF2", u"SignalA2", u"SignalS2", u"SignalP2"}};
  static constexpr const char16_t* kHarmonic[2][3][4] = {
      {{u"Ch1On01", u"Ch1A01", u"Ch1F01", u"Ch1P01"},
       {u"Ch1On02", u"Ch1A02", u"Ch1F02", u"Ch1P02"},
       {u"Ch1On03", u"Ch1A03", u"Ch1F03", u"Ch1P03"}},
      {{u"Ch2On01", u"Ch2A01", u"Ch2F01", u"Ch2P01"},
       {u"Ch2On02", u"Ch2A02", u"Ch2F02", u"Ch2P02"},
       {u"Ch2On03", u"Ch2A03", u"Ch2F03", u"Ch2P03"}}};
  using settings::kDacKey;
  using settings::kHarmonicsKey;
  // Each entry takes one input byte, in all 1 + 2 * (5 + 3 * 4) = 35 bytes for 35 entries. The
  // entries point into the static tables, so they outlive this function.
  base->push_back({kDacKey, u"Synhro", kSynhro[in.Byte() % 4]});
  for (int ch = 0; ch < 2; ++ch) {
    base->push_back({kDacKey, kSingle[ch][0], kTypes[in.Byte() % 8]});
    base->push_back({kDacKey, kSingle[ch][1], kFrequencies[in.Byte() % 12]});
    base->push_back({kDacKey, kSingle[ch][2], kLevels[in.Byte() % 6]});
    base->push_back({kDacKey, kSingle[ch][3], kLevels[in.Byte() % 6]});
    base->push_back({kDacKey, kSingle[ch][4], kShares[in.Byte() % 10]});
    for (int k = 0; k < 3; ++k) {
      base->push_back({kHarmonicsKey, kHarmonic[ch][k][0], kSynhro[in.Byte() % 4]});
      base->push_back({kHarmonicsKey, kHarmonic[ch][k][1], kLevels[in.Byte() % 6]});
      base->push_back({kHarmonicsKey, kHarmonic[ch][k][2], kFrequencies[in.Byte() % 12]});
      base->push_back({kHarmonicsKey, kHarmonic[ch][k][3], kShares[in.Byte() % 10]});
    }
  }
}

// On false the file still holds what an earlier call wrote, so the caller must not go on to use
// it.
bool WriteHostileSettings(FuzzInput& in, const BaseSetting* base, size_t baseCount) {
  const std::string& path = RegistryFile();
  std::string bytes;
  uint8_t mode = in.Byte();
  if (mode < 6) {
    // Not a registry file the store could have written: a bare or damaged
    // header followed by whatever the input holds.
    if (mode & 1) bytes = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\";
    // At most 255 * 8 = 2040 bytes. The loop also stops when the input runs out, so generated
    // bytes never pad the file. The base settings are not written in this mode.
    size_t n = in.Byte() * 8u;
    for (size_t i = 0; i < n && in.remaining() > 0; ++i) bytes.push_back(static_cast<char>(in.Byte()));
  } else {
    regfile::Document doc;
    static constexpr regfile::Encoding kEncodings[] = {
        regfile::Encoding::kUtf16Le, regfile::Encoding::kUtf8, regfile::Encoding::kUtf8Bom};
    doc.encoding = kEncodings[in.Byte() % 3];
    for (size_t i = 0; i < baseCount; ++i)
      doc.Set(FullPath(base[i].key),
              regfile::Value{base[i].name, regfile::kTypeString, Text(base[i].text, true)});
    int count = in.Byte() % 49;
    for (int i = 0; i < count; ++i) {
      int natural = 0;
      const uint8_t pick = in.Byte();
      // Picks below 128 spread over the 14 single names. 128 to 227 reach each of the 100 harmonic
      // names once, and 228 to 255 wrap to indexes 0 to 27.
      std::u16string name = ValueName(pick < 128 ? pick % 14 : pick, &natural);
      uint8_t k = in.Byte();
      // Most values go under the key they belong to. From 160 to 223 the DAC and harmonic names
      // move to the snapshot key, and everything else lands on k % 5. With k = 200, SignalF1 goes
      // to the snapshot key, while FreqRef gets 200 % 5 = 0, the DAC key.
      int key = k < 160 ? natural : (k < 224 && natural < 2 ? 3 : k % 5);
      std::u16string keyPath = FullPath(kKeys[key]);
      // The low bits of k are reused here. The two patterns differ in the lowest bit, so one entry
      // never has both its name and its path flipped.
      if ((k & 15) == 15) name = FlipCase(name);
      if ((k & 31) == 30) keyPath = FlipCase(keyPath);
      doc.Set(keyPath, DecodeValue(in, std::move(name)));
    }
    bytes = regfile::Serialize(doc);
  }
  if (bytes.size() > kMaxFileBytes) return false;
  FILE* f = fopen(path.c_str(), "wb");
  // Going on after a failed write would run the call on stale or partial settings, so the harness
  // stops.
  if (!f) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
  return true;
}

bool FundamentalSearchBounded() {
  using namespace settings;
  // Only single waveforms reach the long search: a harmonic sum caps the
  // candidate at 7000 Hz.
  if (ReadSettingInt(kDacKey, u"SignalType1", u"0") == 4) return true;
  const double f1 = ReadSettingReal(kDacKey, u"SignalF1", u"50");
  // Written as a negation so that NaN, which fails every comparison, counts as bounded. The same
  // holds for the second frequency below.
  if (!(f1 >= kSearchLimit)) return true;
  // With a nonzero Synhro the first frequency alone decides. With 0 the lower of the two counts:
  // 1e9 and 50 is bounded, 1e9 twice is not.
  if (ReadSettingInt(kDacKey, u"Synhro", u"0") != 0) return false;
  if (ReadSettingInt(kDacKey, u"SignalType2", u"0") == 4) return true;
  return !(ReadSettingReal(kDacKey, u"SignalF2", u"50") >= kSearchLimit);
}

}  // namespace zelmor::fuzz
