// Looking up and changing values in a parsed registry file. Changes touch
// only the entries they concern, so everything else is written back as read.
#include <unordered_map>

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

// One change scans the document once; Editor makes many cost one pass.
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

Editor::Editor(Document& document) : document_(document) {
  for (size_t si = 0; si < document_.sections.size(); ++si) {
    const Section& s = document_.sections[si];
    if (s.deletion) continue;
    std::u16string key = FoldedName(s.path);
    for (size_t ei = 0; ei < s.entries.size(); ++ei) {
      const Entry& e = s.entries[ei];
      if (e.kind != Entry::Kind::kValue) continue;
      values_[key + u'\n' + FoldedName(e.value.name)] = {si, ei};
      lastValue_[si] = ei + 1;
    }
    sections_[std::move(key)] = si;
  }
}

bool Editor::EnsureKey(std::u16string_view keyPath) {
  const std::u16string key = FoldedName(keyPath);
  if (sections_.count(key)) return true;
  if (!internal::WritablePath(keyPath)) return false;
  // regedit separates sections by a blank line; so does an added one.
  std::vector<Section>& sections = document_.sections;
  std::vector<Entry>& before = sections.empty() ? document_.preamble : sections.back().entries;
  if (before.empty() || before.back().kind != Entry::Kind::kOther || !before.back().raw.empty())
    before.emplace_back();
  Section& added = sections.emplace_back();
  added.path.assign(keyPath);
  sections_[key] = sections.size() - 1;
  return true;
}

bool Editor::Set(std::u16string_view keyPath, const Value& value) {
  if (!internal::WritableName(value.name) || !internal::WritablePath(keyPath)) return false;
  // A line feed never occurs in a writable path: the pair's key is unambiguous.
  const std::u16string key = FoldedName(keyPath) + u'\n' + FoldedName(value.name);
  const auto found = values_.find(key);
  if (found != values_.end()) {
    // The registry keeps a value's name as first written when it is overwritten.
    Entry& e = document_.sections[found->second.first].entries[found->second.second];
    e.value.type = value.type;
    e.value.data = value.data;
    e.edited = true;
    return true;
  }
  if (!EnsureKey(keyPath)) return false;
  const size_t si = sections_[FoldedName(keyPath)];
  // After the section's last value, ahead of the blank line or comments that
  // follow it; only entries that are no values move.
  std::vector<Entry>& entries = document_.sections[si].entries;
  const size_t at = lastValue_[si];
  Entry added;
  added.kind = Entry::Kind::kValue;
  added.edited = true;
  added.value = value;
  entries.insert(entries.begin() + static_cast<ptrdiff_t>(at), std::move(added));
  values_[key] = {si, at};
  lastValue_[si] = at + 1;
  return true;
}

std::vector<KeyListing> Document::Listing() const {
  std::vector<KeyListing> keys;
  std::unordered_map<std::u16string, size_t> keyAt;
  std::vector<std::unordered_map<std::u16string, size_t>> valueAt;
  for (const Section& s : sections) {
    if (s.deletion) continue;
    const auto [k, added] = keyAt.try_emplace(FoldedName(s.path), keys.size());
    if (added) {
      keys.push_back({s.path, {}});
      valueAt.emplace_back();
    }
    KeyListing& key = keys[k->second];
    for (const Entry& e : s.entries) {
      if (e.kind != Entry::Kind::kValue) continue;
      const auto [v, first] = valueAt[k->second].try_emplace(FoldedName(e.value.name), key.values.size());
      if (first) key.values.push_back(&e.value);
      else key.values[v->second] = &e.value;
    }
  }
  return keys;
}

std::vector<std::u16string> Document::Keys() const {
  std::vector<std::u16string> keys;
  for (KeyListing& k : Listing()) keys.push_back(std::move(k.path));
  return keys;
}

std::vector<const Value*> Document::Values(std::u16string_view keyPath) const {
  for (KeyListing& k : Listing())
    if (SameName(k.path, keyPath)) return std::move(k.values);
  return {};
}

}  // namespace zelmor::regfile
