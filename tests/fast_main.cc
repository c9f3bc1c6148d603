// orvex for tests that run it many times: its clock counts up from the real
// time by one second per reading and it never sleeps, so a run with many
// messages (or a 60-second wait for a lock) takes milliseconds. It tells what
// failed on stderr as the real one does. ORVEX_TEST_PLACES, when set, names
// the one standard place of the BBS's keyword file, so that a test can play
// a BBS host without writing to /etc.
#include <cstdlib>
#include <ctime>

#include "keyword_conf.h"

#include "orvex.h"

namespace {
time_t g_now;
time_t counting_clock() { return g_now++; }
void no_wait() {}
}  // namespace

int main() {
  g_now = time(nullptr);
  if (const char* place = std::getenv("ORVEX_TEST_PLACES")) keyword_places = {place};
  return orvex_run(std::getenv("FBB"), counting_clock, no_wait, 2);
}
