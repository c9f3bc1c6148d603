// Lock files. Choices made here:
// - A lock file of this program says so in its first line, "orvex <pid> ...",
//   so that one left by a killed run is known as ours and taken over as soon
//   as its process is gone, instead of after the BBS's hour.
// - It is made with its first line already in it: written to "<lock>.TMP" and
//   hard-linked to the lock's name (as exclusive as O_CREAT|O_EXCL), so a kill
//   can never leave an empty lock that reads as someone else's. Where the file
//   system has no hard links it is made with O_CREAT|O_EXCL and written after.
// - A record is rewritten in place (write, then cut to its length); readers
//   stop at the first line feed, so a record cut short by a kill is harmless.
// - The import file's lock records the file and its size before the append,
//   and which export file's record counts the message; the export file's lock
//   records how far that file has been forwarded. A request is counted there
//   only once it is synced whole, and before the import lock goes. A later run
//   that finds the import lock of a killed run cuts the file back to the
//   recorded size unless the request was counted: no partial request stays,
//   and no counted one is taken back.
// - A lock older than an hour is stale: another's is removed, ours taken over.
#include "locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kStaleAfter = 3600;   // seconds: the BBS's rule
// A lock holds a line at most. A larger file in a lock's place is someone's
// data (an export file named like another's lock), never removed as stale.
constexpr off_t kLockMost = 1024;
constexpr int kImportWait = 60;     // seconds to wait for the import file
constexpr int kImportFields = 7;    // pid, import dev/ino/size, export dev/ino/end

// A lock file's first line, taken apart.
struct lock_text {
  bool ours = false;
  int nums = 0;            // numbers read, the pid first
  uint64_t num[8] = {};
  char rest[96] = "";      // a path after the numbers
};

bool parse_lock(lock_text& t, const char* text, size_t n) {
  t = lock_text();
  if (n < 6 || std::strncmp(text, "orvex ", 6) != 0) return false;
  size_t i = 6;
  while (t.nums < 8 && i < n && text[i] >= '0' && text[i] <= '9') {
    uint64_t v = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + uint64_t(text[i] - '0');
    }
    t.num[t.nums++] = v;
    if (i < n && text[i] == ' ') ++i;
  }
  if (t.nums == 0) return false;
  size_t end = i;
  while (end < n && text[end] != '\n' && text[end] != ' ' && text[end] != '\0') ++end;
  if (end - i < sizeof t.rest) {
    std::memcpy(t.rest, text + i, end - i);
    t.rest[end - i] = '\0';
  }
  t.ours = true;
  return true;
}

// Reads the first line of the lock at fd (at most 255 bytes).
bool read_lock(int fd, lock_text& t) {
  char buf[256];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  const void* lf = std::memchr(buf, '\n', size_t(n));
  if (!lf) return false;
  return parse_lock(t, buf, size_t(static_cast<const char*>(lf) - buf));
}

bool process_gone(uint64_t pid) {
  if (pid == 0 || pid > 0x3fffffff) return true;
  if (pid_t(pid) == getpid()) return true;  // this run holds no lock twice
  return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

bool rewrite(int fd, const char* text) {
  size_t n = std::strlen(text);
  return pwrite(fd, text, n, 0) == ssize_t(n) && ftruncate(fd, off_t(n)) == 0;
}

// Makes the lock file holding "orvex <pid>". 0 made (fd set), 1 exists, -1 not.
int create_lock(const char* lock, int& fd) {
  char text[32];
  std::snprintf(text, sizeof text, "orvex %ld\n", (long)getpid());
  const size_t n = std::strlen(text);
  char tmp[104];
  std::snprintf(tmp, sizeof tmp, "%s.TMP", lock);
  int t = open_regular(tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (t >= 0) {
    bool wrote = write_all(t, text, n);
    int rc = wrote ? link(tmp, lock) : -1;
    int err = errno;
    unlink(tmp);
    if (rc == 0) {
      fd = t;
      return 0;
    }
    close(t);
    if (!wrote) return -1;
    if (err == EEXIST) return 1;
    if (err != EPERM && err != EXDEV && err != EOPNOTSUPP && err != EMLINK)
      return -1;
  }
  int f = open(lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f < 0) return errno == EEXIST ? 1 : -1;
  if (!write_all(f, text, n)) {
    close(f);
    unlink(lock);
    return -1;
  }
  fd = f;
  return 0;
}

// Opens a lock file for reading, only if it is a regular file: a device
// named in a record is never opened.
int open_lock(const char* path, int flags) {
  struct stat sb;
  if (lstat(path, &sb) != 0) return errno == ENOENT ? -2 : -1;
  if (!S_ISREG(sb.st_mode)) return -1;
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return -2;
  return fd;
}

// Whether the export record named in an import record counts its request.
// Only a lock in the work directory can be that record.
bool export_counts(const station& st, const lock_text& imp) {
  if (!imp.rest[0] || std::strncmp(imp.rest, st.orv_dir, std::strlen(st.orv_dir)) != 0)
    return false;
  int fd = open_lock(imp.rest, O_RDONLY);
  if (fd < 0) return false;
  lock_text ex;
  bool ok = read_lock(fd, ex) && ex.nums >= 4;
  close(fd);
  return ok && ex.num[1] == imp.num[4] && ex.num[2] == imp.num[5] &&
         ex.num[3] >= imp.num[6];
}

// Cuts the import file back to its size before a killed run's append, unless
// that append was whole and counted. Bytes that belong to no append of ours are
// never cut: the file must be the one recorded, and longer than it was.
void mend_import(const station& st, const lock_text& t) {
  if (t.nums < kImportFields || export_counts(st, t)) return;
  int fd = open_regular(st.mail_in, O_RDWR);
  if (fd < 0) return;
  struct stat sb;
  if (fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == t.num[1] &&
      uint64_t(sb.st_ino) == t.num[2] && uint64_t(sb.st_size) > t.num[3] &&
      ftruncate(fd, off_t(t.num[3])) == 0)
    fdatasync(fd);
  close(fd);
}

// Looks at a lock that exists. 0: held; 1: ours and dead or stale, open in fd
// with its record in t, to be taken over; 2: gone or removed, to be made anew.
int look_at(run_state& run, const char* lock, int& fd, lock_text& t) {
  int f = open_lock(lock, O_RDONLY);
  if (f < 0) return f == -2 ? 2 : 0;
  struct stat sb;
  if (fstat(f, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(f);
    return 0;
  }
  const bool stale = run.clock() - sb.st_mtime > kStaleAfter;
  const bool ours = read_lock(f, t);
  close(f);
  if (ours && (stale || process_gone(t.num[0]))) {
    fd = open_lock(lock, O_RDWR);
    if (fd >= 0) return 1;
  } else if (!stale || sb.st_size > kLockMost) {
    return 0;
  }
  struct stat now;
  if (lstat(lock, &now) != 0) return 2;
  if (now.st_ino != sb.st_ino || now.st_dev != sb.st_dev) return 0;
  return unlink(lock) == 0 || errno == ENOENT ? 2 : 0;
}

// Takes the lock file lock, waiting up to wait seconds while another holds it.
// A lock of ours left by a dead run is taken over: an import file's lock
// (import_of set) after mending that file, an export file's with its record.
int take_lock(run_state& run, const char* lock, int wait, int& fd, lock_text& t,
              const station* import_of) {
  t = lock_text();
  time_t deadline = 0;
  for (int naps = 0, remade = 0;;) {
    int rc = create_lock(lock, fd);
    if (rc != 1) return rc;
    int seen = look_at(run, lock, fd, t);
    if (seen == 1) {
      if (import_of) mend_import(*import_of, t);
      char text[256];
      int n = std::snprintf(text, sizeof text, "orvex %ld", (long)getpid());
      for (int i = 1; !import_of && i < t.nums; ++i)
        n += std::snprintf(text + n, sizeof text - size_t(n), " %llu",
                           (unsigned long long)t.num[i]);
      std::snprintf(text + n, sizeof text - size_t(n), "\n");
      if (rewrite(fd, text)) return 0;
      close(fd);
      fd = -1;
      return -1;
    }
    if (seen == 2 && ++remade < 4) continue;
    time_t now = run.clock();
    if (naps == 0) deadline = now + wait;
    if (now >= deadline || naps >= wait) return 1;
    run.nap();
    ++naps;
  }
}

}  // namespace

bool lock_path(char (&lock)[96], const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  const char* dot = std::strrchr(name, '.');
  size_t keep = dot ? size_t(dot - path) : std::strlen(path);
  if (keep + 5 > sizeof lock) return false;
  std::memcpy(lock, path, keep);
  std::memcpy(lock + keep, ".lck", 5);
  return std::strcmp(lock, path) != 0;
}

int take_run_lock(const station& st, const run_state& run) {
  if (run.dry_run) return -1;
  char path[96];
  int n = std::snprintf(path, sizeof path, "%sorvrun.LCK", st.orv_dir);
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  int fd = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? -2 : -1;
}

int take_import_lock(const station& st, run_state& run, int& fd) {
  char lock[96];
  if (!lock_path(lock, st.mail_in)) return -1;
  lock_text t;
  return take_lock(run, lock, kImportWait, fd, t, &st);
}

void recover_import(const station& st, run_state& run) {
  char lock[96];
  if (run.dry_run || !lock_path(lock, st.mail_in)) return;
  int fd = -1;
  lock_text t;
  struct stat sb;
  if (lstat(lock, &sb) == 0 && take_lock(run, lock, 0, fd, t, &st) == 0)
    drop_lock(fd, lock);
  // A run killed while making the lock leaves the file it was made from.
  char tmp[104];
  std::snprintf(tmp, sizeof tmp, "%s.TMP", lock);
  fd = open_lock(tmp, O_RDONLY);
  if (fd < 0) return;
  if (read_lock(fd, t) && process_gone(t.num[0])) unlink(tmp);
  close(fd);
}

bool note_append(int lock_fd, int import_fd, const export_lock* ex) {
  struct stat sb;
  if (fstat(import_fd, &sb) != 0) return false;
  char text[256];
  int n = std::snprintf(
      text, sizeof text, "orvex %ld %llu %llu %lld %llu %llu %lld %s\n",
      (long)getpid(), (unsigned long long)sb.st_dev,
      (unsigned long long)sb.st_ino, (long long)sb.st_size,
      (unsigned long long)(ex ? ex->dev : 0), (unsigned long long)(ex ? ex->ino : 0),
      (long long)(ex ? ex->pending : 0), ex ? ex->path : "");
  return n > 0 && size_t(n) < sizeof text && rewrite(lock_fd, text);
}

int take_export_lock(run_state& run, export_lock& ex, const char* file) {
  if (!lock_path(ex.path, file)) return -1;
  lock_text t;
  int rc = take_lock(run, ex.path, 0, ex.fd, t, nullptr);
  if (rc == 0 && t.nums >= 4) {
    ex.dev = t.num[1];
    ex.ino = t.num[2];
    ex.done = int64_t(t.num[3]);
  }
  return rc;
}

bool note_progress(export_lock& ex) {
  char text[128];
  std::snprintf(text, sizeof text, "orvex %ld %llu %llu %lld\n", (long)getpid(),
                (unsigned long long)ex.dev, (unsigned long long)ex.ino,
                (long long)ex.done);
  return rewrite(ex.fd, text);
}

void drop_lock(int& fd, const char* path) {
  if (fd < 0) return;
  unlink(path);
  close(fd);
  fd = -1;
}
