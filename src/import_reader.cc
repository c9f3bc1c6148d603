#include "import_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sat_func.h"

namespace {

// The BBS reads at most this many characters at a time.
constexpr size_t kBbsRead = 79;

bool control(char c) { return (unsigned char)c < 32 || c == 127; }

bool begins(const char* head, size_t n, char a, char b) {
  return n >= 3 && head[0] == '/' && chgucc(head[1]) == a && chgucc(head[2]) == b;
}

enum { BETWEEN, TITLE, BODY };

// One line as the BBS reads it: its first three characters, how many it has
// and whether one of them is Ctrl-Z.
int take_line(int state, const char* head, size_t n, bool ctrl_z) {
  switch (state) {
    case BETWEEN:
      return n >= 2 && head[0] == 'S' && (head[1] == ' ' || (n >= 3 && head[2] == ' '))
                 ? TITLE
                 : BETWEEN;
    case TITLE:
      return BODY;
    default:
      if (ctrl_z || begins(head, n, 'E', 'X') || begins(head, n, 'A', 'B'))
        return BETWEEN;
      return BODY;
  }
}

}  // namespace

namespace {

// The BBS's state at the end of the file, read forward from at, a point where
// it is between entries and a 79-character read begins.
int state_from(int fd, off_t at) {
  int state = BETWEEN;
  char head[3];
  size_t col = 0;
  bool ctrl_z = false;
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = pread(fd, buf, sizeof buf, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buf[i];
      if (col < sizeof head) head[col] = c;
      ctrl_z |= c == 26;
      if (++col == kBbsRead || c == '\n') {
        state = take_line(state, head, col < sizeof head ? col : sizeof head, ctrl_z);
        col = 0;
        ctrl_z = false;
      }
    }
  }
  if (col > 0) state = take_line(state, head, col < sizeof head ? col : sizeof head, ctrl_z);
  return state;
}

bool preadn(int fd, char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it was a moment ago
      return false;
    }
    p += got;
    n -= size_t(got);
    at += got;
  }
  return true;
}

// Where the physical line holding the byte before end starts: just after the
// last line feed before end - 1, or 0. -1 on a read error.
off_t line_start(int fd, off_t end) {
  char buf[4096];
  for (off_t to = end - 1; to > 0;) {
    const off_t from = to > off_t(sizeof buf) ? to - off_t(sizeof buf) : 0;
    if (!preadn(fd, buf, size_t(to - from), from)) return -1;
    if (const void* lf = memrchr(buf, '\n', size_t(to - from)))
      return from + (static_cast<const char*>(lf) - buf) + 1;
    to = from;
  }
  return 0;
}

// One 79-character read as the BBS makes it: a line "S" with a blank in its
// second or third column begins an entry between entries; a read beginning
// "/EX" or "/AB" (any case), or holding Ctrl-Z, ends one.
struct bbs_read {
  bool command = false, ends = false;
};

bool read_at(int fd, off_t from, off_t to, bbs_read& r) {
  char text[kBbsRead];
  const size_t n = size_t(to - from);
  if (!preadn(fd, text, n, from)) return false;
  r.command = n >= 2 && text[0] == 'S' && (text[1] == ' ' || (n >= 3 && text[2] == ' '));
  r.ends = !r.command && (begins(text, n, 'E', 'X') || begins(text, n, 'A', 'B') ||
                          std::memchr(text, 26, n));
  return true;
}

}  // namespace

// Read back from the end, one 79-character read at a time: the last read
// that ends an entry, read in the body, leaves the BBS between entries, and
// one that cannot begin an entry cannot be a title either unless the read
// before it began one. So the last such read whose predecessor is no command
// line is a point between entries, and the file is read forward from there;
// nearly always that is the last entry's "/EX", and only its line and the
// one before it are read.
int import_ends_inside(int fd) {
  struct stat sb;
  if (fstat(fd, &sb) != 0) return -1;
  off_t from = 0;        // where to read forward from
  off_t candidate = -1;  // the end of a read that ends an entry, whose
                         // predecessor is not yet known
  for (off_t end = sb.st_size; end > 0 && from == 0;) {
    const off_t start = line_start(fd, end);
    if (start < 0) return -1;
    // The line's reads: every kBbsRead bytes from its start, the last up to end.
    off_t at = start + (end - start - 1) / off_t(kBbsRead) * off_t(kBbsRead);
    for (off_t to = end; to > start; to = at, at -= off_t(kBbsRead)) {
      bbs_read r;
      if (!read_at(fd, at, to, r)) return -1;
      if (candidate >= 0 && !r.command) {
        from = candidate;
        break;
      }
      candidate = r.ends ? to : -1;
    }
    end = start;
  }
  // The first read of the file cannot be a title.
  if (from == 0 && candidate >= 0) from = candidate;
  const int state = state_from(fd, from);
  return state < 0 ? -1 : state != BETWEEN;
}

bool bbs_route_ok(const char* call, const char** why) {
  const char* w = nullptr;
  const size_t n = std::strlen(call);
  size_t element = 0;
  for (size_t i = 0; i < n && !w; ++i) {
    const char c = call[i];
    if (c == '@' || is_blank(c) || control(c)) {
      w = "holds \"@\", a blank or a control byte";
    } else if (c == '.') {
      if (element == 0) w = "has an empty element between dots";
      element = 0;
    } else if (++element > 6) {
      w = "has an element longer than 6 characters";
    }
  }
  if (!w && n == 0) w = "is empty";
  if (!w && n > 31) w = "is longer than 31 characters";
  if (!w && call[n - 1] == '.') w = "ends in \".\"";
  if (w && why) *why = w;
  return !w;
}

bool bbs_sender_ok(const char* from) {
  const size_t n = std::strlen(from);
  if (n < 1 || n > 6) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = from[i];
    if (c == '.' || c == '@' || is_blank(c) || control(c)) return false;
  }
  return true;
}
