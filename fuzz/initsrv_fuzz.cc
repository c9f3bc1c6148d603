// Configuration discovery on a configuration file of any bytes, as init.srv,
// (first byte odd) as init.mb, or (first byte even with its bit 1 set) as the
// keyword file FBBCONF names: every result is one of the four specified, and
// a usable one has every value within its field.
#include <string.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_temp_dir();
  const bool mb = size > 0 && (data[0] & 1);
  const bool kw = size > 0 && !mb && (data[0] & 2);
  unlink("init.srv");
  unlink("init.mb");
  unlink("fbb.conf");
  setenv("FBBCONF", "fbb.conf", 1);
  put(mb ? "init.mb" : kw ? "fbb.conf" : "init.srv", data, size);
  station st;
  int rc = get_initsrv(st, nullptr);
  if (rc != 0 && rc != 1 && rc != -1 && rc != 2) abort();
  if (rc == 0 && (!st.bbs_call[0] || !st.bbs_addr[0] || !st.bbs_qth[0] || !st.mail_in[0] ||
                  strlen(st.temp_file) >= sizeof st.temp_file))
    abort();
  return 0;
}
