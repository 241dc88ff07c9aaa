// Reading registry files: logical lines, section headers and value lines.
// The reader is strict about what it interprets (a value line it cannot read
// fails the file, so a damaged file is never taken for settings and never
// rewritten) and lenient about the rest (blank lines, comments and lines it
// does not know are kept as they are).
#include <string.h>

#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace {

using internal::IsBlank;

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::u16string_view TrimRight(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string_view TrimLeft(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// A quoted text starting at s[*pos] == '"'; *pos ends after the closing quote.
// The escapes are those regedit writes (\\ and \") and the ones Wine's
// regedit adds (\n and \0).
bool ReadQuoted(std::u16string_view s, size_t* pos, std::u16string* out, const char** why) {
  out->clear();
  size_t i = *pos + 1;
  // Most texts hold no escape: taken whole up to the first quote or backslash.
  size_t stop = i;
  while (stop < s.size() && s[stop] != u'"' && s[stop] != u'\\') ++stop;
  if (stop < s.size() && s[stop] == u'"') {
    out->assign(s.substr(i, stop - i));
    *pos = stop + 1;
    return true;
  }
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    if (c == u'\\') {
      if (i + 1 >= s.size()) break;
      const char16_t e = s[i + 1];
      if (e == u'\\' || e == u'"') out->push_back(e);
      else if (e == u'n') out->push_back(u'\n');
      else if (e == u'0') out->push_back(u'\0');
      else {
        *why = "unknown escape in quoted text";
        return false;
      }
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  *why = "quoted text without closing quote";
  return false;
}

enum class DataKind { kValue, kDeletion, kError };

DataKind ReadData(std::u16string_view s, uint32_t* type, std::vector<uint8_t>* data,
                  std::u16string* scratch, const char** why) {
  s = TrimRight(TrimLeft(s));
  data->clear();
  if (s == u"-") return DataKind::kDeletion;
  if (!s.empty() && s.front() == u'"') {
    size_t pos = 0;
    if (!ReadQuoted(s, &pos, scratch, why)) return DataKind::kError;
    if (pos != s.size()) {
      *why = "text after the closing quote";
      return DataKind::kError;
    }
    *type = kTypeString;
    data->resize(2 * (scratch->size() + 1));
    uint8_t* d = data->data();
    for (size_t k = 0; k < scratch->size(); ++k) {
      d[2 * k] = static_cast<uint8_t>((*scratch)[k] & 0xFF);
      d[2 * k + 1] = static_cast<uint8_t>((*scratch)[k] >> 8);
    }
    d[2 * scratch->size()] = 0;
    d[2 * scratch->size() + 1] = 0;
    return DataKind::kValue;
  }
  if (StartsWithNoCase(s, u"dword:")) {
    std::u16string_view digits = s.substr(6);
    if (digits.empty() || digits.size() > 8) {
      *why = "dword needs one to eight hex digits";
      return DataKind::kError;
    }
    uint32_t v = 0;
    for (char16_t c : digits) {
      const int h = HexDigit(c);
      if (h < 0) {
        *why = "dword needs one to eight hex digits";
        return DataKind::kError;
      }
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    *type = kTypeDword;
    data->assign({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    return DataKind::kValue;
  }
  if (StartsWithNoCase(s, u"hex")) {
    size_t i = 3;
    uint32_t t = kTypeBinary;
    if (i < s.size() && s[i] == u'(') {
      ++i;
      int count = 0;
      t = 0;
      while (i < s.size() && HexDigit(s[i]) >= 0) {
        t = (t << 4) | static_cast<uint32_t>(HexDigit(s[i]));
        ++i;
        ++count;
      }
      if (count == 0 || count > 8 || i >= s.size() || s[i] != u')') {
        *why = "hex(N) needs a type of one to eight hex digits";
        return DataKind::kError;
      }
      ++i;
    }
    if (i >= s.size() || s[i] != u':') {
      *why = "unknown value data";
      return DataKind::kError;
    }
    ++i;
    // Bytes of one or two hex digits separated by commas; a final comma is
    // allowed (regedit leaves one before each line break).
    while (true) {
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (i >= s.size()) break;
      const int hi = HexDigit(s[i]);
      if (hi < 0) {
        *why = "hex data must be bytes separated by commas";
        return DataKind::kError;
      }
      int byte = hi;
      ++i;
      if (i < s.size() && HexDigit(s[i]) >= 0) byte = byte * 16 + HexDigit(s[i++]);
      data->push_back(static_cast<uint8_t>(byte));
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (i >= s.size()) break;
      if (s[i] != u',') {
        *why = "hex data must be bytes separated by commas";
        return DataKind::kError;
      }
      ++i;
    }
    *type = t;
    return DataKind::kValue;
  }
  *why = "unknown value data";
  return DataKind::kError;
}

// Where the name of a value line ends: *pos after "=" and the blanks around it.
bool ReadName(std::u16string_view line, size_t* pos, std::u16string* name, const char** why) {
  size_t i = *pos;
  if (line[i] == u'@') {
    name->clear();
    ++i;
  } else if (!ReadQuoted(line, &i, name, why)) {
    return false;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != u'=') {
    *why = "value name without '='";
    return false;
  }
  ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  *pos = i;
  return true;
}

}  // namespace

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (internal::FoldCase(s[i]) != internal::FoldCase(prefix[i])) return false;
  }
  return true;
}

bool ParseData(std::u16string_view text, uint32_t* type, std::vector<uint8_t>* data) {
  std::u16string scratch;
  const char* why = "";
  uint32_t t = 0;
  std::vector<uint8_t> d;
  if (ReadData(text, &t, &d, &scratch, &why) != DataKind::kValue) return false;
  *type = t;
  *data = std::move(d);
  return true;
}

namespace internal {

bool ScanLines(std::u16string_view text, LineSink& sink, std::u16string* newline, ParseError* error) {
  size_t pos = 0;
  size_t lineNumber = 0;
  // The next physical line: its content without the line break, and where it began.
  auto nextLine = [&](std::u16string_view* content, size_t* begin) {
    if (pos >= text.size()) return false;
    *begin = pos;
    size_t end = text.find(u'\n', pos);
    size_t next = end == std::u16string_view::npos ? text.size() : end + 1;
    if (end == std::u16string_view::npos) end = text.size();
    size_t contentEnd = end;
    if (contentEnd > pos && text[contentEnd - 1] == u'\r') --contentEnd;
    *content = text.substr(pos, contentEnd - pos);
    pos = next;
    ++lineNumber;
    return true;
  };
  auto fail = [&](size_t line, const char* message) {
    if (error) {
      error->line = line;
      error->message = message;
    }
    return false;
  };

  if (text.empty()) return true;
  std::u16string_view line;
  size_t begin = 0;
  nextLine(&line, &begin);
  if (newline) *newline = (pos >= 2 && text[pos - 1] == u'\n' && text[pos - 2] == u'\r') ? u"\r\n"
                          : (pos >= 1 && text[pos - 1] == u'\n')                      ? u"\n"
                                                                                      : u"\r\n";
  if (TrimRight(line) != kHeader) {
    // Old Mac line breaks: the whole file is one line ending nowhere.
    const size_t cr = line.find(u'\r');
    if (cr != std::u16string_view::npos && TrimRight(line.substr(0, cr)) == kHeader)
      return fail(1, "the line breaks are carriage returns alone; a registry file breaks lines with CR LF or LF");
    return fail(1, "missing header line 'Windows Registry Editor Version 5.00'");
  }

  bool inSection = false;
  std::u16string name;
  std::u16string joined;
  std::u16string scratch;
  Value value;
  while (nextLine(&line, &begin)) {
    const size_t first = lineNumber;
    std::u16string_view body = TrimLeft(line);
    if (body.empty() || body.front() == u';') {
      sink.Other(line);
      continue;
    }
    if (body.front() == u'[') {
      std::u16string_view inner = TrimRight(body);
      if (inner.size() < 2 || inner.back() != u']') return fail(first, "section header without ']'");
      inner = inner.substr(1, inner.size() - 2);
      bool deletion = false;
      if (!inner.empty() && inner.front() == u'-') {
        deletion = true;
        inner.remove_prefix(1);
      }
      if (inner.empty()) return fail(first, "section header without a key path");
      if (!internal::PlainLine(inner)) return fail(first, "key path holding a zero or a carriage return");
      sink.Section(line, inner, deletion);
      inSection = true;
      continue;
    }
    if (body.front() != u'"' && body.front() != u'@') {
      sink.Other(line);
      continue;
    }
    if (!inSection) return fail(first, "value line before the first section");
    const char* why = "";
    size_t at = 0;
    if (!ReadName(body, &at, &name, &why)) return fail(first, why);
    if (!internal::WritableName(name)) return fail(first, "value name holding a carriage return");

    // hex data may continue over lines that end in a backslash; the logical
    // line's raw text spans them all, line breaks included.
    std::u16string_view data = body.substr(at);
    size_t rawEnd = begin + line.size();
    if (StartsWithNoCase(data, u"hex")) {
      std::u16string_view piece = TrimRight(data);
      if (!piece.empty() && piece.back() == u'\\') {
        joined.assign(piece.substr(0, piece.size() - 1));
        std::u16string_view more;
        size_t moreBegin = 0;
        bool continued = true;
        while (continued && nextLine(&more, &moreBegin)) {
          rawEnd = moreBegin + more.size();
          piece = TrimRight(TrimLeft(more));
          continued = !piece.empty() && piece.back() == u'\\';
          if (continued) piece.remove_suffix(1);
          joined.append(piece);
        }
        data = joined;
      }
    }
    const DataKind kind = ReadData(data, &value.type, &value.data, &scratch, &why);
    if (kind == DataKind::kError) return fail(first, why);
    const std::u16string_view raw = text.substr(begin, rawEnd - begin);
    if (kind == DataKind::kDeletion) {
      sink.Other(raw);
      continue;
    }
    value.name.swap(name);
    sink.ValueLine(raw, value);
    value.name.swap(name);
  }
  return true;
}

}  // namespace internal

namespace {

class ScanAdapter final : public internal::LineSink {
 public:
  explicit ScanAdapter(ScanSink& sink) : sink_(sink) {}
  void Section(std::u16string_view, std::u16string_view path, bool deletion) override {
    sink_.OnSection(path, deletion);
  }
  void ValueLine(std::u16string_view, const Value& value) override { sink_.OnValue(value); }
  void Other(std::u16string_view) override {}

 private:
  ScanSink& sink_;
};

// Byte offsets in the file of offsets in its decoded text, asked for in
// increasing order. The decoders take exactly one spelling of each text, so
// a line's bytes are its text encoded again.
class ByteOffsets {
 public:
  ByteOffsets(std::u16string_view text, Encoding encoding)
      : text_(text), utf16_(encoding == Encoding::kUtf16Le), byte_(internal::ByteOrderMark(encoding).size()) {}
  size_t At(size_t unit) {
    if (utf16_) return byte_ + 2 * unit;
    for (; unit_ < unit; ++unit_) {
      const char16_t c = text_[unit_];
      // A surrogate pair is four bytes, counted at its first unit.
      byte_ += c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c <= 0xDBFF) ? 4 : (c >= 0xDC00 && c <= 0xDFFF) ? 0 : 3;
    }
    return byte_;
  }

 private:
  std::u16string_view text_;
  bool utf16_;
  size_t unit_ = 0, byte_;
};

class DocumentBuilder final : public internal::LineSink {
 public:
  DocumentBuilder(Document& document, std::u16string_view text)
      : document_(document), text_(text), offsets_(text, document.encoding) {}
  void Section(std::u16string_view raw, std::u16string_view path, bool deletion) override {
    regfile::Section& s = document_.sections.emplace_back();
    s.raw.assign(raw);
    s.path.assign(path);
    s.deletion = deletion;
    s.span = SpanOf(raw);
  }
  void ValueLine(std::u16string_view raw, const Value& value) override {
    Entry& e = document_.sections.back().entries.emplace_back();
    e.kind = Entry::Kind::kValue;
    e.raw.assign(raw);
    e.value = value;
    e.span = SpanOf(raw);
  }
  void Other(std::u16string_view raw) override {
    auto& list = document_.sections.empty() ? document_.preamble : document_.sections.back().entries;
    Entry& e = list.emplace_back();
    e.raw.assign(raw);
    e.span = SpanOf(raw);
  }

 private:
  // The line and the document's line break after it; none when another
  // break (or the end of the file) follows, which output would change.
  SourceSpan SpanOf(std::u16string_view raw) {
    const size_t begin = static_cast<size_t>(raw.data() - text_.data());
    const size_t end = begin + raw.size();
    const std::u16string_view nl = document_.newline;
    if (text_.substr(end, nl.size()) != nl) return {};
    const size_t first = offsets_.At(begin);
    return {document_.source.id, first, offsets_.At(end + nl.size())};
  }

  Document& document_;
  std::u16string_view text_;
  ByteOffsets offsets_;
};

}  // namespace

bool Scan(std::u16string_view text, ScanSink& sink, ParseError* error) {
  ScanAdapter adapter(sink);
  return internal::ScanLines(text, adapter, nullptr, error);
}

bool Parse(std::string_view bytes, Document* document, ParseError* error) {
  Document parsed;
  std::u16string text;
  if (!DecodeText(bytes, &text, &parsed.encoding, error)) return false;
  // The header line sets the line break before any line is reported.
  parsed.source.id = internal::NewSourceId();
  DocumentBuilder builder(parsed, text);
  if (!internal::ScanLines(text, builder, &parsed.newline, error)) return false;
  parsed.source.bytes = std::make_shared<const std::string>(bytes);
  parsed.source.encoding = parsed.encoding;
  parsed.source.newline = parsed.newline;
  *document = std::move(parsed);
  return true;
}

}  // namespace zelmor::regfile
