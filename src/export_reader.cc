// The export file reader. It takes the file's entries from the entry reader
// (export_entries.h): every private message becomes a request; a bulletin, and
// an entry a stray line begins that holds no line like a command line, is
// skipped to the end of its terminator's line; whatever else may be private
// mail is set aside as a refused message is (below), never deleted unread.
// The file is deleted once read. When a message cannot be forwarded (a work file or the
// import file fails, or the export file cannot be read to the message's end),
// reading stops there: the file is replaced by its remainder from that
// message's first line on, written beside it and renamed over it, so the next
// run forwards the rest without duplicates. If the remainder cannot be put in
// place the whole file stays as it was.
// A message the BBS would refuse for its own fields (its sender, or an
// addressing line too long for one line) is not forwarded: its bytes, from
// its command line through its terminator's line feed, are appended to
// "<file>.REFUSED" beside the export file and synced before the export file
// loses them; the lock's record says so before the copy begins, so that a
// run killed during it is finished by the next, never copied twice. A gateway
// call the BBS would refuse as a route keeps the whole export file.
// The file is read under the BBS's lock on it, taken without waiting: while
// the BBS holds it (it may be writing the file) the file is left for the next
// run. The lock records how far the file has been forwarded, always at an
// entry's end; a run killed part-way is resumed there by the next one, so it
// sends nothing twice. A dry run only looks at the lock, as a run would find
// it, and starts where the run would.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "account.h"
#include "export_entries.h"
#include "import_reader.h"
#include "locks.h"
#include "records.h"
#include "orvex.h"
#include "sat_func.h"

namespace {

void own_routing_line(const station& st, run_state& run) {
  char date[16], time[16];
  std::snprintf(date, sizeof date, "%08lu", (unsigned long)run.cpugmdate);
  std::snprintf(time, sizeof time, "%06lu", (unsigned long)run.cpugmtime);
  time[4] = '\0';
  if (run.zip_code[0])
    std::snprintf(run.bbs_fheader, sizeof run.bbs_fheader,
                  "R:%s/%sZ @:%s [%s] Z:%s", date + 2, time, st.bbs_addr,
                  st.bbs_qth, run.zip_code);
  else
    std::snprintf(run.bbs_fheader, sizeof run.bbs_fheader,
                  "R:%s/%sZ @:%s [%s]", date + 2, time, st.bbs_addr,
                  st.bbs_qth);
}

// Replaces the export file by its bytes from offset from on. The new file is
// complete and synced before it takes the old one's name, and has the old
// one's owner, group and mode, so that the BBS can still append to it. Its
// place must hold nothing but a regular file of this program's own. Where the
// new file cannot have that owner and group (the export file is another
// account's), the export file is not replaced: it stays whole, *counted set,
// and its progress record is to stay, counting what went. When it cannot and
// what was forwarded from the file will go again (again set), that is told.
bool keep_remainder(const station& st, run_state& run, const char* path, int fd,
                    off_t from, bool again, bool* counted) {
  char tmp[96];
  std::snprintf(tmp, sizeof tmp, "%sorvkeep.TMP", st.orv_dir);
  struct stat sb;
  int err = 0;
  out_stream out;
  bool odd = false;
  if (fstat(fd, &sb) != 0 || lseek(fd, from, SEEK_SET) != from) {
    err = errno;
  } else if ((out.fd = open_own(tmp, sb.st_mode & 07777, odd)) < 0) {
    if (odd) {
      tell(run.rep, tmp, "not a regular file of orvex's own, so not written: "
           "the export file stays whole", 0, FATE_AGAIN);
      return false;
    }
    err = errno;
  } else {
    struct stat own;
    if (fstat(out.fd, &own) == 0 &&
        (own.st_uid != sb.st_uid ||
         (own.st_gid != sb.st_gid && fchown(out.fd, uid_t(-1), sb.st_gid) != 0))) {
      close(out.fd);
      unlink(tmp);
      *counted = true;
      return false;
    }
    if (fstat(out.fd, &own) != 0 || fchmod(out.fd, sb.st_mode & 07777) != 0 ||
        cp_fil(fd, out) != 0)
      err = errno;
    else if (!flush(out))
      err = out.err;
    else if (fsync(out.fd) != 0)
      err = errno;
    if (close(out.fd) != 0 && !err) err = errno;
    if (!err && rename(tmp, path) == 0) return true;
    if (!err) err = errno;
    unlink(tmp);
  }
  if (again) {
    char what[160];
    std::snprintf(what, sizeof what,
                  "what was forwarded from it cannot be cut off (writing %s)", tmp);
    tell(run.rep, path, what, err, FATE_AGAIN);
  }
  return false;
}

// What take_export_lock would do, found by looking only, for a dry run: ex
// gets a killed run's record, never a descriptor.
int look_export_lock(const station& st, run_state& run, export_lock& ex,
                     const char* path) {
  lock_look l;
  look_at_export_lock(st, run, path, l);
  if (l.stuck) {
    note(run.rep, 0, "the lock %s is over an hour old and holds more than a lock", ex.path);
    errno = 0;
    return -1;
  }
  if (l.stranger) note_stranger(run.rep, ex.path, l.owner);  // told as a run tells it
  if (l.state == LOOK_HELD && !l.live) return 1;
  if (l.state == LOOK_BAD) {
    if (l.err == 0) return 1;  // no regular file: told as a run tells it
    if (l.err == EACCES)
      note(run.rep, EACCES, "the lock %s cannot be read by this user",
           ex.path);
    errno = l.err;
    return -1;
  }
  // A killed run's record, in its lock or in the progress file that outlives
  // the lock, as a run takes it up.
  record r;
  char where[96];
  if (export_record_of(ex.path, r, where)) take_up_pending(ex, r);
  ex.dev = l.dev;
  ex.ino = l.ino;
  ex.done = l.done;
  ex.id = l.id;
  if (l.state == LOOK_KILLED) return 0;
  // A run makes the lock beside the file.
  char dir[96];
  if (l.state == LOOK_NONE && dir_of(dir, ex.path) &&
      faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
    return -1;
  return 0;
}

// Takes the export file's lock. 0 taken; 1 the file is to be left alone.
// Without a lock of its own (its name would be the file's, or the import
// file's lock, or another export file's of the gateway list, or it cannot be
// made) a waiting file is kept back.
int lock_export(const station& st, run_state& run, export_lock& ex,
                const char* path) {
  char imp[96];
  const bool own = lock_path(ex.path, path);
  char twin[96];
  const bool shared = own && import_lock_path(imp, st, &twin) &&
                      (std::strcmp(imp, ex.path) == 0 || std::strcmp(twin, ex.path) == 0);
  const bool clash = own && lock_names_export(run, ex.path);
  const int told = run.rep.told;
  const int rc = shared || clash ? -1
                 : run.dry_run  ? look_export_lock(st, run, ex, path)
                                : take_export_lock(run, ex, path);
  if (run.rep.told > told) told_already(run.rep);
  struct stat sb;
  if (rc == 1 && lstat(ex.path, &sb) == 0 && !S_ISREG(sb.st_mode) &&
      stat(path, &sb) == 0) {
    // Not the BBS at work: a directory or the like, which never goes away.
    tell(run.rep, path, "its lock's place holds no regular file", 0, FATE_KEPT);
    ++run.kept;
    return 1;
  }
  if (rc == 1 && run.rep.what[0] && stat(path, &sb) == 0) {
    // Over an hour old, and it will not go by itself.
    tell_noted(run.rep, path, "its lock cannot be taken", 0, FATE_KEPT);
    ++run.kept;
    return 1;
  }
  if (rc >= 0) return rc;
  const int err = errno;
  errno = 0;
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) {
    // Neither locked nor readable: the mail in it waits, and that is told.
    ++run.kept;
    tell(run.rep, path, errno ? "cannot be opened, nor its lock made"
                              : "is not a regular file, nor its lock made",
         errno, FATE_KEPT);
    return 1;
  }
  if (fd < 0) return 1;
  close(fd);
  ++run.kept;
  if (clash)
    note(run.rep, 0, "its lock's name is another export file of the gateway list");
  else if (shared)
    note(run.rep, 0, "its lock %s would be the import file's lock", ex.path);
  else if (char whose[400];
           (err == EACCES || err == EPERM) && whose_place(whose, sizeof whose, st.orv_dir))
    note(run.rep, err, "its lock %s cannot be made (%s)", ex.path, whose);
  else
    note(run.rep, err, "its lock %s cannot be made", ex.path);
  tell_noted(run.rep, path, "its lock cannot be made", err, FATE_KEPT);
  return 1;
}

// Messages that stay in the export file (from from on) and go again under
// the BIDs a killed run's requests gave them: those BIDs stay in its progress
// file, about the file now at path (a remainder put in place starts at from),
// so that the next run sends them under the same BIDs. An export file that
// stays whole with its progress record counting what went (counted) keeps
// that count.
void keep_bids(export_lock& ex, const char* path, off_t from, bool counted) {
  if (ex.fd < 0 || ex.again.empty()) return;
  struct stat sb;
  if (stat(path, &sb) != 0) return;
  const bool moved = uint64_t(sb.st_dev) != ex.dev || uint64_t(sb.st_ino) != ex.ino;
  std::vector<request_note> left;
  for (request_note q : ex.again) {
    if (q.end <= from) continue;
    if (moved) q.end -= from;
    left.push_back(q);
  }
  if (left.empty()) return;
  ex.again = left;
  ex.dev = uint64_t(sb.st_dev);
  ex.ino = uint64_t(sb.st_ino);
  if (!counted) {  // nothing of it counted; a remainder is a file of its own
    ex.id = file_id();
    ex.file_fd = -1;
    ex.done = 0;
  }
  ex.aside_at = -1;
  ex.keep_prog = note_progress(ex);
}

// Goes on where a killed run's record says, if it is about this very file.
// A dry run only looks.
void resume(export_lock& ex, piece_reader& in) {
  struct stat sb;
  if (fstat(in.fd, &sb) != 0) sb = {};
  const bool same_ino = uint64_t(sb.st_dev) == ex.dev && uint64_t(sb.st_ino) == ex.ino;
  // A file made anew on the freed inode of the one recorded is not that one:
  // read from its start (its messages may go twice).
  if (same_ino && ex.done > 0 && !same_file(in.fd, ex.id)) {
    ex.not_same = true;
    ex.done = 0;
  }
  // BIDs a killed run gave messages of another file are none of this one's.
  if (!same_ino || ex.not_same) ex.again.clear();
  ex.done = start_at(in, ex.dev, ex.ino, ex.done);
  if (ex.done == 0 || ex.aside_at < ex.done || ex.aside_at >= sb.st_size) ex.aside_at = -1;
  ex.dev = uint64_t(sb.st_dev);
  ex.ino = uint64_t(sb.st_ino);
  ex.id = file_id();
  take_birth(in.fd, ex.id);
  ex.file_fd = in.fd;
  if (ex.fd >= 0) note_progress(ex);
}

// The size of the set-aside file now, 0 when there is none.
int64_t aside_size(const char* aside) {
  struct stat sb;
  return lstat(aside, &sb) == 0 ? int64_t(sb.st_size) : 0;
}

// How many bytes from before on the set-aside file open at out holds that
// begin bytes [from, to) of the export file: what a killed run copied of
// the message already. 0 when they are anything else.
off_t copied_before(int out, int64_t size, int fd, off_t from, off_t to, int64_t before) {
  if (before < 0 || size <= before || size - before > to - from) return 0;
  const off_t have = off_t(size - before);
  char a[8192], b[8192];
  for (off_t at = 0; at < have;) {
    const size_t n = size_t(have - at < off_t(sizeof a) ? have - at : off_t(sizeof a));
    if (pread(out, a, n, off_t(before) + at) != ssize_t(n) ||
        pread(fd, b, n, from + at) != ssize_t(n) || std::memcmp(a, b, n) != 0)
      return 0;
    at += off_t(n);
  }
  return have;
}

// Appends bytes [from, to) of the export file (open as fd, described by ef)
// to the file aside, synced. aside is written only when it is a regular file of
// one link, of this user, root, the directory's owner or the export file's
// owner, never through a symlink or into a FIFO or device (why says which it
// is not); one made now gets the export file's mode. On failure
// aside is cut back to its old size where it can be; errno tells.
// before, unless -1: the set-aside file's size when a killed run began this
// same copy; what that run copied is not copied again.
bool set_aside(const char* aside, int fd, off_t from, off_t to, const struct stat& ef,
               int64_t before, const char*& why) {
  guard g;
  g.also = ef.st_uid;
  bool made = false;
  const mode_t mode = ef.st_mode & 07777;
  const int out = open_guarded(aside, O_RDWR | O_APPEND | O_CREAT, mode & 0600, g,
                               &why, &made);
  if (out < 0) return false;
  struct stat sb;
  bool ok = fstat(out, &sb) == 0;
  // Made now, or left root's by an earlier run as root: the export file's
  // owner and mode, so that the BBS's user can go on appending to it.
  if (ok && made) ok = fchmod(out, mode) == 0;
  if (ok) from += copied_before(out, sb.st_size, fd, from, to, before);
  out_stream copy;
  copy.fd = out;
  ok = ok && put_range(copy, fd, from, to);
  if (ok && !flush(copy)) {
    errno = copy.err;
    ok = false;
  }
  ok = ok && fsync(out) == 0;
  if (!ok) {
    const int err = errno;
    if (ftruncate(out, sb.st_size) != 0) {
      // The torn copy stays at the end; errno keeps the first failure.
    }
    errno = err;
  }
  // Once synced the copy is whole, whatever close then says.
  close(out);
  return ok;
}

// One line per cause and export file: how many were refused, and the value
// at fault in the first.
struct refused_count {
  char first[192] = "";
  int n = 0;
};

void tell_refused(run_state& run, const char* path, const char* aside, int cause,
                  const refused_count& r) {
  if (r.n == 0) return;
  char what[512];
  const bool one = r.n == 1;
  if (cause == REFUSED_STRAY)
    std::snprintf(what, sizeof what, "%d %s begun by a stray line (%.191s) %s what may be "
                  "private mail", r.n, one ? "entry" : "entries", r.first,
                  one ? "holds" : "hold");
  else if (cause == REFUSED_FORM)
    std::snprintf(what, sizeof what, "%d %s with a command line that is not an \"SP \" "
                  "line but may be private mail (%.191s)", r.n, one ? "entry" : "entries",
                  r.first);
  else if (cause == REFUSED_CUT_OFF)
    std::snprintf(what, sizeof what, "a message ends the file before its title (%.191s)",
                  r.first);
  else
    std::snprintf(what, sizeof what, "%d %s with %s (%.191s)", r.n, one ? "message" : "messages",
                  kRefusal[cause], r.first);
  tell_set_aside(run.rep, path, what, aside);
}

// Deletes the export file once every message in it is forwarded; where it
// cannot be deleted it is cut to nothing, so that nothing in it goes twice.
// Done under its lock, so the BBS cannot have added to it meanwhile.
void done_with(run_state& run, const char* path, int fd) {
  if (unlink(path) == 0 || errno == ENOENT) return;
  int err = errno;
  struct stat was, now;
  const int w = open_regular(path, O_WRONLY);
  if (w >= 0 && fstat(fd, &was) == 0 && fstat(w, &now) == 0 &&
      was.st_dev == now.st_dev && was.st_ino == now.st_ino &&
      ftruncate(w, 0) == 0 && fsync(w) == 0) {
    close(w);
    return;
  }
  if (w >= 0) {
    err = errno;
    close(w);
  }
  tell(run.rep, path, "forwarded, but can be neither deleted nor cut", err, FATE_AGAIN);
  ++run.kept;
}

}  // namespace

// As far as can be known before trying. Deletable: the directory writable to
// this process (and, when sticky, owned by it or the file is), neither it nor
// the file (unless the name is a symlink) immutable, append-only or on a
// read-only file system. Else cut: the file writable and none of those.
bool export_can_go(const char* path, int fd) {
  constexpr int kFixed = FS_IMMUTABLE_FL | FS_APPEND_FL;
  auto fixed = [](int f) {
    int flags = 0;
    struct statvfs vs;
    return (ioctl(f, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kFixed)) ||
           (fstatvfs(f, &vs) == 0 && (vs.f_flag & ST_RDONLY));
  };
  struct stat sb, lb;
  if (fstat(fd, &sb) != 0 || lstat(path, &lb) != 0) return false;
  const bool file_fixed = fixed(fd);
  // Deleting takes the directory the name is in; a symlink the sysop put
  // there goes alone.
  char dir[96];
  if (!dir_of(dir, path)) return false;
  bool deletable = (S_ISLNK(lb.st_mode) || !file_fixed) &&
                   faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0;
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat db;
  if (dfd < 0 || fstat(dfd, &db) != 0 || fixed(dfd)) {
    deletable = false;
  } else {
    const uid_t me = self_euid();
    if ((db.st_mode & S_ISVTX) && me != 0 && me != lb.st_uid && me != db.st_uid)
      deletable = false;
  }
  if (dfd >= 0) close(dfd);
  return deletable || (!file_fixed && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0);
}

// Bytes of other entries a batch of requests may wait through, holding the
// import lock.
constexpr off_t kBatchGap = 1 << 20;

int read_orv_file(const station& st, run_state& run, const char* call,
                  const char* path, int hdr_mode) {
  forget(run.rep);
  export_lock ex;
  if (lock_export(st, run, ex, path) != 0) return -1;
  piece_reader in;
  errno = 0;
  // A symlink at the export file's name is followed only when it is the
  // sysop's (this user's, root's or the work directory's owner's), looked at
  // before and after the open.
  bool alias_ok = symlink_trusted(path);
  in.fd = alias_ok ? open_regular(path, O_RDONLY) : -1;
  if (in.fd >= 0 && !symlink_trusted(path, in.fd)) {
    close(in.fd);
    in.fd = -1;
    alias_ok = false;
  }
  if (!alias_ok) {
    tell(run.rep, path, "is a symlink of another user, so not read", 0, FATE_KEPT);
    ++run.kept;
    drop_export_lock(ex);
    return -1;
  }
  if (in.fd < 0) {
    // A file that is not there is a gateway with nothing waiting.
    if (errno != ENOENT && errno != ENOTDIR) {
      tell(run.rep, path, errno ? "cannot be opened" : "is not a regular file",
           errno, FATE_KEPT);
      ++run.kept;
    }
    drop_export_lock(ex);
    return -1;
  }
  if (ex.fd >= 0 || run.dry_run) settle_pending(st, run, ex, path);
  if (ex.fd >= 0 || run.dry_run) resume(ex, in);
  if (ex.not_same)
    tell(run.rep, path,
         "its record of how far it was forwarded is about an earlier file at the same inode, "
         "so it is read from its start",
         0, "its messages may go twice");
  if (ex.fd >= 0) run.orv_lock = &ex;
  struct stat sb;
  if (fstat(in.fd, &sb) == 0 && sb.st_size > in.offset &&
      !export_can_go(path, in.fd)) {
    tell(run.rep, path, "could be neither deleted nor cut once read", 0, FATE_KEPT);
    ++run.kept;
    run.orv_lock = nullptr;
    close(in.fd);
    drop_export_lock(ex);
    return 0;
  }
  const char* call_refused = nullptr;
  const bool call_ok = bbs_route_ok(call, &call_refused);
  char aside[128];
  std::snprintf(aside, sizeof aside, "%s.REFUSED", path);
  refused_count refused[REFUSED_CAUSES];
  bool keep_whole = false;
  int count = 0, sent = 0;
  off_t keep_from = -1;        // first byte of what must stay for the next run
  off_t forwarded = in.offset;  // end of the last message forwarded
  const bool resumed = in.offset > 0;
  // Requests of this file may share one taking of the import lock; the batch
  // ends before a message is set aside, and before the lock would be held
  // while more than kBatchGap bytes of other entries are read.
  run.batching = !run.dry_run && ex.fd >= 0;
  off_t batch_from = 0;  // the first message of the batch open now
  // Ends the open batch: false when it failed, and its messages then stay.
  auto close_batch = [&]() {
    const int held = run.batch ? run.batch->count : 0;
    const bool ok = end_batch(st, run) == 0;
    if (!ok) {
      keep_from = batch_from;
      forwarded = batch_from;
      sent -= held;
    }
    return ok;
  };
  export_entry m;
  while (next_entry(in, m)) {
    if (run.batch && (m.refusal >= 0 || off_t(m.start) - forwarded > kBatchGap) &&
        !close_batch())
      break;
    if (m.kind == ENTRY_OTHER || m.kind == ENTRY_LINE) continue;
    if (!call_ok) {
      keep_whole = true;
      break;
    }
    const off_t start = off_t(m.start);
    if (m.refusal >= 0) {
      if (m.kind == ENTRY_MESSAGE && !skip_entry(in, m)) {
        keep_from = start;
        break;
      }
      if (!run.dry_run) {
        // Recorded first, so that a run killed during the copy is finished
        // by the next one, never copied twice.
        if (ex.aside_at != start) {
          ex.aside_at = start;
          ex.aside_size = aside_size(aside);
          note_progress(ex);
        }
        const char* why = nullptr;
        const bool ok = fstat(in.fd, &sb) == 0 &&
                        set_aside(aside, in.fd, start, off_t(m.end), sb, ex.aside_size, why);
        ex.aside_at = -1;
        if (!ok) {
          if (why)
            note(run.rep, 0, "a refused message cannot be set aside in %s, which %s",
                 aside, why);
          else {
            const int err = errno;
            char hint[256];
            mend_hint(hint, sizeof hint, aside, err);
            note(run.rep, err, "a refused message cannot be set aside in %s%s", aside, hint);
          }
          keep_from = start;
          break;
        }
      }
      refused_count& r = refused[m.refusal];
      if (r.n++ == 0) {
        if (m.refusal == REFUSED_SENDER)
          std::snprintf(r.first, sizeof r.first, "\"%s\"", m.from);
        else if (m.refusal == REFUSED_ADDRESSING)
          std::snprintf(r.first, sizeof r.first, "SP %s%s%s", m.to,
                        m.route[0] ? " @ " : "", m.route);
        else
          std::snprintf(r.first, sizeof r.first, "\"%s\"", m.first);
      }
      ++run.set_aside;
      char fate[160];
      std::snprintf(fate, sizeof fate, "set aside in %s", aside);
      tell_message(run.verbose_fd, call, fate, m.from, m.to, m.route, "", m.title);
      // The next record counts it; until then the one above says it is copied.
      ex.done = m.end;
      forwarded = off_t(m.end);
      continue;
    }
    own_routing_line(st, run);
    int split = save_mail(st, run, count, in);
    if (!end_entry(in, m) && split == 0) {
      note(run.rep, in.err, "cannot be read to its end");
      split = -1;
    }
    ex.pending = m.end;
    const int held = run.batch ? run.batch->count : 0;  // before this one
    if (split != 0) tell_message(run.verbose_fd, call, FATE_KEPT, m.from, m.to, m.route, "", m.title);
    const int rc = split != 0 ? -1
                              : send_reqsat(st, run, count, hdr_mode, call, m.from, m.to,
                                            m.route, m.title);
    if (rc != 0) {
      keep_from = start;
      if (rc == -2) {  // the batch it was to join failed with it
        keep_from = batch_from;
        sent -= held;
      }
      break;
    }
    forwarded = off_t(m.end);
    ++sent;
    if (run.batch && run.batch->count == 1) batch_from = start;
  }
  close_batch();
  run.batching = false;
  run.orv_lock = nullptr;
  for (int cause = 0; cause < REFUSED_CAUSES; ++cause)
    tell_refused(run, path, aside, cause, refused[cause]);
  if (keep_whole || !call_ok) {
    if (keep_whole) {
      ++run.kept;
      char what[160];
      std::snprintf(what, sizeof what, "gateway call %s %s, so the BBS would refuse it",
                    call, call_refused);
      tell(run.rep, path, what, 0, FATE_KEPT);
    }
    close(in.fd);
    drop_export_lock(ex);
    return 0;
  }
  if (in.error && keep_from < 0) {
    keep_from = forwarded;
    forget(run.rep);
    note(run.rep, in.err, "could not be read to its end");
  }
  if (keep_from < 0) {
    if (!run.dry_run) done_with(run, path, in.fd);
    close(in.fd);
  } else {
    ++run.kept;
    tell_noted(run.rep, path, "a message cannot be forwarded", 0, FATE_KEPT);
    bool counted = false;
    if (keep_from > 0 && !run.dry_run)
      keep_remainder(st, run, path, in.fd, keep_from, sent > 0 || resumed, &counted);
    keep_bids(ex, path, keep_from, counted);
    close(in.fd);
    // The export file stays whole: what went stays counted in its progress
    // record (written anew, without the append that failed), which the lock's
    // going must not take with it.
    if (counted && note_progress(ex)) ex.prog[0] = '\0';
  }
  drop_export_lock(ex);
  return 0;
}
