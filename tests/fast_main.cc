// orvex for tests that run it many times: its clock counts up from the real
// time by one second per reading and it never sleeps, so a run with many
// messages (or a 60-second wait for a lock) takes milliseconds. It tells what
// failed on stderr as the real one does. ORVEX_TEST_PLACES, when set, names
// the one standard place of the BBS's keyword file, so that a test can play
// a BBS host without writing to /etc. "--verbose" as its argument tells on
// stdout what became of each message, as the real one's does.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "keyword_conf.h"

#include "orvex.h"

namespace {
time_t g_now;
time_t counting_clock() { return g_now++; }
void no_wait() {}
}  // namespace

int main(int argc, char** argv) {
  g_now = time(nullptr);
  if (const char* place = std::getenv("ORVEX_TEST_PLACES")) keyword_places = {place};
  const int verbose_fd = argc > 1 && std::strcmp(argv[1], "--verbose") == 0 ? 1 : -1;
  return orvex_run(std::getenv("FBB"), counting_clock, no_wait, 2, verbose_fd);
}
