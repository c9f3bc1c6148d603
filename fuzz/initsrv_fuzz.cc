// Configuration discovery on a configuration file of any bytes, as init.srv
// or (first byte odd) as init.mb: every result is one of the four specified,
// and a usable one has every value within its field.
#include <string.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_temp_dir();
  const bool mb = size > 0 && (data[0] & 1);
  unlink("init.srv");
  unlink("init.mb");
  put(mb ? "init.mb" : "init.srv", data, size);
  station st;
  int rc = get_initsrv(st, nullptr);
  if (rc != 0 && rc != 1 && rc != -1 && rc != 2) abort();
  if (rc == 0 && (!st.bbs_call[0] || !st.bbs_addr[0] || !st.bbs_qth[0] || !st.mail_in[0] ||
                  strlen(st.temp_file) >= sizeof st.temp_file))
    abort();
  return 0;
}
