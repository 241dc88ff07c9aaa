// Looking up and changing values in a parsed registry file. Changes touch
// only the entries they concern, so everything else is written back as read.
#include <algorithm>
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

namespace zelmor::regfile {

namespace {

// Names compared as SameName compares them hash alike.
uint64_t FoldedHash(std::u16string_view name, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (char16_t c : name) h = (h ^ internal::FoldCase(c)) * 1099511628211ull;
  return h ^ (h >> 29);
}

// An open-addressed table of indices into the caller's records, found by
// hash and the caller's own comparison: one flat array however many names,
// where a node-based map would scatter a million of them over the heap.
// A slot keeps the hash bits that place it, so growing reads no record.
class IndexTable {
 public:
  template <class Same>
  uint32_t Find(uint64_t hash, Same same) const {
    if (slots_.empty()) return kNone;
    const uint32_t bits = static_cast<uint32_t>(hash);
    for (size_t i = bits & mask_;; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return kNone;
      const uint32_t index = static_cast<uint32_t>(slot) - 1;
      if (static_cast<uint32_t>(slot >> 32) == bits && same(index)) return index;
    }
  }
  // Adds an index Find did not find.
  void Add(uint64_t hash, uint32_t index) {
    if (2 * (count_ + 1) > slots_.size()) {
      std::vector<uint64_t> old;
      old.swap(slots_);
      slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
      mask_ = slots_.size() - 1;
      for (uint64_t slot : old)
        if (slot) Place(slot);
    }
    Place(static_cast<uint64_t>(static_cast<uint32_t>(hash)) << 32 | (static_cast<uint64_t>(index) + 1));
    ++count_;
  }
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

 private:
  void Place(uint64_t slot) {
    size_t i = (slot >> 32) & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
  std::vector<uint64_t> slots_;  // the hash's low half, then index + 1; 0: empty
  size_t mask_ = 0, count_ = 0;
};

}  // namespace

// Records offsets into the arenas while they grow; the views are made once
// they stop moving.
class FileListing::Builder final : public ScanSink {
 public:
  explicit Builder(FileListing& out) : out_(out) {}

  void OnSection(std::u16string_view path, bool deletion) override {
    // Values of a deletion section belong to no key.
    current_ = deletion ? IndexTable::kNone : KeyOf(path);
  }

  // Every value is taken down as it comes; duplicates are found once the
  // scan is over, when the table's size is known and its slots can be
  // fetched ahead of their turn.
  void OnValue(const Value& value) override {
    if (current_ == IndexTable::kNone) return;
    records_.push_back({FoldedHash(value.name, current_), current_, value.type, out_.text_.size(),
                        value.name.size(), out_.data_.size(), value.data.size()});
    out_.text_.insert(out_.text_.end(), value.name.begin(), value.name.end());
    out_.data_.insert(out_.data_.end(), value.data.begin(), value.data.end());
  }

  void Expect(size_t lines) { records_.reserve(lines); }

  // Every key's values together, in the order their names first came; a
  // later value of the same name takes the first one's place, its spelling
  // and data its own, as the document's Listing has it.
  void Finish() {
    keys_ = IndexTable();
    const size_t n = records_.size();
    // For the first value of each name: the value listed in its place.
    std::vector<uint32_t> listed(n, IndexTable::kNone);
    {
      size_t size = 64;
      while (size < 2 * n) size *= 2;
      std::vector<uint64_t> slots(size, 0);  // the hash's low half, then index + 1
      const size_t mask = size - 1;
      constexpr size_t kAhead = 16;
      for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(&slots[static_cast<uint32_t>(records_[i + kAhead].hash) & mask]);
        const Record& r = records_[i];
        const uint32_t bits = static_cast<uint32_t>(r.hash);
        size_t at = bits & mask;
        uint32_t first = IndexTable::kNone;
        for (; slots[at] != 0; at = (at + 1) & mask) {
          const uint32_t j = static_cast<uint32_t>(slots[at]) - 1;
          if (static_cast<uint32_t>(slots[at] >> 32) == bits && records_[j].key == r.key &&
              SameName(Text(records_[j].name, records_[j].nameLength), Text(r.name, r.nameLength))) {
            first = j;
            break;
          }
        }
        if (first == IndexTable::kNone) {
          slots[at] = static_cast<uint64_t>(bits) << 32 | (static_cast<uint64_t>(i) + 1);
          listed[i] = static_cast<uint32_t>(i);
          ++counts_[r.key];
        } else {
          listed[first] = static_cast<uint32_t>(i);
        }
      }
    }
    std::vector<size_t> at(paths_.size());
    size_t first = 0;
    for (size_t k = 0; k < paths_.size(); ++k) {
      at[k] = first;
      first += counts_[k];
    }
    out_.values_.resize(first);
    for (size_t i = 0; i < n; ++i) {
      if (listed[i] == IndexTable::kNone) continue;
      const Record& r = records_[listed[i]];
      out_.values_[at[r.key]++] = {Text(r.name, r.nameLength), r.type,
                                   std::span<const uint8_t>(out_.data_.data() + r.data, r.dataLength)};
    }
    out_.keys_.resize(paths_.size());
    first = 0;
    for (size_t k = 0; k < paths_.size(); ++k) {
      out_.keys_[k] = {Text(paths_[k].first, paths_[k].second),
                       std::span<const ListedValue>(out_.values_.data() + first, counts_[k])};
      first += counts_[k];
    }
  }

 private:
  struct Record {
    uint64_t hash;  // of the folded name, with the key's index
    uint32_t key;
    uint32_t type;
    size_t name, nameLength, data, dataLength;
  };

  std::u16string_view Text(size_t at, size_t length) const { return {out_.text_.data() + at, length}; }

  // The key's index; a new key is spelled as its first section.
  uint32_t KeyOf(std::u16string_view path) {
    const uint64_t hash = FoldedHash(path, 0);
    const uint32_t found = keys_.Find(
        hash, [&](uint32_t k) { return SameName(Text(paths_[k].first, paths_[k].second), path); });
    if (found != IndexTable::kNone) return found;
    paths_.emplace_back(out_.text_.size(), path.size());
    out_.text_.insert(out_.text_.end(), path.begin(), path.end());
    counts_.push_back(0);
    const uint32_t k = static_cast<uint32_t>(paths_.size() - 1);
    keys_.Add(hash, k);
    return k;
  }

  FileListing& out_;
  uint32_t current_ = IndexTable::kNone;
  std::vector<std::pair<size_t, size_t>> paths_;  // each key's path in the text arena
  std::vector<size_t> counts_;                    // each key's distinct values
  IndexTable keys_;
  std::vector<Record> records_;  // every value, in file order
};

bool FileListing::Read(std::string_view bytes, ParseError* error) {
  *this = FileListing();
  std::u16string text;
  Encoding encoding;
  if (!DecodeText(bytes, &text, &encoding, error)) return false;
  Builder builder(*this);
  // No more values than lines: the records never move as they grow.
  builder.Expect(static_cast<size_t>(std::count(text.begin(), text.end(), u'\n')) + 1);
  if (!Scan(text, builder, error)) {
    *this = FileListing();
    return false;
  }
  std::u16string().swap(text);  // what is listed lies in the arenas now
  builder.Finish();
  return true;
}

}  // namespace zelmor::regfile
