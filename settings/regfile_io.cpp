// Registry files on disk. Readers never lock: a writer replaces the file by
// renaming a complete new one over it, so a reader sees either the old file
// or the new one, never a part. Writers serialise on an advisory lock kept in
// a file of its own (the data file's inode changes with every write).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "settings/regfile.h"

namespace zelmor::regfile {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string Describe(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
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

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits for the lock in short steps so a writer that never lets go cannot
// hold this process forever.
bool Lock(int fd, int timeoutMs) {
  const long stepNs = 2 * 1000 * 1000;
  long waited = 0;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= static_cast<long>(timeoutMs) * 1000 * 1000) return false;
    struct timespec step = {0, stepNs};
    nanosleep(&step, nullptr);
    waited += stepNs;
  }
  return true;
}

}  // namespace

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

ReadStatus ReadFileBytes(const std::string& path, std::string* bytes, std::string* error) {
  bytes->clear();
  // Non-blocking, so a FIFO put in the file's place cannot stall the caller.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadStatus::kMissing;
    if (error) *error = Describe("cannot open", path);
    return ReadStatus::kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "not a regular file: " + path;
    return ReadStatus::kFailed;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    if (error) *error = "file too large: " + path;
    return ReadStatus::kFailed;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (true) {
    // One byte of room past the expected end tells a file that grew apart.
    if (done == bytes->size()) {
      if (bytes->size() > kMaxFileBytes) {
        if (error) *error = "file too large: " + path;
        return ReadStatus::kFailed;
      }
      bytes->resize(bytes->size() + 4096);
    }
    const ssize_t n = read(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = Describe("cannot read", path);
      return ReadStatus::kFailed;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  return ReadStatus::kOk;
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
    if (error) *error = path + ": line " + std::to_string(fault.line) + ": " + fault.message;
    return false;
  }
  return true;
}

bool UpdateFile(const std::string& givenPath, const std::function<bool(Document&)>& edit,
                std::string* error, int lockTimeoutMs) {
  if (givenPath.empty()) {
    if (error) *error = "no registry file";
    return false;
  }
  // Renaming over a symbolic link would replace the link; write its target.
  std::string path = givenPath;
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
      if (error) *error = Describe("cannot resolve", path);
      return false;
    }
    path = resolved;
  }
  const std::string folder = Folder(path);
  if (!MakeFolders(folder)) {
    if (error) *error = Describe("cannot create folder", folder);
    return false;
  }

  const std::string lockPath = path + ".lock";
  Descriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (lock.get() < 0) {
    if (error) *error = Describe("cannot open lock file", lockPath);
    return false;
  }
  if (!Lock(lock.get(), lockTimeoutMs)) {
    if (error) *error = "registry file is locked: " + lockPath;
    return false;
  }

  std::string bytes;
  const ReadStatus status = ReadFileBytes(path, &bytes, error);
  if (status == ReadStatus::kFailed) return false;
  Document document;
  if (status == ReadStatus::kOk) {
    ParseError fault;
    if (!Parse(bytes, &document, &fault)) {
      if (error) *error = path + ": line " + std::to_string(fault.line) + ": " + fault.message;
      return false;
    }
  }
  mode_t mode = 0600;
  struct stat old;
  if (status == ReadStatus::kOk && stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  if (!edit(document)) return true;
  const std::string out = Serialize(document);

  // The temporary file sits beside the data file so the rename stays on one
  // file system and is atomic. Its name is fixed: only the lock holder ever
  // writes it, and a writer killed before its rename then leaves one stale
  // copy that the next writer replaces, instead of a new copy every time.
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temp = folder + "/." + base + ".tmp";
  unlink(temp.c_str());
  Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (error) *error = Describe("cannot create temporary file in", folder);
    return false;
  }
  bool ok = WriteAll(fd.get(), out) && fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
  if (!ok && error) *error = Describe("cannot write", temp);
  fd.Reset();
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    if (error) *error = Describe("cannot replace", path);
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk only with the folder.
  Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

}  // namespace zelmor::regfile
