// Looking up and changing values in a parsed registry file. Changes touch
// only the entries they concern, so everything else is written back as read.
#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace {

// True when path names the key itself or a key below it.
bool IsAtOrBelow(std::u16string_view sectionPath, std::u16string_view keyPath) {
  if (sectionPath.size() == keyPath.size()) return SameName(sectionPath, keyPath);
  return sectionPath.size() > keyPath.size() && sectionPath[keyPath.size()] == u'\\' &&
         SameName(sectionPath.substr(0, keyPath.size()), keyPath);
}

bool HasUnpairedSurrogate(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

bool HasLineBreakOrZero(std::u16string_view s) {
  for (char16_t c : s)
    if (c == u'\r' || c == u'\n' || c == 0) return true;
  return false;
}

}  // namespace

namespace internal {

bool PlainLine(std::u16string_view text) { return !HasLineBreakOrZero(text) && !HasUnpairedSurrogate(text); }

bool WritablePath(std::u16string_view path) { return !path.empty() && path.front() != u'-' && PlainLine(path); }

// A zero or a line feed is written as an escape (\0, \n) that the reader
// takes back; a carriage return has none.
bool WritableName(std::u16string_view name) {
  return name.find(u'\r') == std::u16string_view::npos && !HasUnpairedSurrogate(name);
}

}  // namespace internal

const Value* Document::Find(std::u16string_view keyPath, std::u16string_view name) const {
  const Value* found = nullptr;
  for (const Section& s : sections) {
    if (s.deletion || !SameName(s.path, keyPath)) continue;
    for (const Entry& e : s.entries) {
      if (e.kind == Entry::Kind::kValue && SameName(e.value.name, name)) found = &e.value;
    }
  }
  return found;
}

bool Document::KeyExists(std::u16string_view keyPath) const {
  for (const Section& s : sections) {
    if (!s.deletion && IsAtOrBelow(s.path, keyPath)) return true;
  }
  return false;
}

bool Document::EnsureKey(std::u16string_view keyPath) {
  for (const Section& s : sections) {
    if (!s.deletion && SameName(s.path, keyPath)) return true;
  }
  if (!internal::WritablePath(keyPath)) return false;
  // regedit separates sections by a blank line; so does an added one.
  std::vector<Entry>& before = sections.empty() ? preamble : sections.back().entries;
  if (before.empty() || before.back().kind != Entry::Kind::kOther || !before.back().raw.empty())
    before.emplace_back();
  Section& added = sections.emplace_back();
  added.path.assign(keyPath);
  return true;
}

bool Document::Set(std::u16string_view keyPath, const Value& value) {
  if (!internal::WritableName(value.name) || !internal::WritablePath(keyPath)) return false;
  Entry* found = nullptr;
  for (Section& s : sections) {
    if (s.deletion || !SameName(s.path, keyPath)) continue;
    for (Entry& e : s.entries) {
      if (e.kind == Entry::Kind::kValue && SameName(e.value.name, value.name)) found = &e;
    }
  }
  if (found) {
    // The registry keeps a value's name as first written when it is overwritten.
    found->value.type = value.type;
    found->value.data = value.data;
    found->edited = true;
    return true;
  }
  if (!EnsureKey(keyPath)) return false;
  Section* target = nullptr;
  for (Section& s : sections) {
    if (!s.deletion && SameName(s.path, keyPath)) target = &s;
  }
  // After the section's last value, ahead of the blank line or comments that follow it.
  size_t at = 0;
  for (size_t i = 0; i < target->entries.size(); ++i) {
    if (target->entries[i].kind == Entry::Kind::kValue) at = i + 1;
  }
  Entry added;
  added.kind = Entry::Kind::kValue;
  added.edited = true;
  added.value = value;
  target->entries.insert(target->entries.begin() + static_cast<ptrdiff_t>(at), std::move(added));
  return true;
}

std::vector<std::u16string> Document::Keys() const {
  std::vector<std::u16string> keys;
  for (const Section& s : sections) {
    if (s.deletion) continue;
    bool seen = false;
    for (const auto& k : keys) seen = seen || SameName(k, s.path);
    if (!seen) keys.push_back(s.path);
  }
  return keys;
}

std::vector<const Value*> Document::Values(std::u16string_view keyPath) const {
  std::vector<const Value*> values;
  for (const Section& s : sections) {
    if (s.deletion || !SameName(s.path, keyPath)) continue;
    for (const Entry& e : s.entries) {
      if (e.kind != Entry::Kind::kValue) continue;
      bool replaced = false;
      for (auto& v : values) {
        if (SameName(v->name, e.value.name)) {
          v = &e.value;
          replaced = true;
        }
      }
      if (!replaced) values.push_back(&e.value);
    }
  }
  return values;
}

}  // namespace zelmor::regfile
