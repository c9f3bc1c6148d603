// The character-level helpers every reader of line pieces uses: line ends
// and comments cut off, blanks dropped, case changed, tokens taken, fields
// filled within their size. The scans over whole pieces look at eight bytes
// at a time, with the bit tricks below, where a byte at a time would be the
// cost of every line read.
#include "sat_func.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;

// Not 0 when some byte of x is below 0x20: 0x80 in that byte, and in bytes
// above it where the subtraction borrowed, so only the lowest flag is exact.
uint64_t any_control(uint64_t x) { return (x - kOnes * 0x20) & ~x & kHigh; }

// 0x80 in every byte of x that equals c, 0 in every other (exact, no carry
// from one byte into the next).
uint64_t bytes_equal(uint64_t x, unsigned char c) {
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t t = x ^ (kOnes * c);
  return ~(((t & low7) + low7) | t | low7);
}

// The word whose lowest byte is p[0], whatever the machine's byte order
// (compilers make this one load).
uint64_t load_word(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 |
         uint64_t(b[3]) << 24 | uint64_t(b[4]) << 32 | uint64_t(b[5]) << 40 |
         uint64_t(b[6]) << 48 | uint64_t(b[7]) << 56;
}

// Index of the lowest byte flagged 0x80 in a mask (not 0).
size_t first_byte(uint64_t mask) {
  const uint64_t lowest = (mask & (~mask + 1)) >> 7;  // 1 in that byte
  return size_t((lowest * 0x0001020304050607ull) >> 56);
}

bool line_end(char c) { return c == '\r' || c == '\n' || c == 26 || c == 3; }

}  // namespace

// Every line read passes through here, so it looks at eight bytes at a time
// and at each byte only in the words that hold a control character.
void crlf_null(char* buf, int len) {
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x;
    std::memcpy(&x, buf + i, 8);
    if (x == 0 || !any_control(x)) continue;
    const uint64_t hit = bytes_equal(x, '\r') | bytes_equal(x, '\n') |
                         bytes_equal(x, 26) | bytes_equal(x, 3);
    if (hit) {
      x &= ~((hit >> 7) * 0xFF);
      std::memcpy(buf + i, &x, 8);
    }
  }
  for (; i < len; ++i)
    if (line_end(buf[i])) buf[i] = '\0';
}

size_t text_length(const char* p, size_t n) {
  size_t i = 0;
  // Whole words up to the first control byte, then the last eight bytes,
  // which may overlap the word before (that word held no control byte).
  // The lowest byte any_control flags is exact, and nearly always the line
  // feed; from there, or in a short text, byte by byte.
  for (; n >= 8; i += 8) {
    if (i + 8 > n) i = n - 8;
    if (const uint64_t c = any_control(load_word(p + i))) {
      i += first_byte(c);
      break;
    }
    if (i + 8 == n) return n;
  }
  for (; i < n; ++i)
    if (p[i] == '\0' || line_end(p[i])) return i;
  return n;
}

void delete_comment(char* s) {
  char* hash = std::strchr(s, '#');
  if (hash) std::memset(hash, 0, std::strlen(hash));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

void blnk_null(char* s) {
  size_t n = std::strlen(s);
  for (size_t i = 0; i < n; ++i)
    if (is_blank(s[i])) s[i] = '\0';
}

int str_alnum(const char* s) {
  for (; *s; ++s) {
    char c = *s;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '#' ||
              c == '_';
    if (!ok) return 0;
  }
  return 1;
}

void remove_slash(char* s) {
  size_t n = std::strlen(s);
  if (n > 1 && s[n - 1] == '/') s[n - 1] = '\0';
}

char chgucc(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char chglcc(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void toup_str(char* dst, const char* src) {
  while ((*dst++ = chgucc(*src++)) != '\0') {
  }
}

void tolow_str(char* dst, const char* src) {
  while ((*dst++ = chglcc(*src++)) != '\0') {
  }
}

size_t next_token(const char** p, const char** tok) {
  const char* s = *p;
  while (*s && is_blank(*s)) ++s;
  const char* start = s;
  while (*s && !is_blank(*s)) ++s;
  *tok = start;
  *p = s;
  return size_t(s - start);
}

bool set_field(char* dst, size_t size, const char* src, size_t n) {
  bool fits = n < size;
  if (!fits) n = size - 1;
  std::memmove(dst, src, n);
  dst[n] = '\0';
  return fits;
}
