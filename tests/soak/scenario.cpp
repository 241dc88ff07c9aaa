/*
 * Drives the library's exports with a seeded random sequence and folds what the calls return and
 * write into one digest per export. RunSoak builds a Soak, whose Run first plays a table of
 * hostile settings and then mixes acquisition, spectrum and generator calls for the planned count.
 * The generator's sine samples go to a separate log, since they may differ in the last bits.
 * Random state, sample block, FFT output and generator cells carry over from call to call, so one
 * added or removed random draw changes everything after it.
 */
#include "tests/soak/scenario.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/soak/digest.h"
#include "tests/soak/platform.h"
#include "settings/catalogue.h"

namespace zelmor::soak {

namespace {

using namespace zelmor::settings;

// xorshift64*: the same sequence on both builds.
class Rng {
 public:
  // The low bit is forced on because a state of 0 would stay 0 through every shift; seed 0
  // therefore starts from state 1.
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull | 1) {}
  // The shifts alone move the state on. The product is only the returned value and never feeds
  // back.
  uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  int32_t In(int32_t lo, int32_t hi) {  // lo..hi inclusive
    // The span is counted in 64 bits, so hi - lo cannot overflow: In(-32768, 32767) picks among
    // 65536 values. hi must not be below lo, as hi = lo - 1 would make the divisor 0.
    return lo + static_cast<int32_t>(Next() % static_cast<uint64_t>(static_cast<int64_t>(hi) - lo + 1));
  }
  // The top 53 bits divided by 2^53, which a double holds exactly: the result is at least 0 and
  // below 1.
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Real(double lo, double hi) { return lo + (hi - lo) * Unit(); }
  // True once in oneIn draws on average. oneIn must be positive, and one number is consumed
  // whatever the answer.
  bool Chance(int oneIn) { return Next() % static_cast<uint64_t>(oneIn) == 0; }
  // Entries are equally likely, so a value listed twice in a table comes up twice as often.
  template <typename T, size_t N>
  const T& Pick(const T (&table)[N]) { return table[Next() % N]; }

 private:
  uint64_t s_;
};

constexpr int kChannels = 32;
// Samples of all channels together, so the number of frames that fit depends on how many channels
// are enabled.
constexpr int kMaxBlock = 8192;
// The largest transform CallFft draws, 1 << 10.
constexpr int kMaxFft = 1024;
constexpr int kMaxColumns = 1024;
// The capacity of the output buffers. PrepareBuffers is given no size for them, so the stored
// settings have to keep within it.
constexpr int kMaxRate = 20000;
// 524288 doubles, or 4 MiB for each period buffer; a Generator holds four of them.
constexpr int kMaxPeriod = 1 << 19;
constexpr int kMaxHarmonicRows = 12;

// For ASCII text only: each char becomes one UTF-16 unit without any decoding.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void StoreText(const char16_t* key, const char16_t* name, const std::u16string& text) {
  // The size is in bytes and includes the terminator: "50" is stored as (2 + 1) * 2 = 6 bytes.
  StoreValue(key, name, 1, text.c_str(), static_cast<uint32_t>((text.size() + 1) * 2));
}

// A decimal text as a host writes it: sometimes with a decimal comma.
std::u16string Number(Rng& rng, double v) {
  char buf[64];
  // Whole numbers come out without a point and 45.5 as "45.5". From 1000000 on this format would
  // switch to an exponent; the values stored here stay below that.
  snprintf(buf, sizeof buf, "%.6g", v);
  std::string s = buf;
  // The draw is made even when the text has no point, so the random sequence does not depend on
  // the value.
  if (rng.Chance(3))
    for (char& c : s) if (c == '.') c = ',';
  return U16(s);
}

// A configuration the generator can play into buffers of kMaxPeriod samples:
// whole frequencies of 10 Hz and more keep the fundamental at 1 Hz or above,
// the output rate at most kMaxRate and the fade span at most 4000 samples.
void StoreValidSettings(Rng& rng) {
  static constexpr int kFrequencies[] = {10, 20, 25, 40, 50, 60, 75, 100, 120, 125, 150,
                                         200, 250, 300, 500, 999, 1000, 2000};
  static constexpr double kShares[] = {0, 360, 180, 90, 270, 45.5, 30, 330, 1};
  // Types 0 and 4 are listed twice and so make up half of the picks.
  static constexpr int kTypes[] = {0, 0, 1, 2, 3, 4, 4, 7};
  static constexpr int kSynhro[] = {0, 0, 1, 2};
  StoreText(kDacKey, u"Synhro", Number(rng, rng.Pick(kSynhro)));
  for (int ch = 1; ch <= 2; ++ch) {
    char16_t name[kNameCapacity];
    ChannelName(name, u"SignalType", ch);
    StoreText(kDacKey, name, Number(rng, rng.Pick(kTypes)));
    ChannelName(name, u"SignalF", ch);
    StoreText(kDacKey, name, Number(rng, rng.Pick(kFrequencies)));
    ChannelName(name, u"SignalA", ch);
    StoreText(kDacKey, name, Number(rng, rng.In(0, 3000) + (rng.Chance(4) ? 0.5 : 0.0)));
    ChannelName(name, u"SignalS", ch);
    StoreText(kDacKey, name, Number(rng, rng.In(-500, 500)));
    ChannelName(name, u"SignalP", ch);
    StoreText(kDacKey, name, Number(rng, rng.Pick(kShares)));
    // The ten harmonics normally sit at multiples of this base: with 50 they are 50, 100 and so on
    // up to 500. One in five takes an unrelated frequency from the table instead.
    const int base = rng.Pick(kFrequencies);
    for (int k = 1; k <= 10; ++k) {
      HarmonicName(name, ch, HarmonicField::kOn, k);
      // Three in four are plainly 1; the rest are drawn from 0 to 2, so 2 also turns up as a
      // switch value.
      StoreText(kHarmonicsKey, name, Number(rng, rng.Chance(4) ? rng.In(0, 2) : 1));
      HarmonicName(name, ch, HarmonicField::kA, k);
      StoreText(kHarmonicsKey, name, Number(rng, rng.Chance(3) ? 0 : rng.In(1, 2000)));
      HarmonicName(name, ch, HarmonicField::kF, k);
      StoreText(kHarmonicsKey, name, Number(rng, rng.Chance(5) ? rng.Pick(kFrequencies) : base * k));
      HarmonicName(name, ch, HarmonicField::kS, k);
      StoreText(kHarmonicsKey, name, Number(rng, rng.In(-100, 100)));
      HarmonicName(name, ch, HarmonicField::kP, k);
      StoreText(kHarmonicsKey, name, Number(rng, rng.In(0, 359)));
    }
  }
  // The largest reference over the smallest divider, 40000 / 2, gives 20000, which is exactly
  // kMaxRate. A new entry in either table has to keep that quotient within the buffers.
  static constexpr int kRefs[] = {20000, 16000, 40000, 8000};
  static constexpr int kDividers[] = {2, 4, 2, 5};
  static constexpr int kTimes[] = {50, 100, 200, 10};
  StoreText(kAdcKey, u"FreqRef", Number(rng, rng.Pick(kRefs)));
  StoreText(kDacKey, u"out_freq_div", Number(rng, rng.Pick(kDividers)));
  StoreText(kDacKey, u"TimeUpDown", Number(rng, rng.Pick(kTimes)));
}

// A sine for making test signals from + - * / alone: the C runtimes' sin
// differ in the last bits, and the inputs of both builds must be the same.
double TestSine(double x) {
  const double twoPi = 6.283185307179586;
  // The remainder is exactly representable, so fmod has no rounding on which two runtimes could
  // disagree.
  x = fmod(x, twoPi);
  // Folding into -pi..pi keeps the series short: at pi the last term added, x^23/23!, is only
  // about 1e-11.
  if (x > 3.141592653589793) x -= twoPi;
  if (x < -3.141592653589793) x += twoPi;
  const double x2 = x * x;
  double term = x, sum = x;
  for (int k = 1; k < 12; ++k) {
    // Each term comes from the one before: k = 1 divides by 2 * 3 and gives -x^3/6, k = 2 divides
    // by 4 * 5 and gives x^5/120.
    term = -term * x2 / static_cast<double>((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

// ----- acquisition blocks -----

struct Block {
  int32_t on[kChannels];
  int32_t type[kChannels];
  int32_t range[kChannels];
  float scale[kChannels];
  float offset[kChannels];
  // The number of enabled channels and so the distance between frames, since samples are
  // interleaved. MakeBlock leaves it between 1 and 32.
  int32_t width = 0;
  int32_t length = 0;
  // Keeps its full size for every block. Only the first length entries belong to the current one;
  // the rest are left from earlier blocks.
  std::vector<float> samples = std::vector<float>(kMaxBlock);
};

void MakeBlock(Rng& rng, Block& b) {
  static constexpr int kTypeCodes[] = {0, 1, 2, 3, 4, 5, 6, 9, 12, 13, 14, 15};
  uint32_t mask = static_cast<uint32_t>(rng.Next());
  // Channels 0 to 3 keep their bits, while each higher channel that was on stays on with a chance
  // of one half. This makes narrower blocks more common.
  if (rng.Chance(2)) mask &= 0x0000000F | static_cast<uint32_t>(rng.Next());
  // At least one channel must be on: width is a divisor below, and EnabledChannel looks for an
  // enabled one.
  if (mask == 0) mask = 1u << rng.In(0, 31);
  b.width = 0;
  for (int c = 0; c < kChannels; ++c) {
    b.on[c] = (mask >> c) & 1;
    b.width += b.on[c];
    b.type[c] = rng.Pick(kTypeCodes);
    b.range[c] = rng.In(0, 6);
    b.scale[c] = static_cast<float>(rng.Chance(8) ? -rng.Real(0.5, 2) : rng.Real(0.1, 4));
    b.offset[c] = static_cast<float>(rng.Real(-50, 50));
  }
  // Only whole frames are made. With 3 channels at most 8192 / 3 = 2730 frames fit, which is 8190
  // samples.
  const int frames = rng.In(1, kMaxBlock / b.width);
  b.length = frames * b.width;
  const int style = rng.In(0, 3);
  const double period = rng.Real(4, 200);
  const double amplitude = rng.Real(1, 12000);
  const double dc = rng.Real(-1000, 1000);
  for (int i = 0; i < b.length; ++i) {
    double v;
    // The sine and pulse styles depend on the frame alone, so all channels of a frame get the same
    // value; the other two draw anew for each sample.
    const int frame = i / b.width;
    switch (style) {
      case 0: v = dc + amplitude * TestSine(6.283185307179586 * frame / period); break;
      // High for the first eighth of each period: with a period of 80, frames 0 to 9 carry the
      // amplitude and 10 to 79 are zero.
      case 1: v = fmod(frame, period) < period / 8 ? amplitude : 0.0; break;  // pulses
      case 2: v = rng.Real(-amplitude, amplitude); break;
      default: v = static_cast<double>(rng.In(-32768, 32767)); break;
    }
    b.samples[i] = static_cast<float>(v);
  }
  // One block in fifty gets a single infinity or NaN, placed within length so that it is part of
  // the block.
  if (rng.Chance(50)) b.samples[rng.In(0, b.length - 1)] = rng.Chance(2) ? INFINITY : NAN;
}

// Draws until a channel is enabled, or until one in forty disabled picks is let through, so the
// exports also meet channels that are off. The number of draws varies with the block.
int32_t EnabledChannel(Rng& rng, const Block& b) {
  for (;;) {
    const int32_t c = rng.In(0, 31);
    if (b.on[c] == 1 || rng.Chance(40)) return c;
  }
}

int32_t ByValueFlag(Rng& rng) {
  // 257 and -1 separate the ways a flag can be tested: both are nonzero, neither equals 1, and
  // only 257 has a low byte of 1.
  static constexpr int32_t kFlags[] = {0, 1, 0, 1, 257, -1};
  return rng.Pick(kFlags);
}

// The window always has start <= end. A third of the starts are exactly 0 and a third of the ends
// exactly 100; callers that want a reversed window swap the two.
void PercentWindow(Rng& rng, double* start, double* end) {
  *start = rng.Chance(3) ? 0.0 : rng.Real(0, 90);
  *end = rng.Chance(3) ? 100.0 : rng.Real(*start, 100);
}

// ----- the generator host: cells and buffers that persist between calls -----

struct Generator {
  // A fresh host asks for both channels. Later rebuilds are requested by setting a cell to 1
  // again.
  int32_t request[2] = {1, 1};
  int32_t fadedOut[2] = {0, 0}, fadedIn[2] = {0, 0}, restored[2] = {0, 0};
  int32_t length[2] = {0, 0}, position[2] = {0, 0};
  int32_t auxPosition = 0;
  int32_t auxLength = 5;
  // PrepareBuffers gets bare pointers without capacities, so only the choice of settings keeps a
  // period within these buffers.
  std::vector<double> period[2] = {std::vector<double>(kMaxPeriod), std::vector<double>(kMaxPeriod)};
  std::vector<double> saved[2] = {std::vector<double>(kMaxPeriod), std::vector<double>(kMaxPeriod)};
  std::vector<double> out[2] = {std::vector<double>(kMaxRate), std::vector<double>(kMaxRate)};
  std::vector<int32_t> auxOut = std::vector<int32_t>(kMaxRate);
  std::vector<double> auxTable = std::vector<double>(64);
  // As long as the longest period GeneratorStep requests from the model exports.
  std::vector<double> model = std::vector<double>(4096);
};

// ----- hostile settings -----

// One stored value as the host's registry may hold it: any type, any bytes.
struct RawValue {
  // Key and name are borrowed pointers to constants and literals; only the bytes are owned.
  const char16_t* key;
  const char16_t* name;
  uint32_t type;
  std::vector<uint8_t> bytes;
};

// Writes each unit low byte first, as the registry holds text: "75" becomes 37 00 35 00, and 00 00
// follows only when terminated is set.
std::vector<uint8_t> Units(std::u16string_view text, bool terminated) {
  std::vector<uint8_t> b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) b.insert(b.end(), {0, 0});
  return b;
}

// One named set of values, stored in order on top of the plain configuration that HostileCases
// writes first. The name is printed once the case has run.
struct HostileCase {
  const char* what;
  std::vector<RawValue> values;
  bool ramp;  // the fade span stays small enough for a ramp rebuild
};

// Every registry type, odd and zero byte counts, texts without terminator or
// with one inside, long digit runs and texts beyond every conversion limit.
std::vector<HostileCase> HostileTable() {
  using B = std::vector<uint8_t>;
  // 32768 units of two bytes are 65536 bytes, the 64 KiB of the case name, before any terminator.
  const std::u16string digits(32768, u'7');
  const std::u16string tiny = u"0." + std::u16string(40000, u'0') + u"1";
  // Binary cases spell their units out: 37 00 30 00 is "70" if read as text, and the odd count
  // holds "12" and half of another unit. The REG_MULTI_SZ text needs its explicit length of 10,
  // because a view made from the literal alone would end at the first zero.
  return {
      {"REG_DWORD read as text", {{kDacKey, u"SignalF1", 4, {0x37, 0, 0x30, 0}}}, true},
      {"REG_BINARY type", {{kDacKey, u"SignalType1", 3, {0x34, 0}}}, true},
      {"odd byte count", {{kDacKey, u"SignalF1", 1, {0x31, 0, 0x32, 0, 0x33}}}, true},
      {"one byte", {{kDacKey, u"SignalF2", 1, {0x32}}}, true},
      {"zero bytes", {{kDacKey, u"SignalF2", 1, {}}, {kDacKey, u"Synhro", 1, {}}}, true},
      {"no terminator", {{kDacKey, u"SignalF1", 1, Units(u"75", false)}}, true},
      {"terminator inside", {{kDacKey, u"SignalF1", 1, B{0x35, 0, 0, 0, 0x37, 0, 0, 0}}}, true},
      {"REG_MULTI_SZ", {{kDacKey, u"SignalA1", 7, Units(std::u16string_view(u"1000\0002000\000", 10), true)}}, true},
      {"REG_EXPAND_SZ", {{kDacKey, u"SignalF1", 2, Units(u"%PATH%", true)}}, true},
      {"REG_QWORD", {{kDacKey, u"Synhro", 11, {1, 0, 0, 0, 0, 0, 0, 0}}}, true},
      {"REG_NONE", {{kHarmonicsKey, u"Ch1On01", 0, Units(u"1", true)}}, true},
      {"unknown type 77", {{kDacKey, u"SignalS1", 77, Units(u"250", true)}}, true},
      {"64 KiB of digits",
       {{kDacKey, u"SignalType1", 1, Units(u"4", true)},
        {kHarmonicsKey, u"Ch1A01", 1, Units(digits, false)},
        {kHarmonicsKey, u"Ch1F01", 1, Units(digits, true)}},
       true},
      {"80 KB fraction", {{kDacKey, u"SignalA2", 1, Units(tiny, true)}}, true},
      {"beyond float64", {{kDacKey, u"SignalF1", 1, Units(u"1e309", true)},
                          {kDacKey, u"SignalA1", 1, Units(u"-1e400", true)}}, true},
      {"words", {{kDacKey, u"SignalP1", 1, Units(u"nan", true)},
                 {kDacKey, u"SignalS1", 1, Units(u"inf", true)},
                 {kDacKey, u"SignalF2", 1, Units(u"0x1p3", true)}}, true},
      {"beyond int32", {{kDacKey, u"SignalType2", 1, Units(u"99999999999", true)},
                        {kDacKey, u"Synhro", 1, Units(u"-2147483649", true)}}, true},
      {"negative frequency", {{kDacKey, u"SignalF1", 1, Units(u"-50", true)},
                              {kDacKey, u"Synhro", 1, Units(u"1", true)}}, true},
      {"other case", {{kDacKey, u"signalf1", 1, Units(u"100", true)},
                      {kHarmonicsKey, u"CH1ON02", 1, Units(u"0", true)}}, true},
      {"decimal commas",
       {{kDacKey, u"SignalType1", 1, Units(u"4", true)},
        {kHarmonicsKey, u"Ch1A01", 1, Units(u"0,5", true)},
        {kHarmonicsKey, u"Ch1F01", 1, Units(u"100,5", true)},
        {kHarmonicsKey, u"Ch1F02", 1, Units(u"1,5,7", true)}},
       true},
      {"huge fade span", {{kDacKey, u"TimeUpDown", 1, Units(u"99999999999", true)}}, false},
      {"rate beyond int32", {{kAdcKey, u"FreqRef", 1, Units(u"2147483647", true)},
                             {kDacKey, u"out_freq_div", 1, Units(u"-1", true)}}, true},
      {"divider 0", {{kDacKey, u"out_freq_div", 1, Units(u"0", true)}}, true},
      {"divider as REG_DWORD 0", {{kDacKey, u"out_freq_div", 4, {0, 0, 0, 0}}}, true},
      {"snapshot of another type",
       {{kSnapshotKey, u"SignalF1", 4, {0x35, 0, 0x30, 0}},
        {kSnapshotKey, u"SignalType1", 3, {}},
        {kSnapshotKey, u"Synhro", 1, Units(u"1", false)}},
       true},
  };
}

// ----- the scenario -----

class Soak {
 public:
  // Keeps references to the table and the plan and a pointer to the figures, so all three must
  // outlive the object.
  Soak(const Api& api, const Plan& plan, FILE* out, Figures* f)
      : api_(api), plan_(plan), out_(out), f_(f), rng_(plan.seed) {}

  void Run();

 private:
  // The digest of one export's calls. With ZELMOR_SOAK_TRACE set, every call
  // prints the running digest of the call before it: where two builds first
  // part, this names the call.
  Digest& D(ExportId id) {
    if (tracing_ && last_ >= 0)
      fprintf(out_, "trace %lld %s %016llx\n", seq_, ExportName(last_),
              static_cast<unsigned long long>(digest_[last_].value()));
    // Calls are numbered from 1, and this number goes into the sample log. LogSamples must
    // therefore run after D for the same call, or its records would carry the previous number.
    ++seq_;
    last_ = id;
    ++f_->calls[id];
    return digest_[id];
  }
  bool tracing_ = getenv("ZELMOR_SOAK_TRACE") != nullptr;
  int last_ = -1;
  long long seq_ = 0;
  void Acquisition();
  void Spectrum();
  void GeneratorStep();
  void HostileCases();
  void Checkpoint(long long done);

  void CallAccountSignalValues();
  void CallSignalBuildAccount();
  void CallVertuschka();
  void CallOtmetchick();
  void CallFft();
  void CallAccountSpectr();
  void CallAccountProbe();
  void CallAccountDataBuildSpectr();
  void CallPrepareBuffers(int32_t rampMode);
  void CallBuild(int channel, int32_t periodLength);
  void CallDetect(int32_t* changed);
  void LogSamples(const double* p, size_t n, size_t most);

  const Api& api_;
  const Plan& plan_;
  FILE* out_;
  Figures* f_;
  Rng rng_;
  Digest digest_[kExportCount];
  Block block_;
  // How often the current block may still be used; 0 makes the first Acquisition build a new one.
  int blockUses_ = 0;
  // Persists between calls because row 5 is also handed to Signal_Build_Account, which thus works
  // with results of earlier Account_Signal_Values calls.
  float statOut_[8][kChannels] = {};
  // The spectrum chain: FFT output, then AccountSpectr's amplitudes.
  std::vector<double> re_ = std::vector<double>(kMaxFft), im_ = std::vector<double>(kMaxFft);
  std::vector<double> spectrum_ = std::vector<double>(kMaxFft);
  // The size of the last transform that succeeded, or 0 after a refused one.
  int32_t points_ = 0;
  Generator gen_;
};

void Soak::CallAccountSignalValues() {
  const int32_t c = EnabledChannel(rng_, block_);
  double start, end;
  PercentWindow(rng_, &start, &end);
  // One window in thirty is reversed, to cover a start that lies after the end.
  if (rng_.Chance(30)) std::swap(start, end);
  const int32_t ring = ByValueFlag(rng_);
  const int32_t ringStart = rng_.In(0, block_.length - 1);
  // Only this channel's entries are reset. The other channels keep their earlier results, and
  // since whole rows are digested, a write to a wrong channel shows up.
  for (auto& row : statOut_) row[c] = -7.0f;
  uint8_t overload = 0xA5;
  const int32_t status = api_.Account_Signal_Values(
      c, block_.length, block_.samples.data(), block_.width, block_.on, block_.type, block_.range,
      block_.scale, block_.offset, ByValueFlag(rng_), ring, ringStart, start, end, statOut_[0],
      statOut_[1], statOut_[2], statOut_[3], statOut_[4], statOut_[5], statOut_[6], statOut_[7],
      &overload);
  Digest& d = D(kAccount_Signal_Values);
  d.I32(status);
  for (auto& row : statOut_) d.F32s(row, kChannels);
  d.U8(overload);
}

void Soak::CallSignalBuildAccount() {
  const int32_t c = EnabledChannel(rng_, block_);
  double start, end;
  PercentWindow(rng_, &start, &end);
  const int32_t columns = rng_.In(1, kMaxColumns / 2);
  // Two entries per column at the largest count of 512. The pattern marks entries the call leaves
  // alone, and the whole vector is digested, so a write past the requested columns changes the
  // result.
  std::vector<int32_t> trace(2 * kMaxColumns / 2, 0x5A5A5A5A);
  int32_t frameCount = -5;
  const int32_t status = api_.Signal_Build_Account(
      &frameCount, columns, rng_.In(0, 600), rng_.Real(-2, 2), c, block_.length, block_.on,
      trace.data(), block_.width, start, end, ByValueFlag(rng_), rng_.In(0, block_.length - 1),
      block_.samples.data(), statOut_[5], block_.offset, block_.scale, block_.type);
  Digest& d = D(kSignal_Build_Account);
  d.I32(status);
  d.I32(frameCount);
  d.I32s(trace.data(), trace.size());
}

void Soak::CallVertuschka() {
  int32_t flagsA[kChannels], flagsB[kChannels], type[kChannels];
  float slope[kChannels], intercept[kChannels], given[kChannels];
  float rate[kChannels], value[kChannels];
  int32_t crossings[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    flagsA[c] = rng_.Chance(4) ? 0 : 1;
    flagsB[c] = rng_.Chance(4) ? 0 : 1;
    // Half of the channels are given type 12 and the others keep the type from the block.
    type[c] = rng_.Chance(2) ? 12 : block_.type[c];
    slope[c] = static_cast<float>(rng_.Real(-1, 1));
    intercept[c] = static_cast<float>(rng_.Real(-10, 10));
    given[c] = static_cast<float>(rng_.Chance(5) ? 0.0 : rng_.Real(0, 500));
    // Values set beforehand make an output that was not written differ from one written as 0.
    rate[c] = value[c] = -3.0f;
    crossings[c] = -3;
  }
  double start, end;
  PercentWindow(rng_, &start, &end);
  const int32_t status = api_.Vertuschka(
      block_.on, flagsA, flagsB, type, slope, intercept, rng_.Real(100, 100000), ByValueFlag(rng_),
      given, ByValueFlag(rng_), rng_.In(-100, 8000), rng_.In(-100, 4000), crossings, rate, value,
      block_.length, block_.samples.data(), block_.width, start, end);
  Digest& d = D(kVertuschka);
  d.I32(status);
  d.I32s(crossings, kChannels);
  d.F32s(rate, kChannels);
  d.F32s(value, kChannels);
}

void Soak::CallOtmetchick() {
  int32_t markerFlags[kChannels], type[kChannels];
  int32_t marker = EnabledChannel(rng_, block_);
  for (int c = 0; c < kChannels; ++c) {
    markerFlags[c] = rng_.Chance(3) ? 1 : 0;
    // Removes type 3 from every channel, so that the marker set below is the only channel with it.
    type[c] = block_.type[c] == 3 ? 0 : block_.type[c];
  }
  markerFlags[marker] = 1;
  type[marker] = 3;
  if (rng_.Chance(20)) type[(marker + 1) % kChannels] = 3;  // two candidates: status 3
  const int32_t frames = block_.length / block_.width;
  const int32_t whole = ByValueFlag(rng_);
  const int32_t startFrame = rng_.In(0, frames - 1);
  // Drawn from startFrame upwards, so the range is never reversed and stays inside the block.
  const int32_t endFrame = rng_.In(startFrame, frames - 1);
  std::vector<double> rates(9999, -1.0);
  std::vector<int32_t> marks(10000, -1);
  int32_t markCount = -1, threshold = rng_.In(-500, 5000), firstPercent = -1, lastPercent = -1;
  uint8_t polarity = static_cast<uint8_t>(rng_.In(0, 1));
  double firstRate = -1, lastRate = -1;
  const int32_t status = api_.Otmetchick(
      whole, rates.data(), &markCount, rng_.In(0, 8), marks.data(), &polarity, &threshold,
      rng_.In(0, 3000), startFrame, endFrame, block_.length, block_.samples.data(),
      ByValueFlag(rng_), block_.width, block_.on, &firstRate, &lastRate, &firstPercent,
      &lastPercent, markerFlags, type, rng_.Real(100, 50000), rng_.Real(1, 3000));
  Digest& d = D(kOtmetchick);
  d.I32(status);
  d.I32(markCount);
  d.I32(threshold);
  d.U8(polarity);
  d.F64(firstRate);
  d.F64(lastRate);
  d.I32(firstPercent);
  d.I32(lastPercent);
  // Marks and rates as far as they can have been written, and one entry more.
  const size_t written = std::min<size_t>(status == 5 ? 10000 : std::max(markCount, 0) + 1, 10000);
  // After status 5 all 10000 marks are digested whatever the count says. Otherwise a count of 12
  // takes 13 entries, and a count left at -1 takes one.
  d.I32s(marks.data(), written);
  // Limited once more because rates has one entry fewer than marks.
  d.F64s(rates.data(), std::min<size_t>(written, rates.size()));
}

void Soak::Acquisition() {
  // The count is tested before it is lowered, so a block drawn with 3 further uses serves four
  // calls in all. Reuse lets different exports work on the same samples.
  if (blockUses_-- <= 0) {
    MakeBlock(rng_, block_);
    blockUses_ = rng_.In(1, 20);
  }
  switch (rng_.In(0, 4)) {
    case 0: case 1: CallAccountSignalValues(); break;
    case 2: CallSignalBuildAccount(); break;
    case 3: CallVertuschka(); break;
    default: CallOtmetchick(); break;
  }
}

void Soak::CallFft() {
  const int32_t n = 1 << rng_.In(0, 10);
  const int style = rng_.In(0, 2);
  // A whole number of cycles in n points, so the sine falls exactly on one line of the transform.
  const double f = rng_.In(0, n / 2), a = rng_.Real(0.1, 5000), ph = rng_.Real(0, 6.28);
  for (int32_t k = 0; k < n; ++k) {
    // Style 0 is a sine with a little noise, the other two are pure noise, and only style 2 also
    // fills the imaginary part.
    re_[k] = style == 0 ? a * TestSine(6.283185307179586 * f * k / n + ph) + rng_.Real(-1, 1)
                        : rng_.Real(-a, a);
    im_[k] = style == 2 ? rng_.Real(-a, a) : 0.0;
  }
  const int32_t direction = rng_.Chance(8) ? -1 : 1;
  // Now and then a count that must be refused: never a power of two.
  int32_t count = n;
  if (rng_.Chance(20)) {
    count = rng_.In(-4, 3 * n);
    // Turns an accidental power of two negative: with n = 8, a drawn 16 becomes -16. Zero and
    // negative counts pass unchanged. A larger count must really be refused, since it can exceed
    // the buffers.
    if (count > 0 && (count & (count - 1)) == 0) count = -count;
  }
  const int32_t status = api_.FFT(re_.data(), im_.data(), count, direction);
  // After a refusal there is no valid spectrum, and 0 makes the later calls fall back to a small
  // size.
  points_ = status == 0 ? n : 0;
  Digest& d = D(kFFT);
  d.I32(status);
  // Uses n and not count, which may be negative or larger than the part that was filled; this also
  // shows whether a refused call changed its input.
  d.F64s(re_.data(), n);
  d.F64s(im_.data(), n);
}

void Soak::CallAccountSpectr() {
  // Without a valid transform, the first 8 entries of whatever re_ and im_ hold are used.
  const int32_t points = points_ > 0 ? points_ : 8;
  const int32_t samples = rng_.Chance(3) ? rng_.In(1, points) : points;
  static constexpr int32_t kCodes[] = {0, 1, 5, 14, 15, 2, 3};
  double maxAmplitude = -1, dc = -1;
  float peakFrequency = -1;
  int32_t peakPhase = -1;
  // The whole buffer is marked and later digested, so entries beyond the result are checked as
  // well.
  std::fill(spectrum_.begin(), spectrum_.end(), -2.0);
  const int32_t status = api_.AccountSpectr(
      re_.data(), im_.data(), spectrum_.data(), points, static_cast<float>(rng_.Real(0.5, 4)),
      rng_.Pick(kCodes), &maxAmplitude, &peakFrequency, &peakPhase, samples, &dc,
      rng_.Real(0.1, 20));
  Digest& d = D(kAccountSpectr);
  d.I32(status);
  d.F64(maxAmplitude);
  d.F32(peakFrequency);
  d.I32(peakPhase);
  d.F64(dc);
  d.F64s(spectrum_.data(), spectrum_.size());
}

void Soak::CallAccountProbe() {
  // Half of the transform's points, but at least 1 when there was no transform or it had a single
  // point.
  const int32_t lines = std::max<int32_t>(points_ / 2, 1);
  const int32_t n = rng_.In(0, kMaxHarmonicRows - 1);
  const int32_t channel = rng_.In(0, 31);
  const double step = rng_.Real(0.5, 4);
  // A whole multiple of the line spacing, at most a quarter of the way up the lines, so that some
  // harmonics above it also fall within the spectrum.
  const double fundamental = step * rng_.In(1, std::max(lines / 4, 1));
  // n is the highest row index, so there are n + 1 rows, with 32 entries each in expected and 33
  // in found.
  std::vector<float> amplitudes(n + 1, -1), expected(32 * (n + 1)), found(33 * (n + 1), -1);
  std::vector<int32_t> phases(n + 1, -1);
  // Row r expects r + 1 times the fundamental: with a fundamental of 2, entry 70 lies in row 2 and
  // holds 6. One entry in six is -1 instead.
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = rng_.Chance(6) ? -1.0f : static_cast<float>(fundamental * (1 + i / 32));
  int32_t type[kChannels];
  static constexpr int32_t kCodes[] = {0, 1, 5, 14, 15, 2, 3, 12};
  for (int32_t& t : type) t = rng_.Pick(kCodes);
  // The spectrum is the one the last AccountSpectr left, which may stem from an earlier transform
  // than re_ and im_.
  const int32_t status = api_.AccountProbe(n, channel, lines, amplitudes.data(), phases.data(),
                                           expected.data(), found.data(), type, 0, fundamental,
                                           step, spectrum_.data(), re_.data(), im_.data());
  Digest& d = D(kAccountProbe);
  d.I32(status);
  d.F32s(amplitudes.data(), amplitudes.size());
  d.I32s(phases.data(), phases.size());
  d.F32s(found.data(), found.size());
}

void Soak::CallAccountDataBuildSpectr() {
  const int32_t columns = rng_.In(1, kMaxColumns);
  // Sized for the largest column count whatever is requested, so that writes past the requested
  // columns reach the digest.
  std::vector<int32_t> rows(kMaxColumns, 0x5A5A5A5A);
  double steps[4] = {-1, -1, -1, -1};
  const int32_t status = api_.AccountDataBuildSpectr(
      columns, rows.data(), rng_.In(1, 600), rng_.In(1, 1000), rng_.In(5, 45), rng_.In(1, 12),
      rng_.In(1, 12), rng_.In(1, 12), rng_.In(1, 12), rng_.Real(0.1, 8),
      rng_.In(1, kMaxFft - 1), spectrum_.data(), rng_.Real(0.01, 10), &steps[0], &steps[1],
      &steps[2], &steps[3]);
  Digest& d = D(kAccountDataBuildSpectr);
  d.I32(status);
  d.I32s(rows.data(), rows.size());
  d.F64s(steps, 4);
}

void Soak::Spectrum() {
  // The calls may come in any order, because points_ and the member buffers always hold something
  // usable.
  switch (rng_.In(0, 4)) {
    case 0: CallFft(); break;
    case 1: case 2: CallAccountSpectr(); break;
    case 3: CallAccountProbe(); break;
    default: CallAccountDataBuildSpectr(); break;
  }
}

void Soak::CallDetect(int32_t* changed) {
  // Cleared before the call, so a cell the export does not write reads as unchanged.
  changed[0] = changed[1] = 0;
  const int32_t status = api_.Detect_New_Signal(&changed[0], &changed[1]);
  Digest& d = D(kDetect_New_Signal);
  d.I32(status);
  d.I32(changed[0]);
  d.I32(changed[1]);
}

// One record of the sample log: the call's number, a count, the values.
void Soak::LogSamples(const double* p, size_t n, size_t most) {
  if (!plan_.samples) return;
  // Thins long buffers to at most most values: 10000 values with a limit of 4096 give a stride of
  // 3 and 3334 logged values. The count in the header must match the loop below, because the
  // reader takes its record length from it. An empty buffer still writes its header.
  const size_t stride = n > most ? (n + most - 1) / most : 1;
  const uint64_t header[2] = {static_cast<uint64_t>(seq_), (n + stride - 1) / stride};
  fwrite(header, sizeof header, 1, plan_.samples);
  for (size_t i = 0; i < n; i += stride) fwrite(&p[i], sizeof(double), 1, plan_.samples);
}

void Soak::CallBuild(int channel, int32_t periodLength) {
  std::fill(gen_.model.begin(), gen_.model.end(), -9.0);
  const int32_t status = channel == 1 ? api_.BuildSignalModelCh1(periodLength, gen_.model.data())
                                      : api_.BuildSignalModelCh2(periodLength, gen_.model.data());
  Digest& d = D(channel == 1 ? kBuildSignalModelCh1 : kBuildSignalModelCh2);
  d.I32(status);
  // The samples go to the log and not into the digest, since sines from two C runtimes may differ
  // in the last bit. The full buffer is logged, so the -9 fill shows where the export stopped
  // writing.
  LogSamples(gen_.model.data(), gen_.model.size(), gen_.model.size());
}

void Soak::CallPrepareBuffers(int32_t rampMode) {
  Generator& g = gen_;
  int32_t produced = -1;
  // The cells are passed by address and belong to the host: what one call leaves in them is the
  // input of the next, so they must not be reset between calls.
  const double f = api_.PrepareBuffers(
      &g.request[0], &g.request[1], &produced, rampMode, &g.fadedOut[0], &g.fadedOut[1],
      &g.fadedIn[0], &g.fadedIn[1], &g.restored[0], &g.restored[1], &g.length[0], &g.length[1],
      g.auxLength, &g.position[0], &g.position[1], &g.auxPosition, g.out[0].data(),
      g.out[1].data(), g.auxOut.data(), g.period[0].data(), g.period[1].data(), g.auxTable.data(),
      g.saved[0].data(), g.saved[1].data(), 0);
  Digest& d = D(kPrepareBuffers);
  d.F64(f);
  d.I32(produced);
  // The export's own count is used as a length only when it fits the output buffers; otherwise no
  // output is read.
  const int32_t n = produced > 0 && produced <= kMaxRate ? produced : 0;
  for (int ch = 0; ch < 2; ++ch) {
    d.I32(g.request[ch]);
    d.I32(g.fadedOut[ch]);
    d.I32(g.fadedIn[ch]);
    d.I32(g.restored[ch]);
    d.I32(g.length[ch]);
    d.I32(g.position[ch]);
    LogSamples(g.out[ch].data(), n, 4096);
    // Keeps the length the export reported between 1 and the buffer size, so a channel with length
    // 0 still logs one value.
    const int32_t len = std::min(std::max(g.length[ch], 1), kMaxPeriod);
    LogSamples(g.period[ch].data(), len, 4096);
    LogSamples(g.saved[ch].data(), len, 4096);
  }
  d.I32(g.auxPosition);
  d.I32s(g.auxOut.data(), n);
}

// What a host does between buffers: now and then it stores new settings,
// asks what changed, requests the rebuilds, and plays on.
void Soak::GeneratorStep() {
  if (rng_.Chance(3)) StoreValidSettings(rng_);
  switch (rng_.In(0, 5)) {
    case 0: D(kFmin_Account).F64(api_.Fmin_Account()); break;
    case 1: CallBuild(1, rng_.In(-2, 4096)); break;
    case 2: CallBuild(2, rng_.In(-2, 4096)); break;
    default: {
      // Detection comes before playing, so a channel reported as changed is rebuilt in the same
      // step.
      int32_t changed[2];
      CallDetect(changed);
      for (int ch = 0; ch < 2; ++ch)
        if (changed[ch] == 1) gen_.request[ch] = 1;
      // Now and then one channel is rebuilt although nothing was reported as changed.
      if (rng_.Chance(6)) gen_.request[rng_.In(0, 1)] = 1;
      CallPrepareBuffers(rng_.Chance(2) ? 1 : ByValueFlag(rng_));
      break;
    }
  }
}

void Soak::Checkpoint(long long done) {
  // Hashes the current values of all export digests in id order and leaves the digests themselves
  // untouched, so the interval between checkpoints does not affect the final figures.
  Digest all;
  for (const Digest& d : digest_) {
    uint64_t v = d.value();
    all.Bytes(&v, sizeof v);
  }
  fprintf(out_, "checkpoint %lld digest %016llx\n", done, static_cast<unsigned long long>(all.value()));
  // Flushed so that the last checkpoint can still be read if a later call brings the process down.
  fflush(out_);
}

// Each case starts from the same plain configuration, stores its values and
// calls every settings-driven export once, from a fresh generator host.
void Soak::HostileCases() {
  for (const HostileCase& c : HostileTable()) {
    // Without this, the values of the previous case would still be stored and mix with this one.
    ClearSettings();
    StoreText(kDacKey, u"SignalType1", u"0");
    StoreText(kDacKey, u"SignalF1", u"50");
    StoreText(kDacKey, u"SignalA1", u"1000");
    StoreText(kDacKey, u"SignalType2", u"1");
    StoreText(kDacKey, u"SignalF2", u"100");
    StoreText(kDacKey, u"SignalA2", u"500");
    StoreText(kDacKey, u"SignalP2", u"180");
    StoreText(kAdcKey, u"FreqRef", u"20000");
    StoreText(kDacKey, u"out_freq_div", u"2");
    StoreText(kDacKey, u"TimeUpDown", u"100");
    // Stored after the plain values, so a case that names SignalF1 replaces the 50 written above.
    for (const RawValue& v : c.values)
      StoreValue(v.key, v.name, v.type, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));
    int32_t changed[2];
    CallDetect(changed);
    D(kFmin_Account).F64(api_.Fmin_Account());
    CallBuild(1, 1000);
    CallBuild(2, 1000);
    // Asked again with the same stored values, so the digest also covers the answer when nothing
    // was changed in between.
    CallDetect(changed);
    gen_ = Generator();
    // Fixed values from -20.5 to 42.5, negative and fractional, in place of random ones.
    for (size_t i = 0; i < gen_.auxTable.size(); ++i) gen_.auxTable[i] = static_cast<double>(i) - 20.5;
    // The first call serves the fresh host's requests with mode 0, the second plays on, and the
    // third comes after both channels are requested again. Where the fade span is huge, the mode
    // stays 0 throughout.
    CallPrepareBuffers(0);
    CallPrepareBuffers(c.ramp ? 1 : 0);
    gen_.request[0] = gen_.request[1] = 1;
    CallPrepareBuffers(c.ramp ? 1 : 0);
    fprintf(out_, "hostile %s\n", c.what);
    // The baseline is taken after the first case and not before it, so handles that the first
    // calls open once and keep do not count as growth.
    if (f_->hostileCases++ == 0) {
      f_->handlesBefore = HandleCount();
      f_->otherBefore = HandleCountOther();
    }
  }
  Checkpoint(0);
  // Starts the random part with fresh cells instead of those of the last hostile case; Run fills
  // the aux table again.
  gen_ = Generator();
}

void Soak::Run() {
  // Draws no random numbers, so the hostile cases are the same for every seed and the random part
  // starts at the seed's first draw.
  HostileCases();

  ClearSettings();
  // A valid configuration must be stored before the first generator step, since the buffers are
  // sized for valid settings only.
  StoreValidSettings(rng_);
  for (size_t i = 0; i < gen_.auxTable.size(); ++i) gen_.auxTable[i] = rng_.Real(-1e6, 1e6);
  MakeBlock(rng_, block_);
  // Gives the spectrum calls a transform to start from; should this one be refused, they use their
  // fallback sizes.
  CallFft();

  for (long long i = 0; i < plan_.calls; ++i) {
    // The last call of each group goes to the generator: with settingsEvery at 100 these are i =
    // 99, 199 and so on. settingsEvery must not be 0.
    if (i % plan_.settingsEvery == plan_.settingsEvery - 1) {
      GeneratorStep();
    } else {
      // Half of the remaining calls are acquisition and four in ten spectrum; the last tenth is
      // shared by TestDll and DetectRange.
      const int pick = rng_.In(0, 9);
      if (pick < 5) Acquisition();
      else if (pick < 9) Spectrum();
      else if (rng_.Chance(2)) {
        const int32_t v = static_cast<int32_t>(rng_.Next());
        Digest& d = D(kTestDll);
        d.I32(api_.TestDll(v));
      } else {
        std::vector<int32_t> values(16, 3);
        Digest& d = D(kDetectRange);
        d.I32(api_.DetectRange(rng_.In(-9, 9), rng_.In(-9, 9), 0, 0, 16, values.data()));
        d.I32s(values.data(), values.size());
      }
    }
    if ((i + 1) % plan_.checkpointEvery == 0) Checkpoint(i + 1);
  }
  for (int id = 0; id < kExportCount; ++id) f_->digest[id] = digest_[id].value();
  // Read while the library is still loaded and after the last call, to be compared with the
  // baseline from the first hostile case.
  f_->handlesAfter = HandleCount();
  f_->otherAfter = HandleCountOther();
}

}  // namespace

// The figures must come in zeroed: calls are added up in them, and the handle baseline is taken
// only while hostileCases is 0.
void RunSoak(const Api& api, const Plan& plan, FILE* out, Figures* figures) {
  Soak soak(api, plan, out, figures);
  soak.Run();
}

}  // namespace zelmor::soak
