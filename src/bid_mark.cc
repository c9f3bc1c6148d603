#include "bid_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fileio.h"

namespace {

// A second count of 1 to 13 digits (no later second is meant); its digits
// are read no further than that, so the value never overflows.
bool number(const char*& p, const char* end, time_t& v) {
  const char* from = p;
  int64_t n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (p - from == 13) return false;
    n = n * 10 + (*p - '0');
  }
  v = time_t(n);
  return p > from;
}

// The owners whose mark is believed: the running user, root, the station's
// account, the owner of the directory the mark is in and the import file's
// owner.
bool mark_owner_trusted(const char* path, const char* mail_in, uid_t uid) {
  if (uid == self_euid() || uid == 0) return true;  // without looking further
  struct stat sb;
  return trusted_owner(uid, dir_owner(path),
                       stat(mail_in, &sb) == 0 ? sb.st_uid : uid_t(-1));
}

}  // namespace

bool mark_path(char (&mark)[96], const char* mail_in) {
  const size_t n = std::strlen(mail_in);
  // Room for the mark's own ".new" beside it.
  if (n == 0 || n + 8 >= sizeof mark) return false;
  std::memcpy(mark, mail_in, n);
  std::memcpy(mark + n, ".bid", 5);
  return true;
}

int format_mark(char (&text)[48], const bid_mark& m) {
  return std::snprintf(text, sizeof text, "%lld %lld\n", (long long)m.value,
                       (long long)m.at);
}

bool parse_mark(const char* text, size_t n, bid_mark& m) {
  const char* p = text;
  const char* end = text + n;
  bid_mark got;
  if (!number(p, end, got.value) || p == end || *p++ != ' ' ||
      !number(p, end, got.at) || p == end || *p++ != '\n' || p != end)
    return false;
  m = got;
  return true;
}

int read_mark(const char* path, const char* mail_in, bid_mark& m) {
  const int fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return MARK_NONE;
    // Not a regular file, or a symlink at the mark's name.
    if (errno == 0 || errno == ELOOP) return MARK_VOID;
    return MARK_UNREADABLE;
  }
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return MARK_UNREADABLE;
  }
  if (sb.st_nlink != 1 || !mark_owner_trusted(path, mail_in, sb.st_uid)) {
    close(fd);
    return MARK_VOID;
  }
  char text[64];
  size_t n = 0;
  for (;;) {
    const ssize_t got = read(fd, text + n, sizeof text - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return MARK_UNREADABLE;
    }
    n += size_t(got);
    if (got == 0 || n == sizeof text) break;
  }
  close(fd);
  return n < sizeof text && parse_mark(text, n, m) ? MARK_FOUND : MARK_VOID;
}

bool write_mark(const char* path, const char* mail_in, const bid_mark& m, std::string* fault) {
  char tmp[128], dir[96];
  std::snprintf(tmp, sizeof tmp, "%s.%ld.TMP", path, self_pid());
  if (fault) *fault = path;
  if (!dir_of(dir, path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // The import file's group and read permissions, so whoever may use the
  // import file may read the mark (the account that made it may write it;
  // nobody else need, as it is replaced by a rename); the directory's while
  // there is none.
  struct stat sb, db = {};
  const bool import_there = stat(mail_in, &sb) == 0;
  const mode_t mode = import_there ? ((sb.st_mode | 0600) & 0644) : 0644;
  const bool shared = stat(dir, &db) == 0 && (db.st_mode & S_IWGRP);
  if (!import_there) sb.st_gid = db.st_gid;
  bool odd = false;
  const int fd = open_own(tmp, 0600, odd);
  if (fault) *fault = tmp;
  if (fd < 0) {
    if (odd) errno = EEXIST;
    return false;
  }
  char text[48];
  const int n = format_mark(text, m);
  bool ok = true;
  // In a directory its group may write, that group where this account is of
  // it, so that every account of the group may read it.
  if (shared && fchown(fd, uid_t(-1), sb.st_gid) != 0 && errno != EPERM) ok = false;
  // Flocked while it is this process's, so that a sweep leaves it alone.
  ok = ok && flock(fd, LOCK_EX | LOCK_NB) == 0 && fchmod(fd, mode) == 0 &&
       write_all(fd, text, size_t(n)) && fdatasync(fd) == 0;
  int err = errno;
  // Renamed while still flocked.
  if (ok && rename(tmp, path) != 0) {
    ok = false;
    err = errno;
    if (fault) *fault = path;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp);
    errno = err;
    return false;
  }
  if (fault) *fault = dir;
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  ok = fsync(dfd) == 0;
  err = errno;
  close(dfd);
  errno = err;
  return ok;
}
