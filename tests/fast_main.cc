// orvex for tests that run it many times: its clock counts up from the real
// time by one second per reading and it never sleeps, so a run with many
// messages (or a 60-second wait for a lock) takes milliseconds. It tells what
// failed on stderr as the real one does.
#include <cstdlib>
#include <ctime>

#include "orvex.h"

namespace {
time_t g_now;
time_t counting_clock() { return g_now++; }
void no_wait() {}
}  // namespace

int main() {
  g_now = time(nullptr);
  return orvex_run(std::getenv("FBB"), counting_clock, no_wait, 2);
}
