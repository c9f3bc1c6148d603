// The gateway list on a list file of any bytes, with one export file waiting,
// so that gateway lines naming it forward it. The list is the operator's and
// names files by path, so inputs holding a "/" are passed over.
#include <string.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A name with a "/" could reach outside the temporary directory and have
  // a file there read and deleted as an export file: the list is trusted.
  if (memchr(data, '/', size)) return 0;
  const station& st = fuzz_station();
  static const char msg[] = "SP A @ B < C\nT\nR:1 @:HOSTB.REG #:5\ntext\n/EX\n";
  put("orvex/gate1", reinterpret_cast<const uint8_t*>(msg), sizeof msg - 1);
  put("orvex.ini", data, size);
  unlink("mail.in");
  run_state run;
  run.clock = fuzz_clock;
  run.nap = fuzz_nap;
  if (read_orvate(st, run) != 0) abort();
  return 0;
}
