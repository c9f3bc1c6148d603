// The export file reader. Every private message ("SP " entry) becomes a
// request; every other entry is skipped to its terminator. The file is
// deleted once read. When a message cannot be forwarded (a work file or the
// import file fails, or the export file cannot be read to the message's end),
// reading stops there: the file is replaced by its remainder from that
// message's first line on, written beside it and renamed over it, so the next
// run forwards the rest without duplicates. If the remainder cannot be put in
// place the whole file stays as it was.
// The file is read under the BBS's lock on it, taken without waiting: while
// the BBS holds it (it may be writing the file) the file is left for the next
// run. The lock records how far the file has been forwarded; a run killed
// part-way is resumed there by the next one, so it sends nothing twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "locks.h"
#include "orvex.h"
#include "sat_func.h"

namespace {

struct addressing {
  char to[80] = "", route[80] = "", from[80] = "", title[80] = "";
};

// "SP to @ route < from": tokens 2, 4 and 6, cut to their fields. A message
// without a route ("SP to < from") keeps its sender.
void split_command(addressing& m, const char* line) {
  const char* tok[6];
  size_t len[6] = {};
  for (int i = 0; i < 6; ++i) len[i] = next_token(&line, &tok[i]);
  set_field(m.to, sizeof m.to, tok[1], len[1]);
  if (len[2] == 1 && tok[2][0] == '<') {
    set_field(m.from, sizeof m.from, tok[3], len[3]);
  } else {
    set_field(m.route, sizeof m.route, tok[3], len[3]);
    set_field(m.from, sizeof m.from, tok[5], len[5]);
  }
}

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
// complete and synced before it takes the old one's name.
bool keep_remainder(const station& st, const char* path, int fd, off_t from) {
  char tmp[96];
  std::snprintf(tmp, sizeof tmp, "%sorvkeep.TMP", st.orv_dir);
  struct stat sb;
  if (fstat(fd, &sb) != 0 || lseek(fd, from, SEEK_SET) != from) return false;
  out_stream out;
  out.fd = open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC, sb.st_mode & 07777);
  if (out.fd < 0) return false;
  bool ok = cp_fil(fd, out) == 0 && flush(out) && fsync(out.fd) == 0;
  ok &= close(out.fd) == 0;
  if (ok && rename(tmp, path) == 0) return true;
  unlink(tmp);
  return false;
}

// Takes the export file's lock. 0 taken; 1 the file is to be left alone.
// Without a lock of its own (its name would be the file's, or the import
// file's lock, or another export file's of the gateway list, or it cannot be
// made) a waiting file is kept back.
int lock_export(const station& st, run_state& run, export_lock& ex,
                const char* path) {
  char imp[96];
  const bool own = lock_path(ex.path, path);
  const bool shared = own && lock_path(imp, st.mail_in) && std::strcmp(imp, ex.path) == 0;
  bool clash = false;
  for (const std::string& e : run.lock_named) clash |= own && e == ex.path;
  const int rc = shared || clash ? -1 : take_export_lock(run, ex, path);
  if (rc >= 0) return rc;
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return 1;
  close(fd);
  ++run.kept;
  if (clash)
    tell(run.rep, path, "its lock's name is another export file of the gateway list", 0,
         FATE_KEPT);
  return 1;
}

// Goes on where a killed run's record says, if it is about this very file.
void resume(export_lock& ex, piece_reader& in) {
  struct stat sb;
  if (fstat(in.fd, &sb) != 0) sb = {};
  if (uint64_t(sb.st_dev) != ex.dev || uint64_t(sb.st_ino) != ex.ino ||
      ex.done <= 0 || ex.done > sb.st_size ||
      lseek(in.fd, off_t(ex.done), SEEK_SET) != off_t(ex.done))
    ex.done = 0;
  in.offset = ex.done;
  ex.dev = uint64_t(sb.st_dev);
  ex.ino = uint64_t(sb.st_ino);
  note_progress(ex);
}

}  // namespace

bool is_terminator(std::string_view line) {
  const std::string_view head = line.substr(0, 3);
  return head == "/EX" || head == "/ex";
}

int read_orv_file(const station& st, run_state& run, const char* call,
                  const char* path, int hdr_mode) {
  export_lock ex;
  if (!run.dry_run && lock_export(st, run, ex, path) != 0) return -1;
  piece_reader in;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) {
    drop_lock(ex.fd, ex.path);
    return -1;
  }
  if (ex.fd >= 0) {
    resume(ex, in);
    run.orv_lock = &ex;
  }
  bool skipping = false;
  int count = 0;
  off_t keep_from = -1;        // first byte of what must stay for the next run
  off_t forwarded = in.offset;  // end of the last message forwarded
  char line[256];
  for (;;) {
    // An entry that is no private message is passed over, not split.
    if (skipping && !skip_past(in, "/EX", "/ex")) break;
    skipping = false;
    const off_t start = in.offset;
    const size_t n = next_piece(in, line);
    if (!n) break;
    crlf_null(line, int(n));  // the rest of line is NUL already
    if (is_terminator(line)) continue;
    if (std::strncmp(line, "SP ", 3) != 0) {
      skipping = true;
      continue;
    }
    addressing m;
    split_command(m, line);
    if (!next_piece(in, line)) break;  // cut off before its title: dropped
    crlf_null(line, sizeof line);
    set_field(m.title, sizeof m.title, line, std::strlen(line));
    own_routing_line(st, run);
    const int split = save_mail(st, run, count, in);
    ex.pending = in.offset;
    if (split != 0 ||
        send_reqsat(st, run, count, hdr_mode, call, m.from, m.to, m.route,
                    m.title) != 0) {
      keep_from = start;
      break;
    }
    forwarded = in.offset;
  }
  run.orv_lock = nullptr;
  if (in.error && keep_from < 0) keep_from = forwarded;
  if (keep_from < 0) {
    close(in.fd);
    if (!run.dry_run) unlink(path);
  } else {
    ++run.kept;
    if (keep_from > 0 && !run.dry_run) keep_remainder(st, path, in.fd, keep_from);
    close(in.fd);
  }
  drop_lock(ex.fd, ex.path);
  return 0;
}
