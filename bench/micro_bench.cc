// Micro-benchmarks of the hot paths: reading pieces and their texts, passing
// bulletins over, cutting a line's control bytes, routing-line analysis,
// message-number removal, the splitter's look for plain body lines and the
// work-file copy. Input files live in a temporary directory and are read from
// the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvex.h"
#include "sat_func.h"

namespace {

// A text of lines 20 to 79 characters long, a few longer than a piece, with
// a terminator every forty lines.
std::string sample_text(size_t bytes) {
  std::string s;
  uint32_t seed = 7;
  for (int n = 0; s.size() < bytes; ++n) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 8;
    if (n % 40 == 39) {
      s += "/EX\n";
      continue;
    }
    size_t len = r % 97 == 0 ? 300 : 20 + r % 60;
    for (size_t i = 0; i < len; ++i) s += i % 6 == 5 ? ' ' : char('a' + (r + i) % 26);
    s += '\n';
  }
  return s;
}

// A file holding text, removed when the benchmark ends.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string& text) {
    char tmpl[] = "/tmp/orvex-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    close(fd);
    path = tmpl;
  }
  ~temp_file() { unlink(path.c_str()); }
};

constexpr size_t kFileBytes = 8 << 20;

void open_reader(piece_reader& r, const temp_file& f) {
  r.fd = open_regular(f.path.c_str(), O_RDONLY);
  r.eof = r.error = false;
  r.offset = 0;
  r.pos = r.len = 0;
}

piece_reader g_reader;  // too large for a benchmark thread's stack
out_stream g_out;

// Reads the sample file through, once per iteration, with read_all(reader).
template <typename Read>
void read_through(benchmark::State& state, Read read_all) {
  temp_file f(sample_text(kFileBytes));
  for (auto _ : state) {
    open_reader(g_reader, f);
    benchmark::DoNotOptimize(read_all(g_reader));
    close(g_reader.fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

void BM_NextPiece(benchmark::State& state) {
  read_through(state, [](piece_reader& r) {
    char line[256];
    size_t pieces = 0;
    while (next_piece(r, line)) ++pieces;
    return pieces;
  });
}
BENCHMARK(BM_NextPiece);

// The splitter's body path: each piece's text, seen in the reader's buffer.
void BM_NextText(benchmark::State& state) {
  read_through(state, [](piece_reader& r) {
    std::string_view text;
    size_t bytes = 0;
    while (next_text(r, text)) bytes += text.size();
    return bytes;
  });
}
BENCHMARK(BM_NextText);

// The export reader's bulletin path: a terminator every forty lines.
void BM_SkipPast(benchmark::State& state) {
  read_through(state, [](piece_reader& r) {
    size_t entries = 0;
    while (skip_past(r, "/EX", "/ex")) ++entries;
    return entries;
  });
}
BENCHMARK(BM_SkipPast);

void BM_CrlfNull(benchmark::State& state) {
  char line[256] = "R:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN]\n";
  for (auto _ : state) {
    crlf_null(line, int(sizeof line));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_CrlfNull);

void BM_GetSthost(benchmark::State& state) {
  const char* line = "R:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN]";
  char host[7];
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_sthost(host, line));
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_GetSthost);

void BM_RmMsgno(benchmark::State& state) {
  const char* line = "R:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN] $:1234_HOSTB";
  char out[256];
  for (auto _ : state) {
    rm_msgno(out, line);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RmMsgno);

// The splitter's look for runs of plain body lines over the sample text, the
// line that ends each run passed over as the splitter's line by line path
// would take it.
void BM_PlainLines(benchmark::State& state, int way) {
  const plain_look plain = plain_lines_way(way);
  if (!plain) {
    state.SkipWithError("not on this machine");
    return;
  }
  const std::string s = sample_text(1 << 20);
  for (auto _ : state) {
    size_t at = 0, taken = 0;
    while (at < s.size()) {
      const size_t n = plain(s.data() + at, s.size() - at);
      taken += n;
      at += n;
      const void* lf = std::memchr(s.data() + at, '\n', s.size() - at);
      at = lf ? size_t(static_cast<const char*>(lf) - s.data()) + 1 : s.size();
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}
BENCHMARK_CAPTURE(BM_PlainLines, portable, 0);
BENCHMARK_CAPTURE(BM_PlainLines, sse2, 1);
BENCHMARK_CAPTURE(BM_PlainLines, avx512, 2);

// The request writer's copy of the body work file into the import file,
// here written to /dev/null.
void BM_CpFil(benchmark::State& state) {
  temp_file f(sample_text(kFileBytes));
  int in = open(f.path.c_str(), O_RDONLY);
  g_out.fd = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    lseek(in, 0, SEEK_SET);
    g_out.len = 0;
    if (cp_fil(in, g_out) != 0 || !flush(g_out)) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
  close(g_out.fd);
  close(in);
}
BENCHMARK(BM_CpFil);

}  // namespace

BENCHMARK_MAIN();
