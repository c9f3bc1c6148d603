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

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sat_func.h"

namespace {

constexpr off_t kSlot = 320;        // bytes of each of a record's two slots
// A progress file keeps, after its two slots, what each slot's record has
// beside it (the export file's identity, a batch's requests), in a stretch
// of its own per slot: the slot's record names its length and checksum, so a
// record is whole only with what it has beside it, and a rewrite, which goes
// to the other slot, never touches the newest record's.
constexpr off_t kSideAt = 2 * kSlot;
constexpr size_t kSide = 8192;
constexpr size_t kSideMost = 128;  // requests read from one side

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
  // The boot id, which records of older versions lack.
  if (size_t(end - p) > 5 + 32 && std::strncmp(p, "boot=", 5) == 0 && p[5 + 32] == ' ') {
    for (int i = 0; i < 32; ++i) {
      const char c = p[5 + i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::memcpy(t.boot, p + 5, 32);
    t.boot[32] = 0;
    p += 5 + 32 + 1;
  }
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
  if (t.kind == K_APPEND || t.kind == K_COMPLETE) {
    // Where the batch ends in the import file, which records of older
    // versions lack.
    if (size_t(end - p) > 4 && std::strncmp(p, "end=", 4) == 0) {
      p += 4;
      uint64_t e = 0;
      if (!number(p, end, e) || e > uint64_t(INT64_MAX)) return false;
      t.batch_end = int64_t(e);
    }
    if (size_t(end - p) >= sizeof t.path) return false;
    std::memcpy(t.path, p, size_t(end - p));
  } else {
    if (t.kind == K_PENDING) {  // the BID, a word
      const char* q = p;
      while (q < end && *q != ' ') ++q;
      if (size_t(q - p) >= sizeof t.path) return false;
      std::memcpy(t.path, p, size_t(q - p));
      p = q < end ? q + 1 : q;
    }
    // What the record has beside it, in a progress file.
    if (p < end && (end - p < 2 || std::strncmp(p, "x ", 2) != 0)) return false;
    if (p < end) {
      p += 2;
      if (!number(p, end, t.side_len) || !number(p, end, t.side_sum) || t.side_len == 0 ||
          t.side_len > kSide)
        return false;
    }
    if (p != end) return false;
  }
  t.ours = t.whole = true;
  r = t;
  return true;
}

bool signed_number(const char*& p, const char* end, int64_t& v) {
  const bool minus = p < end && *p == '-';
  uint64_t u = 0;
  if (minus) ++p;
  if (!number(p, end, u) || u > uint64_t(INT64_MAX)) return false;
  v = minus ? -int64_t(u) : int64_t(u);
  return true;
}

// Takes what the record r in slot of the progress file fd has beside it:
// false when it is not there whole.
bool load_side(int fd, int slot, record& r) {
  char side[kSide];
  const size_t n = size_t(r.side_len);
  if (pread(fd, side, n, kSideAt + off_t(slot) * off_t(kSide)) != ssize_t(n) ||
      checksum(side, n) != r.side_sum)
    return false;
  for (const char *p = side, *end = side + n; p < end;) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lf || lf - p < 2 || p[1] != ' ') return false;
    const char what = p[0];
    p += 2;
    uint64_t u[3] = {};
    int64_t v[2] = {};
    if (what == 'f') {
      if (!number(p, lf, u[0]) || !signed_number(p, lf, r.id.birth_s) ||
          !signed_number(p, lf, r.id.birth_ns) || !signed_number(p, lf, r.id.from) ||
          !signed_number(p, lf, r.id.to) || !number(p, lf, u[1]) || u[1] > UINT32_MAX)
        return false;
      r.id.birth = u[0] != 0;
      r.id.sum = uint32_t(u[1]);
    } else if (what == 'l') {
      if (!number(p, lf, r.lock_pid) || !number(p, lf, r.lock_seq) ||
          !signed_number(p, lf, r.batch_end) || size_t(lf - p) >= sizeof r.lock_boot)
        return false;
      std::memcpy(r.lock_boot, p, size_t(lf - p));  // the boot id, when there is one
      p = lf;
    } else if (what == 'r' || what == 'a') {
      request_note q;
      std::vector<request_note>& list = what == 'r' ? r.reqs : r.again;
      if (!signed_number(p, lf, v[0]) || !signed_number(p, lf, v[1]) ||
          size_t(lf - p) >= sizeof q.bid || list.size() >= kSideMost)
        return false;
      q.at = v[0];
      q.end = v[1];
      std::memcpy(q.bid, p, size_t(lf - p));
      p = lf;
      list.push_back(q);
    } else {
      return false;
    }
    if (p != lf) return false;
    p = lf + 1;
  }
  return true;
}

// What the record r of kind k keeps beside it, into side: its length, 0 when
// nothing, -1 when it does not fit.
int format_side(char (&side)[kSide], const record& r, int k) {
  if (!export_kind(k)) return 0;
  int n = 0;
  auto add = [&](int more) {
    if (n < 0 || more < 0 || size_t(n) + size_t(more) >= sizeof side)
      n = -1;
    else
      n += more;
  };
  if (r.id.birth || r.id.from >= 0)
    add(std::snprintf(side + n, sizeof side - size_t(n), "f %d %lld %lld %lld %lld %lu\n",
                      r.id.birth ? 1 : 0, (long long)r.id.birth_s, (long long)r.id.birth_ns,
                      (long long)r.id.from, (long long)r.id.to, (unsigned long)r.id.sum));
  if (k == K_PENDING && !r.reqs.empty()) {
    if (n >= 0)
      add(std::snprintf(side + n, sizeof side - size_t(n), "l %llu %llu %lld%s%s\n",
                        (unsigned long long)r.lock_pid, (unsigned long long)r.lock_seq,
                        (long long)r.batch_end, r.lock_boot[0] ? " " : "", r.lock_boot));
    for (const request_note& q : r.reqs)
      if (n >= 0)
        add(std::snprintf(side + n, sizeof side - size_t(n), "r %lld %lld %s\n",
                          (long long)q.at, (long long)q.end, q.bid));
  }
  for (const request_note& q : r.again)
    if (n >= 0)
      add(std::snprintf(side + n, sizeof side - size_t(n), "a %lld %lld %s\n",
                        (long long)q.at, (long long)q.end, q.bid));
  return n;
}

// The newest whole record of the n bytes a lock file holds, into r: returns
// its slot (0 or 1), -1 when neither slot holds one (r is then untouched).
// With fd, a progress file's, a record is whole only with what it has beside
// it, which r then gets too.
int newest_slot(const char* buf, ssize_t n, record& r, int fd = -1) {
  record a, b;
  bool ha = parse_slot(a, buf, size_t(n < kSlot ? n : kSlot));
  bool hb = n > kSlot && parse_slot(b, buf + kSlot, size_t(n - kSlot));
  if (fd >= 0 && ha && a.side_len && !load_side(fd, 0, a)) ha = false;
  if (fd >= 0 && hb && b.side_len && !load_side(fd, 1, b)) hb = false;
  if (ha && (!hb || a.seq > b.seq)) {
    r = a;
    return 0;
  }
  if (!hb) return -1;
  r = b;
  return 1;
}

// The text of a record of this process of kind k over the one in r; a lock
// file's carries the boot id, and side names what it has beside it (len 0:
// nothing).
int format_record(char (&text)[kSlot], const record& r, int k, uint64_t seq, bool lock,
                  const char* side = nullptr, int len = 0) {
  char body[kSlot];
  int n = std::snprintf(body, sizeof body, "%s", kKindWord[k]);
  for (int i = 0; i < kKindNums[k] && n > 0 && size_t(n) < sizeof body; ++i)
    n += std::snprintf(body + n, sizeof body - size_t(n), " %llu",
                       (unsigned long long)r.num[i]);
  if (n > 0 && size_t(n) < sizeof body && (k == K_APPEND || k == K_COMPLETE) && r.batch_end > 0)
    n += std::snprintf(body + n, sizeof body - size_t(n), " end=%lld", (long long)r.batch_end);
  if (n > 0 && size_t(n) < sizeof body && (k == K_APPEND || k == K_COMPLETE || k == K_PENDING))
    n += std::snprintf(body + n, sizeof body - size_t(n), " %s", r.path);
  if (n > 0 && size_t(n) < sizeof body && len > 0)
    n += std::snprintf(body + n, sizeof body - size_t(n), " x %d %lu", len,
                       (unsigned long)checksum(side, size_t(len)));
  if (n <= 0 || size_t(n) >= sizeof body) return -1;
  return record_line(text, sizeof text, self_pid(), seq, body, lock ? nullptr : "");
}

// Writes r as a record of kind k over the one of fd's slots that does not
// hold its newest whole record (slot, numbered seq; slot -1 when there is
// none), and syncs it unless told not to. In a progress file (lock false)
// what the record has beside it is written first, in the stretch of the slot
// it goes to. False when the record did not reach the file whole, or its sync
// failed.
bool write_next(int fd, const record& r, int k, int slot, uint64_t seq, bool sync, bool lock,
                bool* written = nullptr) {
  char side[kSide];
  const int len = lock ? 0 : format_side(side, r, k);
  const int to = slot == 0 ? 1 : 0;
  if (len < 0 || (len > 0 && pwrite(fd, side, size_t(len), kSideAt + to * off_t(kSide)) != len))
    return false;
  char text[kSlot];
  int n = format_record(text, r, k, (slot < 0 ? 0 : seq) + 1, lock, side, len);
  if (n < 0 || pwrite(fd, text, size_t(n), to * kSlot) != n) return false;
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
                             false, &written);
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

bool import_lock_of(char (&lock)[96], const station& st, const char* import) {
  return lock_path(lock, st.bbs_mail_in[0] ? st.bbs_mail_in : import);
}

bool read_record(int fd, record& r) {
  r = record();
  char buf[2 * kSlot];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < 0) return false;
  r.ours = n >= 6 && std::strncmp(buf, "orvex ", 6) == 0;
  newest_slot(buf, n, r, fd);
  return true;
}

bool write_record(int fd, const record& r, int k, bool sync, bool lock) {
  char buf[2 * kSlot];
  ssize_t got = pread(fd, buf, sizeof buf, 0);
  if (got < 0) return false;
  record cur;
  const int slot = newest_slot(buf, got, cur);
  return write_next(fd, r, k, slot, cur.seq, sync, lock);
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

bool start_lock(int fd, const char* path, const record& r, int k, bool lock) {
  char side[kSide];
  const int len = lock ? 0 : format_side(side, r, k);
  char text[kSlot];
  const int n = len < 0 ? -1 : format_record(text, r, k, 1, lock, side, len);
  return hand_over(fd, path, 0644, 0) && flock(fd, LOCK_EX | LOCK_NB) == 0 && n >= 0 &&
         (len == 0 || pwrite(fd, side, size_t(len), kSideAt) == len) &&
         write_all(fd, text, size_t(n));
}

int make_temp(const char (&tmp)[128], const record& r, int k, bool lock) {
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 2; ++tries) {
    fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat sb;
    // An earlier process of this pid left it: it is ours to remove.
    if (fd < 0 && errno == EEXIST && lstat(tmp, &sb) == 0 && S_ISREG(sb.st_mode))
      unlink(tmp);
  }
  if (fd < 0) return -1;
  if (!start_lock(fd, tmp, r, k, lock)) {
    const int err = errno;
    close(fd);
    unlink(tmp);
    errno = err;
    return -1;
  }
  return fd;
}

const char* boot_id() {
  static char id[33] = "";
  static bool asked = false;
  if (asked) return id;
  asked = true;
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  char text[64];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  size_t k = 0;
  for (ssize_t i = 0; i < n && k < 32; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id[k++] = c;
    else if (c != '-') break;
  }
  id[k == 32 ? 32 : 0] = 0;
  return id;
}

bool another_boot(const record& r) {
  return r.boot[0] && boot_id()[0] && std::strcmp(r.boot, boot_id()) != 0;
}

int record_line(char* text, size_t size, long pid, uint64_t seq, const char* body,
                const char* boot) {
  if (!boot) boot = boot_id();
  int n = boot[0] ? std::snprintf(text, size, "orvex %ld %llu boot=%s %s", pid,
                                  (unsigned long long)seq, boot, body)
                  : std::snprintf(text, size, "orvex %ld %llu %s", pid, (unsigned long long)seq,
                                  body);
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
bool count_request(const station& st, const record& imp, int64_t end) {
  if (!in_work_dir(st, imp)) return true;
  bool trusted = false;
  const int fd = open_lock(imp.path, &trusted);
  if (fd == -1) return false;
  const bool held = fd >= 0 && trusted && flock_named(fd, imp.path) != 0;
  record ex;
  char where[96];
  bool ok = true;
  if (!held && export_record_of(imp.path, ex, where) && ex.num[0] == imp.num[3] &&
      ex.num[1] == imp.num[4] && int64_t(ex.num[2]) < end) {
    ex.num[2] = uint64_t(end);
    ex.reqs.clear();
    char tmp[128];
    temp_name(tmp, where);
    // What a progress file keeps beside its record never goes into a lock.
    int t = make_temp(tmp, ex, K_EXPORT, std::strcmp(where, imp.path) == 0);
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

namespace {

enum { REQ_WHOLE, REQ_TORN, REQ_ABSENT };

// How request q stands in the import file open as fd, of size bytes, read as
// the BBS reads it from q.at: whole when its command line, ending in its BID
// (any BID when q.bid is empty), runs through a terminator line ("/EX") that
// ends at end (or wherever the first one ends, when end is 0), with no NUL;
// absent when the file ends before it; torn otherwise. stop gets the end of
// a whole request.
int judge_request(int fd, int64_t size, const request_note& q, int64_t end, int64_t& stop) {
  if (q.at >= size) return REQ_ABSENT;
  if (q.at < 0 || (end > 0 && (end > size || end <= q.at))) return REQ_TORN;
  char buf[8192];
  char head[3];
  size_t col = 0;
  int lines = 0;  // lines begun before the one being read
  bool first = true;
  for (int64_t at = q.at; at < size;) {
    const ssize_t n = pread(fd, buf, size_t(std::min<int64_t>(int64_t(sizeof buf), size - at)),
                            off_t(at));
    if (n <= 0) return REQ_TORN;
    if (first) {
      // The command line: "SP REQSAT @ " and the BID at its end.
      const void* lf = std::memchr(buf, '\n', size_t(n));
      if (!lf || std::strncmp(buf, "SP REQSAT @ ", size_t(std::min<ssize_t>(n, 12))) != 0 ||
          n < 12)
        return REQ_TORN;
      const size_t len = size_t(static_cast<const char*>(lf) - buf);
      const char* dollar = static_cast<const char*>(memrchr(buf, '$', len));
      const size_t b = dollar ? len - size_t(dollar + 1 - buf) : 0;
      if (!dollar || dollar[-1] != ' ' || b == 0 || b > 12 ||
          (q.bid[0] && (b != std::strlen(q.bid) || std::memcmp(dollar + 1, q.bid, b) != 0)))
        return REQ_TORN;
      first = false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\0') return REQ_TORN;
      if (col < sizeof head) head[col] = c;
      ++col;
      if (c != '\n') continue;
      const int64_t next = at + i + 1;
      // The command line and the title are never a terminator.
      if (lines >= 2 && col >= 4 && head[0] == '/' && chgucc(head[1]) == 'E' &&
          chgucc(head[2]) == 'X') {
        if (end > 0 && next != end) return REQ_TORN;
        stop = next;
        return REQ_WHOLE;
      }
      ++lines;
      col = 0;
    }
    at += n;
  }
  return REQ_TORN;
}

// What mending the abandoned append t keeps of the import file open as fd,
// of size bytes (the file the record is about, longer than it was): every
// request that stands whole from the recorded size on, as the batch's
// requests the export file's record names say (ex, when it names them for
// t's append), else as they are found there. Returns the size the file keeps;
// counted gets the end of the last message the kept requests hold, else -1:
// without ex, the end the import record names, and only when every byte up
// to the batch's end it names is kept (the record then names the last
// message's end), or, in a record that names no batch's end, every byte
// after the recorded size (such a record names the first message's end).
int64_t kept_of_append(const record& t, const record* ex, int fd, int64_t size,
                       int64_t& counted) {
  counted = -1;
  int64_t keep = int64_t(t.num[2]);
  if (ex) {
    for (size_t i = 0; i < ex->reqs.size(); ++i) {
      const int64_t next = i + 1 < ex->reqs.size() ? ex->reqs[i + 1].at : ex->batch_end;
      int64_t stop = 0;
      if (ex->reqs[i].at < keep ||
          judge_request(fd, size, ex->reqs[i], next, stop) != REQ_WHOLE)
        break;
      keep = stop;
      counted = ex->reqs[i].end;
    }
    return keep;
  }
  // No record of its requests: whatever stands whole is kept all the same, so
  // that nothing the export file may have lost since is cut.
  char glue = 0;
  if (pread(fd, &glue, 1, off_t(keep)) == 1 && glue == '\n') ++keep;
  for (int64_t stop = 0;; keep = stop) {
    request_note q;
    q.at = keep;
    if (judge_request(fd, size, q, 0, stop) != REQ_WHOLE) break;
  }
  if (keep == int64_t(t.num[2]) + 1) return keep - 1;
  // A record that names the batch's end names its last message's end: the
  // batch is counted when it stands whole to there.
  if (t.path[0] && (t.batch_end > 0 ? keep >= t.batch_end : keep == size))
    counted = int64_t(t.num[5]);
  return keep;
}

// The export record of the export lock the import record imp names, when it
// names the requests of imp's append (the same import lock's record, about
// the same import file).
bool batch_of(const station& st, const record& imp, record& ex) {
  char where[96];
  return in_work_dir(st, imp) && export_record_of(imp.path, ex, where) &&
         ex.kind == K_PENDING && !ex.reqs.empty() && ex.lock_pid == imp.pid &&
         ex.lock_seq == imp.seq && ex.num[3] == imp.num[0] && ex.num[4] == imp.num[1];
}

// Whether the import lock the request of ex was written under is still at
// lock (an abandoned one is mended as it says when it is taken): judged by
// its record's holder and number, never by its device and inode, which the
// BBS's next lock often gets.
bool lock_still_there(const char* lock, const export_lock& ex) {
  if (ex.was_lock_pid == 0) return false;
  const int fd = open_lock(lock);
  if (fd < 0) return false;
  record r;
  const bool there = read_record(fd, r) && r.whole && r.pid == ex.was_lock_pid &&
                     r.seq >= ex.was_lock_seq &&
                     (!r.boot[0] || !ex.was_lock_boot[0] ||
                      std::strcmp(r.boot, ex.was_lock_boot) == 0);
  close(fd);
  return there;
}

}  // namespace

int mend_import(const station& st, const record& t) {
  errno = 0;
  if (t.kind == K_COMPLETE) return count_request(st, t, int64_t(t.num[5])) ? 0 : errno ? errno : EIO;
  if (t.kind != K_APPEND || export_counts(st, t)) return 0;
  // Bytes that belong to no append of ours are never cut: the file must be
  // the one recorded, and longer than it was; nor is a request that stands
  // whole there.
  errno = 0;
  guard g;
  g.any_owner = true;
  g.symlink_ok = true;
  int fd = open_guarded(st.mail_in, O_RDWR, 0, g);
  if (fd < 0) return errno == ENOENT ? 0 : errno ? errno : EINVAL;
  struct stat sb;
  bool ok = fstat(fd, &sb) == 0;
  int64_t counted = -1;
  if (ok && uint64_t(sb.st_dev) == t.num[0] && uint64_t(sb.st_ino) == t.num[1] &&
      uint64_t(sb.st_size) > t.num[2]) {
    record ex;
    const bool named = batch_of(st, t, ex);
    const int64_t keep = kept_of_append(t, named ? &ex : nullptr, fd, sb.st_size, counted);
    if (keep < sb.st_size) ok = ftruncate(fd, off_t(keep)) == 0 && fdatasync(fd) == 0;
  }
  // The requests kept are counted in their export file's record.
  if (ok && counted >= 0) ok = count_request(st, t, counted);
  const int err = ok ? 0 : errno ? errno : EIO;
  close(fd);
  return err;
}

bool note_append(int lock_fd, int import_fd, const export_lock* ex) {
  struct stat sb;
  return fstat(import_fd, &sb) == 0 && note_append(lock_fd, sb, ex);
}

bool note_append(int lock_fd, const struct stat& sb, const export_lock* ex, uint64_t* seq,
                 bool write, int64_t batch_end, int64_t last_end, bool sync) {
  record r;
  r.num[0] = uint64_t(sb.st_dev);
  r.num[1] = uint64_t(sb.st_ino);
  r.num[2] = uint64_t(sb.st_size);
  r.batch_end = batch_end;
  if (ex) {
    r.num[3] = ex->dev;
    r.num[4] = ex->ino;
    r.num[5] = uint64_t(last_end >= 0 ? last_end : ex->pending);
    std::snprintf(r.path, sizeof r.path, "%s", ex->path);
  }
  char buf[2 * kSlot];
  const ssize_t got = pread(lock_fd, buf, sizeof buf, 0);
  if (got < 0) return false;
  record cur;
  const int slot = newest_slot(buf, got, cur);
  if (seq) *seq = (slot < 0 ? 0 : cur.seq) + 1;
  return !write || write_next(lock_fd, r, K_APPEND, slot, cur.seq, sync, true);
}

bool note_complete(int lock_fd, bool sync, int64_t end) {
  char buf[2 * kSlot];
  const ssize_t got = pread(lock_fd, buf, sizeof buf, 0);
  record r;
  const int slot = got < 0 ? -1 : newest_slot(buf, got, r);
  if (slot < 0 || r.kind != K_APPEND) return false;
  if (end >= 0 && r.path[0]) r.num[5] = uint64_t(end);
  return write_next(lock_fd, r, K_COMPLETE, slot, r.seq, sync, true);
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
    ex.again = t.again;
    ex.id = t.id;
    if (t.kind == K_ASIDE) {
      ex.aside_at = int64_t(t.num[3]);
      ex.aside_size = int64_t(t.num[4]);
    }
  }
  take_up_pending(ex, t);
}

void take_up_pending(export_lock& ex, const record& t) {
  if (t.kind == K_PENDING) {
    ex.was_pending = true;
    ex.was_dev = t.num[3];
    ex.was_ino = t.num[4];
    ex.was_at = int64_t(t.num[5]);
    ex.was_end = int64_t(t.num[6]);
    std::snprintf(ex.was_bid, sizeof ex.was_bid, "%.15s", t.path);
    ex.was_reqs = t.reqs;
    ex.was_lock_pid = t.lock_pid;
    ex.was_lock_seq = t.lock_seq;
    std::snprintf(ex.was_lock_boot, sizeof ex.was_lock_boot, "%s", t.lock_boot);
    ex.was_batch_end = t.batch_end;
  }
}

bool note_progress(export_lock& ex) {
  record r;
  r.num[0] = ex.dev;
  r.num[1] = ex.ino;
  r.num[2] = uint64_t(ex.done);
  for (const request_note& q : ex.again)
    if (q.end > ex.done && r.again.size() < kSideMost / 4) r.again.push_back(q);
  // The file named by its last bytes counted, read back through its
  // descriptor: another file made at the same inode since is told apart.
  if (ex.file_fd >= 0) take_sum(ex.file_fd, ex.done, ex.id);
  r.id = ex.id;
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
    const int t = make_temp(tmp, r, kind, false);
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
  r.again.clear();  // a lock stays within its two slots
  r.id = file_id();
  return write_record(ex.fd, r, kind);
}

bool note_pending(export_lock& ex, uint64_t dev, uint64_t ino,
                  const std::vector<request_note>& reqs, int64_t batch_end, bool sync) {
  if (ex.prog_fd < 0 || reqs.empty()) return false;
  record r;
  r.num[0] = ex.dev;
  r.num[1] = ex.ino;
  r.num[2] = uint64_t(ex.done);
  r.num[3] = dev;
  r.num[4] = ino;
  // The last request, as a record without its batch names it.
  r.num[5] = uint64_t(reqs.back().at);
  r.num[6] = uint64_t(reqs.back().end);
  std::snprintf(r.path, sizeof r.path, "%s", reqs.back().bid);
  r.reqs = reqs;
  r.id = ex.id;
  for (const request_note& q : ex.again)
    if (q.end > ex.done && r.again.size() < kSideMost / 4) r.again.push_back(q);
  r.lock_pid = uint64_t(self_pid());
  r.lock_seq = ex.lock_seq;
  std::snprintf(r.lock_boot, sizeof r.lock_boot, "%s", boot_id());
  r.batch_end = batch_end;
  return write_progress(ex, r, K_PENDING, sync);
}

namespace {

// settle_pending's judgement of ex's pending record, for the import file
// import: what is to be told goes into what (true when there is something).
// tail, when given, gets a torn request the import file ends inside.
bool judge_pending(const station& st, const char* import, export_lock& ex, char (&what)[200],
                   run_state* tail = nullptr) {
  if (!ex.was_pending) return false;
  ex.was_pending = false;
  char lock[96];
  if (import_lock_of(lock, st, import) && lock_still_there(lock, ex)) return false;
  // The batch's requests; a record of an older version names its last only.
  std::vector<request_note> reqs = ex.was_reqs;
  if (reqs.empty()) {
    request_note q;
    q.at = ex.was_at;
    q.end = ex.was_end;
    std::snprintf(q.bid, sizeof q.bid, "%s", ex.was_bid);
    reqs.push_back(q);
  }
  // Each looked for where it was written, in the same file.
  guard g;
  g.any_owner = true;
  g.symlink_ok = true;
  const int fd = open_guarded(import, O_RDONLY, 0, g);
  struct stat sb;
  const bool same = fd >= 0 && fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == ex.was_dev &&
                    uint64_t(sb.st_ino) == ex.was_ino;
  int state = same ? REQ_WHOLE : REQ_TORN;
  size_t counted = 0;
  for (; same && counted < reqs.size(); ++counted) {
    const int64_t next =
        counted + 1 < reqs.size() ? reqs[counted + 1].at : ex.was_reqs.empty() ? 0 : ex.was_batch_end;
    int64_t stop = 0;
    state = judge_request(fd, sb.st_size, reqs[counted], next, stop);
    // Torn, and cut off by this run before its export file was read: told as
    // the torn request it was, as a look that cuts nothing tells it.
    if (state == REQ_ABSENT && tail && tail->torn_cut[0] &&
        std::strcmp(tail->torn_cut, reqs[counted].bid) == 0)
      state = REQ_TORN;
    // Torn where the file ends: nothing of anyone's follows it.
    if (state == REQ_TORN && tail && (next <= 0 || sb.st_size <= next)) {
      tail->torn_tail.valid = true;
      tail->torn_tail.dev = uint64_t(sb.st_dev);
      tail->torn_tail.ino = uint64_t(sb.st_ino);
      tail->torn_tail.at = reqs[counted].at;
      tail->torn_tail.size = sb.st_size;
      std::snprintf(tail->torn_tail.bid, sizeof tail->torn_tail.bid, "%s", reqs[counted].bid);
    }
    if (state != REQ_WHOLE) break;
    // An older version's record names the last request only, whose whole
    // presence shows the ones written before it in the same write.
    if (reqs[counted].end > ex.done) ex.done = reqs[counted].end;
  }
  if (fd >= 0) close(fd);
  if (counted == reqs.size()) return false;
  // The rest go again, under the BIDs they had: one that reached the BBS is
  // refused there as the copy it is.
  for (size_t i = counted; i < reqs.size(); ++i)
    if (reqs[i].bid[0] && reqs[i].end > ex.done) ex.again.push_back(reqs[i]);
  if (state == REQ_ABSENT) return false;  // nothing of them reached the file
  const char* a = reqs[counted].bid;
  const char* b = reqs.back().bid;
  if (counted + 1 == reqs.size())
    std::snprintf(what, sizeof what,
                  "a request (BID %s) a run that died was appending is not whole in the "
                  "import file, and its lock is gone", a);
  else
    std::snprintf(what, sizeof what,
                  "requests (BIDs %s to %s) a run that died was appending are not whole in "
                  "the import file, and its lock is gone", a, b);
  return true;
}

}  // namespace

void settle_pending(const station& st, run_state& run, export_lock& ex,
                    const char* file) {
  // A dry run's own import file is a scratch file; the run's is the real one.
  char what[200];
  if (judge_pending(st, run.real_import.path ? run.real_import.path : st.mail_in, ex, what,
                    &run))
    tell(run.rep, file, what, 0, FATE_AGAIN);
}

bool cut_torn_tail(const char* import, run_state& run, bool look) {
  if (!run.torn_tail.valid) return false;
  if (!look) run.torn_tail.valid = false;
  guard g;
  g.any_owner = true;
  g.symlink_ok = true;
  const int fd = open_guarded(import, look ? O_RDONLY : O_RDWR, 0, g);
  if (fd < 0) return false;
  const auto& t = run.torn_tail;
  struct stat sb;
  bool ours = fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == t.dev &&
              uint64_t(sb.st_ino) == t.ino && sb.st_size == t.size && t.at < t.size;
  char head[128];
  const ssize_t n =
      ours ? pread(fd, head, size_t(std::min<int64_t>(sizeof head, t.size - t.at)), t.at) : -1;
  static const char kCommand[] = "SP REQSAT @ ";
  const size_t fixed = std::min<size_t>(size_t(n > 0 ? n : 0), sizeof kCommand - 1);
  ours = ours && n > 0 && std::memcmp(head, kCommand, fixed) == 0 &&
         std::memchr(head, '\0', size_t(n)) == nullptr;
  // The whole command line names its BID last.
  if (const char* lf = ours ? static_cast<const char*>(std::memchr(head, '\n', size_t(n))) : nullptr) {
    const size_t b = std::strlen(t.bid);
    ours = size_t(lf - head) > b && lf[-int(b) - 1] == '$' && std::memcmp(lf - b, t.bid, b) == 0;
  }
  if (ours && !look) ours = ftruncate(fd, off_t(t.at)) == 0 && fdatasync(fd) == 0;
  close(fd);
  return ours;
}

namespace {

// The work directory's pending records, each judged for the import file
// import as settle_pending judges its own: whether the file ends inside a
// torn request of one of them. With cut set, that request is cut off (the
// caller holds the import lock) and its BID kept in cut->torn_cut.
bool torn_request_of_work_dir(const station& st, const char* import, run_state* cut) {
  DIR* d = opendir(st.orv_dir[0] ? st.orv_dir : ".");
  if (!d) return false;
  bool found = false;
  while (const dirent* e = found ? nullptr : readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (n <= 4 || std::strcmp(e->d_name + n - 4, ".ORV") != 0) continue;
    char lock[96], where[96];
    if (std::snprintf(lock, sizeof lock, "%s%.*s.lck", st.orv_dir, int(n - 4), e->d_name) >=
        int(sizeof lock))
      continue;
    record r;
    if (!export_record_of(lock, r, where) || r.kind != K_PENDING) continue;
    export_lock ex;
    take_up_pending(ex, r);
    ex.done = int64_t(r.num[2]);
    run_state tail;
    char what[200];
    judge_pending(st, import, ex, what, &tail);
    found = cut_torn_tail(import, tail, cut == nullptr);
    if (found && cut)
      std::snprintf(cut->torn_cut, sizeof cut->torn_cut, "%s", tail.torn_tail.bid);
  }
  closedir(d);
  return found;
}

}  // namespace

bool ends_in_torn_request(const station& st, const char* import) {
  return torn_request_of_work_dir(st, import, nullptr);
}

bool cut_torn_request(const station& st, run_state& run) {
  return torn_request_of_work_dir(st, st.mail_in, &run);
}

int64_t pending_counted(const station& st, const char* import, const record& r, int64_t done) {
  export_lock ex;
  take_up_pending(ex, r);
  ex.done = done;
  char what[200];
  judge_pending(st, import, ex, what);
  return ex.done;
}

namespace {

// What mending the abandoned append r would keep of the import file, looked
// at only: the size it keeps (-1 when it cuts nothing), and counted the end
// of the last message its kept requests hold where it counts them (else -1).
int64_t append_looked_at(const station& st, const record& r, const char* import,
                         int64_t& counted) {
  counted = -1;
  if (!r.whole || r.kind != K_APPEND || export_counts(st, r)) return -1;
  const int fd = open_regular(import, O_RDONLY);
  struct stat sb;
  int64_t cut = -1;
  if (fd >= 0 && fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == r.num[0] &&
      uint64_t(sb.st_ino) == r.num[1] && uint64_t(sb.st_size) > r.num[2]) {
    record ex;
    const bool named = batch_of(st, r, ex);
    cut = kept_of_append(r, named ? &ex : nullptr, fd, sb.st_size, counted);
    if (cut >= sb.st_size) cut = -1;
  }
  if (fd >= 0) close(fd);
  return cut;
}

}  // namespace

int64_t cut_back_to(const station& st, const record& r) {
  int64_t counted;
  return append_looked_at(st, r, st.mail_in, counted);
}

int64_t counted_to(const station& st, const record& t, const char* import, const char* lock,
                   uint64_t dev, uint64_t ino, int64_t done) {
  if (!t.whole || !in_work_dir(st, t) || std::strcmp(t.path, lock) != 0 || t.num[3] != dev ||
      t.num[4] != ino)
    return done;
  int64_t end = t.kind == K_COMPLETE ? int64_t(t.num[5]) : -1;
  if (t.kind == K_APPEND) append_looked_at(st, t, import, end);
  return end > done ? end : done;
}
