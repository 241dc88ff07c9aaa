/* Preloaded into the store workers: the settings file ZELMOR_FROZEN_FILE names reports one fixed inode and fixed whole-second times through every stat entry point glibc 2.36 exports, so only the writers' own record can tell its versions apart. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

static const time_t kFrozenSec = 1700000000;
static const ino_t kFrozenInode = 424242;

/* The settings file is recognised by what it is, not by the name a call
   used: a descriptor of the temporary file renamed into its place, or any
   path leading to it, shows the frozen stamp too, as one file would. */
static int IsFrozen(dev_t dev, ino_t ino) {
  const char* file = getenv("ZELMOR_FROZEN_FILE");
  struct stat real;
  if (!file || !*file) return 0;
  if (((__typeof__(&stat))dlsym(RTLD_NEXT, "stat"))(file, &real) != 0) return 0;
  return real.st_dev == dev && real.st_ino == ino;
}

/* Both stat layouts share these field names on x86_64. */
#define FREEZE(st)                                         \
  do {                                                     \
    (st)->st_ino = kFrozenInode;                           \
    (st)->st_mtim.tv_sec = (st)->st_ctim.tv_sec = kFrozenSec; \
    (st)->st_mtim.tv_nsec = (st)->st_ctim.tv_nsec = 0;     \
  } while (0)

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int stat(const char* path, struct stat* st) {
  const int r = NEXT(stat)(path, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int lstat(const char* path, struct stat* st) {
  const int r = NEXT(lstat)(path, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int fstat(int fd, struct stat* st) {
  const int r = NEXT(fstat)(fd, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  const int r = NEXT(fstatat)(dirfd, path, st, flags);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int stat64(const char* path, struct stat64* st) {
  const int r = NEXT(stat64)(path, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int lstat64(const char* path, struct stat64* st) {
  const int r = NEXT(lstat64)(path, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int fstat64(int fd, struct stat64* st) {
  const int r = NEXT(fstat64)(fd, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  const int r = NEXT(fstatat64)(dirfd, path, st, flags);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
  const int r = NEXT(statx)(dirfd, path, flags, mask, st);
  if (r == 0 && S_ISREG(st->stx_mode) && IsFrozen(makedev(st->stx_dev_major, st->stx_dev_minor), st->stx_ino)) {
    st->stx_ino = kFrozenInode;
    st->stx_mtime.tv_sec = st->stx_ctime.tv_sec = kFrozenSec;
    st->stx_mtime.tv_nsec = st->stx_ctime.tv_nsec = 0;
  }
  return r;
}

/* The versioned entry points older binaries still call; the headers no longer declare them. */
int __xstat(int ver, const char* path, struct stat* st);
int __lxstat(int ver, const char* path, struct stat* st);
int __fxstat(int ver, int fd, struct stat* st);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags);
int __xstat(int ver, const char* path, struct stat* st) {
  const int r = NEXT(__xstat)(ver, path, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int __lxstat(int ver, const char* path, struct stat* st) {
  const int r = NEXT(__lxstat)(ver, path, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int __fxstat(int ver, int fd, struct stat* st) {
  const int r = NEXT(__fxstat)(ver, fd, st);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
  const int r = NEXT(__fxstatat)(ver, dirfd, path, st, flags);
  if (r == 0 && S_ISREG(st->st_mode) && IsFrozen(st->st_dev, st->st_ino)) FREEZE(st);
  return r;
}
