// The piece reader against a plain model of line pieces, on inputs long
// enough that pieces, terminators and long lines fall across every refill of
// the reader's buffer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fileio.h"
#include "sat_func.h"
#include "test_util.h"

namespace {

// At most 255 bytes, up to and including a line feed.
std::vector<std::string> model_pieces(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t n = 0;
    while (n < 255 && at + n < s.size() && s[at + n++] != '\n') {
    }
    out.push_back(s.substr(at, n));
    at += n;
  }
  return out;
}

// Whether piece k of pieces begins a physical line.
bool begins_line(const std::vector<std::string>& pieces, size_t k) {
  return k == 0 || pieces[k - 1].back() == '\n';
}

bool is_end(const std::vector<std::string>& pieces, size_t k) {
  const std::string& piece = pieces[k];
  return begins_line(pieces, k) &&
         (piece.compare(0, 3, "/EX") == 0 || piece.compare(0, 3, "/ex") == 0);
}

// Lines of every length around one and two pieces, with terminators, near
// misses and the bytes that end a piece's text, from a fixed seed.
std::string sample(size_t bytes, uint32_t seed) {
  const char* const starts[] = {"/EX", "/ex", "/Ex", "/E", "/", "x/EX", "SP ", "R:"};
  std::string s;
  while (s.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 8;
    std::string line = r % 5 == 0 ? starts[(r >> 3) % 8] : "";
    size_t len = (r >> 6) % 7 == 0 ? 250 + (r >> 9) % 270 : (r >> 9) % 70;
    while (line.size() < len) line += char('a' + line.size() % 26);
    if ((r >> 12) % 11 == 0) line[line.size() / 2] = "\r\0\x1a\x03/"[(r >> 16) % 5];
    s += line + '\n';
  }
  return s;
}

class PieceReaderTest : public TempDirTest {
 protected:
  void open(piece_reader& r, const std::string& text) {
    put_file("f", text);
    r.eof = r.error = r.cont = r.mid = false;
    r.offset = 0;
    r.pos = r.len = 0;
    r.fd = open_regular("f", O_RDONLY);
    ASSERT_GE(r.fd, 0);
  }
};

}  // namespace

TEST_F(PieceReaderTest, PiecesTextsAndOffsetsMatchTheModel) {
  const std::string inputs[] = {
      "", "no line feed", std::string(255, 'a') + "\n", std::string(256, 'b'),
      sample(3 * sizeof piece_reader{}.buf + 77, 1),
      sample(2 * sizeof piece_reader{}.buf, 2) + std::string(300, 'c')};
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text.size());
    piece_reader r;
    open(r, text);
    size_t i = 0, at = 0;
    char line[256];
    const std::vector<std::string> pieces = model_pieces(text);
    for (const std::string& want : pieces) {
      ASSERT_EQ(want.size(), next_piece(r, line)) << "piece " << i;
      ASSERT_EQ(0, std::memcmp(want.data(), line, want.size())) << "piece " << i;
      ASSERT_EQ(!begins_line(pieces, i), r.cont) << "piece " << i;
      ASSERT_EQ(std::string(256 - want.size(), '\0'), std::string(line + want.size(), 256 - want.size()));
      at += want.size();
      ASSERT_EQ(int64_t(at), r.offset);
      ++i;
    }
    EXPECT_EQ(0u, next_piece(r, line));
    EXPECT_FALSE(r.error);
    close(r.fd);

    // next_text: the same pieces, each with the text crlf_null leaves.
    open(r, text);
    i = at = 0;
    std::string_view view;
    for (const std::string& want : model_pieces(text)) {
      ASSERT_EQ(want.size(), next_text(r, view)) << "piece " << i;
      std::memcpy(line, want.data(), want.size());
      line[want.size()] = '\0';
      crlf_null(line, int(want.size()));
      ASSERT_EQ(std::string_view(line), view) << "piece " << i;
      at += want.size();
      ASSERT_EQ(int64_t(at), r.offset);
      ++i;
    }
    EXPECT_EQ(0u, next_text(r, view));
    EXPECT_TRUE(view.empty());
    close(r.fd);
  }
}

// skip_past, started at each of many piece starts, must stop just after the
// first piece the model calls a terminator, or at the end of the file.
TEST_F(PieceReaderTest, SkipPastStopsAfterTheFirstTerminatorPiece) {
  const std::string inputs[] = {
      sample(3 * sizeof piece_reader{}.buf + 5, 3),
      std::string(255, 'a') + "/EX\n",                 // a piece start within a line: no end
      std::string(255, 'a') + "/EX\n/ex\n",            // the next line is
      std::string(254, 'a') + "/EX\n/ex\n",            // not one: the first stops here
      std::string(sizeof piece_reader{}.buf - 1, '\n') + "/EX\n",  // across a refill
      "text\n/E",                                      // too short at the end
      "text\n/ex"};                                    // ends without a line feed
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::vector<std::string> pieces = model_pieces(text);
    for (size_t from = 0; from < pieces.size(); from += 1 + from / 3) {
      size_t at = 0, k = 0;
      piece_reader r;
      open(r, text);
      char line[256];
      for (; k < from; ++k) at += next_piece(r, line);
      while (k < pieces.size() && !is_end(pieces, k)) at += pieces[k++].size();
      const bool found = k < pieces.size();
      if (found) at += pieces[k++].size();
      ASSERT_EQ(found, skip_past(r, "/EX", "/ex")) << "from piece " << from;
      ASSERT_EQ(int64_t(at), r.offset) << "from piece " << from;
      ASSERT_EQ(k < pieces.size() ? pieces[k].size() : 0, next_piece(r, line));
      close(r.fd);
    }
  }
}

// open_own writes only a regular file of this process's user with one link,
// made anew: anything else in the place is left as it is, and a process that
// held the old file open cannot write into the new one.
class OpenOwnTest : public TempDirTest {};

TEST_F(OpenOwnTest, WritesOnlyARegularFileOfItsOwn) {
  struct Case { const char* name; void (*plant)(); bool odd; };
  const Case cases[] = {
      {"nothing there", [] {}, false},
      {"a file of its own", [] { put_file("w", "old text\n"); }, false},
      {"a symlink", [] { (void)!symlink("victim", "w"); }, true},
      {"a dangling symlink", [] { (void)!symlink("new", "w"); }, true},
      {"a hard link", [] { (void)!link("victim", "w"); }, true},
      {"a FIFO", [] { mkfifo("w", 0644); }, true},
      {"a directory", [] { mkdir("w", 0755); }, true},
      {"another user's file", [] {
         put_file("w", "old text\n");
         if (geteuid() == 0) (void)!chown("w", 65534, 65534);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("w");
    rmdir("w");
    put_file("victim", "precious\n");
    c.plant();
    struct stat lb;
    const int held = lstat("w", &lb) == 0 && S_ISREG(lb.st_mode) && lb.st_nlink == 1
                         ? open("w", O_WRONLY | O_APPEND)
                         : -1;
    bool odd = false;
    const int fd = open_own("w", 0600, odd);
    EXPECT_EQ(c.odd, odd);
    EXPECT_EQ(c.odd, fd < 0);
    if (fd >= 0) {
      ASSERT_EQ(5, write(fd, "mine\n", 5));
      struct stat sb;
      ASSERT_EQ(0, fstat(fd, &sb));
      EXPECT_EQ(geteuid(), sb.st_uid);
      EXPECT_EQ(1u, sb.st_nlink);
      EXPECT_EQ(0600u, sb.st_mode & 07777);
      if (held >= 0) {
        EXPECT_EQ(7, write(held, "forged\n", 7));
      }
      close(fd);
      EXPECT_EQ("mine\n", slurp("w"));
    }
    if (held >= 0) close(held);
    EXPECT_EQ("precious\n", slurp("victim"));
    EXPECT_FALSE(exists("new"));
  }
}

// Each guard of the file routines, met once: the same file at the name as at
// the look (device and inode), a file put at the name since the look, a mode
// wider than asked, a directory whose owner cannot be looked at, a read-only
// file system. Turned around, each guard fails its row.
TEST_F(OpenOwnTest, EachGuardHoldsWhereItIsMet) {
  static int s_swaps;
  // A file of this user's with the mode asked, which the look would keep, or
  // one open to others, which it would replace.
  auto plant_kept = [](const char* path) {
    if (s_swaps++ > 0) return;
    put_file("swapped", "swapped in\n");
    chmod("swapped", 0600);
    (void)!rename("swapped", path);
  };
  auto plant_open = [](const char* path) {
    if (s_swaps++ > 0) return;
    put_file("swapped", "swapped in\n");
    chmod("swapped", 0666);
    (void)!rename("swapped", path);
  };
  struct Row {
    const char* name;
    void (*make)();                    // in the test's directory
    void (*looked)(const char*);       // between open_own's look and its open
    bool (*holds)(int fd, bool made);  // what open_own gave, told
  };
  const Row rows[] = {
      {"another file at the name than at the look",
       [] {
         put_file("w", "looked at\n");
         chmod("w", 0600);
       },
       plant_kept,
       [](int fd, bool made) {
         struct stat sb;  // made anew: nothing of what was put there
         return fd >= 0 && made && fstat(fd, &sb) == 0 && sb.st_size == 0;
       }},
      {"a file put at the name since the look", [] {}, plant_open,
       [](int fd, bool made) {
         struct stat sb;  // made anew: nothing of what was put there
         return fd >= 0 && made && fstat(fd, &sb) == 0 && sb.st_size == 0;
       }},
      {"a mode wider than asked",
       [] {
         put_file("w", "open to others\n");
         chmod("w", 0644);
       },
       nullptr,
       [](int fd, bool made) {
         struct stat sb;
         return fd >= 0 && made && fstat(fd, &sb) == 0 && (sb.st_mode & 07777) == 0600 &&
                sb.st_size == 0;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove("w");
    s_swaps = 0;
    r.make();
    open_own_looked = r.looked;
    bool odd = false, made = false;
    const int fd = open_own("w", 0600, odd, false, &made);
    open_own_looked = nullptr;
    EXPECT_TRUE(r.holds(fd, made));
    if (fd >= 0) close(fd);
  }

  // A file of the directory's owner, where that directory cannot be looked
  // at (its name too long to look up), is not believed: only this user's
  // and root's are.
  if (geteuid() == 0) {
    set_station_owner(uid_t(-1));
    const std::string dir(100, 'd');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string f = dir + "/f";
    put_file(f, "the directory owner's\n");
    ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(f.c_str(), 65534, 65534));
    EXPECT_EQ(uid_t(-1), dir_owner(f.c_str()));
    const char* why = nullptr;
    const int fd = open_guarded(f.c_str(), O_RDONLY, 0, guard{}, &why);
    EXPECT_EQ(-1, fd);
    EXPECT_STREQ("belongs to another user", why ? why : "");
    if (fd >= 0) close(fd);
  }

  // On a read-only file system a file of its own is neither opened to write
  // nor removed, and the error says so.
  if (geteuid() == 0 && mkdir("ro", 0755) == 0 &&
      mount("tmpfs", "ro", "tmpfs", 0, "size=64k") == 0) {
    put_file("ro/w", "kept\n");
    chmod("ro/w", 0600);
    ASSERT_EQ(0, mount(nullptr, "ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
    bool odd = false;
    errno = 0;
    EXPECT_EQ(-1, open_own("ro/w", 0600, odd));
    EXPECT_EQ(EROFS, errno);
    EXPECT_FALSE(odd);
    EXPECT_EQ("kept\n", slurp("ro/w"));
    EXPECT_EQ(0, umount("ro"));
  }
}

// Buffered output writes every byte once, in order, whatever the sizes put
// (the buffer is filled to its end before each write, a put larger than it
// may go straight to the file); put_fd copies a file after bytes already
// buffered, into a file opened to append that already holds some. written
// counts what reached it.
namespace {
class OutStreamTest : public TempDirTest {};
}  // namespace

TEST_F(OutStreamTest, KeepsEveryByteInOrderWhateverThePutSizes) {
  const size_t buf = sizeof(out_stream::buf);
  struct Case { std::vector<size_t> puts; size_t copy; };
  const Case cases[] = {
      {{1, 78, buf - 80, 1, 1}, 0},
      {{buf}, 0},
      {{buf + 1, 3}, 0},
      {{5, 3 * buf + 7, buf - 5}, 0},
      {{0}, 1},
      {{199}, buf},
      {{199}, buf + 1},
      {{buf - 10}, 3 * buf + 12345},
      {{70000}, (1 << 20) + 7},
      {{buf}, 65536},
  };
  for (const size_t already : {size_t(0), size_t(5), size_t(65536)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "file of " << already << " bytes, copy of " << c.copy);
      const std::string before(already, 'o');
      put_file("out", before);
      const std::string copied = sample(c.copy, uint32_t(c.copy)).substr(0, c.copy);
      put_file("in", copied);
      std::string want = before;
      out_stream out;
      out.fd = open_regular("out", O_WRONLY | O_APPEND);
      ASSERT_GE(out.fd, 0);
      for (const size_t n : c.puts) {
        std::string text = sample(n, uint32_t(n) + 1).substr(0, n);
        put(out, text.data(), text.size());
        want += text;
      }
      if (c.copy) {
        const int in = open_regular("in", O_RDONLY);
        ASSERT_GE(in, 0);
        EXPECT_TRUE(put_fd(out, in));
        close(in);
        want += copied;
      }
      EXPECT_TRUE(flush(out));
      close(out.fd);
      EXPECT_FALSE(out.error);
      EXPECT_EQ(int64_t(want.size() - already), out.written);
      EXPECT_TRUE(slurp("out") == want);
    }
  }
}
