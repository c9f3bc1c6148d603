// Routing-line analysis: "R:" lines name, after their first "@" (or "@:"),
// the address of the station that wrote them; the host call is that
// address up to its first ".".
#include <cstring>

#include "orvex.h"
#include "sat_func.h"

int get_sthost(char (&host)[7], const char* line) {
  if (line[0] != 'R' || line[1] != ':') return 0;
  char copy[256];
  std::strncpy(copy, line, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  char* at = std::strchr(copy, '@');
  if (!at) return -1;
  char* text = at + 1;
  if (*text == ':') ++text;
  blnk_null(text);
  char* dot = std::strchr(text, '.');
  if (!dot) return -1;
  *dot = '\0';
  size_t n = std::strlen(text);
  if (n < 3 || n > 6 || !str_alnum(text)) return -1;
  std::memcpy(host, text, n + 1);
  return int(n);
}

void rm_msgno(char (&dst)[256], const char* src) {
  size_t o = 0;
  for (size_t i = 0; src[i] && o < sizeof dst - 1;) {
    if (src[i] == '#' && src[i + 1] == ':') {
      i += 2;
      while (src[i] >= '0' && src[i] <= '9') ++i;
      continue;
    }
    dst[o++] = src[i++];
  }
  dst[o] = '\0';
}
