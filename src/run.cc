// The run sequence: one clock reading for every stamp of the run, then
// configuration discovery and one pass over the gateway list.
#include <time.h>
#include <unistd.h>

#include "locks.h"
#include "orvex.h"

void g_date(run_state& run, time_t now) {
  struct tm t;
  localtime_r(&now, &t);
  run.cpulocaldate = int32_t((t.tm_year + 1900) % 10000 * 10000 +
                             (t.tm_mon + 1) * 100 + t.tm_mday);
  run.cpulocaltime = int32_t(t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec);
  gmtime_r(&now, &t);
  run.cpugmdate = int32_t((t.tm_year + 1900) % 10000 * 10000 +
                          (t.tm_mon + 1) * 100 + t.tm_mday);
  run.cpugmtime = int32_t(t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec);
}

int orvex_run(const char* fbb, time_t (*clock)(), void (*nap)(), int err_fd) {
  station st;
  run_state run;
  run.clock = clock;
  run.nap = nap;
  run.rep.fd = err_fd;
  g_date(run, clock());
  if (get_initsrv(st, fbb) != 0) return 1;
  const int run_lock = take_run_lock(st, run);
  if (run_lock == -2) return 0;  // another run is at work: leave it to it
  if (run_lock == -3) return 2;  // never run unlocked
  // What a killed run left at the import file is mended first; while it
  // cannot be, every message waits with it.
  find_lock_named(st, run);
  const bool mended = recover_import(st, run);
  if (mended) read_orvate(st, run);
  if (run_lock >= 0) close(run_lock);
  return run.kept > 0 || !mended ? 2 : 0;
}

time_t real_clock() { return time(nullptr); }

void nap_to_next_second() {
  // time() may lag the fine clock by a tick, so wake a little past the second.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long ns = 1000000000L - now.tv_nsec + 5000000L;
  struct timespec d = {ns / 1000000000L, ns % 1000000000L};
  while (nanosleep(&d, &d) != 0) {
  }
}
