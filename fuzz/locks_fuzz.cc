// Lock files of any content met by a run: the bytes before the first NUL are
// the import file's lock, the rest the export file's. Records that another
// program (or a damaged disk) wrote must be read safely and never followed
// outside the work directory.
#include <string.h>

#include "fuzz_util.h"
#include "locks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const station& st = fuzz_station();
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t first = nul ? size_t(nul - data) : size;
  static const char before[] = "earlier\n/EX\nSP REQSAT @ X < Y $Z\ntorn";
  static const char msg[] = "SP A @ B < C\nT\ntext\n/EX\nSP D @ E < F\nT\n/EX\n";
  put("mail.in", reinterpret_cast<const uint8_t*>(before), sizeof before - 1);
  put("orvex/gate1", reinterpret_cast<const uint8_t*>(msg), sizeof msg - 1);
  put("mail.lck", data, first);
  put("orvex/gate1.lck", nul ? nul + 1 : data, nul ? size - first - 1 : 0);
  run_state run;
  run.clock = fuzz_clock;
  run.nap = fuzz_nap;
  recover_import(st, run);
  read_orv_file(st, run, "GATE1", "orvex/gate1", HDR_OWN);
  unlink("mail.lck");
  unlink("orvex/gate1.lck");
  unlink("orvex/gate1");
  return 0;
}
