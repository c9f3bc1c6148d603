// Lock files. Choices made here:
// - A lock file of this program says so: it starts "orvex <pid> ". While a run
//   holds such a lock it also holds an flock on it, so a lock of ours is known
//   abandoned exactly when that flock can be had, whatever became of its pid.
//   Whoever takes the flock of a lock checks afterwards that the lock's name
//   still names the file it locked.
// - A lock is made whole: its record is written to "<lock>.<pid>.TMP" (a name
//   of this process alone, upper case so that no export file has it), flocked,
//   and hard-linked to the lock's name (as exclusive as O_CREAT|O_EXCL), or
//   where there are no hard links renamed to it without replacing. An
//   abandoned lock of ours is replaced the same way, by a rename over it, once
//   it has been mended as its record says: so the running user needs only to
//   read it, never to write it, and a kill leaves the old record or the new.
//   Where neither can be done the lock is made with O_CREAT|O_EXCL and
//   written after.
// - A record is rewritten in place, in the one of two slots that does not hold
//   the newest whole record; each slot carries a sequence number and a
//   checksum, so a torn write or a kill mid-write leaves the other slot's
//   record to be read. Every record is synced before the step it guards.
// - The import file's lock records the file and its size before the append,
//   whether the request is complete, and which export file's record counts
//   it; the export file's lock records how far that file has been forwarded.
//   A request is marked complete as soon as it is synced, then counted in the
//   export file's record, then the import lock goes. A run that finds the
//   import lock abandoned cuts the file back to the recorded size only while
//   the record says an append is under way and it is not counted; one that
//   says complete is counted in the export file's record first, so it is
//   neither cut nor sent again.
// - A lock that is not ours and older than an hour is stale and removed,
//   unless it holds more than a lock would, or is an export file itself.
#include "locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kStaleAfter = 3600;   // seconds: the BBS's rule
// A lock holds two short slots at most. A larger file in a lock's place is
// someone's data (an export file named like another's lock), never removed.
constexpr off_t kLockMost = 1024;
constexpr int kImportWait = 60;     // seconds to wait for the import file
constexpr off_t kSlot = 320;        // bytes of each of a record's two slots

enum record_kind { K_NONE, K_HELD, K_APPEND, K_COMPLETE, K_EXPORT, K_PENDING, K_ASIDE };
const char* const kKindWord[] = {"",       "held",    "append", "complete",
                                 "export", "pending", "aside"};
// Numbers each kind carries after its word: append and complete the import
// file's dev, ino and size before the append and the export file's dev, ino
// and the message's end (then the export lock's path); export dev, ino, done.
// pending: export's three, then the import file's dev and ino, the request's
// offset there and the message's end (then the request's BID). aside:
// export's three, then the first byte of the message being set aside and the
// set-aside file's size before it.
const int kKindNums[] = {0, 0, 6, 6, 3, 7, 5};

// An export file's record, with a request or a set-aside under way or not.
bool export_kind(int k) { return k == K_EXPORT || k == K_PENDING || k == K_ASIDE; }

// A lock file's newest whole record.
struct record {
  bool ours = false;   // the file reads as a lock of this program
  bool whole = false;  // a record was found whole
  uint64_t pid = 0, seq = 0;
  int kind = K_NONE;
  uint64_t num[7] = {};
  char path[96] = "";  // import records: the export file's lock; pending: the BID
};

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

// Reads the newest whole record of the lock at fd. False on a read error.
bool read_record(int fd, record& r) {
  r = record();
  char buf[2 * kSlot];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < 0) return false;
  r.ours = n >= 6 && std::strncmp(buf, "orvex ", 6) == 0;
  newest_slot(buf, n, r);
  return true;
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

// write_next over the newest whole record fd holds now.
bool write_record(int fd, const record& r, int k, bool sync = true) {
  char buf[2 * kSlot];
  ssize_t got = pread(fd, buf, sizeof buf, 0);
  if (got < 0) return false;
  record cur;
  const int slot = newest_slot(buf, got, cur);
  return write_next(fd, r, k, slot, cur.seq, sync);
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

// Opens a file of ours for reading only, never through a symlink, and only
// when it is a regular file. -2 when there is none. trusted, when given, says
// whether what it holds may be believed: a file of one link of this user, root
// or the owner of the directory it is in (anyone else may have written it).
int open_lock(const char* path, bool* trusted = nullptr) {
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
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(fd);
    errno = 0;
    return -1;
  }
  if (trusted) *trusted = sb.st_nlink == 1 && trusted_owner(sb.st_uid, dir_owner(path));
  return fd;
}

// Takes the flock of the lock open at fd without waiting, and checks that
// path still names that file. 0 locked; 1 held by a live process; 2 path names
// another file now (or none).
int flock_named(int fd, const char* path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
  struct stat a, b;
  if (fstat(fd, &a) != 0 || lstat(path, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return 2;
  return 0;
}

void temp_name(char (&tmp)[128], const char* lock) {
  std::snprintf(tmp, sizeof tmp, "%s.%ld.TMP", lock, self_pid());
}

// Gives a lock file just made at path, open at fd, mode 0644 whatever the umask
// (so that a run as another user can read what it says) and, made by root, its
// directory's owner and group, then its flock and its first record: r as kind
// k.
bool start_lock(int fd, const char* path, const record& r, int k) {
  char text[kSlot];
  const int n = format_record(text, r, k, 1);
  return hand_over(fd, path, 0644, 0) && flock(fd, LOCK_EX | LOCK_NB) == 0 && n >= 0 &&
         write_all(fd, text, size_t(n));
}

// Makes this process's temporary file for lock, started with the record r of
// kind k. Returns its descriptor or -1.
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

// Where the file system has no hard links: the lock made in place.
int create_in_place(const char* lock, const record& r, int k, int& fd) {
  int f = open(lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f < 0) return errno == EEXIST ? 1 : -1;
  if (!start_lock(f, lock, r, k)) {
    unlink(lock);
    close(f);
    return -1;
  }
  fd = f;
  return 0;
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

// The export record of the lock at lock: its progress file's, else the lock's
// own (an older version's).
bool export_record_of(const char* lock, record& r, char (&where)[96]) {
  if (progress_path(where, lock) && read_export_record(where, r)) return true;
  std::snprintf(where, sizeof where, "%s", lock);
  return read_export_record(lock, r);
}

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

// Mends the import file as an abandoned record of ours says. 0 done, else
// why it failed (an errno value).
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

// What to do with a lock that is not this program's (sb describes it): 1 wait
// for it; 2 removed as stale, to be made anew; 3 over an hour old and never
// going by itself (too large to be a lock, or it cannot be removed): noted.
int others_lock(run_state& run, const char* lock, const struct stat& sb) {
  if (run.clock() - sb.st_mtime <= kStaleAfter) return 1;
  if (sb.st_size > kLockMost) {
    note(run.rep, 0, "the lock %s is over an hour old and holds more than a lock", lock);
    return 3;
  }
  if (unlink(lock) == 0 || errno == ENOENT) return 2;
  note(run.rep, errno, "the lock %s is over an hour old and cannot be removed", lock);
  return 3;
}

// Replaces the abandoned lock open at l (flocked, still at lock's name) by one
// of this process holding mine: written to tmp (open at t, or made now),
// synced, renamed over it. Returns the new lock's descriptor or -1.
int replace_lock(const char (&tmp)[128], int t, const char* lock, const record& mine,
                 int kind) {
  if (t >= 0 && !write_record(t, mine, kind)) {
    close(t);
    unlink(tmp);
    t = -1;
  } else if (t < 0) {
    t = make_temp(tmp, mine, kind);
  }
  if (t < 0) return -1;
  if (fdatasync(t) == 0 && rename(tmp, lock) == 0) return t;
  const int err = errno;
  close(t);
  unlink(tmp);
  errno = err;
  return -1;
}

// Takes the lock file lock, waiting up to wait seconds while another holds it.
// A lock of ours that its run left is mended (import_of set: an import file's
// lock) and replaced by this run's, an export file's with its record (found).
int take_lock(run_state& run, const char* lock, int wait, int& fd, record& found,
              const station* import_of) {
  found = record();
  const int kind = import_of ? K_HELD : K_EXPORT;
  char tmp[128];
  temp_name(tmp, lock);
  time_t deadline = 0;
  for (int naps = 0, remade = 0;;) {
    int t = make_temp(tmp, found, kind);
    if (t >= 0 && link(tmp, lock) == 0) {
      unlink(tmp);
      fd = t;
      return 0;
    }
    int err = errno;
    if (t >= 0 && (err == EPERM || err == EOPNOTSUPP || err == EMLINK)) {
      // No hard links here: the lock made whole all the same, by a rename that
      // never replaces a file.
      if (renameat2(AT_FDCWD, tmp, AT_FDCWD, lock, RENAME_NOREPLACE) == 0) {
        fd = t;
        return 0;
      }
      err = errno == EINVAL || errno == ENOSYS ? EPERM : errno;
    }
    if (t >= 0 && err == ENOENT && ++remade < 4) {  // tmp swept away meanwhile
      close(t);
      continue;
    }
    if (t < 0 || err != EEXIST) {
      if (t >= 0) {
        close(t);
        unlink(tmp);
        t = -1;
      }
      // Without a temporary file, or where the file system has no hard
      // links, the lock's own name is made exclusively.
      int rc = create_in_place(lock, found, kind, fd);
      if (rc != 1) return rc;
    }
    // The name is taken: held, abandoned by a run of ours, or stale.
    int seen = 1;  // 1 held, 2 to be made anew, -1 cannot be had
    bool trusted = false;
    int l = open_lock(lock, &trusted);
    struct stat sb;
    record r;
    if (l == -2) {
      seen = 2;
    } else if (l < 0) {
      if (errno == EACCES) {  // what it guards waits
        note(run.rep, EACCES, "the lock %s cannot be read by this user", lock);
        seen = -1;
      }
    } else if (named_export(run, lock)) {
      seen = 1;  // an export file of the gateway list: mail, never a lock to take
    } else if (!trusted && fstat(l, &sb) == 0) {
      seen = others_lock(run, lock, sb);  // whatever it says, and its flock
    } else if (int held = flock_named(l, lock); held != 0) {
      seen = held;
    } else if (fstat(l, &sb) != 0 || !read_record(l, r)) {
      note(run.rep, errno, "the lock %s, left by a run that died, cannot be read", lock);
      seen = -1;
    } else if (r.ours && trusted && sb.st_size <= kLockMost) {
      // Abandoned by a run of ours: mended as it says, then replaced. A file
      // that reads so but that another user made is someone else's lock.
      const int why = r.whole && import_of ? mend_import(*import_of, r) : 0;
      if (why != 0) {
        note(run.rep, why, "the lock %s, left by a run that died, cannot be mended", lock);
        seen = -1;
      } else {
        if (r.whole && export_kind(r.kind)) found = r;
        // A set-aside under way stays in the record until this run finishes it.
        const int n = replace_lock(tmp, t, lock, import_of ? record() : found,
                                   found.kind == K_ASIDE ? K_ASIDE : kind);
        t = -1;
        if (n >= 0) {
          close(l);
          fd = n;
          return 0;
        }
        note(run.rep, errno, "the lock %s, left by a run that died, cannot be replaced", lock);
        seen = -1;
      }
    } else {
      seen = others_lock(run, lock, sb);
    }
    if (l >= 0) close(l);
    if (t >= 0) {
      close(t);
      unlink(tmp);
    }
    if (seen < 0) return -1;
    if (seen == 3) return 1;  // never goes by itself: no use waiting
    if (seen == 2 && ++remade < 4) continue;
    time_t now = run.clock();
    if (naps == 0) deadline = now + wait;
    if (now >= deadline || naps >= wait) return 1;
    run.nap();
    ++naps;
  }
}

// Removes the temporary lock files in dir whose process is gone (their flock
// can be had): names "<prefix>.<digits>.TMP", or with prefix empty any
// "<name>.lck.<digits>.TMP" or "<name>.ORV.<digits>.TMP" (a progress file's).
void sweep_temps(const char* dir, const char* prefix) {
  DIR* d = opendir(dir[0] ? dir : ".");  // "" is the current directory
  if (!d) return;
  const size_t plen = std::strlen(prefix);
  while (const dirent* e = readdir(d)) {
    const char* name = e->d_name;
    const size_t n = std::strlen(name);
    if (n < 6 || std::strcmp(name + n - 4, ".TMP") != 0) continue;
    size_t i = n - 4;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    if (i == n - 4 || i == 0 || name[i - 1] != '.') continue;
    const size_t stem = i - 1;  // the lock's name ends here
    if (plen ? stem != plen || std::strncmp(name, prefix, plen) != 0
             : stem < 4 || (std::strncmp(name + stem - 4, ".lck", 4) != 0 &&
                            std::strncmp(name + stem - 4, ".ORV", 4) != 0))
      continue;
    const size_t dlen = std::strlen(dir);
    char path[400];
    if (std::snprintf(path, sizeof path, "%s%s%s", dir,
                      dlen && dir[dlen - 1] != '/' ? "/" : "", name) >= int(sizeof path))
      continue;
    int fd = open_lock(path);
    if (fd < 0) continue;
    // A run killed between linking its lock and removing this name leaves
    // both names on one file, so two links are no stranger's here; only a
    // file another user made is left alone.
    struct stat sb;
    if (fstat(fd, &sb) == 0 && trusted_owner(sb.st_uid, dir_owner(path)) &&
        flock_named(fd, path) == 0)
      unlink(path);
    close(fd);
  }
  closedir(d);
}

}  // namespace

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

int record_line(char* text, size_t size, long pid, uint64_t seq, const char* body) {
  int n = std::snprintf(text, size, "orvex %ld %llu %s", pid, (unsigned long long)seq, body);
  if (n <= 0 || size_t(n) + 10 >= size) return -1;
  const uint32_t sum = checksum(text, size_t(n));
  return n + std::snprintf(text + n, size - size_t(n), " %08x\n", (unsigned)sum);
}

bool named_export(const run_state& run, const char* path) {
  struct stat a;
  if (run.lock_named.empty() || stat(path, &a) != 0) return false;
  for (const std::string& e : run.lock_named) {
    struct stat b;
    if (e == path || (stat(e.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino))
      return true;
  }
  return false;
}

bool lock_names_export(const run_state& run, const char* lock) {
  return std::find(run.lock_named.begin(), run.lock_named.end(), lock) != run.lock_named.end();
}

namespace {

// Makes the run lock at path, owned and moded as it stays before it gets its
// name, so that no run, as root or as another user, ever finds it half made:
// an unnamed file of the work directory, linked to the name. Where there are
// no unnamed files, or no way to link one, it is made in place. -1 with errno
// EEXIST when it is there.
int make_run_lock(const char* path) {
  char dir[96];
  int fd = dir_of(dir, path) ? open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (hand_over(fd, path, 0600, 0040) &&
        linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
      return fd;
    const int err = errno;
    close(fd);
    if (err == EEXIST) {
      errno = EEXIST;
      return -1;
    }
  }
  fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd;
}

}  // namespace

int foreign_lock(const char* lock, time_t now) {
  bool trusted = false;
  const int fd = open_lock(lock, &trusted);
  if (fd < 0) return 0;
  struct stat sb;
  record r;
  const bool looked = fstat(fd, &sb) == 0 && read_record(fd, r);
  close(fd);
  if (!looked || (trusted && r.ours && sb.st_size <= kLockMost)) return 0;
  if (now - sb.st_mtime <= kStaleAfter) return 1;
  if (sb.st_size > kLockMost) return 2;
  // Removing it takes its directory, and in a sticky one, owning it or the
  // directory.
  char dir[96];
  struct stat db;
  if (!dir_of(dir, lock) || stat(dir, &db) != 0 ||
      faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
    return 2;
  const uid_t me = self_euid();
  return (db.st_mode & S_ISVTX) && me != 0 && me != sb.st_uid && me != db.st_uid ? 2 : 1;
}

void run_lock_refused(char* what, size_t size, const station& st, const char* path,
                      bool lock_there, int err) {
  // Refused by the permissions: whose station it is, and whom to run as;
  // for the station's own account, what stands in its way.
  char whose[400];
  const bool mine = dir_owner(path) == self_euid();
  if ((err == EACCES || err == EPERM) &&
      whose_place(whose, sizeof whose, mine && lock_there ? path : st.orv_dir, !mine))
    std::snprintf(what, size, "the run lock cannot be taken (%s)", whose);
  else
    std::snprintf(what, size, "the run lock cannot be taken");
}

int take_run_lock(const station& st, run_state& run) {
  if (run.dry_run) return -1;
  char path[96];
  int n = std::snprintf(path, sizeof path, "%sorvrun.LCK", st.orv_dir);
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  int fd = make_run_lock(path);
  const bool lock_there = fd < 0 && errno == EEXIST;
  if (lock_there)
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  else if (fd < 0 && errno == ENOENT)
    return -1;  // no work directory: nothing can be waiting
  int err = errno;
  struct stat sb;
  const char* odd = nullptr;
  if (fd >= 0 && fstat(fd, &sb) == 0) {
    if (!S_ISREG(sb.st_mode))
      odd = "the run lock is not a regular file";
    else if (sb.st_nlink != 1)
      odd = "the run lock has more than one link";
    else if (!trusted_owner(sb.st_uid, dir_owner(path)))
      odd = "the run lock belongs to another user";
  }
  if (odd) {
    close(fd);
    tell(run.rep, path, odd, 0, FATE_UNTOUCHED);
    return -3;
  }
  // Only the accounts that may write the work directory may open it (its
  // owner, and its group where that may write there too), whatever the umask:
  // anyone who can open it can hold its flock. One that is wider, or that a
  // root run left root's, is narrowed and handed over by a run that may.
  if (fd >= 0 && (self_euid() == 0 || sb.st_uid == self_euid()))
    (void)hand_over(fd, path, 0600, 0040);
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return -2;
  }
  char what[512];
  run_lock_refused(what, sizeof what, st, path, lock_there, err);
  tell(run.rep, path, what, err, FATE_UNTOUCHED);
  return -3;
}

int take_import_lock(const station& st, run_state& run, int& fd) {
  char lock[96];
  if (!lock_path(lock, st.mail_in)) return -1;
  record t;
  return take_lock(run, lock, kImportWait, fd, t, &st);
}

bool recover_import(const station& st, run_state& run) {
  char lock[96];
  if (run.dry_run || !lock_path(lock, st.mail_in)) return true;
  // A run killed while making a lock leaves its temporary file.
  char dir[96];
  const char* slash = std::strrchr(lock, '/');
  if (dir_of(dir, lock)) sweep_temps(dir, slash ? slash + 1 : lock);
  sweep_temps(st.orv_dir, "");
  struct stat sb;
  if (lstat(lock, &sb) != 0) return true;
  run.import_lock_found = true;
  int fd = -1;
  record t;
  int rc = take_lock(run, lock, 0, fd, t, &st);
  if (rc == 0) drop_lock(fd, lock);
  if (rc >= 0) {
    forget(run.rep);
    return true;
  }
  tell_noted(run.rep, st.mail_in, "a lock a run that died left cannot be had", 0, FATE_KEPT);
  return false;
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

int take_export_lock(run_state& run, export_lock& ex, const char* file) {
  if (!lock_path(ex.path, file)) return -1;
  record t;
  int rc = take_lock(run, ex.path, 0, ex.fd, t, nullptr);
  // A progress file a killed run left is newer than any record in the lock.
  record p;
  if (rc == 0 && progress_path(ex.prog, ex.path) && read_export_record(ex.prog, p)) t = p;
  if (rc == 0 && export_kind(t.kind)) {
    ex.dev = t.num[0];
    ex.ino = t.num[1];
    ex.done = int64_t(t.num[2]);
    if (t.kind == K_ASIDE) {
      ex.aside_at = int64_t(t.num[3]);
      ex.aside_size = int64_t(t.num[4]);
    }
  }
  if (rc == 0 && t.kind == K_PENDING) {
    ex.was_pending = true;
    ex.was_dev = t.num[3];
    ex.was_ino = t.num[4];
    ex.was_at = int64_t(t.num[5]);
    ex.was_end = int64_t(t.num[6]);
    std::snprintf(ex.was_bid, sizeof ex.was_bid, "%.15s", t.path);
  }
  return rc;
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

namespace {

// Whether some process holds an flock on the file open at fd, found without
// taking it where /proc/locks tells.
bool flock_taken(int fd) {
  struct stat sb;
  if (fstat(fd, &sb) != 0) return false;
  if (FILE* f = std::fopen("/proc/locks", "re")) {
    char line[256];
    bool held = false;
    while (!held && std::fgets(line, sizeof line, f)) {
      unsigned maj = 0, min = 0;
      unsigned long long ino = 0;
      const char* p = std::strstr(line, "FLOCK");
      if (!p) continue;
      // "<n>: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<ino> <from> <to>"
      const char* id = nullptr;
      for (const char* q = p; *q; ++q)
        if (q[0] == ':' && q > p && q[-1] != ' ' && !id) id = q;
      while (id && id > p && id[-1] != ' ') --id;
      if (id && std::sscanf(id, "%x:%x:%llu", &maj, &min, &ino) == 3 &&
          ino == (unsigned long long)sb.st_ino && maj == major(sb.st_dev) &&
          min == minor(sb.st_dev))
        held = true;
    }
    std::fclose(f);
    return held;
  }
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return true;
  flock(fd, LOCK_UN);
  return false;
}

// Whether the second link of the lock sb describes is the temporary file a
// run killed while making it left ("<lock>.<pid>.TMP"), which a run sweeps
// away before it looks at the lock.
bool temp_second_link(const char* lock, const struct stat& sb) {
  if (sb.st_nlink != 2) return false;
  char dir[96];
  if (!dir_of(dir, lock)) return false;
  const char* slash = std::strrchr(lock, '/');
  const char* name = slash ? slash + 1 : lock;
  const size_t n = std::strlen(name);
  DIR* d = opendir(dir);
  if (!d) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (found) break;
    if (std::strncmp(e->d_name, name, n) != 0 || e->d_name[n] != '.') continue;
    const size_t len = std::strlen(e->d_name);
    if (len < n + 6 || std::strcmp(e->d_name + len - 4, ".TMP") != 0) continue;
    char path[400];
    std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    struct stat tb;
    found = lstat(path, &tb) == 0 && tb.st_dev == sb.st_dev && tb.st_ino == sb.st_ino;
  }
  closedir(d);
  return found;
}

// The lock file lock as take_lock would find it; r its newest record when it
// is a killed run's.
void look_at(const run_state& run, const char* lock, lock_look& look, record& r) {
  look = lock_look();
  r = record();
  struct stat sb;
  if (lstat(lock, &sb) != 0) {
    if (errno != ENOENT) {
      look.state = LOOK_BAD;
      look.err = errno;
    }
    return;
  }
  look.age = long((run.clock ? run.clock() : time(nullptr)) - sb.st_mtime);
  bool trusted = false;
  const int fd = open_lock(lock, &trusted);
  if (fd == -2) return;
  if (fd >= 0 && !trusted && temp_second_link(lock, sb)) trusted = true;
  if (fd < 0) {
    // What a run cannot open it finds held, unless it may not read it.
    look.state = errno == EACCES || errno == 0 ? LOOK_BAD : LOOK_HELD;
    look.err = errno;
    return;
  }
  if (named_export(run, lock)) {
    look.state = LOOK_HELD;
  } else if (!trusted && fstat(fd, &sb) == 0) {  // another's, whatever it says
    look.state = look.age > kStaleAfter && sb.st_size <= kLockMost ? LOOK_STALE : LOOK_HELD;
    look.stuck = look.age > kStaleAfter && sb.st_size > kLockMost;
  } else if (flock_taken(fd)) {
    look.state = LOOK_HELD;
    look.live = true;
  } else if (fstat(fd, &sb) != 0 || !read_record(fd, r)) {
    look.state = LOOK_BAD;
    look.err = errno;
  } else if (r.ours && sb.st_size <= kLockMost) {
    look.state = LOOK_KILLED;
  } else {
    look.state = look.age > kStaleAfter && sb.st_size <= kLockMost ? LOOK_STALE : LOOK_HELD;
    look.stuck = look.age > kStaleAfter && sb.st_size > kLockMost;
  }
  close(fd);
}

}  // namespace

void look_at_import_lock(const station& st, const run_state& run, lock_look& look) {
  char lock[96];
  record r;
  if (!lock_path(lock, st.mail_in)) {
    look = lock_look();
    return;
  }
  look_at(run, lock, look, r);
  if (look.state != LOOK_KILLED || !r.whole || r.kind != K_APPEND || export_counts(st, r))
    return;
  const int fd = open_regular(st.mail_in, O_RDONLY);
  struct stat sb;
  if (fd >= 0 && fstat(fd, &sb) == 0 && uint64_t(sb.st_dev) == r.num[0] &&
      uint64_t(sb.st_ino) == r.num[1] && uint64_t(sb.st_size) > r.num[2])
    look.cut_to = int64_t(r.num[2]);
  if (fd >= 0) close(fd);
}

void look_at_export_lock(const station& st, const run_state& run, const char* file,
                         lock_look& look) {
  char lock[96], imp[96];
  record r;
  look = lock_look();
  if (!lock_path(lock, file)) return;
  look_at(run, lock, look, r);
  if (look.state == LOOK_HELD || look.state == LOOK_BAD) return;
  // The progress file beside the lock, else a record an older version left in
  // the lock itself; it outlives a lock the BBS removed as stale.
  char where[96];
  if (!export_record_of(lock, r, where)) return;
  look.dev = r.num[0];
  look.ino = r.num[1];
  look.done = int64_t(r.num[2]);
  // A complete request of this file that the killed run did not count yet.
  lock_look il;
  record t;
  // A dry run's own import file is a scratch file; the run's is the real one.
  if (!lock_path(imp, run.real_import.path ? run.real_import.path : st.mail_in)) return;
  look_at(run, imp, il, t);
  if (il.state == LOOK_KILLED && t.whole && t.kind == K_COMPLETE && in_work_dir(st, t) &&
      std::strcmp(t.path, lock) == 0 && t.num[3] == look.dev && t.num[4] == look.ino &&
      int64_t(t.num[5]) > look.done)
    look.done = int64_t(t.num[5]);
}

bool run_at_work(const station& st) {
  char path[96];
  if (std::snprintf(path, sizeof path, "%sorvrun.LCK", st.orv_dir) >= int(sizeof path))
    return false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock_taken(fd);
  close(fd);
  return held;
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

void drop_export_lock(export_lock& ex) {
  // Gone first, while the lock still keeps every other run away.
  if (ex.fd >= 0 && ex.prog[0]) unlink(ex.prog);
  if (ex.prog_fd >= 0) close(ex.prog_fd);
  ex.prog_fd = -1;
  drop_lock(ex.fd, ex.path);
}

void drop_lock(int& fd, const char* path) {
  if (fd < 0) return;
  unlink(path);
  close(fd);
  fd = -1;
}
