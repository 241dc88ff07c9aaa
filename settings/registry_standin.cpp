// The registry layer where there is no registry: HKEY_CURRENT_USER kept in a
// regedit-format file (see regfile.h), whose path is looked up afresh at every
// operation.
//
// Reads cost what the value costs, not what the file costs: a version of
// the file is kept (its bytes, where its sections lie, and the values of
// each key once a read asked for them, taken from that key's sections
// alone), and reused while the file is provably the version read: the
// writers' record names the generation it was (see regfile::VersionRecord),
// and the file's stamp is the one that generation left. Where no record
// exists the stamp alone decides (every write replaces the file by rename,
// so its device, inode, size and times tell versions apart on most file
// systems). That is checked at every operation, so each one still sees what
// was stored before it began, as if the file were read afresh; inside a read
// scope, at its first read and again after any write or flush of this
// process, so one export call costs one look at the file. A version
// changed within the file system's timestamp tick of being read is reused
// only while its bytes are still in place.
//
// A write handle collects the values set through it; FlushKey (or CloseKey,
// for anything not yet flushed) applies them in one locked read-modify-write
// of the file, or, inside a write group, when the thread's outermost group
// ends: one rewrite of a large file for a whole snapshot instead of one per
// value. A file that does not parse counts as a registry that cannot be
// opened: reads give their defaults and writes leave it as it is. Both
// find that out of the header and the sections of the keys they touch, so
// a fault in another key leaves this one readable and writable (its bytes
// copied as they are). A write
// that cannot land says so in one line on standard error, the only channel
// this layer has (the store's writer returns nothing).
//
// No exception leaves this layer: running out of memory is a failed
// operation like any other.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings/registry.h"
#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::registry {

namespace {

using ValueTable = std::unordered_map<std::u16string, regfile::Value>;  // by folded name

class TableBuilder final : public regfile::ScanSink {
 public:
  explicit TableBuilder(ValueTable& table) : table_(table) {}
  void OnSection(std::u16string_view, bool deletion) override { inKey_ = !deletion; }
  void OnValue(const regfile::Value& value) override {
    if (inKey_) table_[regfile::FoldedName(value.name)] = value;
  }

 private:
  ValueTable& table_;
  bool inKey_ = false;
};

// One version of the file: where its sections lie, and the values of each
// key, the last in the file winning, taken from the key's own sections the
// first time the key is asked for. A first read of a large file costs a
// search of its bytes for section headers, not a parse of every value, nor
// a string per header: the first keys asked for are looked for among the
// headers' bytes, and only a reader of many keys gets a table of them all.
// A key whose sections do not parse reads as a file that does not parse.
class Snapshot {
 public:
  using Bytes = regfile::internal::FileBytes;

  // Null when the bytes are not a registry file (its encoding or header).
  static std::shared_ptr<Snapshot> Of(std::shared_ptr<const Bytes> bytes) {
    auto snapshot = std::make_shared<Snapshot>();
    auto layout = std::make_shared<regfile::internal::Layout>();
    if (!regfile::internal::LayoutOf(bytes->view(), false, layout.get(), nullptr)) return nullptr;
    if (!layout->empty) {
      // The header is checked as a parse checks it: a file of its line alone.
      const std::string_view header = bytes->view().substr(0, layout->bodyStart);
      regfile::Document none;
      if (!regfile::Parse(header, &none, nullptr)) return nullptr;
      snapshot->header_ = layout->bodyStart;
    }
    snapshot->layout_ = std::move(layout);
    snapshot->bytes_ = std::move(bytes);
    return snapshot;
  }

  // A copy to change, sharing the bytes and the tables made so far.
  std::shared_ptr<Snapshot> Copy() const {
    auto copy = std::make_shared<Snapshot>();
    std::lock_guard<std::mutex> hold(mutex_);
    copy->bytes_ = bytes_;
    copy->header_ = header_;
    copy->layout_ = layout_;
    copy->index_ = index_;
    copy->searches_ = searches_;
    copy->paths_ = paths_;
    copy->sorted_ = sorted_;
    copy->tables_ = tables_;
    return copy;
  }

  // A key exists when a section names it or any key below it. The sorted
  // paths that answer the second are made only when first asked: a host
  // opens keys that are there.
  bool Exists(const std::u16string& folded) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tables_.count(folded) || !PiecesOf(folded).empty()) return true;
    if (!sorted_) {
      const std::string_view bytes = View();
      std::u16string path;
      paths_.reserve((layout_ ? layout_->sections.size() : 0) + tables_.size());
      if (layout_) {
        for (const regfile::internal::Layout::Header& h : layout_->sections) {
          if (h.deletion) continue;
          regfile::internal::PathOf(bytes, *layout_, h, &path);
          paths_.push_back(regfile::FoldedName(path));
        }
      }
      for (const auto& [path, table] : tables_) paths_.push_back(path);
      std::sort(paths_.begin(), paths_.end());
      paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
      sorted_ = true;
    }
    const std::u16string below = folded + u'\\';
    const auto at = std::lower_bound(paths_.begin(), paths_.end(), below);
    return at != paths_.end() && at->compare(0, below.size(), below) == 0;
  }

  // The key's values; null for a key without sections. *broken: its
  // sections do not parse.
  std::shared_ptr<const ValueTable> Values(const std::u16string& folded, bool* broken) const {
    *broken = false;
    std::lock_guard<std::mutex> hold(mutex_);
    const auto made = tables_.find(folded);
    if (made != tables_.end()) {
      *broken = !made->second;
      return made->second;
    }
    const std::vector<Piece> pieces = PiecesOf(folded);
    if (pieces.empty()) return nullptr;
    const std::string_view bytes = View();
    std::string part(bytes.substr(0, header_));
    for (const Piece& piece : pieces) part.append(bytes.substr(piece.begin, piece.end - piece.begin));
    auto table = std::make_shared<ValueTable>();
    std::u16string text;
    regfile::Encoding encoding;
    TableBuilder builder(*table);
    if (!regfile::DecodeText(part, &text, &encoding, nullptr) || !regfile::Scan(text, builder, nullptr))
      table.reset();
    tables_[folded] = table;
    *broken = !table;
    return table;
  }

  // Stores values of a key, as a write that landed left them.
  void Store(const std::u16string& folded, const std::vector<regfile::Value>& values) {
    bool broken = false;
    const std::shared_ptr<const ValueTable> now = Values(folded, &broken);
    auto table = now ? std::make_shared<ValueTable>(*now) : std::make_shared<ValueTable>();
    for (const regfile::Value& v : values) (*table)[regfile::FoldedName(v.name)] = v;
    std::lock_guard<std::mutex> hold(mutex_);
    tables_[folded] = std::move(table);
    if (!sorted_) return;
    const auto at = std::lower_bound(paths_.begin(), paths_.end(), folded);
    if (at == paths_.end() || *at != folded) paths_.insert(at, folded);
  }

 private:
  struct Piece {
    size_t begin, end;
  };
  using Index = std::unordered_map<std::u16string, std::vector<Piece>>;  // by folded path
  // Searches of the headers before they are put in a table: a host reads
  // a few keys, a table of every header costs many searches' time.
  static constexpr int kSearchesBeforeIndex = 4;

  std::string_view View() const { return bytes_ ? bytes_->view() : std::string_view(); }

  // The key's sections in file order (mutex held).
  std::vector<Piece> PiecesOf(const std::u16string& folded) const {
    if (!layout_) return {};
    const regfile::internal::Layout& layout = *layout_;
    const std::string_view bytes = View();
    if (!index_ && ++searches_ > kSearchesBeforeIndex) {
      auto index = std::make_shared<Index>();
      std::u16string path;
      for (size_t i = 0; i < layout.sections.size(); ++i) {
        const regfile::internal::Layout::Header& h = layout.sections[i];
        if (h.deletion) continue;
        regfile::internal::PathOf(bytes, layout, h, &path);
        (*index)[regfile::FoldedName(path)].push_back({h.begin, regfile::internal::SectionEnd(layout, i, bytes.size())});
      }
      index_ = std::move(index);
    }
    if (index_) {
      const auto found = index_->find(folded);
      return found == index_->end() ? std::vector<Piece>() : found->second;
    }
    std::vector<Piece> pieces;
    std::u16string scratch;
    for (size_t i = 0; i < layout.sections.size(); ++i) {
      const regfile::internal::Layout::Header& h = layout.sections[i];
      if (!h.deletion && regfile::internal::SamePath(bytes, layout, h, folded, &scratch))
        pieces.push_back({h.begin, regfile::internal::SectionEnd(layout, i, bytes.size())});
    }
    return pieces;
  }

  std::shared_ptr<const Bytes> bytes_;
  size_t header_ = 0;  // the header line's bytes, its break included
  std::shared_ptr<const regfile::internal::Layout> layout_;
  mutable std::mutex mutex_;
  // Made once a few keys were searched for; never changed once made.
  mutable std::shared_ptr<const Index> index_;
  mutable int searches_ = 0;
  // Every key's folded path, sorted, once a key was asked for that has none.
  mutable std::vector<std::u16string> paths_;
  mutable bool sorted_ = false;
  // Made on demand; a null table: the key's sections do not parse.
  mutable std::unordered_map<std::u16string, std::shared_ptr<const ValueTable>> tables_;
};

// The version of the file last parsed in this process, for whichever path
// the operations named last. A null snapshot: that version does not parse.
struct Kept {
  std::mutex mutex;
  std::string file;
  regfile::FileStamp stamp;
  regfile::VersionRecord version;
  std::shared_ptr<const Snapshot> snapshot;
  // A version read within a timestamp tick of its last change: its bytes,
  // which tell whether the file still holds it for the price of a read.
  std::shared_ptr<const regfile::internal::FileBytes> unsettled;
};

Kept& TheKept() {
  static Kept* kept = new Kept;  // never destroyed: operations may run during exit
  return *kept;
}

// The file's current version, parsed or kept; kOk with a null snapshot for
// a file that does not parse.
regfile::ReadStatus ProveCurrent(const std::string& file, std::shared_ptr<const Snapshot>* snapshot) {
  regfile::FileStamp now;
  regfile::VersionRecord record;
  const regfile::ReadStatus status = regfile::StampOf(file, &now, &record);
  if (status != regfile::ReadStatus::kOk) return status;
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.mutex);
  const bool same = kept.file == file && kept.stamp == now && regfile::SameVersion(kept.version, record, now);
  if (same && kept.stamp.settled) {
    *snapshot = kept.snapshot;
    return regfile::ReadStatus::kOk;
  }
  if (!same) {
    // Of no use any more: its bytes go before the new ones are read, so a
    // read after a change holds one copy of a large file, not two (handles
    // still open keep theirs).
    kept.file.clear();
    kept.snapshot.reset();
    kept.unsettled.reset();
  }
  auto bytes = std::make_shared<regfile::internal::FileBytes>();
  regfile::FileStamp read;
  regfile::VersionRecord version;
  const regfile::ReadStatus got = regfile::internal::ReadFileInto(file, bytes.get(), nullptr, &read, &version);
  if (got != regfile::ReadStatus::kOk) return got;
  if (!(same && read == kept.stamp && kept.unsettled && bytes->view() == kept.unsettled->view())) {
    kept.snapshot = Snapshot::Of(bytes);
    kept.file = file;
  }
  kept.stamp = read;
  kept.version = version;
  if (read.settled) kept.unsettled.reset();
  else kept.unsettled = std::move(bytes);
  *snapshot = kept.snapshot;
  return regfile::ReadStatus::kOk;
}

// Every write and flush of this process counts here, so a read scope on any
// thread knows its proof may no longer hold. Counted before a write starts
// and again after it landed: a proof made while it was under way is not
// taken for one of the version it left.
std::atomic<uint64_t> g_writes{0};

void CountWrite() { g_writes.fetch_add(1, std::memory_order_acq_rel); }

// The proof of a read scope: the version its first read found, the file
// it was of, and the writes counted by then.
// The keys opened under it are kept with it, by the path as the caller
// spelled it: a host reads a few keys many times over, and each is then
// looked up in the version once.
struct ReadProof {
  bool held = false;
  std::string file;
  regfile::ReadStatus status = regfile::ReadStatus::kMissing;
  std::shared_ptr<const Snapshot> snapshot;
  uint64_t writes = 0;
  struct OpenedKey {
    std::u16string path;
    std::shared_ptr<const ValueTable> table;
    bool exists;
  };
  std::vector<OpenedKey> keys;
};
constexpr size_t kProvenKeys = 8;  // more than the host's keys

thread_local int t_readDepth = 0;
thread_local ReadProof t_proof;

// ProveCurrent, or inside a read scope the proof its first read made. A
// failed look at the file proves nothing and is not reused.
regfile::ReadStatus Current(const std::string& file, std::shared_ptr<const Snapshot>* snapshot) {
  if (t_readDepth <= 0) return ProveCurrent(file, snapshot);
  ReadProof& proof = t_proof;
  const uint64_t writes = g_writes.load(std::memory_order_acquire);
  if (proof.held && proof.writes == writes && proof.file == file) {
    *snapshot = proof.snapshot;
    return proof.status;
  }
  const regfile::ReadStatus status = ProveCurrent(file, snapshot);
  proof.held = status != regfile::ReadStatus::kFailed;
  proof.keys.clear();
  if (proof.held) {
    proof.file = file;
    proof.status = status;
    proof.snapshot = *snapshot;
    proof.writes = writes;
  } else {
    proof.snapshot.reset();
  }
  return status;
}

}  // namespace

struct Key {
  bool forWrite = false;
  std::string file;
  std::u16string path;  // HKEY_CURRENT_USER\...
  // Read handles: the version read and this key's values in it.
  std::shared_ptr<const Snapshot> snapshot;
  std::shared_ptr<const ValueTable> table;
  const ValueTable* values = nullptr;
  // The last name looked up and what it found: a read asks for the size and
  // then the data of one value.
  std::u16string lastName;
  const regfile::Value* lastFound = nullptr;
  bool looked = false;
  // Write handles: values not yet in the file, and whether the key itself is.
  std::vector<regfile::Value> pending;
  bool keyWritten = false;
  // Read handles of a key with pending writes: its values with them applied.
  std::unique_ptr<ValueTable> overlay;
};

namespace {

std::u16string FullPath(const char16_t* path) {
  std::u16string full(regfile::kCurrentUserRoot);
  if (path && *path) {
    full.push_back(u'\\');
    full.append(path);
  }
  return full;
}

const regfile::Value* FindValue(Key* key, const char16_t* name) {
  if (!key->values) return nullptr;
  const std::u16string_view asked = name ? std::u16string_view(name) : std::u16string_view();
  if (key->looked && key->lastName == asked) return key->lastFound;
  const auto found = key->values->find(regfile::FoldedName(asked));
  key->lastName.assign(asked);
  key->lastFound = found == key->values->end() ? nullptr : &found->second;
  key->looked = true;
  return key->lastFound;
}

// A key already opened under the thread's read scope, in the version given.
const ReadProof::OpenedKey* ProvenKey(std::u16string_view path, const std::shared_ptr<const Snapshot>& snapshot) {
  if (t_readDepth <= 0 || !t_proof.held || t_proof.snapshot != snapshot) return nullptr;
  for (const ReadProof::OpenedKey& k : t_proof.keys)
    if (k.path == path) return &k;
  return nullptr;
}

void KeepProvenKey(std::u16string_view path, const std::shared_ptr<const Snapshot>& snapshot,
                   const std::shared_ptr<const ValueTable>& table, bool exists) {
  if (t_readDepth <= 0 || !t_proof.held || t_proof.snapshot != snapshot || t_proof.keys.size() >= kProvenKeys)
    return;
  t_proof.keys.push_back({std::u16string(path), table, exists});
}

void OverlayPending(Key* key, bool* exists);
bool ApplyPending(Key* key);

Key* OpenForRead(const char16_t* path) {
  std::unique_ptr<Key> key(new Key);
  key->file = regfile::DefaultRegistryPath();
  key->path = FullPath(path);
  const regfile::ReadStatus status =
      key->file.empty() ? regfile::ReadStatus::kMissing : Current(key->file, &key->snapshot);
  bool exists = false;
  if (status == regfile::ReadStatus::kOk && key->snapshot) {
    const std::u16string_view asked = path ? std::u16string_view(path) : std::u16string_view();
    if (const ReadProof::OpenedKey* known = ProvenKey(asked, key->snapshot)) {
      key->table = known->table;
      exists = known->exists;
    } else {
      const std::u16string folded = regfile::FoldedName(key->path);
      bool broken = false;
      key->table = key->snapshot->Values(folded, &broken);
      // A key whose sections do not parse is a registry that cannot be opened.
      exists = !broken && key->snapshot->Exists(folded);
      KeepProvenKey(asked, key->snapshot, key->table, exists);
    }
    key->values = key->table.get();
  }
  if (!key->file.empty() && status != regfile::ReadStatus::kFailed) OverlayPending(key.get(), &exists);
  // HKEY_CURRENT_USER itself always exists, as long as the file is readable.
  if (!path || !*path) exists = status != regfile::ReadStatus::kFailed;
  return exists ? key.release() : nullptr;
}

// The values of one key to be stored, in the order they were set.
struct KeyWrites {
  std::u16string path;  // HKEY_CURRENT_USER\...
  std::vector<regfile::Value> values;
};

// True when the current version already holds every key and value as they
// would be written: the write would change nothing and is left out, so a
// rebuild that stores the same snapshot again costs no rewrite.
// Only a kept version is asked: finding out costs no parse.
bool AlreadyStored(const std::string& file, const std::vector<KeyWrites>& writes) {
  std::shared_ptr<const Snapshot> snapshot;
  regfile::FileStamp now;
  regfile::VersionRecord record;
  if (regfile::StampOf(file, &now, &record) != regfile::ReadStatus::kOk) return false;
  {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.mutex);
    if (kept.file != file || !kept.stamp.settled || !(kept.stamp == now) ||
        !regfile::SameVersion(kept.version, record, now))
      return false;
    snapshot = kept.snapshot;
  }
  if (!snapshot) return false;
  for (const KeyWrites& key : writes) {
    bool broken = false;
    const std::shared_ptr<const ValueTable> table = snapshot->Values(regfile::FoldedName(key.path), &broken);
    if (!table) return false;
    for (const regfile::Value& v : key.values) {
      const auto stored = table->find(regfile::FoldedName(v.name));
      if (stored == table->end() || stored->second.type != v.type || stored->second.data != v.data)
        return false;
    }
  }
  return true;
}

// The version this process just wrote is the kept one plus its own values,
// when the kept one is what the write was applied to: no parse follows it.
void KeepWritten(const std::string& file, const std::vector<KeyWrites>& writes, const regfile::Rewrite& rewrite) {
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.mutex);
  if (!rewrite.hadFile || kept.file != file || !kept.snapshot || !(kept.stamp == rewrite.before) ||
      !regfile::SameVersion(kept.version, rewrite.recordBefore, rewrite.before))
    return;
  // The write started from the kept version itself, provably.
  if (!kept.stamp.settled && !(rewrite.readBytes && kept.unsettled && rewrite.bytes == kept.unsettled->view())) return;
  // Changed in place only while no open handle shares it; tables once made
  // are never changed, only replaced, so handles keep theirs.
  std::shared_ptr<Snapshot> next = kept.snapshot.use_count() == 1
                                       ? std::const_pointer_cast<Snapshot>(kept.snapshot)
                                       : kept.snapshot->Copy();
  for (const KeyWrites& key : writes) next->Store(regfile::FoldedName(key.path), key.values);
  kept.snapshot = std::move(next);
  kept.stamp = rewrite.after;
  kept.version = rewrite.recordAfter;
  kept.stamp.settled = true;  // this process's own version: it knows the bytes
  kept.unsettled.reset();
}

// A failure says so once per process: a snapshot that cannot land on a full
// disk is one line, not one per value; the same file failing for another
// reason is another line.
void ReportOnce(const std::string& error) {
  static std::mutex* mutex = new std::mutex;  // never destroyed: writes may run during exit
  static auto* reported = new std::vector<std::string>;
  std::lock_guard<std::mutex> hold(*mutex);
  if (std::find(reported->begin(), reported->end(), error) != reported->end()) return;
  reported->push_back(error);
  fprintf(stderr, "zelmor: a setting was not stored: %s\n", error.c_str());
}

// One locked read-modify-write of the file for all of `writes`.
bool Store(const std::string& file, const std::vector<KeyWrites>& writes) {
  if (writes.empty() || AlreadyStored(file, writes)) return true;
  std::string error;
  const std::u16string* refused = nullptr;
  regfile::Rewrite rewrite;
  std::vector<std::u16string> keys;
  for (const KeyWrites& key : writes) keys.push_back(key.path);
  bool ok = regfile::UpdateKeys(
      file, keys,
      [&writes, &refused](regfile::Document& document) {
        for (const KeyWrites& key : writes) {
          if (!document.EnsureKey(key.path)) refused = &key.path;
          for (size_t i = 0; i < key.values.size() && !refused; ++i)
            if (!document.Set(key.path, key.values[i])) refused = &key.path;
          if (refused) return false;
        }
        return true;
      },
      &error, &rewrite);
  if (ok && !refused) KeepWritten(file, writes, rewrite);
  if (refused) {
    ok = false;
    error = regfile::OneLine(file) + ": a key path or value name that cannot be stored (" +
            regfile::OneLine(regfile::ToUtf8(*refused)) + ")";
  }
  if (!ok) ReportOnce(error);
  return ok;
}

// Writes made inside a write group wait here, in this process, until the
// outermost group of the thread that made them ends; reads in this process
// see them at once, as the registry would show them. Any write outside a
// group, from any thread, takes them along into the file with its own.
struct Pending {
  std::mutex mutex;
  std::string file;
  std::vector<KeyWrites> keys;
};

Pending& ThePending() {
  static Pending* pending = new Pending;  // never destroyed: writes may run during exit
  return *pending;
}

thread_local int t_groupDepth = 0;

void AddTo(std::vector<KeyWrites>& keys, const std::u16string& path, std::vector<regfile::Value>&& values) {
  const std::u16string folded = regfile::FoldedName(path);
  for (KeyWrites& key : keys) {
    if (regfile::FoldedName(key.path) == folded) {
      for (regfile::Value& v : values) key.values.push_back(std::move(v));
      return;
    }
  }
  keys.push_back({path, std::move(values)});
}

// The pending writes of `file` (all of them when `file` is empty), taken out.
std::vector<KeyWrites> TakePending(const std::string& file, std::string* pendingFile) {
  Pending& pending = ThePending();
  std::lock_guard<std::mutex> hold(pending.mutex);
  std::vector<KeyWrites> out;
  if (pending.keys.empty() || (!file.empty() && pending.file != file)) return out;
  *pendingFile = pending.file;
  out.swap(pending.keys);
  return out;
}

void FlushPending() {
  std::string file;
  std::vector<KeyWrites> writes = TakePending(std::string(), &file);
  CountWrite();
  Store(file, writes);
  CountWrite();
}

// The key's values and whether the key exists, as pending writes change them.
void OverlayPending(Key* key, bool* exists) {
  Pending& pending = ThePending();
  std::lock_guard<std::mutex> hold(pending.mutex);
  if (pending.keys.empty() || pending.file != key->file) return;
  const std::u16string folded = regfile::FoldedName(key->path);
  const std::u16string below = folded + u'\\';
  for (const KeyWrites& w : pending.keys) {
    const std::u16string path = regfile::FoldedName(w.path);
    if (path.compare(0, below.size(), below) == 0) *exists = true;
    if (path != folded) continue;
    *exists = true;
    if (!key->overlay) key->overlay.reset(key->values ? new ValueTable(*key->values) : new ValueTable);
    for (const regfile::Value& v : w.values) (*key->overlay)[regfile::FoldedName(v.name)] = v;
    key->values = key->overlay.get();
  }
}

bool Apply(Key* key) {
  CountWrite();
  const bool stored = ApplyPending(key);
  CountWrite();
  return stored;
}

bool ApplyPending(Key* key) {
  if (key->keyWritten && key->pending.empty()) return true;
  key->keyWritten = true;
  std::vector<regfile::Value> values;
  values.swap(key->pending);
  if (t_groupDepth > 0) {
    // Joins the pending writes when they are of this file, or there are none.
    const auto join = [&] {
      Pending& pending = ThePending();
      std::lock_guard<std::mutex> hold(pending.mutex);
      if (!pending.keys.empty() && pending.file != key->file) return false;
      pending.file = key->file;
      AddTo(pending.keys, key->path, std::move(values));
      return true;
    };
    if (join()) return true;
    // Pending writes of another file (the path changed within the group)
    // land first, in order; unless another thread's group refilled them
    // meanwhile, and this write then goes alone.
    FlushPending();
    if (join()) return true;
  }
  std::string pendingFile;
  std::vector<KeyWrites> writes = TakePending(key->file, &pendingFile);
  AddTo(writes, key->path, std::move(values));
  return Store(key->file, writes);
}
}  // namespace

Key* OpenKey(const char16_t* path) {
  try {
    return OpenForRead(path);
  } catch (...) {
    return nullptr;
  }
}

Key* CreateKey(const char16_t* path) {
  try {
    // Nothing is written yet: the key is created together with the values
    // set through it, in one locked rewrite of the file.
    Key* key = new Key;
    key->forWrite = true;
    key->file = regfile::DefaultRegistryPath();
    key->path = FullPath(path);
    if (key->file.empty() || !path) {
      delete key;
      return nullptr;
    }
    return key;
  } catch (...) {
    return nullptr;
  }
}

bool QueryValueSize(Key* key, const char16_t* name, uint32_t* bytes) {
  if (!key || key->forWrite) return false;
  const regfile::Value* value = FindValue(key, name);
  if (!value || value->data.size() > 0xFFFFFFFFu) return false;
  *bytes = static_cast<uint32_t>(value->data.size());
  return true;
}

// Like the registry, a buffer too small for the whole value gets nothing.
bool QueryValueData(Key* key, const char16_t* name, uint8_t* buffer, uint32_t* bytes) {
  if (!key || key->forWrite) return false;
  const regfile::Value* value = FindValue(key, name);
  if (!value || value->data.size() > *bytes) return false;
  for (size_t i = 0; i < value->data.size(); ++i) buffer[i] = value->data[i];
  *bytes = static_cast<uint32_t>(value->data.size());
  return true;
}

void SetStringValue(Key* key, const char16_t* name, const char16_t* data, uint32_t bytes) {
  if (!key || !key->forWrite || (!data && bytes != 0)) return;
  try {
    regfile::Value value;
    if (name) value.name = name;
    value.type = regfile::kTypeString;
    // Exactly the bytes given, as the registry stores them.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(data);
    value.data.assign(raw, raw + bytes);
    key->pending.push_back(std::move(value));
  } catch (...) {
  }
}

void FlushKey(Key* key) {
  if (!key || !key->forWrite) return;
  try {
    Apply(key);
  } catch (...) {
  }
}

void BeginWriteGroup() { ++t_groupDepth; }

void EndWriteGroup() {
  if (t_groupDepth <= 0 || --t_groupDepth > 0) return;
  try {
    FlushPending();
  } catch (...) {
  }
}

void BeginReadScope() { ++t_readDepth; }

void EndReadScope() {
  if (t_readDepth <= 0 || --t_readDepth > 0) return;
  // The version is let go with the scope: outside one, every read proves its own.
  t_proof.held = false;
  t_proof.snapshot.reset();
  t_proof.keys.clear();
}

void CloseKey(Key* key) {
  if (!key) return;
  if (key->forWrite) {
    try {
      Apply(key);
    } catch (...) {
    }
  }
  delete key;
}

}  // namespace zelmor::registry
