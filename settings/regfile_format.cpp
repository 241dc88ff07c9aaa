// Writing registry files in the form regedit exports: quoted strings where
// the bytes are plain text, dword: for 32-bit numbers, hex otherwise, wrapped
// before 80 columns with "\" continuations.
#include <atomic>
#include <type_traits>

#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace {

constexpr size_t kLineWidth = 80;

// The escapes the reader takes: \\ and \" as regedit writes them, \0 and
// \n for the zeros and line feeds a name may hold.
void AppendEscaped(std::u16string& out, std::u16string_view text) {
  for (char16_t c : text) {
    if (c == 0) {
      out += u"\\0";
      continue;
    }
    if (c == u'\n') {
      out += u"\\n";
      continue;
    }
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
}

void AppendHexByte(std::u16string& out, unsigned v) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  out.push_back(kDigits[(v >> 4) & 0xF]);
  out.push_back(kDigits[v & 0xF]);
}

// The text of a REG_SZ that can be written between quotes and read back to
// the same bytes: even length, one terminating zero, no line breaks.
bool PlainText(const Value& value, std::u16string* text) {
  const auto& d = value.data;
  if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return false;
  text->clear();
  for (size_t i = 0; i + 2 < d.size(); i += 2) text->push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
  return internal::PlainLine(*text);  // as regedit would write it
}

std::u16string FormatDataAt(const Value& value, std::u16string_view newline, size_t column) {
  std::u16string out;
  std::u16string text;
  if (value.type == kTypeString && PlainText(value, &text)) {
    out.push_back(u'"');
    AppendEscaped(out, text);
    out.push_back(u'"');
    return out;
  }
  if (value.type == kTypeDword && value.data.size() == 4) {
    const auto& d = value.data;
    out = u"dword:";
    for (int i = 3; i >= 0; --i) AppendHexByte(out, d[static_cast<size_t>(i)]);
    return out;
  }
  if (value.type == kTypeBinary) {
    out = u"hex:";
  } else {
    out = u"hex(";
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    char16_t digits[8];
    int n = 0;
    uint32_t t = value.type;
    do {
      digits[n++] = kDigits[t & 0xF];
      t >>= 4;
    } while (t != 0);
    while (n > 0) out.push_back(digits[--n]);
    out += u"):";
  }
  column += out.size();
  const size_t count = value.data.size();
  for (size_t i = 0; i < count; ++i) {
    const size_t width = (i + 1 < count) ? 3 : 2;  // "xx," or the last "xx"
    // Room for the backslash that ends a continued line.
    if (i > 0 && column + width + 1 > kLineWidth) {
      out.push_back(u'\\');
      out += newline;
      out += u"  ";
      column = 2;
    }
    AppendHexByte(out, value.data[i]);
    if (i + 1 < count) out.push_back(u',');
    column += width;
  }
  return out;
}

std::u16string NamePart(const Value& value) {
  std::u16string out;
  if (value.name.empty()) {
    out = u"@=";
  } else {
    out.push_back(u'"');
    AppendEscaped(out, value.name);
    out += u"\"=";
  }
  return out;
}

}  // namespace

std::u16string FormatData(const Value& value, std::u16string_view newline) {
  return FormatDataAt(value, newline, 0);
}

std::u16string FormatValue(const Value& value, std::u16string_view newline) {
  std::u16string out = NamePart(value);
  out += FormatDataAt(value, newline, out.size());
  return out;
}

namespace {

// A line whose text is made anew: a value line from its value, a header
// from its path.
bool Fresh(const Entry& e) { return e.kind == Entry::Kind::kValue && (e.edited || e.raw.empty()); }
bool Fresh(const Section& s) { return s.raw.empty(); }

// The text of a line as output writes it, line break excluded.
void AppendText(std::u16string& text, const Entry& e, std::u16string_view nl) {
  if (Fresh(e)) text += FormatValue(e.value, nl);
  else text += e.raw;
}

void AppendText(std::u16string& text, const Section& s, std::u16string_view) {
  if (!Fresh(s)) {
    text += s.raw;
    return;
  }
  text += s.deletion ? u"[-" : u"[";
  text += s.path;
  text += u"]";
}

// Output made of copies from the document's source and newly encoded lines.
// Copies of lines that follow each other in the source are one append.
class Assembler {
 public:
  Assembler(const Document& document, Encoding encoding, std::string* out)
      : document_(document), encoding_(encoding), out_(*out) {
    const Document::Source& source = document.source;
    // Spans include the source's line breaks, so they fit only output with the same ones.
    if (source.bytes && source.encoding == encoding && source.newline == document.newline) copyFrom_ = source.id;
    if (copyFrom_ != 0) out_.reserve(source.bytes->size() + 4096);
    out_.assign(internal::ByteOrderMark(encoding));
    line_.assign(internal::kHeader);
    Encode();
  }

  // Where the next line begins in the output.
  size_t Position() const { return out_.size() + (runEnd_ - runBegin_); }

  // Copies a line from the source; false when its span is not there.
  bool Copy(const SourceSpan& span) {
    if (copyFrom_ == 0 || span.source != copyFrom_ || span.end <= span.begin) return false;
    if (span.begin != runEnd_ || runEnd_ == runBegin_) {
      Flush();
      runBegin_ = span.begin;
    }
    runEnd_ = span.end;
    return true;
  }

  // The next line's text; Encode appends it, with the document's line
  // break, in the output's encoding.
  std::u16string& line() { return line_; }
  void Encode() {
    Flush();
    line_ += document_.newline;
    internal::AppendEncoded(out_, line_, encoding_);
    line_.clear();
  }

  void Finish() { Flush(); }

 private:
  void Flush() {
    if (runEnd_ > runBegin_) out_.append(*document_.source.bytes, runBegin_, runEnd_ - runBegin_);
    runBegin_ = runEnd_ = 0;
  }

  const Document& document_;
  Encoding encoding_;
  std::string& out_;
  uint64_t copyFrom_ = 0;
  size_t runBegin_ = 0, runEnd_ = 0;  // the copy not yet appended
  std::u16string line_;
};

// Every line of the document (an Entry or a Section's header) in output
// order: the preamble, then each section's header and entries.
template <class Doc, class Visit>
void ForEachLine(Doc& document, Visit&& visit) {
  for (auto& e : document.preamble) visit(e);
  for (auto& s : document.sections) {
    visit(s);
    for (auto& e : s.entries) visit(e);
  }
}

}  // namespace

std::string Serialize(const Document& document, Encoding encoding) {
  std::string out;
  Assembler assembler(document, encoding, &out);
  ForEachLine(document, [&](const auto& line) {
    if (Fresh(line) || !assembler.Copy(line.span)) {
      AppendText(assembler.line(), line, document.newline);
      assembler.Encode();
    }
  });
  assembler.Finish();
  return out;
}

namespace internal {

uint64_t NewSourceId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const std::string> SerializeAsSource(Document& document) {
  auto out = std::make_shared<std::string>();
  const uint64_t id = NewSourceId();
  {
    Assembler assembler(document, document.encoding, out.get());
    ForEachLine(document, [&](auto& line) {
      const size_t begin = assembler.Position();
      const bool fresh = Fresh(line);
      if (fresh || !assembler.Copy(line.span)) {
        AppendText(assembler.line(), line, document.newline);
        // A line made anew keeps the text it was written as, which its span now holds.
        if (fresh) line.raw.assign(assembler.line());
        assembler.Encode();
      }
      if constexpr (std::is_same_v<std::decay_t<decltype(line)>, Entry>) {
        if (line.edited) line.edited = false;
      }
      line.span = {id, begin, assembler.Position()};
    });
    assembler.Finish();
  }
  document.source = {id, out, document.encoding, document.newline};
  return out;
}

}  // namespace internal

}  // namespace zelmor::regfile
