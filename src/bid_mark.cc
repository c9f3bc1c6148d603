#include "bid_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace {

// The mark beside the name name: "<name>.bid".
bool mark_beside(char (&mark)[96], const char* name) {
  const size_t n = std::strlen(name);
  // Room for the mark's own ".new" beside it, as older versions made it.
  if (n == 0 || n + 8 >= sizeof mark) return false;
  std::memcpy(mark, name, n);
  std::memcpy(mark + n, ".bid", 5);
  return true;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The file mail_in reaches through its links, whether or not it is there: the
// real path of its directory and its name, symlinks at the name followed
// (also one whose file the BBS deleted). False when that cannot be known.
bool real_place(std::string& out, const char* mail_in) {
  std::string at = mail_in;
  for (int hops = 0; hops < 16; ++hops) {
    struct stat sb;
    if (lstat(at.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) break;
    char to[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
    if (n <= 0) return false;
    to[n] = '\0';
    const size_t slash = at.rfind('/');
    at = to[0] == '/' || slash == std::string::npos ? std::string(to)
                                                     : at.substr(0, slash + 1) + to;
  }
  const size_t slash = at.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return false;
  out = real;
  if (out.back() != '/') out += '/';
  out += base_name(at.c_str());
  return true;
}

}  // namespace

bool mark_path(char (&mark)[96], const char* mail_in) {
  if (!mark_beside(mark, mail_in)) return false;
  std::string real, own;
  char dir[96];
  // Where the name is the file's own place, the name as the configuration
  // gives it.
  if (!real_place(real, mail_in) || !dir_of(dir, mail_in)) return true;
  char dir_real[PATH_MAX];
  if (realpath(dir, dir_real)) {
    own = dir_real;
    if (own.back() != '/') own += '/';
    own += base_name(mail_in);
    if (own == real) return true;
  }
  char moved[96];
  if (mark_beside(moved, real.c_str())) std::memcpy(mark, moved, sizeof mark);
  return true;
}

int read_marks(const char* path, const char* mail_in, bid_mark& m) {
  const int state = read_mark(path, mail_in, m);
  char old[96];  // beside the configuration's name, where older versions kept it
  bid_mark o;
  if (state == MARK_UNREADABLE || state == MARK_VOID || !mark_beside(old, mail_in) ||
      std::strcmp(old, path) == 0 || read_mark(old, mail_in, o) != MARK_FOUND)
    return state;
  if (state == MARK_NONE || o.value > m.value) m = o;
  return MARK_FOUND;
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
