// The run sequence: one clock reading for every stamp of the run, then
// configuration discovery and one pass over the gateway list.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "account.h"
#include "locks.h"
#include "orvex.h"

bool g_date(run_state& run, time_t now) {
  struct tm local, gm;
  if (now < 0) return false;
  if (!localtime_r(&now, &local) || !gmtime_r(&now, &gm)) {
    errno = EOVERFLOW;
    return false;
  }
  run.cpulocaldate = int32_t((local.tm_year + 1900) % 10000 * 10000 +
                             (local.tm_mon + 1) * 100 + local.tm_mday);
  run.cpulocaltime = int32_t(local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec);
  run.cpugmdate = int32_t((gm.tm_year + 1900) % 10000 * 10000 + (gm.tm_mon + 1) * 100 +
                          gm.tm_mday);
  run.cpugmtime = int32_t(gm.tm_hour * 10000 + gm.tm_min * 100 + gm.tm_sec);
  return true;
}

bool start_clock(run_state& run, time_t (*clock)()) {
  errno = 0;
  if (g_date(run, clock())) return true;
  tell(run.rep, "the system clock", "cannot be read", errno, FATE_UNTOUCHED);
  return false;
}

void tried_places(char* text, size_t size, const char* fbb, bool fbbconf) {
  std::string places;
  for (size_t i = 0; i < keyword_places.size(); ++i)
    places += (i == 0 ? "" : i + 1 == keyword_places.size() ? " or " : ", ") +
              keyword_places[i];
  std::snprintf(text, size, "tried %s; then %s%s%s",
                fbb ? "FBB's init.srv, then init.srv and init.mb in the current directory"
                    : "init.srv and init.mb in the current directory, FBB is not set",
                fbbconf ? "the keyword file FBBCONF names" : "the keyword file at ",
                fbbconf ? "" : places.c_str(), fbbconf ? "" : ", FBBCONF is not set");
}

void tell_refusal(report& rep, int rc, const station& st,
                  const init_refusal& why, const char* fbb) {
  // A value is shown to its first 60 bytes: enough to know the line by.
  char value[64];
  std::snprintf(value, sizeof value, "%.60s%s", why.value,
                std::strlen(why.value) > 60 ? "..." : "");
  char what[768];
  if (rc == 1 && why.err != ENOENT) {
    tell(rep, why.file,
         why.err ? "the configuration file does not open"
                 : "the configuration file is not a regular file",
         why.err, FATE_UNTOUCHED);
    return;
  }
  if (rc == 1) {
    char tried[512];
    tried_places(tried, sizeof tried, fbb, why.fbbconf);
    std::snprintf(what, sizeof what, "no configuration file (%s)", tried);
    tell(rep, why.file, what, why.err, FATE_UNTOUCHED);
    return;
  }
  if (rc == 2 && why.line == 0 && !st.bbs_type) {  // FBB or FBBCONF itself
    std::snprintf(what, sizeof what, "%s: \"%s\"", why.what, value);
    tell(rep, why.name ? why.name : "FBB", what, 0, FATE_UNTOUCHED);
    return;
  }
  if (st.bbs_type == 3 && why.name && why.line > 0)
    std::snprintf(what, sizeof what, "key \"%s\" (line %d): %s: \"%s\"", why.name,
                  why.line, why.what, value);
  else if (st.bbs_type == 3 && why.name)
    std::snprintf(what, sizeof what, "key \"%s\": %s", why.name, why.what);
  else if (why.line > 0)
    std::snprintf(what, sizeof what, "counted line %d: %s: \"%s\"", why.line,
                  why.what, value);
  else if (why.value[0])
    std::snprintf(what, sizeof what, "%s: \"%s\"", why.what, value);
  else
    std::snprintf(what, sizeof what, "%s",
                  why.what[0] ? why.what : "a value does not fit");
  tell(rep, st.init_file, what, 0, FATE_UNTOUCHED);
}

int orvex_run(const char* fbb, time_t (*clock)(), void (*nap)(), int err_fd, int verbose_fd) {
  // A write past a file size limit (ulimit -f, systemd's LimitFSIZE=) then
  // fails with EFBIG and is told like a full disk, the mail kept, instead of
  // ending the run inside the write in silence.
  signal(SIGXFSZ, SIG_IGN);
  station st;
  run_state run;
  run.clock = clock;
  run.nap = nap;
  run.rep.fd = err_fd;
  run.verbose_fd = verbose_fd;
  if (!start_clock(run, clock)) return 2;
  init_refusal why;
  conf_found found;
  if (const int rc = get_initsrv(st, fbb, &why, &found); rc != 0) {
    tell_refusal(run.rep, rc, st, why, fbb);
    return 1;
  }
  // Before anything is opened to write: the station's own account.
  run_account who;
  if (!take_station_account(st, run.rep, who)) return 1;
  // The BBS reads another import file than the one the configuration names:
  // nothing is forwarded to where it would never be read.
  char stale[512];
  if (stale_import(st, found, stale, sizeof stale)) {
    tell(run.rep, st.init_file, stale, 0, FATE_KEPT);
    return 2;
  }
  const int run_lock = take_run_lock(st, run);
  if (run_lock == -2) return 0;  // another run is at work: leave it to it
  if (run_lock == -3) return 2;  // never run unlocked
  // What a killed run left at the import file is mended first; while it
  // cannot be, every message waits with it.
  find_lock_named(st, run);
  const bool mended = recover_import(st, run);
  if (mended) read_orvate(st, run);
  if (run_lock >= 0) close(run_lock);
  return run.kept > 0 || run.set_aside > 0 || !mended ? 2 : 0;
}

// The second is read from the clock the wait is computed on. time() reads a
// coarser copy that lags it by up to a kernel tick (later under load), so a
// wait that ended just past the second could still read the old one there.
time_t real_clock() {
  struct timespec now;
  return clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : time_t(-1);
}

void nap_to_next_second() {
  // Sleeps to the turn of the second itself, not for a span: no margin to
  // guess, and a signal does not make the wait longer.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec turn = {now.tv_sec + 1, 0};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &turn, nullptr) == EINTR) {
  }
}
