#include <csignal>
#include <cstdlib>

#include "options.h"
#include "orvex.h"

int main(int argc, char** argv) {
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
