// Registry files on disk. Readers never lock: a writer replaces the file by
// renaming a complete new one over it, so a reader sees either the old file
// or the new one, never a part. Writers serialise on an advisory lock kept in
// a file of its own (the data file's inode changes with every write); the
// lock belongs to the open file, so it ends with its holder and a lock left
// by a dead process cannot exist.
//
// The file may sit in a folder other users can write to (a shared /tmp):
// nothing here follows a link or opens a name another user could have put in
// place, beyond what the kernel's own rules for such folders allow.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Every message names its file once, first, on one line.
std::string Fault(const std::string& path, const std::string& what) { return OneLine(path) + ": " + what; }
std::string SystemFault(const std::string& path, const std::string& what) {
  return Fault(path, what + ": " + strerror(errno));
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p, new folders private to the user as the settings are.
bool MakeFolders(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = Folder(folder);
  if (parent != folder && !MakeFolders(parent)) return false;
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

FileStamp StampFrom(const struct stat& st) {
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.changeSec = st.st_ctim.tv_sec;
  s.changeNsec = st.st_ctim.tv_nsec;
  s.modifySec = st.st_mtim.tv_sec;
  s.modifyNsec = st.st_mtim.tv_nsec;
  return s;
}

// File times come from a clock that advances in ticks of a few milliseconds:
// a change within the tick of an earlier one can leave the change time as it
// was. A version whose change time lies this far before the moment it was
// read is settled: any later change shows as a later change time. File
// systems that keep whole seconds (ext2, ext4 with small inodes) show it in
// zero nanosecond fields, and need a whole second and the tick.
constexpr int64_t kTimestampTickNs = 50 * 1000 * 1000;
constexpr int64_t kWholeSecondTickNs = 1000 * 1000 * 1000 + kTimestampTickNs;

bool SettledBefore(const FileStamp& s, const timespec& readStart) {
  const int64_t change = s.changeSec * 1000000000LL + s.changeNsec;
  const int64_t start = static_cast<int64_t>(readStart.tv_sec) * 1000000000LL + readStart.tv_nsec;
  const bool wholeSeconds = s.changeNsec == 0 && s.modifyNsec == 0;
  return start - change > (wholeSeconds ? kWholeSecondTickNs : kTimestampTickNs);
}

// ----- The writers' record in the lock file -----
//
// A fixed record at the start of the lock file, in this machine's byte
// order, written only under the lock. Readers take it without the lock, so
// a record torn by a concurrent write must fail its check word.
struct RecordBytes {
  uint64_t magic;
  uint64_t generation;
  uint64_t state;  // kWriting or kDone
  uint64_t device, inode, size;
  int64_t changeSec, changeNsec, modifySec, modifyNsec;
  uint64_t check;
};
static_assert(offsetof(RecordBytes, check) % sizeof(uint64_t) == 0 && sizeof(RecordBytes) == 11 * 8);
constexpr uint64_t kRecordMagic = 0x315652724C455AULL;  // "ZELrRV1"
constexpr uint64_t kWriting = 1, kDone = 2;

uint64_t CheckWord(const RecordBytes& r) {
  // FNV-1a by words over everything before the check word, then mixed so
  // every bit of every word reaches every bit of the result: a read that
  // tears the record anywhere fails it. Readers take it at every operation.
  uint64_t words[offsetof(RecordBytes, check) / sizeof(uint64_t)];
  memcpy(words, &r, sizeof words);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t w : words) h = (h ^ w) * 0x100000001b3ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// kNone for no record or a torn one; a writing record keeps its generation.
VersionRecord FromBytes(const RecordBytes& r) {
  VersionRecord out;
  if (r.magic != kRecordMagic || r.check != CheckWord(r)) return out;
  if (r.state != kWriting && r.state != kDone) return out;
  out.state = r.state == kDone ? VersionRecord::State::kDone : VersionRecord::State::kUnproven;
  out.generation = r.generation;
  out.stamp.device = r.device;
  out.stamp.inode = r.inode;
  out.stamp.size = r.size;
  out.stamp.changeSec = r.changeSec;
  out.stamp.changeNsec = r.changeNsec;
  out.stamp.modifySec = r.modifySec;
  out.stamp.modifyNsec = r.modifyNsec;
  return out;
}

VersionRecord ReadRecordAt(int fd) {
  RecordBytes r;
  ssize_t n;
  do n = pread(fd, &r, sizeof r, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof r)) return VersionRecord();
  return FromBytes(r);
}

bool WriteRecordAt(int fd, uint64_t generation, uint64_t state, const FileStamp& stamp) {
  RecordBytes r;
  memset(&r, 0, sizeof r);
  r.magic = kRecordMagic;
  r.generation = generation;
  r.state = state;
  r.device = stamp.device;
  r.inode = stamp.inode;
  r.size = stamp.size;
  r.changeSec = stamp.changeSec;
  r.changeNsec = stamp.changeNsec;
  r.modifySec = stamp.modifySec;
  r.modifyNsec = stamp.modifyNsec;
  r.check = CheckWord(r);
  ssize_t n;
  do n = pwrite(fd, &r, sizeof r, 0);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof r);
}

// Readers keep the lock file of the file they read open and mapped between
// operations, so a read that finds the version it kept costs no system call
// beyond the data file's own stat. The lock file is opened read-only,
// without following a link or blocking, and believed only while it is a
// regular file of this user, the data file's owner or root. Whether the path
// still names it is asked only when the record does not prove the version
// at hand: a lock file deleted or replaced since leaves a record whose stamp
// is not the data file's (the first write after it gives the file an inode
// the old one still held), and a data file found missing forgets it.
// Writers never shorten the lock file, so the mapped record stays readable.
struct RecordReader {
  std::mutex mutex;
  std::string lockPath;
  int fd = -1;
  const void* map = nullptr;  // the first page, once the file holds a record
  // The path was last looked at while the data file had this stamp. Until
  // the stamp moves there is nothing new to find there: a lock file made or
  // replaced since matters only through a write, and a writer's first write
  // gives the data file an inode other than the one it replaces (still
  // linked when the new one is made). fd < 0: there was no lock file.
  bool looked = false;
  FileStamp lookedAt;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  uid_t user = 0;  // this process's effective user when it was opened

  void Forget() {
    if (map) munmap(const_cast<void*>(map), sizeof(RecordBytes));
    if (fd >= 0) close(fd);
    map = nullptr;
    fd = -1;
    lockPath.clear();
    looked = false;
  }
};

RecordReader& TheRecordReader() {
  static RecordReader* reader = new RecordReader;  // never destroyed: reads may run during exit
  return *reader;
}

// The record as the kept lock file holds it now. Word by word from the
// mapping: a writer's pwrite may land half way, which the check word catches.
VersionRecord ReadKeptRecord(RecordReader& reader) {
  if (!reader.map) {
    const VersionRecord read = ReadRecordAt(reader.fd);
    struct stat st;
    // A new lock file has no record yet; the mapping waits for one.
    if (read.state != VersionRecord::State::kNone && fstat(reader.fd, &st) == 0 &&
        st.st_size >= static_cast<off_t>(sizeof(RecordBytes))) {
      void* at = mmap(nullptr, sizeof(RecordBytes), PROT_READ, MAP_SHARED, reader.fd, 0);
      if (at != MAP_FAILED) reader.map = at;
    }
    return read;
  }
  RecordBytes r;
  const volatile uint64_t* from = static_cast<const volatile uint64_t*>(reader.map);
  uint64_t words[sizeof r / sizeof(uint64_t)];
  for (size_t i = 0; i < sizeof r / sizeof(uint64_t); ++i) words[i] = from[i];
  memcpy(&r, words, sizeof r);
  return FromBytes(r);
}

bool Opens(RecordReader& reader, const std::string& lockPath) {
  reader.Forget();
  struct stat now;
  if (lstat(lockPath.c_str(), &now) != 0) return false;
  if (!S_ISREG(now.st_mode)) {
    errno = EINVAL;
    return false;
  }
  const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != now.st_dev || st.st_ino != now.st_ino) {
    close(fd);
    return false;
  }
  reader.fd = fd;
  reader.lockPath = lockPath;
  reader.device = st.st_dev;
  reader.inode = st.st_ino;
  reader.owner = st.st_uid;
  reader.user = geteuid();
  return true;
}

// `expect`, when given, is the data file's stamp: a finished record of
// another stamp sends the reader to the path to look again.
VersionRecord ReadRecordBeside(const std::string& realPath, uid_t fileOwner, const FileStamp* expect = nullptr) {
  RecordReader& reader = TheRecordReader();
  std::string lockPath;
  lockPath.reserve(realPath.size() + 5);
  lockPath.append(realPath).append(".lock");
  std::lock_guard<std::mutex> hold(reader.mutex);
  // The user is asked when the lock file is opened, not at every read.
  const auto believed = [&] {
    return reader.owner == reader.user || reader.owner == fileOwner || reader.owner == 0;
  };
  const bool here = reader.lockPath == lockPath;
  if (here && reader.fd >= 0 && believed()) {
    const VersionRecord fast = ReadKeptRecord(reader);
    if (fast.state == VersionRecord::State::kDone && (!expect || fast.stamp == *expect)) return fast;
    if (expect && reader.looked && reader.lookedAt == *expect) return fast;
  } else if (here && reader.fd < 0 && expect && reader.looked && reader.lookedAt == *expect) {
    return VersionRecord();
  }
  struct stat now;
  const bool same = here && reader.fd >= 0 && lstat(lockPath.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                    now.st_dev == reader.device && now.st_ino == reader.inode;
  const bool open = same || Opens(reader, lockPath);
  if (!open && errno == ENOENT) reader.lockPath = lockPath;  // looked: no lock file
  reader.looked = expect != nullptr && (open || errno == ENOENT);
  if (reader.looked) reader.lookedAt = *expect;
  if (!open || !believed()) return VersionRecord();
  return ReadKeptRecord(reader);
}

void ForgetRecordReader() {
  RecordReader& reader = TheRecordReader();
  std::lock_guard<std::mutex> hold(reader.mutex);
  reader.Forget();
}

// A finished record of a file that is no longer in place: a writer that is
// not ours replaced it since, and only the stamp can tell its versions.
VersionRecord AsFound(VersionRecord record, const FileStamp& file) {
  if (record.state == VersionRecord::State::kDone && !(record.stamp == file)) record = VersionRecord();
  return record;
}

// The kernel's protected-symlink rule: in a sticky folder anyone may write
// to, a link is followed only by its owner or when the folder's owner owns it.
// Applied here too, since writers resolve links themselves.
bool LinkMayBeFollowed(const std::string& path, const struct stat& link, std::string* error) {
  struct stat folder;
  if (stat(Folder(path).c_str(), &folder) != 0) return true;  // the open that follows will say why
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  if (!shared || link.st_uid == geteuid() || link.st_uid == folder.st_uid) return true;
  if (error) *error = Fault(path, "a symbolic link of another user in a shared folder; not followed");
  return false;
}

// The file a path names, with each link on the way checked as above (the
// kernel's limit of 40 links). A user's own links keep working: the file
// they point to is the one read and rewritten.
// *last, when given, receives what lstat said of the resolved path (-1 and
// errno kept when it failed).
bool ResolveLinks(const std::string& given, std::string* resolved, std::string* error, int* last = nullptr,
                  struct stat* info = nullptr) {
  std::string path = given;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    const int got = lstat(path.c_str(), &st);
    if (got != 0 || !S_ISLNK(st.st_mode)) {
      if (last) *last = got;
      if (info) *info = st;
      *resolved = path;
      return true;
    }
    if (!LinkMayBeFollowed(path, st, error)) return false;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
      if (error) *error = SystemFault(path, "cannot read the link");
      return false;
    }
    target[n] = 0;
    path = target[0] == '/' ? std::string(target) : Folder(path) + "/" + target;
  }
  if (error) *error = Fault(given, "too many levels of symbolic links");
  return false;
}

// Opens a file to read: its links resolved as above, non-blocking, and
// refused unless it is a regular file within the size limit. *start is
// when the read began, for the settle test.
ReadStatus OpenForRead(const std::string& path, Descriptor* fd, struct stat* st, timespec* start,
                       std::string* error) {
  std::string real;
  if (!ResolveLinks(path, &real, error)) return ReadStatus::kFailed;
  clock_gettime(CLOCK_REALTIME, start);
  // Non-blocking, so a FIFO put in the file's place cannot stall the caller.
  fd->Reset(open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd->get() < 0) {
    if (errno == ENOENT) return ReadStatus::kMissing;
    if (error) *error = SystemFault(path, "cannot open");
    return ReadStatus::kFailed;
  }
  if (fstat(fd->get(), st) != 0 || !S_ISREG(st->st_mode)) {
    if (error) *error = Fault(path, "not a regular file");
    return ReadStatus::kFailed;
  }
  if (static_cast<unsigned long long>(st->st_size) > kMaxFileBytes) {
    if (error) *error = Fault(path, "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, the limit of a settings file");
    return ReadStatus::kFailed;
  }
  return ReadStatus::kOk;
}

// Into a std::string, or internal::FileBytes, which skips the string's zeros.
template <class Buffer>
ReadStatus ReadAll(const std::string& path, int fd, const struct stat& st, Buffer* bytes, std::string* error) {
  // Room for the probe past the end from the start: growing the buffer for
  // it would copy the whole file and hold it twice.
  bytes->reserve(static_cast<size_t>(st.st_size) + 4096);
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (true) {
    // One byte of room past the expected end tells a file that grew apart.
    if (done == bytes->size()) {
      if (bytes->size() > kMaxFileBytes) {
        if (error) *error = Fault(path, "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, the limit of a settings file");
        return ReadStatus::kFailed;
      }
      bytes->resize(bytes->size() + 4096);
    }
    const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = SystemFault(path, "cannot read");
      return ReadStatus::kFailed;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  return ReadStatus::kOk;
}

// Changed in place while being read (or cut short under a mapping): these
// bytes are no version to keep.
bool SettledRead(int fd, const struct stat& st, uint64_t got, const timespec& start) {
  struct stat after;
  return fstat(fd, &after) == 0 && StampFrom(after) == StampFrom(st) && got == static_cast<uint64_t>(st.st_size) &&
         SettledBefore(StampFrom(st), start);
}

template <class Buffer>
ReadStatus ReadOpen(const std::string& path, Buffer* bytes, std::string* error, struct stat* info, bool* settled) {
  bytes->clear();
  Descriptor fd;
  struct stat st;
  timespec start;
  ReadStatus status = OpenForRead(path, &fd, &st, &start, error);
  if (status == ReadStatus::kOk) status = ReadAll(path, fd.get(), st, bytes, error);
  if (status != ReadStatus::kOk) return status;
  if (info) *info = st;
  if (settled) *settled = SettledRead(fd.get(), st, bytes->size(), start);
  return ReadStatus::kOk;
}

// ----- Mapped files cut short -----
//
// A file truncated in place under a mapping turns every page past its new
// end into SIGBUS for whoever touches it next. While a mapping is in use
// its range is registered here; the handler puts a page of zeros where the
// file's page was, marks the mapping torn and lets the access go on. Faults
// anywhere else go to whatever handled SIGBUS before.
struct BusRange {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> torn{false};
  std::atomic<bool> used{false};
};
constexpr int kBusRanges = 16;
BusRange g_busRanges[kBusRanges];
struct sigaction g_busBefore;
uintptr_t g_pageSize = 4096;

void OnBus(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (BusRange& range : g_busRanges) {
    if (at < range.begin.load() || at >= range.end.load()) continue;
    void* page = reinterpret_cast<void*>(at & ~(g_pageSize - 1));
    if (mmap(page, g_pageSize, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
      range.torn.store(true);
      return;
    }
  }
  if (g_busBefore.sa_flags & SA_SIGINFO) {
    g_busBefore.sa_sigaction(sig, info, context);
  } else if (g_busBefore.sa_handler != SIG_DFL && g_busBefore.sa_handler != SIG_IGN) {
    g_busBefore.sa_handler(sig);
  } else {
    // The fault happens again on return, now with the action before.
    sigaction(SIGBUS, &g_busBefore, nullptr);
  }
}

bool InstallBusHandler() {
  struct sigaction mine;
  memset(&mine, 0, sizeof mine);
  mine.sa_sigaction = OnBus;
  mine.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&mine.sa_mask);
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_pageSize = static_cast<uintptr_t>(page);
  return sigaction(SIGBUS, &mine, &g_busBefore) == 0;
}

// A read-only mapping of a whole file, its range guarded while it lives.
class GuardedMap {
 public:
  GuardedMap(int fd, size_t size) {
    static const bool installed = InstallBusHandler();
    if (!installed || size == 0) return;
    for (BusRange& range : g_busRanges) {
      bool free = false;
      if (range.used.compare_exchange_strong(free, true)) {
        range_ = &range;
        break;
      }
    }
    if (!range_) return;  // every slot taken: the caller reads instead
    void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) {
      range_->used.store(false);
      range_ = nullptr;
      return;
    }
    map_ = at;
    size_ = size;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
    range_->torn.store(false);
    range_->begin.store(begin);
    range_->end.store(begin + (size + g_pageSize - 1) / g_pageSize * g_pageSize);
  }
  ~GuardedMap() {
    if (!map_) return;
    range_->end.store(0);
    range_->begin.store(0);
    munmap(map_, size_);
    range_->used.store(false);
  }
  GuardedMap(const GuardedMap&) = delete;
  GuardedMap& operator=(const GuardedMap&) = delete;
  bool mapped() const { return map_ != nullptr; }
  std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }
  bool torn() const { return range_ && range_->torn.load(); }

 private:
  BusRange* range_ = nullptr;
  void* map_ = nullptr;
  size_t size_ = 0;
};

// After a few seconds of waiting, one line on standard error says why the
// write has not happened yet; the wait itself goes on as long as the holder lives.
// The notice's thread takes no signals: an interrupt sent to the process
// could otherwise land on it, and the waiting thread would sleep on in its
// lock call with the interrupt noted but never seen.
class WaitNotice {
 public:
  explicit WaitNotice(const std::string& lockPath) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this, lockPath] {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!done_.wait_for(hold, std::chrono::seconds(kNoticeSeconds), [this] { return stop_; }))
        fprintf(stderr, "zelmor: waiting for %s, held by another process\n", OneLine(lockPath).c_str());
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~WaitNotice() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  static constexpr int kNoticeSeconds = 3;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread thread_;
};

std::atomic<int (*)()> g_lockWaitCancel{nullptr};

// Opens and takes the lock file beside the data file. It is created without
// following a link and must be a regular file of this user or of the data
// file's owner, so no other user can redirect it or hold it for ever.
bool TakeLock(const std::string& lockPath, uid_t fileOwner, gid_t fileGroup, Descriptor* lock,
              std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    lock->Reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (lock->get() < 0) {
      // The kernel's own rules for shared folders may answer first, with EACCES.
      const int why = errno;
      struct stat link;
      if (why == ELOOP || (lstat(lockPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
        *error = Fault(lockPath, "the lock file is a symbolic link; not used");
      } else {
        errno = why;
        *error = SystemFault(lockPath, "cannot open the lock file");
      }
      return false;
    }
    struct stat st;
    if (fstat(lock->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = Fault(lockPath, "the lock file is not a regular file");
      return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != fileOwner && st.st_uid != 0) {
      *error = Fault(lockPath, "the lock file belongs to another user");
      return false;
    }
    // The superuser writing a user's file leaves a lock file that user can open.
    if (geteuid() == 0 && st.st_uid != fileOwner && fchown(lock->get(), fileOwner, fileGroup) != 0) {
      *error = SystemFault(lockPath, "cannot give the lock file to the settings file's owner");
      return false;
    }
    int taken = flock(lock->get(), LOCK_EX | LOCK_NB);
    if (taken != 0 && errno == EWOULDBLOCK) {
      WaitNotice notice(lockPath);
      int (*const cancel)() = g_lockWaitCancel.load();
      do {
        if (cancel && cancel()) {
          *error = Fault(lockPath, "interrupted while waiting for the lock; nothing was written");
          return false;
        }
        taken = flock(lock->get(), LOCK_EX);
      } while (taken != 0 && errno == EINTR);
    }
    if (taken != 0) {
      *error = SystemFault(lockPath, "cannot lock");
      return false;
    }
    // Someone removed the lock file while this process waited on it: the
    // lock then guards nothing, and is taken again on the file now there.
    struct stat now;
    if (lstat(lockPath.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return true;
  }
  *error = Fault(lockPath, "the lock file keeps being replaced");
  return false;
}

std::string RandomSuffix() {
  unsigned char raw[8];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  if (got < sizeof raw) {
    // No entropy source: time and process id, still not a fixed name.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    memcpy(raw, &mix, sizeof raw);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// The new file's content goes into an anonymous file in the data file's
// folder (so the rename stays on one file system), which vanishes with a
// writer killed before the end. It gets a name only just before the rename:
// `fixed`, which a killed writer's copy may hold and the next one reuses, or
// an unpredictable one when `fixed` is another user's. Where the file system
// has no anonymous files, the copy is named from the start.
class Temporary {
 public:
  Temporary(const std::string& folder, const std::string& fixed) : folder_(folder), fixed_(fixed) {}
  ~Temporary() {
    if (!name_.empty()) unlink(name_.c_str());
  }
  bool Create(std::string* error) {
    fd_.Reset(open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) return true;
    for (int attempt = 0; attempt < 16 && fd_.get() < 0; ++attempt) {
      const std::string name = fixed_ + "-" + RandomSuffix();
      fd_.Reset(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_.get() >= 0) name_ = name;
      else if (errno != EEXIST) break;
    }
    if (fd_.get() < 0) *error = SystemFault(folder_, "cannot create a temporary file in");
    return fd_.get() >= 0;
  }
  int fd() const { return fd_.get(); }
  // Gives the anonymous file its name; the named kind has one already.
  bool Name(std::string* error) {
    if (!name_.empty()) return true;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name = attempt == 0 ? fixed_ : fixed_ + "-" + RandomSuffix();
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = name;
        return true;
      }
      if (errno != EEXIST) break;
      // Left by a writer of this user that was killed: replaced.
      struct stat st;
      if (attempt == 0 && lstat(name.c_str(), &st) == 0 && st.st_uid == geteuid() && !S_ISDIR(st.st_mode) &&
          unlink(name.c_str()) == 0 &&
          linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = name;
        return true;
      }
    }
    *error = SystemFault(folder_, "cannot name the temporary file in");
    return false;
  }
  const std::string& name() const { return name_; }
  void Release() { name_.clear(); }  // renamed into place

 private:
  std::string folder_, fixed_, name_;
  Descriptor fd_;
};

// The document this process wrote last and the version it became: the next
// write of that file, finding the version still in place under the lock,
// starts from it instead of parsing the file again. Taken out while in use.
struct KeptDocument {
  std::mutex mutex;
  bool valid = false;
  std::string path;
  FileStamp stamp;
  VersionRecord version;                       // the record it left
  std::shared_ptr<const std::string> written;  // its bytes, for a version not yet settled
  Document document;
};

KeptDocument& TheKeptDocument() {
  static KeptDocument* kept = new KeptDocument;  // never destroyed: writes may run during exit
  return *kept;
}

// Under the lock, with the record as read there: the kept document is taken
// only on proof that the file in place is the version it became. Changed
// within a timestamp tick of now, the file's bytes must show it too; those
// read for that are handed back (*bytes, *readBytes) when they do not.
bool TakeKept(const std::string& path, const struct stat& st, const VersionRecord& record, Document* document,
              std::string* bytes, bool* readBytes) {
  KeptDocument& kept = TheKeptDocument();
  std::lock_guard<std::mutex> hold(kept.mutex);
  const FileStamp now = StampFrom(st);
  if (!kept.valid || kept.path != path || !(kept.stamp == now) || !SameVersion(kept.version, record, now))
    return false;
  timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  if (!SettledBefore(now, clock)) {
    struct stat again;
    *readBytes = true;
    if (ReadOpen(path, bytes, nullptr, &again, nullptr) != ReadStatus::kOk || !(StampFrom(again) == now) ||
        !kept.written || *bytes != *kept.written)
      return false;
  }
  *document = std::move(kept.document);
  kept.valid = false;
  return true;
}

void PutKept(const std::string& path, const struct stat& st, const VersionRecord& version,
             std::shared_ptr<const std::string> written, Document&& document) {
  KeptDocument& kept = TheKeptDocument();
  std::lock_guard<std::mutex> hold(kept.mutex);
  kept.path = path;
  kept.stamp = StampFrom(st);
  kept.version = version;
  kept.written = std::move(written);
  kept.document = std::move(document);
  kept.valid = true;
}

uint64_t RandomWord() {
  uint64_t word = 0;
  size_t got = 0;
  unsigned char* raw = reinterpret_cast<unsigned char*>(&word);
  while (got < sizeof word) {
    const ssize_t n = getrandom(raw + got, sizeof word - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  if (got < sizeof word) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    word ^= static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
            (static_cast<uint64_t>(getpid()) << 48);
  }
  return word;
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

void SetLockWaitCancel(int (*pending)()) { g_lockWaitCancel.store(pending); }

bool FileStamp::operator==(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size && changeSec == o.changeSec &&
         changeNsec == o.changeNsec && modifySec == o.modifySec && modifyNsec == o.modifyNsec;
}

bool SameVersion(const VersionRecord& kept, const VersionRecord& now, const FileStamp& stamp) {
  using State = VersionRecord::State;
  // Neither version recorded: only the stamp can tell.
  if (kept.state == State::kNone && now.state == State::kNone) return true;
  // No writer of ours has started since, and none but ours has replaced the file.
  return kept.state == State::kDone && now.state == State::kDone && kept.generation == now.generation &&
         now.stamp == stamp;
}

ReadStatus StampOf(const std::string& path, FileStamp* stamp, VersionRecord* record) {
  std::string real;
  struct stat st;
  int got = 0;
  if (!ResolveLinks(path, &real, nullptr, &got, &st)) return ReadStatus::kFailed;
  if (got != 0) {
    const bool missing = errno == ENOENT;
    // Whoever removed the file may have removed its lock file too.
    if (missing && record) ForgetRecordReader();
    return missing ? ReadStatus::kMissing : ReadStatus::kFailed;
  }
  if (!S_ISREG(st.st_mode)) return ReadStatus::kFailed;
  *stamp = StampFrom(st);
  // After the stamp: a writer that replaced the file before it was taken
  // has moved the record on by then.
  if (record) *record = AsFound(ReadRecordBeside(real, st.st_uid, stamp), *stamp);
  return ReadStatus::kOk;
}

std::string DefaultRegistryPath() {
  const char* file = getenv("ZELMOR_REGISTRY_FILE");
  if (file && *file) return file;
  // A relative XDG_CONFIG_HOME is to be ignored.
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/zelmor/registry.reg";
  const char* home = getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/zelmor/registry.reg";
  return std::string();
}

namespace {

// The writers' record before a read, for the proof taken after it.
bool RecordBefore(const std::string& path, std::string* real, VersionRecord* before, std::string* error) {
  if (!ResolveLinks(path, real, error)) return false;
  struct stat owner;
  *before = ReadRecordBeside(*real, lstat(real->c_str(), &owner) == 0 ? owner.st_uid : geteuid());
  return true;
}

// The version the bytes read provably are: the record before and after
// them the same finished one.
VersionRecord ProvenRecord(VersionRecord before, const std::string& real, const struct stat& st) {
  const FileStamp read = StampFrom(st);
  before = AsFound(before, read);
  const VersionRecord after = AsFound(ReadRecordBeside(real, st.st_uid, &read), read);
  using State = VersionRecord::State;
  VersionRecord out;
  if (before.state == State::kDone && after.state == State::kDone && before.generation == after.generation)
    out = after;
  else if (before.state != State::kNone || after.state != State::kNone)
    out.state = State::kUnproven;
  return out;
}

}  // namespace

namespace {

template <class Buffer>
ReadStatus ReadWhole(const std::string& path, Buffer* bytes, std::string* error, FileStamp* stamp,
                     VersionRecord* record) {
  struct stat st;
  bool settled = false;
  std::string real;
  VersionRecord before;
  if (record && !RecordBefore(path, &real, &before, error)) return ReadStatus::kFailed;
  const ReadStatus status = ReadOpen(path, bytes, error, &st, stamp ? &settled : nullptr);
  if (status != ReadStatus::kOk) return status;
  if (stamp) {
    *stamp = StampFrom(st);
    stamp->settled = settled;
  }
  if (record) *record = ProvenRecord(before, real, st);
  return status;
}

}  // namespace

ReadStatus ReadFileBytes(const std::string& path, std::string* bytes, std::string* error, FileStamp* stamp,
                         VersionRecord* record) {
  return ReadWhole(path, bytes, error, stamp, record);
}

namespace internal {

// By operator new, as a string's bytes, so whatever counts a process's
// memory by it sees these too. Growing copies: only a file that grew while
// read needs more than its size and the probe.
// The first read of a process writes every page of fresh memory, and with
// pages of 4 KiB most of its time goes to the faults: 10 MB read in 5 ms
// where one scan takes 1. The whole huge pages within the buffer are asked
// for as such (where the system grants them only on request); that takes
// no more memory, since the read fills them all.
void FileBytes::reserve(size_t n) {
  if (n <= capacity_) return;
  char* grown = static_cast<char*>(::operator new(n));
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(grown) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(grown) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  if (size_) memcpy(grown, data_, size_);
  ::operator delete(data_);
  data_ = grown;
  capacity_ = n;
}

ReadStatus ReadFileInto(const std::string& path, FileBytes* bytes, std::string* error, FileStamp* stamp,
                        VersionRecord* record) {
  return ReadWhole(path, bytes, error, stamp, record);
}

}  // namespace internal

ReadStatus ReadFileWith(const std::string& path, const std::function<void(std::string_view)>& use,
                        std::string* error, FileStamp* stamp, VersionRecord* record) {
  std::string real;
  VersionRecord before;
  if (record && !RecordBefore(path, &real, &before, error)) return ReadStatus::kFailed;
  Descriptor fd;
  struct stat st;
  timespec start;
  const ReadStatus status = OpenForRead(path, &fd, &st, &start, error);
  if (status != ReadStatus::kOk) return status;
  const size_t size = static_cast<size_t>(st.st_size);
  bool torn = false;
  uint64_t got = 0;
  std::unique_ptr<GuardedMap> map;
  if (size >= kMapFromBytes) map = std::make_unique<GuardedMap>(fd.get(), size);
  if (map && map->mapped()) {
    use(map->bytes());
    torn = map->torn();
    got = size;
  } else {
    // Small files, and a mapping refused: read as ever.
    std::string bytes;
    const ReadStatus read = ReadAll(path, fd.get(), st, &bytes, error);
    if (read != ReadStatus::kOk) return read;
    use(bytes);
    got = bytes.size();
  }
  if (stamp) {
    *stamp = StampFrom(st);
    stamp->settled = !torn && SettledRead(fd.get(), st, got, start);
  }
  if (record) {
    *record = ProvenRecord(before, real, st);
    if (torn) *record = VersionRecord{VersionRecord::State::kUnproven, 0, FileStamp()};
  }
  return ReadStatus::kOk;
}

std::string ParseFault(const std::string& path, const ParseError& fault) {
  return Fault(path, "line " + std::to_string(fault.line) + ": " + fault.message);
}

bool LoadFile(const std::string& path, Document* document, std::string* error) {
  std::string bytes;
  const ReadStatus status = ReadFileBytes(path, &bytes, error);
  if (status == ReadStatus::kFailed) return false;
  if (status == ReadStatus::kMissing) {
    *document = Document();
    return true;
  }
  ParseError fault;
  if (!Parse(bytes, document, &fault)) {
    if (error) *error = ParseFault(path, fault);
    return false;
  }
  return true;
}

namespace {

// The file and its lock, as a write finds them: the link resolved, the
// folder made, the lock held and the record read under it.
struct Locked {
  std::string path, folder;
  Descriptor lock;
  VersionRecord found;  // what the last writer of ours left
};

bool LockForWrite(const std::string& givenPath, Locked* locked, std::string* error) {
  if (givenPath.empty()) {
    *error = "no settings file";
    return false;
  }
  // Renaming over a symbolic link would replace the link; write its target.
  if (!ResolveLinks(givenPath, &locked->path, error)) return false;
  locked->folder = Folder(locked->path);
  if (!MakeFolders(locked->folder)) {
    *error = SystemFault(locked->folder, "cannot create the folder");
    return false;
  }
  // The owner the file has, or will have as a new file.
  struct stat old;
  const bool exists = lstat(locked->path.c_str(), &old) == 0;
  const uid_t owner = exists ? old.st_uid : geteuid();
  const gid_t group = exists ? old.st_gid : getegid();
  if (!TakeLock(locked->path + ".lock", owner, group, &locked->lock, error)) return false;
  // No writer can move it while the lock is held.
  locked->found = ReadRecordAt(locked->lock.get());
  return true;
}

// Puts `out` in place of the file under the lock: a temporary in the same
// folder, synced, renamed over the file, with the record announcing the
// next generation before the rename and naming the new file after it.
// `had`: the file existed, and `st` is what it was (its owner, group and
// permissions are kept). *now and *known: the new file, when fstat said.
bool WriteVersion(const std::string& givenPath, Locked& locked, bool had, const struct stat& st,
                  const std::vector<std::string_view>& out, struct stat* now, bool* known,
                  VersionRecord* recordAfter, std::string* error) {
  *known = false;
  size_t size = 0;
  for (std::string_view piece : out) size += piece.size();
  if (size > kMaxFileBytes) {
    *error = Fault(givenPath, "the settings would take " + std::to_string(size) + " bytes, more than the " +
                                  std::to_string(kMaxFileBytes >> 20) +
                                  " MiB a settings file may hold; the file is left as it was");
    return false;
  }
  const std::string& path = locked.path;
  const std::string& folder = locked.folder;
  const VersionRecord& found = locked.found;
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  Temporary temp(folder, folder + "/." + base + ".tmp");
  if (!temp.Create(error)) return false;
  const int fd = temp.fd();
  for (std::string_view piece : out) {
    if (!WriteAll(fd, piece)) {
      *error = SystemFault(givenPath, "cannot write the new version");
      return false;
    }
  }
  // A rewrite keeps the file's owner, group and permissions; when they
  // cannot be kept (only the superuser may give a file away) nothing is
  // replaced. chown comes first: it clears set-id bits that chmod restores.
  if (had) {
    struct stat mine;
    if (fstat(fd, &mine) != 0 ||
        ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) != 0)) {
      *error = SystemFault(givenPath, "cannot keep the file's owner and group");
      return false;
    }
  }
  const mode_t mode = had ? (st.st_mode & 07777) : 0600;
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    *error = SystemFault(givenPath, "cannot write the new version");
    return false;
  }
  if (!temp.Name(error)) return false;
  // From here until the new record, no reader may take any file for the
  // version it kept: the next number is announced before the rename.
  const uint64_t generation = found.state == VersionRecord::State::kNone ? RandomWord() : found.generation + 1;
  if (!WriteRecordAt(locked.lock.get(), generation, kWriting, FileStamp())) {
    *error = SystemFault(path + ".lock", "cannot record the new version in the lock file");
    return false;
  }
  if (rename(temp.name().c_str(), path.c_str()) != 0) {
    *error = SystemFault(givenPath, "cannot replace");
    // The file is still the version recorded before.
    if (found.state == VersionRecord::State::kDone)
      WriteRecordAt(locked.lock.get(), found.generation, kDone, found.stamp);
    return false;
  }
  temp.Release();
  *known = fstat(fd, now) == 0;
  *recordAfter = VersionRecord();
  recordAfter->state = VersionRecord::State::kUnproven;  // until the record says done
  if (*known && WriteRecordAt(locked.lock.get(), generation, kDone, StampFrom(*now))) {
    recordAfter->state = VersionRecord::State::kDone;
    recordAfter->generation = generation;
    recordAfter->stamp = StampFrom(*now);
  }
  return true;
}

// The rename itself reaches the disk only with the folder.
void SyncFolder(const std::string& folder) {
  Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
}

}  // namespace

namespace {

// UpdateFile, and with `spliceKeys` UpdateKeys: bytes read (not a kept
// document) are spliced when SpliceKeys can take them.
bool UpdateWith(const std::string& givenPath, const std::function<bool(Document&)>& edit, std::string* error,
                Rewrite* rewrite, const std::vector<std::u16string>* spliceKeys) {
  std::string ignored;
  if (!error) error = &ignored;
  Locked locked;
  if (!LockForWrite(givenPath, &locked, error)) return false;
  const std::string& path = locked.path;
  const VersionRecord& found = locked.found;

  struct stat st;
  Document document;
  ReadStatus status = ReadStatus::kOk;
  std::string bytes;
  bool readBytes = false;
  VersionRecord recordBefore;
  const bool there = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (there) recordBefore = AsFound(found, StampFrom(st));
  if (!there || !TakeKept(path, st, recordBefore, &document, &bytes, &readBytes)) {
    readBytes = true;
    status = ReadOpen(path, &bytes, error, &st, nullptr);
    if (status == ReadStatus::kOk) recordBefore = AsFound(found, StampFrom(st));
    if (status == ReadStatus::kFailed) return false;
    if (status == ReadStatus::kOk && spliceKeys) {
      internal::Spliced out;
      bool changed = false;
      ParseError fault;
      const SpliceResult spliced = internal::SplicePieces(bytes, *spliceKeys, edit, &out, &changed, &fault);
      if (spliced == SpliceResult::kFault) {
        *error = ParseFault(givenPath, fault);
        return false;
      }
      if (spliced == SpliceResult::kDone) {
        if (!changed) return true;
        struct stat now;
        bool known = false;
        VersionRecord recordAfter;
        if (!WriteVersion(givenPath, locked, true, st, out.pieces, &now, &known, &recordAfter, error)) return false;
        if (rewrite) {
          rewrite->hadFile = true;
          rewrite->before = StampFrom(st);
          rewrite->recordBefore = recordBefore;
          rewrite->recordAfter = recordAfter;
          rewrite->after = known ? StampFrom(now) : FileStamp();
          rewrite->readBytes = true;
          rewrite->bytes = std::move(bytes);
        }
        SyncFolder(locked.folder);
        return true;
      }
    }
    if (status == ReadStatus::kOk) {
      ParseError fault;
      if (!Parse(bytes, &document, &fault)) {
        *error = ParseFault(givenPath, fault);
        return false;
      }
    }
  }
  if (!edit(document)) return true;
  // The lines the edit left alone are copied from the bytes read or last
  // written, which the document now describes in turn.
  const std::shared_ptr<const std::string> written = internal::SerializeAsSource(document);
  struct stat now;
  bool known = false;
  VersionRecord recordAfter;
  if (!WriteVersion(givenPath, locked, status == ReadStatus::kOk, st, {*written}, &now, &known, &recordAfter,
                    error))
    return false;
  if (known) PutKept(path, now, recordAfter, written, std::move(document));
  if (rewrite) {
    rewrite->hadFile = status == ReadStatus::kOk;
    if (rewrite->hadFile) rewrite->before = StampFrom(st);
    rewrite->recordBefore = recordBefore;
    rewrite->recordAfter = recordAfter;
    rewrite->after = known ? StampFrom(now) : FileStamp();
    rewrite->readBytes = readBytes;
    rewrite->bytes = std::move(bytes);
  }
  SyncFolder(locked.folder);
  return true;
}

}  // namespace

bool UpdateFile(const std::string& path, const std::function<bool(Document&)>& edit, std::string* error,
                Rewrite* rewrite) {
  return UpdateWith(path, edit, error, rewrite, nullptr);
}

bool UpdateKeys(const std::string& path, const std::vector<std::u16string>& keys,
                const std::function<bool(Document&)>& edit, std::string* error, Rewrite* rewrite) {
  return UpdateWith(path, edit, error, rewrite, &keys);
}

bool UpdateValues(const std::string& givenPath, std::u16string_view keyPath, const std::vector<Value>& values,
                  std::string* error, bool* notSettings, std::shared_ptr<const KnownVersion>* known) {
  std::string ignored;
  if (!error) error = &ignored;
  bool ignoredFlag = false;
  if (!notSettings) notSettings = &ignoredFlag;
  *notSettings = false;
  if (values.empty()) return true;
  Locked locked;
  if (!LockForWrite(givenPath, &locked, error)) return false;
  struct stat st;
  std::shared_ptr<const std::string> bytes;
  if (known && *known && (*known)->bytes && lstat(locked.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const KnownVersion& held = **known;
    const FileStamp now = StampFrom(st);
    if (held.stamp.settled && held.stamp == now && SameVersion(held.record, AsFound(locked.found, now), now))
      bytes = held.bytes;
  }
  // A caller that keeps no version gets a large file mapped, not copied:
  // the splice copies most of it straight from the page cache.
  Descriptor fd;
  std::unique_ptr<GuardedMap> map;
  std::string_view view;
  if (!bytes) {
    auto read = std::make_shared<std::string>();
    timespec start;
    const ReadStatus status = OpenForRead(locked.path, &fd, &st, &start, error);
    if (status == ReadStatus::kMissing) return true;
    if (status == ReadStatus::kFailed) return false;
    if (!known && static_cast<size_t>(st.st_size) >= kMapFromBytes)
      map = std::make_unique<GuardedMap>(fd.get(), static_cast<size_t>(st.st_size));
    if (map && map->mapped()) {
      view = map->bytes();
    } else {
      if (ReadAll(locked.path, fd.get(), st, read.get(), error) != ReadStatus::kOk) return false;
      bytes = read;
    }
    if (known) {
      FileStamp stamp = StampFrom(st);
      stamp.settled = SettledRead(fd.get(), st, read->size(), start);
      *known = std::make_shared<const KnownVersion>(KnownVersion{bytes, stamp, AsFound(locked.found, stamp)});
    }
  }
  if (bytes) view = *bytes;
  internal::Spliced out;
  bool changed = false;
  ParseError fault;
  const std::function<bool(Document&)> edit = [&](Document& doc) { return SetChangedValues(doc, keyPath, values); };
  switch (internal::SplicePieces(view, {std::u16string(keyPath)}, edit, &out, &changed, &fault)) {
    case SpliceResult::kDone: break;
    case SpliceResult::kFault:
      *notSettings = true;
      *error = ParseFault(givenPath, fault);
      return false;
    case SpliceResult::kWhole: {
      Document document;
      if (!Parse(view, &document, &fault)) {
        *notSettings = true;
        *error = ParseFault(givenPath, fault);
        return false;
      }
      if (document.sections.empty()) return true;
      changed = edit(document);
      if (changed) {
        out.written = std::make_shared<const std::string>(Serialize(document));
        out.pieces = {*out.written};
      }
      break;
    }
  }
  if (!changed) return true;
  // Cut short in place under the mapping: what was spliced is no version.
  if (map && map->torn()) {
    *error = Fault(givenPath, "changed in place while being read; the snapshot is not stored this time");
    return false;
  }
  struct stat now;
  bool stamped = false;
  VersionRecord recordAfter;
  if (!WriteVersion(givenPath, locked, true, st, out.pieces, &now, &stamped, &recordAfter, error)) return false;
  // The new bytes lie in pieces, most of them the old file's: the next call
  // reads the file rather than have every call build a copy of it.
  if (known) known->reset();
  SyncFolder(locked.folder);
  return true;
}

}  // namespace zelmor::regfile
