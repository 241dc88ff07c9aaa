// Extracting a few keys of a registry file by scanning for section headers.
#include <string>
#include <string_view>

#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace {

std::u16string_view TrimLine(std::u16string_view line) {
  while (!line.empty() && (internal::IsBlank(line.back()) || line.back() == u'\r' || line.back() == u'\n'))
    line.remove_suffix(1);
  return line;
}

// A header line's key path, or false for any other line. Faults of lines
// outside the kept sections are not looked for; a kept section is checked
// in full afterwards.
bool HeaderPath(std::u16string_view line, std::u16string_view* path) {
  size_t first = 0;
  while (first < line.size() && internal::IsBlank(line[first])) ++first;
  if (first == line.size() || line[first] != u'[') return false;
  std::u16string_view inner = TrimLine(line.substr(first));
  if (inner.size() < 2 || inner.back() != u']') return false;
  inner = inner.substr(1, inner.size() - 2);
  if (!inner.empty() && inner.front() == u'-') inner.remove_prefix(1);
  *path = inner;
  return true;
}

bool AtOrBelow(std::u16string_view path, std::u16string_view root) {
  if (root.empty()) return false;
  if (SameName(path, root)) return true;
  return path.size() > root.size() && path[root.size()] == u'\\' && StartsWithNoCase(path, root);
}

}  // namespace

bool ExtractKeys(std::string_view bytes, std::u16string_view root, std::string* out, ParseError* error) {
  out->clear();
  std::u16string text;
  Encoding encoding;
  if (!DecodeText(bytes, &text, &encoding, error)) return false;
  if (text.empty()) return true;
  const size_t firstBreak = text.find(u'\n');
  const size_t bodyStart = firstBreak == std::u16string::npos ? text.size() : firstBreak + 1;
  std::u16string kept = text.substr(0, bodyStart);
  bool keeping = false;
  for (size_t at = bodyStart; at < text.size();) {
    const size_t lineBreak = text.find(u'\n', at);
    const size_t next = lineBreak == std::u16string::npos ? text.size() : lineBreak + 1;
    const std::u16string_view line(text.data() + at, next - at);
    std::u16string_view path;
    if (HeaderPath(line, &path)) keeping = AtOrBelow(path, root);
    if (keeping) kept.append(line);
    at = next;
  }
  out->append(internal::ByteOrderMark(encoding));
  internal::AppendEncoded(*out, kept, encoding);
  // The header and the kept sections, checked as any file is.
  Document check;
  if (!Parse(*out, &check, error)) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace zelmor::regfile
