// Pieces shared by the registry-file sources; not for other modules.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "settings/regfile.h"

namespace zelmor::regfile::internal {

inline constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";

inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Upper-case partner of a code unit for name comparison (the unit itself
// when it has none in the covered scripts). ASCII, nearly every name, inline.
char16_t FoldCaseBeyondAscii(char16_t c);
inline char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return FoldCaseBeyondAscii(c);
}

// Text to file bytes: UTF-16LE with byte-order mark, or UTF-8.
std::string EncodeText(std::u16string_view text, Encoding encoding);
// The byte-order mark of the encoding (none for plain UTF-8), and text
// appended in the encoding without one.
std::string_view ByteOrderMark(Encoding encoding);
void AppendEncoded(std::string& out, std::u16string_view text, Encoding encoding);
void AppendUtf8(std::string& out, std::u16string_view text);  // as ToUtf8

// A new Document::Source id.
uint64_t NewSourceId();

// Serialize, after which the bytes returned are the document's source, so
// that the next output copies every line this one did not change.
std::shared_ptr<const std::string> SerializeAsSource(Document& document);

// One logical line as the scanner hands it on; views into the decoded text.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Section(std::u16string_view raw, std::u16string_view path, bool deletion) = 0;
  virtual void ValueLine(std::u16string_view raw, const Value& value) = 0;
  virtual void Other(std::u16string_view raw) = 0;
};

// Splits text into logical lines (value lines with hex data continue over
// lines ending in "\"), checks the header and every section and value line.
// *newline receives the line break of the header line.
bool ScanLines(std::u16string_view text, LineSink& sink, std::u16string* newline, ParseError* error);

// True for text without zeros, line breaks or unpaired surrogates.
bool PlainLine(std::u16string_view text);
// True when the key path may be written inside a section header.
bool WritablePath(std::u16string_view path);
// True when the name may be written as a quoted value name: the one rule of
// what can be stored, applied alike to names being set, imported and read.
bool WritableName(std::u16string_view name);

// Where the sections of a file lie in its bytes, found without decoding
// more than the header lines. A section runs from its header line to the
// next header line or the end of the file.
struct Layout {
  Encoding encoding = Encoding::kUtf8;
  size_t bodyStart = 0;      // just after the header line's break
  bool empty = false;        // nothing but a byte-order mark, if that
  bool exactHeader = false;  // the header line is the header alone and its break
  bool sameBreaks = false;   // every line, the last one too, ends with the header's break
  std::u16string headerLine;  // decoded, line break excluded (empty when it does not decode)
  // A header line's place only: the first read of a large file asks for
  // one key, and a string per header would cost more than the search.
  struct Header {
    size_t begin;                 // the line's first byte
    size_t pathBegin, pathEnd;    // the key path's bytes, between the brackets ("-" excluded)
    bool deletion;
    bool ascii;                   // the path holds ASCII only: compared without decoding
  };
  std::vector<Header> sections;
};

// A header's key path, decoded into *path (a buffer the caller may reuse).
void PathOf(std::string_view bytes, const Layout& layout, const Layout::Header& header, std::u16string* path);
// Whether a header's key path is `key`, compared as SameName compares.
// *scratch holds a decoded path that is not ASCII.
bool SamePath(std::string_view bytes, const Layout& layout, const Layout::Header& header, std::u16string_view key,
              std::u16string* scratch);

// The layout of a file's bytes. `checkBreaks`: every line's break is looked
// at for sameBreaks; without it only lines holding a bracket are, at the
// speed of a search for one. The encoding's own faults that cost nothing to
// find (a big-endian or cut UTF-16 file) fail it, with the messages a parse
// gives; any other fault is for the parse of the part taken.
bool LayoutOf(std::string_view bytes, bool checkBreaks, Layout* layout, ParseError* error);

// A whole file's bytes in memory of their own, never written before the
// read fills it: zeros put first into a buffer of a large file's size cost
// as much as the read. resize grows without touching the bytes; the rest
// is what ReadAll asks of a std::string.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { ::operator delete(data_); }
  void clear() { size_ = 0; }
  void reserve(size_t n);  // throws std::bad_alloc, as a string would
  void resize(size_t n) {
    if (n > capacity_) reserve(n);
    size_ = n;
  }
  char* data() { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// ReadFileBytes into FileBytes: the same checks, faults, stamp and record.
ReadStatus ReadFileInto(const std::string& path, FileBytes* bytes, std::string* error, FileStamp* stamp,
                        VersionRecord* record);

// The end of section i in a file of `size` bytes.
inline size_t SectionEnd(const Layout& layout, size_t i, size_t size) {
  return i + 1 < layout.sections.size() ? layout.sections[i + 1].begin : size;
}

// SpliceKeys, its output left in pieces: the file's own bytes where they
// are copied (views into the bytes given) and the keys' new text.
struct Spliced {
  std::shared_ptr<const std::string> written;  // the pieces of new text lie in it
  std::vector<std::string_view> pieces;
};
SpliceResult SplicePieces(std::string_view bytes, const std::vector<std::u16string>& keys,
                          const std::function<bool(Document&)>& edit, Spliced* out, bool* changed,
                          ParseError* error);

}  // namespace zelmor::regfile::internal
