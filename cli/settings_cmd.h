// zelmor settings: read and change the stand-in registry file, import a file
// exported by regedit on Windows, export one that regedit imports.
#pragma once

#include <string>
#include <vector>

namespace zelmor::cli {

int RunSettingsPath();
int RunSettingsList(const std::string& key);
int RunSettingsGet(const std::vector<std::string>& names);
int RunSettingsSet(const std::vector<std::string>& assignments);
int RunSettingsImport(const std::string& file);
int RunSettingsExport(const std::string& file, bool utf8);
// The sample counts the stored settings give the library (output rate, fade
// span, fundamental, period, longest buffer), as one JSON object, so that
// other hosts size their arrays by the library's own rules.
int RunSettingsRates(bool ramp);

}  // namespace zelmor::cli
