#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "sat_func.h"

int open_regular(const char* path, int flags, mode_t mode) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(fd);
    errno = 0;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_own(const char* path, mode_t mode, bool& odd) {
  odd = false;
  for (int tries = 0; tries < 3; ++tries) {
    struct stat sb;
    // Looked at first, so that a device or FIFO is never even opened.
    if (lstat(path, &sb) == 0) {
      if (!S_ISREG(sb.st_mode) || sb.st_nlink != 1) {
        odd = true;
        return -1;
      }
      if (sb.st_uid != geteuid()) {
        if (unlink(path) != 0 && errno != ENOENT) return -1;
        continue;
      }
    } else if (errno != ENOENT) {
      return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == ELOOP) {  // a symlink put there since the look
        odd = true;
        return -1;
      }
      if (errno == ENOENT) continue;
      return -1;
    }
    struct stat now;
    if (fstat(fd, &now) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (!S_ISREG(now.st_mode) || now.st_nlink != 1 || now.st_uid != geteuid()) {
      close(fd);
      if (!S_ISREG(now.st_mode) || now.st_nlink != 1) {
        odd = true;
        return -1;
      }
      continue;  // changed hands since the look: look again
    }
    if (ftruncate(fd, 0) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  errno = EAGAIN;
  return -1;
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
  take(r, r.pos + n);
  return n;
}

// Rather than splitting every line, this looks only at the bytes equal to
// a[0] and asks whether a piece starts there: at a line's start, or a
// multiple of 255 bytes into it. start, always a piece start, follows each
// look, so the search back for the line's start stays within its line.
bool skip_past(piece_reader& r, const char* a, const char* b) {
  assert(a[0] == b[0]);
  while (!r.error) {
    const char* buf = r.buf;
    size_t start = r.pos, from = r.pos;
    for (;;) {
      const void* hit = std::memchr(buf + from, a[0], r.len - from);
      const size_t at = hit ? size_t(static_cast<const char*>(hit) - buf) : r.len;
      size_t i = at;
      while (i > start && buf[i - 1] != '\n') --i;
      start = i + (at - i) / 255 * 255;
      if (!hit) break;
      if (at == start) {
        const char* p = buf + at;
        // With fewer than three bytes left the piece stays for a refill.
        if (at + 3 <= r.len && ((p[1] == a[1] && p[2] == a[2]) ||
                                (p[1] == b[1] && p[2] == b[2]))) {
          take(r, at);
          const size_t n = piece_length(r);  // may move the buffer
          take(r, r.pos + n);
          return true;
        }
      }
      from = at + 1;
    }
    if (r.eof) {
      take(r, r.len);
      return false;
    }
    take(r, start);  // every piece before start has been looked at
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

void put_slow(out_stream& out, const char* p, size_t n) {
  if (out.error) return;
  if (out.len + n > sizeof out.buf) {
    if (!flush(out)) return;
    if (n >= sizeof out.buf) {
      if (!write_all(out.fd, p, n, &out.written)) failed(out);
      return;
    }
  }
  std::memcpy(out.buf + out.len, p, n);
  out.len += n;
}

void put(out_stream& out, const char* s) { put(out, s, std::strlen(s)); }

bool put_fd(out_stream& out, int fd) {
  for (;;) {
    if (out.len == sizeof out.buf) flush(out);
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
