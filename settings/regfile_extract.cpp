// A few keys of a large registry file, found and changed by scanning its
// bytes for section headers: nothing but the header lines and the sections
// at hand is decoded.
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace {

bool AtOrBelow(std::u16string_view path, std::u16string_view root) {
  if (root.empty()) return false;
  if (SameName(path, root)) return true;
  return path.size() > root.size() && path[root.size()] == u'\\' && StartsWithNoCase(path, root);
}

}  // namespace

namespace internal {

bool LayoutOf(std::string_view bytes, bool checkBreaks, Layout* layout, ParseError* error) {
  const auto fail = [&](const char* message) {
    if (error) {
      error->line = 1;
      error->message = message;
    }
    return false;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t start = 0;
  if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    if (n % 2 != 0) return fail("UTF-16 file of odd length");
    layout->encoding = Encoding::kUtf16Le;
    start = 2;
  } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
    return fail("UTF-16 big-endian files are not read");
  } else if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    layout->encoding = Encoding::kUtf8Bom;
    start = 3;
  }
  layout->empty = start == n;
  if (layout->empty) return true;
  const bool wide = layout->encoding == Encoding::kUtf16Le;
  const size_t unit = wide ? 2 : 1;
  const auto unitAt = [&](size_t at) -> char16_t { return wide ? static_cast<char16_t>(p[at] | (p[at + 1] << 8)) : p[at]; };
  // The next line break at or after `from` (its first byte), or n.
  const auto nextBreak = [&](size_t from) {
    while (from < n) {
      const void* hit = memchr(p + from, '\n', n - from);
      if (!hit) return n;
      const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
      if (!wide || (at % 2 == 0 && p[at + 1] == 0)) return at;
      from = at + 1;
    }
    return n;
  };
  std::u16string line;
  const auto decode = [&](size_t begin, size_t end) {
    if (wide) {
      line.resize((end - begin) / 2);
      for (size_t i = 0; i < line.size(); ++i) line[i] = unitAt(begin + 2 * i);
      return true;
    }
    return FromUtf8(bytes.substr(begin, end - begin), &line);
  };

  const size_t headerBreak = nextBreak(start);
  const bool crlf = headerBreak >= start + unit && headerBreak < n && unitAt(headerBreak - unit) == u'\r';
  layout->bodyStart = headerBreak == n ? n : headerBreak + unit;
  layout->exactHeader = decode(start, headerBreak) && line == (crlf ? std::u16string(internal::kHeader) + u'\r'
                                                                     : std::u16string(internal::kHeader));
  layout->headerLine = line;
  // A header line, if the line from `begin` (blanks, then the bracket at
  // `at`) to `lineBreak` is one: after trailing blanks and line breaks it
  // ends in "]", and the path lies between the brackets ("[-" a deletion).
  // Faults of lines outside the sections at hand are not looked for; those
  // are checked in full when parsed. A UTF-8 line that does not decode is
  // no header.
  const auto header = [&](size_t begin, size_t at, size_t lineBreak) {
    bool ascii = true;
    if (!wide) {
      for (size_t i = begin; i < lineBreak; ++i) ascii = ascii && p[i] < 0x80;
      if (!ascii && !decode(begin, lineBreak)) return;
    }
    size_t end = lineBreak;
    while (end > at) {
      const char16_t c = unitAt(end - unit);
      if (!internal::IsBlank(c) && c != u'\r' && c != u'\n') break;
      end -= unit;
    }
    if (end - at < 2 * unit || unitAt(end - unit) != u']') return;
    Layout::Header h{begin, at + unit, end - unit, false, true};
    if (h.pathBegin < h.pathEnd && unitAt(h.pathBegin) == u'-') {
      h.deletion = true;
      h.pathBegin += unit;
    }
    if (wide || !ascii)
      for (size_t i = h.pathBegin; i < h.pathEnd; i += unit) h.ascii = h.ascii && unitAt(i) < 0x80;
    layout->sections.push_back(h);
  };
  // Only lines with a bracket after their blanks can be headers; brackets
  // are rare in values, so the scan runs at the speed of memchr.
  for (size_t from = layout->bodyStart; from < n;) {
    const void* hit = memchr(p + from, '[', n - from);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
    if (wide && (at % 2 != 0 || p[at + 1] != 0)) {
      from = at + 1;
      continue;
    }
    size_t begin = at;
    while (begin >= layout->bodyStart + unit && internal::IsBlank(unitAt(begin - unit))) begin -= unit;
    if (begin != layout->bodyStart && unitAt(begin - unit) != u'\n') {
      from = at + unit;
      continue;
    }
    const size_t lineBreak = nextBreak(at);
    header(begin, at, lineBreak);
    from = lineBreak == n ? n : lineBreak + unit;
  }
  if (!checkBreaks) return true;
  // Every line break, by one pass without branches: a line feed whose unit
  // before is a carriage return exactly when the header's is.
  bool same = headerBreak < n;
  if (same) {
    // Blocks of a fixed length, which the compiler turns into vector code.
    constexpr size_t kBlock = 64;
    const unsigned want = crlf;
    unsigned odd = 0;
    size_t at = layout->bodyStart;
    if (wide) {
      for (; at + 2 * kBlock <= n; at += 2 * kBlock) {
        unsigned block = 0;
        for (size_t k = 0; k < 2 * kBlock; k += 2) {
          const unsigned lf = static_cast<unsigned>(p[at + k] == '\n') & static_cast<unsigned>(p[at + k + 1] == 0);
          const unsigned cr = static_cast<unsigned>(p[at + k - 2] == '\r') & static_cast<unsigned>(p[at + k - 1] == 0);
          block |= lf & (cr ^ want);
        }
        odd |= block;
      }
      for (; at < n; at += 2)
        odd |= static_cast<unsigned>(unitAt(at) == u'\n') & (static_cast<unsigned>(unitAt(at - 2) == u'\r') ^ want);
    } else {
      for (; at + kBlock <= n; at += kBlock) {
        unsigned block = 0;
        for (size_t k = 0; k < kBlock; ++k)
          block |= static_cast<unsigned>(p[at + k] == '\n') & (static_cast<unsigned>(p[at + k - 1] == '\r') ^ want);
        odd |= block;
      }
      for (; at < n; ++at)
        odd |= static_cast<unsigned>(p[at] == '\n') & (static_cast<unsigned>(p[at - 1] == '\r') ^ want);
    }
    same = odd == 0 && unitAt(n - unit) == u'\n';
  }
  layout->sameBreaks = same;
  return true;
}

void PathOf(std::string_view bytes, const Layout& layout, const Layout::Header& h, std::u16string* path) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (layout.encoding == Encoding::kUtf16Le) {
    path->resize((h.pathEnd - h.pathBegin) / 2);
    for (size_t i = 0; i < path->size(); ++i)
      (*path)[i] = static_cast<char16_t>(p[h.pathBegin + 2 * i] | (p[h.pathBegin + 2 * i + 1] << 8));
  } else if (h.ascii) {
    path->resize(h.pathEnd - h.pathBegin);
    for (size_t i = 0; i < path->size(); ++i) (*path)[i] = p[h.pathBegin + i];
  } else {
    // The whole line decoded when it was found, so its path does too.
    FromUtf8(bytes.substr(h.pathBegin, h.pathEnd - h.pathBegin), path);
  }
}

bool SamePath(std::string_view bytes, const Layout& layout, const Layout::Header& h, std::u16string_view key,
              std::u16string* scratch) {
  if (!h.ascii) {
    PathOf(bytes, layout, h, scratch);
    return SameName(*scratch, key);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t unit = layout.encoding == Encoding::kUtf16Le ? 2 : 1;
  if ((h.pathEnd - h.pathBegin) / unit != key.size()) return false;
  for (size_t i = 0, at = h.pathBegin; i < key.size(); ++i, at += unit) {
    const char16_t c = p[at];
    if (c != key[i] && FoldCase(c) != FoldCase(key[i])) return false;
  }
  return true;
}

}  // namespace internal

namespace {

using internal::Layout;
using internal::LayoutOf;

using internal::SectionEnd;

}  // namespace

bool ExtractKeys(std::string_view bytes, std::u16string_view root, std::string* out, ParseError* error) {
  out->clear();
  Layout layout;
  if (!LayoutOf(bytes, false, &layout, error)) return false;
  if (layout.empty) return true;
  out->assign(bytes.substr(0, layout.bodyStart));
  std::u16string path;
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    internal::PathOf(bytes, layout, layout.sections[i], &path);
    if (!AtOrBelow(path, root)) continue;
    const size_t begin = layout.sections[i].begin;
    out->append(bytes.substr(begin, SectionEnd(layout, i, bytes.size()) - begin));
  }
  // The header and the kept sections, checked as any file is.
  Document check;
  if (!Parse(*out, &check, error)) {
    out->clear();
    return false;
  }
  return true;
}

bool ParseKeys(std::string_view bytes, const std::vector<std::u16string>& keys, Document* document,
               ParseError* error) {
  Layout layout;
  if (!LayoutOf(bytes, false, &layout, error)) return false;
  *document = Document();
  if (layout.empty) return true;
  std::string part(bytes.substr(0, layout.bodyStart));
  std::u16string scratch;
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    const Layout::Header& h = layout.sections[i];
    if (h.deletion) continue;
    bool wanted = false;
    for (const std::u16string& key : keys) wanted = wanted || internal::SamePath(bytes, layout, h, key, &scratch);
    if (wanted) part.append(bytes.substr(h.begin, SectionEnd(layout, i, bytes.size()) - h.begin));
  }
  if (Parse(part, document, error)) return true;
  // The fault's line in the file, from the whole file (the slow way, for a
  // file that is broken anyway).
  Document whole;
  Parse(bytes, &whole, error);
  *document = Document();
  return false;
}

namespace internal {

SpliceResult SplicePieces(std::string_view bytes, const std::vector<std::u16string>& keys,
                          const std::function<bool(Document&)>& edit, Spliced* out, bool* changed,
                          ParseError* error) {
  *changed = false;
  Layout layout;
  if (!LayoutOf(bytes, true, &layout, error)) return SpliceResult::kFault;
  // Output of the whole document would change lines these bytes hold.
  if (layout.empty || !layout.exactHeader || !layout.sameBreaks || layout.sections.empty())
    return SpliceResult::kWhole;
  // The keys' sections, and when a key has none the last section, which a
  // new key follows.
  std::vector<size_t> taken;
  std::vector<bool> found(keys.size(), false);
  const size_t last = layout.sections.size() - 1;
  std::u16string scratch;
  for (size_t i = 0; i <= last; ++i) {
    const Layout::Header& h = layout.sections[i];
    if (h.deletion) continue;
    bool wanted = false;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!SamePath(bytes, layout, h, keys[k], &scratch)) continue;
      wanted = true;
      found[k] = true;
    }
    if (wanted) taken.push_back(i);
  }
  if (std::find(found.begin(), found.end(), false) != found.end() && (taken.empty() || taken.back() != last))
    taken.push_back(last);
  std::string part(bytes.substr(0, layout.bodyStart));
  for (size_t i : taken) {
    const size_t begin = layout.sections[i].begin;
    part.append(bytes.substr(begin, SectionEnd(layout, i, bytes.size()) - begin));
  }
  Document doc;
  // A fault in the part is told with its line in the file by the whole parse.
  if (!Parse(part, &doc, error) || doc.sections.size() != taken.size()) return SpliceResult::kWhole;
  if (!edit(doc)) return SpliceResult::kDone;
  *changed = true;
  out->written = SerializeAsSource(doc);
  const std::string_view written = *out->written;
  out->pieces.clear();
  size_t copied = 0;  // of `bytes`
  for (size_t j = 0; j < taken.size(); ++j) {
    const size_t i = taken[j];
    out->pieces.push_back(bytes.substr(copied, layout.sections[i].begin - copied));
    // Sections past the file's last one are new keys: the last range holds them.
    const size_t from = doc.sections[j].span.begin;
    const size_t to = j + 1 < taken.size() ? doc.sections[j + 1].span.begin : written.size();
    out->pieces.push_back(written.substr(from, to - from));
    copied = SectionEnd(layout, i, bytes.size());
  }
  out->pieces.push_back(bytes.substr(copied));
  return SpliceResult::kDone;
}

}  // namespace internal

SpliceResult SpliceKeys(std::string_view bytes, const std::vector<std::u16string>& keys,
                        const std::function<bool(Document&)>& edit, std::string* out, bool* changed,
                        ParseError* error) {
  internal::Spliced spliced;
  const SpliceResult result = internal::SplicePieces(bytes, keys, edit, &spliced, changed, error);
  if (result == SpliceResult::kDone && *changed) {
    out->clear();
    for (std::string_view piece : spliced.pieces) out->append(piece);
  }
  return result;
}

bool SetChangedValues(Document& document, std::u16string_view keyPath, const std::vector<Value>& values) {
  bool changed = false;
  for (const Value& v : values) {
    const Value* now = document.Find(keyPath, v.name);
    if (now && now->type == v.type && now->data == v.data) continue;
    changed = document.Set(keyPath, v) || changed;
  }
  return changed;
}

SpliceResult SpliceValues(std::string_view bytes, std::u16string_view keyPath, const std::vector<Value>& values,
                          std::string* out, bool* changed, ParseError* error) {
  return SpliceKeys(
      bytes, {std::u16string(keyPath)}, [&](Document& doc) { return SetChangedValues(doc, keyPath, values); }, out,
      changed, error);
}

}  // namespace zelmor::regfile
