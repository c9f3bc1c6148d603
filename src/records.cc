// What a run remembers. Choices made here:
// - A record is rewritten in place, in the one of two slots that does not hold
//   the newest whole record; each slot carries a sequence number and a
//   checksum, so a torn write or a kill mid-write leaves the other slot's
//   record to be read. Every record is synced before the step it guards.
// - A file of records that is new (a lock, a progress file) is made whole
//   under a temporary name of this process, flocked, and only then given its
//   name, so that no run ever finds it half written.
// - The import file's lock records the file and its size before the append,
//   whether the request is complete, and which export file's record counts
//   it; the export file's lock records how far that file has been forwarded.
//   A request is marked complete as soon as it is synced, then counted in the
//   export file's record, then the import lock goes. A run that finds the
//   import lock abandoned cuts the file back to the recorded size only while
//   the record says an append is under way and it is not counted; one that
//   says complete is counted in the export file's record first, so it is
//   neither cut nor sent again.
#include "records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr off_t kSlot = 320;        // bytes of each of a record's two slots

const char* const kKindWord[] = {"",       "held",    "append", "complete",
                                 "export", "pending", "aside"};
// Numbers each kind carries after its word (see record).
const int kKindNums[] = {0, 0, 6, 6, 3, 7, 5};

uint32_t checksum(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 16777619u;
  return h;
}

bool number(const char*& p, const char* end, uint64_t& v) {
  if (p >= end || *p < '0' || *p > '9') return false;
  v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
  }
  if (p < end && *p == ' ') ++p;
  return true;
}

// One slot: "orvex <pid> <seq> <kind> <numbers> [<path>] <checksum>\n".
bool parse_slot(record& r, const char* text, size_t n) {
  const void* lf = std::memchr(text, '\n', n);
  if (!lf) return false;
  const char* end = static_cast<const char*>(lf);
  const char* sum = end;
  while (sum > text && sum[-1] != ' ') --sum;
  if (sum == text || end - sum != 8) return false;
  char want[9];
  std::snprintf(want, sizeof want, "%08x",
                (unsigned)checksum(text, size_t(sum - 1 - text)));
  if (std::memcmp(want, sum, 8) != 0) return false;
  end = sum - 1;  // the checksum's space
  const char* p = text + 6;
  if (std::strncmp(text, "orvex ", 6) != 0) return false;
  record t;
  if (!number(p, end, t.pid) || !number(p, end, t.seq)) return false;
  for (int k = K_HELD; k <= K_ASIDE; ++k) {
    size_t len = std::strlen(kKindWord[k]);
    if (size_t(end - p) >= len && std::strncmp(p, kKindWord[k], len) == 0 &&
        (p + len == end || p[len] == ' ')) {
      t.kind = k;
      p += len;
      break;
    }
  }
  if (t.kind == K_NONE) return false;
  if (p < end) ++p;
  for (int i = 0; i < kKindNums[t.kind]; ++i)
    if (!number(p, end, t.num[i])) return false;
  if (t.kind == K_APPEND || t.kind == K_COMPLETE || t.kind == K_PENDING) {
    if (size_t(end - p) >= sizeof t.path) return false;
    std::memcpy(t.path, p, size_t(end - p));
  } else if (p != end) {
    return false;
  }
  t.ours = t.whole = true;
  r = t;
  return true;
}

// The newest whole record of the n bytes a lock file holds, into r: returns
// its slot (0 or 1), -1 when neither slot holds one (r is then untouched).
int newest_slot(const char* buf, ssize_t n, record& r) {
  record a, b;
  const bool ha = parse_slot(a, buf, size_t(n < kSlot ? n : kSlot));
  const bool hb = n > kSlot && parse_slot(b, buf + kSlot, size_t(n - kSlot));
  if (ha && (!hb || a.seq > b.seq)) {
    r = a;
    return 0;
  }
  if (!hb) return -1;
  r = b;
  return 1;
}

// The text of a record of this process of kind k over the one in r.
int format_record(char (&text)[kSlot], const record& r, int k, uint64_t seq) {
  char body[kSlot];
  int n = std::snprintf(body, sizeof body, "%s", kKindWord[k]);
  for (int i = 0; i < kKindNums[k] && n > 0 && size_t(n) < sizeof body; ++i)
    n += std::snprintf(body + n, sizeof body - size_t(n), " %llu",
                       (unsigned long long)r.num[i]);
  if (n > 0 && size_t(n) < sizeof body && (k == K_APPEND || k == K_COMPLETE || k == K_PENDING))
    n += std::snprintf(body + n, sizeof body - size_t(n), " %s", r.path);
  if (n <= 0 || size_t(n) >= sizeof body) return -1;
  return record_line(text, sizeof text, self_pid(), seq, body);
}

// Writes r as a record of kind k over the one of fd's slots that does not
// hold its newest whole record (slot, numbered seq; slot -1 when there is
// none), and syncs it unless told not to. False when the record did not reach
// the file whole, or its sync failed.
bool write_next(int fd, const record& r, int k, int slot, uint64_t seq, bool sync,
                bool* written = nullptr) {
  char text[kSlot];
  int n = format_record(text, r, k, (slot < 0 ? 0 : seq) + 1);
  if (n < 0 || pwrite(fd, text, size_t(n), slot == 0 ? kSlot : 0) != n) return false;
  if (written) *written = true;
  return !sync || fdatasync(fd) == 0;
}

// A progress file this run made and alone writes: its newest record is the
// one written last, numbered ex.prog_seq, in slot 0 when that is odd (the
// first is made in slot 0, and each next one goes to the other slot), so it
// is never read back before the next is written.
bool write_progress(export_lock& ex, const record& r, int k, bool sync) {
  bool written = false;
  const bool ok = write_next(ex.prog_fd, r, k, ex.prog_seq % 2 ? 0 : 1, ex.prog_seq, sync,
                             &written);
  if (written) ++ex.prog_seq;
  return ok;
}

// Whether the export record named in an import record counts its request.
// Only a lock in the work directory can be that record.
bool in_work_dir(const station& st, const record& imp) {
  return imp.path[0] && std::strncmp(imp.path, st.orv_dir, std::strlen(st.orv_dir)) == 0;
}

// Where an export file's progress is kept beside its lock: the lock's name
// with ".lck" made ".ORV".
bool progress_path(char (&prog)[96], const char* lock) {
  const size_t n = std::strlen(lock);
  if (n < 4 || n >= sizeof prog || std::strcmp(lock + n - 4, ".lck") != 0) return false;
  std::memcpy(prog, lock, n - 4);
  std::memcpy(prog + n - 4, ".ORV", 5);
  return true;
}

// The export record kept at path (a progress file, or a lock an older version
// wrote), when there is one that may be believed.
bool read_export_record(const char* path, record& r) {
  bool trusted = false;
  const int fd = open_lock(path, &trusted);
  if (fd < 0) return false;
  const bool ok =
      trusted && read_record(fd, r) && r.whole && export_kind(r.kind);
  close(fd);
  return ok;
}

}  // namespace

bool export_kind(int k) { return k == K_EXPORT || k == K_PENDING || k == K_ASIDE; }

bool read_record(int fd, record& r) {
  r = record();
  char buf[2 * kSlot];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < 0) return false;
  r.ours = n >= 6 && std::strncmp(buf, "orvex ", 6) == 0;
  newest_slot(buf, n, r);
  return true;
}

bool write_record(int fd, const record& r, int k, bool sync) {
  char buf[2 * kSlot];
  ssize_t got = pread(fd, buf, sizeof buf, 0);
  if (got < 0) return false;
  record cur;
  const int slot = newest_slot(buf, got, cur);
  return write_next(fd, r, k, slot, cur.seq, sync);
}

int open_lock(const char* path, bool* trusted) {
  if (trusted) *trusted = false;
  // Looked at first, so that a device is never even opened.
  struct stat lb;
  if (lstat(path, &lb) == 0 && !S_ISREG(lb.st_mode)) {
    errno = S_ISLNK(lb.st_mode) ? ELOOP : 0;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? -2 : -1;
  struct stat sb;
  if (!still_regular(fd, sb)) return -1;
  if (trusted) *trusted = sb.st_nlink == 1 && trusted_owner(sb.st_uid, dir_owner(path));
  return fd;
}

int flock_named(int fd, const char* path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
  struct stat a, b;
  if (fstat(fd, &a) != 0 || lstat(path, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return 2;
  return 0;
}

void temp_name(char (&tmp)[128], const char* name) {
  std::snprintf(tmp, sizeof tmp, "%s.%ld.TMP", name, self_pid());
}

bool start_lock(int fd, const char* path, const record& r, int k) {
  char text[kSlot];
  const int n = format_record(text, r, k, 1);
  return hand_over(fd, path, 0644, 0) && flock(fd, LOCK_EX | LOCK_NB) == 0 && n >= 0 &&
         write_all(fd, text, size_t(n));
}

int make_temp(const char (&tmp)[128], const record& r, int k) {
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 2; ++tries) {
    fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat sb;
    // An earlier process of this pid left it: it is ours to remove.
    if (fd < 0 && errno == EEXIST && lstat(tmp, &sb) == 0 && S_ISREG(sb.st_mode))
      unlink(tmp);
  }
  if (fd < 0) return -1;
  if (!start_lock(fd, tmp, r, k)) {
    const int err = errno;
    close(fd);
    unlink(tmp);
    errno = err;
    return -1;
  }
  return fd;
}

int record_line(char* text, size_t size, long pid, uint64_t seq, const char* body) {
  int n = std::snprintf(text, size, "orvex %ld %llu %s", pid, (unsigned long long)seq, body);
  if (n <= 0 || size_t(n) + 10 >= size) return -1;
  const uint32_t sum = checksum(text, size_t(n));
  return n + std::snprintf(text + n, size - size_t(n), " %08x\n", (unsigned)sum);
}

bool export_record_of(const char* lock, record& r, char (&where)[96]) {
  if (progress_path(where, lock) && read_export_record(where, r)) return true;
  std::snprintf(where, sizeof where, "%s", lock);
  return read_export_record(lock, r);
}

namespace {

bool export_counts(const station& st, const record& imp) {
  if (!in_work_dir(st, imp)) return false;
  record ex;
  char where[96];
  return export_record_of(imp.path, ex, where) && ex.num[0] == imp.num[3] &&
         ex.num[1] == imp.num[4] && ex.num[2] >= imp.num[5];
}

// Counts an abandoned complete request in its export file's record: that
// record, when it is about the same file and behind the request's end, is
// replaced by one that counts it, and left for the run that reads the file.
// A record whose holder is alive (it holds the lock's flock) is that holder's
// to count; a file there that is not orvex's counts nothing. False when the
// count cannot be made.
bool count_request(const station& st, const record& imp) {
  if (!in_work_dir(st, imp)) return true;
  bool trusted = false;
  const int fd = open_lock(imp.path, &trusted);
  if (fd == -1) return false;
  const bool held = fd >= 0 && trusted && flock_named(fd, imp.path) != 0;
  record ex;
  char where[96];
  bool ok = true;
  if (!held && export_record_of(imp.path, ex, where) && ex.num[0] == imp.num[3] &&
      ex.num[1] == imp.num[4] && ex.num[2] < imp.num[5]) {
    ex.num[2] = imp.num[5];
    char tmp[128];
    temp_name(tmp, where);
    int t = make_temp(tmp, ex, K_EXPORT);
    ok = t >= 0 && fdatasync(t) == 0 && rename(tmp, where) == 0;
    if (t >= 0) {
      if (!ok) unlink(tmp);
      close(t);
    }
  }
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

int mend_import(const station& st, const record& t) {
  errno = 0;
  if (t.kind == K_COMPLETE) return count_request(st, t) ? 0 : errno ? errno : EIO;
  if (t.kind != K_APPEND || export_counts(st, t)) return 0;
  // Bytes that belong to no append of ours are never cut: the file must be
  // the one recorded, and longer than it was.
  errno = 0;
  guard g;
  g.any_owner = true;
  g.symlink_ok = true;
  int fd = open_guarded(st.mail_in, O_RDWR, 0, g);
  if (fd < 0) return errno == ENOENT ? 0 : errno ? errno : EINVAL;
  struct stat sb;
  bool ok = fstat(fd, &sb) == 0;
  if (ok && uint64_t(sb.st_dev) == t.num[0] && uint64_t(sb.st_ino) == t.num[1] &&
      uint64_t(sb.st_size) > t.num[2])
    ok = ftruncate(fd, off_t(t.num[2])) == 0 && fdatasync(fd) == 0;
  const int err = ok ? 0 : errno ? errno : EIO;
  close(fd);
  return err;
}

bool note_append(int lock_fd, int import_fd, const export_lock* ex) {
  struct stat sb;
  return fstat(import_fd, &sb) == 0 && note_append(lock_fd, sb, ex);
}

bool note_append(int lock_fd, const struct stat& sb, const export_lock* ex) {
  record r;
  r.num[0] = uint64_t(sb.st_dev);
  r.num[1] = uint64_t(sb.st_ino);
  r.num[2] = uint64_t(sb.st_size);
  if (ex) {
    r.num[3] = ex->dev;
    r.num[4] = ex->ino;
    r.num[5] = uint64_t(ex->pending);
    std::snprintf(r.path, sizeof r.path, "%s", ex->path);
  }
  return write_record(lock_fd, r, K_APPEND);
}

bool note_complete(int lock_fd, bool sync, int64_t end) {
  char buf[2 * kSlot];
  const ssize_t got = pread(lock_fd, buf, sizeof buf, 0);
  record r;
  const int slot = got < 0 ? -1 : newest_slot(buf, got, r);
  if (slot < 0 || r.kind != K_APPEND) return false;
  if (end >= 0 && r.path[0]) r.num[5] = uint64_t(end);
  return write_next(lock_fd, r, K_COMPLETE, slot, r.seq, sync);
}

void take_up_record(export_lock& ex, const record& found) {
  record t = found;
  // A progress file a killed run left is newer than any record in the lock.
  record p;
  if (progress_path(ex.prog, ex.path) && read_export_record(ex.prog, p)) t = p;
  if (export_kind(t.kind)) {
    ex.dev = t.num[0];
    ex.ino = t.num[1];
    ex.done = int64_t(t.num[2]);
    if (t.kind == K_ASIDE) {
      ex.aside_at = int64_t(t.num[3]);
      ex.aside_size = int64_t(t.num[4]);
    }
  }
  if (t.kind == K_PENDING) {
    ex.was_pending = true;
    ex.was_dev = t.num[3];
    ex.was_ino = t.num[4];
    ex.was_at = int64_t(t.num[5]);
    ex.was_end = int64_t(t.num[6]);
    std::snprintf(ex.was_bid, sizeof ex.was_bid, "%.15s", t.path);
  }
}

bool note_progress(export_lock& ex) {
  record r;
  r.num[0] = ex.dev;
  r.num[1] = ex.ino;
  r.num[2] = uint64_t(ex.done);
  int kind = K_EXPORT;
  if (ex.aside_at >= 0) {
    r.num[3] = uint64_t(ex.aside_at);
    r.num[4] = uint64_t(ex.aside_size);
    kind = K_ASIDE;
  }
  if (ex.prog_fd >= 0) return write_progress(ex, r, kind, true);
  // The first record of this reading: made whole, then renamed into place.
  if (ex.prog[0]) {
    char tmp[128];
    temp_name(tmp, ex.prog);
    const int t = make_temp(tmp, r, kind);
    if (t >= 0 && fdatasync(t) == 0 && rename(tmp, ex.prog) == 0) {
      ex.prog_fd = t;
      ex.prog_seq = 1;  // make_temp's record
      return true;
    }
    if (t >= 0) {
      close(t);
      unlink(tmp);
    }
  }
  return write_record(ex.fd, r, kind);
}

bool note_pending(export_lock& ex, uint64_t dev, uint64_t ino, int64_t at) {
  if (ex.prog_fd < 0) return false;
  record r;
  r.num[0] = ex.dev;
  r.num[1] = ex.ino;
  r.num[2] = uint64_t(ex.done);
  r.num[3] = dev;
  r.num[4] = ino;
  r.num[5] = uint64_t(at);
  r.num[6] = uint64_t(ex.pending);
  std::snprintf(r.path, sizeof r.path, "%s", ex.bid);
  // Not synced: the import lock's record, synced, is what guards the append;
  // this one only outlives that lock when the BBS removes it.
  return write_progress(ex, r, K_PENDING, false);
}

// Whether a line "/EX" starts somewhere in [from, size) of fd (from is a
// line's start).
static bool ends_entry_after(int fd, off_t from, off_t size) {
  char buf[8192];
  int matched = 0;  // bytes of "/EX" matched from a line's start; -1 inside one
  for (off_t at = from; at < size;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (matched >= 0 && c == "/EX"[matched]) {
        if (++matched == 3) return true;
      } else {
        matched = c == '\n' ? 0 : -1;
      }
    }
    at += n;
  }
  return false;
}

void settle_pending(const station& st, run_state& run, export_lock& ex,
                    const char* file) {
  if (!ex.was_pending) return;
  ex.was_pending = false;
  if (run.import_lock_found) return;  // the lock was there: mended as it says
  // Looked for where it was being appended: the same file, its first line at
  // the recorded offset, and its terminator after it.
  guard g;
  g.any_owner = true;
  g.symlink_ok = true;
  bool found = false;
  const int fd = open_guarded(st.mail_in, O_RDONLY, 0, g);
  struct stat sb;
  const bool same = fd >= 0 && fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == ex.was_dev &&
                    uint64_t(sb.st_ino) == ex.was_ino;
  if (same && ex.was_at >= sb.st_size) {
    close(fd);  // nothing of it reached the file: it goes as if for the first time
    return;
  }
  if (same && ex.was_at >= 0) {
    char head[512];
    const ssize_t n = pread(fd, head, sizeof head - 1, off_t(ex.was_at));
    const void* lf = n > 0 ? std::memchr(head, '\n', size_t(n)) : nullptr;
    char tail[24];
    const int t = std::snprintf(tail, sizeof tail, " $%s\n", ex.was_bid);
    if (lf && t > 0) {
      const size_t line = size_t(static_cast<const char*>(lf) - head) + 1;
      found = std::strncmp(head, "SP REQSAT @ ", 12) == 0 && line >= size_t(t) &&
              std::memcmp(head + line - size_t(t), tail, size_t(t)) == 0;
      // Its terminator: the first "/EX" line after it (its text cannot hold one).
      found = found && ends_entry_after(fd, off_t(ex.was_at + int64_t(line)), sb.st_size);
    }
  }
  if (fd >= 0) close(fd);
  if (found && ex.was_end > ex.done) {
    ex.done = ex.was_end;
    return;
  }
  tell(run.rep, file,
       "a request a run that died was appending is not whole in the import file, "
       "and its lock is gone",
       0, FATE_AGAIN);
}

int64_t cut_back_to(const station& st, const record& r) {
  if (!r.whole || r.kind != K_APPEND || export_counts(st, r)) return -1;
  const int fd = open_regular(st.mail_in, O_RDONLY);
  struct stat sb;
  int64_t cut = -1;
  if (fd >= 0 && fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == r.num[0] &&
      uint64_t(sb.st_ino) == r.num[1] && uint64_t(sb.st_size) > r.num[2])
    cut = int64_t(r.num[2]);
  if (fd >= 0) close(fd);
  return cut;
}

int64_t counted_to(const station& st, const record& t, const char* lock, uint64_t dev,
                   uint64_t ino, int64_t done) {
  if (t.whole && t.kind == K_COMPLETE && in_work_dir(st, t) && std::strcmp(t.path, lock) == 0 &&
      t.num[3] == dev && t.num[4] == ino && int64_t(t.num[5]) > done)
    return int64_t(t.num[5]);
  return done;
}
