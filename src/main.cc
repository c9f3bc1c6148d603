#include <csignal>
#include <cstdlib>

#include "account.h"
#include "options.h"
#include "orvex.h"

int main(int argc, char** argv) {
  if (setuid_start(2)) return 1;  // before FBB or FBBCONF is read
  // A write past a file size limit fails with EFBIG and is told (--dry-run's
  // too); orvex_run sees to it for a run.
  std::signal(SIGXFSZ, SIG_IGN);
  int verbose_fd = -1;
  if (argc > 1) {
    const int status = orvex_options(argc, argv, std::getenv("FBB"), real_clock, 1, 2);
    if (status == kVerbose) {
      // Its lines are a record: a reader that went away must not end the run.
      std::signal(SIGPIPE, SIG_IGN);
      verbose_fd = 1;
    } else if (status != kNoOption) {
      return status;
    }
  }
  return orvex_run(std::getenv("FBB"), real_clock, nap_to_next_second, 2, verbose_fd);
}
