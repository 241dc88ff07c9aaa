// Hostile settings for the settings-driven exports: the fuzzer's input
// decides which values the stand-in registry file holds, of which registry
// type, with which bytes, and sometimes that the file is no registry file at
// all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/harness/fuzz_input.h"

namespace zelmor::fuzz {

// This process's own registry file, named by ZELMOR_REGISTRY_FILE from the
// first call on (in shared memory where there is some, as every fuzzed call
// rewrites it) and removed at exit.
const std::string& RegistryFile();

// A value the call starts from before the hostile ones are decoded; later
// entries of the input may replace it.
struct BaseSetting {
  const char16_t* key;   // one of the settings catalogue's key paths
  const char16_t* name;
  std::u16string_view text;
};

// A plausible generator configuration picked by the input (waveform types,
// frequencies, amplitudes, shares, "Synhro", a few harmonics), appended to
// base: the hostile values then land on settings that are in play.
void AddGeneratorBase(FuzzInput& in, std::vector<BaseSetting>* base);

// Rewrites the registry file from the input: the base settings, then up to
// 48 decoded values. Returns false when the decoded file is too large for a
// quick call (the input is then skipped).
bool WriteHostileSettings(FuzzInput& in, const BaseSetting* base = nullptr, size_t baseCount = 0);

// A plain reading of Fmin_Account's search for a whole-number fundamental
// tries every number from the lowest frequency in play down to 1: with
// single waveforms of two gigahertz, seconds of work. True when that search
// would start below kSearchLimit.
inline constexpr double kSearchLimit = 2e5;
bool FundamentalSearchBounded();

// A text from the table of troublesome setting texts (numbers at and beyond
// every conversion limit, commas, exponents without digits, words, ...).
std::u16string_view HostileText(uint8_t index);

}  // namespace zelmor::fuzz
