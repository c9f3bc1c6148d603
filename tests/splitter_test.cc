#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include "orvex.h"
#include "test_util.h"

namespace {

class SaveMailTest : public StationTest {
 protected:
  // Splits msg (what follows a title line) and returns what the stream holds
  // after it.
  int split(const std::string& msg, int& count, std::string* after = nullptr) {
    put_file("msg", msg);
    piece_reader in;
    open_pieces(in, "msg");
    std::strcpy(run_.bbs_fheader, "R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]");
    int rc = save_mail(st_, run_, count, in);
    if (after) {
      after->clear();
      char line[256];
      while (next_piece(in, line)) *after += line;
    }
    close(in.fd);
    return rc;
  }
  std::string head() { return slurp(st_.fheader_file); }
  std::string body() { return slurp(st_.mail_file); }
};

}  // namespace

TEST_F(SaveMailTest, OwnLineSetAsideForeignLinesFiled) {
  int count = -1;
  std::string after;
  ASSERT_EQ(0, split("R:240301/2300Z @:HOSTA.REG.CTRY #:7 [TOWN]\n"
                     "R:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN]\n"
                     "R:240301/2100Z 99@HOSTC.REG.CTRY #:5\n"
                     "Hello\n"
                     "R:not routing any more\n"
                     "/EX\n"
                     "SP NEXT\n",
                     count, &after));
  EXPECT_EQ(2, count);
  EXPECT_STREQ("R:240301/2300Z @:HOSTA.REG.CTRY  [TOWN]", run_.bbs_fheader);
  EXPECT_EQ("R:240301/2200Z @:HOSTB.REG.CTRY  [BTOWN]\n"
            "R:240301/2100Z 99@HOSTC.REG.CTRY \n", head());
  EXPECT_STREQ("R:240301/2100Z 99@HOSTC.REG.CTRY ", run_.postbbs_header);
  EXPECT_EQ("Hello\n>R:not routing any more\n", body());
  EXPECT_EQ("SP NEXT\n", after);  // stands just after the terminator
}

TEST_F(SaveMailTest, NoRoutingLines) {
  int count = -1;
  ASSERT_EQ(0, split("\nText\n/ex\n", count));
  EXPECT_EQ(0, count);
  EXPECT_EQ("", head());
  EXPECT_STREQ("", run_.postbbs_header);
  EXPECT_STREQ("R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]", run_.bbs_fheader);
  EXPECT_EQ("\nText\n", body());
}

TEST_F(SaveMailTest, OnlyOwnLinesTheLastWins) {
  int count = -1;
  ASSERT_EQ(0, split("R:1 @:HOSTA.REG #:1\nR:2 @:HOSTA.REG #:2\nx\n", count));
  EXPECT_EQ(0, count);
  EXPECT_EQ("", head());
  EXPECT_STREQ("R:2 @:HOSTA.REG ", run_.bbs_fheader);
  EXPECT_STREQ("R:2 @:HOSTA.REG ", run_.postbbs_header);
  EXPECT_EQ("x\n", body());  // no terminator: runs to end of file
}

TEST_F(SaveMailTest, HeadingEndsAtTheFirstUnusableLine) {
  struct Case { const char* name; std::string msg; int count; std::string head, body; };
  const Case cases[] = {
      {"unusable host", "R:1 @:HOSTB.REG\nR:2 @:HOST-X.REG\nR:3 @:HOSTC.REG\n/EX\n", 1,
       "R:1 @:HOSTB.REG\n", ">R:2 @:HOST-X.REG\n>R:3 @:HOSTC.REG\n"},
      {"no at sign", "R:1 no at\nR:2 @:HOSTB.REG\n/EX\n", 0, "", ">R:1 no at\n>R:2 @:HOSTB.REG\n"},
      {"own line below a foreign one is filed",
       "R:1 @:HOSTB.REG\nR:2 @:HOSTA.REG #:3\n/EX\n", 2, "R:1 @:HOSTB.REG\nR:2 @:HOSTA.REG \n", ""},
      {"lower-case own call is foreign", "R:1 @:hosta.reg\n/EX\n", 1, "R:1 @:hosta.reg\n", ""},
      {"empty line ends the heading", "R:1 @:HOSTB.REG\n\nR:2 @:HOSTC.REG\n/EX\n", 1,
       "R:1 @:HOSTB.REG\n", "\n>R:2 @:HOSTC.REG\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int count = -1;
    ASSERT_EQ(0, split(c.msg, count));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.head, head());
    EXPECT_EQ(c.body, body());
  }
}

TEST_F(SaveMailTest, BodyLinesThatTheImportReaderWouldObeyAreQuoted) {
  int count = -1;
  std::string after;
  ASSERT_EQ(0, split("text\n/Ex forged\n/eX\n/AB\n/ab\n/aB x\n/ACK\n/ac\n/aC x\n/EXIT\n/E\n/a\n\xe9t\xe9\n", count, &after));
  EXPECT_EQ("text\n>/Ex forged\n>/eX\n>/AB\n>/ab\n>/aB x\n>/ACK\n>/ac\n>/aC x\n", body());
  EXPECT_EQ("/E\n/a\n\xe9t\xe9\n", after);  // "/EXIT" ended the message
}

TEST_F(SaveMailTest, LongLinesAndControlCharacters) {
  int count = -1;
  const std::string long_routing = "R:1 @:HOSTB.REG " + std::string(239, 'x');  // 255 bytes
  ASSERT_EQ(255u, long_routing.size());
  ASSERT_EQ(0, split(long_routing + "tail\n" + std::string(300, 'b') + "\r\nlast\x1a\n", count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(long_routing + "\n", head());
  const std::string b78(78, 'b');  // the 255-byte piece in lines of 78, then the 45
  EXPECT_EQ("tail\n" + b78 + "\n" + b78 + "\n" + b78 + "\n" + std::string(21, 'b') + "\n" +
                std::string(45, 'b') + "\nlast\n",
            body());
}

TEST_F(SaveMailTest, CallOutsideThreeToSixNeverFindsItsOwnLines) {
  put_file("init.srv", init_srv("HOSTAB7.REG.CTRY", "TOWN", "mail.in"));
  ASSERT_EQ(0, get_initsrv(st_, nullptr));
  int count = -1;
  ASSERT_EQ(0, split("R:1 @:HOSTAB7.REG #:9\nR:2 @:HOSTB.REG #:8\n/EX\n", count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(">R:1 @:HOSTAB7.REG #:9\n>R:2 @:HOSTB.REG #:8\n", body());
}

TEST_F(SaveMailTest, WorkFileThatCannotBeCreated) {
  mkdir(st_.fheader_file, 0755);
  int count = 7;
  std::string after;
  EXPECT_EQ(-1, split("R:1 @:HOSTB.REG\n/EX\n", count, &after));
  EXPECT_EQ(7, count);
  EXPECT_EQ("R:1 @:HOSTB.REG\n/EX\n", after);  // nothing consumed
  EXPECT_EQ("", body());                        // closed empty
}

// The run of lines written unchanged, looked for 64 bytes at a time (and 16
// where a mask says a line may not be plain): every way this machine has
// (without vector instructions, as on ARM; SSE2; AVX-512) the same as a line-
// by-line look, on lines of every length around the limit, every byte that
// stops a run and a few that only look like it, at every offset in a block.
TEST(PlainLines, EveryWayAgreesWithALineByLineLook) {
  auto reference = [](const std::string& s) {
    size_t done = 0;
    for (size_t line = 0;;) {
      const size_t lf = s.find('\n', line);
      if (lf == std::string::npos || lf - line > kLineMax) return done;
      const std::string text = s.substr(line, lf - line);
      if (text.find_first_of(std::string("\r\x1a\x03\0", 4)) != std::string::npos) return done;
      if (text.rfind("/", 0) == 0 || text.rfind("R:", 0) == 0) return done;
      // The last bytes, under 16, are left for the piece reader.
      if (lf + 1 > s.size() / 16 * 16) return done;
      done = line = lf + 1;
    }
  };
  const std::string stops[] = {"\r",  "\x1a", "\x03", std::string(1, '\0'), "/",
                               "R:",  "R",    "\t",   "\x19",              "\xe9"};
  unsigned seed = 5;
  auto rnd = [&](unsigned n) { return ((seed = seed * 1103515245 + 12345) >> 16) % n; };
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Short texts, and long ones that run plain over many 64-byte stretches
    // before anything stops them.
    const bool many = rnd(3) == 0;
    const unsigned lines = many ? rnd(80) : rnd(8);
    for (unsigned l = 0; l < lines; ++l) {
      std::string text(rnd(4) == 0 ? 70 + rnd(12) : rnd(40), 'a' + char(rnd(26)));
      if (rnd(many ? 40 : 6) == 0) {
        const std::string& stop = stops[rnd(10)];
        text.insert(rnd(unsigned(text.size()) + 1), stop);
      }
      s += text + (rnd(10) ? "\n" : "");
    }
    SCOPED_TRACE(testing::PrintToString(s));
    const size_t want = reference(s);
    for (int way = 0; way < 3; ++way) {
      const plain_look look = plain_lines_way(way);
      if (!look) continue;
      ASSERT_EQ(want, look(s.data(), s.size())) << "way " << way;
    }
    ASSERT_EQ(want, plain_lines(s.data(), s.size()));
  }
}

// A work file is written over from its start: what an earlier, longer message
// left in it is cut off.
TEST_F(SaveMailTest, ALongerEarlierBodyIsCutOff) {
  int count = -1;
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(0, split("R:1 @:HOSTB.REG\n" + long_body + "/EX\n", count));
  EXPECT_EQ(long_body, body());
  ASSERT_EQ(0, split("short\n/EX\n", count));
  EXPECT_EQ("short\n", body());
  EXPECT_EQ("", head());
}
