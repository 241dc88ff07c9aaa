// Writing registry files in the form regedit exports: quoted strings where
// the bytes are plain text, dword: for 32-bit numbers, hex otherwise, wrapped
// before 80 columns with "\" continuations.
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

std::string Serialize(const Document& document, Encoding encoding) {
  const std::u16string_view nl = document.newline;
  std::u16string text(internal::kHeader);
  text += nl;
  auto entry = [&](const Entry& e) {
    if (e.kind == Entry::Kind::kValue && (e.edited || e.raw.empty())) text += FormatValue(e.value, nl);
    else text += e.raw;
    text += nl;
  };
  for (const Entry& e : document.preamble) entry(e);
  for (const Section& s : document.sections) {
    if (s.raw.empty()) {
      text += s.deletion ? u"[-" : u"[";
      text += s.path;
      text += u"]";
    } else {
      text += s.raw;
    }
    text += nl;
    for (const Entry& e : s.entries) entry(e);
  }
  return internal::EncodeText(text, encoding);
}

}  // namespace zelmor::regfile
