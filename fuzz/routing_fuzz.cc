// Routing-line analysis and message-number removal on any line piece, and the
// text helpers that every line passes through first.
#include <string.h>

#include "fuzz_util.h"
#include "sat_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char line[256] = {};
  memcpy(line, data, size < 255 ? size : 255);
  crlf_null(line, sizeof line);
  char host[7] = "-";
  int rc = get_sthost(host, line);
  if (rc > 0 && (strlen(host) != size_t(rc) || rc < 3 || rc > 6)) abort();
  if (rc <= 0 && strcmp(host, "-") != 0) abort();
  char out[256];
  rm_msgno(out, line);
  if (strlen(out) > strlen(line)) abort();
  char copy[256];
  memcpy(copy, line, sizeof copy);
  delete_comment(copy);
  toup_str(copy, copy);
  tolow_str(copy, copy);
  blnk_null(copy);
  remove_slash(copy);
  str_alnum(copy);
  const char* p = line;
  const char* tok;
  char field[80];
  while (size_t n = next_token(&p, &tok)) set_field(field, sizeof field, tok, n);
  return 0;
}
