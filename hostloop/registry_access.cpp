#include "hostloop/registry_access.h"

#include <stdlib.h>

#include <cctype>

#include "hostloop/error.h"
#include "settings/catalogue.h"
#include "settings/store.h"

namespace zelmor::hostloop {

const std::u16string kSettingsRootPath = std::u16string(u"HKEY_CURRENT_USER\\") + settings::kSettingsRoot;
const std::u16string kDacKeyPath = std::u16string(u"HKEY_CURRENT_USER\\") + settings::kDacKey;
const std::u16string kHarmonicsKeyPath = std::u16string(u"HKEY_CURRENT_USER\\") + settings::kHarmonicsKey;
const std::u16string kAdcKeyPath = std::u16string(u"HKEY_CURRENT_USER\\") + settings::kAdcKey;

namespace {

std::u16string Utf16(const std::string& text, const std::string& what) {
  std::u16string out;
  if (!regfile::FromUtf8(text, &out)) throw Error(regfile::OneLine(what) + ": not valid UTF-8");
  return out;
}

// The key each of the library's value names lives in.
const std::u16string* CatalogueKey(const std::string& name) {
  std::u16string wide;
  if (!regfile::FromUtf8(name, &wide)) return nullptr;
  const char16_t* key = settings::CatalogueKeyOf(wide.data(), wide.size());
  if (key == settings::kDacKey) return &kDacKeyPath;
  if (key == settings::kHarmonicsKey) return &kHarmonicsKeyPath;
  if (key == settings::kAdcKey) return &kAdcKeyPath;
  return nullptr;
}

}  // namespace

void UseRegistryFile(const std::string& path) {
  if (path.empty()) throw Error("--registry: the file name is empty");
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
}

std::string RegistryPath() {
  const std::string path = regfile::DefaultRegistryPath();
  if (path.empty()) {
    throw Error("no settings file: set ZELMOR_REGISTRY_FILE or HOME, or pass --registry FILE");
  }
  return path;
}

regfile::Document LoadRegistry() {
  const std::string path = RegistryPath();
  regfile::Document doc;
  std::string error;
  if (!regfile::LoadFile(path, &doc, &error)) throw Error(error);
  return doc;
}

std::u16string ResolveKey(const std::string& text) {
  std::u16string key = Utf16(text, "key " + text);
  const std::string shown = regfile::OneLine(text);
  while (!key.empty() && key.back() == u'\\') key.pop_back();
  if (key.empty()) return kSettingsRootPath;
  if (regfile::StartsWithNoCase(key, u"HKEY_CURRENT_USER\\") || regfile::SameName(key, u"HKEY_CURRENT_USER")) return key;
  if (regfile::StartsWithNoCase(key, u"HKEY_")) {
    throw Error("key " + shown + ": the settings file holds HKEY_CURRENT_USER keys only");
  }
  if (regfile::StartsWithNoCase(key, u"Software\\")) return u"HKEY_CURRENT_USER\\" + key;
  return kSettingsRootPath + u"\\" + key;
}

std::string DisplayKey(std::u16string_view key) {
  if (regfile::SameName(key, kSettingsRootPath)) return ".";
  if (key.size() > kSettingsRootPath.size() && key[kSettingsRootPath.size()] == u'\\' &&
      regfile::StartsWithNoCase(key, kSettingsRootPath)) {
    return regfile::ToUtf8(key.substr(kSettingsRootPath.size() + 1));
  }
  return regfile::ToUtf8(key);
}

SettingRef ResolveSetting(const std::string& text, const std::string& option) {
  if (text.empty()) throw Error(option + ": empty setting name");
  SettingRef ref;
  const size_t slash = text.rfind('\\');
  if (slash == std::string::npos) {
    const std::u16string* key = CatalogueKey(text);
    if (!key) {
      throw Error(option + ": " + regfile::OneLine(text) +
                     " is not one of the generator's settings; name its key too, e.g. DAC\\" + regfile::OneLine(text));
    }
    ref.key = *key;
    ref.name = Utf16(text, option);
  } else {
    ref.key = ResolveKey(text.substr(0, slash));
    ref.name = Utf16(text.substr(slash + 1), option);
    if (ref.name.empty()) throw Error(option + ": " + regfile::OneLine(text) + " names no value");
  }
  // Shown on one line whatever the name holds.
  ref.display = regfile::OneLine(DisplayKey(ref.key) + "\\" + regfile::ToUtf8(ref.name));
  return ref;
}

Assignment ParseAssignment(const std::string& text, const std::string& option) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw Error(option + ": \"" + regfile::OneLine(text) + "\" is not NAME=VALUE");
  }
  Assignment a;
  a.setting = ResolveSetting(text.substr(0, eq), option);
  a.text = text.substr(eq + 1);
  Utf16(a.text, option);
  return a;
}

void StoreAssignments(const std::vector<Assignment>& assignments) {
  const std::string path = RegistryPath();
  std::string error, refused;
  std::vector<std::u16string> keys;
  for (const Assignment& a : assignments) keys.push_back(a.setting.key);
  const bool ok = regfile::UpdateKeys(path, keys, [&](regfile::Document& doc) {
    for (const Assignment& a : assignments) {
      regfile::Value v;
      v.name = a.setting.name;
      v.type = regfile::kTypeString;
      std::u16string text;
      regfile::FromUtf8(a.text, &text);
      v.data = regfile::StringData(text);
      if (!doc.Set(a.setting.key, v)) {
        refused = a.setting.display;
        return false;
      }
    }
    return true;
  }, &error);
  if (!refused.empty()) throw Error(regfile::OneLine(refused) + ": " + regfile::kUnstorableName);
  if (!ok) throw Error(error);
}

std::u16string ReadText(const regfile::Document& doc, const std::u16string& key,
                        const std::u16string& name, const std::u16string& fallback) {
  if (!doc.KeyExists(key)) return fallback;
  const regfile::Value* v = doc.Find(key, name);
  if (!v || v->data.empty()) return fallback;
  std::u16string text;
  for (size_t i = 0; i < v->data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(v->data[i] | (i + 1 < v->data.size() ? v->data[i + 1] << 8 : 0));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

int32_t TextToInt(std::u16string_view text) { return settings::TextToInt32(text.data(), text.size()); }

int32_t ReadInt(const regfile::Document& doc, const std::u16string& key, const std::u16string& name,
                const std::u16string& fallback) {
  return TextToInt(ReadText(doc, key, name, fallback));
}

}  // namespace zelmor::hostloop
