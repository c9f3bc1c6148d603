// The request writer. A request is appended whole or not at all: it is
// written in one go where it fits the output buffer, and after any failed
// write, sync or copy the import file is cut back to the size it had before
// the request, provided nothing but this request has been added since.
// A work file that cannot be read fails the request rather than leaving out
// its routing block or body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "locks.h"
#include "orvex.h"
#include "sat_func.h"

namespace {

// The BBS takes BIDs of at most 12 characters: six of the call, six digits.
constexpr size_t kBidCall = 6;

void put_line(out_stream& out, const char* text) {
  put(out, text);
  put(out, "\n", 1);
}

// Opens the import file for one append, recorded in the lock's record first
// (when there is a lock): out then writes there and start is the file's size.
// A line feed is put first where the file ends without one, never gluing onto
// a torn last line. Returns how many bytes that put (0 or 1), -1 when the file
// cannot be opened or the record not written.
int begin_append(const station& st, int lock_fd, const export_lock* ex,
                 out_stream& out, off_t& start) {
  const int fd = open_regular(st.mail_in, O_RDWR | O_APPEND | O_CREAT);
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 || (lock_fd >= 0 && !note_append(lock_fd, fd, ex))) {
    if (fd >= 0) close(fd);
    return -1;
  }
  start = sb.st_size;
  out.fd = fd;
  char last = '\n';
  if (start > 0 && pread(fd, &last, 1, start - 1) != 1) out.error = true;
  if (last != '\n') put(out, "\n", 1);
  return last != '\n';
}

// Whether path still names the file open as fd: false only when it is known
// to be deleted or replaced (a failed look proves nothing, and writing the
// request again into the same file would send it twice).
bool still_named(const char* path, int fd) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) return true;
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
// complete.
int write_again(const station& st, int lock_fd, const export_lock* ex, int old_fd,
                off_t from, off_t to) {
  out_stream out;
  off_t start = 0;
  if (begin_append(st, lock_fd, ex, out, start) < 0) return -1;
  const int fd = out.fd;
  struct stat sb, was;
  if (fstat(fd, &sb) == 0 && fstat(old_fd, &was) == 0 && sb.st_dev == was.st_dev &&
      sb.st_ino == was.st_ino) {
    // The very file the request is in: nothing was deleted after all.
    close(fd);
    return note_complete(lock_fd) ? 0 : -1;
  }
  for (off_t at = from; at < to && !out.error;) {
    const size_t room = sizeof out.buf - out.len;
    const size_t want = size_t(to - at) < room ? size_t(to - at) : room;
    const ssize_t n = pread(old_fd, out.buf + out.len, want, at);
    if (n <= 0) {
      out.error = true;
      break;
    }
    out.len += size_t(n);
    at += n;
    if (out.len == sizeof out.buf) flush(out);
  }
  bool ok = flush(out) && fdatasync(fd) == 0 && still_named(st.mail_in, fd) &&
            note_complete(lock_fd);
  if (!ok && out.written > 0 && fstat(fd, &sb) == 0 &&
      sb.st_size == start + out.written && ftruncate(fd, start) == 0)
    fdatasync(fd);
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace

void make_bid(char (&bid)[16], const char* bbs_call, run_state& run) {
  time_t first = run.clock();
  time_t t = run.clock();
  for (int naps = 0; t <= first && naps < 2; ++naps) {
    run.nap();
    t = run.clock();
  }
  if (t <= first) t = first + 1;  // the clock stands still or went back
  if (t <= run.last_bid) t = run.last_bid + 1;
  run.last_bid = t;
  char call[kBidCall + 1];
  set_field(call, sizeof call, bbs_call, std::strlen(bbs_call));
  std::snprintf(bid, sizeof bid, "%s%06lX", call,
                (unsigned long)(t & 0xFFFFFF));
}

int cp_fil(int fd, out_stream& out) { return put_fd(out, fd) ? 0 : -1; }

int cp_file(const char* path, out_stream& out) {
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return -1;
  int rc = cp_fil(fd, out);
  close(fd);
  return rc;
}

int cp_path(int count, const char* path, out_stream& out) {
  if (count <= 0) return -1;
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return -1;
  put(out, "Path: ");
  int row = 0;
  piece_reader in;
  in.fd = fd;
  char line[256];
  bool cut = false;
  while (size_t n = next_piece(in, line)) {
    // A filed line of exactly 255 characters leaves its line feed behind as a
    // piece of its own; it is no routing line and must not end the list.
    bool rest = cut && n == 1 && line[0] == '\n';
    cut = n == 255 && line[254] != '\n';
    if (rest) continue;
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
  close(fd);
  return in.error ? -1 : 0;
}

int send_reqsat(const station& st, run_state& run, int count, int hdr_mode,
                const char* call, const char* from, const char* to,
                const char* route, const char* title) {
  char bid[16];
  make_bid(bid, st.bbs_call, run);

  // The BBS's lock on the import file, so it never takes the file in (and
  // deletes it) while a request is half written.
  char lock[96] = "";
  int lock_fd = -1;
  if (!run.dry_run &&
      (!lock_path(lock, st.mail_in) || take_import_lock(st, run, lock_fd) != 0))
    return -1;
  out_stream out;
  off_t start = 0;
  const int glue = begin_append(st, lock_fd, run.orv_lock, out, start);
  if (glue < 0) {
    drop_lock(lock_fd, lock);
    return -1;
  }
  const int fd = out.fd;
  struct stat sb;

  char text[512];
  std::snprintf(text, sizeof text, "SP REQSAT @ %s < %s $%s\n", call, from, bid);
  put(out, text);
  put_line(out, title);

  bool ok = true;
  const bool full = hdr_mode == HDR_ALL && count != 0;
  if (full)
    ok &= cp_file(st.fheader_file, out) == 0;
  else if (hdr_mode == HDR_ORIGIN && count != 0)
    put_line(out, run.postbbs_header);
  else
    put_line(out, run.bbs_fheader);

  if (route[0])
    std::snprintf(text, sizeof text, "\nSP %s @ %s\n", to, route);
  else
    std::snprintf(text, sizeof text, "\nSP %s\n", to);
  put(out, text);
  std::snprintf(text, sizeof text, "(ORVEX-0.6a Server:%s  %08lu/%06lu)\n",
                st.bbs_call, (unsigned long)run.cpulocaldate,
                (unsigned long)run.cpulocaltime);
  put(out, text);
  if (!full && count > 0) ok &= cp_path(count, st.fheader_file, out) == 0;
  ok &= cp_file(st.mail_file, out) == 0;
  put(out, "/EX\n");

  ok = ok && flush(out) && fdatasync(fd) == 0;
  // Before the request is recorded complete (a complete one is counted by
  // whoever finds the lock abandoned), the path must still name the file it
  // is in; if the BBS deleted that file, the request is written anew.
  bool again = false;
  if (ok && lock_fd >= 0 && !still_named(st.mail_in, fd)) {
    if (write_again(st, lock_fd, run.orv_lock, fd, start + glue, start + out.written) != 0) {
      // Deleted under the request, and it could not be written anew: the
      // message stays in its export file; the deleted copy was never read.
      tell(run.rep, st.mail_in,
           "deleted while a request was written, which could not be written anew",
           0, FATE_KEPT);
      close(fd);
      drop_lock(lock_fd, lock);
      return -1;
    }
    again = true;
  }
  // Synced where it is to stay: the import lock says so before the count and
  // all that follows, so that no later run cuts the request. If it cannot
  // say so the request is cut off.
  const bool unmarked = ok && lock_fd >= 0 && !again && !note_complete(lock_fd);
  if (unmarked) ok = false;
  if (!ok && out.written > 0 && fstat(fd, &sb) == 0 &&
      sb.st_size == start + out.written) {
    if (ftruncate(fd, start) != 0 && lock_fd >= 0) {
      // The torn request could not be cut off: the import lock stays with its
      // record, so the next taker, finding it abandoned, cuts it.
      close(fd);
      close(lock_fd);
      return -1;
    }
    // Cut off: a record that may say complete after all is made to say an
    // append of nothing, in case the lock outlives this run.
    if (unmarked) note_append(lock_fd, fd, run.orv_lock);
  }
  // Counted in the export file's lock before the import file's lock goes: a run
  // killed in between finds the request whole and counted, and keeps it.
  if (ok && run.orv_lock) {
    run.orv_lock->done = run.orv_lock->pending;
    note_progress(*run.orv_lock);
  }
  close(fd);
  drop_lock(lock_fd, lock);
  return ok ? 0 : -1;
}
