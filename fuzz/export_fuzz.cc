// The export reader with the splitter and the request writer on an export
// file of any bytes. Whatever the file holds, the import file may only ever
// gain whole requests.
#include <string.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const station& st = fuzz_station();
  unlink("mail.in");
  put("orvex/gate1", data, size);
  run_state run;
  run.clock = fuzz_clock;
  run.nap = fuzz_nap;
  read_orv_file(st, run, "GATE1", "orvex/gate1", int(size % 3));
  std::ifstream in("mail.in", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!all.empty() && (all.compare(0, 12, "SP REQSAT @ ") != 0 ||
                       all.compare(all.size() - 4, 4, "/EX\n") != 0))
    abort();
  unlink("orvex/gate1");
  unlink("orvex/gate1.REFUSED");  // what was set aside, which would only grow
  return 0;
}
