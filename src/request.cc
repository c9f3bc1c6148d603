// The request writer. A request is appended whole or not at all: it is
// written in one go where it fits the output buffer, and after any failed
// write, sync or copy the import file is cut back to the size it had before
// the request, provided nothing but this request has been added since.
// A work file that cannot be read fails the request rather than leaving out
// its routing block or body.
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

#include <cstdio>
#include <cstring>
#include <string_view>

#include "import_reader.h"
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

// Every routing line of the header work file but those naming the gateway.
// Returns how many were written, -1 when the file cannot be read.
int put_filed_lines(const char* path, const char* call, out_stream& out) {
  piece_reader in;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) return -1;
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
  close(in.fd);
  return in.error ? -1 : written;
}

// 0 when the import file ends between entries, 1 inside one, -1 when it
// cannot be read. Read only when it is no longer as this run's last append
// left it.
int import_state(run_state& run, int fd, const struct stat& sb) {
  if (run.import_end.valid && run.import_end.dev == uint64_t(sb.st_dev) &&
      run.import_end.ino == uint64_t(sb.st_ino) && run.import_end.size == sb.st_size)
    return 0;
  run.import_end.valid = false;
  return import_ends_inside(fd);
}

// Whether path still names the file open as fd: not deleted, not replaced.
bool still_named(const char* path, int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && a.st_nlink > 0 && stat(path, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The BBS reads its import file under its lock but deletes it only after
// letting go, so a file deleted while this run holds the lock was read before
// the request was added: the request, still readable at from..to of old_fd,
// is written once more, whole, to the file now at the path (made if need be),
// with the lock's record about that file first. Same bytes, same BID.
// Returns 0 when written, synced and still named by the path.
int write_again(const station& st, int lock_fd, const export_lock* ex, int old_fd,
                off_t from, off_t to) {
  const int fd = open_regular(st.mail_in, O_RDWR | O_APPEND | O_CREAT);
  struct stat sb;
  // The file now at the path is new, so it is read as the BBS reads it too.
  if (fd < 0 || fstat(fd, &sb) != 0 || !note_append(lock_fd, fd, ex) ||
      import_ends_inside(fd) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const off_t start = sb.st_size;
  out_stream out;
  out.fd = fd;
  char last = '\n';
  if (start > 0 && pread(fd, &last, 1, start - 1) != 1) out.error = true;
  if (last != '\n') put(out, "\n", 1);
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
  bool ok = flush(out) && fdatasync(fd) == 0 && still_named(st.mail_in, fd);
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
  int fd = open_regular(st.mail_in, O_RDWR | O_APPEND | O_CREAT);
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 ||
      (lock_fd >= 0 && !note_append(lock_fd, fd, run.orv_lock))) {
    if (fd >= 0) close(fd);
    drop_lock(lock_fd, lock);
    return -1;
  }
  const int state = import_state(run, fd, sb);
  if (state != 0) {
    close(fd);
    drop_lock(lock_fd, lock);
    return state;
  }
  const off_t start = sb.st_size;
  out_stream out;
  out.fd = fd;
  char last = '\n';
  if (start > 0 && pread(fd, &last, 1, start - 1) != 1) out.error = true;
  const off_t glue = last != '\n';
  if (glue) put(out, "\n", 1);  // never glue onto a torn last line

  char text[512];
  std::snprintf(text, sizeof text, "SP REQSAT @ %s < %s $%s\n", call, from, bid);
  put(out, text);
  put_line(out, title);

  bool ok = true;
  const bool full = hdr_mode == HDR_ALL && count != 0;
  int block = 0;
  if (full) {
    block = put_filed_lines(st.fheader_file, call, out);
    ok &= block >= 0;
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
  if (!full && count > 0) ok &= cp_path(count, st.fheader_file, out) == 0;
  ok &= cp_file(st.mail_file, out) == 0;
  put(out, "/EX\n");

  ok = ok && flush(out) && fdatasync(fd) == 0;
  if (ok && lock_fd >= 0 && !still_named(st.mail_in, fd) &&
      write_again(st, lock_fd, run.orv_lock, fd, start + glue, start + out.written) != 0) {
    // Deleted under the request, and it could not be written anew: the
    // message stays in its export file; the deleted copy was never read.
    tell(run.rep, st.mail_in,
         "deleted while a request was written, which could not be written anew",
         0, FATE_KEPT);
    close(fd);
    drop_lock(lock_fd, lock);
    return -1;
  }
  if (!ok && out.written > 0 && fstat(fd, &sb) == 0 &&
      sb.st_size == start + out.written && ftruncate(fd, start) != 0 &&
      lock_fd >= 0) {
    // The torn request could not be cut off: the import lock stays with its
    // record, so the next run, finding this process gone, cuts it.
    close(fd);
    close(lock_fd);
    return -1;
  }
  // Counted in the export file's lock before the import file's lock goes: a run
  // killed in between finds the request whole and counted, and keeps it.
  if (ok && run.orv_lock) {
    run.orv_lock->done = run.orv_lock->pending;
    note_progress(*run.orv_lock);
  }
  if (ok && fstat(fd, &sb) == 0) {
    run.import_end.valid = true;
    run.import_end.dev = uint64_t(sb.st_dev);
    run.import_end.ino = uint64_t(sb.st_ino);
    run.import_end.size = sb.st_size;
  }
  close(fd);
  drop_lock(lock_fd, lock);
  return ok ? 0 : -1;
}
