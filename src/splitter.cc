// The header and body splitter. The routing lines heading a message go to the
// header work file, message numbers removed; the station's own routing line,
// when it stands above every foreign one, is set aside instead. The body goes
// to the body work file. A body line the BBS's import reader would take as a
// command ("R:", or "/EX", "/AB" and "/AC" in any case) is written with ">"
// in front, so that a sender cannot end a request early or forge one of their
// own. The BBS reads 79 characters at a time, so no body line is written
// longer than 78 bytes: a longer one goes out in 78-byte lines, each quoted
// again by the same rule.
// A continuation piece (the rest of a line over 255 bytes) is text: it never
// ends the message and is never a routing line; it ends the heading and is
// written as a body line of its own. The rest of the title line is dropped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEX_WIDE 1
#endif

#include "orvex.h"
#include "sat_func.h"

namespace {

bool needs_quote(std::string_view line) {
  if (line.substr(0, 2) == "R:") return true;
  if (line.size() < 3 || line[0] != '/') return false;
  char a = chgucc(line[1]), b = chgucc(line[2]);
  return (a == 'E' && b == 'X') || (a == 'A' && b == 'B') ||
         (a == 'A' && b == 'C');
}

void put_body_line(out_stream& body, std::string_view text) {
  for (;;) {
    const bool quote = needs_quote(text);
    const size_t room = quote ? kLineMax - 1 : kLineMax;
    const size_t n = text.size() < room ? text.size() : room;
    if (quote) put(body, ">", 1);
    put(body, text.data(), n);
    put(body, "\n", 1);
    if (n == text.size()) return;
    text.remove_prefix(n);
  }
}

// Plain body lines: lines the splitter writes unchanged (at most kLineMax
// bytes, none of them NUL, CR, Ctrl-Z or Ctrl-C, ended by a line feed, and
// beginning neither "/" nor "R:", so neither a terminator nor a line to quote).
// They are judged 64 bytes at a time from masks of the bytes that matter; a
// stretch where a mask says the lines may not all be plain is walked again
// line by line, 16 bytes at a time, and that walk alone decides where the run
// ends.
bool plain_start(const char* line) {
  return line[0] != '/' && !(line[0] == 'R' && line[1] == ':');
}

// What 64 bytes hold, byte k at bit k.
struct marks {
  uint64_t lf = 0;       // line feeds
  uint64_t slash_r = 0;  // '/' and 'R': a line beginning there may not be plain
  bool other = false;    // a NUL, CR, Ctrl-Z or Ctrl-C somewhere
};

// 0x80 in every byte of x that equals c, 0 in every other.
uint64_t equal_bytes(uint64_t x, unsigned char c) {
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, ones = 0x0101010101010101ull;
  const uint64_t t = x ^ (ones * c);
  return ~(((t & low7) + low7) | t | low7);
}

// One bit per byte of hit (0x80 or 0), the byte first in memory at bit 0.
uint32_t byte_bits(uint64_t hit) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return uint32_t(((hit >> 7) * 0x8040201008040201ull) >> 56);  // byte 0 is the highest
#else
  return uint32_t(((hit >> 7) * 0x0102040810204080ull) >> 56);
#endif
}

uint64_t word_at(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

uint64_t other_bytes(uint64_t x) {
  return equal_bytes(x, '\r') | equal_bytes(x, 0) | equal_bytes(x, 26) | equal_bytes(x, 3);
}

// Bit k set for each byte k of the 16 at p that ends a line's text.
uint32_t stops_portable(const char* p) {
  uint32_t mask = 0;
  for (int half = 0; half < 2; ++half) {
    const uint64_t x = word_at(p + 8 * half);
    mask |= byte_bits(equal_bytes(x, '\n') | other_bytes(x)) << (8 * half);
  }
  return mask;
}

marks marks_portable(const char* p) {
  marks m;
  uint64_t other = 0, slash_r = 0;
  uint64_t sr[8];
  for (int w = 0; w < 8; ++w) {
    const uint64_t x = word_at(p + 8 * w);
    m.lf |= uint64_t(byte_bits(equal_bytes(x, '\n'))) << (8 * w);
    other |= other_bytes(x);
    sr[w] = equal_bytes(x, '/') | equal_bytes(x, 'R');
    slash_r |= sr[w];
  }
  m.other = other != 0;
  if (slash_r)
    for (int w = 0; w < 8; ++w) m.slash_r |= uint64_t(byte_bits(sr[w])) << (8 * w);
  return m;
}

#if defined(__SSE2__)
__m128i other_bytes(__m128i x) {
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_setzero_si128())),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(26)), _mm_cmpeq_epi8(x, _mm_set1_epi8(3))));
}

uint32_t stops_vector(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return uint32_t(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), other_bytes(x))));
}

marks marks_vector(const char* p) {
  marks m;
  __m128i x[4], low = _mm_setzero_si128(), any_sr = _mm_setzero_si128(), sr[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i lf = _mm_cmpeq_epi8(x[k], _mm_set1_epi8('\n'));
    m.lf |= uint64_t(uint32_t(_mm_movemask_epi8(lf))) << (16 * k);
    // Bytes up to Ctrl-Z other than the line feed: the other stops among them.
    const __m128i up_to_26 = _mm_cmpeq_epi8(_mm_min_epu8(x[k], _mm_set1_epi8(26)), x[k]);
    low = _mm_or_si128(low, _mm_andnot_si128(lf, up_to_26));
    sr[k] = _mm_or_si128(_mm_cmpeq_epi8(x[k], _mm_set1_epi8('/')),
                         _mm_cmpeq_epi8(x[k], _mm_set1_epi8('R')));
    any_sr = _mm_or_si128(any_sr, sr[k]);
  }
  if (_mm_movemask_epi8(low) != 0) {  // a tab, say: which is it?
    __m128i other = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) other = _mm_or_si128(other, other_bytes(x[k]));
    m.other = _mm_movemask_epi8(other) != 0;
  }
  if (_mm_movemask_epi8(any_sr) != 0)
    for (int k = 0; k < 4; ++k)
      m.slash_r |= uint64_t(uint32_t(_mm_movemask_epi8(sr[k]))) << (16 * k);
  return m;
}
#endif

#if defined(ORVEX_WIDE)
// With AVX-512 (a run-time choice: the program is built for any x86-64).
__attribute__((target("avx512bw"))) inline marks marks_wide(const char* p) {
  marks m;
  const __m512i x = _mm512_loadu_si512(p);
  m.lf = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\n'));
  // Bytes up to Ctrl-Z other than the line feed: the other stops among them.
  if (_mm512_cmple_epu8_mask(x, _mm512_set1_epi8(26)) & ~m.lf)
    m.other = (_mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\r')) |
               _mm512_cmpeq_epi8_mask(x, _mm512_setzero_si512()) |
               _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(26)) |
               _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(3))) != 0;
  m.slash_r = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('/')) |
              _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('R'));
  return m;
}
#endif

// The line by line walk over the 16 bytes at p + block: false where the run
// ends there (done then holds its length); line is where the line being read
// began.
template <uint32_t (*stops)(const char*)>
bool walk_block(const char* p, size_t block, size_t& done, size_t& line) {
  for (uint32_t mask = stops(p + block); mask != 0; mask &= mask - 1) {
    const size_t end = block + size_t(__builtin_ctz(mask));
    if (p[end] != '\n' || end - line > kLineMax || !plain_start(p + line)) return false;
    done = line = end + 1;
  }
  return block + 16 - line <= kLineMax;  // else no line feed in reach
}

template <marks (*look)(const char*), uint32_t (*stops)(const char*)>
__attribute__((always_inline)) inline size_t plain_run(const char* p, size_t n) {
  size_t done = 0, line = 0, at = 0;
  for (; at + 64 <= n; at += 64) {
    const marks m = look(p + at);
    if (!m.other) {
      if (m.lf == 0) {
        if (at + 64 - line > kLineMax) return done;  // no line feed in reach
        continue;
      }
      // Every line that begins in these 64 bytes and ends in them is short
      // enough; only the one that began before must be measured, and looked
      // at once it ends here.
      const size_t first = at + size_t(__builtin_ctzll(m.lf));
      if (first - line <= kLineMax && plain_start(p + line) && ((m.lf << 1) & m.slash_r) == 0) {
        done = line = at + 64 - size_t(__builtin_clzll(m.lf));  // after the last line feed
        continue;
      }
    }
    for (size_t block = at; block < at + 64; block += 16)
      if (!walk_block<stops>(p, block, done, line)) return done;
  }
  for (; at + 16 <= n; at += 16)
    if (!walk_block<stops>(p, at, done, line)) return done;
  return done;  // the last bytes, under 16, are left to the piece reader
}

// A work file is a regular file of this program's own, readable only to the
// work directory's owner (and its group, where that may write there too), so
// that no other account can read or write the message at hand; anything else
// in its place (a symlink planted there, a directory, a file with another
// link) is left alone and the message waits. One of the right owner and mode
// is written over from its start and cut to its length once written; any
// other is made anew.
int create_work_file(run_state& run, const char* path) {
  bool odd = false, made = false;
  const int fd = open_own(path, shared_mode(path, 0600, 0060), odd, false, &made);
  if (odd)
    note(run.rep, 0,
         "the work file %s is not a regular file of orvex's own, so not written",
         path);
  else if (fd < 0)
    note(run.rep, errno, "the work file %s cannot be made", path);
  if (fd >= 0 && made && !hand_over(fd, path, 0600, 0060)) {
    note(run.rep, errno, "the work file %s cannot be made", path);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void close_work_files(run_state& run) {
  for (int* fd : {&run.fheader_fd, &run.mail_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

namespace {

size_t plain_portable(const char* p, size_t n) {
  return plain_run<marks_portable, stops_portable>(p, n);
}
#if defined(__SSE2__)
size_t plain_sse2(const char* p, size_t n) { return plain_run<marks_vector, stops_vector>(p, n); }
#endif
#if defined(ORVEX_WIDE)
__attribute__((target("avx512bw"))) size_t plain_wide(const char* p, size_t n) {
  return plain_run<marks_wide, stops_vector>(p, n);
}
#endif

}  // namespace

plain_look plain_lines_way(int way) {
  switch (way) {
    case 0:
      return plain_portable;
#if defined(__SSE2__)
    case 1:
      return plain_sse2;
#endif
#if defined(ORVEX_WIDE)
    case 2:
      return __builtin_cpu_supports("avx512bw") ? plain_wide : nullptr;
#endif
    default:
      return nullptr;
  }
}

size_t plain_lines(const char* p, size_t n) {
  static const plain_look widest = [] {
    int way = 2;
    while (!plain_lines_way(way)) --way;
    return plain_lines_way(way);
  }();
  return widest(p, n);
}

int save_mail(const station& st, run_state& run, int& count, piece_reader& in) {
  run.postbbs_header[0] = '\0';
  close_work_files(run);
  out_stream body;
  body.fd = create_work_file(run, st.mail_file);
  if (body.fd < 0) return -1;
  out_stream head;
  head.fd = create_work_file(run, st.fheader_file);
  if (head.fd < 0) {
    close(body.fd);
    return -1;
  }
  count = 0;
  bool in_heading = true, filed_any = false;
  // Body lines are copied straight from the reader's buffer; only heading
  // lines are made into strings for routing-line analysis.
  std::string_view text;
  bool started = false;  // past the rest of the title line
  for (;;) {
    // In the body, at a line's start, runs of plain lines go straight from the
    // reader's buffer to the body work file's.
    if (!in_heading && !in.mid && !in.error) {
      if (const size_t n = plain_lines(in.buf + in.pos, in.len - in.pos)) {
        put(body, in.buf + in.pos, n);
        in.pos += n;
        in.offset += int64_t(n);
        continue;
      }
    }
    if (!next_text(in, text)) break;
    if (in.cont && !started) continue;
    started = true;
    if (!in.cont && is_terminator(text)) break;
    if (in_heading && in.cont) in_heading = false;
    if (in_heading) {
      char line[256] = "", host[7] = "";
      std::memcpy(line, text.data(), text.size());
      if (get_sthost(host, line) > 0) {
        rm_msgno(run.postbbs_header, line);
        if (std::strcmp(host, st.bbs_call) != 0 || filed_any) {
          put(head, run.postbbs_header);
          put(head, "\n", 1);
          ++count;
          filed_any = true;
        } else {
          std::strcpy(run.bbs_fheader, run.postbbs_header);
        }
        continue;
      }
      in_heading = false;
    }
    put_body_line(body, text);
  }
  bool ok = true;
  auto written = [&](out_stream& out, const char* file) {
    int err = flush(out) ? 0 : out.err;
    if (!err && !cut_to(out.fd, out.written)) err = errno;
    if (out.error || err) {
      note(run.rep, err, "the work file %s cannot be written", file);
      ok = false;
    }
  };
  written(body, st.mail_file);
  written(head, st.fheader_file);
  if (in.error) {
    note(run.rep, in.err, "cannot be read to its end");
    ok = false;
  }
  // Kept open for the request writer, which reads them through these
  // descriptors: whatever is put at their names meanwhile never reaches it.
  if (!ok) {
    close(body.fd);
    close(head.fd);
    return -1;
  }
  run.mail_fd = body.fd;
  run.fheader_fd = head.fd;
  return 0;
}
