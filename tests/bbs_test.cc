// Whole runs read back as the BBS reads its import file (bbs_reader.h): every
// forwarded message must be one whole entry, addressed to REQSAT at its
// gateway with the message's sender and orvex's BID, ended by its own "/EX",
// with its routing header and addressing line read whole, and there must be
// no other entry, however the message text is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bbs_reader.h"
#include "import_reader.h"
#include "options.h"
#include "orvex.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(BbsReader, ReadsAsTheBbsDoes) {
  const std::string x79(79, 'x');
  struct Case {
    const char* name;
    std::string file;
    size_t entries;
    bbs::end how;
    std::string last;  // the last body line of the last entry
    int cut_reads;
  };
  const Case cases[] = {
      {"whole", "SP A @ B.C < D $E\nT\nR:1 @:H.R\n\ntext\n/EX\n", 1, bbs::end::ex, "text", 0},
      {"79 leaves an empty line", "SP A < D\nT\n" + x79 + "\n/ex\n", 1, bbs::end::ex, "", 1},
      {"/EX at column 80 ends it", "SP A < D\nT\n" + x79 + "/EX\nSP V < S\nT2\nb\n/EX\n", 2,
       bbs::end::ex, "b", 1},
      {"/AB drops, /AC asks", "SP A < D\nT\n/ACK\n/Abort\n", 1, bbs::end::ab, "", 0},
      {"Ctrl-Z ends", "SP A < D\nT\nx\x1ay\nstray\n", 1, bbs::end::ctrl_z, "", 0},
      {"cut off", "SP A < D\nT\nx\n", 1, bbs::end::end_of_file, "x", 0},
      {"command with a blank in column 3", "stray\nSB  ALL < D\nT\n/EX\n", 1, bbs::end::ex, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bbs::reading r = bbs::read(c.file);
    ASSERT_EQ(c.entries, r.entries.size());
    EXPECT_EQ(c.how, r.entries.back().how);
    EXPECT_EQ(c.last, r.entries.back().body.empty() ? "" : r.entries.back().body.back());
    EXPECT_EQ(c.cut_reads, r.cut_reads);
  }
  EXPECT_TRUE(bbs::read("SP A < D\nT\n/ACK\n/EX\n").entries[0].ack);
  EXPECT_EQ(1u, bbs::read("SP A @ B.C < D\nT\nR:1 @:H.R\n\n/EX\n").entries[0].routing.size());
  for (const char* refused : {"SP A < \nT\n/EX\n", "SP A < USER123\nT\n/EX\n", "SP A.B < D\nT\n/EX\n",
                              "SP A @ GATE1. < D\nT\n/EX\n", "SP A @ B@C < D\nT\n/EX\n",
                              "SP A @ GATE123 < D\nT\n/EX\n", "SP A < D $1234567890123\nT\n/EX\n"})
    EXPECT_NE("", bbs::read(refused).entries[0].refused) << refused;
}

// What one forwarded message must come out as.
struct want {
  want(std::string g, std::string f, std::string t, std::string l = "", size_t r = 0)
      : gateway(g), from(f), to_line(t), last(l), routing(r) {}
  std::string gateway, from, to_line;
  std::string last;  // the message's last body line; empty: not looked at
  size_t routing;    // routing header lines; 0: at least one
};

void expect_requests(const std::string& import, const std::vector<want>& wants) {
  const bbs::reading r = bbs::read(import);
  EXPECT_EQ(0, r.cut_reads) << "a line the BBS reads in two";
  ASSERT_EQ(wants.size(), r.entries.size());
  std::vector<std::string> bids;
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + ": " + wants[i].to_line);
    const bbs::entry& e = r.entries[i];
    const want& w = wants[i];
    EXPECT_EQ("SP", e.type);
    EXPECT_EQ("REQSAT", e.to);
    EXPECT_EQ(w.gateway, e.route);
    EXPECT_EQ(w.from, e.from);
    EXPECT_EQ(0u, e.bid.find("HOSTA"));
    EXPECT_EQ(11u, e.bid.size());
    for (const std::string& b : bids) EXPECT_NE(b, e.bid);
    bids.push_back(e.bid);
    EXPECT_EQ("", e.refused);
    EXPECT_EQ(bbs::end::ex, e.how);
    EXPECT_FALSE(e.ack);
    if (w.routing)
      EXPECT_EQ(w.routing, e.routing.size());
    else
      EXPECT_FALSE(e.routing.empty());
    for (const std::string& line : e.routing) {
      char host[7];
      EXPECT_GT(get_sthost(host, line.c_str()), 0) << line;  // the host whole
    }
    ASSERT_GE(e.body.size(), 3u);
    EXPECT_EQ("", e.body[0]);
    EXPECT_EQ(w.to_line, e.body[1]);
    EXPECT_EQ(0u, e.body[2].find("(ORVEX-0.6a Server:"));
    if (!w.last.empty()) {
      EXPECT_EQ(w.last, e.body.back());
    }
  }
}

size_t longest_line(const std::string& s) {
  size_t best = 0, at = 0;
  for (size_t lf; (lf = s.find('\n', at)) != std::string::npos; at = lf + 1)
    best = std::max(best, lf - at);
  return std::max(best, s.size() - at);
}

class BbsRunTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    err_fd_ = open("err", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  }
  void TearDown() override {
    close(err_fd_);
    StationTest::TearDown();
  }
  int run() { return orvex_run(nullptr, ticking_clock, no_nap, err_fd_); }
  std::string err() { return slurp("err"); }
  int err_fd_ = -1;
};

// Where a 78-byte piece, a 79-character read or a 255-byte piece ends.
const size_t kCuts[] = {0, 44, 76, 77, 78, 79, 80, 154, 155, 156, 157, 158, 236, 237, 253, 254, 255, 256, 300};
const char* const kTraps[] = {"/EX", "/ex", "/Ex", "/AB", "/ab", "/ACK", "SP X < Y", "R:1 @:HOSTV.REG"};
const char kForged[] = "SP VICTIM @ HOSTV.REG < SPOOF $ANYBID\nForged\nforged text\n";

TEST_F(BbsRunTest, NoBodyLineCutsAbortsOrForgesARequest) {
  const std::string heading =
      "R:240301/2300Z @:HOSTA.REG.CTRY #:7 [TOWN]\nR:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN]\n"
      "R:240301/2100Z @:HOSTC.REG.CTRY #:9 [CTOWN]\n";
  std::string text;
  std::vector<want> one;
  int n = 0;
  for (const char* trap : kTraps) {
    // "/EX" and "/ex" at the start of a line end the message in the export file.
    const bool ends = std::strncmp(trap, "/EX", 3) == 0 || std::strncmp(trap, "/ex", 3) == 0;
    for (size_t cut : kCuts) {
      if (cut == 0 && (ends || trap[0] == 'R')) continue;  // a terminator, a routing line
      for (const std::string& line :
           {std::string(cut, 'x') + trap, std::string(cut, 'x') + trap + std::string(90, 'y'),
            std::string(cut, '>') + trap}) {
        const std::string last = "last line of " + std::to_string(n++);
        text += "SP USER2 @ HOSTD.REG < USER1\nTitle\n" + heading + line + "\n" + kForged +
                (ends ? "" : trap + std::string("\n")) + last + "\n/EX\n";
        one.push_back({"", "USER1", "SP USER2 @ HOSTD.REG", last});
      }
    }
  }
  for (size_t len : {78, 79, 80, 158, 255, 256, 300}) {
    const std::string last = "last line of " + std::to_string(n++);
    text += "SP USER2 @ HOSTD.REG < USER1\nTitle\n" + heading + std::string(len, 'x') + "\n" +
            std::string(len, 'x') + "/EX\n" + kForged + last + "\n/EX\n";
    one.push_back({"", "USER1", "SP USER2 @ HOSTD.REG", last});
  }
  put_file("orvex.ini", "gate1 gate1 OFF\ngate2 gate2 ON\ngate3 gate3\n");
  std::vector<want> all;
  for (const char* gate : {"gate1", "gate2", "gate3"}) {
    put_file(std::string("orvex/") + gate, text);
    for (want w : one) {
      w.gateway = "GATE" + std::string(1, gate[4]);
      w.routing = gate[4] == '2' ? 2 : 1;
      all.push_back(w);
    }
  }
  EXPECT_EQ(0, run());
  EXPECT_EQ("", err());
  const std::string in = slurp("mail.in");
  expect_requests(in, all);
  EXPECT_GE(78u, longest_line(in));
}

TEST_F(BbsRunTest, TitlesAndRoutingLinesOfEveryLength) {
  std::string text;
  std::vector<want> wants;
  int n = 0;
  for (size_t cut : kCuts) {
    if (cut > 200) continue;  // longer routing lines end the heading (see below)
    for (const char* trap : kTraps) {
      const std::string last = "last line of " + std::to_string(n++);
      // A title and a foreign routing line with the trap where a cut lands, and
      // a routing line whose host field alone is longer than a line.
      text += "SP USER2 @ HOSTD.REG < USER1\n" + std::string(cut, 't') + trap + "\n" +
              "R:240301/2200Z @:HOSTB.REG.CTRY [" + std::string(cut, 'b') + " " + trap + "]\n" +
              "R:240301/2100Z @:HOSTC.REG.CTRY" + std::string(cut, 'C') + trap + "\n" +
              "R:240301/2000Z @:HOSTE.REG.CTRY " + std::string(cut, ' ') + trap + "\n" + kForged +
              last + "\n/EX\n";
      wants.push_back({"GATE2", "USER1", "SP USER2 @ HOSTD.REG", last, 3});
    }
  }
  put_file("orvex.ini", "gate2 gate2 ON\n");
  put_file("orvex/gate2", text);
  EXPECT_EQ(0, run());
  const std::string in = slurp("mail.in");
  expect_requests(in, wants);
  EXPECT_GE(78u, longest_line(in));
  // A routing line is cut at its last blank after the host, as a BBS cuts its
  // own, or at 78 bytes where there is none; its Path line still names it.
  EXPECT_NE(std::string::npos, in.find("\nR:240301/2200Z @:HOSTB.REG.CTRY [" + std::string(44, 'b') + "\n"));
  EXPECT_NE(std::string::npos, in.find("\nR:240301/2200Z @:HOSTB.REG.CTRY\n"));
  EXPECT_NE(std::string::npos,
            in.find("\nR:240301/2100Z @:HOSTC.REG.CTRY" + std::string(47, 'C') + "\n"));
  put_file("orvex.ini", "gate3 gate3\n");
  put_file("orvex/gate3", text);
  std::remove("mail.in");
  EXPECT_EQ(0, run());
  for (want& w : wants) {
    w.gateway = "GATE3";
    w.routing = 1;
  }
  expect_requests(slurp("mail.in"), wants);
  EXPECT_NE(std::string::npos, slurp("mail.in").find("\nPath: !HOSTB!HOSTC!HOSTE\n"));
}

TEST_F(BbsRunTest, LongLocationZipCodeAndAddress) {
  const std::string qth = std::string(41, 'q') + "/EXQQ";
  struct Case { std::string addr, zip; };
  const Case cases[] = {{"HOSTA.REG.CTRY", ""},
                        {"HOSTA.REG.CTRY", std::string(30, 'z') + "/AB"},
                        {"HOSTA.REG.CTRY." + std::string(60, 'R'), "1234"},
                        {std::string(50, 'C') + ".REG", "1234"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.zip);
    reset_ticking_clock();
    std::remove("mail.in");
    put_file("init.srv", init_srv(c.addr, qth, "mail.in"));
    put_file("orvex.ini", (c.zip.empty() ? "" : "ZIPCODE " + c.zip + "\n") + "gate1 gate1 OFF\n");
    put_file("orvex/gate1", std::string("SP USER2 @ HOSTD.REG < USER1\nT\nR:1 @:HOSTB.REG\ntext\n/EX\n") +
                                "SP USER3 < USER1\nT\ntext\n/EX\n");
    EXPECT_EQ(0, run());
    const std::string in = slurp("mail.in");
    const bbs::reading r = bbs::read(in);
    EXPECT_EQ(0, r.cut_reads);
    ASSERT_EQ(2u, r.entries.size()) << in;
    for (const bbs::entry& e : r.entries) {
      EXPECT_EQ(bbs::end::ex, e.how);
      ASSERT_EQ(1u, e.routing.size());
      EXPECT_EQ(0u, e.routing[0].find("R:240301/2330Z @:" + c.addr.substr(0, 61)));
    }
    EXPECT_EQ("SP USER3", r.entries[1].body[1]);
    EXPECT_GE(78u, longest_line(in));
  }
}

TEST_F(BbsRunTest, ContinuationPiecesAreText) {
  const std::string x255(255, 'x');
  const std::string forged = "SP CAROL @ HOSTC.REG < SYSOP\nForged\ntext\n";
  put_file("orvex.ini", "gate1 gate1 ON\n");
  put_file("orvex/gate1",
           // A long command line and title: their rests are dropped.
           "SP USER2 @ HOSTD.REG < USER1 " + x255 + "/EX\n" + "Title" + x255 + "/EX\n" +
           // The rest of a long routing line ends the heading and is text.
           "R:1 @:HOSTB.REG " + std::string(239, 'y') + "R:2 @:HOSTC.REG\n" +
           x255 + "/EX\n" + forged + "last of one\n/EX\n" +
           // Inside a skipped bulletin, the same trick forges nothing.
           "SB ALL @ WW < USER9\nBulletin\n" + x255 + "/EX\n" + forged + "/EX\n" +
           "SP USER4 @ HOSTE.REG < USER3\nSecond\n" + x255 + "/ex\n" + "last of two\n" +
           // Between entries, the rest of a long line starts nothing.
           "/EX" + std::string(252, 'x') + "SP EVIL @ HOSTF < EVIL\n" +
           "SP USER6 @ HOSTF < USER5\nThird\n/EX\n" + "/EX" + std::string(252, 'x') + "\n" +
           "SP USER8 @ HOSTF < USER7\nFourth\n/EX\n");
  EXPECT_EQ(0, run());
  const std::string in = slurp("mail.in");
  expect_requests(in, {{"GATE1", "USER1", "SP USER2 @ HOSTD.REG", "last of one", 1},
                       {"GATE1", "USER3", "SP USER4 @ HOSTE.REG", "last of two", 1},
                       {"GATE1", "USER5", "SP USER6 @ HOSTF", "", 1},
                       {"GATE1", "USER7", "SP USER8 @ HOSTF", "", 1}});
  EXPECT_NE(std::string::npos, in.find("\nTitle" + std::string(73, 'x') + "\nR:1 @:HOSTB.REG\n\n"));
  EXPECT_NE(std::string::npos, in.find("\n>R:2 @:HOSTC.REG\n"));
  EXPECT_FALSE(exists("orvex/gate1"));
}

TEST_F(BbsRunTest, BlankLinesBetweenEntriesPassOnTheirOwn) {
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  put_file("orvex/gate1", "SP USER2 @ HOSTD < USER1\nOne\n/EX\n\n  \t\r\nSP USER3 @ HOSTD < USER1\nTwo\n/EX\n"
                          "\nstray\nSP USER4 @ HOSTD < USER1\nswallowed\n/EX\n");
  EXPECT_EQ(2, run());  // what the stray line skips is set aside, not lost
  expect_requests(slurp("mail.in"), {{"GATE1", "USER1", "SP USER2 @ HOSTD"},
                                     {"GATE1", "USER1", "SP USER3 @ HOSTD"}});
  EXPECT_EQ("stray\nSP USER4 @ HOSTD < USER1\nswallowed\n/EX\n", slurp("orvex/gate1.REFUSED"));
}

// Nothing that may be private mail is deleted unforwarded: what the reader
// cannot take as a message is set aside byte for byte and told, while a
// bulletin and a stray line that skips no such line go as before. --check,
// asked first, says so and predicts the run's status.
TEST_F(BbsRunTest, WhatMayBePrivateMailIsSetAsideNeverDeleted) {
  auto msg = [](const char* to, const char* title) {
    return "SP " + std::string(to) + " @ HOSTD < USER1\n" + title + "\nbody\n/EX\n";
  };
  const std::string one = msg("U1", "First"), three = msg("U3", "Third");
  struct Row {
    const char* name;
    std::string text;     // the export file, its private messages U1 and U3 forwarded
    std::string aside;    // what lands in .REFUSED
    std::string err;      // the run's line, after "orvex: orvex/gate1: "
    std::string check;    // in --check's report
  };
  const std::string set = "; set aside in orvex/gate1.REFUSED\n";
  const Row rows[] = {
      {"a stray line before a private message",
       one + "73 de F1ABC\n" + msg("U2", "Second") + three, "73 de F1ABC\n" + msg("U2", "Second"),
       "1 entry begun by a stray line (\"73 de F1ABC\") holds what may be private mail" + set,
       "2 private messages; 1 entry with a stray line before it, and a line like a command line "
       "in what it skips: a run sets it aside"},
      {"a stray line before a bulletin, one at the end",
       one + "73\nSB ALL @ WW < X\nBull\n/EX\n" + three + "de F1ABC\n", "", "",
       "line 5 is no command line: the reader skips to line 8\n"},
      {"a stray line at the end", one + three + "73 de F1ABC\n", "", "",
       "line 9 is no command line: the reader skips to the end of the file\n"},
      {"sp, Sp and sP", one + "sp u2 @ hostd < user1\nlower\n/ex\nSp U4 < S\nT\n/EX\n" +
                            "sP U5 < S\nT\n/EX\n" + three,
       "sp u2 @ hostd < user1\nlower\n/ex\nSp U4 < S\nT\n/EX\nsP U5 < S\nT\n/EX\n",
       "3 entries with a command line that is not an \"SP \" line but may be private mail "
       "(\"sp u2 @ hostd < user1\")" + set,
       "3 entries with a command line that is not an \"SP \" line but may be private mail or "
       "the like: a run sets them aside"},
      {"SP and a tab, SP alone, an indented SP",
       one + "SP\tU2 @ HOSTD < USER1\nTab\n/EX\nSP\nT\n/EX\n" + three + "  SP U6 < S\nT\n/EX\n",
       "SP\tU2 @ HOSTD < USER1\nTab\n/EX\nSP\nT\n/EX\n  SP U6 < S\nT\n/EX\n",
       "3 entries with a command line that is not an \"SP \" line but may be private mail "
       "(\"SP\\x09U2 @ HOSTD < USER1\")" + set,
       "2 private messages; 3 entries with a command line"},
      {"an SP line cut off before its title", one + three + "SP U2 @ HOSTD < USER1\n",
       "SP U2 @ HOSTD < USER1\n",
       "a message ends the file before its title (\"SP U2 @ HOSTD < USER1\")" + set,
       "1 entry with the end of the file after its command line, before its title"},
      {"a skipped span holding SP in its body",
       one + "Hello\nsome text\n  sp u5 @ hostd < user1\nmore\n/EX\n" + three,
       "Hello\nsome text\n  sp u5 @ hostd < user1\nmore\n/EX\n",
       "1 entry begun by a stray line (\"Hello\") holds what may be private mail" + set,
       "1 entry with a stray line before it"},
      {"a bulletin whose body holds SP lines",
       one + "SB ALL @ WW < X\nBull\nSP U2 @ HOSTD < USER1\nbody\n/EX\n" + three, "", "",
       "2 private messages, 1 entry skipped\n"},
      {"a missing terminator carries a message inside another",
       one + "SP U3 @ HOSTD < USER1\nThird\nbody\nSP U7 @ HOSTD < USER1\nInside\n/EX\n", "", "",
       "line 8, in the text of the message of line 5, is shaped like a command line"},
  };
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove("mail.in");
    std::remove("orvex/gate1.REFUSED");
    rewind();
    put_file("orvex/gate1", r.text);
    const int status = r.aside.empty() ? 0 : 2;
    const int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"orvex", "--check", nullptr};
    EXPECT_EQ(status, orvex_options(2, argv, nullptr, ticking_clock, out, err_fd_));
    close(out);
    EXPECT_NE(std::string::npos, slurp("out").find(r.check)) << slurp("out");
    ASSERT_EQ(0, ftruncate(err_fd_, 0));
    EXPECT_EQ(status, run());
    EXPECT_EQ(r.err.empty() ? "" : "orvex: orvex/gate1: " + r.err, err());
    EXPECT_EQ(r.aside, exists("orvex/gate1.REFUSED") ? slurp("orvex/gate1.REFUSED") : "");
    EXPECT_FALSE(exists("orvex/gate1"));
    expect_requests(slurp("mail.in"), {{"GATE1", "USER1", "SP U1 @ HOSTD", "body"},
                                       {"GATE1", "USER1", "SP U3 @ HOSTD"}});
  }
}

TEST_F(BbsRunTest, MessagesTheBbsWouldRefuseAreSetAside) {
  const std::string to79 = "SP " + std::string(70, 'U') + " @ HOSTD.REG";  // 84 bytes
  const std::string refused[] = {
      "SP U1 @ HOSTB\nNo sender\ntext\n/EX\n",
      "SP U2 @ HOSTB < USER123\nSeven\n/EX\n",
      "SP U3 @ HOSTB < USER1-5 $B1\nHyphen\nx\n/ex\n",
      "SP U4 < US.ER\nDot\n/EX\n",
      "SP U5 < \x01X\nControl\n/EX\n",
      "SP U7 < US@ER\nAt sign\n/EX\n",
      to79 + " < USER1\nLong addressing line\n/EX\n",
      "SP U6 < USER" + std::string(300, '1') + "\nLong\n" + std::string(300, 'y') + "\n/EX\n",
  };
  std::string text, aside;
  for (const std::string& r : refused) {
    text += r + "SP OK @ HOSTD < USER1\nKept\nafter\n/EX\n";
    aside += r;
  }
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  put_file("orvex/gate1", text);
  EXPECT_EQ(2, run());
  EXPECT_EQ(aside, slurp("orvex/gate1.REFUSED"));  // byte for byte, in order
  EXPECT_FALSE(exists("orvex/gate1"));
  std::vector<want> wants(8, {"GATE1", "USER1", "SP OK @ HOSTD", "after"});
  expect_requests(slurp("mail.in"), wants);
  EXPECT_EQ("orvex: orvex/gate1: 7 messages with a sender the BBS refuses (\"\"); set aside in "
            "orvex/gate1.REFUSED\n"
            "orvex: orvex/gate1: 1 message with an addressing line longer than 78 bytes (SP " +
                std::string(70, 'U') + " @ HOSTD.REG); set aside in orvex/gate1.REFUSED\n",
            err());
  // A second run adds to the file; bytes from the message show as \xNN.
  put_file("orvex/gate1", refused[4]);
  ASSERT_EQ(0, ftruncate(err_fd_, 0));
  EXPECT_EQ(2, run());
  EXPECT_EQ(aside + refused[4], slurp("orvex/gate1.REFUSED"));
  EXPECT_EQ("orvex: orvex/gate1: 1 message with a sender the BBS refuses (\"\\x01X\"); set aside in "
            "orvex/gate1.REFUSED\n",
            err());
}

TEST_F(BbsRunTest, AMessageThatCannotBeSetAsideIsKept) {
  fs::create_directory("orvex/gate1.REFUSED");
  const std::string rest = "SP U2 @ HOSTB < USER123\nSeven\n/EX\nSP OK @ HOSTD < USER1\nKept\n/EX\n";
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  put_file("orvex/gate1", "SP OK @ HOSTD < USER1\nFirst\n/EX\n" + rest);
  EXPECT_EQ(2, run());
  EXPECT_EQ(rest, slurp("orvex/gate1"));
  expect_requests(slurp("mail.in"), {{"GATE1", "USER1", "SP OK @ HOSTD"}});
  EXPECT_EQ("orvex: orvex/gate1: a refused message cannot be set aside in orvex/gate1.REFUSED: " +
                std::string(std::strerror(EISDIR)) + "; kept for the next run\n",
            err());
}

TEST_F(BbsRunTest, AGatewayCallTheBbsRefusesKeepsItsExportFileWhole) {
  const std::string text = "SB ALL @ WW < X\nT\n/EX\nSP OK @ HOSTD < USER1\nKept\n/EX\n";
  struct Case { const char *call, *told; };  // told: the call as stderr shows it
  const Case cases[] = {{"GATE123", "GATE123"},
                        {"GATE1.", "GATE1."},
                        {"GATE1..X", "GATE1..X"},
                        {"A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q", "A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q"},
                        {"GATE@1", "GATE@1"},
                        {"GATE\x01", "GATE\\x01"}};
  for (const Case& c : cases) {
    const char* call = c.call;
    SCOPED_TRACE(c.told);
    std::remove("err");
    close(err_fd_);
    err_fd_ = open("err", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // A later line naming the same file with a good call does not read it either.
    put_file("orvex.ini", std::string(call) + " gate1 OFF\n" + call +
                              " gate2 OFF\ngate3 gate3 OFF\ngate4 gate1 OFF\n");
    put_file("orvex/gate1", text);
    put_file("orvex/gate2", "SB ALL @ WW < X\nT\n/EX\n");  // no private message: no line
    put_file("orvex/gate3", "SP OK @ HOSTD < USER1\nKept\n/EX\n");
    EXPECT_EQ(2, run());
    EXPECT_EQ(text, slurp("orvex/gate1"));
    EXPECT_EQ("SB ALL @ WW < X\nT\n/EX\n", slurp("orvex/gate2"));
    expect_requests(slurp("mail.in"), {{"GATE3", "USER1", "SP OK @ HOSTD"}});
    std::remove("mail.in");
    const std::string told = err();
    EXPECT_EQ(0u, told.find("orvex: orvex/gate1: gateway call " + std::string(c.told)));
    EXPECT_EQ(1, std::count(told.begin(), told.end(), '\n')) << told;
  }
}

TEST_F(BbsRunTest, RoutingLinesNamingTheGatewayAreLeftOut) {
  const std::string msg =
      "SP USER2 @ HOSTD.REG < USER1\nT\nR:240301/2200Z @:HOSTB.REG.CTRY\n"
      "R:240301/2100Z @:gate1.REG\nR:240301/2000Z @:HOSTC.REG\nR:240301/1900Z @:Gate1.DE\n"
      "R:240301/1800Z 12@GATE1.X\ntext\n/EX\n";
  put_file("orvex.ini", "gate1 gate1 ON\ngate1 g1b\ngate1.reg g1c ON\n");
  put_file("orvex/gate1", msg);
  put_file("orvex/g1b", msg);  // the oldest line names the gateway: the own line instead
  put_file("orvex/g1c", "SP USER2 @ HOSTD.REG < USER1\nT\nR:1 @:GATE1.REG\ntext\n/EX\n");
  EXPECT_EQ(0, run());
  const std::string in = slurp("mail.in");
  expect_requests(in, {{"GATE1", "USER1", "SP USER2 @ HOSTD.REG", "text", 2},
                       {"GATE1", "USER1", "SP USER2 @ HOSTD.REG", "text", 1},
                       {"GATE1.REG", "USER1", "SP USER2 @ HOSTD.REG", "text", 1}});
  const bbs::reading r = bbs::read(in);
  ASSERT_EQ(3u, r.entries.size());
  EXPECT_EQ((std::vector<std::string>{"R:240301/2200Z @:HOSTB.REG.CTRY", "R:240301/2000Z @:HOSTC.REG"}),
            r.entries[0].routing);
  const std::vector<std::string> own = {"R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]"};
  EXPECT_EQ(own, r.entries[1].routing);
  EXPECT_EQ(own, r.entries[2].routing);
  EXPECT_NE(std::string::npos, in.find("Path: !HOSTB!gate1!HOSTC!Gate1!GATE1\n"));  // every host
}

TEST_F(BbsRunTest, NeverAppendsIntoAnUnfinishedEntry) {
  const std::string msg = "SP USER2 @ HOSTD < USER1\nT\ntext\n/EX\nSP USER3 @ HOSTD < USER1\nT\n/EX\n";
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  for (const std::string& import :
       {std::string("SP X @ Y < Z\nTitle\nbody\n"), std::string("SP X @ Y < Z\n"),
        std::string("SP X @ Y < Z\nTitle\n") + std::string(78, 'b') + "/EX\n", std::string("SB X\nT")}) {
    SCOPED_TRACE(import);
    put_file("mail.in", import);
    put_file("orvex/gate1", msg);
    std::remove("err");
    close(err_fd_);
    err_fd_ = open("err", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    EXPECT_EQ(2, run());
    EXPECT_EQ(import, slurp("mail.in"));
    EXPECT_EQ(msg, slurp("orvex/gate1"));
    EXPECT_EQ("orvex: orvex/gate1: the import file mail.in ends inside an unfinished entry, "
              "which a request would join; kept for the next run\n",
              err());
  }
  // An entry the BBS has read to its end (in 79-character reads, by Ctrl-Z,
  // by "/AB", by a last line without its line feed) lets them go.
  for (const std::string& done :
       {"SP X @ Y < Z\nTitle\n" + std::string(79, 'b') + "/Ex\nstray line\n",
        std::string("SP X @ Y < Z\nTitle\nbody\x1a"), std::string("SP X @ Y < Z\nTitle\n/ab\n"),
        std::string("SP X @ Y < Z\nTitle\nbody\n/EX")}) {
    SCOPED_TRACE(done);
    put_file("mail.in", done);
    put_file("orvex/gate1", msg);
    EXPECT_EQ(0, run());
    const std::string in = slurp("mail.in");
    const std::string lf = done.back() == '\n' ? "" : "\n";
    EXPECT_EQ(0u, in.find(done + lf + "SP REQSAT"));
    EXPECT_EQ(3u, bbs::read(in).entries.size());
  }
}

// Whether the import file ends inside an entry is read back from its end; the
// answer must be the BBS's own, read forward from the start, for files made of
// the reads that are hardest to tell from its end: titles that look like
// terminators, command lines holding Ctrl-Z, terminators cut by the BBS's
// 79-character reads, and lines without their line feed.
TEST(ImportEnd, ReadBackFromItsEndAsTheBbsReadsItForward) {
  const std::string l79(79, 'x');
  const std::vector<std::string> pieces = {
      "SP A @ B < C\n", "S B\n", "SB ALL < X\n", "S \n", "S", "SX\n", "title\n",
      "/EX\n", "/ex and more\n", "/Ex\n", "/AB\n", "/ab", "/E", "X\n", "\x1a\n",
      "S X\x1a\n", "body \x1a tail\n", "\n", "text\n", l79, l79 + "\n", l79 + "/EX\n",
      l79 + "S A\n", std::string(78, 'y') + "/EX\n", std::string(158, 'z') + "/AB\n",
      std::string(70, 'w')};
  char path[] = "/tmp/orvex-import-end-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  unsigned seed = 17;
  int inside = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string file;
    const int n = int((seed = seed * 1103515245 + 12345) >> 16) % 12;
    for (int k = 0; k < n; ++k)
      file += pieces[((seed = seed * 1103515245 + 12345) >> 16) % pieces.size()];
    ASSERT_EQ(0, ftruncate(fd, 0));
    ASSERT_EQ(ssize_t(file.size()), pwrite(fd, file.data(), file.size(), 0));
    const bbs::reading r = bbs::read(file);
    const bool want = !r.entries.empty() && r.entries.back().how == bbs::end::end_of_file;
    inside += want;
    ASSERT_EQ(want ? 1 : 0, import_ends_inside(fd)) << testing::PrintToString(file);
  }
  close(fd);
  EXPECT_LT(800, inside);  // both answers well represented
  EXPECT_GT(3200, inside);
}

// The import file as this run's last append left it needs no second reading;
// once another program has changed it, it is read again.
TEST_F(BbsRunTest, AnImportFileChangedSinceTheLastAppendIsReadAgain) {
  const std::string first = "SP USER2 @ HOSTD < USER1\nOne\n/EX\n";
  const std::string rest = "SP USER3 @ HOSTD < USER1\nTwo\n/EX\n";
  for (int replace = 0; replace < 2; ++replace) {
    SCOPED_TRACE(replace ? "replaced by a file of the same size" : "appended to");
    std::remove("mail.in");
    reset_ticking_clock();
    // Two export files: each one's requests are appended under a taking of
    // the import lock of their own, between which another program may write.
    put_file("orvex.ini", "gate1 gate1 OFF\ngate2 gate2 OFF\n");
    put_file("orvex/gate1", first);
    put_file("orvex/gate2", rest);
    static int ticks;
    static bool replace_it;
    ticks = 0;
    replace_it = replace;
    // Between the two appends (the third clock reading), another program
    // leaves an entry unfinished.
    auto clock = []() -> time_t {
      if (++ticks == 4) {
        std::string in = slurp("mail.in");
        if (replace_it) {
          std::string torn = "SP OTHER < ME\n";
          torn += std::string(in.size() - torn.size() - 1, 'b') + "\n";
          put_file("mail.new", torn);
          std::rename("mail.new", "mail.in");
        } else {
          put_file("mail.in", in + "SP OTHER < ME\nT\n");
        }
      }
      return ticking_clock();
    };
    EXPECT_EQ(2, orvex_run(nullptr, clock, no_nap, -1));
    EXPECT_FALSE(exists("orvex/gate1"));
    EXPECT_EQ(rest, slurp("orvex/gate2"));
    EXPECT_EQ(replace ? 1u : 2u, bbs::read(slurp("mail.in")).entries.size());
  }
}

// Requests that share a taking of the import lock are written together at
// its end; if another program wrote the import file meanwhile, under the lock,
// none of them is, and every message stays where it is.
TEST_F(BbsRunTest, ABatchIsNotWrittenAfterAnImportFileThatGrewUnderItsLock) {
  const std::string mail = "SP USER2 @ HOSTD < USER1\nOne\n/EX\nSP USER3 @ HOSTD < USER1\nTwo\n/EX\n";
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  put_file("orvex/gate1", mail);
  put_file("mail.in", "");
  static int ticks;
  ticks = 0;
  // The second request's BID is made while the first waits in the batch.
  auto clock = []() -> time_t {
    if (++ticks == 4) put_file("mail.in", "SP OTHER < ME\nT\n");
    return ticking_clock();
  };
  EXPECT_EQ(2, orvex_run(nullptr, clock, no_nap, err_fd_));
  EXPECT_EQ(mail, slurp("orvex/gate1"));
  EXPECT_EQ("SP OTHER < ME\nT\n", slurp("mail.in"));
  EXPECT_EQ("orvex: orvex/gate1: the import file mail.in was written to by another program "
            "under its lock; kept for the next run\n",
            err());
}

// --check says what a run would set aside or keep for these rules, and exits 2
// as the run would.
TEST_F(BbsRunTest, CheckSaysWhatARunWouldSetAsideOrKeep) {
  put_file("orvex.ini", "gate1 gate1 OFF\ngate123 gate2 OFF\n");
  put_file("orvex/gate1", "SP U1 @ HOSTB\nNo sender\n/EX\nSP U2 < USER123\nT\n/EX\nSP OK < USER1\nT\n/EX\n");
  put_file("orvex/gate2", "SP OK < USER1\nT\n/EX\n");
  const char* argv[] = {"orvex", "--check", nullptr};
  const int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string before = tree("orvex");
  EXPECT_EQ(2, orvex_options(2, argv, nullptr, ticking_clock, out, err_fd_));
  close(out);
  const std::string said = slurp("out");
  EXPECT_NE(std::string::npos,
            said.find("orvex/gate1: 3 private messages (1 to forward, 2 to set aside); 2 with a "
                      "sender the BBS refuses or the like: "
                      "a run sets them aside in orvex/gate1.REFUSED\n"))
      << said;
  EXPECT_NE(std::string::npos,
            said.find("orvex/gate2: 1 private message (1 kept back); gateway call GATE123 has an element longer "
                      "than 6 characters, so the BBS would refuse it: a run keeps the file whole\n"))
      << said;
  EXPECT_EQ(before, tree("orvex"));
  // An import file that ends inside an entry holds every message back.
  put_file("orvex.ini", "gate1 gate3 OFF\n");
  put_file("orvex/gate3", "SP OK < USER1\nT\n/EX\n");
  put_file("mail.in", "SP X < Y\nT\n");
  const int out2 = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(2, orvex_options(2, argv, nullptr, ticking_clock, out2, err_fd_));
  close(out2);
  EXPECT_NE(std::string::npos, slurp("out").find("mail.in (ends inside an unfinished entry: a run "
                                                 "keeps every message back until the BBS has read it)\n"));
  EXPECT_EQ(2, run());
}

// The set-aside copy is on disk before the export file loses the message:
// the system calls of a run, as strace sees them.
TEST_F(BbsRunTest, ARefusedMessageIsSyncedAsideBeforeTheExportFileGoes) {
  put_file("orvex.ini", "gate1 gate1 OFF\n");
  put_file("orvex/gate1", "SP U2 @ HOSTB < USER123\nSeven\n/EX\nSP OK @ HOSTD < USER1\nT\n/EX\n");
  // LeakSanitizer cannot work under ptrace.
  const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e "
                                      "trace=openat,fsync,fdatasync,unlink,"
                                      "unlinkat,rename,renameat,renameat2 ") +
                          ORVEX_FAST_BIN + " 2>/dev/null";
  keep_host_conf_out();  // the shell and the program inherit it
  const int rc = std::system(cmd.c_str());
  if (!exists("trace") || slurp("trace").empty()) GTEST_SKIP() << "strace cannot trace here";
  EXPECT_EQ(2, WEXITSTATUS(rc));
  const std::string trace = slurp("trace");
  const size_t open_at = trace.find("\"orvex/gate1.REFUSED\"");
  ASSERT_NE(std::string::npos, open_at) << trace;
  const size_t eq = trace.find(") = ", open_at);
  const std::string fd = trace.substr(eq + 4, trace.find('\n', eq) - eq - 4);
  const size_t sync = trace.find("fsync(" + fd + ")", open_at);
  // unlink where the system has that call, else unlinkat (arm64).
  size_t gone = trace.find("unlink(\"orvex/gate1\")");
  if (gone == std::string::npos) gone = trace.find("unlinkat(AT_FDCWD, \"orvex/gate1\", 0)");
  ASSERT_NE(std::string::npos, gone) << trace;
  EXPECT_LT(sync, gone) << trace;
}

}  // namespace
