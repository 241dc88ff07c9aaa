// Registry files in the regedit export format, the stand-in for the Windows
// registry where there is none, so that settings move between a Windows
// machine and this build with regedit itself.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\VB and VBA Program Settings\Zelmor\Set\DAC]
//   "SignalF1"="50,5"
//   "Count"=dword:0000002a
//   "Blob"=hex:01,02,<backslash>
//     03          (a line ending in a backslash continues on the next)
//   "Other"=hex(7):41,00,00,00,00,00
//   @="the key's default value"
//
// Files are read as regedit writes them (UTF-16LE with a byte-order mark) and
// as UTF-8 (with or without one). A document keeps every line it does not
// change exactly as it was, comments and lines it does not understand
// included, and every value's registry type and bytes, so a value of another
// type reads as its bytes, as it does in the registry.
//
// The model is a description of registry content, not an import script:
// deletion lines ("Name"=- and [-KEY]) are kept but change no lookup.
// Key paths and value names compare without regard to case, as the registry
// compares them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelmor::regfile {

// Registry value types (the numbers of hex(N):).
enum : uint32_t {
  kTypeNone = 0,
  kTypeString = 1,          // REG_SZ
  kTypeExpandString = 2,    // REG_EXPAND_SZ
  kTypeBinary = 3,          // REG_BINARY
  kTypeDword = 4,           // REG_DWORD, little-endian
  kTypeMultiString = 7,     // REG_MULTI_SZ
  kTypeQword = 11,          // REG_QWORD
};

enum class Encoding {
  kUtf16Le,   // with byte-order mark: what regedit writes and reads
  kUtf8,      // without byte-order mark
  kUtf8Bom,   // with byte-order mark
};

// The root every stand-in key lives under, as written in section headers.
inline constexpr std::u16string_view kCurrentUserRoot = u"HKEY_CURRENT_USER";

struct Value {
  std::u16string name;  // empty: the key's default value, written @
  uint32_t type = kTypeString;
  std::vector<uint8_t> data;
};

// The bytes of a REG_SZ holding text: its UTF-16LE code units and a zero terminator.
std::vector<uint8_t> StringData(std::u16string_view text);

// Where a line lies in the bytes its document was read from or last written
// as: the line and the line break after it. A line whose span lies in the
// document's current source is copied from there on output, not encoded
// again; whoever changes `raw` by hand resets the span.
struct SourceSpan {
  uint64_t source = 0;  // the id of the source it lies in; 0: none
  size_t begin = 0, end = 0;
};

// One line of the file, or for a value with continuation lines, all of them.
struct Entry {
  enum class Kind { kValue, kOther };  // kOther: blank, comment, deletion or unknown line
  Kind kind = Kind::kOther;
  bool edited = false;  // a value whose text is regenerated from `value` on output
  SourceSpan span;      // beside kind and edited: output reads these three of every line
  std::u16string raw;   // the text as read (continuation breaks included); empty when generated
  Value value;          // kValue only
};

struct Section {
  std::u16string raw;   // the header line as read; empty when generated
  std::u16string path;  // between the brackets, e.g. HKEY_CURRENT_USER\Software\...
  bool deletion = false;  // [-PATH]: kept, never matched
  std::vector<Entry> entries;
  SourceSpan span;  // of the header line
};

struct ParseError {
  size_t line = 0;  // 1-based line of the file where the fault is
  std::string message;
};

struct KeyListing;

class Document {
 public:
  Encoding encoding = Encoding::kUtf16Le;
  std::u16string newline = u"\r\n";
  std::vector<Entry> preamble;  // lines between the header and the first section
  std::vector<Section> sections;

  // The bytes the spans of the lines point into, with the encoding and line
  // break they were written in: a file's bytes as parsed, or the output a
  // write last made of the document. Output in another encoding or line
  // break encodes every line.
  struct Source {
    uint64_t id = 0;  // unique in the process; 0: none
    std::shared_ptr<const std::string> bytes;
    Encoding encoding = Encoding::kUtf16Le;
    std::u16string newline;
  };
  Source source;

  // Full paths, root included ("HKEY_CURRENT_USER\Software\..."); the last
  // occurrence of a value in any section of the key wins, as in an import.
  const Value* Find(std::u16string_view keyPath, std::u16string_view name) const;

  // A key exists when a section names it or any key below it.
  bool KeyExists(std::u16string_view keyPath) const;

  // Adds a section for the key unless one exists. False for a path that
  // cannot be written as a section header (empty, line breaks, unpaired
  // surrogates), which is then left out.
  bool EnsureKey(std::u16string_view keyPath);

  // Sets the value (creating the key when needed), replacing the one that
  // Find would return in place; other entries stay as they are. False for a
  // name or path that cannot be written.
  bool Set(std::u16string_view keyPath, const Value& value);

  // Distinct key paths in file order (spelling of their first section), and
  // the values Find would return for one key, in file order. Listing gives
  // both for every key in one pass.
  std::vector<std::u16string> Keys() const;
  std::vector<const Value*> Values(std::u16string_view keyPath) const;
  std::vector<KeyListing> Listing() const;
};

struct KeyListing {
  std::u16string path;
  std::vector<const Value*> values;  // valid while the document is unchanged
};

// What Listing gives for a whole file's document (the same keys and values,
// in the same order and spelling), made from one scan of the file's text
// without a document and held in flat tables: a file of a million values
// costs about ten times one of a hundred thousand. Views valid while the
// listing lives; moving it keeps them.
class FileListing {
 public:
  struct ListedValue {
    std::u16string_view name;
    uint32_t type = kTypeString;
    std::span<const uint8_t> data;
  };
  struct ListedKey {
    std::u16string_view path;
    std::span<const ListedValue> values;
  };

  FileListing() = default;
  FileListing(FileListing&&) = default;
  FileListing& operator=(FileListing&&) = default;
  FileListing(const FileListing&) = delete;
  FileListing& operator=(const FileListing&) = delete;

  // The listing of the file's bytes; false, with the fault Parse reports,
  // for a file that does not parse. An empty file lists no key.
  bool Read(std::string_view bytes, ParseError* error);
  const std::vector<ListedKey>& keys() const { return keys_; }

 private:
  class Builder;
  std::vector<char16_t> text_;  // key paths and value names, end to end
  std::vector<uint8_t> data_;   // value data, end to end
  std::vector<ListedValue> values_;  // by key, in the keys' order
  std::vector<ListedKey> keys_;
};

// EnsureKey and Set of one document, many times at the cost of one pass over
// it: keeps an index of its keys and values, valid while the document
// changes through this editor only.
class Editor {
 public:
  explicit Editor(Document& document);
  bool EnsureKey(std::u16string_view keyPath);
  bool Set(std::u16string_view keyPath, const Value& value);

 private:
  Document& document_;
  std::unordered_map<std::u16string, size_t> sections_;  // folded path: its last section
  std::unordered_map<std::u16string, std::pair<size_t, size_t>> values_;  // folded path \n name: section, entry
  std::unordered_map<size_t, size_t> lastValue_;  // section: one past its last value entry
};

// Why a name or key path is refused, wherever it comes from.
inline constexpr const char* kUnstorableName =
    "cannot be stored: a value name may not hold a carriage return, a key path no zero or line break, "
    "and neither invalid UTF-16";

// Parses a whole file. An empty file (or a byte-order mark alone) is an empty
// document. Anything it cannot read with certainty is an error: a wrong or
// missing header line, malformed section or value lines, a value name or key
// path that could not be stored (see kUnstorableName), invalid UTF-8 or
// UTF-16 (an unpaired surrogate), a UTF-16 big-endian file.
bool Parse(std::string_view bytes, Document* document, ParseError* error);

// The file's bytes in the given encoding. Unchanged entries are written as
// they were read; the document's line breaks end every line. Lines not
// changed since the document was read are copied from the bytes read, so a
// change to one value of a large file costs a copy of the file, not its
// encoding.
std::string Serialize(const Document& document, Encoding encoding);
inline std::string Serialize(const Document& document) { return Serialize(document, document.encoding); }

// The text after "=" of a value line, regedit style ("text", dword:0000002a,
// hex:.., hex(N):..). Long hex data is wrapped with "\" continuations using
// `newline`. A REG_SZ that cannot be written as a quoted string (no
// terminator, odd length, embedded zero or line break, unpaired surrogate)
// becomes hex(1): so its bytes survive.
std::u16string FormatData(const Value& value, std::u16string_view newline = u"\r\n");
// The whole value line: "Name"= or @= followed by FormatData.
std::u16string FormatValue(const Value& value, std::u16string_view newline = u"\r\n");

// Parses the text after "=" (one logical line, continuations already joined
// or absent). False for anything that is not a value, including "-".
bool ParseData(std::u16string_view text, uint32_t* type, std::vector<uint8_t>* data);

// Key paths and value names compare like this: simple upper-casing of ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters.
bool SameName(std::u16string_view a, std::u16string_view b);
// Whether `s` begins with `prefix`, compared as SameName compares.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
// The one spelling all names that SameName finds alike share: the key of a
// lookup table.
std::u16string FoldedName(std::u16string_view name);

// UTF-8 conversions for command-line use. FromUtf8 fails on invalid input;
// ToUtf8 writes an unpaired surrogate as U+FFFD.
bool FromUtf8(std::string_view bytes, std::u16string* text);
std::string ToUtf8(std::u16string_view text);

// ----- Files -----

// The stand-in registry file: $ZELMOR_REGISTRY_FILE when set and not empty,
// else $XDG_CONFIG_HOME/zelmor/registry.reg (an absolute XDG_CONFIG_HOME; by
// default ~/.config). Empty when neither that nor HOME is known.
std::string DefaultRegistryPath();

enum class ReadStatus { kOk, kMissing, kFailed };

// Messages name their file first and stay on one line: control characters
// of a path or name are written as escapes (\n, \r, \t, \xNN).
std::string OneLine(std::string_view text);

// One version of a file. Every write replaces the file by rename, so the
// device, inode, size and change and modification times tell versions apart;
// `settled` (not compared) says the version was read long enough after its
// last change that a change in place since would show in the times.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t changeSec = 0, changeNsec = 0, modifySec = 0, modifyNsec = 0;
  bool settled = false;
  bool operator==(const FileStamp& other) const;
};

// What the writers of this code record of the file in its lock file: the
// stamp alone cannot tell versions apart where inode numbers are reused at
// once and times are coarse or frozen. Every write raises a generation
// number ("writing" before its rename, "done" with the new file's stamp
// after it), so "done G", read after the file's stamp, proves the file in
// place is still version G. kNone: no record to go by (no lock file, one
// written by another program, one not of this user, the file's owner or
// root, a torn record); the stamp alone then decides, as for files this
// code never wrote. kUnproven: a write was under way, or the record moved
// while the file was read: these bytes are of no provable version.
struct VersionRecord {
  enum class State { kNone, kUnproven, kDone };
  State state = State::kNone;
  uint64_t generation = 0;
  FileStamp stamp;  // kDone: the file the writer left
};

// True when a version kept from `kept` (its record when read) is still the
// file in place, by what `now` says of the record and `stamp` of the file.
bool SameVersion(const VersionRecord& kept, const VersionRecord& now, const FileStamp& stamp);

// The version a path names now, following links as reads do; kFailed for
// anything that is not a regular file or a link that is not followed.
// *record, when given, is the writers' record read just after the stamp.
ReadStatus StampOf(const std::string& path, FileStamp* stamp, VersionRecord* record = nullptr);

// Reads a whole regular file, refusing anything else (a FIFO, a folder) and
// files over kMaxFileBytes, the one limit of a settings file that writes
// keep too. kMissing when the file does not exist. Links are followed except
// one of another user in a sticky folder anyone may write to (the kernel's
// protected-symlink rule). *stamp, when given, is the version read.
inline constexpr size_t kMaxFileBytes = 64u << 20;
// *record, when given, is the version the bytes provably are: the writers'
// record read before and after them, kDone only when both say the same.
ReadStatus ReadFileBytes(const std::string& path, std::string* bytes, std::string* error,
                         FileStamp* stamp = nullptr, VersionRecord* record = nullptr);

// ReadFileBytes for a reader that needs the bytes only while it scans them:
// `use` gets them, valid during the call only. A file of kMapFromBytes or
// more is not copied: its own pages are mapped read-only from the page
// cache. The proof of the version (*stamp and its `settled`, *record) is
// taken after `use` returns, so a change in place while `use` ran (which a
// mapping shows as it happens) counts as a change during the read. A file
// cut short under the mapping does not end the process: the pages gone read
// as zeros, and the version is neither settled nor proven.
inline constexpr size_t kMapFromBytes = 1u << 20;
ReadStatus ReadFileWith(const std::string& path, const std::function<void(std::string_view)>& use,
                        std::string* error, FileStamp* stamp = nullptr, VersionRecord* record = nullptr);

// "PATH: line N: message", the one form of a parse fault.
std::string ParseFault(const std::string& path, const ParseError& fault);

// Loads and parses a file. A missing file is an empty document (with the
// encoding new files get, UTF-16LE) and succeeds. Every *error names the
// file first ("PATH: line N: ..." for parse faults).
bool LoadFile(const std::string& path, Document* document, std::string* error);

// The one way files are changed: takes the advisory lock (path + ".lock",
// created without following a link, and refused when it is not this user's
// or the file owner's), waiting as long as a live process holds it, with a
// line on standard error after a few seconds; reads and parses the current
// file, lets edit change the document, and when edit returns true writes the
// result to an anonymous temporary file in the same folder, syncs it, names
// it and renames it over the file (creating the folder when missing). A file
// that does not parse, and a result over kMaxFileBytes, are never written.
// The file keeps its encoding, owner, group and permissions (a rewrite that
// cannot keep them is refused); a new file is UTF-16LE with CRLF line
// breaks, readable by its owner only. False, with *error, when nothing was
// written although edit asked for it; the file is then as it was.
// *rewrite, when given, receives after a write the versions before (when
// there was a file) and after it.
// A wait for the writers' lock ends early once `pending` returns non-zero:
// the write then fails with "interrupted while waiting for the lock" and
// leaves the file as it was. It is asked before the wait and whenever a
// signal interrupts it, so the caller's handlers must be installed without
// SA_RESTART. Null (the default): every wait lasts as long as its holder.
void SetLockWaitCancel(int (*pending)());

struct Rewrite {
  bool hadFile = false;
  FileStamp before, after;
  VersionRecord recordBefore, recordAfter;  // as read under the lock, and as left
  bool readBytes = false;  // the version before was read from the file (not kept from the last write)
  std::string bytes;       // and these were its bytes
};
bool UpdateFile(const std::string& path, const std::function<bool(Document&)>& edit, std::string* error,
                Rewrite* rewrite = nullptr);

// ----- Scanning, for readers that need no document -----

// Events of one pass over decoded text. The views and the value are valid
// during the call only.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  virtual void OnSection(std::u16string_view path, bool deletion) = 0;
  virtual void OnValue(const Value& value) = 0;
};

// Decodes the file's bytes (either encoding) into text.
bool DecodeText(std::string_view bytes, std::u16string* text, Encoding* encoding, ParseError* error);

// Checks the whole text and reports sections and values; false, with the
// error, on the first line it cannot read (the sink may already have seen
// earlier lines).
bool Scan(std::u16string_view text, ScanSink& sink, ParseError* error);

// The sections of `bytes` whose key is `root` or lies below it (compared as
// SameName compares), after the file's header line, as a file of their own
// in the file's encoding and line breaks, each line as it was: a working
// copy of a few keys of a large file, made without a document of the whole
// file. Only the header and the sections kept are checked; a fault there
// gives false and *error (its line counted in the result). An empty file
// gives an empty result.
bool ExtractKeys(std::string_view bytes, std::u16string_view root, std::string* out, ParseError* error);

// The sections of `bytes` whose key is one of `keys` (compared as SameName
// compares; deletions left out), parsed as a document of their own: Find
// gives what it gives on the whole file, for a lookup of a few keys that
// costs a search of the bytes, not a parse of them. Only the header and
// those sections are checked; a fault there gives false and *error, with
// its line in the file. The document's lines are not the file's to write.
bool ParseKeys(std::string_view bytes, const std::vector<std::u16string>& keys, Document* document,
               ParseError* error);

enum class SpliceResult { kDone, kWhole, kFault };

// The splice of any edit that touches only `keys` (changes their values,
// adds them as keys): the edit gets a document of the header, those keys'
// sections and, when one of them has none, the file's last section, and
// its changes are written into
// the file's bytes as SpliceValues writes them (same kWhole and kFault;
// kDone with *changed false when the edit returned false).
SpliceResult SpliceKeys(std::string_view bytes, const std::vector<std::u16string>& keys,
                        const std::function<bool(Document&)>& edit, std::string* out, bool* changed,
                        ParseError* error);

// Sets each value Find does not already give with its type and data; true
// when one was set.
bool SetChangedValues(Document& document, std::u16string_view keyPath, const std::vector<Value>& values);

// UpdateFile for an edit that touches only `keys`: a file that SpliceKeys
// can take is spliced (the lines of other keys copied, not parsed), any
// other (missing, odd, or written last by this process and kept) goes the
// way UpdateFile goes, with the same lock, record, checks and *rewrite.
// Faults outside the keys' sections are not looked for on the splice path.
bool UpdateKeys(const std::string& path, const std::vector<std::u16string>& keys,
                const std::function<bool(Document&)>& edit, std::string* error, Rewrite* rewrite = nullptr);

// The values of one key set in the bytes of a whole file as Parse, Find,
// Set and Serialize would set them (a value Find already gives with its
// type and data is left alone), without a document of the whole file: the
// key's sections (and for a new key the file's last section, which it
// follows) are parsed, changed and written again, and every other byte is
// copied as it is. Only the header and those sections are checked. kWhole: a file whose
// whole output would change other lines too (a header line with more than
// the header, a line break other than the header's anywhere, the last line
// without one), a file without sections, or a fault in the part parsed; the
// caller goes the whole document's way, which also finds the fault's line.
// kDone with *changed false: nothing to write, and *out is left alone.
SpliceResult SpliceValues(std::string_view bytes, std::u16string_view keyPath, const std::vector<Value>& values,
                          std::string* out, bool* changed, ParseError* error);

// SpliceValues on the file, as UpdateFile writes (the lock, the writers'
// record, the temporary and the rename alike), reading the file once. A file
// SpliceValues leaves to the whole document is parsed whole. Values are
// carried into an existing file of settings only: a missing file, or one
// without sections, is left as it is, and so is one that would not change.
// False, with *error, when nothing was written although a change was due;
// *notSettings then says whether the file did not parse.
// *known, when given, is a version whose bytes the caller holds (read with
// ReadFileBytes, stamp and record): under
// the lock it stands for the file only on the proof a kept version needs
// (the same stamp, the writers' record of the same generation, a version
// settled when read), and the file is read otherwise. It receives the version read, or nothing
// after a write: the new bytes are written in pieces, most of them the old
// file's, and are not held.
struct KnownVersion {
  std::shared_ptr<const std::string> bytes;
  FileStamp stamp;
  VersionRecord record;
};
bool UpdateValues(const std::string& path, std::u16string_view keyPath, const std::vector<Value>& values,
                  std::string* error, bool* notSettings = nullptr,
                  std::shared_ptr<const KnownVersion>* known = nullptr);

}  // namespace zelmor::regfile
