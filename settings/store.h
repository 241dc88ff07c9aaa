// The settings store: the only way any routine reaches the host's settings.
// Every operation opens its key, does its work and closes it, so a value the
// host stores is seen by the very next read (the file stand-in keeps its
// parsed file only while it provably is the file's current version).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zelmor::settings {

// UTF-16 text handed out by ReadSetting; owns its buffer (or, for a default,
// borrows the caller's DefaultText). Move-only.
class SettingText {
 public:
  SettingText() = default;
  SettingText(const SettingText&) = delete;
  SettingText& operator=(const SettingText&) = delete;
  SettingText(SettingText&& other) noexcept;
  SettingText& operator=(SettingText&& other) noexcept;
  ~SettingText();

  static SettingText Borrow(const char16_t* text);
  static SettingText Adopt(char16_t* owned, size_t length);

  const char16_t* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  const char16_t* data_ = nullptr;
  size_t length_ = 0;
  bool owned_ = false;
};

// The stored text with commas turned into points, or DefaultText unchanged.
SettingText ReadSetting(const char16_t* KeyPath, const char16_t* ValueName,
                        const char16_t* DefaultText);

// The text of ReadSetting converted as a decimal integer / real.
int32_t ReadSettingInt(const char16_t* KeyPath, const char16_t* ValueName,
                       const char16_t* DefaultText);
double ReadSettingReal(const char16_t* KeyPath, const char16_t* ValueName,
                       const char16_t* DefaultText);

// Stores ValueText as REG_SZ; a null name or text writes nothing.
void WriteSetting(const char16_t* KeyPath, const char16_t* ValueName, const char16_t* ValueText);

// For its lifetime, the calling thread's writes are one update of the store,
// made when the outermost group ends (before the export call that made them
// returns); reads in this process see them at once. The registry needs no
// such help: there it changes nothing.
class WriteGroup {
 public:
  WriteGroup();
  ~WriteGroup();
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;
};

// For its lifetime, the calling thread's reads see one version of the
// store: the first read proves that the version kept in this process is the
// file's current one, as every read does outside a scope, and later reads
// take that proof instead of asking the file again. One export call is one
// scope: the host's single thread then sees its settings as they were when
// the call's first read began, which is what it would see of a call during
// which no other process wrote. Any write in this process, or a flush, ends
// the reuse: the next read proves the version afresh. The registry needs no
// such help: there it changes nothing.
class ReadScope {
 public:
#ifdef _WIN32
  ReadScope() {}
  ~ReadScope() {}
#else
  ReadScope();
  ~ReadScope();
#endif
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

// The conversions the readers use, identical on every platform.
int32_t TextToInt32(const char16_t* text, size_t length);
double TextToReal(const char16_t* text, size_t length);

}  // namespace zelmor::settings
