#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int open_regular(const char* path, int flags, mode_t mode) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

bool refill(piece_reader& r) {
  if (r.eof || r.error) return false;
  for (;;) {
    ssize_t n = read(r.fd, r.buf, sizeof r.buf);
    if (n > 0) {
      r.pos = 0;
      r.len = size_t(n);
      return true;
    }
    if (n == 0) {
      r.eof = true;
      return false;
    }
    if (errno != EINTR) {
      r.error = true;
      return false;
    }
  }
}

}  // namespace

size_t next_piece(piece_reader& r, char (&line)[256]) {
  std::memset(line, 0, sizeof line);
  size_t n = 0;
  while (n < 255) {
    if (r.pos == r.len && !refill(r)) break;
    size_t avail = r.len - r.pos;
    if (avail > 255 - n) avail = 255 - n;
    const char* from = r.buf + r.pos;
    const void* lf = std::memchr(from, '\n', avail);
    size_t take = lf ? size_t(static_cast<const char*>(lf) - from) + 1 : avail;
    std::memcpy(line + n, from, take);
    n += take;
    r.pos += take;
    r.offset += int64_t(take);
    if (lf) break;
  }
  if (r.error) {
    std::memset(line, 0, sizeof line);
    return 0;
  }
  return n;
}

bool write_all(int fd, const char* p, size_t n, int64_t* written) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    if (written) *written += w;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool flush(out_stream& out) {
  if (!out.error && out.len > 0 &&
      !write_all(out.fd, out.buf, out.len, &out.written))
    out.error = true;
  out.len = 0;
  return !out.error;
}

void put(out_stream& out, const char* p, size_t n) {
  if (out.error) return;
  if (out.len + n > sizeof out.buf) {
    if (!flush(out)) return;
    if (n >= sizeof out.buf) {
      if (!write_all(out.fd, p, n, &out.written)) out.error = true;
      return;
    }
  }
  std::memcpy(out.buf + out.len, p, n);
  out.len += n;
}

void put(out_stream& out, const char* s) { put(out, s, std::strlen(s)); }
