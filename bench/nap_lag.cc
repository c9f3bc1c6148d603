// How late the real wait for the next clock second ends: calls the run's own
// nap_to_next_second COUNT times and prints, for each, how many milliseconds
// past the turn of the second it returned, then the median and the largest,
// and whether the second read by the run's clock right after was always the
// new one.
//
//   nap_lag [COUNT]   default 20
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvex.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<double> lag;
  int stale = 0;
  for (int i = 0; i < count; ++i) {
    const time_t before = real_clock();
    nap_to_next_second();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (real_clock() <= before) ++stale;
    lag.push_back(now.tv_nsec / 1e6);
  }
  std::sort(lag.begin(), lag.end());
  std::printf("%d waits: median %.3f ms, largest %.3f ms past the second; "
              "old second read after a wait: %d\n",
              count, lag[lag.size() / 2], lag.back(), stale);
  return 0;
}
