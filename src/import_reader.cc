#include "import_reader.h"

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

int import_ends_inside(int fd) {
  int state = BETWEEN;
  char head[3];
  size_t col = 0;
  bool ctrl_z = false;
  char buf[1 << 16];
  for (off_t at = 0;;) {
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
  return state == BETWEEN ? 0 : 1;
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
