#include "report.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio.h"

const char FATE_UNTOUCHED[] = "nothing was touched";
const char FATE_KEPT[] = "kept for the next run";
const char FATE_AGAIN[] = "will be sent again";

size_t shown(char* out, size_t size, const char* text) {
  if (size == 0) return 0;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p; ++p) {
    if (*p >= 32 && *p <= 126) {
      if (n + 1 >= size) break;
      out[n++] = char(*p);
    } else {
      if (n + 4 >= size) break;
      std::snprintf(out + n, 5, "\\x%02X", *p);
      n += 4;
    }
  }
  out[n] = '\0';
  return n;
}

bool user_name(char (&out)[64], uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  const bool named = getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found;
  if (named)
    std::snprintf(out, sizeof out, "%s", pw.pw_name);
  else
    std::snprintf(out, sizeof out, "%lu", (unsigned long)uid);
  return named;
}

void group_name(char (&out)[64], gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[1024];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found)
    std::snprintf(out, sizeof out, "%s", gr.gr_name);
  else
    std::snprintf(out, sizeof out, "%lu", (unsigned long)gid);
}

bool whose_place(char* out, size_t size, const char* path, bool advise) {
  if (size == 0) return false;
  out[0] = '\0';
  struct stat sb;
  const int saved = errno;  // the caller's to tell
  const bool looked = stat(path, &sb) == 0;
  char user[64] = "", group[64] = "";
  if (looked) {
    user_name(user, sb.st_uid);
    group_name(group, sb.st_gid);
  }
  errno = saved;
  if (!looked) return false;
  int n = std::snprintf(out, size, "%s belongs to %s:%s, mode %04o", path, user, group,
                        unsigned(sb.st_mode & 07777));
  if (n < 0 || size_t(n) >= size || !advise || sb.st_uid == self_euid()) return true;
  // Its owner may write there (or make it so); where only the group may,
  // any member of it.
  const bool owner_writes = sb.st_mode & S_IWUSR, group_writes = sb.st_mode & S_IWGRP;
  if (!owner_writes && group_writes)
    std::snprintf(out + n, size - size_t(n), ": run orvex in group %s", group);
  else
    std::snprintf(out + n, size - size_t(n), ": run orvex as %s", user);
  return true;
}

namespace {

// Whether fd is the stream systemd connected to the journal: JOURNAL_STREAM
// holds "<device>:<inode>" of it, in decimal, and stays set in whatever a
// unit starts, so the descriptor itself must be that file.
bool to_journal(int fd) {
  const char* js = std::getenv("JOURNAL_STREAM");
  if (!js || *js < '0' || *js > '9') return false;
  const int saved = errno;  // the caller's to tell
  char* end;
  errno = 0;
  const unsigned long long dev = std::strtoull(js, &end, 10);
  bool same = false;
  if (*end == ':' && end[1] >= '0' && end[1] <= '9') {
    const unsigned long long ino = std::strtoull(end + 1, &end, 10);
    struct stat sb;
    same = *end == '\0' && errno == 0 && fstat(fd, &sb) == 0 &&
           static_cast<unsigned long long>(sb.st_dev) == dev &&
           static_cast<unsigned long long>(sb.st_ino) == ino;
  }
  errno = saved;
  return same;
}

// A line to the journal begins with its priority, as the kernel's do ("<3>"
// an error, "<4>" a warning), so that journalctl -p finds it.
void tell_line(report& rep, const char* file, const char* what, int err,
               const char* fate, const char* priority) {
  ++rep.told;
  if (rep.fd < 0) return;
  char f[512], w[512], e[256] = "", d[512];
  shown(f, sizeof f, file);
  shown(w, sizeof w, what);
  if (err) {
    e[0] = ':';
    e[1] = ' ';
    shown(e + 2, sizeof e - 2, std::strerror(err));
  }
  shown(d, sizeof d, fate);
  char line[2048];
  int n = std::snprintf(line, sizeof line, "%sorvex: %s: %s%s; %s\n",
                        to_journal(rep.fd) ? priority : "", f, w, e, d);
  if (n <= 0) return;
  size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  if (line[len - 1] != '\n') line[len - 1] = '\n';
  write_all(rep.fd, line, len);
}

}  // namespace

// Mail kept back, to be sent again, or a run that touched nothing: an error.
void tell(report& rep, const char* file, const char* what, int err,
          const char* fate) {
  tell_line(rep, file, what, err, fate, "<3>");
}

// Mail set aside: a warning; the run went on with the rest.
void tell_set_aside(report& rep, const char* file, const char* what,
                    const char* aside) {
  char fate[256];
  std::snprintf(fate, sizeof fate, "set aside in %s", aside);
  tell_line(rep, file, what, 0, fate, "<4>");
}

// A line of --verbose is at most this long: a title is cut to fit it.
constexpr size_t kMessageLine = 160;

void tell_message(int fd, const char* call, const char* fate, const char* from,
                  const char* to, const char* route, const char* bid, const char* title) {
  if (fd < 0) return;
  char c[256], f[256], t[256], r[256], b[64], line[1024];
  shown(c, sizeof c, call);
  shown(f, sizeof f, from);
  shown(t, sizeof t, to);
  shown(r, sizeof r, route);
  shown(b, sizeof b, bid);
  int n = std::snprintf(line, sizeof line, "orvex: %s: %s: from %s to %s%s%s%s%s, title \"", c,
                        fate, f, t, r[0] ? " @ " : "", r, b[0] ? ", BID " : "", b);
  if (n < 0) return;
  size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  // The title in what the line has left, less room for "...\"\n"; at
  // least 19 bytes of it when the fields before it are long.
  const size_t room = len + 24 < kMessageLine ? kMessageLine - len - 5 : 19;
  char shown_title[kMessageLine];
  const size_t tn = shown(shown_title, room + 1, title);
  char whole[kMessageLine + 8];
  const bool cut = shown(whole, sizeof whole, title) > tn;
  len += size_t(std::snprintf(line + len, sizeof line - len, "%s%s\"\n", shown_title,
                              cut ? "..." : ""));
  if (len >= sizeof line) len = sizeof line - 1;
  write_all(fd, line, len);
}

void note(report& rep, int err, const char* fmt, ...) {
  if (rep.what[0] || rep.said) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(rep.what, sizeof rep.what, fmt, ap);
  va_end(ap);
  rep.err = err;
}

void tell_noted(report& rep, const char* file, const char* what, int err,
                const char* fate) {
  if (rep.what[0]) tell(rep, file, rep.what, rep.err, fate);
  else if (!rep.said) tell(rep, file, what, err, fate);
  forget(rep);
}

void told_already(report& rep) {
  if (!rep.what[0]) rep.said = true;
}

void forget(report& rep) {
  rep.what[0] = '\0';
  rep.err = 0;
  rep.said = false;
}
