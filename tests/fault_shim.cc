// A fault injector for the program under test, loaded with LD_PRELOAD. It
// counts the program's file operations and, at the one numbered
// ORVEX_FAULT_AT (from 1), does what ORVEX_FAULT_MODE says:
//   fail   the call fails with EIO, once (close closes, then says EIO)
//   kill   the process is killed with SIGKILL before the call
//   torn   a write writes half its bytes, then the process is killed
//   short  a write writes half its bytes and returns that count
// (torn and short act as kill and fail on calls that write nothing). With
// ORVEX_FAULT_LOG set, the name of every call counted is written there, one
// a line, when the process exits. With ORVEX_NO_LINKS set every link fails
// with EPERM, as on a file system without hard links. With ORVEX_SYNC_LOG
// set, every write, sync, link, rename and unlink is written there as the
// process exits, one a line: the call and the last part of the file's name
// ("fdatasync mail.lck"). Writes to standard output (the record of
// --verbose, which the tests read) are neither counted nor failed. With
// ORVEX_OPS_LOG set, every change to a file
// (made, written, cut, synced, linked, renamed, removed) is written there as
// the process exits, one a line with the inode it is about and names
// relative to the working directory, and the bytes written to
// "<ORVEX_OPS_LOG>.data", so that a test can build what a power loss after
// any of them could leave on the disk:
//   C <ino> <name>      a file made at name (name "" for an unnamed one)
//   W <ino> <at> <n>    n bytes written at offset at (the next n of .data)
//   T <ino> <n>         cut to n bytes
//   S <ino>             synced (<ino> 0: a directory)
//   L <ino> <name>      linked to name
//   R <ino> <from> <to> renamed
//   U <ino> <name>      removed
// With ORVEX_NO_BIRTH set, statx tells no birth time, as on a file system
// that keeps none.
//
// It is built with the C library's plain names (no 64-bit offset or time
// names), so that open and open64, pread and pread64 ... are each a function
// of their own here, whichever of them the program under test calls: where
// off_t is 32 bits the program calls the 64-bit ones.
#if defined(_FILE_OFFSET_BITS) || defined(_TIME_BITS)
#error "the fault shim is built without _FILE_OFFSET_BITS and _TIME_BITS"
#endif
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { NONE, FAIL, KILL, TORN, SHORT };

long g_at = 0, g_calls = 0;
int g_mode = NONE;
bool g_ready = false, g_no_links = false;
const char* g_log = nullptr;
const char* g_sync_log = nullptr;
char g_sync_text[1 << 20];
size_t g_sync_len = 0;
constexpr long kLogMost = 200000;
const char* g_names[kLogMost];
const char* g_ops_log = nullptr;
bool g_no_birth = false;
char g_ops_text[1 << 20];
size_t g_ops_len = 0;
char g_ops_data[1 << 23];
size_t g_ops_data_len = 0;
char g_cwd[512];

void init() {
  if (g_ready) return;
  g_ready = true;
  const char* at = getenv("ORVEX_FAULT_AT");
  const char* mode = getenv("ORVEX_FAULT_MODE");
  g_at = at ? atol(at) : 0;
  if (mode && strcmp(mode, "fail") == 0) g_mode = FAIL;
  if (mode && strcmp(mode, "kill") == 0) g_mode = KILL;
  if (mode && strcmp(mode, "torn") == 0) g_mode = TORN;
  if (mode && strcmp(mode, "short") == 0) g_mode = SHORT;
  g_log = getenv("ORVEX_FAULT_LOG");
  g_no_links = getenv("ORVEX_NO_LINKS") != nullptr;
  g_sync_log = getenv("ORVEX_SYNC_LOG");
  g_ops_log = getenv("ORVEX_OPS_LOG");
  g_no_birth = getenv("ORVEX_NO_BIRTH") != nullptr;
  if (g_ops_log && !getcwd(g_cwd, sizeof g_cwd)) g_ops_log = nullptr;
}

// For ORVEX_OPS_LOG: path relative to the working directory.
const char* relative(const char* path) {
  const size_t n = strlen(g_cwd);
  if (path && strncmp(path, g_cwd, n) == 0 && path[n] == '/') return path + n + 1;
  return path ? path : "";
}
void note_op(const char* fmt, ...) {
  if (!g_ops_log) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(g_ops_text + g_ops_len, sizeof g_ops_text - g_ops_len, fmt, ap);
  va_end(ap);
  if (n > 0 && g_ops_len + size_t(n) < sizeof g_ops_text) g_ops_len += size_t(n);
}
// The inode of a regular file open at fd, 0 for anything else.
unsigned long long ino_of(int fd) {
  struct stat64 sb;
  return fstat64(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? (unsigned long long)sb.st_ino : 0;
}
unsigned long long ino_at(const char* path) {
  struct stat64 sb;
  return lstat64(path, &sb) == 0 ? (unsigned long long)sb.st_ino : 0;
}
// A write of n bytes of buf made at at, or (at -1) ending at fd's offset.
void note_write(int fd, const void* buf, ssize_t n, long long at) {
  if (!g_ops_log || n <= 0) return;
  const unsigned long long ino = ino_of(fd);
  if (!ino || g_ops_data_len + size_t(n) > sizeof g_ops_data) return;
  if (at < 0) at = (long long)lseek64(fd, 0, SEEK_CUR) - n;
  memcpy(g_ops_data + g_ops_data_len, buf, size_t(n));
  g_ops_data_len += size_t(n);
  note_op("W %llu %lld %lld\n", ino, at, (long long)n);
}
// An open that may have made a file: noted when it did.
int note_open(const char* path, int flags, bool was_there, int fd) {
  if (g_ops_log && fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE)
    note_op("C %llu \n", ino_of(fd));
  else if (g_ops_log && fd >= 0 && (flags & O_CREAT) && !was_there)
    note_op("C %llu %s\n", ino_of(fd), relative(path));
  return fd;
}

// For ORVEX_SYNC_LOG: call, and the last part of path (or of the name of the
// file open as fd).
void note_file(const char* call, int fd, const char* path = nullptr) {
  if (!g_sync_log) return;
  char link[64], name[512];
  if (!path) {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    name[n > 0 ? n : 0] = 0;
    path = name;
  }
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const int n = snprintf(g_sync_text + g_sync_len, sizeof g_sync_text - g_sync_len, "%s %s\n",
                         call, base);
  if (n > 0 && g_sync_len + size_t(n) < sizeof g_sync_text) g_sync_len += size_t(n);
}

// The next definition of name: the C library's.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Counts a call; returns the mode that applies to it (NONE for most).
int count(const char* name, bool writes) {
  init();
  ++g_calls;
  if (g_calls <= kLogMost) g_names[g_calls - 1] = name;
  if (g_calls != g_at) return NONE;
  int m = g_mode;
  if (!writes && m == TORN) m = KILL;
  if (!writes && m == SHORT) m = FAIL;
  if (m == KILL) kill(getpid(), SIGKILL);
  return m;
}

// The logs are opened as the program starts: a run started as root becomes
// another account, which may not make files where the test keeps them.
int g_log_fd = -1, g_sync_log_fd = -1, g_ops_fd = -1, g_ops_data_fd = -1;

__attribute__((constructor)) void open_logs() {
  init();
  auto open_ = real<int (*)(const char*, int, ...)>("open");
  if (g_sync_log) g_sync_log_fd = open_(g_sync_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_log) g_log_fd = open_(g_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_ops_log) {
    char data[600];
    snprintf(data, sizeof data, "%s.data", g_ops_log);
    g_ops_fd = open_(g_ops_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    g_ops_data_fd = open_(data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
}

__attribute__((destructor)) void write_log() {
  auto write_ = real<ssize_t (*)(int, const void*, size_t)>("write");
  auto close_ = real<int (*)(int)>("close");
  if (g_sync_log_fd >= 0) {
    (void)!write_(g_sync_log_fd, g_sync_text, g_sync_len);
    close_(g_sync_log_fd);
  }
  if (g_ops_fd >= 0 && g_ops_data_fd >= 0) {
    (void)!write_(g_ops_fd, g_ops_text, g_ops_len);
    for (size_t at = 0; at < g_ops_data_len;) {
      const ssize_t n = write_(g_ops_data_fd, g_ops_data + at, g_ops_data_len - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close_(g_ops_fd);
    close_(g_ops_data_fd);
  }
  const int fd = g_log_fd;
  if (fd < 0) return;
  for (long i = 0; i < g_calls && i < kLogMost; ++i) {
    char line[64];
    int n = snprintf(line, sizeof line, "%s\n", g_names[i]);
    if (write_(fd, line, size_t(n)) != n) break;
  }
  close_(fd);
}

int fail() {
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" {

#define OPEN_LIKE(name, ...)                                        \
  mode_t mode = 0;                                                  \
  if (flags & (O_CREAT | O_TMPFILE)) {                              \
    va_list ap;                                                     \
    va_start(ap, flags);                                            \
    mode = mode_t(va_arg(ap, int));                                 \
    va_end(ap);                                                     \
  }                                                                 \
  if (count(#name, false) == FAIL) return fail();                   \
  const bool was_there = g_ops_log && access(path, F_OK) == 0;      \
  return note_open(path, flags, was_there, real<int (*)(__VA_ARGS__, int, ...)>(#name)

int open(const char* path, int flags, ...) {
  OPEN_LIKE(open, const char*)(path, flags, mode));
}
int open64(const char* path, int flags, ...) {
  OPEN_LIKE(open64, const char*)(path, flags, mode));
}
int openat(int dir, const char* path, int flags, ...) {
  OPEN_LIKE(openat, int, const char*)(dir, path, flags, mode));
}
int openat64(int dir, const char* path, int flags, ...) {
  OPEN_LIKE(openat64, int, const char*)(dir, path, flags, mode));
}

ssize_t read(int fd, void* buf, size_t n) {
  if (count("read", false) == FAIL) return fail();
  return real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  if (count("pread", false) == FAIL) return fail();
  return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  if (count("pread64", false) == FAIL) return fail();
  return real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buf, n, at);
}

#define WRITE_LIKE(name, call_half, call_all, at)                  \
  const int m = count(#name, true);                                \
  note_file(#name, fd);                                            \
  if (m == FAIL) return fail();                                    \
  if (m == TORN || m == SHORT) {                                   \
    ssize_t r = call_half;                                         \
    if (m == TORN) kill(getpid(), SIGKILL);                        \
    return r;                                                      \
  }                                                                \
  const ssize_t all = call_all;                                    \
  note_write(fd, buf, all, at);                                    \
  return all

ssize_t write(int fd, const void* buf, size_t n) {
  auto f = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == 1) return f(fd, buf, n);
  WRITE_LIKE(write, f(fd, buf, n / 2), f(fd, buf, n), -1);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  WRITE_LIKE(pwrite, f(fd, buf, n / 2, at), f(fd, buf, n, at), at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  auto f = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  WRITE_LIKE(pwrite64, f(fd, buf, n / 2, at), f(fd, buf, n, at), at);
}

int fsync(int fd) {
  if (count("fsync", false) == FAIL) return fail();
  note_file("fsync", fd);
  const int r = real<int (*)(int)>("fsync")(fd);
  if (r == 0) note_op("S %llu\n", ino_of(fd));
  return r;
}
int fdatasync(int fd) {
  if (count("fdatasync", false) == FAIL) return fail();
  note_file("fdatasync", fd);
  const int r = real<int (*)(int)>("fdatasync")(fd);
  if (r == 0) note_op("S %llu\n", ino_of(fd));
  return r;
}
int rename(const char* a, const char* b) {
  if (count("rename", false) == FAIL) return fail();
  note_file("rename", -1, b);
  const int r = real<int (*)(const char*, const char*)>("rename")(a, b);
  if (r == 0) note_op("R %llu %s %s\n", ino_at(b), relative(a), relative(b));
  return r;
}
int renameat(int da, const char* a, int db, const char* b) {
  if (count("renameat", false) == FAIL) return fail();
  return real<int (*)(int, const char*, int, const char*)>("renameat")(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  if (count("renameat2", false) == FAIL) return fail();
  const int r = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
      da, a, db, b, flags);
  if (r == 0) note_op("R %llu %s %s\n", ino_at(b), relative(a), relative(b));
  return r;
}
int link(const char* a, const char* b) {
  if (count("link", false) == FAIL) return fail();
  note_file("link", -1, b);
  if (g_no_links) {
    errno = EPERM;
    return -1;
  }
  const int r = real<int (*)(const char*, const char*)>("link")(a, b);
  if (r == 0) note_op("L %llu %s\n", ino_at(b), relative(b));
  return r;
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  if (count("linkat", false) == FAIL) return fail();
  if (g_no_links) {
    errno = EPERM;
    return -1;
  }
  const int r =
      real<int (*)(int, const char*, int, const char*, int)>("linkat")(da, a, db, b, flags);
  if (r == 0) note_op("L %llu %s\n", ino_at(b), relative(b));
  return r;
}
int unlink(const char* path) {
  if (count("unlink", false) == FAIL) return fail();
  note_file("unlink", -1, path);
  const unsigned long long ino = g_ops_log ? ino_at(path) : 0;
  const int r = real<int (*)(const char*)>("unlink")(path);
  if (r == 0) note_op("U %llu %s\n", ino, relative(path));
  return r;
}
int unlinkat(int dir, const char* path, int flags) {
  if (count("unlinkat", false) == FAIL) return fail();
  return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int ftruncate(int fd, off_t n) {
  if (count("ftruncate", false) == FAIL) return fail();
  const int r = real<int (*)(int, off_t)>("ftruncate")(fd, n);
  if (r == 0) note_op("T %llu %lld\n", ino_of(fd), (long long)n);
  return r;
}
int ftruncate64(int fd, off64_t n) {
  if (count("ftruncate64", false) == FAIL) return fail();
  const int r = real<int (*)(int, off64_t)>("ftruncate64")(fd, n);
  if (r == 0) note_op("T %llu %lld\n", ino_of(fd), (long long)n);
  return r;
}
int close(int fd) {
  const int m = count("close", false);
  int r = real<int (*)(int)>("close")(fd);
  return m == FAIL ? fail() : r;
}
int flock(int fd, int op) {
  if (count("flock", false) == FAIL) return fail();
  return real<int (*)(int, int)>("flock")(fd, op);
}
int fchmod(int fd, mode_t mode) {
  if (count("fchmod", false) == FAIL) return fail();
  return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}
int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* sx) {
  init();
  const int r = real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx")(
      dir, path, flags, mask, sx);
  if (r == 0 && g_no_birth) sx->stx_mask &= ~unsigned(STATX_BTIME);
  return r;
}
int fchown(int fd, uid_t u, gid_t g) {
  if (count("fchown", false) == FAIL) return fail();
  return real<int (*)(int, uid_t, gid_t)>("fchown")(fd, u, g);
}

}  // extern "C"
