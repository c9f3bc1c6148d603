// --dry-run: a whole run whose work files and import file lie in a scratch
// directory of its own, while the export files stay in place (run.dry_run);
// the requests it wrote are shown and the scratch directory goes.
//
// Choices where nothing else decides:
// - A dry run waits for no clock second, so its BIDs are not those a run
//   would make: each BID's six digits show as "XXXXXX".
// - The scratch directory is made in $TMPDIR, else /tmp, with mkdtemp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account.h"
#include "operator.h"
#include "orvex.h"

namespace {

void no_wait() {}

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A request's first line ends in "$" and its BID, whose last six characters
// are the hexadecimal digits of a clock second.
void mask_bid(char* line, size_t n) {
  char* end = line + n - 1;  // the line feed
  const char* dollar = std::strrchr(line, '$');
  if (!dollar || end - dollar - 1 < 6) return;
  for (char* p = end - 6; p < end; ++p)
    if (!is_upper_hex(*p)) return;
  std::memset(end - 6, 'X', 6);
}

// Copies the import file a dry run wrote to out, each request's BID masked.
// A request begins the file or follows a "/EX" line; the splitter quotes any
// body line that could be taken for one.
void show_requests(const char* path, out_stream& out) {
  piece_reader in;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) return;
  bool at_start = true, head = true;
  char line[256];
  while (size_t n = next_piece(in, line)) {
    if (at_start) {
      if (head && line[n - 1] == '\n' && std::strncmp(line, "SP REQSAT @ ", 12) == 0)
        mask_bid(line, n);
      head = std::strncmp(line, "/EX", 3) == 0;
    }
    at_start = line[n - 1] == '\n';
    put(out, line, n);
  }
  close(in.fd);
}

void in_dir(char (&field)[80], const char* dir, const char* name) {
  const size_t d = std::strlen(dir), n = std::strlen(name);
  field[0] = '\0';  // never left naming a file outside the scratch directory
  if (d + 1 + n >= sizeof field) return;
  std::memcpy(field, dir, d);
  field[d] = '/';
  std::memcpy(field + d + 1, name, n + 1);
}

// Removes the scratch directory and whatever the run left in it.
void remove_scratch(const char* dir) {
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
        continue;
      char path[512];
      std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
      unlink(path);
    }
    closedir(d);
  }
  rmdir(dir);
}

}  // namespace

int orvex_dry_run(const char* fbb, time_t (*clock)(), out_stream& out,
                  out_stream& err) {
  flush(err);
  run_state run;
  run.clock = clock;
  run.nap = no_wait;
  run.dry_run = true;
  run.rep.fd = err.fd;
  if (!start_clock(run, clock)) return 2;
  station st;
  init_refusal why;
  conf_found found;
  const int rc = get_initsrv(st, fbb, &why, &found);
  if (rc != 0) {
    tell_refusal(run.rep, rc, st, why, fbb);
    return 1;
  }
  // What the run would do is what the station's account can do.
  run_account who;
  if (!take_station_account(st, run.rep, who)) return 1;
  char stale[512];
  if (stale_import(st, found, stale, sizeof stale)) {
    tell(run.rep, st.init_file, stale, 0, FATE_KEPT);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || !tmp[0]) tmp = "/tmp";
  char dir[80];
  station dry = st;
  int n = std::snprintf(dir, sizeof dir, "%s/orvex-XXXXXX", tmp);
  // The longest name below must fit too.
  if (n < 0 || size_t(n) + 13 > sizeof dir) {
    tell(run.rep, tmp, "too long a path for the dry run's scratch directory", 0,
         FATE_UNTOUCHED);
    return 1;
  }
  if (!mkdtemp(dir)) {
    tell(run.rep, tmp, "the dry run's scratch directory cannot be made", errno,
         FATE_UNTOUCHED);
    return 1;
  }
  // What the scratch directory hides from the dry run, as a run would meet it:
  // the run lock, the import file and its lock.
  station_faults faults;
  find_station_faults(st, faults);
  for (int i = 0; i < faults.n; ++i) {
    const station_fault& f = faults.f[i];
    if (f.hits != HITS_RUN) continue;
    tell(run.rep, f.file, f.what, f.err, FATE_UNTOUCHED);
    rmdir(dir);
    return 2;
  }
  find_lock_named(st, run);
  import_outlook imp;
  look_at_import(st, run, imp);
  if (imp.unreadable) {
    if (imp.lock.err == EACCES)
      note(run.rep, EACCES, "the lock %s cannot be read by this user", imp.lock_name);
    else
      note(run.rep, imp.lock.err, "the lock %s, left by a run that died, cannot be read",
           imp.lock_name);
    tell_noted(run.rep, st.mail_in, "a lock a run that died left cannot be had", 0, FATE_KEPT);
    rmdir(dir);
    return 2;
  }
  run.import_held = imp.held;
  if (imp.lock.stranger) run.real_import.stranger = (long long)imp.lock.owner;
  run.real_import.path = st.mail_in;
  run.real_import.unfinished = imp.unfinished;
  char import_dir[96];
  struct stat sb;
  if (!dir_of(import_dir, st.mail_in))
    run.real_import.lock_err = ENAMETOOLONG;
  else if (stat(import_dir, &sb) != 0)
    run.real_import.lock_err = errno;
  else if (!S_ISDIR(sb.st_mode))
    run.real_import.lock_err = ENOTDIR;
  else if (faccessat(AT_FDCWD, import_dir, W_OK | X_OK, AT_EACCESS) != 0)
    run.real_import.lock_err = errno;
  errno = 0;
  guard g;  // as the request writer opens it, without making it
  g.any_owner = true;
  g.symlink_ok = true;
  const int fd = open_guarded(st.mail_in, O_RDWR | O_APPEND, 0, g, &run.real_import.open_why);
  if (fd >= 0)
    close(fd);
  else if (errno != ENOENT && !(errno == 0 && run.real_import.open_why))
    run.real_import.open_err = errno;
  in_dir(dry.fheader_file, dir, "orvfh.TMP");
  in_dir(dry.mail_file, dir, "orvmail.TMP");
  in_dir(dry.temp_file, dir, "orvex.TMP");
  in_dir(dry.mail_in, dir, "mail.in");
  read_orvate(dry, run);
  show_requests(dry.mail_in, out);
  remove_scratch(dir);
  return run.kept > 0 || run.set_aside > 0 ? 2 : 0;
}
