// Placeholder until the store lands: every read gives its default.
#include "settings/store.h"

#include <new>

namespace zelmor::settings {

SettingText::SettingText(SettingText&& o) noexcept : data_(o.data_), length_(o.length_), owned_(o.owned_) {
  o.data_ = nullptr; o.length_ = 0; o.owned_ = false;
}
SettingText& SettingText::operator=(SettingText&& o) noexcept {
  if (this != &o) { this->~SettingText(); new (this) SettingText(static_cast<SettingText&&>(o)); }
  return *this;
}
SettingText::~SettingText() { if (owned_) delete[] const_cast<char16_t*>(data_); }
SettingText SettingText::Borrow(const char16_t* t) { SettingText s; s.data_ = t; size_t n = 0; while (t && t[n]) ++n; s.length_ = n; return s; }
SettingText SettingText::Adopt(char16_t* t, size_t n) { SettingText s; s.data_ = t; s.length_ = n; s.owned_ = true; return s; }

SettingText ReadSetting(const char16_t*, const char16_t*, const char16_t* d) { return SettingText::Borrow(d); }
int32_t ReadSettingInt(const char16_t* k, const char16_t* v, const char16_t* d) { auto t = ReadSetting(k, v, d); return TextToInt32(t.data(), t.length()); }
double ReadSettingReal(const char16_t* k, const char16_t* v, const char16_t* d) { auto t = ReadSetting(k, v, d); return TextToReal(t.data(), t.length()); }
void WriteSetting(const char16_t*, const char16_t*, const char16_t*) {}

}  // namespace zelmor::settings
