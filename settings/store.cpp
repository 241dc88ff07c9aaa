// The four store operations over the narrow registry layer. Each operation
// opens its key, does its work and closes the key again: the host writes the
// same keys from its own code, and the next read must see what it stored.
#include "settings/store.h"

#include <new>

#include "settings/registry.h"

namespace zelmor::settings {

SettingText::SettingText(SettingText&& other) noexcept
    : data_(other.data_), length_(other.length_), owned_(other.owned_) {
  other.data_ = nullptr;
  other.length_ = 0;
  other.owned_ = false;
}

SettingText& SettingText::operator=(SettingText&& other) noexcept {
  if (this != &other) {
    if (owned_) delete[] const_cast<char16_t*>(data_);
    data_ = other.data_;
    length_ = other.length_;
    owned_ = other.owned_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.owned_ = false;
  }
  return *this;
}

SettingText::~SettingText() {
  if (owned_) delete[] const_cast<char16_t*>(data_);
}

SettingText SettingText::Borrow(const char16_t* text) {
  SettingText s;
  s.data_ = text;
  size_t n = 0;
  while (text && text[n]) ++n;
  s.length_ = n;
  return s;
}

SettingText SettingText::Adopt(char16_t* owned, size_t length) {
  SettingText s;
  s.data_ = owned;
  s.length_ = length;
  s.owned_ = true;
  return s;
}

namespace {

// The reported size can be anything a damaged or hostile store holds. The
// buffer is twice that plus two bytes; where that does not fit in size_t (a
// 32-bit process asked for ~2 GiB) or cannot be had, the read gives its
// default: the host has no way of being told that memory ran out, and the
// default is what every other failed read gives.
char16_t* TakeBuffer(uint32_t size) {
  const size_t units = static_cast<size_t>(size) + 1;  // 2 * (size + 1) bytes
  if (units > static_cast<size_t>(-1) / sizeof(char16_t)) return nullptr;
  char16_t* buffer = new (std::nothrow) char16_t[units];
  if (buffer) {
    // Zeroed, so an odd byte count leaves its last byte as the low half of a
    // final code unit and nothing past the bytes read is ever looked at.
    for (size_t i = 0; i < units; ++i) buffer[i] = 0;
  }
  return buffer;
}

}  // namespace

SettingText ReadSetting(const char16_t* KeyPath, const char16_t* ValueName,
                        const char16_t* DefaultText) {
  registry::Key* key = registry::OpenKey(KeyPath);
  if (!key) return SettingText::Borrow(DefaultText);

  uint32_t size = 0;
  if (!registry::QueryValueSize(key, ValueName, &size) || size == 0) {
    registry::CloseKey(key);
    return SettingText::Borrow(DefaultText);
  }

  char16_t* buffer = TakeBuffer(size);
  if (!buffer) {
    registry::CloseKey(key);
    return SettingText::Borrow(DefaultText);
  }

  // The value may have grown since the size query; the layer refuses a read
  // that does not fit, and a layer that reports more than it was allowed is
  // not believed.
  uint32_t got = size;
  const bool read = registry::QueryValueData(key, ValueName, reinterpret_cast<uint8_t*>(buffer), &got);
  registry::CloseKey(key);
  if (!read) {
    delete[] buffer;
    return SettingText::Borrow(DefaultText);
  }
  if (got > size) got = size;

  // Whatever the value's type, its bytes are taken as UTF-16 code units; the
  // text ends at the first zero unit or where the bytes end.
  const size_t units = (static_cast<size_t>(got) + 1) / 2;
  size_t length = 0;
  while (length < units && buffer[length] != 0) ++length;
  buffer[length] = 0;

  // Only stored texts may carry a decimal comma; the caller's default is never touched.
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == u',') buffer[i] = u'.';
  }
  return SettingText::Adopt(buffer, length);
}

int32_t ReadSettingInt(const char16_t* KeyPath, const char16_t* ValueName,
                       const char16_t* DefaultText) {
  SettingText text = ReadSetting(KeyPath, ValueName, DefaultText);
  return TextToInt32(text.data(), text.length());
}

double ReadSettingReal(const char16_t* KeyPath, const char16_t* ValueName,
                       const char16_t* DefaultText) {
  SettingText text = ReadSetting(KeyPath, ValueName, DefaultText);
  return TextToReal(text.data(), text.length());
}

void WriteSetting(const char16_t* KeyPath, const char16_t* ValueName, const char16_t* ValueText) {
  if (!ValueName || !ValueText) return;

  // The byte count includes the terminator; a text too long to be counted in
  // 32 bits cannot be stored and is not written in part.
  size_t characters = 0;
  while (ValueText[characters]) ++characters;
  if (characters >= 0x7FFFFFFFu) return;
  const uint32_t bytes = static_cast<uint32_t>(2 * (characters + 1));

  registry::Key* key = registry::CreateKey(KeyPath);
  if (!key) return;
  registry::SetStringValue(key, ValueName, ValueText, bytes);
  registry::FlushKey(key);
  registry::CloseKey(key);
}

#ifdef _WIN32
WriteGroup::WriteGroup() {}
WriteGroup::~WriteGroup() {}
#else
WriteGroup::WriteGroup() { registry::BeginWriteGroup(); }
WriteGroup::~WriteGroup() { registry::EndWriteGroup(); }
ReadScope::ReadScope() { registry::BeginReadScope(); }
ReadScope::~ReadScope() { registry::EndReadScope(); }
#endif

}  // namespace zelmor::settings
