// The command's view of the stand-in registry file: which file, how a setting
// is named on the command line, and reading a value as the library reads it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "settings/regfile.h"

namespace zelmor::hostloop {

// Full key paths, root included, as written in the file's section headers.
extern const std::u16string kDacKeyPath;
extern const std::u16string kHarmonicsKeyPath;
extern const std::u16string kAdcKeyPath;
extern const std::u16string kSettingsRootPath;

// --registry FILE: the library and this command use that file for the run.
void UseRegistryFile(const std::string& path);

// The file in use; throws when neither ZELMOR_REGISTRY_FILE nor a home
// folder tells where it is.
std::string RegistryPath();

// Loads the file in use (a missing file is empty); a file that does not
// parse is reported with its line number.
regfile::Document LoadRegistry();

struct SettingRef {
  std::u16string key;   // full path
  std::u16string name;
  std::string display;  // as people write it: DAC\SignalF1
};

// "SignalF1", "Ch1A01", "FreqRef" (the key follows from the name), or
// "DAC\SignalF1", "DAC\Garmonics\Ch1A01", "ADC\FreqRef" (a key below
// ...\Zelmor\Set), or a full "HKEY_CURRENT_USER\...\Name".
SettingRef ResolveSetting(const std::string& text, const std::string& option);

// A key as typed: "DAC", "DAC\Garmonics", "ADC", "DAC\Set", or a full path.
std::u16string ResolveKey(const std::string& text);

// How people see a key: relative to ...\Zelmor\Set when below it.
std::string DisplayKey(std::u16string_view key);

struct Assignment {
  SettingRef setting;
  std::string text;
};

// "NAME=VALUE" as typed.
Assignment ParseAssignment(const std::string& text, const std::string& option);

// Stores the texts as REG_SZ values, in one locked update of the file.
void StoreAssignments(const std::vector<Assignment>& assignments);

// The value's text as the library's reader returns it: its bytes taken as
// UTF-16 code units up to the first zero, or `fallback` when the key or
// value is missing or the value is empty of bytes.
std::u16string ReadText(const regfile::Document& doc, const std::u16string& key,
                        const std::u16string& name, const std::u16string& fallback);

// The library's integer reading of a setting: white space, sign, digits,
// clamped to the int32 range; no digits give 0.
int32_t ReadInt(const regfile::Document& doc, const std::u16string& key, const std::u16string& name,
                const std::u16string& fallback);
int32_t TextToInt(std::u16string_view text);

}  // namespace zelmor::hostloop
