// The registry layer where there is no registry: HKEY_CURRENT_USER kept in a
// regedit-format file (see regfile.h), whose path is looked up afresh at every
// operation.
//
// A read handle holds what one operation needs of the file, taken when the
// key is opened; it lives until CloseKey, the end of that operation, so
// nothing is kept from one operation to the next. A write handle collects the
// values set through it; FlushKey (or CloseKey, for anything not yet flushed)
// applies them in one locked read-modify-write of the file. A file that does
// not parse counts as a registry that cannot be opened: reads give their
// defaults and writes leave it as it is.
//
// No exception leaves this layer: running out of memory is a failed
// operation like any other.
#include <new>
#include <string>
#include <vector>

#include "settings/registry.h"
#include "settings/regfile.h"

namespace zelmor::registry {

struct Key {
  bool forWrite = false;
  std::string file;
  std::u16string path;  // HKEY_CURRENT_USER\...
  // Read handles: the key's values in file order (the last of a name wins).
  std::vector<regfile::Value> values;
  // Write handles: values not yet in the file, and whether the key itself is.
  std::vector<regfile::Value> pending;
  bool keyWritten = false;
};

namespace {

std::u16string FullPath(const char16_t* path) {
  std::u16string full(regfile::kCurrentUserRoot);
  if (path && *path) {
    full.push_back(u'\\');
    full.append(path);
  }
  return full;
}

bool IsAtOrBelow(std::u16string_view section, std::u16string_view key) {
  if (section.size() == key.size()) return regfile::SameName(section, key);
  return section.size() > key.size() && section[key.size()] == u'\\' &&
         regfile::SameName(section.substr(0, key.size()), key);
}

// Collects the values of one key and whether the key exists at all.
class KeyReader final : public regfile::ScanSink {
 public:
  KeyReader(std::u16string_view path, std::vector<regfile::Value>& values)
      : path_(path), values_(values) {}
  void OnSection(std::u16string_view path, bool deletion) override {
    inKey_ = !deletion && regfile::SameName(path, path_);
    exists_ = exists_ || (!deletion && IsAtOrBelow(path, path_));
  }
  void OnValue(const regfile::Value& value) override {
    if (inKey_) values_.push_back(value);
  }
  bool exists() const { return exists_; }

 private:
  std::u16string_view path_;
  std::vector<regfile::Value>& values_;
  bool inKey_ = false;
  bool exists_ = false;
};

const regfile::Value* FindValue(const Key* key, const char16_t* name) {
  const std::u16string_view wanted = name ? std::u16string_view(name) : std::u16string_view();
  for (size_t i = key->values.size(); i-- > 0;) {
    if (regfile::SameName(key->values[i].name, wanted)) return &key->values[i];
  }
  return nullptr;
}

Key* OpenForRead(const char16_t* path) {
  Key* key = new Key;
  key->file = regfile::DefaultRegistryPath();
  key->path = FullPath(path);
  std::string bytes;
  const regfile::ReadStatus status =
      key->file.empty() ? regfile::ReadStatus::kMissing : regfile::ReadFileBytes(key->file, &bytes, nullptr);
  bool exists = false;
  if (status == regfile::ReadStatus::kOk) {
    std::u16string text;
    regfile::Encoding encoding;
    KeyReader reader(key->path, key->values);
    exists = regfile::DecodeText(bytes, &text, &encoding, nullptr) &&
             regfile::Scan(text, reader, nullptr) && reader.exists();
  }
  // HKEY_CURRENT_USER itself always exists, as long as the file is readable.
  if (!path || !*path) exists = status != regfile::ReadStatus::kFailed;
  if (!exists) {
    delete key;
    return nullptr;
  }
  return key;
}

bool Apply(Key* key) {
  if (key->keyWritten && key->pending.empty()) return true;
  const bool ok = regfile::UpdateFile(
      key->file,
      [key](regfile::Document& document) {
        if (!document.EnsureKey(key->path)) return false;
        for (const regfile::Value& v : key->pending) document.Set(key->path, v);
        return true;
      },
      nullptr);
  key->pending.clear();
  key->keyWritten = true;
  return ok;
}

}  // namespace

Key* OpenKey(const char16_t* path) {
  try {
    return OpenForRead(path);
  } catch (...) {
    return nullptr;
  }
}

Key* CreateKey(const char16_t* path) {
  try {
    // Nothing is written yet: the key is created together with the values
    // set through it, in one locked rewrite of the file.
    Key* key = new Key;
    key->forWrite = true;
    key->file = regfile::DefaultRegistryPath();
    key->path = FullPath(path);
    if (key->file.empty() || !path) {
      delete key;
      return nullptr;
    }
    return key;
  } catch (...) {
    return nullptr;
  }
}

bool QueryValueSize(Key* key, const char16_t* name, uint32_t* bytes) {
  if (!key || key->forWrite) return false;
  const regfile::Value* value = FindValue(key, name);
  if (!value || value->data.size() > 0xFFFFFFFFu) return false;
  *bytes = static_cast<uint32_t>(value->data.size());
  return true;
}

// Like the registry, a buffer too small for the whole value gets nothing.
bool QueryValueData(Key* key, const char16_t* name, uint8_t* buffer, uint32_t* bytes) {
  if (!key || key->forWrite) return false;
  const regfile::Value* value = FindValue(key, name);
  if (!value || value->data.size() > *bytes) return false;
  for (size_t i = 0; i < value->data.size(); ++i) buffer[i] = value->data[i];
  *bytes = static_cast<uint32_t>(value->data.size());
  return true;
}

void SetStringValue(Key* key, const char16_t* name, const char16_t* data, uint32_t bytes) {
  if (!key || !key->forWrite || (!data && bytes != 0)) return;
  try {
    regfile::Value value;
    if (name) value.name = name;
    value.type = regfile::kTypeString;
    // Exactly the bytes given, as the registry stores them.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(data);
    value.data.assign(raw, raw + bytes);
    key->pending.push_back(std::move(value));
  } catch (...) {
  }
}

void FlushKey(Key* key) {
  if (!key || !key->forWrite) return;
  try {
    Apply(key);
  } catch (...) {
  }
}

void CloseKey(Key* key) {
  if (!key) return;
  if (key->forWrite) {
    try {
      Apply(key);
    } catch (...) {
    }
  }
  delete key;
}

}  // namespace zelmor::registry
