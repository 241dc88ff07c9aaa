// The private copy of the settings that a live run's library calls read.
#include "cli/live_settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "cli/cli_error.h"
#include "cli/registry_access.h"
#include "settings/regfile.h"

namespace zelmor::cli {
namespace {

// Formed on first use: the key paths it builds on are another file's globals.
const std::u16string& SnapshotPath() {
  static const std::u16string path = kDacKeyPath + u"\\Set";
  return path;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw CliError(path + ": cannot write the working copy of the settings");
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    throw CliError(path + ": cannot write the working copy of the settings (" + std::strerror(errno) + ")");
  }
}

// The copy needs no durability (what must last, the snapshot, is carried
// back into the user's file), and each rebuild rewrites it value by value
// with a sync each time: a memory-backed folder makes that nearly free.
std::string MakeFolder() {
  std::vector<std::string> places;
  for (const char* env : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = getenv(env);
    if (v && *v == '/') places.push_back(v);
    if (std::string(env) == "XDG_RUNTIME_DIR") places.push_back("/dev/shm");
  }
  places.push_back("/tmp");
  for (const std::string& place : places) {
    std::string pattern = place + "/zelmor-live-XXXXXX";
    if (mkdtemp(pattern.data())) return pattern;
  }
  throw CliError("cannot make a folder for the working copy of the settings (" + std::string(std::strerror(errno)) +
                 ")");
}

}  // namespace

LiveSettings::LiveSettings() : user_(RegistryPath()) {
  std::string error;
  if (regfile::ReadFileBytes(user_, &seen_, &error) == regfile::ReadStatus::kFailed) {
    throw CliError(user_ + ": " + error);
  }
  regfile::Document doc;
  regfile::ParseError parse;
  if (!regfile::Parse(seen_, &doc, &parse)) {
    throw CliError(user_ + ": line " + std::to_string(parse.line) + ": " + parse.message);
  }
  dir_ = MakeFolder();
  copy_ = dir_ + "/registry.reg";
  WriteWhole(copy_, seen_);
  previous_ = seen_;
  UseRegistryFile(copy_);
}

LiveSettings::~LiveSettings() {
  unlink(copy_.c_str());
  unlink((copy_ + ".lock").c_str());
  unlink((copy_ + ".new").c_str());
  rmdir(dir_.c_str());
  // Anything else the run reads of the settings reads the user's file again.
  UseRegistryFile(user_);
}

bool LiveSettings::Refresh(std::string* note) {
  std::string bytes, error;
  if (regfile::ReadFileBytes(user_, &bytes, &error) == regfile::ReadStatus::kFailed) {
    if (bytes != seen_ || error != *note) *note = user_ + ": " + error + "; playing on with the settings before";
    return false;
  }
  if (bytes == seen_) return false;
  seen_ = bytes;
  regfile::Document doc;
  regfile::ParseError parse;
  if (!regfile::Parse(bytes, &doc, &parse)) {
    *note = user_ + ": line " + std::to_string(parse.line) + ": " + parse.message +
            "; playing on with the settings before";
    return false;
  }
  std::string held;
  regfile::ReadFileBytes(copy_, &held, &error);
  previous_ = held;
  WriteWhole(copy_, bytes);
  return true;
}

void LiveSettings::Revert() { WriteWhole(copy_, previous_); }

void LiveSettings::CarrySnapshotBack() {
  regfile::Document copy;
  std::string error;
  if (!regfile::LoadFile(copy_, &copy, &error)) return;
  std::vector<regfile::Value> values;
  for (const regfile::Value* v : copy.Values(SnapshotPath())) values.push_back(*v);
  if (values.empty()) return;
  const bool stored = regfile::UpdateFile(
      user_,
      [&](regfile::Document& doc) {
        bool changed = false;
        for (const regfile::Value& v : values) {
          const regfile::Value* now = doc.Find(SnapshotPath(), v.name);
          if (now && now->type == v.type && now->data == v.data) continue;
          changed = doc.Set(SnapshotPath(), v) || changed;
        }
        return changed;
      },
      &error);
  // The user's file is theirs: a write it refuses costs the snapshot only.
  // The next Refresh copies the file back, the same snapshot included, so
  // only a change of someone else's shows as a change.
  (void)stored;
}

}  // namespace zelmor::cli
