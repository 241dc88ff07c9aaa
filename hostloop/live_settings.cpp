// The private copy of the settings that a live run's library calls read.
#include "hostloop/live_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <cstring>
#include <vector>

#include "hostloop/error.h"
#include "hostloop/registry_access.h"

namespace zelmor::hostloop {
namespace {

// Formed on first use: the key paths it builds on are another file's globals.
const std::u16string& SnapshotPath() {
  static const std::u16string path = kDacKeyPath + u"\\Set";
  return path;
}

// Writes the whole of `bytes` as `path` by way of a temporary and a rename,
// so the library never reads the copy half written. False with *reason.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string* reason) {
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  int why = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && !why) why = errno;
  if (!why && rename(temp.c_str(), path.c_str()) != 0) why = errno;
  if (why) {
    unlink(temp.c_str());
    *reason = std::strerror(why);
    return false;
  }
  return true;
}

void RemoveFolder(const std::string& dir, const std::string& copy) {
  for (const char* suffix : {"", ".lock", ".new"}) unlink((copy + suffix).c_str());
  rmdir(dir.c_str());
}

// Whether the file has stayed as it is for the settle time: its last change
// is at least that long ago. A clock set back counts as settled rather than
// holding the change for ever.
bool Settled(const regfile::FileStamp& stamp, std::chrono::milliseconds settle) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; };
  const int64_t last = std::max(ns(stamp.changeSec, stamp.changeNsec),
                                ns(stamp.modifySec, stamp.modifyNsec));
  const int64_t age = ns(now.tv_sec, now.tv_nsec) - last;
  return age < 0 || age >= std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count();
}

// A run ended by SIGKILL (or a crash) cannot remove its folder: the next
// run removes those of this user whose process is gone. Only folders of the
// exact form, never through a link, and only the three names a run leaves.
void RemoveLeftFolders(const std::string& place) {
  DIR* dir = opendir(place.c_str());
  if (!dir) return;
  const int fd = dirfd(dir);
  const std::string prefix = "zelmor-live-";
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || !end || *end != '-' || strlen(end + 1) != 6) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    const int inner = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    for (const char* left : {"registry.reg", "registry.reg.lock", "registry.reg.new"})
      unlinkat(inner, left, 0);
    close(inner);
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  closedir(dir);
}

// When the file was made, in nanoseconds, so that an inode number freed by
// one replacement and given to the next still tells a new file; 0 where the
// file system keeps no such time; -1 when the path no longer names `stamp`
// (replaced again since the read: that version is looked at next time).
int64_t BirthOf(const std::string& path, const regfile::FileStamp& stamp) {
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return -1;
  if (st.stx_ino != stamp.inode) return -1;
  if (!(st.stx_mask & STATX_BTIME)) return 0;
  return static_cast<int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
}

}  // namespace

std::string MakeWorkingCopy(std::string_view user_bytes) {
  // Callers parse what this returns and report the fault with its line, so
  // a file whose header or generator's keys do not parse is handed back
  // whole. Faults elsewhere in the file are not looked for: the library
  // reads nothing there.
  regfile::ParseError parse;
  std::string kept;
  if (!regfile::ExtractKeys(user_bytes, kSettingsRootPath, &kept, &parse)) return std::string(user_bytes);
  return kept;
}

namespace {

// The last look that read the file, per file: a look that finds the same
// version in place (settled when read, same stamp, birth and writers'
// record) gives it again without reading. Looks run on any thread.
struct LastLook {
  std::mutex mutex;
  std::string user;
  LiveSettings::Look look;
  bool valid = false;
};

LastLook& TheLastLook() {
  static LastLook* last = new LastLook;  // never destroyed: a reader thread may outlive main
  return *last;
}

bool SameVersionAs(const LiveSettings::Look& kept, const regfile::FileStamp& stamp,
                   const regfile::VersionRecord& record, int64_t born) {
  return kept.status == regfile::ReadStatus::kOk && kept.stamp.settled && kept.stamp == stamp &&
         born >= 0 && kept.born == born && regfile::SameVersion(kept.record, record, stamp);
}

}  // namespace

LiveSettings::LiveSettings(std::string going_on, std::chrono::milliseconds settle)
    : going_on_(std::move(going_on)), settle_(settle), user_(RegistryPath()) {
  // A file changed just now may be in the middle of a save: it is taken once
  // two looks a moment apart find it as it was (a rename's whole file at
  // once, so a run right after `settings set` hardly waits), or it has
  // settled. A writer that never stops leaves its last version taken.
  Look look, before;
  for (int round = 0; round < 16; ++round) {
    look = LookAt(user_, settle_);
    if (look.status == regfile::ReadStatus::kFailed) throw Error(user_ + ": " + look.error);
    if (Settled(look.stamp, settle_)) break;
    if (round > 0 && look.born >= 0 && look.born == before.born && look.stamp == before.stamp && !look.empty &&
        look.wanted == before.wanted && look.fault == before.fault && look.digest == before.digest) {
      break;
    }
    before = look;
    timespec pause = {0, static_cast<long>(std::chrono::nanoseconds(settle_).count() / 10)};
    nanosleep(&pause, nullptr);
  }
  look_stamp_ = look.stamp;
  look_born_ = look.born;
  Saw(look);
  if (!look.fault.empty()) throw Error(look.fault);
  previous_ = look.wanted;
  PlaceCopy(previous_);
  UseRegistryFile(copy_);
}

// The copy needs no durability (what must last, the snapshot, is carried
// back into the user's file), and each rebuild rewrites it value by value
// with a sync each time: a memory-backed folder makes that nearly free. A
// place that is missing, not writable or full is passed over, with its
// reason kept for the caller to show.
void LiveSettings::PlaceCopy(const std::string& bytes) {
  std::vector<std::string> places;
  for (const char* env : {"XDG_RUNTIME_DIR", "", "TMPDIR"}) {
    const char* v = *env ? getenv(env) : "/dev/shm";
    if (v && *v == '/') places.push_back(v);
  }
  places.push_back("/tmp");
  // Every place is swept, not only the one used: a killed run may have
  // had another place (XDG_RUNTIME_DIR unset, or full at the time).
  for (const std::string& place : places) RemoveLeftFolders(place);
  std::string passed;
  for (const std::string& place : places) {
    std::string pattern = place + "/zelmor-live-" + std::to_string(getpid()) + "-XXXXXX";
    std::string reason;
    if (!mkdtemp(pattern.data())) {
      reason = std::strerror(errno);
    } else if (!WriteWhole(pattern + "/registry.reg", bytes, &reason)) {
      RemoveFolder(pattern, pattern + "/registry.reg");
    } else {
      dir_ = pattern;
      copy_ = dir_ + "/registry.reg";
      if (!passed.empty())
        folder_note_ = "working copy of the settings: " + passed + "; using " + dir_;
      return;
    }
    passed += (passed.empty() ? "" : ", ") + place + ": " + reason;
  }
  throw Error("cannot place a working copy of the settings (" + passed + ")");
}

void LiveSettings::Saw(const Look& look) {
  seen_ = look;
  have_seen_ = true;
}

bool LiveSettings::Unchanged(const Look& look) const {
  if (!have_seen_ || seen_.status != regfile::ReadStatus::kOk) return false;
  if (SameVersionAs(seen_, look.stamp, look.record, look.born)) return true;
  // The times cannot tell (changed within a tick, or the version was not
  // settled when read): what it gives is compared, as bytes would be.
  if (look.empty != seen_.empty || look.fault != seen_.fault) return false;
  return look.fault.empty() ? look.wanted == seen_.wanted : look.digest == seen_.digest;
}

LiveSettings::~LiveSettings() {
  RemoveFolder(dir_, copy_);
  // Anything else the run reads of the settings reads the user's file again.
  UseRegistryFile(user_);
}

bool LiveSettings::Refresh(std::string* note, bool settle) { return Refresh(LookAtUserFile(), note, settle); }

LiveSettings::Look LiveSettings::LookAt(const std::string& user, std::chrono::milliseconds settle) {
  Look look;
  LastLook& last = TheLastLook();
  {
    // The version read last still in place: its look again, with the settle
    // test of now.
    std::lock_guard<std::mutex> hold(last.mutex);
    regfile::FileStamp stamp;
    regfile::VersionRecord record;
    if (last.valid && last.user == user && regfile::StampOf(user, &stamp, &record) == regfile::ReadStatus::kOk &&
        SameVersionAs(last.look, stamp, record, BirthOf(user, stamp))) {
      look = last.look;
      look.settled = Settled(look.stamp, settle);
      return look;
    }
  }
  // The bytes are scanned where they lie (a large file's pages mapped, not
  // copied); only the generator's keys are kept.
  look.status = regfile::ReadFileWith(
      user,
      [&](std::string_view bytes) {
        look.empty = bytes.empty();
        regfile::ParseError parse;
        if (regfile::ExtractKeys(bytes, kSettingsRootPath, &look.wanted, &parse)) return;
        // The fault's line in the file, from the whole file; a file that
        // parses whole all the same is taken whole, as MakeWorkingCopy does.
        regfile::Document doc;
        if (regfile::Parse(bytes, &doc, &parse)) {
          look.wanted.assign(bytes);
          return;
        }
        look.wanted.clear();
        look.fault = regfile::ParseFault(user, parse);
        look.digest = std::hash<std::string_view>()(bytes);
      },
      &look.error, &look.stamp, &look.record);
  if (look.status == regfile::ReadStatus::kOk) {
    look.born = BirthOf(user, look.stamp);
    look.settled = Settled(look.stamp, settle);
  }
  std::lock_guard<std::mutex> hold(last.mutex);
  last.user = user;
  last.look = look;
  last.valid = look.status == regfile::ReadStatus::kOk;
  return look;
}

bool LiveSettings::Refresh(const Look& look, std::string* note, bool settle) {
  const std::string tail = "; " + going_on_ + " with the settings before";
  const regfile::FileStamp& stamp = look.stamp;
  std::string error;
  switch (look.status) {
    case regfile::ReadStatus::kFailed: *note = user_ + ": " + look.error + tail; return false;
    case regfile::ReadStatus::kMissing:
      // Not taken as a file of no settings (the library's defaults): the
      // user removed it, or a tool replaces it and is not done yet.
      *note = user_ + ": the settings file was deleted" + tail;
      return false;
    case regfile::ReadStatus::kOk: break;
  }
  // A file put in place by a rename (as every writer of this project does)
  // is whole by construction: a version not seen at the last look is taken
  // at once. One written in place may be cut mid-save, and is looked at
  // again at the next call, when it may have settled; so is an empty file,
  // what a save in place begins with. A file that does not parse is refused
  // either way, and said at once.
  const int64_t born = look.born;
  const bool replaced = !look.empty && born >= 0 &&
                        (stamp.device != look_stamp_.device || stamp.inode != look_stamp_.inode ||
                         born != look_born_);
  look_stamp_ = stamp;
  look_born_ = born;
  if (Unchanged(look)) return false;
  if (!look.fault.empty()) {
    Saw(look);
    *note = look.fault + tail;
    return false;
  }
  const std::string& wanted = look.wanted;
  regfile::Document doc;
  regfile::ParseError parse;
  if (!regfile::Parse(wanted, &doc, &parse)) {
    // The look checked it already; a fault here is told like any other.
    Saw(look);
    *note = regfile::ParseFault(user_, parse) + tail;
    return false;
  }
  if (settle && !replaced && !look.settled) return false;
  Saw(look);
  // This run's own snapshot stays in the copy. The user's file holds the
  // snapshot of whichever run carried one back last: another player's,
  // taken here, would tell the library that a change it has not built
  // yet was built already.
  const std::vector<regfile::Value> own = Snapshot();
  bool spliced = false;
  for (const regfile::Value& v : own) {
    const regfile::Value* there = doc.Find(SnapshotPath(), v.name);
    if (there && there->type == v.type && there->data == v.data) continue;
    spliced = doc.Set(SnapshotPath(), v) || spliced;
  }
  std::string held;
  regfile::ReadFileBytes(copy_, &held, &error);
  std::string reason;
  if (!WriteWhole(copy_, spliced ? regfile::Serialize(doc) : wanted, &reason)) {
    *note = copy_ + ": cannot write the working copy of the settings (" + reason + ")" + tail;
    return false;
  }
  previous_ = held;
  return true;
}

void LiveSettings::Revert() {
  std::string reason;
  if (!WriteWhole(copy_, previous_, &reason)) {
    throw Error(copy_ + ": cannot restore the working copy of the settings (" + reason + ")");
  }
}

void LiveSettings::StoreInUserFile(const std::vector<Assignment>& assignments) const {
  UseRegistryFile(user_);
  try {
    StoreAssignments(assignments);
  } catch (const Error&) {
    UseRegistryFile(copy_);
    throw;
  }
  UseRegistryFile(copy_);
}

std::vector<regfile::Value> LiveSettings::Snapshot() const {
  regfile::Document copy;
  std::string error;
  std::vector<regfile::Value> values;
  if (!regfile::LoadFile(copy_, &copy, &error)) return values;
  for (const regfile::Value* v : copy.Values(SnapshotPath())) values.push_back(*v);
  return values;
}

bool LiveSettings::CarryBack(const std::vector<regfile::Value>& values, std::string* error) const {
  // Spliced into the user's bytes: a large file of other keys costs a copy,
  // not a parse. A file deleted under the run is not made again with a
  // snapshot alone (the user's settings would look like no settings at
  // all), and a file that is not settings just now (an editor's unfinished
  // save, or worse) is Refresh's to report; the next rebuild carries a
  // snapshot again.
  bool not_settings = false;
  // No version is held for the splice: under the lock the file is mapped
  // and spliced from the page cache, which costs less than a copy of a
  // large file kept for the whole run.
  const bool stored = regfile::UpdateValues(user_, SnapshotPath(), values, error, &not_settings);
  if (stored) return true;
  if (not_settings && error) error->clear();
  return not_settings;
}

}  // namespace zelmor::hostloop
