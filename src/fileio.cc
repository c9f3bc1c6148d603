// File access for every reader and writer of the system: opening a file
// once and judging what was opened (a regular file, one link, whose), so that
// a name swapped under a run, a symlink or a FIFO planted at it, or a file of
// an untrusted owner is refused rather than followed; the mode and group a
// file made in a shared directory gets; reading line pieces from a
// descriptor with one fixed buffer; and buffered output whose every error is
// kept until the writer asks. Nothing is allocated, and nothing is thrown.
#include "fileio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "sat_func.h"

namespace {

// A regular file opened with O_NONBLOCK (so that a FIFO swapped in is never
// waited on) is read and written as any other: the flag changes nothing for
// it, except where its mode turns on mandatory locking (set-group-ID without
// group execute), on the systems that have that. Only there is it cleared.
void blocking_again(int fd, const struct stat& sb) {
  if ((sb.st_mode & (S_ISGID | S_IXGRP)) == S_ISGID)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

}  // namespace

int open_regular(const char* path, int flags, mode_t mode) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat sb;
  // A look that fails keeps its own cause (EOVERFLOW, say): only what is
  // there and not a regular file is told as such (errno 0).
  const int err = fstat(fd, &sb) != 0 ? errno : S_ISREG(sb.st_mode) ? -1 : 0;
  if (err >= 0) {
    close(fd);
    errno = err;
    return -1;
  }
  blocking_again(fd, sb);
  return fd;
}

const dirent* next_dirent(DIR* d, int& err) {
  errno = 0;
  const dirent* e = readdir(d);
  if (!e && errno) err = errno;
  return e;
}

void (*open_own_looked)(const char* path) = nullptr;

int open_own(const char* path, mode_t mode, bool& odd, bool cut, bool* made) {
  odd = false;
  if (made) *made = false;
  for (int tries = 0; tries < 3; ++tries) {
    struct stat sb;
    // Looked at first, so that a device or FIFO is never even opened.
    const int looked = lstat(path, &sb), look_err = errno;
    if (open_own_looked) open_own_looked(path);
    if (looked == 0) {
      if (!S_ISREG(sb.st_mode) || sb.st_nlink != 1) {
        odd = true;
        return -1;
      }
      if (sb.st_uid == self_euid() && (sb.st_mode & 07777) == (mode & 07777)) {
        // Only this user could have opened it to write: kept.
        const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat now;
        if (fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == sb.st_dev &&
            now.st_ino == sb.st_ino && now.st_nlink == 1 &&
            (!cut || ftruncate(fd, 0) == 0)) {
          blocking_again(fd, now);
          return fd;
        }
        if (fd >= 0) close(fd);
        if (fd < 0 && errno == ELOOP) {  // a symlink put there since the look
          odd = true;
          return -1;
        }
      }
      // Anyone else may hold it open: it goes, and the file is made anew.
      if (unlink(path) != 0 && errno != ENOENT) return -1;
    } else if (look_err != ENOENT) {
      errno = look_err;
      return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // put there since the look: look again
      return -1;
    }
    if ((mode & 07777) != 0600 && fchmod(fd, mode & 07777) != 0) {
      const int err = errno;
      close(fd);
      unlink(path);
      errno = err;
      return -1;
    }
    // Made here with mode 0600 or mode: the flag changes nothing for it,
    // unless mode asks for set-group-ID.
    if (mode & S_ISGID) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (made) *made = true;
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

namespace {

// What self_euid and self_pid asked; -1 until then, and again in the child of
// a fork (which may be given another user before it asks).
struct self_ids {
  long euid = -1, pid = -1;
  uid_t station = uid_t(-1);
  self_ids() {
    pthread_atfork(nullptr, nullptr, [] { self().euid = self().pid = -1; });
  }
  static self_ids& self() {
    static self_ids ids;
    return ids;
  }
};

}  // namespace

uid_t self_euid() {
  self_ids& s = self_ids::self();
  if (s.euid < 0) s.euid = long(geteuid());
  return uid_t(s.euid);
}

void forget_self() { self_ids::self().euid = -1; }

void set_station_owner(uid_t owner) { self_ids::self().station = owner; }

long self_pid() {
  self_ids& s = self_ids::self();
  if (s.pid < 0) s.pid = long(getpid());
  return s.pid;
}

bool trusted_owner(uid_t owner, uid_t dir_owner, uid_t also) {
  const uid_t station = self_ids::self().station;
  return owner == self_euid() || owner == 0 || (station != uid_t(-1) && owner == station) ||
         (dir_owner != uid_t(-1) && owner == dir_owner) ||
         (also != uid_t(-1) && owner == also);
}

uid_t dir_owner(const char* path) {
  char dir[96];
  struct stat db;
  if (!dir_of(dir, path) || stat(dir, &db) != 0) return uid_t(-1);
  return db.st_uid;
}

bool symlink_trusted(const char* path, int fd) {
  struct stat lb, sb, fb;
  if (lstat(path, &lb) != 0) return true;
  if (S_ISLNK(lb.st_mode) && !trusted_owner(lb.st_uid, dir_owner(path))) return false;
  if (fd < 0) return true;
  return fstat(fd, &fb) != 0 || stat(path, &sb) != 0 ||
         (sb.st_dev == fb.st_dev && sb.st_ino == fb.st_ino);
}

int open_guarded(const char* path, int flags, mode_t mode, const guard& g,
                 const char** why, bool* made, struct stat* opened) {
  const char* said = nullptr;
  if (!why) why = &said;
  *why = nullptr;
  if (made) *made = false;
  // The directory's owner, looked up only when an owner is neither this
  // user nor root.
  auto trusted = [&](uid_t owner, uid_t also) {
    return owner == self_euid() || owner == 0 || trusted_owner(owner, dir_owner(path), also);
  };
  auto refuse = [&](const char* how) {
    *why = how;
    errno = 0;
    return -1;
  };
  struct stat lb;
  bool via_link = false, was = true;
  if (lstat(path, &lb) == 0) {
    if (S_ISLNK(lb.st_mode)) {
      if (!g.symlink_ok) return refuse("is a symlink");
      if (!trusted(lb.st_uid, uid_t(-1))) return refuse("is a symlink of another user");
      via_link = true;
      struct stat tb;
      if (stat(path, &tb) == 0 && !S_ISREG(tb.st_mode))
        return refuse("is not a regular file");
      if (stat(path, &tb) != 0 && errno == ENOENT) was = false;
    } else if (S_ISDIR(lb.st_mode)) {
      errno = EISDIR;  // as opening it to write would say
      return -1;
    } else if (!S_ISREG(lb.st_mode)) {
      return refuse("is not a regular file");
    }
  } else if (errno != ENOENT) {
    return -1;
  } else {
    was = false;
  }
  const int fd =
      open(path, flags | O_NONBLOCK | O_CLOEXEC | (via_link ? 0 : O_NOFOLLOW), mode);
  if (fd < 0) return errno == ELOOP ? refuse("is a symlink") : -1;
  struct stat sb, again;
  const char* bad = nullptr;
  if (fstat(fd, &sb) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(sb.st_mode))
    bad = "is not a regular file";
  else if (sb.st_nlink != 1)
    bad = "has more than one link";
  else if (!g.any_owner && !trusted(sb.st_uid, g.also))
    bad = "belongs to another user";
  else if (via_link && (lstat(path, &again) != 0 || again.st_ino != lb.st_ino ||
                        again.st_dev != lb.st_dev))
    bad = "is a symlink";  // swapped since the look
  if (bad) {
    close(fd);
    return refuse(bad);
  }
  if (made) *made = !was && sb.st_size == 0;
  if (opened) *opened = sb;
  blocking_again(fd, sb);
  return fd;
}

bool hand_over(int fd, const char* path, mode_t own, mode_t group) {
  char dir[96];
  struct stat db, sb;
  if (!dir_of(dir, path) || stat(dir, &db) != 0 || fstat(fd, &sb) != 0) return false;
  // The directory's group, where that may write there, so that every account
  // of it can use the file; a group this account is not of stays the file's.
  if ((db.st_mode & S_IWGRP) && sb.st_gid != db.st_gid && fchown(fd, uid_t(-1), db.st_gid) != 0 &&
      errno != EPERM)
    return false;
  const mode_t mode = db.st_mode & S_IWGRP ? own | group : own;
  return (sb.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

mode_t shared_mode(const char* path, mode_t own, mode_t group) {
  char dir[96];
  struct stat db;
  return dir_of(dir, path) && stat(dir, &db) == 0 && (db.st_mode & S_IWGRP) ? own | group
                                                                             : own;
}

bool cut_to(int fd, int64_t n) {
  struct stat sb;
  if (fstat(fd, &sb) != 0) return false;
  return sb.st_size <= n || ftruncate(fd, off_t(n)) == 0;
}

namespace {

// Moves the unread bytes to the front of the buffer and reads until at least
// one whole piece is there or the file has ended. False on a read error.
bool refill(piece_reader& r) {
  const size_t left = r.len - r.pos;
  std::memmove(r.buf, r.buf + r.pos, left);
  r.pos = 0;
  r.len = left;
  while (r.len < 255 && !r.eof) {
    ssize_t n = read(r.fd, r.buf + r.len, sizeof r.buf - r.len);
    if (n > 0) {
      r.len += size_t(n);
    } else if (n == 0) {
      r.eof = true;
    } else if (errno != EINTR) {
      r.error = true;
      r.err = errno;
      return false;
    }
  }
  return true;
}

// Length of the next piece, which then starts at r.buf + r.pos; 0 at end of
// file or on a read error.
size_t piece_length(piece_reader& r) {
  if (r.error) return 0;
  for (bool filled = false;; filled = true) {
    const char* from = r.buf + r.pos;
    const size_t avail = r.len - r.pos;
    const size_t scan = avail < 255 ? avail : 255;
    if (const void* lf = std::memchr(from, '\n', scan))
      return size_t(static_cast<const char*>(lf) - from) + 1;
    if (avail >= 255 || filled) return scan;
    if (!refill(r)) return 0;
  }
}

void take(piece_reader& r, size_t to) {
  if (to > r.pos) r.mid = r.buf[to - 1] != '\n';
  r.offset += int64_t(to - r.pos);
  r.pos = to;
}

}  // namespace

size_t next_piece(piece_reader& r, char (&line)[256]) {
  const size_t n = piece_length(r);
  std::memcpy(line, r.buf + r.pos, n);
  // Only the bytes after the piece: a fixed-size fill of the whole line
  // becomes a slow string instruction.
  std::memset(line + n, 0, sizeof line - n);
  r.cont = r.mid;
  take(r, r.pos + n);
  return n;
}

// One look for the text's end finds the piece's end too when, as nearly
// always, the first byte that ends the text is the line feed.
size_t next_text(piece_reader& r, std::string_view& text) {
  text = std::string_view();
  if (r.error || (r.len - r.pos < 255 && !r.eof && !refill(r))) return 0;
  const char* p = r.buf + r.pos;
  const size_t avail = r.len - r.pos, scan = avail < 255 ? avail : 255;
  const size_t end = text_length(p, scan);
  size_t n = end + 1;
  if (end == scan || p[end] != '\n') {
    const void* lf = std::memchr(p + end, '\n', scan - end);
    n = lf ? size_t(static_cast<const char*>(lf) - p) + 1 : scan;
  }
  text = std::string_view(p, end);
  r.cont = r.mid;
  take(r, r.pos + n);
  return n;
}

bool to_line_end(piece_reader& r) {
  while (r.mid && !r.error) {
    const char* from = r.buf + r.pos;
    if (const void* lf = std::memchr(from, '\n', r.len - r.pos)) {
      take(r, size_t(static_cast<const char*>(lf) - r.buf) + 1);
      break;
    }
    take(r, r.len);
    r.mid = true;  // nothing taken may still be the line's middle
    if (r.eof || !refill(r)) break;
  }
  return !r.error;
}

// Rather than splitting every line, this looks only at the bytes equal to
// a[0] and asks whether a physical line starts there.
bool skip_past(piece_reader& r, const char* a, const char* b) {
  assert(a[0] == b[0]);
  while (!r.error) {
    const char* buf = r.buf;
    size_t from = r.pos;
    bool short_tail = false;
    for (;;) {
      const void* hit = std::memchr(buf + from, a[0], r.len - from);
      if (!hit) break;
      const size_t at = size_t(static_cast<const char*>(hit) - buf);
      const bool line_start = at == r.pos ? !r.mid : buf[at - 1] == '\n';
      if (line_start) {
        const char* p = buf + at;
        if (at + 3 > r.len && !r.eof) {
          // With fewer than three bytes left the line stays for a refill.
          take(r, at);
          short_tail = true;
          break;
        }
        if (at + 3 <= r.len && ((p[1] == a[1] && p[2] == a[2]) ||
                                (p[1] == b[1] && p[2] == b[2]))) {
          take(r, at);
          const size_t n = piece_length(r);  // may move the buffer
          r.cont = false;
          take(r, r.pos + n);
          return true;
        }
      }
      from = at + 1;
    }
    if (!short_tail) {
      if (r.eof) {
        take(r, r.len);
        return false;
      }
      take(r, r.len);  // every line start before the end has been looked at
    }
    if (!refill(r)) break;
  }
  return false;
}

namespace {

void failed(out_stream& out) {
  out.error = true;
  out.err = errno;
}

}  // namespace

bool write_all(int fd, const char* p, size_t n, int64_t* written) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;  // a write of nothing says no more
      return false;
    }
    if (written) *written += w;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool flush(out_stream& out) {
  if (!out.error && out.len > 0 &&
      !write_all(out.fd, out.buf, out.len, &out.written))
    failed(out);
  out.len = 0;
  return !out.error;
}

// The buffer is filled to its end before it is written, so that every write
// but the last is of the buffer's size: from a file offset that is a multiple
// of it (a work file's start, or where put_fd lines the writes up) every write
// then begins and ends on such a multiple, which the page cache takes in large
// pieces (a file written at offsets out of line takes a quarter longer to
// write, on ext4).
void put_slow(out_stream& out, const char* p, size_t n) {
  while (!out.error && n > sizeof out.buf - out.len) {
    if (out.len == 0) {
      const size_t whole = n - n % sizeof out.buf;  // straight from p
      if (!write_all(out.fd, p, whole, &out.written)) failed(out);
      p += whole;
      n -= whole;
      continue;
    }
    const size_t room = sizeof out.buf - out.len;
    std::memcpy(out.buf + out.len, p, room);
    out.len += room;
    p += room;
    n -= room;
    flush(out);
  }
  if (out.error) return;
  std::memcpy(out.buf + out.len, p, n);
  out.len += n;
}

void put(out_stream& out, const char* s) { put(out, s, std::strlen(s)); }

namespace {

// Where a copy that fills the buffer makes its first write end: on a multiple
// of kLineUp in the file, so that the writes after it, of the buffer's size,
// stay in line with the file. Returns how many of the buffered bytes lie past
// the last such multiple (they stay for the next write); 0 where the file's
// offset cannot be had.
constexpr size_t kLineUp = 64 << 10;
static_assert(sizeof(out_stream::buf) % kLineUp == 0, "the buffer keeps the writes in line");

size_t past_line(const out_stream& out) {
  struct stat sb;
  const int flags = fcntl(out.fd, F_GETFL);
  if (flags < 0 || fstat(out.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return 0;
  const off_t at = flags & O_APPEND ? sb.st_size : lseek(out.fd, 0, SEEK_CUR);
  return at < 0 ? 0 : size_t((at + off_t(out.len)) % off_t(kLineUp));
}

}  // namespace

bool put_fd(out_stream& out, int fd) {
  for (bool first = true;;) {
    if (out.len == sizeof out.buf) {
      const size_t keep = first && !out.error ? past_line(out) : 0;
      first = false;
      if (keep == 0) {
        flush(out);
      } else if (!write_all(out.fd, out.buf, out.len - keep, &out.written)) {
        failed(out);
        out.len = 0;
      } else {
        std::memmove(out.buf, out.buf + out.len - keep, keep);
        out.len = keep;
      }
    }
    ssize_t n = read(fd, out.buf + out.len, sizeof out.buf - out.len);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a failed write nothing more may reach the file; keep reading to
    // the end so a read error is still told apart.
    if (out.error)
      out.len = 0;
    else
      out.len += size_t(n);
  }
}

bool put_range(out_stream& out, int fd, off_t from, off_t to) {
  while (from < to) {
    if (out.len == sizeof out.buf) flush(out);
    const size_t room = sizeof out.buf - out.len;
    const size_t want = size_t(to - from) < room ? size_t(to - from) : room;
    const ssize_t n = pread(fd, out.buf + out.len, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    // After a failed write nothing more may reach the file.
    if (out.error)
      out.len = 0;
    else
      out.len += size_t(n);
    from += n;
  }
  return true;
}

bool dir_of(char (&dir)[96], const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    std::strcpy(dir, ".");
    return true;
  }
  const size_t n = slash == path ? 1 : size_t(slash - path);
  if (n >= sizeof dir) {
    dir[0] = '\0';
    return false;
  }
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  return true;
}

namespace {

uint32_t bytes_sum(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 16777619u;
  return h;
}

// Bytes [from, to) of fd, at most 512, into buf: false when they cannot all
// be read.
bool read_span(int fd, int64_t from, int64_t to, char (&buf)[512]) {
  if (from < 0 || to <= from || to - from > int64_t(sizeof buf)) return false;
  const size_t n = size_t(to - from);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, buf + got, n - got, off_t(from) + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace

void take_birth(int fd, file_id& id) {
  id.birth = false;
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    id.birth = true;
    id.birth_s = int64_t(sx.stx_btime.tv_sec);
    id.birth_ns = int64_t(sx.stx_btime.tv_nsec);
  }
}

void take_sum(int fd, int64_t to, file_id& id) {
  char buf[512];
  const int64_t from = to > int64_t(sizeof buf) ? to - int64_t(sizeof buf) : 0;
  id.from = -1;
  if (fd < 0 || !read_span(fd, from, to, buf)) return;
  id.from = from;
  id.to = to;
  id.sum = bytes_sum(buf, size_t(to - from));
}

bool same_file(int fd, const file_id& id) {
  if (id.birth) {
    file_id now;
    take_birth(fd, now);
    if (now.birth && (now.birth_s != id.birth_s || now.birth_ns != id.birth_ns)) return false;
  }
  if (id.from < 0) return true;
  // A file too short for those bytes is another; one that cannot be read
  // now is taken as the same (its reading will fail, and say so).
  struct stat sb;
  if (fstat(fd, &sb) == 0 && int64_t(sb.st_size) < id.to) return false;
  char buf[512];
  if (!read_span(fd, id.from, id.to, buf)) return true;
  return bytes_sum(buf, size_t(id.to - id.from)) == id.sum;
}
