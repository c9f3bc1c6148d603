// Lock files. Choices made here:
// - A lock file of this program says so: it starts "orvex <pid> ". While a run
//   holds such a lock it also holds an flock on it, so a lock of ours is known
//   abandoned exactly when that flock can be had, whatever became of its pid.
//   Whoever takes the flock of a lock checks afterwards that the lock's name
//   still names the file it locked.
// - A lock is made whole: its record is written to "<lock>.<pid>.TMP" (a name
//   of this process alone, upper case so that no export file has it), flocked,
//   synced (once per taking, however long the lock is waited for, so that
//   after a power loss the name never comes back without its record), and
//   hard-linked to the lock's name (as exclusive as O_CREAT|O_EXCL), or
//   where there are no hard links renamed to it without replacing. An
//   abandoned lock of ours is replaced the same way, by a rename over it, once
//   it has been mended as its record says (records.h): so the running user
//   needs only to read it, never to write it, and a kill leaves the old record
//   or the new. Where neither can be done the lock is made with
//   O_CREAT|O_EXCL and written after.
// - A lock that is not ours and older than an hour is stale and removed,
//   unless it holds more than a lock would, or is an export file itself.
#include "locks.h"

#include "bid_mark.h"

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

#include "account.h"

namespace {

constexpr int kStaleAfter = 3600;   // seconds: the BBS's rule
// A lock holds two short slots at most. A larger file in a lock's place is
// someone's data (an export file named like another's lock), never removed.
constexpr off_t kLockMost = 1024;
constexpr int kImportWait = 60;     // seconds to wait for the import file

// Where the file system has no hard links: the lock made in place.
int create_in_place(const char* lock, const record& r, int k, int& fd) {
  int f = open(lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f < 0) return errno == EEXIST ? 1 : -1;
  if (!start_lock(f, lock, r, k) || fdatasync(f) != 0) {
    unlink(lock);
    close(f);
    return -1;
  }
  fd = f;
  return 0;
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

}  // namespace

bool stranger_lock(const char* lock, uid_t owner, const char* guards) {
  char dir[96];
  struct stat db, gb;
  if (!dir_of(dir, lock) || stat(dir, &db) != 0 || !(db.st_mode & S_IWOTH)) return false;
  const uid_t also = guards && stat(guards, &gb) == 0 ? gb.st_uid : uid_t(-1);
  return !trusted_owner(owner, db.st_uid, also);
}

void owner_named(char (&who)[64], uid_t owner) {
  char name[64];
  if (user_name(name, owner))
    std::snprintf(who, sizeof who, "%.40s (uid %lu)", name, (unsigned long)owner);
  else
    std::snprintf(who, sizeof who, "uid %lu", (unsigned long)owner);
}

void note_stranger(report& rep, const char* lock, uid_t owner) {
  char who[64];
  owner_named(who, owner);
  note(rep, 0, "the lock %s belongs to %s, an account this station does not trust, in a "
       "directory every account may write", lock, who);
}

namespace {

// Replaces the abandoned lock open at l (flocked, still at lock's name) by one
// of this process holding mine: written to tmp (open at t, or made now),
// synced, renamed over it. Returns the new lock's descriptor or -1.
int replace_lock(const char (&tmp)[128], int t, const char* lock, const record& mine,
                 int kind) {
  if (t >= 0 && !write_record(t, mine, kind, false)) {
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
              const station* import_of, const char* guards) {
  found = record();
  const int kind = import_of ? K_HELD : K_EXPORT;
  char tmp[128];
  temp_name(tmp, lock);
  time_t deadline = 0;
  // This taking's temporary file, made and synced once however many tries it
  // takes: its record is on the disk before the lock's name is.
  int t = -1;
  auto drop_temp = [&] {
    if (t < 0) return;
    close(t);
    unlink(tmp);
    t = -1;
  };
  for (int naps = 0, remade = 0;;) {
    if (t < 0) {
      t = make_temp(tmp, found, kind);
      if (t >= 0 && fdatasync(t) != 0) drop_temp();
    }
    if (t >= 0 && link(tmp, lock) == 0) {
      unlink(tmp);
      // Made before the wait: the lock's age, which the BBS's stale rule
      // reads, starts now.
      if (naps > 0) (void)futimens(t, nullptr);
      fd = t;
      return 0;
    }
    int err = errno;
    if (t >= 0 && (err == EPERM || err == EOPNOTSUPP || err == EMLINK)) {
      // No hard links here: the lock made whole all the same, by a rename that
      // never replaces a file.
      if (renameat2(AT_FDCWD, tmp, AT_FDCWD, lock, RENAME_NOREPLACE) == 0) {
        if (naps > 0) (void)futimens(t, nullptr);
        fd = t;
        return 0;
      }
      err = errno == EINVAL || errno == ENOSYS ? EPERM : errno;
    }
    if (t >= 0 && err == ENOENT && ++remade < 4) {  // tmp swept away meanwhile
      close(t);
      t = -1;
      continue;
    }
    if (t < 0 || err != EEXIST) {
      drop_temp();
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
      if (seen == 1 && stranger_lock(lock, sb.st_uid, guards)) {
        // Planted where anyone may add files: it would hold the mail for an
        // hour, or for ever, in silence.
        note_stranger(run.rep, lock, sb.st_uid);
        seen = 3;
      }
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
    if (seen < 0 || seen == 3) drop_temp();
    if (seen < 0) return -1;
    if (seen == 3) return 1;  // never goes by itself: no use waiting
    if (seen == 2 && ++remade < 4) continue;
    time_t now = run.clock();
    if (naps == 0) deadline = now + wait;
    if (now >= deadline || naps >= wait) {
      drop_temp();
      return 1;
    }
    run.nap();
    ++naps;
  }
}

// Removes the temporary lock files in dir whose process is gone (their flock
// can be had): names "<prefix>.<digits>.TMP", or with prefix empty any
// "<name>.lck.<digits>.TMP" or "<name>.ORV.<digits>.TMP" (a progress file's).
// 0, or the error that kept the directory from being read to its end.
int sweep_temps(const char* dir, const char* prefix) {
  DIR* d = opendir(dir[0] ? dir : ".");  // "" is the current directory
  if (!d) return 0;
  const size_t plen = std::strlen(prefix);
  int err = 0;
  while (const dirent* e = next_dirent(d, err)) {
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
  return err;
}

}  // namespace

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

bool flock_taken(int fd, long* pid = nullptr);

// When process pid started, by the system's clock; 0 when it cannot be
// told (no such process, or /proc hides it).
time_t process_start(long pid) {
  char path[64], text[1024];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // After the command's name in parentheses: field 3 on; the start, in clock
  // ticks after boot, is field 22.
  const char* p = std::strrchr(text, ')');
  unsigned long long ticks = 0;
  for (int field = 2; p && field < 22; ++field) p = std::strchr(p + 1, ' ');
  if (!p || std::sscanf(p + 1, "%llu", &ticks) != 1) return 0;
  unsigned long long boot = 0;
  if (FILE* f = std::fopen("/proc/stat", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "btime %llu", &boot) == 1) break;
    std::fclose(f);
  }
  const long hz = sysconf(_SC_CLK_TCK);
  return boot && hz > 0 ? time_t(boot + ticks / (unsigned long long)hz) : 0;
}

lock_holder holder_of(int fd, long pid) {
  lock_holder who;
  who.pid = pid;
  if (pid) who.since = process_start(pid);
  struct stat sb;
  if (!who.since && fstat(fd, &sb) == 0) who.since = sb.st_mtime;
  return who;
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
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // When it was taken, for a later run that cannot name this process.
      (void)futimens(fd, nullptr);
      return fd;
    }
    err = errno;
    long pid = 0;
    lock_holder who;
    if (err == EWOULDBLOCK) who = holder_of(fd, flock_taken(fd, &pid) ? pid : 0);
    close(fd);
    // Another run at work is left to it, quietly while it is young; one that
    // holds on for longer (stopped, hung, or a very long backlog) is told.
    if (err == EWOULDBLOCK) {
      const time_t now = run.clock ? run.clock() : time(nullptr);
      if (who.since == 0 || now - who.since <= kRunTooLong) return -2;
      char what[160];
      say_holder(what, sizeof what, who);
      std::strncat(what, who.pid ? " still holds it" : " holds it",
                   sizeof what - std::strlen(what) - 1);
      tell(run.rep, path, what, 0, FATE_UNTOUCHED);
      return -3;
    }
  }
  // A file a root run left that this account cannot use is told with the
  // command that mends it; else whose station it is, and whom to run as.
  char what[512], hint[200];
  mend_hint(hint, sizeof hint, path, err);
  if (hint[0])
    std::snprintf(what, sizeof what, "the run lock cannot be taken%s", hint);
  else
    run_lock_refused(what, sizeof what, st, path, lock_there, err);
  tell(run.rep, path, what, err, FATE_UNTOUCHED);
  return -3;
}

bool import_lock_path(char (&lock)[96], const station& st, char (*twin)[96]) {
  if (twin) (*twin)[0] = '\0';
  return import_lock_of(lock, st, st.mail_in) &&
         (!twin || !st.bbs_mail_in[0] || lock_path(*twin, st.mail_in));
}

int take_import_lock(const station& st, run_state& run, int& fd) {
  char lock[96], twin[96];
  if (!import_lock_path(lock, st, &twin)) return -1;
  record t;
  const time_t start = twin[0] ? run.clock() : 0;
  int rc = take_lock(run, lock, kImportWait, fd, t, &st, st.mail_in);
  if (rc != 0 || !twin[0]) return rc;
  // The configuration's name for the import file has a lock of its own,
  // which other configurations naming it so take: held too, within the one
  // wait.
  const time_t spent = run.clock() - start;
  rc = take_lock(run, twin, spent < kImportWait ? int(kImportWait - spent) : 0,
                 run.import_twin.fd, t, &st, st.mail_in);
  if (rc != 0) {
    const int err = errno;
    drop_lock(fd, lock);
    errno = err;
    return rc;
  }
  std::snprintf(run.import_twin.path, sizeof run.import_twin.path, "%s", twin);
  return 0;
}

void let_go_import_lock(run_state& run, int& fd, const char* lock, bool keep) {
  if (keep && fd >= 0) {
    close(fd);
    fd = -1;
  }
  drop_lock(fd, lock);
  if (keep && run.import_twin.fd >= 0) {
    close(run.import_twin.fd);
    run.import_twin.fd = -1;
  }
  drop_lock(run.import_twin.fd, run.import_twin.path);
}

bool recover_import(const station& st, run_state& run) {
  char locks[2][96];
  if (run.dry_run || !import_lock_path(locks[0], st, &locks[1])) return true;
  // A run killed while making a lock leaves its temporary file, and one
  // killed while writing the BID mark its temporary mark; a directory that
  // cannot be read to its end may hide one, and every message waits.
  char dirs[4][96] = {}, mark[96];
  const char* prefix[4] = {};
  for (int i = 0; i < 2; ++i) {
    const char* slash = std::strrchr(locks[i], '/');
    if (locks[i][0] && dir_of(dirs[i], locks[i])) prefix[i] = slash ? slash + 1 : locks[i];
  }
  std::snprintf(dirs[2], sizeof dirs[2], "%s", st.orv_dir);
  prefix[2] = "";
  if (mark_path(mark, st.mail_in) && dir_of(dirs[3], mark)) {
    const char* slash = std::strrchr(mark, '/');
    prefix[3] = slash ? slash + 1 : mark;
  }
  for (int i = 0; i < 4; ++i) {
    if (!prefix[i]) continue;
    if (const int err = sweep_temps(dirs[i], prefix[i])) {
      tell(run.rep, dirs[i][0] ? dirs[i] : ".", "the directory cannot be read to its end", err,
           FATE_KEPT);
      return false;
    }
  }
  // Each of the import file's locks (the BBS's name's, and the
  // configuration's where that is another, which an older version used), as
  // its record says.
  for (const char* lock : locks) {
    struct stat sb;
    if (!lock[0] || lstat(lock, &sb) != 0) continue;
    int fd = -1;
    record t;
    int rc = take_lock(run, lock, 0, fd, t, &st, st.mail_in);
    if (rc == 0) drop_lock(fd, lock);
    if (rc >= 0) {
      forget(run.rep);
      continue;
    }
    tell_noted(run.rep, st.mail_in, "a lock a run that died left cannot be had", 0, FATE_KEPT);
    return false;
  }
  return true;
}

int take_export_lock(run_state& run, export_lock& ex, const char* file) {
  if (!lock_path(ex.path, file)) return -1;
  record t;
  int rc = take_lock(run, ex.path, 0, ex.fd, t, nullptr, file);
  if (rc == 0) take_up_record(ex, t);
  return rc;
}

namespace {

// Whether some process holds an flock on the file open at fd, found without
// taking it where /proc/locks tells; *pid, when given, gets the holder's
// process id as it lists it (0 when it names none, as for a holder outside
// this process's view). The kernel gives /proc/locks a page per read, each
// from the list as it is then: a lock let go between two reads shifts the
// rest, and the one after it is missed. So a lock not found is looked for
// twice more.
bool flock_taken(int fd, long* pid) {
  struct stat sb;
  if (fstat(fd, &sb) != 0) return false;
  bool listed = false, held = false;
  for (int look = 0; look < 3 && !held; ++look) {
    FILE* f = std::fopen("/proc/locks", "re");
    if (!f) break;
    listed = true;
    char line[256];
    while (!held && std::fgets(line, sizeof line, f)) {
      unsigned maj = 0, min = 0;
      unsigned long long ino = 0;
      const char* p = std::strstr(line, "FLOCK");
      // A waiter's line ("<n>: -> FLOCK ...") holds nothing.
      if (!p || std::strstr(line, "->")) continue;
      // "<n>: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<ino> <from> <to>"
      const char* id = nullptr;
      for (const char* q = p; *q; ++q)
        if (q[0] == ':' && q > p && q[-1] != ' ' && !id) id = q;
      while (id && id > p && id[-1] != ' ') --id;
      if (id && std::sscanf(id, "%x:%x:%llu", &maj, &min, &ino) == 3 &&
          ino == (unsigned long long)sb.st_ino && maj == major(sb.st_dev) &&
          min == minor(sb.st_dev)) {
        held = true;
        long n = 0;
        const char* q = id - 1;
        while (q > p && q[-1] == ' ') --q;
        while (q > p && q[-1] >= '0' && q[-1] <= '9') --q;
        if (pid && std::sscanf(q, "%ld", &n) == 1 && n > 0) *pid = n;
      }
    }
    std::fclose(f);
  }
  if (listed) return held;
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
void look_at(const run_state& run, const char* lock, const char* guards, lock_look& look,
             record& r) {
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
  look.age = int64_t((run.clock ? run.clock() : time(nullptr)) - sb.st_mtime);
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
    look.stranger = look.state == LOOK_HELD && !look.stuck &&
                    stranger_lock(lock, sb.st_uid, guards);
    look.owner = sb.st_uid;
  } else if (flock_taken(fd)) {
    look.state = LOOK_HELD;
    look.live = true;
  } else if (fstat(fd, &sb) != 0 || !read_record(fd, r)) {
    look.state = LOOK_BAD;
    look.err = errno;
  } else if (r.ours && sb.st_size <= kLockMost) {
    look.state = LOOK_KILLED;
    look.earlier_boot = another_boot(r);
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
  if (!import_lock_path(lock, st)) {
    look = lock_look();
    return;
  }
  look_at(run, lock, st.mail_in, look, r);
  if (look.state == LOOK_KILLED) look.cut_to = cut_back_to(st, r);
}

void look_at_export_lock(const station& st, const run_state& run, const char* file,
                         lock_look& look) {
  char lock[96], imp[96];
  record r;
  look = lock_look();
  if (!lock_path(lock, file)) return;
  look_at(run, lock, file, look, r);
  if ((look.state == LOOK_HELD && !look.live) || look.state == LOOK_BAD) return;
  // The progress file beside the lock, else a record an older version left in
  // the lock itself; it outlives a lock the BBS removed as stale. A run at
  // work keeps it as it goes: what it says is forwarded waits no more.
  char where[96];
  if (!export_record_of(lock, r, where)) return;
  look.dev = r.num[0];
  look.ino = r.num[1];
  look.done = int64_t(r.num[2]);
  look.id = r.id;
  // A complete request of this file that the killed run did not count yet.
  lock_look il;
  record t;
  // A dry run's own import file is a scratch file; the run's is the real one.
  const char* import = run.real_import.path ? run.real_import.path : st.mail_in;
  if (!import_lock_of(imp, st, import)) return;
  look_at(run, imp, nullptr, il, t);
  if (il.state == LOOK_KILLED)
    look.done = counted_to(st, t, import, lock, look.dev, look.ino, look.done);
  // A batch under way whose import lock is gone: what of it stands whole.
  if (r.kind == K_PENDING) look.done = pending_counted(st, import, r, look.done);
}

bool run_at_work(const station& st, lock_holder* who) {
  char path[96];
  if (std::snprintf(path, sizeof path, "%sorvrun.LCK", st.orv_dir) >= int(sizeof path))
    return false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  long pid = 0;
  const bool held = flock_taken(fd, &pid);
  if (held && who) *who = holder_of(fd, pid);
  close(fd);
  return held;
}

void say_holder(char* text, size_t size, const lock_holder& who) {
  char when[32] = "an unknown time";
  struct tm t;
  if (who.since && localtime_r(&who.since, &t))
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &t);
  if (who.pid)
    std::snprintf(text, size, "a run started at %s (process %ld)", when, who.pid);
  else
    std::snprintf(text, size, "a process that cannot be named, since %s", when);
}

void drop_export_lock(export_lock& ex) {
  // Gone first, while the lock still keeps every other run away.
  if (ex.fd >= 0 && ex.prog[0] && !ex.keep_prog) unlink(ex.prog);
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

