// The request writer. A request is appended whole or not at all: it is
// written in one go where it fits the output buffer, and after any failed
// write, sync or copy the import file is cut back to the size it had before
// the request, provided nothing but this request has been added since.
// The work files are read through the descriptors the splitter wrote them
// with, rewound, never by name: nothing put at their names since reaches the
// import file. A work file that cannot be read fails the request rather than
// leaving out its routing block or body.
// The BBS reads the file 79 characters at a time, so no line written is longer
// than 78 bytes: a routing-block line is cut as a BBS cuts its own routing
// lines, and the stamp names the call cut to 41 bytes. A routing line naming
// the gateway is left out of the routing block (the BBS would count the
// gateway as reached and never send the request there); where that leaves the
// block empty, the station's own routing line takes its place.
// Nothing is appended to an import file that, read as the BBS reads it, ends
// inside an unfinished entry: the request would become that entry's text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "account.h"
#include "bid_mark.h"
#include "import_reader.h"
#include "locks.h"
#include "records.h"
#include "orvex.h"
#include "sat_func.h"

namespace {

// The BBS takes BIDs of at most 12 characters: six of the call, six digits.
constexpr size_t kBidCall = 6;

void put_line(out_stream& out, const char* text) {
  put(out, text);
  put(out, "\n", 1);
}

// Where a routing line longer than kLineMax is cut: at its last blank within
// its first kLineMax + 1 bytes that comes after the field holding its first
// "@" (the blank dropped), else at kLineMax bytes.
size_t routing_cut(std::string_view line) {
  if (line.size() <= kLineMax) return line.size();
  size_t field_end = line.find('@');
  if (field_end == std::string_view::npos) return kLineMax;
  while (field_end < line.size() && !is_blank(line[field_end])) ++field_end;
  for (size_t i = kLineMax + 1; i-- > field_end;)
    if (line[i] == ' ') return i;
  return kLineMax;
}

void put_routing_line(out_stream& out, std::string_view line) {
  put(out, line.data(), routing_cut(line));
  put(out, "\n", 1);
}

// True when line's host call is the gateway's (the call up to its first ".",
// compared without regard to case).
bool names_gateway(const char* line, const char* call) {
  char host[7] = "";
  if (get_sthost(host, line) <= 0) return false;
  const size_t n = std::strlen(host);
  if (std::strlen(call) < n || (call[n] != '\0' && call[n] != '.')) return false;
  for (size_t i = 0; i < n; ++i)
    if (chgucc(host[i]) != chgucc(call[i])) return false;
  return true;
}

// Opens the way to read a work file from its start: false when it cannot be.
bool rewound(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

// Every routing line of the header work file open as fd but those naming the
// gateway. Returns how many were written, -1 when the file cannot be read.
int put_filed_lines(int fd, const char* call, out_stream& out) {
  piece_reader in;
  if (!rewound(fd)) return -1;
  in.fd = fd;
  int written = 0;
  char line[256];
  // A filed line of exactly 255 characters leaves its line feed behind as a
  // continuation piece of its own.
  while (size_t n = next_piece(in, line)) {
    if (in.cont) continue;
    crlf_null(line, int(n));
    if (names_gateway(line, call)) continue;
    put_routing_line(out, line);
    ++written;
  }
  if (in.error) errno = in.err;
  return in.error ? -1 : written;
}

// Whether the import file, as sb describes it, is still as this run's last
// append left it.
bool left_as(const run_state& run, const struct stat& sb) {
  return run.import_end.valid && run.import_end.dev == uint64_t(sb.st_dev) &&
         run.import_end.ino == uint64_t(sb.st_ino) && run.import_end.size == sb.st_size;
}

// 0 when the import file open as fd ends between entries, 1 inside one, -1
// when it cannot be read. Read only when it is no longer as this run's last
// append left it.
int import_state(run_state& run, int fd) {
  struct stat sb;
  if (fstat(fd, &sb) != 0) return -1;
  if (left_as(run, sb)) return 0;
  run.import_end.valid = false;
  return import_ends_inside(fd);
}

// A work file could not be copied into the request: it cannot be read,
// unless writing the import file failed first (told where that is found).
bool copy_failed(run_state& run, const out_stream& out, const char* path) {
  if (!out.error) note(run.rep, errno, "the work file %s cannot be read", path);
  return false;
}

// The import file may be any account's (other programs of the BBS write it
// too) and may be a symlink of this user's, root's or its directory's owner's;
// it must be a regular file of one link. One made now is readable only to the
// account that made it (and the directory's group, where that may write
// there).
int open_import(const char* path, int flags, const char** why, struct stat* opened = nullptr) {
  guard g;
  g.any_owner = true;
  g.symlink_ok = true;
  bool made = false;
  struct stat sb;
  const int fd = open_guarded(path, flags, 0600, g, why, &made, &sb);
  if (fd >= 0 && opened) *opened = sb;
  if (fd >= 0 && made && !hand_over(fd, path, 0600, 0060)) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Opens the import file for one append, recorded in the lock's record first
// (when there is a lock): out then writes there and start is the file's size.
// A line feed is put first where the file ends without one, never gluing onto
// a torn last line. Returns how many bytes that put (0 or 1); -1 when the file
// cannot be opened (errno 0: why says what it is), -2 when the record cannot
// be written (errno says why). The file's last byte is read only when it is
// not known to end where an append of this run (run, when given) left it.
// The progress record names the requests being appended: the one ex is
// about, or those of the batch again, written once more. unrecorded: the
// lock's record is left to the batch's write (it gets the number it would
// get now).
int begin_append(const station& st, int lock_fd, export_lock* ex,
                 out_stream& out, off_t& start, const char** why = nullptr,
                 const run_state* run = nullptr, const request_batch* again = nullptr,
                 struct stat* opened = nullptr, bool unrecorded = false) {
  struct stat sb;
  const int fd = open_import(st.mail_in, O_RDWR | O_APPEND | O_CREAT, why, &sb);
  if (fd >= 0 && opened) *opened = sb;
  if (fd < 0) return -1;
  uint64_t seq = 0;
  // Where the progress record names the requests, it is the one synced
  // before they are written: the BBS's stale rule may remove the lock with
  // its record, never the progress file.
  const bool listing = ex && ex->prog_fd >= 0 && lock_fd >= 0 && !unrecorded;
  if (lock_fd >= 0 && !note_append(lock_fd, sb, ex, &seq, !unrecorded, 0, -1, !listing)) {
    const int err = errno;
    close(fd);
    errno = err;
    return -2;
  }
  if (ex) ex->lock_seq = seq;
  start = sb.st_size;
  out.fd = fd;
  char last = '\n';
  if (start > 0 && !(run && left_as(*run, sb)) && pread(fd, &last, 1, start - 1) != 1) {
    out.error = true;
    out.err = errno;
  }
  if (last != '\n') put(out, "\n", 1);
  if (ex) {
    const int64_t first = start + (last != '\n');  // where the first request begins
    std::vector<request_note> reqs;
    int64_t end = 0;
    if (again) {
      for (request_note q : again->reqs) {
        q.at += first - again->glue;
        reqs.push_back(q);
      }
      end = first + again->out.written - again->glue;
    } else {
      request_note q;
      q.at = first;
      q.end = ex->pending;
      std::snprintf(q.bid, sizeof q.bid, "%s", ex->bid);
      reqs.push_back(q);
    }
    if (!note_pending(*ex, uint64_t(sb.st_dev), uint64_t(sb.st_ino), reqs, end, listing) &&
        listing && fdatasync(lock_fd) != 0) {
      const int err = errno;
      close(fd);
      out.fd = -1;
      errno = err;
      return -2;
    }
  }
  return last != '\n';
}

// Whether path still names the file open as fd: false only when it is known
// to be deleted or replaced (a failed look proves nothing, and writing the
// request again into the same file would send it twice).
// seen, when given, gets the fstat of fd (st_nlink 0 when it failed).
bool still_named(const char* path, int fd, struct stat* seen = nullptr) {
  struct stat a, b;
  if (seen) seen->st_nlink = 0;
  if (fstat(fd, &a) != 0) return true;
  if (seen) *seen = a;
  if (a.st_nlink == 0) return false;
  if (stat(path, &b) != 0) return errno != ENOENT && errno != ENOTDIR;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The BBS reads its import file under its lock but deletes it only after
// letting go, so a file deleted while this run holds the lock was read before
// the request was added: the request, still readable at from..to of old_fd,
// is written once more, whole, to the file now at the path (made if need be),
// with the lock's record about that file first. Same bytes, same BID.
// Returns 0 when written, synced, still named by the path and recorded
// complete; -2 when part of it may stay in the file now at the path, uncut
// (the lock's record then must stay, so that the next taker cuts it); -1
// otherwise.
int write_again(const station& st, int lock_fd, export_lock* ex, int old_fd,
                off_t from, off_t to, const request_batch& b) {
  out_stream out;
  off_t start = 0;
  if (begin_append(st, lock_fd, ex, out, start, nullptr, nullptr, &b) < 0) return -1;
  const int fd = out.fd;
  struct stat sb, was;
  if (fstat(fd, &sb) == 0 && fstat(old_fd, &was) == 0 && sb.st_dev == was.st_dev &&
      sb.st_ino == was.st_ino) {
    // The very file the request is in: nothing was deleted after all.
    close(fd);
    return note_complete(lock_fd, !ex, ex ? ex->pending : -1) ? 0 : -1;
  }
  // The file now at the path is another, so it is read as the BBS reads it too.
  if (import_ends_inside(fd) != 0) {
    close(fd);
    return -1;
  }
  if (!put_range(out, old_fd, from, to)) out.error = true;
  bool ok = flush(out) && fdatasync(fd) == 0 && still_named(st.mail_in, fd) &&
            note_complete(lock_fd, !ex, ex ? ex->pending : -1);
  int rc = ok ? 0 : -1;
  if (!ok && out.written > 0) {
    if (fstat(fd, &sb) != 0)
      rc = -2;
    else if (sb.st_size == start + out.written)
      rc = ftruncate(fd, start) == 0 && fdatasync(fd) == 0 ? -1 : -2;
  }
  close(fd);
  return rc;
}

}  // namespace

namespace {

// How far ahead of the clock a BID is taken at once.
constexpr time_t kBidLead = 60;

// The mark a run takes where there is none: no earlier run can have gone
// further ahead of the clock.
bid_mark assumed_mark(time_t now) {
  bid_mark m;
  m.value = now + kBidLead;
  m.at = now;
  return m;
}

void put_bid(char (&bid)[16], const char* bbs_call, time_t t) {
  char call[kBidCall + 1];
  set_field(call, sizeof call, bbs_call, std::strlen(bbs_call));
  std::snprintf(bid, sizeof bid, "%s%06lX", call, (unsigned long)(t & 0xFFFFFF));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The second a BID's six hex digits v name: the one nearest the clock (now)
// whose low 24 bits they are.
time_t bid_second(time_t now, long v) {
  const int64_t wrap = int64_t(1) << 24;
  int64_t t = (int64_t(now) & ~(wrap - 1)) | v;
  if (t - int64_t(now) > wrap / 2) t -= wrap;
  if (int64_t(now) - t > wrap / 2) t += wrap;
  return time_t(t);
}

// The newest second among the BIDs of this station's call that stand at the
// end of a line of the import file (its requests' command lines), with the
// clock at now; 0 when it holds none (or cannot be read). Where there is no
// mark to believe, these are BIDs the mark once covered.
time_t newest_bid_in_import(const station& st, time_t now) {
  char want[16];
  put_bid(want, st.bbs_call, 0);
  const size_t call = std::strlen(want) - 6;  // " $" + call + six digits
  const int fd = open_regular(st.mail_in, O_RDONLY);
  if (fd < 0) return 0;
  time_t newest = 0;
  char buf[1 << 16];
  char tail[24];  // the last bytes of the line read so far
  size_t kept = 0;
  const size_t size = call + 8;
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c != '\n' && c != '\r') {
        if (kept == size) std::memmove(tail, tail + 1, --kept);
        tail[kept++] = c;
        continue;
      }
      if (kept == size && tail[0] == ' ' && tail[1] == '$' &&
          std::memcmp(tail + 2, want, call) == 0) {
        long v = 0;
        for (size_t d = 0; d < 6 && v >= 0; ++d) {
          const int h = hex_digit(tail[2 + call + d]);
          v = h < 0 ? -1 : v * 16 + h;
        }
        if (v >= 0) {
          const time_t t = bid_second(now, v);
          if (t > newest) newest = t;
        }
      }
      kept = 0;
    }
  }
  close(fd);
  return newest;
}

// The mark a run takes where there is none to believe: no earlier run can
// have gone further ahead of the clock, nor past the newest BID of this call
// the import file holds.
bid_mark no_mark(const station& st, time_t now) {
  bid_mark m = assumed_mark(now);
  const time_t newest = newest_bid_in_import(st, now);
  if (newest > m.value) m.value = newest;
  return m;
}

bool own_mark(const run_state& run, const bid_mark& m) {
  return run.bids > 0 && m.value == run.mark.value && m.at == run.mark.at;
}

// The next BID's second with the mark m and the clock at now: the next second
// of this run's own block while the mark still names it, else the second
// after the mark; never before the clock. wait is set when that second is
// more than kBidLead ahead and one such BID was taken at this clock second
// already (a mark written at now) or none is known, and the run has not
// waited for the clock since its last BID: far ahead, BIDs go at one a second.
time_t next_second(const run_state& run, time_t now, const bid_mark& m, bool& wait) {
  time_t next = own_mark(run, m) && run.last_bid < m.value ? run.last_bid + 1 : m.value + 1;
  if (next < now) next = now;
  wait = next > now + kBidLead && now == m.at && !run.bid_napped;
  return next;
}

}  // namespace

void pace_bid(const station& st, run_state& run) {
  if (run.dry_run) return;
  const time_t now = run.clock();
  if (now < 0) return;  // make_bid tells
  bid_mark m;
  m.value = run.mark.value;
  m.at = run.mark.at;
  if (run.bids == 0) {  // read without the lock: only a guess at the wait
    char path[96];
    const int state = mark_path(path, st.mail_in) ? read_marks(path, st.mail_in, m) : MARK_UNREADABLE;
    if (state == MARK_UNREADABLE) return;
    if (state != MARK_FOUND) m = no_mark(st, now);
  }
  bool wait = false;
  next_second(run, now, m, wait);
  if (wait) {
    run.nap();
    run.bid_napped = true;
  }
}

int make_bid(char (&bid)[16], const station& st, run_state& run) {
  errno = 0;
  const time_t now = run.clock();
  if (now < 0) {  // no BID from a second that was never read
    note(run.rep, errno, "the system clock cannot be read");
    return -1;
  }
  if (run.dry_run) {  // its BIDs are shown masked; no mark is read or made
    const time_t t = now > run.last_bid ? now : run.last_bid + 1;
    run.last_bid = t;
    ++run.bids;
    put_bid(bid, st.bbs_call, t);
    return 0;
  }
  // A second left in the block this run reserved is its own whatever the
  // mark says now: every other writer starts past the block, and one that
  // finds no mark starts past the clock plus 60, where no block reaches.
  if (run.bids > 0 && run.last_bid < run.mark.value) {
    const time_t t = now > run.last_bid ? now : run.last_bid + 1;
    if (t <= run.mark.value) {
      run.last_bid = t;
      ++run.bids;
      run.bid_napped = false;
      put_bid(bid, st.bbs_call, t);
      return 0;
    }
  }
  char path[96];
  if (!mark_path(path, st.mail_in)) {
    note(run.rep, 0, "the import file %s has no BID mark name", st.mail_in);
    return -1;
  }
  bid_mark m;
  const int state = read_marks(path, st.mail_in, m);
  if (state == MARK_UNREADABLE) {
    note(run.rep, errno, "the BID mark %s cannot be read", path);
    return -1;
  }
  if (state != MARK_FOUND) m = no_mark(st, now);
  bool wait = false;
  const time_t t = next_second(run, now, m, wait);
  if (wait) return 1;
  if (state != MARK_FOUND || t > m.value) {
    // Within the lead a block is reserved, as long as the BIDs this run has
    // made so far, so a backlog advances the mark a few times only.
    bid_mark to;
    to.value = t;
    to.at = now;
    if (t <= now + kBidLead) {
      const time_t end = t + (run.bids > 1 ? run.bids : 1) - 1;
      to.value = end < now + kBidLead ? end : now + kBidLead;
    }
    std::string fault;
    if (!write_mark(path, st.mail_in, to, &fault)) {
      const int err = errno;
      if (fault == path)
        note(run.rep, err, "the BID mark %s cannot be written", path);
      else
        note(run.rep, err, "the BID mark %s cannot be written through %s", path, fault.c_str());
      return -1;
    }
    run.mark.value = to.value;
    run.mark.at = to.at;
  }
  run.last_bid = t;
  ++run.bids;
  run.bid_napped = false;
  put_bid(bid, st.bbs_call, t);
  return 0;
}

namespace {

// The BID of the message at hand: the one a request of a killed run gave it,
// when that request may have reached the BBS (so a copy is refused there),
// else a new one (make_bid).
int take_bid(char (&bid)[16], const station& st, run_state& run) {
  if (const export_lock* ex = run.orv_lock; ex && !run.dry_run)
    for (const request_note& q : ex->again)
      if (q.end == ex->pending) {
        std::snprintf(bid, sizeof bid, "%s", q.bid);
        return 0;
      }
  return make_bid(bid, st, run);
}

}  // namespace

int cp_fil(int fd, out_stream& out) { return put_fd(out, fd) ? 0 : -1; }

int cp_path(int count, int fd, out_stream& out) {
  if (count <= 0 || fd < 0) return -1;
  if (!rewound(fd)) return -1;
  put(out, "Path: ");
  int row = 0;
  piece_reader in;
  in.fd = fd;
  char line[256];
  while (next_piece(in, line)) {
    // A filed line of exactly 255 characters leaves its line feed behind as a
    // continuation piece of its own; it is no routing line and must not end
    // the list.
    if (in.cont) continue;
    crlf_null(line, sizeof line);
    char host[7] = "";
    int rc = get_sthost(host, line);
    if (rc == 0) break;
    if (row > 9) {
      put(out, "\n      ");
      row = 0;
    }
    if (rc > 0) {
      put(out, "!", 1);
      put(out, host);
      ++row;
    }
  }
  put(out, "\n", 1);
  if (in.error) errno = in.err;
  return in.error ? -1 : 0;
}

namespace {

// At most this many requests share one taking of the import lock. A request
// joins a batch only where it surely fits the output buffer whole, so that a
// batch reaches the import file in one write.
constexpr int kBatchMost = 64;

// More than the request for the message in the work files can take: its
// fixed lines, the routing block and Path line at most twice the header work
// file, and the body work file.
int64_t request_bound(const run_state& run, int count, const char* title) {
  struct stat h, b;
  if (fstat(run.fheader_fd, &h) != 0 || fstat(run.mail_fd, &b) != 0) return INT64_MAX / 2;
  return 4 * 512 + int64_t(std::strlen(title)) + 2 * int64_t(h.st_size) +
         16 * int64_t(count) + int64_t(b.st_size);
}

// Opens a batch for the next request: the import lock taken, the BID made
// under it (any wait for the clock made outside it), the import file opened
// and its append recorded (unrecorded: just before the batch's write, which
// the caller knows its first request fits). 0 with run.batch set; -1
// otherwise (noted).
int open_batch(const station& st, run_state& run, char (&bid)[16], bool unrecorded) {
  auto b = std::make_unique<request_batch>();
  char* const lock = b->lock;
  int& lock_fd = b->lock_fd;
  // A dry run tells what a run would meet at the real import file.
  const char* import = run.real_import.path ? run.real_import.path : st.mail_in;
  if (run.dry_run && !run.import_held && run.real_import.path) {
    import_lock_of(b->lock, st, import);
    const int open_err = run.real_import.open_err;
    char mark[96];
    bid_mark m;
    struct stat mb;
    int mark_err = 0;  // as make_bid would meet the real mark
    if (mark_path(mark, import)) {
      if (read_mark(mark, import, m) == MARK_UNREADABLE)
        mark_err = errno ? errno : EIO;
      else if (lstat(mark, &mb) == 0 && S_ISDIR(mb.st_mode))
        mark_err = -EISDIR;
    }
    const bool unfinished = run.real_import.unfinished && !cut_torn_tail(import, run, true);
    if (run.real_import.lock_err)
      note(run.rep, run.real_import.lock_err, "the import file's lock %s cannot be made", lock);
    else if (mark_err > 0)
      note(run.rep, mark_err, "the BID mark %s cannot be read", mark);
    else if (mark_err < 0)
      note(run.rep, -mark_err, "the BID mark %s cannot be written", mark);
    else if (run.real_import.open_why)
      note(run.rep, 0, "the import file %s %s", import, run.real_import.open_why);
    else if (open_err >= 0)
      note(run.rep, open_err, "the import file %s does not open", import);
    else if (unfinished)
      note(run.rep, 0,
           "the import file %s ends inside an unfinished entry, which a request would join",
           import);
    if (run.real_import.lock_err || mark_err || run.real_import.open_why || open_err >= 0 ||
        unfinished)
      return -1;
  }
  pace_bid(st, run);
  for (;;) {
    if (!run.dry_run || run.import_held) {
      // A dry run's own import file is a scratch file: its lock is the real
      // one's (beside the BBS's name for it, where it has one).
      if (!import_lock_of(b->lock, st, import)) {
        note(run.rep, 0, "the import file %s has no lock name", import);
        return -1;
      }
      const int told = run.rep.told;
      const int rc = run.import_held ? 1 : take_import_lock(st, run, lock_fd);
      if (run.rep.told > told) told_already(run.rep);
      if (rc == 1) run.import_held = true;
      if (rc == 1 && run.dry_run && run.real_import.stranger >= 0)
        note_stranger(run.rep, lock, uid_t(run.real_import.stranger));
      if (rc == 1)
        note(run.rep, 0, "the import file's lock %s stayed held for a minute",
             lock);
      else if (rc != 0)
        note(run.rep, errno, "the import file's lock %s cannot be made", lock);
      if (rc != 0) return -1;
    }
    const int made = take_bid(bid, st, run);
    if (made == 0) {
      if (run.orv_lock)
        std::snprintf(run.orv_lock->bid, sizeof run.orv_lock->bid, "%s", bid);
      break;
    }
    let_go_import_lock(run, lock_fd, lock);
    if (made < 0) return -1;
    run.nap();
    run.bid_napped = true;
  }
  // A dry run's scratch import file holds nothing of a run that died. Where
  // the torn request is of another export file's record than this one's
  // (read later this run, or no longer in the gateway list), it is cut as
  // well, so that no request waits behind it.
  if (!run.dry_run) {
    cut_torn_tail(st.mail_in, run, false);
    if (!run.torn_looked) cut_torn_request(st, run);
    run.torn_looked = true;
  }
  out_stream& out = b->out;
  off_t start = 0;
  const char* why = nullptr;
  struct stat opened;
  const int glue =
      begin_append(st, lock_fd, run.orv_lock, out, start, &why, &run, 0, &opened, unrecorded);
  if (glue == -1 && why)
    note(run.rep, 0, "the import file %s %s", st.mail_in, why);
  else if (glue == -1) {
    const int err = errno;
    char hint[256];
    mend_hint(hint, sizeof hint, st.mail_in, err);
    note(run.rep, err, "the import file %s does not open%s", st.mail_in, hint);
  }
  else if (glue < 0)
    note(run.rep, errno, "the record in %s cannot be written", lock);
  if (glue < 0) {
    let_go_import_lock(run, lock_fd, lock);
    return -1;
  }
  if (const int state = import_state(run, out.fd); state != 0) {
    if (state > 0)
      note(run.rep, 0,
           "the import file %s ends inside an unfinished entry, which a request "
           "would join", st.mail_in);
    else
      note(run.rep, errno, "the import file %s cannot be read", st.mail_in);
    close(out.fd);
    let_go_import_lock(run, lock_fd, lock);
    return -1;
  }
  b->start = start;
  b->glue = glue;
  b->unrecorded = unrecorded && lock_fd >= 0;
  b->dev = uint64_t(opened.st_dev);
  b->ino = uint64_t(opened.st_ino);
  run.batch = std::move(b);
  return 0;
}

// Ends run.batch: its requests written, synced, recorded complete and counted
// when ok, else cut off again. 0 when appended, -1 otherwise. again: they
// were written anew into an import file the BBS made meanwhile.
int append_batch(const station& st, run_state& run, bool ok, bool& again) {
  std::unique_ptr<request_batch> held = std::move(run.batch);
  if (!held) return 0;
  request_batch& b = *held;
  out_stream& out = b.out;
  int& lock_fd = b.lock_fd;
  const char* lock = b.lock;
  const off_t start = off_t(b.start);
  const int glue = b.glue;
  const int fd = out.fd;
  export_lock* const ex = run.orv_lock;
  if (ex) {
    ex->pending = b.last_end;
    std::snprintf(ex->bid, sizeof ex->bid, "%s", b.last_bid);
  }
  // Where the progress record looks for the batch's requests, one by one,
  // once the import lock is gone: synced before any of them reaches the
  // file, since the BBS's stale rule may remove that lock with its record
  // after a power loss, and with them what says which messages the batch
  // holds under which BIDs.
  bool listed = false;
  if (ok && ex && out.written == 0 && (b.count > 1 || b.unrecorded)) {
    std::vector<request_note> reqs = b.reqs;
    for (request_note& q : reqs) q.at += b.start;
    listed = note_pending(*ex, b.dev, b.ino, reqs, b.start + int64_t(out.len), true);
  }
  struct stat sb;
  // Nobody else writes the import file while its lock is held; a program
  // that did, meanwhile, may have left an entry the batch would join.
  if (ok && b.count > 1 && out.written == 0 && !out.error &&
      (fstat(fd, &sb) != 0 || sb.st_size != start)) {
    note(run.rep, 0, "the import file %s was written to by another program under its lock",
         st.mail_in);
    ok = false;
  }
  // The lock's record before any of the batch reaches the file: it names the
  // batch's end and its last message's end, so that a recovery that finds
  // the batch whole counts it all. Synced where the progress record above
  // could not be.
  if (ok && b.unrecorded && !out.error) {
    struct stat at = {};
    at.st_dev = dev_t(b.dev);
    at.st_ino = ino_t(b.ino);
    at.st_size = start;
    if (!note_append(lock_fd, at, ex, nullptr, true, b.start + int64_t(out.len),
                     ex ? ex->pending : -1, !listed)) {
      note(run.rep, errno, "the record in %s cannot be written", lock);
      ok = false;
    }
  }
  if (b.unrecorded && !ok) out.len = 0;  // nothing reaches the file unrecorded
  b.unrecorded = false;
  if (out.error || (ok && !flush(out))) {
    note(run.rep, out.err, "the import file %s cannot be written", st.mail_in);
    ok = false;
  } else if (ok && fdatasync(fd) != 0) {
    note(run.rep, errno, "the import file %s cannot be synced", st.mail_in);
    ok = false;
  }
  // The path must still name the file the requests are in, both before they
  // are recorded complete (whoever finds a complete record abandoned counts
  // them) and after that record's sync; if the BBS deleted the file, they are
  // written anew, which ends recorded complete.
  bool unmarked = false;
  struct stat last;  // the import file as the last look found it
  last.st_nlink = 0;
  for (int look = 0; ok && lock_fd >= 0 && !again && look < 2; ++look) {
    if (!still_named(st.mail_in, fd, &last)) {
      const int rc = write_again(st, lock_fd, ex, fd, start + glue, start + out.written, b);
      if (rc != 0) {
        // Deleted under the requests, and they could not be written anew: the
        // messages stay in their export file; the deleted copy was never read.
        note(run.rep, 0,
             "the import file %s was deleted while a request was written, which "
             "could not be written anew", st.mail_in);
        close(fd);
        // Part of it that could not be cut off keeps the lock and its record,
        // so the next taker cuts it.
        if (rc == -2)
          let_go_import_lock(run, lock_fd, lock, true);
        else
          let_go_import_lock(run, lock_fd, lock);
        return -1;
      }
      again = true;
    } else if (look == 0 && !note_complete(lock_fd, !ex, ex ? ex->pending : -1)) {
      // Synced, but the import lock cannot say so: the requests are cut off.
      note(run.rep, errno, "the record in %s cannot be written", lock);
      ok = false;
      unmarked = true;
    }
  }
  if (!ok && out.written > 0 && lock_fd >= 0 && fstat(fd, &sb) != 0) {
    // Whether the torn requests are there cannot be known: the record stays.
    close(fd);
    let_go_import_lock(run, lock_fd, lock, true);
    return -1;
  }
  if (!ok && out.written > 0 && fstat(fd, &sb) == 0 &&
      sb.st_size == start + out.written) {
    if (ftruncate(fd, start) != 0 && lock_fd >= 0) {
      // They could not be cut off: the import lock stays with its record, so
      // the next taker, finding it abandoned, cuts them.
      close(fd);
      let_go_import_lock(run, lock_fd, lock, true);
      return -1;
    }
    // Cut off: a record that may say complete after all is made to say an
    // append of nothing, in case the lock outlives this run.
    if (unmarked) note_append(lock_fd, fd, ex);
  }
  // Counted in the export file's progress record before the import file's
  // lock goes: a run killed in between finds the requests whole and counted,
  // and keeps them. The complete record was left unsynced: this record,
  // synced, counts them as well. Where it cannot be written, the complete
  // record is synced after all.
  if (ok && ex) {
    ex->done = ex->pending;
    if (!note_progress(*ex) && lock_fd >= 0) (void)fdatasync(lock_fd);
  }
  // What this append left, as the last look found it: the next one need not
  // read the file again while it is still so (after requests written anew,
  // it is another file).
  if (ok && !again && (last.st_nlink != 0 || (lock_fd < 0 && fstat(fd, &last) == 0))) {
    run.import_end.valid = true;
    run.import_end.dev = uint64_t(last.st_dev);
    run.import_end.ino = uint64_t(last.st_ino);
    run.import_end.size = last.st_size;
  }
  close(fd);
  let_go_import_lock(run, lock_fd, lock);
  return ok ? 0 : -1;
}

// Tells, with --verbose, what became of one request's message.
void tell_request(const run_state& run, const char* fate, const request_batch::shown_request& r) {
  tell_message(run.verbose_fd, r.call.c_str(), fate, r.from.c_str(), r.to.c_str(),
               r.route.c_str(), r.bid.c_str(), r.title.c_str());
}

// Ends run.batch as append_batch does, then tells each of its messages as
// sent, once synced and counted, or as kept.
int finish_batch(const station& st, run_state& run, bool ok) {
  if (!run.batch) return 0;
  const std::vector<request_batch::shown_request> shown = std::move(run.batch->shown);
  bool again = false;
  const int rc = append_batch(st, run, ok, again);
  for (const auto& r : shown)
    tell_request(run, rc != 0 ? FATE_KEPT : again ? "sent again" : "sent", r);
  return rc;
}

}  // namespace

int end_batch(const station& st, run_state& run) { return finish_batch(st, run, true); }

int send_reqsat(const station& st, run_state& run, int count, int hdr_mode,
                const char* call, const char* from, const char* to,
                const char* route, const char* title) {
  // The BBS's lock on the import file, so it never takes the file in (and
  // deletes it) while a request is half written. The BID is made under it,
  // and any wait for the clock is made outside it. A batch open takes this
  // request where it surely fits whole and its BID can be had now; else the
  // batch ends first.
  char bid[16];
  // The end of this request's message, which ending a batch changes.
  const int64_t mine = run.orv_lock ? run.orv_lock->pending : 0;
  // With --verbose the message is told once: with its batch, or here, kept,
  // when it never joins one.
  auto kept = [&](int rc) {
    tell_message(run.verbose_fd, call, FATE_KEPT, from, to, route, "", title);
    return rc;
  };
  if (run.batch) {
    const request_batch& b = *run.batch;
    const bool fits = b.count < kBatchMost && b.out.written == 0 &&
                      int64_t(b.out.len) + request_bound(run, count, title) <=
                          int64_t(sizeof b.out.buf);
    const int made = fits ? take_bid(bid, st, run) : 2;
    if (made != 0) {
      if (end_batch(st, run) != 0) return kept(-2);
      if (made < 0) return kept(-1);
      if (made == 1) {
        run.nap();
        run.bid_napped = true;
      }
    }
    if (run.orv_lock) run.orv_lock->pending = mine;
  }
  if (!run.batch &&
      open_batch(st, run, bid,
                 1 + request_bound(run, count, title) <= int64_t(sizeof(out_stream::buf))) != 0)
    return kept(-1);
  request_batch& b = *run.batch;
  out_stream& out = b.out;
  const size_t at = out.len;  // where this request begins
  const int64_t flushed = out.written;

  char text[512];
  std::snprintf(text, sizeof text, "SP REQSAT @ %s < %s $%s\n", call, from, bid);
  put(out, text);
  put_line(out, title);

  bool ok = true;
  const bool full = hdr_mode == HDR_ALL && count != 0;
  int block = 0;
  if (full) {
    block = put_filed_lines(run.fheader_fd, call, out);
    if (block < 0) ok = copy_failed(run, out, st.fheader_file);
  } else if (hdr_mode == HDR_ORIGIN && count != 0 &&
             !names_gateway(run.postbbs_header, call)) {
    put_routing_line(out, run.postbbs_header);
    block = 1;
  }
  if (block == 0) put_routing_line(out, run.bbs_fheader);

  if (route[0])
    std::snprintf(text, sizeof text, "\nSP %s @ %s\n", to, route);
  else
    std::snprintf(text, sizeof text, "\nSP %s\n", to);
  put(out, text);
  std::snprintf(text, sizeof text, "(ORVEX-0.6a Server:%.41s  %08lu/%06lu)\n",
                st.bbs_call, (unsigned long)run.cpulocaldate,
                (unsigned long)run.cpulocaltime);
  put(out, text);
  if (!full && count > 0 && cp_path(count, run.fheader_fd, out) != 0)
    ok = copy_failed(run, out, st.fheader_file);
  if (!rewound(run.mail_fd) || cp_fil(run.mail_fd, out) != 0)
    ok = copy_failed(run, out, st.mail_file);
  put(out, "/EX\n");

  const int before = b.count;
  if (!ok && before > 0 && out.written == flushed && !out.error) {
    // Nothing of it left the buffer: it is taken out, and the batch goes
    // without it.
    out.len = at;
    return kept(end_batch(st, run) == 0 ? -1 : -2);
  }
  ++b.count;
  if (run.verbose_fd >= 0) b.shown.push_back({call, from, to, route, bid, title});
  b.last_at = flushed + int64_t(at);
  b.last_end = run.orv_lock ? run.orv_lock->pending : 0;
  std::snprintf(b.last_bid, sizeof b.last_bid, "%s", bid);
  request_note q;
  q.at = b.last_at;
  q.end = b.last_end;
  std::snprintf(q.bid, sizeof q.bid, "%s", bid);
  b.reqs.push_back(q);
  if (ok && run.batching && run.orv_lock && b.lock_fd >= 0 && out.written == 0 && !out.error)
    return 0;  // stays in the batch for the next request to join
  if (finish_batch(st, run, ok) == 0) return 0;
  return before > 0 ? -2 : -1;
}
