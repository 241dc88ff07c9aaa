// The settings as a live run sees them. The library reads a private copy of
// the user's settings file, refreshed only between library calls, so a
// change made while a call runs (from another terminal, or an editor writing
// the file in place) can never meet a call half way: the buffers are always
// sized for the settings that call reads. The snapshot each rebuild writes is
// carried back into the user's file, as the host's registry would hold it.
#pragma once

#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostloop/registry_access.h"
#include "settings/regfile.h"

namespace zelmor::hostloop {

// How long a file changed in place must stay as it is (its last change that
// long ago) before it is taken: an editor that writes in place leaves a cut
// file for a moment, and that moment must not become settings. A file
// replaced by a rename is taken at once.
inline constexpr std::chrono::milliseconds kSettleTime{250};

// The working copy's content for the user's file: the keys below the
// generator's settings root, all the library reads, so that a large file of
// other keys costs its rewrites at every rebuild nothing. A file that does
// not parse is returned as it is.
std::string MakeWorkingCopy(std::string_view user_bytes);

class LiveSettings {
 public:
  // Copies the settings file in use and points the library at the copy.
  // `going_on` ends every note of settings not taken ("playing on").
  explicit LiveSettings(std::string going_on, std::chrono::milliseconds settle = kSettleTime);
  ~LiveSettings();
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // True when the user's file changed since the last look, stayed the same
  // for the settle time, and the copy now holds its content with this run's
  // own snapshot kept. A file that cannot be read, is gone or does not parse
  // leaves the copy as it was, with the reason in *note (the same reason
  // again leaves *note as it is, so callers can say it once).
  // `settle` false takes a change at once: the caller has just written the
  // file whole itself.
  bool Refresh(std::string* note, bool settle = true);

  // One look at the user's file: the working copy it gives (or why it
  // gives none), what tells its version, and whether it had settled when
  // looked at. It reads nothing but the user's file and changes nothing, so
  // a thread of its own may take it while the library runs (a slow or stuck
  // file system then delays a change, never a library call); Refresh(look)
  // takes it in between. A look that finds the version it took last in
  // place (by its stamp and the writers' record) reads no bytes.
  struct Look {
    regfile::ReadStatus status = regfile::ReadStatus::kMissing;
    std::string error;
    regfile::FileStamp stamp;
    regfile::VersionRecord record;
    int64_t born = -1;
    bool settled = false;
    bool empty = true;   // the file holds no bytes at all
    std::string wanted;  // MakeWorkingCopy of the bytes, when that parses
    std::string fault;   // else the parse fault, "PATH: line N: ..."
    size_t digest = 0;   // and a hash of the whole bytes, to tell broken versions apart
  };
  Look LookAtUserFile() const { return LookAt(user_, settle_); }
  static Look LookAt(const std::string& user, std::chrono::milliseconds settle);
  std::chrono::milliseconds settle() const { return settle_; }
  bool Refresh(const Look& look, std::string* note, bool settle = true);
  // Puts back what the copy held before the last Refresh (the new settings
  // were refused).
  void Revert();

  // Stores the assignments into the user's file (the copy takes them at
  // the next Refresh). Any failure throws Error, a wait for the lock ended
  // by an interrupt too (the caller asks its signal handling which it was).
  void StoreInUserFile(const std::vector<Assignment>& assignments) const;

  // The snapshot the library keeps in the copy, as it is now.
  std::vector<regfile::Value> Snapshot() const;
  // Stores `values` into the user's file (those that differ). False, with
  // *error, when the write could not land; an interrupted wait for the lock
  // is such a failure too (the caller asks PendingInterrupt()).
  bool CarryBack(const std::vector<regfile::Value>& values, std::string* error) const;
  // Snapshot() then CarryBack(); true when there was nothing to carry.
  bool CarrySnapshotBack(std::string* error) const { return CarryBack(Snapshot(), error); }

  const std::string& user() const { return user_; }
  const std::string& copy() const { return copy_; }
  // Where the copy lives, and why earlier places were passed over (empty
  // when the first place served).
  const std::string& folder() const { return dir_; }
  const std::string& folder_note() const { return folder_note_; }

 private:
  // Places the copy's content in a fresh folder, trying the places in turn.
  void PlaceCopy(const std::string& bytes);
  void Saw(const Look& look);
  // Whether `look` is the version taken (or refused) last, by its stamp
  // and record when they prove it, else by what it gives the working copy.
  bool Unchanged(const Look& look) const;

  std::string going_on_;
  std::chrono::milliseconds settle_;
  std::string user_, dir_, copy_, folder_note_;
  // The user's file as last taken (or refused): no bytes of it are kept,
  // only what it gave and the proof of its version. The carry-back reads
  // the file under the writers' lock, mapped, rather than hold a copy.
  Look seen_;
  bool have_seen_ = false;
  regfile::FileStamp look_stamp_;  // the user's file at the last look
  int64_t look_born_ = 0;          // and when that file was made
  std::string previous_;  // the copy before the last Refresh
};

}  // namespace zelmor::hostloop
