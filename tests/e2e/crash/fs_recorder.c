// A recording layer for the power-loss test, loaded into the service with LD_PRELOAD: every
// change the process makes to files and directories below one directory is appended to a
// trace, in the order the kernel saw them, with the bytes written and the flushes that make
// them durable. The test rebuilds from the trace every disk state a power cut could leave
// (crash_states.h).
//
//   CALVERIN_FSREC_ROOT   the directory whose tree is recorded (absolute, no symbolic links)
//   CALVERIN_FSREC_TRACE  the trace file, appended to (outside the root)
//   CALVERIN_FSREC_SKIP   a directory name whose subtrees are not recorded (the logs)
//
// The trace is a sequence of records, each a FsrecHeader followed by its first path, its
// second path and its data (fs_recorder.h). A change is performed first and recorded only
// when it succeeded, both under one lock, so the trace's order is the order of the changes.
// A flush is recorded twice: when it starts (it covers what was recorded before) and when
// it has returned; the flush itself runs outside the lock, as it would without the layer.
// Each record is one write to the trace, so a process killed between two changes leaves
// whole records.
//
// Only the calls the service's code and its C++ library make are caught: open, creat,
// fopen, close, fclose, write, writev, pwrite, ftruncate, fsync, fdatasync, rename,
// renameat, renameat2, unlink, unlinkat, remove, mkdir, mkdirat, rmdir, fchmod and chmod.
#define _GNU_SOURCE
#include "fs_recorder.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_FDS 4096

struct tracked {
  int on;
  int dir;
  uint64_t ino;
  char* path;  // directories only: what a flush of it covers
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct tracked fds[MAX_FDS];
static char root[PATH_MAX];
static size_t rootLen;
static char skip[NAME_MAX + 1];
static int traceFd = -1;
static uint64_t seq;

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static FILE* (*real_fopen)(const char*, const char*);
static int (*real_close)(int);
static int (*real_fclose)(FILE*);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_remove)(const char*);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_mkdirat)(int, const char*, mode_t);
static int (*real_rmdir)(const char*);
static int (*real_fchmod)(int, mode_t);
static int (*real_chmod)(const char*, mode_t);

#define RESOLVE(name) real_##name = dlsym(RTLD_NEXT, #name)

static void start(void) {
  RESOLVE(open);
  RESOLVE(openat);
  RESOLVE(fopen);
  RESOLVE(close);
  RESOLVE(fclose);
  RESOLVE(write);
  RESOLVE(writev);
  RESOLVE(pwrite);
  RESOLVE(ftruncate);
  RESOLVE(fsync);
  RESOLVE(fdatasync);
  RESOLVE(rename);
  RESOLVE(renameat);
  RESOLVE(renameat2);
  RESOLVE(unlink);
  RESOLVE(unlinkat);
  RESOLVE(remove);
  RESOLVE(mkdir);
  RESOLVE(mkdirat);
  RESOLVE(rmdir);
  RESOLVE(fchmod);
  RESOLVE(chmod);
  const char* r = getenv("CALVERIN_FSREC_ROOT");
  const char* t = getenv("CALVERIN_FSREC_TRACE");
  const char* s = getenv("CALVERIN_FSREC_SKIP");
  if (r == NULL || r[0] != '/' || t == NULL || strlen(r) >= sizeof root) return;
  strcpy(root, r);
  rootLen = strlen(root);
  while (rootLen > 1 && root[rootLen - 1] == '/') root[--rootLen] = '\0';
  if (s != NULL && strlen(s) < sizeof skip) strcpy(skip, s);
  traceFd = real_open(t, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

static pthread_once_t once = PTHREAD_ONCE_INIT;

// Every wrapper starts here: a library's constructor may open a file before ours has run.
#define READY() pthread_once(&once, start)

__attribute__((constructor)) static void begin(void) { READY(); }

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// `in` made absolute (against the directory `dirfd` names, or the working directory) and
// lexically normal, into `out`; 0 when it does not fit.
static int absolute(int dirfd, const char* in, char* out) {
  char base[PATH_MAX];
  if (in[0] == '/') {
    base[0] = '\0';
  } else if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return 0;
    base[n] = '\0';
  }
  char joined[2 * PATH_MAX + 2];
  snprintf(joined, sizeof joined, "%s/%s", base, in);
  // Components, with "." dropped and ".." taking the last one back.
  size_t len = 0;
  out[0] = '\0';
  char* rest = NULL;
  for (char* part = strtok_r(joined, "/", &rest); part != NULL; part = strtok_r(NULL, "/", &rest)) {
    if (strcmp(part, ".") == 0) continue;
    if (strcmp(part, "..") == 0) {
      while (len > 0 && out[len - 1] != '/') --len;
      if (len > 0) --len;
      out[len] = '\0';
      continue;
    }
    const size_t n = strlen(part);
    if (len + 1 + n + 1 > PATH_MAX) return 0;
    out[len++] = '/';
    memcpy(out + len, part, n);
    len += n;
    out[len] = '\0';
  }
  if (len == 0) strcpy(out, "/");
  return 1;
}

// Whether an absolute path lies in the recorded tree. The root itself exists before the run
// and stays; only its entries change (and its flushes count).
static int recorded(const char* path) {
  if (traceFd < 0 || strncmp(path, root, rootLen) != 0 || (path[rootLen] != '/' && path[rootLen] != '\0')) return 0;
  if (skip[0] == '\0') return 1;
  const size_t n = strlen(skip);
  for (const char* p = path + rootLen; (p = strchr(p, '/')) != NULL; ++p) {
    if (strncmp(p + 1, skip, n) == 0 && (p[1 + n] == '/' || p[1 + n] == '\0')) return 0;
  }
  return 1;
}

// The path relative to the root, as records carry it ("" for the root).
static const char* relative(const char* path) { return path[rootLen] == '\0' ? path + rootLen : path + rootLen + 1; }

static void emit(uint32_t type, uint64_t ino, int64_t offset, uint32_t mode, const char* p1, const char* p2,
                 const void* data, size_t dataLen) {
  FsrecHeader h;
  memset(&h, 0, sizeof h);
  h.type = type;
  h.pid = (uint32_t)getpid();
  h.seq = seq++;
  h.ns = now_ns();
  h.ino = ino;
  h.offset = offset;
  h.mode = mode;
  h.len1 = p1 != NULL ? (uint32_t)strlen(p1) : 0;
  h.len2 = p2 != NULL ? (uint32_t)strlen(p2) : 0;
  h.dataLen = (uint32_t)dataLen;
  const size_t total = sizeof h + h.len1 + h.len2 + dataLen;
  char stackBuffer[8192];
  char* buffer = total <= sizeof stackBuffer ? stackBuffer : malloc(total);
  if (buffer == NULL) abort();
  memcpy(buffer, &h, sizeof h);
  memcpy(buffer + sizeof h, p1, h.len1);
  memcpy(buffer + sizeof h + h.len1, p2, h.len2);
  if (dataLen > 0) memcpy(buffer + sizeof h + h.len1 + h.len2, data, dataLen);
  size_t done = 0;
  while (done < total) {
    const ssize_t n = real_write(traceFd, buffer + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    // A trace with a hole would describe disk states that never were: stop the run loudly.
    if (n <= 0) abort();
    done += (size_t)n;
  }
  if (buffer != stackBuffer) free(buffer);
}

static void forget(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return;
  free(fds[fd].path);
  memset(&fds[fd], 0, sizeof fds[fd]);
}

static struct tracked* tracked(int fd) {
  if (fd < 0 || fd >= MAX_FDS || !fds[fd].on) return NULL;
  return &fds[fd];
}

// Called with the lock held once `fd` is open on `path`: records what the open changed and
// remembers the descriptor.
static void opened(int fd, const char* path, int flags, int existed) {
  forget(fd);
  if (fd < 0 || fd >= MAX_FDS) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  fds[fd].on = 1;
  fds[fd].ino = (uint64_t)st.st_ino;
  fds[fd].dir = S_ISDIR(st.st_mode);
  if (fds[fd].dir) fds[fd].path = strdup(relative(path));
  if (!existed && (flags & O_CREAT)) {
    emit(FSREC_CREATE, (uint64_t)st.st_ino, 0, (uint32_t)(st.st_mode & 07777), relative(path), NULL, NULL, 0);
  } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && !fds[fd].dir) {
    emit(FSREC_TRUNCATE, (uint64_t)st.st_ino, 0, 0, relative(path), NULL, NULL, 0);
  }
}

static int do_openat(int dirfd, const char* pathname, int flags, mode_t mode) {
  READY();
  char path[PATH_MAX];
  if (pathname == NULL || !absolute(dirfd, pathname, path) || !recorded(path)) {
    const int fd = real_openat(dirfd, pathname, flags, mode);
    if (fd >= 0) {
      pthread_mutex_lock(&lock);
      forget(fd);
      pthread_mutex_unlock(&lock);
    }
    return fd;
  }
  pthread_mutex_lock(&lock);
  const int existed = access(path, F_OK) == 0;
  const int fd = real_openat(dirfd, pathname, flags, mode);
  const int saved = errno;
  if (fd >= 0) opened(fd, path, flags, existed);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* pathname, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, pathname, flags, mode);
}

int open64(const char* pathname, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, pathname, flags, mode);
}

int openat(int dirfd, const char* pathname, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, pathname, flags, mode);
}

int openat64(int dirfd, const char* pathname, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, pathname, flags, mode);
}

int creat(const char* pathname, mode_t mode) {
  return do_openat(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* pathname, mode_t mode) { return creat(pathname, mode); }

static FILE* do_fopen(const char* pathname, const char* how) {
  READY();
  char path[PATH_MAX];
  if (pathname == NULL || how == NULL || !absolute(AT_FDCWD, pathname, path) || !recorded(path)) {
    FILE* f = real_fopen(pathname, how);
    if (f != NULL) {
      pthread_mutex_lock(&lock);
      forget(fileno(f));
      pthread_mutex_unlock(&lock);
    }
    return f;
  }
  int flags = O_RDONLY;
  if (how[0] == 'w') flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (how[0] == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
  if (strchr(how, '+') != NULL) flags = (flags & ~O_ACCMODE) | O_RDWR;
  pthread_mutex_lock(&lock);
  const int existed = access(path, F_OK) == 0;
  FILE* f = real_fopen(pathname, how);
  const int saved = errno;
  if (f != NULL) opened(fileno(f), path, flags, existed);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return f;
}

FILE* fopen(const char* pathname, const char* how) { return do_fopen(pathname, how); }
FILE* fopen64(const char* pathname, const char* how) { return do_fopen(pathname, how); }

int close(int fd) {
  READY();
  pthread_mutex_lock(&lock);
  forget(fd);
  pthread_mutex_unlock(&lock);
  return real_close(fd);
}

int fclose(FILE* f) {
  READY();
  if (f != NULL) {
    pthread_mutex_lock(&lock);
    forget(fileno(f));
    pthread_mutex_unlock(&lock);
  }
  return real_fclose(f);
}

// Where the next write through `fd` lands.
static int64_t position(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
  }
  return (int64_t)lseek(fd, 0, SEEK_CUR);
}

ssize_t write(int fd, const void* buf, size_t count) {
  READY();
  pthread_mutex_lock(&lock);
  struct tracked* t = tracked(fd);
  if (t == NULL) {
    pthread_mutex_unlock(&lock);
    return real_write(fd, buf, count);
  }
  const int64_t at = position(fd);
  const ssize_t n = real_write(fd, buf, count);
  const int saved = errno;
  if (n > 0) emit(FSREC_WRITE, t->ino, at, 0, NULL, NULL, buf, (size_t)n);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  READY();
  pthread_mutex_lock(&lock);
  struct tracked* t = tracked(fd);
  const ssize_t n = real_pwrite(fd, buf, count, offset);
  const int saved = errno;
  if (t != NULL && n > 0) emit(FSREC_WRITE, t->ino, (int64_t)offset, 0, NULL, NULL, buf, (size_t)n);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  READY();
  pthread_mutex_lock(&lock);
  struct tracked* t = tracked(fd);
  if (t == NULL) {
    pthread_mutex_unlock(&lock);
    return real_writev(fd, iov, iovcnt);
  }
  const int64_t at = position(fd);
  const ssize_t n = real_writev(fd, iov, iovcnt);
  const int saved = errno;
  // One record per buffer, as far as the bytes written reached.
  size_t left = n > 0 ? (size_t)n : 0;
  int64_t offset = at;
  for (int i = 0; i < iovcnt && left > 0; ++i) {
    const size_t part = iov[i].iov_len < left ? iov[i].iov_len : left;
    if (part > 0) emit(FSREC_WRITE, t->ino, offset, 0, NULL, NULL, iov[i].iov_base, part);
    offset += (int64_t)part;
    left -= part;
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return n;
}

int ftruncate(int fd, off_t length) {
  READY();
  pthread_mutex_lock(&lock);
  struct tracked* t = tracked(fd);
  const int rc = real_ftruncate(fd, length);
  const int saved = errno;
  if (t != NULL && rc == 0) emit(FSREC_TRUNCATE, t->ino, (int64_t)length, 0, NULL, NULL, NULL, 0);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return rc;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

static int do_sync(int fd, int (*real)(int)) {
  READY();
  pthread_mutex_lock(&lock);
  struct tracked* t = tracked(fd);
  uint64_t id = 0;
  int dir = 0;
  uint64_t ino = 0;
  char* dirPath = NULL;
  if (t != NULL) {
    id = seq;
    dir = t->dir;
    ino = t->ino;
    if (dir && t->path != NULL) dirPath = strdup(t->path);
    emit(dir ? FSREC_SYNC_DIR_BEGIN : FSREC_SYNC_FILE_BEGIN, ino, 0, 0, dirPath, NULL, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
  const int rc = real(fd);
  const int saved = errno;
  if (t != NULL) {
    pthread_mutex_lock(&lock);
    if (rc == 0) emit(dir ? FSREC_SYNC_DIR_END : FSREC_SYNC_FILE_END, ino, (int64_t)id, 0, dirPath, NULL, NULL, 0);
    pthread_mutex_unlock(&lock);
  }
  free(dirPath);
  errno = saved;
  return rc;
}

int fsync(int fd) {
  READY();
  return do_sync(fd, real_fsync);
}
int fdatasync(int fd) {
  READY();
  return do_sync(fd, real_fdatasync);
}

static int do_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  READY();
  char from[PATH_MAX], to[PATH_MAX];
  const int known = oldpath != NULL && newpath != NULL && absolute(olddirfd, oldpath, from) &&
                    absolute(newdirfd, newpath, to);
  if (!known || (!recorded(from) && !recorded(to))) {
    return flags == 0 ? real_renameat(olddirfd, oldpath, newdirfd, newpath)
                      : real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  }
  pthread_mutex_lock(&lock);
  const int rc = flags == 0 ? real_renameat(olddirfd, oldpath, newdirfd, newpath)
                            : real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
  const int saved = errno;
  // A move into or out of the tree would need the file's content from outside: the run
  // must not do that, and the trace says so by a record the reader refuses.
  if (rc == 0) {
    emit(recorded(from) && recorded(to) ? FSREC_RENAME : FSREC_FOREIGN_RENAME, 0, 0, 0,
         recorded(from) ? relative(from) : from, recorded(to) ? relative(to) : to, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return rc;
}

int rename(const char* oldpath, const char* newpath) { return do_renameat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return do_renameat(olddirfd, oldpath, newdirfd, newpath, 0);
}
int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  return do_renameat(olddirfd, oldpath, newdirfd, newpath, flags);
}

// unlink, rmdir and remove: `how` is 0 for a file, AT_REMOVEDIR for a directory, -1 for
// either (remove).
static int do_remove(int dirfd, const char* pathname, int how) {
  READY();
  char path[PATH_MAX];
  if (pathname == NULL || !absolute(dirfd, pathname, path) || !recorded(path)) {
    if (how == -1) return real_remove(pathname);
    return real_unlinkat(dirfd, pathname, how);
  }
  pthread_mutex_lock(&lock);
  struct stat st;
  const int isDir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  const int rc = how == -1 ? real_remove(pathname) : real_unlinkat(dirfd, pathname, how);
  const int saved = errno;
  if (rc == 0) emit(isDir ? FSREC_RMDIR : FSREC_UNLINK, 0, 0, 0, relative(path), NULL, NULL, 0);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return rc;
}

int unlink(const char* pathname) { return do_remove(AT_FDCWD, pathname, 0); }
int unlinkat(int dirfd, const char* pathname, int flags) { return do_remove(dirfd, pathname, flags & AT_REMOVEDIR); }
int rmdir(const char* pathname) { return do_remove(AT_FDCWD, pathname, AT_REMOVEDIR); }
int remove(const char* pathname) { return do_remove(AT_FDCWD, pathname, -1); }

static int do_mkdirat(int dirfd, const char* pathname, mode_t mode) {
  READY();
  char path[PATH_MAX];
  if (pathname == NULL || !absolute(dirfd, pathname, path) || !recorded(path)) {
    return real_mkdirat(dirfd, pathname, mode);
  }
  pthread_mutex_lock(&lock);
  const int rc = real_mkdirat(dirfd, pathname, mode);
  const int saved = errno;
  if (rc == 0) {
    struct stat st;
    const uint32_t bits = stat(path, &st) == 0 ? (uint32_t)(st.st_mode & 07777) : (uint32_t)mode;
    emit(FSREC_MKDIR, 0, 0, bits, relative(path), NULL, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return rc;
}

int mkdir(const char* pathname, mode_t mode) { return do_mkdirat(AT_FDCWD, pathname, mode); }
int mkdirat(int dirfd, const char* pathname, mode_t mode) { return do_mkdirat(dirfd, pathname, mode); }

int fchmod(int fd, mode_t mode) {
  READY();
  pthread_mutex_lock(&lock);
  struct tracked* t = tracked(fd);
  const int rc = real_fchmod(fd, mode);
  const int saved = errno;
  if (t != NULL && rc == 0) emit(FSREC_CHMOD, t->ino, 0, (uint32_t)(mode & 07777), NULL, NULL, NULL, 0);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return rc;
}

int chmod(const char* pathname, mode_t mode) {
  READY();
  char path[PATH_MAX];
  if (!absolute(AT_FDCWD, pathname, path) || !recorded(path)) return real_chmod(pathname, mode);
  pthread_mutex_lock(&lock);
  const int rc = real_chmod(pathname, mode);
  const int saved = errno;
  struct stat st;
  if (rc == 0 && stat(path, &st) == 0) {
    emit(FSREC_CHMOD, (uint64_t)st.st_ino, 0, (uint32_t)(mode & 07777), relative(path), NULL, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return rc;
}
