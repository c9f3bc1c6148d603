#include "report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fileio.h"

const char FATE_UNTOUCHED[] = "nothing was touched";
const char FATE_KEPT[] = "kept for the next run";
const char FATE_AGAIN[] = "will be sent again";

size_t shown(char* out, size_t size, const char* text) {
  if (size == 0) return 0;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p; ++p) {
    if (*p >= 32 && *p <= 126) {
      if (n + 1 >= size) break;
      out[n++] = char(*p);
    } else {
      if (n + 4 >= size) break;
      std::snprintf(out + n, 5, "\\x%02X", *p);
      n += 4;
    }
  }
  out[n] = '\0';
  return n;
}

void tell(report& rep, const char* file, const char* what, int err,
          const char* fate) {
  ++rep.told;
  if (rep.fd < 0) return;
  char f[512], w[512], e[256] = "", d[512];
  shown(f, sizeof f, file);
  shown(w, sizeof w, what);
  if (err) {
    e[0] = ':';
    e[1] = ' ';
    shown(e + 2, sizeof e - 2, std::strerror(err));
  }
  shown(d, sizeof d, fate);
  char line[2048];
  int n = std::snprintf(line, sizeof line, "orvex: %s: %s%s; %s\n", f, w, e, d);
  if (n <= 0) return;
  size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  if (line[len - 1] != '\n') line[len - 1] = '\n';
  write_all(rep.fd, line, len);
}

void tell_set_aside(report& rep, const char* file, const char* what,
                    const char* aside) {
  char fate[256];
  std::snprintf(fate, sizeof fate, "set aside in %s", aside);
  tell(rep, file, what, 0, fate);
}

void note(report& rep, int err, const char* fmt, ...) {
  if (rep.what[0] || rep.said) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(rep.what, sizeof rep.what, fmt, ap);
  va_end(ap);
  rep.err = err;
}

void tell_noted(report& rep, const char* file, const char* what, int err,
                const char* fate) {
  if (rep.what[0]) tell(rep, file, rep.what, rep.err, fate);
  else if (!rep.said) tell(rep, file, what, err, fate);
  forget(rep);
}

void told_already(report& rep) {
  if (!rep.what[0]) rep.said = true;
}

void forget(report& rep) {
  rep.what[0] = '\0';
  rep.err = 0;
  rep.said = false;
}
