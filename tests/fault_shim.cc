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
// --verbose, which the tests read) are neither counted nor failed.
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
int g_log_fd = -1, g_sync_log_fd = -1;

__attribute__((constructor)) void open_logs() {
  init();
  auto open_ = real<int (*)(const char*, int, ...)>("open");
  if (g_sync_log) g_sync_log_fd = open_(g_sync_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_log) g_log_fd = open_(g_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

__attribute__((destructor)) void write_log() {
  auto write_ = real<ssize_t (*)(int, const void*, size_t)>("write");
  auto close_ = real<int (*)(int)>("close");
  if (g_sync_log_fd >= 0) {
    (void)!write_(g_sync_log_fd, g_sync_text, g_sync_len);
    close_(g_sync_log_fd);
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
  return real<int (*)(__VA_ARGS__, int, ...)>(#name)

int open(const char* path, int flags, ...) {
  OPEN_LIKE(open, const char*)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  OPEN_LIKE(open64, const char*)(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  OPEN_LIKE(openat, int, const char*)(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  OPEN_LIKE(openat64, int, const char*)(dir, path, flags, mode);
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

#define WRITE_LIKE(name, call_half, call_all)                      \
  const int m = count(#name, true);                                \
  note_file(#name, fd);                                            \
  if (m == FAIL) return fail();                                    \
  if (m == TORN || m == SHORT) {                                   \
    ssize_t r = call_half;                                         \
    if (m == TORN) kill(getpid(), SIGKILL);                        \
    return r;                                                      \
  }                                                                \
  return call_all

ssize_t write(int fd, const void* buf, size_t n) {
  auto f = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == 1) return f(fd, buf, n);
  WRITE_LIKE(write, f(fd, buf, n / 2), f(fd, buf, n));
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  WRITE_LIKE(pwrite, f(fd, buf, n / 2, at), f(fd, buf, n, at));
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  auto f = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  WRITE_LIKE(pwrite64, f(fd, buf, n / 2, at), f(fd, buf, n, at));
}

int fsync(int fd) {
  if (count("fsync", false) == FAIL) return fail();
  note_file("fsync", fd);
  return real<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
  if (count("fdatasync", false) == FAIL) return fail();
  note_file("fdatasync", fd);
  return real<int (*)(int)>("fdatasync")(fd);
}
int rename(const char* a, const char* b) {
  if (count("rename", false) == FAIL) return fail();
  note_file("rename", -1, b);
  return real<int (*)(const char*, const char*)>("rename")(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
  if (count("renameat", false) == FAIL) return fail();
  return real<int (*)(int, const char*, int, const char*)>("renameat")(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  if (count("renameat2", false) == FAIL) return fail();
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(da, a, db, b,
                                                                                flags);
}
int link(const char* a, const char* b) {
  if (count("link", false) == FAIL) return fail();
  note_file("link", -1, b);
  if (g_no_links) {
    errno = EPERM;
    return -1;
  }
  return real<int (*)(const char*, const char*)>("link")(a, b);
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  if (count("linkat", false) == FAIL) return fail();
  if (g_no_links) {
    errno = EPERM;
    return -1;
  }
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(da, a, db, b, flags);
}
int unlink(const char* path) {
  if (count("unlink", false) == FAIL) return fail();
  note_file("unlink", -1, path);
  return real<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) {
  if (count("unlinkat", false) == FAIL) return fail();
  return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int ftruncate(int fd, off_t n) {
  if (count("ftruncate", false) == FAIL) return fail();
  return real<int (*)(int, off_t)>("ftruncate")(fd, n);
}
int ftruncate64(int fd, off64_t n) {
  if (count("ftruncate64", false) == FAIL) return fail();
  return real<int (*)(int, off64_t)>("ftruncate64")(fd, n);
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
int fchown(int fd, uid_t u, gid_t g) {
  if (count("fchown", false) == FAIL) return fail();
  return real<int (*)(int, uid_t, gid_t)>("fchown")(fd, u, g);
}

}  // extern "C"
