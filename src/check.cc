// --check: finds and reads the configuration as a run does, then walks the
// gateway list through the same line reader and looks into each export file;
// it only reads.
//
// Choices where nothing else decides:
// - The gateway list is numbered by physical line, as an editor shows it; the
//   configuration is named by counted line, as it is read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "account.h"
#include "export_entries.h"
#include "bid_mark.h"
#include "import_reader.h"
#include "locks.h"
#include "operator.h"
#include "orvex.h"
#include "sat_func.h"

void say(out_stream& out, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0) put(out, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

namespace {

const char* plural(int n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

// Why the last open_regular failed; errno is cleared before it is called.
const char* open_failure() {
  return errno ? std::strerror(errno) : "not a regular file";
}

}  // namespace

namespace {

// Where each value came from, and what the keyword file the BBS reads says
// otherwise, for a configuration that is usable.
void say_sources(out_stream& out, const station& st, const conf_found& found) {
  if (st.bbs_type == 1) {
    say(out, "  values from   counted lines 1 (call, address), 4 (location), 5 (base "
             "directory), 14 (import file)\n");
  } else if (st.bbs_type == 2) {
    say(out, "  values from   counted lines 1 (call, address), 3 (location); the import "
             "file is init.mb's own, the base directory the current one\n");
  } else {
    const keyword_values& kv = found.kv;
    say(out, "  values from   line %d \"%s\" (call, address), line %d \"%s\" (location), "
             "line %d \"%s\" (base directory), line %d \"%s\" (import file)\n",
        kv.call.line, kv.call.key.c_str(), kv.city.line, kv.city.key.c_str(),
        kv.data.line, kv.data.key.c_str(), kv.import.line, kv.import.key.c_str());
    return;
  }
  if (found.beside_rc == -2) return;
  const station& kw = found.beside;
  const init_refusal& why = found.beside_why;
  if (found.beside_rc == 1) {
    say(out, "warning: the keyword file %s, which the BBS reads, does not open (%s): "
             "it cannot be compared with %s\n", kw.init_file,
        why.err ? std::strerror(why.err) : "not a regular file", st.init_file);
    return;
  }
  char stale[512];
  if (stale_import(st, found, stale, sizeof stale))
    say(out, "problem: %s %s: a run forwards nothing\n", st.init_file, stale);
  if (found.beside_rc != 0) {
    say(out, "warning: the keyword file %s, which the BBS reads, is refused (%s%s%s%s): "
             "its other values cannot be compared with %s\n", kw.init_file,
        why.name ? "key " : "", why.name ? why.name : "", why.name ? ": " : "", why.what,
        st.init_file);
    return;
  }
  if (std::strcmp(st.bbs_addr, kw.bbs_addr) != 0)
    say(out, "warning: the keyword file %s, which the BBS reads, gives another address: "
             "%s\n", kw.init_file, kw.bbs_addr);
  if (std::strcmp(st.bbs_qth, kw.bbs_qth) != 0)
    say(out, "warning: the keyword file %s, which the BBS reads, gives another location: "
             "%s\n", kw.init_file, kw.bbs_qth);
  if (!same_place(st.orvini_file, kw.orvini_file))
    say(out, "warning: the keyword file %s, which the BBS reads, gives another base "
             "directory: its gateway list would be %s\n", kw.init_file, kw.orvini_file);
}

}  // namespace

void say_configuration(out_stream& out, int rc, const station& st,
                       const init_refusal& why, const char* fbb,
                       const conf_found& found) {
  if (rc == 1) {
    char tried[512];
    tried_places(tried, sizeof tried, fbb, why.fbbconf);
    say(out, "No configuration file opens: %s.\n", tried);
    if (why.err != ENOENT)
      say(out, "%s is there but does not open: %s\n", why.file,
          why.err ? std::strerror(why.err) : "not a regular file");
    else
      say(out, "%s: %s\n", why.file, std::strerror(why.err));
    return;
  }
  if (rc == 2 && why.line == 0 && !st.bbs_type) {  // FBB or FBBCONF itself
    say(out, "Refused: %s: \"%s\"\n", why.what, why.value);
    return;
  }
  const bool through_fbb = fbb && st.bbs_type != 3 &&
                           std::strcmp(st.init_file, "init.srv") != 0 &&
                           std::strcmp(st.init_file, "init.mb") != 0;
  if (fbb && !through_fbb)
    say(out, "FBB is \"%s\", but no init.srv opens there.\n", fbb);
  if (st.bbs_type == 3)
    say(out, "Configuration file: %s (keyword kind, %s)\n", st.init_file,
        found.fbbconf ? "named by FBBCONF"
                      : "the first of the keyword file's places that is there");
  else
    say(out, "Configuration file: %s (%s kind, %s)\n", st.init_file,
        st.bbs_type == 1 ? "init.srv" : "init.mb",
        through_fbb ? "found through FBB" : "in the current directory");
  if (!found.keyword_files.empty()) {
    say(out, "Keyword files found:");
    for (size_t i = 0; i < found.keyword_files.size(); ++i)
      say(out, "%s %s%s", i ? "," : "", found.keyword_files[i].c_str(),
          i > 0                ? ""
          : st.bbs_type == 3   ? " (used)"
                               : " (the one the BBS reads; compared below)");
    say(out, "\n");
  }
  if (rc == 0) return say_sources(out, st, found);
  if (st.bbs_type == 3 && why.name && why.line > 0)
    say(out, "Refused at key \"%s\" on line %d: %s\n", why.name, why.line, why.what);
  else if (st.bbs_type == 3 && why.name)
    say(out, "Refused: key \"%s\": %s\n", why.name, why.what);
  else if (why.line > 0)
    say(out, "Refused at counted line %d (comment lines not counted): %s\n",
        why.line, why.what);
  else
    say(out, "Refused: %s\n", why.what[0] ? why.what : "a value does not fit");
  if (why.value[0] || why.line > 0) say(out, "  value: \"%s\"\n", why.value);
}

namespace {

const char* mode_text(int hdr_mode) {
  if (hdr_mode == HDR_OWN) return "OFF: the station's own routing line, a Path line";
  if (hdr_mode == HDR_ALL) return "ON: every routing line but the station's own, no Path line";
  return "origin: the oldest routing line, a Path line";
}

__attribute__((format(printf, 5, 6))) void add_fault(
    station_faults& f, int hits, const char* file, int err, const char* fmt,
    ...) {
  if (f.n == int(sizeof f.f / sizeof f.f[0])) return;
  station_fault& x = f.f[f.n++];
  x.hits = hits;
  x.err = err;
  std::snprintf(x.file, sizeof x.file, "%s", file);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(x.what, sizeof x.what, fmt, ap);
  va_end(ap);
}

// Whether a directory lets this user make and remove files in it.
int dir_writable(const char* dir) {
  struct stat sb;
  if (stat(dir, &sb) != 0) return errno;
  if (!S_ISDIR(sb.st_mode)) return ENOTDIR;
  return access(dir, W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace

void find_station_faults(const station& st, station_faults& f) {
  f = station_faults();
  // The import file's lock is made beside it, so its directory must take new
  // files; the file itself, when there, must be a regular file to append to.
  char dir[96];
  dir_of(dir, st.mail_in);
  if (const int err = dir_writable(dir)) {
    if (err == ENOENT)
      add_fault(f, HITS_MESSAGES, st.mail_in, err, "its directory %s does not exist", dir);
    else
      add_fault(f, HITS_MESSAGES, st.mail_in, err,
                "its directory %s does not take new files", dir);
  }
  // Where the BBS names it otherwise, its lock is made beside that name too,
  // and the mark beside the file it reaches.
  char bbs_dir[96] = "", mark[96], mark_dir[96];
  auto same_dir = [](const char* a, const char* b) {
    struct stat sa, sb;
    return std::strcmp(a, b) == 0 || (stat(a, &sa) == 0 && stat(b, &sb) == 0 &&
                                      sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
  };
  if (st.bbs_mail_in[0] && dir_of(bbs_dir, st.bbs_mail_in) && !same_dir(bbs_dir, dir))
    if (const int err = dir_writable(bbs_dir))
      add_fault(f, HITS_MESSAGES, st.bbs_mail_in, err,
                "the BBS's directory %s does not take new files", bbs_dir);
  if (mark_path(mark, st.mail_in) && dir_of(mark_dir, mark) && !same_dir(mark_dir, dir) &&
      (!bbs_dir[0] || !same_dir(mark_dir, bbs_dir)))
    if (const int err = dir_writable(mark_dir))
      add_fault(f, HITS_MESSAGES, mark, err, "the BID mark's directory %s does not take new "
                "files", mark_dir);
  struct stat sb;
  if (!symlink_trusted(st.mail_in)) {
    add_fault(f, HITS_MESSAGES, st.mail_in, 0, "is a symlink of another user");
  } else if (stat(st.mail_in, &sb) == 0) {
    if (S_ISREG(sb.st_mode) && sb.st_nlink != 1)
      add_fault(f, HITS_MESSAGES, st.mail_in, 0, "has more than one link");
    else if (!S_ISREG(sb.st_mode))
      add_fault(f, HITS_MESSAGES, st.mail_in, S_ISDIR(sb.st_mode) ? EISDIR : 0,
                "is not a regular file");
    else if (access(st.mail_in, W_OK) != 0)
      add_fault(f, HITS_MESSAGES, st.mail_in, errno, "cannot be written");
  } else if (errno != ENOENT) {
    add_fault(f, HITS_MESSAGES, st.mail_in, errno, "cannot be looked at");
  }
  // The BID mark beside the import file must be readable, and replaceable.
  bid_mark m;
  if (mark_path(mark, st.mail_in)) {
    if (read_mark(mark, st.mail_in, m) == MARK_UNREADABLE)
      add_fault(f, HITS_MESSAGES, mark, errno, "the BID mark cannot be read");
    else if (lstat(mark, &sb) == 0 && S_ISDIR(sb.st_mode))
      add_fault(f, HITS_MESSAGES, mark, EISDIR, "the BID mark cannot be written");
  } else {
    add_fault(f, HITS_MESSAGES, st.mail_in, 0, "the import file has no BID mark name");
  }
  // Each export file's lock and the work files are made in the work
  // directory. Without one nothing can be waiting: no fault.
  if (stat(st.orv_dir, &sb) != 0 && errno == ENOENT) return;
  const int err = dir_writable(st.orv_dir);
  // The run lock is made once and then only opened: a run needs it before
  // anything else.
  char run_lock[96];
  std::snprintf(run_lock, sizeof run_lock, "%sorvrun.LCK", st.orv_dir);
  if (lstat(run_lock, &sb) == 0) {
    if (!S_ISREG(sb.st_mode))
      add_fault(f, HITS_RUN, run_lock, 0, "the run lock is not a regular file");
    else if (sb.st_nlink != 1)
      add_fault(f, HITS_RUN, run_lock, 0, "the run lock has more than one link");
    else if (!trusted_owner(sb.st_uid, dir_owner(run_lock)))
      add_fault(f, HITS_RUN, run_lock, 0, "the run lock belongs to another user");
  } else if (err) {
    char what[512];
    run_lock_refused(what, sizeof what, st, run_lock, false, err);
    add_fault(f, HITS_RUN, run_lock, err, "%s", what);
  }
  if (err)
    add_fault(f, HITS_FILES, st.orv_dir, err,
              "the work directory does not take new files");
}

namespace {

}  // namespace

void look_at_import(const station& st, const run_state& run, import_outlook& imp) {
  imp = import_outlook();
  imp.at_work = run_at_work(st, &imp.holder);
  if (import_lock_path(imp.lock_name, st)) look_at_import_lock(st, run, imp.lock);
  const lock_look& l = imp.lock;
  imp.held = (l.state == LOOK_HELD && !l.live) || (l.state == LOOK_BAD && l.err == 0);
  imp.unreadable = l.state == LOOK_BAD && l.err != 0;
  // A torn request of orvex's own is cut back to where the file ended
  // between entries; otherwise the file is read as the BBS reads it.
  if (l.cut_to >= 0) return;
  const int fd = open_regular(st.mail_in, O_RDONLY);
  if (fd < 0) return;
  imp.unfinished = import_ends_inside(fd) == 1 && !ends_in_torn_request(st, st.mail_in);
  close(fd);
}

namespace {

// Whether there is a BID mark, and what it means for the next run's pace.
void say_mark(out_stream& out, const station& st) {
  char mark[96];
  if (!mark_path(mark, st.mail_in)) return;
  bid_mark m;
  const int state = read_marks(mark, st.mail_in, m);
  const long long ahead = (long long)(m.value - real_clock());
  if (state == MARK_FOUND && ahead >= 60)
    say(out, "  BID mark      %s (%lld s ahead of the clock: BIDs go on from it at one "
             "a second)\n", mark, ahead);
  else if (state == MARK_FOUND)
    say(out, "  BID mark      %s (found: up to %lld requests go out at once)\n", mark,
        60 - (ahead < -1 ? -1 : ahead));
  else if (state == MARK_UNREADABLE)
    say(out, "  BID mark      %s (cannot be read: %s)\n", mark, std::strerror(errno));
  else
    say(out, "  BID mark      %s (%s: a run makes it, its BIDs one a second)\n", mark,
        state == MARK_NONE ? "not there yet" : "no value of orvex's own");
}

void say_station(out_stream& out, const station& st, const import_outlook& imp) {
  say(out, "  call          %s\n", st.bbs_call);
  say(out, "  address       %s\n", st.bbs_addr);
  say(out, "  location      %s\n", st.bbs_qth);
  struct stat sb;
  const char* import = "";
  if (stat(st.mail_in, &sb) != 0 && errno == ENOENT)
    import = " (not there yet: a run creates it)";
  else if (imp.unfinished)
    import = " (ends inside an unfinished entry: a run keeps every message back "
             "until the BBS has read it)";
  say(out, "  import file   %s%s\n", st.mail_in, import);
  char lock[96], twin[96];
  if (st.bbs_mail_in[0] && import_lock_path(lock, st, &twin))
    say(out, "  import locks  %s (beside %s, the keyword file's name for it), then %s\n",
        lock, st.bbs_mail_in, twin);
  say_mark(out, st);
  say(out, "  gateway list  %s\n", st.orvini_file);
  const char* dir = "";
  if (stat(st.orv_dir, &sb) != 0 && errno == ENOENT)
    dir = " (no such directory: nothing can be waiting)";
  say(out, "  export files  %s<name>%s\n", st.orv_dir, dir);
  say(out, "  work files    %s %s\n", st.fheader_file, st.mail_file);
  say(out, "  temp file     %s (only ever deleted)\n", st.temp_file);
}

// Started as root: whom a run works as, and whether that account can do each
// thing a run does. The process is that account by now, so access() asks as
// a run would.
void say_account(out_stream& out, const station& st, const run_account& who) {
  if (!who.root_start) return;
  if (who.uid == 0) {
    say(out, "Started as root, a run works as root: %s is root's own.\n", who.dir);
    return;
  }
  char group[64];
  group_name(group, who.gid);
  say(out, "Started as root, a run works as %s (uid %lu, group %s), the owner of %s:\n",
      who.name, (unsigned long)who.uid, group, who.dir);
  auto can = [&](const char* what, const char* path, int how) {
    const bool ok = access(path, how) == 0;
    say(out, "  %-44s %s%s\n", what, ok ? "yes" : "no: ", ok ? "" : std::strerror(errno));
  };
  char what[160], dir[96], lock[96];
  std::snprintf(what, sizeof what, "read and remove the export files in %s", st.orv_dir);
  can(what, st.orv_dir, R_OK | W_OK | X_OK);
  int unreadable = 0;
  if (DIR* d = opendir(st.orv_dir)) {
    while (const dirent* e = readdir(d)) {
      char path[400];
      std::snprintf(path, sizeof path, "%s%s", st.orv_dir, e->d_name);
      struct stat sb;
      if (stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && access(path, R_OK) != 0) ++unreadable;
    }
    closedir(d);
  }
  if (unreadable)
    say(out, "  %-44s %d\n", "files in it it cannot read", unreadable);
  if (import_lock_path(lock, st) && dir_of(dir, lock)) {
    std::snprintf(what, sizeof what, "make %s", lock);
    can(what, dir, W_OK | X_OK);
  }
  std::snprintf(what, sizeof what, "write %s", st.mail_in);
  struct stat sb;
  can(what, stat(st.mail_in, &sb) == 0 ? st.mail_in : dir, W_OK);
}

struct export_summary {
  int messages = 0;  // private messages in the file (none cut off)
  int done = 0;      // of them, handled by a killed run already
  int refused = 0;   // of the rest, the BBS would refuse (a run sets them aside)
  int refused_first = 0;  // of those, the ones before the first to forward
  int spans = 0;          // other entries a run sets aside, not handled yet
  int spans_first = 0;    // of those, the ones before the first to forward
  int skipped = 0;
  int64_t bytes = 0;  // of the messages still to forward
  const char* why_refused = nullptr;  // the cause of the first set aside
  bool read_error = false;
  bool stuck = false;  // not empty, and can be neither deleted nor cut
  // The first stray line whose entry is passed over, and the line its skip
  // ends at (0: the end of the file); the first body line of a command
  // line's shape, and its message's first line. 0 when none.
  int stray_line = 0, stray_to = 0, inner_line = 0, inner_of = 0;
  bool not_same = false;  // a killed run's record is about an earlier file at its inode
};

// Line numbers of offsets met in order in the file open as fd.
struct line_counter {
  int fd;
  int64_t at = 0;
  int line = 1;
  int of(int64_t offset) {
    char buf[8192];
    while (at < offset) {
      const size_t want = size_t(offset - at < int64_t(sizeof buf) ? offset - at : sizeof buf);
      const ssize_t n = pread(fd, buf, want, off_t(at));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) line += buf[i] == '\n';
      at += n;
    }
    return line;
  }
};

// Reads an export file into entries as a run does, from its start; what lies
// before from (where a run starts, after a killed one) was handled already.
// -1 when the file does not open.
int summarise_export(const char* path, const lock_look& lock, export_summary& sum,
                     int64_t& from) {
  piece_reader in;
  errno = 0;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) return -1;
  piece_reader probe;  // where a run would start
  probe.fd = in.fd;
  // A record about an earlier file made at the same inode is not believed.
  struct stat fb;
  sum.not_same = lock.done > 0 && fstat(in.fd, &fb) == 0 && uint64_t(fb.st_dev) == lock.dev &&
                 uint64_t(fb.st_ino) == lock.ino && !same_file(in.fd, lock.id);
  from = sum.not_same ? 0 : start_at(probe, lock.dev, lock.ino, lock.done);
  lseek(in.fd, 0, SEEK_SET);
  line_counter lines{in.fd};
  export_entry m;
  while (next_entry(in, m)) {
    if (m.kind == ENTRY_OTHER) ++sum.skipped;
    if (m.kind == ENTRY_OTHER && m.first[0] && !sum.stray_line) {
      sum.stray_line = lines.of(m.start);
      sum.stray_to = m.terminated ? lines.of(m.end - 1) : 0;
    }
    if (m.kind == ENTRY_ASIDE && m.start >= from) {
      ++sum.spans;
      if (sum.bytes == 0) ++sum.spans_first;
      if (!sum.why_refused) sum.why_refused = kRefusal[m.refusal];
    }
    if (m.kind != ENTRY_MESSAGE) continue;
    if (!skip_looking(in, m)) break;
    ++sum.messages;
    if (m.inner >= 0 && !sum.inner_line) {
      sum.inner_of = lines.of(m.start);
      sum.inner_line = lines.of(m.inner);
    }
    if (m.start < from) {
      ++sum.done;
    } else if (m.refusal >= 0) {
      ++sum.refused;
      if (sum.bytes == 0) ++sum.refused_first;
      if (!sum.why_refused) sum.why_refused = kRefusal[m.refusal];
    } else {
      sum.bytes += m.end - m.start;
    }
  }
  sum.read_error = in.error;
  struct stat sb;
  sum.stuck = fstat(in.fd, &sb) == 0 && sb.st_size > from && !export_can_go(path, in.fd);
  close(in.fd);
  return 0;
}

// Why a run could not set messages aside in path's ".REFUSED" file as it is
// now; nullptr when it could (or it is not there yet).
const char* aside_unusable(const char* path) {
  char aside[128];
  std::snprintf(aside, sizeof aside, "%s.REFUSED", path);
  struct stat lb, ef;
  if (lstat(aside, &lb) != 0) return nullptr;
  if (S_ISLNK(lb.st_mode)) return "is a symlink";
  if (S_ISDIR(lb.st_mode)) return "is a directory";
  if (!S_ISREG(lb.st_mode)) return "is not a regular file";
  if (lb.st_nlink != 1) return "has more than one link";
  const uid_t also = stat(path, &ef) == 0 ? ef.st_uid : uid_t(-1);
  if (!trusted_owner(lb.st_uid, dir_owner(aside), also)) return "belongs to another user";
  return nullptr;
}

// What a run does with an export file's lock as it is now, for its line:
// into text, "" when there is none to tell of. kept: a run leaves the file's
// mail where it is (told: it also says so, and its status tells).
void lock_fate(char (&text)[256], const char* name, const lock_look& l, bool& kept,
               bool& told) {
  kept = told = false;
  text[0] = '\0';
  if (l.stranger) {
    kept = told = true;
    char who[64];
    owner_named(who, l.owner);
    std::snprintf(text, sizeof text, "; its lock %s belongs to %s, an account this station does "
                  "not trust, in a directory every account may write: a run keeps it back",
                  name, who);
  } else if (l.state == LOOK_HELD && !l.live) {  // a run at work now lets go of it
    kept = true;
    std::snprintf(text, sizeof text, "; its lock %s is held now (by the BBS, %lld s old): a "
                  "run leaves the file for the next run", name, (long long)l.age);
  } else if (l.state == LOOK_KILLED) {
    std::snprintf(text, sizeof text, "; its lock %s was left by a run that was killed, %lld s "
                  "ago%s: a run takes it over and goes on where that run stopped", name,
                  (long long)l.age, l.earlier_boot ? ", before the machine last started" : "");
  } else if (l.state == LOOK_STALE) {
    std::snprintf(text, sizeof text, "; its lock %s is someone's, %lld s old: a run removes "
                  "it as stale", name, (long long)l.age);
  } else if (l.state == LOOK_BAD) {
    kept = told = true;
    std::snprintf(text, sizeof text, "; its lock %s %s: a run keeps it back", name,
                  l.err ? "cannot be read by this user" : "is no regular file");
  }
}

// One export file as a run would find it, read for the gateway call.
void say_export(out_stream& out, const station& st, const run_state& run, const char* call,
                const char* path, bool named_before, outlook& seen) {
  if (!named_before && !symlink_trusted(path)) {
    say(out, "          %s: a symlink of another user: a run keeps it back\n", path);
    ++seen.kept;
    return;
  }
  export_summary sum;
  lock_look lock;
  char lock_name[96] = "";
  if (lock_path(lock_name, path)) look_at_export_lock(st, run, path, lock);
  int64_t from = 0;
  if (summarise_export(path, lock, sum, from) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      say(out, "          %s: no export file, nothing waiting\n", path);
    } else {
      say(out, "          %s: does not open (%s): a run keeps it back\n", path,
          open_failure());
      ++seen.kept;
    }
    return;
  }
  if (named_before) {
    say(out, "          %s: named above already: a run reads it for the line above only\n",
        path);
    return;
  }
  ++seen.files;
  const int rest = sum.messages - sum.done;  // the messages a run meets
  // What a run does with the rest, and why.
  bool kept = false, told = false;
  const char* why_call = nullptr;
  const bool call_ok = bbs_route_ok(call, &why_call);
  char fate[256];
  lock_fate(fate, lock_name, lock, kept, told);
  struct stat lb;
  const int other = lock_name[0] && lstat(lock_name, &lb) == 0 && S_ISREG(lb.st_mode)
                        ? foreign_lock(lock_name, real_clock())
                        : 0;
  if (other == 2) {
    std::snprintf(fate, sizeof fate, "; its lock %s is not orvex's, over an hour old, and "
                  "will not go by itself: a run keeps it back", lock_name);
    kept = told = true;
  }
  if (!call_ok && (rest > 0 || sum.spans > 0)) kept = told = true;
  if (sum.stuck) kept = told = true;
  const int forward_n = kept ? 0 : rest - sum.refused;
  // Where the import file keeps every message back, a run stops at the first
  // it would forward: only the refused ones before it are set aside.
  const bool none_read = seen.held_back == 2;
  const bool stops = seen.held_back == 1 && forward_n > 0;
  const int aside_n = kept || none_read ? 0 : stops ? sum.refused_first : sum.refused;
  const int spans_n = kept || none_read ? 0 : stops ? sum.spans_first : sum.spans;
  const int shown_forward = stops || none_read ? 0 : forward_n;
  const int shown_kept = rest - shown_forward - aside_n;
  say(out, "          %s: %d private %s", path, sum.messages,
      plural(sum.messages, "message", "messages"));
  // The parts add up to the whole, said when it is not all to forward.
  if (sum.done || aside_n || shown_kept) {
    const char* sep = " (";
    auto part = [&](int n, const char* what) {
      if (!n) return;
      say(out, "%s%d %s", sep, n, what);
      sep = ", ";
    };
    part(sum.done,
         lock.live ? "forwarded by the run at work" : "handled by a run that was killed");
    part(shown_forward, "to forward");
    part(aside_n, "to set aside");
    part(shown_kept, "kept back");
    say(out, ")");
  }
  if (sum.skipped)
    say(out, ", %d %s skipped", sum.skipped, plural(sum.skipped, "entry", "entries"));
  if (sum.read_error) say(out, ", a read error before its end");
  if (!call_ok) {
    char shown_call[320];
    shown(shown_call, sizeof shown_call, call);
    say(out, "; gateway call %s %s, so the BBS would refuse it: a run keeps the file whole",
        shown_call, why_call);
  } else if (const int n = aside_n + spans_n) {
    // Entries that are no message are named as entries.
    say(out, "; %d%s with %s%s: a run sets %s aside in %s.REFUSED", n,
        spans_n ? plural(n, " entry", " entries") : "", sum.why_refused,
        n > 1 ? " or the like" : "", plural(n, "it", "them"), path);
    if (const char* why = aside_unusable(path)) {
      say(out, ", but %s.REFUSED %s: a run keeps %s back", path, why, plural(n, "it", "them"));
      told = true;
    }
  }
  say(out, "%s", fate);
  if (sum.not_same)
    say(out, "; the record of how far it was forwarded is about an earlier file at the same "
             "inode: a run reads it from its start, and says so");
  if (sum.stuck) say(out, "; it can be neither deleted nor cut: a run forwards nothing from it");
  say(out, "\n");
  // What the reader makes of the file's lines that may not be what was meant.
  if (sum.stray_line) {
    if (sum.stray_to)
      say(out, "  warning: %s: line %d is no command line: the reader skips to line %d\n",
          path, sum.stray_line, sum.stray_to);
    else
      say(out, "  warning: %s: line %d is no command line: the reader skips to the end of "
               "the file\n", path, sum.stray_line);
    ++seen.warnings;
  }
  if (sum.inner_line) {
    say(out, "  warning: %s: line %d, in the text of the message of line %d, is shaped "
             "like a command line: a missing /EX may carry a message inside another\n",
        path, sum.inner_line, sum.inner_of);
    ++seen.warnings;
  }
  if (told) ++seen.kept;
  seen.set_aside += aside_n + spans_n;
  seen.messages += forward_n;
  seen.bytes += kept ? 0 : sum.bytes;
  seen.waiting_all += rest;
  seen.waiting += rest > 0;
}

// Warnings that change nothing a run does: what a gateway line most likely
// meant, when that is not what it says.
void warn_gateway(out_stream& out, const char* where, int kind,
                  const gateway& gw, outlook& seen) {
  if (std::strcmp(gw.call, "ZIPCODE") == 0 || std::strcmp(gw.call, "ZIPCOD") == 0) {
    say(out, "  warning: %s: gateway %s is read as a gateway line: %s\n", where,
        gw.call,
        gw.call[6] ? "a ZIPCODE line counts only in capitals at the very start of a line"
                   : "a mistyped ZIPCODE line?");
    ++seen.warnings;
  }
  if (kind == GW_EXPORT && gw.word[0] && std::strcmp(gw.word, "ON") != 0 &&
      std::strcmp(gw.word, "OFF") != 0) {
    say(out, "  warning: %s: switch word \"%s\" is neither ON nor OFF: it means "
             "origin mode (the oldest routing line)\n", where, gw.word);
    ++seen.warnings;
  }
}

// orvex's own files in the work directory, and the BBS's locks.
bool own_file(const char* name) {
  const size_t n = std::strlen(name);
  auto ends = [&](const char* tail) {
    const size_t t = std::strlen(tail);
    return n >= t && std::strcmp(name + n - t, tail) == 0;
  };
  return ends(".TMP") || ends(".LCK") || ends(".lck") || ends(".ORV") || ends(".REFUSED");
}

// Files of the work directory that hold private mail while no gateway line
// names them: a run keeps them and tells each. Counted in seen.unnamed.
void say_unnamed(out_stream& out, const station& st, outlook& seen,
                 const std::vector<std::pair<dev_t, ino_t>>& ids) {
  for (const unnamed_file& f : unnamed_mail(st, seen.named, ids, seen.missing)) {
    char path[600];
    shown(path, sizeof path, f.path.c_str());
    say(out, "  %s holds private mail, but no gateway line names it", path);
    if (!f.named.empty()) {
      char named[300];
      shown(named, sizeof named, f.named.c_str());
      say(out, " (the gateway list names %s; the work directory has %s)", named,
          path + std::strlen(st.orv_dir));
    }
    say(out, ": a run keeps it for the next run and says so\n");
    ++seen.unnamed;
    ++seen.kept;
  }
}

// Export files waiting in the work directory that no gateway line names, in
// the order of their names; those holding mail are said above.
void warn_unnamed(out_stream& out, const station& st, outlook& seen,
                  const std::vector<std::pair<dev_t, ino_t>>& ids) {
  DIR* d = opendir(st.orv_dir);
  if (!d) return;
  std::vector<std::string> names;
  int err = 0;
  while (const dirent* e = next_dirent(d, err))
    if (e->d_name[0] != '.' && !own_file(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  if (err) {
    say(out, "warning: the work directory %s cannot be read to its end (%s): a run keeps "
             "every message back\n", st.orv_dir, std::strerror(err));
    ++seen.warnings;
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> with_mail;
  for (const unnamed_file& f : unnamed_mail(st, seen.named, ids, seen.missing))
    with_mail.push_back(f.path);
  for (const std::string& name : names) {
    const std::string path = st.orv_dir + name;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        std::find(seen.named.begin(), seen.named.end(), path) != seen.named.end() ||
        std::find(with_mail.begin(), with_mail.end(), path) != with_mail.end())
      continue;
    char lower[256];
    tolow_str(lower, name.substr(0, sizeof lower - 1).c_str());
    say(out, "warning: %s is in the work directory, but no gateway line names "
             "it%s: a run leaves it alone\n", path.c_str(),
        name != lower ? " (a gateway line names files in lower case only)" : "");
    ++seen.warnings;
  }
}

}  // namespace

void look_at_gateways(const station& st, out_stream& out, outlook& seen) {
  const int held_back = seen.held_back;
  seen = outlook();
  seen.held_back = held_back;
  piece_reader in;
  errno = 0;
  in.fd = open_regular(st.orvini_file, O_RDONLY);
  if (in.fd < 0) {
    if (errno == ENOENT) {
      say(out, "Gateway list %s does not open (%s): a run forwards nothing.\n",
          st.orvini_file, open_failure());
    } else {
      say(out, "Gateway list %s does not open (%s): a run forwards nothing and "
               "keeps every export file back.\n",
          st.orvini_file, open_failure());
      ++seen.kept;
    }
    say_unnamed(out, st, seen, {});
    if (seen.unnamed)
      say(out, "Private mail waits in %d %s that no gateway line names.\n", seen.unnamed,
          plural(seen.unnamed, "file", "files"));
    return;
  }
  say(out, "Gateway list %s, as a run takes it:\n", st.orvini_file);
  run_state run;  // for its zip code and the export files named like locks
  find_lock_named(st, run);
  std::vector<std::pair<dev_t, ino_t>> files;  // the export files named so far
  int line_no = 1, part = 1;
  char line[256];
  while (size_t n = next_piece(in, line)) {
    const bool whole = line[n - 1] == '\n';
    char where[40];
    if (part > 1)
      std::snprintf(where, sizeof where, "line %d, part %d", line_no, part);
    else
      std::snprintf(where, sizeof where, "line %d", line_no);
    if (whole) {
      ++line_no;
      part = 1;
    } else {
      ++part;
    }
    char zip[sizeof run.zip_code];
    std::strcpy(zip, run.zip_code);
    gateway gw;
    const int kind = take_gateway_line(st, run, line, gw);
    if (kind == GW_ZIPCODE && std::strcmp(zip, run.zip_code) != 0) {
      say(out, "  %s: zip code %s from here on\n", where, run.zip_code);
    } else if (kind == GW_ZIPCODE) {
      say(out, "  %s: ZIPCODE line, the zip code stays \"%s\"\n", where, zip);
    } else if (kind == GW_NO_FILE) {
      say(out, "  %s: gateway %s names no export file: nothing is read\n", where,
          gw.call);
    } else if (kind == GW_TOO_LONG) {
      say(out, "  %s: a word or the export path is too long: nothing is read\n",
          where);
    } else if (kind == GW_EXPORT) {
      say(out, "  %s: gateway %s, header mode %s\n", where, gw.call,
          mode_text(gw.hdr_mode));
      // Named before by this path, or by another that leads to the same file.
      bool before = std::find(seen.named.begin(), seen.named.end(), gw.path) !=
                    seen.named.end();
      struct stat id;
      if (!before && stat(gw.path, &id) == 0) {
        const std::pair<dev_t, ino_t> file(id.st_dev, id.st_ino);
        before = std::find(files.begin(), files.end(), file) != files.end();
        if (!before) files.push_back(file);
      }
      if (!before) seen.named.emplace_back(gw.path);
      if (!before && lstat(gw.path, &id) != 0 && errno == ENOENT)
        seen.missing.emplace_back(gw.path + std::strlen(st.orv_dir));
      char lock[96];
      struct stat sb;
      if (lock_path(lock, gw.path) && lock_names_export(run, lock)) {
        say(out, "          its lock %s is another export file of the list: a run keeps "
                 "both back\n", lock);
        if (stat(gw.path, &sb) == 0) ++seen.kept;
      }
      say_export(out, st, run, gw.call, gw.path, before, seen);
    }
    if (kind == GW_EXPORT || kind == GW_NO_FILE) warn_gateway(out, where, kind, gw, seen);
  }
  if (in.error) {
    say(out, "  a read error stops the list here, as it stops a run\n");
    ++seen.kept;
  }
  close(in.fd);
  say_unnamed(out, st, seen, files);
  say(out, "%d private %s %s in %d export %s", seen.waiting_all,
      plural(seen.waiting_all, "message", "messages"),
      plural(seen.waiting_all, "waits", "wait"), seen.waiting,
      plural(seen.waiting, "file", "files"));
  if (seen.unnamed)
    say(out, "; private mail also waits in %d %s that no gateway line names", seen.unnamed,
        plural(seen.unnamed, "file", "files"));
  say(out, ".\n");
  warn_unnamed(out, st, seen, files);
}

bool fault_hits(const station_fault& f, const outlook& seen) {
  if (f.hits == HITS_RUN) return true;
  return f.hits == HITS_MESSAGES ? seen.messages > 0 : seen.files > 0;
}

namespace {

// The import file's lock as it is now, and what a run does with it.
void say_import_lock(out_stream& out, const import_outlook& imp) {
  const lock_look& l = imp.lock;
  if (l.state == LOOK_KILLED) {
    say(out, "The import file's lock %s was left by a run that was killed, %lld s ago%s: a "
             "run mends it first as its record says", imp.lock_name, (long long)l.age,
        l.earlier_boot ? ", before the machine last started" : "");
    if (l.cut_to >= 0)
      say(out, " (its torn request cut off, the file back to %lld bytes)",
          (long long)l.cut_to);
    say(out, ".\n");
  } else if (l.state == LOOK_STALE) {
    say(out, "The import file's lock %s is someone's, %lld s old: a run removes it as "
             "stale.\n", imp.lock_name, (long long)l.age);
  } else if (imp.held && l.stranger) {
    char who[64];
    owner_named(who, l.owner);
    say(out, "The import file's lock %s belongs to %s, an account this station does not "
             "trust, in a directory every account may write: a run keeps the mail for the "
             "next run.\n", imp.lock_name, who);
  } else if (imp.held) {
    say(out, "The import file's lock %s is held now (by the BBS, %lld s old): a run waits "
             "up to a minute for it, then keeps the mail for the next run.\n",
        imp.lock_name, (long long)l.age);
  }
}

// The file system the import file is on, against what the waiting messages
// need there (their bytes, and a few hundred for each request's head).
void warn_space(out_stream& out, const station& st, outlook& seen) {
  char dir[96];
  struct statvfs vs;
  if (seen.messages == 0 || !dir_of(dir, st.mail_in) || statvfs(dir, &vs) != 0) return;
  const unsigned long long room = (unsigned long long)vs.f_bavail * vs.f_frsize;
  const unsigned long long need = (unsigned long long)seen.bytes + 512ull * seen.messages;
  if (room >= need) return;
  say(out, "warning: the import file's file system has %llu bytes free, less than the %llu "
           "the waiting messages need: a run keeps back what does not fit\n", room, need);
  ++seen.warnings;
}

// The set-aside files of the work directory, for the sysop to look at.
void say_refused(out_stream& out, const station& st) {
  DIR* d = opendir(st.orv_dir);
  if (!d) return;
  std::vector<std::string> names;
  int err = 0;
  while (const dirent* e = next_dirent(d, err)) {
    const size_t n = std::strlen(e->d_name);
    if (n > 8 && std::strcmp(e->d_name + n - 8, ".REFUSED") == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  if (err) say(out, "Set aside: %s cannot be read to its end (%s).\n", st.orv_dir, std::strerror(err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = st.orv_dir + name;
    piece_reader in;
    in.fd = open_regular(path.c_str(), O_RDONLY);
    if (in.fd < 0) continue;
    int n = 0;
    export_entry m;
    while (next_entry(in, m))
      if (m.kind == ENTRY_ASIDE || (m.kind == ENTRY_MESSAGE && skip_entry(in, m))) ++n;
    close(in.fd);
    say(out, "Set aside: %s holds %d %s, for the sysop to look at.\n", path.c_str(), n,
        plural(n, "entry", "entries"));
  }
}

// The work directory and the import directory, when accounts other than
// their owner and group may write there: they may plant or swap files at the
// names orvex uses (which it refuses, and the mail then waits).
void warn_open_dirs(out_stream& out, const station& st, outlook& seen) {
  char dir[96];
  const char* dirs[2] = {st.orv_dir, dir_of(dir, st.mail_in) ? dir : nullptr};
  for (int i = 0; i < 2; ++i) {
    struct stat sb;
    if (!dirs[i] || (i == 1 && std::strcmp(dirs[0], dir) == 0) ||
        stat(dirs[i][0] ? dirs[i] : ".", &sb) != 0 || !(sb.st_mode & S_IWOTH))
      continue;
    say(out, "warning: the %s %s can be written by any account%s: others may "
             "plant files at the names orvex uses\n",
        i == 0 ? "work directory" : "import file's directory", dirs[i],
        sb.st_mode & S_ISVTX ? " (sticky)" : "");
    ++seen.warnings;
  }
}

}  // namespace

int orvex_check(const char* fbb, out_stream& out, time_t (*clock)()) {
  station st;
  init_refusal why;
  conf_found found;
  const int rc = get_initsrv(st, fbb, &why, &found);
  say_configuration(out, rc, st, why, fbb, found);
  if (rc != 0) {
    say(out, "A run stops here, with exit status 1.\n");
    return 1;
  }
  // What is looked at is what the station's account can reach.
  run_account who;
  report refused;
  flush(out);
  refused.fd = out.fd;
  if (!take_station_account(st, refused, who)) {
    say(out, "A run stops here, with exit status 1.\n");
    return 1;
  }
  run_state run;  // for the export files named like locks
  find_lock_named(st, run);
  import_outlook imp;
  look_at_import(st, run, imp);
  say_station(out, st, imp);
  say_account(out, st, who);
  // A run that holds the run lock too long keeps every later one out: those
  // say so, and exit 2.
  const long held_for = imp.at_work && imp.holder.since ? long(clock() - imp.holder.since) : 0;
  const bool too_long = held_for > kRunTooLong;
  if (imp.at_work) {
    char holder[160];
    say_holder(holder, sizeof holder, imp.holder);
    say(out, "A run is at work now: %s, %ld min ago, holds %sorvrun.LCK", holder,
        held_for / 60, st.orv_dir);
    if (too_long)
      say(out, " for over %ld minutes: a run started now touches nothing, says so and exits "
               "with status 2.\n", kRunTooLong / 60);
    else
      say(out, ": what follows is what the run after it would do.\n");
  }
  station_faults faults;
  find_station_faults(st, faults);
  for (int i = 0; i < faults.n; ++i) {
    const station_fault& f = faults.f[i];
    say(out, "problem: %s: %s%s%s\n", f.file, f.what, f.err ? ": " : "",
        f.err ? std::strerror(f.err) : "");
  }
  char stale[512];
  const bool is_stale = stale_import(st, found, stale, sizeof stale);
  outlook seen;
  if (imp.held || imp.unfinished) seen.held_back = 1;
  for (int i = 0; i < faults.n; ++i)
    seen.held_back = std::max(seen.held_back, faults.f[i].hits == HITS_MESSAGES ? 1 : 2);
  if (imp.unreadable || is_stale) seen.held_back = 2;
  look_at_gateways(st, out, seen);
  say_import_lock(out, imp);
  warn_open_dirs(out, st, seen);
  warn_space(out, st, seen);
  say_refused(out, st);
  int status = seen.kept > 0 || seen.set_aside > 0 || too_long ? 2 : 0;
  if (is_stale) {
    status = 2;
    say(out, "A run forwards nothing and keeps every message back: %s %s.\n",
        st.init_file, stale);
  }
  if (imp.unreadable) {
    status = 2;
    say(out, "A run keeps everything back: %s: the lock %s%s: %s\n", st.mail_in,
        imp.lock_name,
        imp.lock.err == EACCES ? " cannot be read by this user"
                               : ", left by a run that died, cannot be read",
        std::strerror(imp.lock.err));
  } else if (seen.messages > 0 && imp.held) {
    status = 2;
    say(out, "A run keeps every waiting message back: the import file's lock %s %s.\n",
        imp.lock_name, imp.lock.stranger ? "is a stranger's" : "stays held, as far as can "
                                                                "be known now");
  } else if (seen.messages > 0 && imp.unfinished) {
    status = 2;
    say(out, "A run keeps every waiting message back: the import file %s ends inside "
             "an unfinished entry.\n", st.mail_in);
  }
  for (int i = 0; i < faults.n; ++i) {
    const station_fault& f = faults.f[i];
    if (fault_hits(f, seen)) {
      status = 2;
      say(out, "A run keeps %s back: %s: %s%s%s\n",
          f.hits == HITS_RUN        ? "everything"
          : f.hits == HITS_MESSAGES ? "every waiting message"
                                    : "every export file",
          f.file, f.what, f.err ? ": " : "", f.err ? std::strerror(f.err) : "");
    } else {
      say(out, "Nothing waits now that the problem with %s would keep back.\n",
          f.file);
    }
  }
  if (seen.set_aside > 0)
    say(out, "A run sets %d %s aside that it cannot forward.\n", seen.set_aside,
        plural(seen.set_aside, "entry", "entries"));
  if (seen.kept > 0)
    say(out, "A run keeps back what is said above to keep back (%d %s).\n",
        seen.kept, plural(seen.kept, "cause", "causes"));
  say(out, "A run would exit with status %d.\n", status);
  return status;
}
