#include <cstdlib>

#include "orvex.h"

int main() { return orvex_run(std::getenv("FBB"), real_clock, nap_to_next_second); }
