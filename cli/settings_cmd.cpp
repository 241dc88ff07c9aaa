/*
 * Carries out the settings subcommands: each function returns 0 on success and throws on failure.
 * Registry data arrives through the regfile readers, is turned into text by the helpers at the
 * top, and goes to stdout. The commands that take several names or a whole file check their input
 * before they print or store, so a bad argument costs no partial result. Changes go through
 * StoreAssignments or a single UpdateFile callback, and a failure there is first tested for a
 * pending interrupt, which is thrown in its place.
 */
#include "cli/settings_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include <nlohmann/json.hpp>

#include "cli/cli_error.h"
#include "hostloop/host_loop.h"
#include "cli/output_file.h"
#include "hostloop/registry_access.h"

namespace zelmor::cli {
namespace {

// True for the key itself and for whatever lies beneath it. The backslash test keeps siblings with
// a common prefix apart: for the 12-character key Software\Foo, position 12 of Software\Foo\Bar is
// a backslash and matches, while in Software\Foobar it is "b" and does not.
bool AtOrBelow(std::u16string_view path, std::u16string_view key) {
  if (path.size() == key.size()) return regfile::SameName(path, key);
  return path.size() > key.size() && path[key.size()] == u'\\' && regfile::SameName(path.substr(0, key.size()), key);
}

// A REG_SZ as its text; anything else as regedit writes it.
std::string Shown(uint32_t type, std::span<const uint8_t> data) {
  // Plain text needs whole 16-bit units and a closing zero unit. Data of odd length or without the
  // terminator goes to FormatData below, so its bytes are still shown.
  if (type == regfile::kTypeString && data.size() >= 2 && data.size() % 2 == 0 &&
      data[data.size() - 1] == 0 && data[data.size() - 2] == 0) {
    std::u16string text;
    // Units are joined low byte first, and the bound leaves out the terminator: the six bytes 41
    // 00 42 00 00 00 are read at 0 and 2 and give "AB". Two zero bytes give an empty text.
    for (size_t i = 0; i + 2 < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    // A zero inside the text would end it early once AppendText or printf writes it, so such data
    // takes the FormatData form too.
    if (text.find(u'\0') == std::u16string::npos) return regfile::ToUtf8(text);
  }
  regfile::Value v;
  v.type = type;
  v.data.assign(data.begin(), data.end());
  return regfile::ToUtf8(regfile::FormatData(v, u"\n"));
}
std::string Shown(const regfile::Value& v) { return Shown(v.type, v.data); }

// As printf's %s would write it: up to its first zero.
void AppendText(std::string& out, const std::string& text) { out.append(text.c_str()); }

// write may accept only part of what it is given, so the loop goes on from the bytes already done.
// A return of 0 counts as failure as well, since otherwise the loop could turn forever. The path
// serves the message only.
void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw CliError(path + ": writing failed");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int RunSettingsPath() {
  printf("%s\n", RegistryPath().c_str());
  return 0;
}

// The listing is made from one scan of the file, in flat tables, and
// written out in large pieces: its cost grows with the file, no faster.
int RunSettingsList(const std::string& key_text) {
  const std::string path = RegistryPath();
  regfile::FileListing listing;
  {
    // This scope frees the file's raw bytes before the output text is built.
    std::string bytes, error;
    switch (regfile::ReadFileBytes(path, &bytes, &error)) {
      case regfile::ReadStatus::kFailed: throw CliError(error);
      // A missing file is an empty listing: without a key nothing is printed and the command
      // succeeds, with a key it ends in the "no such key" error.
      case regfile::ReadStatus::kMissing: break;
      case regfile::ReadStatus::kOk: {
        regfile::ParseError fault;
        if (!listing.Read(bytes, &fault)) throw CliError(regfile::ParseFault(path, fault));
        break;
      }
    }
  }
  const std::u16string filter = key_text.empty() ? std::u16string() : ResolveKey(key_text);
  bool matched = false;
  std::string out;
  const auto flush = [&out] {
    if (!out.empty()) fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  for (const regfile::FileListing::ListedKey& key : listing.keys()) {
    if (!filter.empty() && !AtOrBelow(key.path, filter)) continue;
    matched = true;
    out += '[';
    AppendText(out, DisplayKey(key.path));
    out += "]\n";
    for (const regfile::FileListing::ListedValue& v : key.values) {
      out += "  ";
      // An empty name is the key's default value, shown as "@" as in .reg files.
      AppendText(out, v.name.empty() ? "@" : regfile::OneLine(regfile::ToUtf8(v.name)));
      out += " = ";
      AppendText(out, Shown(v.type, v.data));
      out += '\n';
      // Tested after each value, so a piece may pass 65536 bytes by the last value's line, and by
      // the headings of keys that have no values. The flush after the loop writes the remainder.
      if (out.size() >= (64u << 10)) flush();
    }
  }
  flush();
  // Nothing was printed when nothing matched.
  if (!filter.empty() && !matched) throw CliError("settings list " + key_text + ": no such key in " + RegistryPath());
  return 0;
}

// Works in rounds: resolve every name, read the file once, look up every value, then print. One
// unknown or unstored name therefore throws before any line reaches stdout, and a script never
// takes a short answer for a full one.
int RunSettingsGet(const std::vector<std::string>& names) {
  std::vector<SettingRef> refs;
  for (const std::string& n : names) refs.push_back(ResolveSetting(n, "settings get"));
  // Only the keys asked for are parsed: a large file costs a search of its
  // bytes, where they lie (mapped), not a copy of them.
  std::vector<std::u16string> keys;
  for (const SettingRef& r : refs) keys.push_back(r.key);
  const std::string path = RegistryPath();
  std::string error;
  regfile::Document doc;
  regfile::ParseError fault;
  // Carries the parser's verdict out of the callback, because the status returned by ReadFileWith
  // is looked at for the reading alone. With a missing file the document stays empty, and the
  // first lookup reports "not stored".
  bool parsed = true;
  switch (regfile::ReadFileWith(path, [&](std::string_view bytes) { parsed = regfile::ParseKeys(bytes, keys, &doc, &fault); },
                                &error)) {
    case regfile::ReadStatus::kFailed: throw CliError(error);
    case regfile::ReadStatus::kMissing: break;
    case regfile::ReadStatus::kOk:
      if (!parsed) throw CliError(regfile::ParseFault(path, fault));
      break;
  }
  std::vector<std::string> lines;
  for (const SettingRef& r : refs) {
    const regfile::Value* v = doc.Find(r.key, r.name);
    if (!v) throw CliError(r.display + ": not stored (the library reads its default)");
    lines.push_back(Shown(*v));
  }
  for (const std::string& l : lines) printf("%s\n", l.c_str());
  return 0;
}

// Every text is parsed before anything is stored, so a malformed assignment later in the list
// leaves the earlier ones unstored too.
int RunSettingsSet(const std::vector<std::string>& texts) {
  std::vector<Assignment> assignments;
  for (const std::string& t : texts) assignments.push_back(ParseAssignment(t, "settings set"));
  try {
    StoreAssignments(assignments);
  } catch (const CliError&) {
    // A wait for the lock that an interrupt ended is the interrupt, not a failure.
    if (const int sig = PendingInterrupt()) throw Interrupted(sig);
    throw;
  }
  // Echoes the text of the assignments as parsed; the file is not read again.
  for (const Assignment& a : assignments) printf("%s = %s\n", a.setting.display.c_str(), a.text.c_str());
  return 0;
}

int RunSettingsImport(const std::string& file) {
  std::string bytes, error;
  switch (regfile::ReadFileBytes(file, &bytes, &error)) {
    case regfile::ReadStatus::kOk: break;
    case regfile::ReadStatus::kMissing: throw CliError(file + ": no such file");
    case regfile::ReadStatus::kFailed: throw CliError(error);
  }
  regfile::Document imported;
  regfile::ParseError perr;
  if (!regfile::Parse(bytes, &imported, &perr)) {
    throw CliError(regfile::ParseFault(file, perr));
  }
  // A first pass over the sections, ahead of any update, so one key outside the root refuses the
  // whole import. Sections marked for deletion are counted before the root is tested, so they
  // never cause that refusal.
  int skipped = 0;
  for (const regfile::Section& s : imported.sections) {
    if (s.deletion) {
      ++skipped;
      continue;
    }
    if (!AtOrBelow(s.path, regfile::kCurrentUserRoot)) {
      throw CliError(file + ": key [" + regfile::ToUtf8(s.path) +
                     "] is outside HKEY_CURRENT_USER; the settings file holds the current user's keys only");
    }
  }
  const std::string target = RegistryPath();
  size_t values = 0, keys = 0;
  std::string refused;
  const bool ok = regfile::UpdateFile(target, [&](regfile::Document& doc) {
    // Counting starts anew in each call of the callback, so the totals describe one pass.
    values = keys = 0;
    regfile::Editor editor(doc);
    for (const regfile::Section& s : imported.sections) {
      if (s.deletion) continue;
      if (!editor.EnsureKey(s.path)) {
        // Noting the name tells this refusal from a failure of UpdateFile itself: both end with ok
        // false, and refused is tested first to choose the message.
        refused = regfile::ToUtf8(s.path);
        return false;
      }
      ++keys;
      for (const regfile::Entry& e : s.entries) {
        // Entries of other kinds are passed over and do not enter the count.
        if (e.kind != regfile::Entry::Kind::kValue) continue;
        if (!editor.Set(s.path, e.value)) {
          refused = regfile::ToUtf8(s.path) + "\\" + regfile::ToUtf8(e.value.name);
          return false;
        }
        ++values;
      }
    }
    return true;
  }, &error);
  if (!refused.empty()) throw CliError(regfile::OneLine(file) + ": " + regfile::OneLine(refused) + ": " + regfile::kUnstorableName);
  if (!ok) {
    if (const int sig = PendingInterrupt()) throw Interrupted(sig);
    throw CliError(error);
  }
  printf("imported %zu values in %zu keys from %s into %s\n", values, keys, file.c_str(), target.c_str());
  if (skipped > 0) {
    // Sent to stderr, so that stdout carries the result line alone.
    fprintf(stderr, "zelmor: %s: %d key deletions were not applied\n", file.c_str(), skipped);
  }
  return 0;
}

// The whole text is made in memory before the output file is opened. Commit comes only after
// WriteAll has taken every byte, so a failed write throws past it.
int RunSettingsExport(const std::string& file, bool utf8) {
  regfile::Document doc = LoadRegistry();
  // regedit on Windows expects CRLF line breaks; UTF-16LE is what it writes.
  doc.newline = u"\r\n";
  // regedit ends every key with a blank line, the last one included.
  if (!doc.sections.empty()) {
    std::vector<regfile::Entry>& last = doc.sections.back().entries;
    // A kOther entry with empty raw text is a blank line; one already there is not doubled. The
    // empty() test must come first, as back() on an empty vector is undefined.
    if (last.empty() || last.back().kind != regfile::Entry::Kind::kOther || !last.back().raw.empty()) {
      last.emplace_back();
    }
  }
  const std::string bytes = regfile::Serialize(doc, utf8 ? regfile::Encoding::kUtf8 : regfile::Encoding::kUtf16Le);
  OutputFile out(file, "settings export");
  WriteAll(out.fd(), bytes, file);
  out.Commit();
  printf("exported %s to %s\n", RegistryPath().c_str(), file.c_str());
  return 0;
}

int RunSettingsRates(bool ramp) {
  const Rates r = ReadRates(ramp);
  // ordered_json keeps the keys in the order written here, where the plain json type would sort
  // them.
  const nlohmann::ordered_json j = {{"output_rate", r.output_rate}, {"fade_span", r.fade_span},
                                    {"fundamental", r.fundamental}, {"period", r.period},
                                    {"longest", r.longest}};
  printf("%s\n", j.dump().c_str());
  return 0;
}

}  // namespace zelmor::cli
