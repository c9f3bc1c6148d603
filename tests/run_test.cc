#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "orvex.h"
#include "test_util.h"

namespace {
class RunTest : public TempDirTest {};
}  // namespace

// Dates and times are kept as plain decimal numbers. In zone XXX-2, where the minus means east,
// 23:30:00 UTC is 01:30:00 on the next day, so the local date moves to 20240302 and the time is
// 13000.
TEST(GDate, StampsLocalAndUtc) {
  set_tz("XXX-2");  // two hours east of UTC
  run_state run;
  g_date(run, 1709335800);  // 2024-03-01 23:30:00 UTC
  EXPECT_EQ(20240302, run.cpulocaldate);
  EXPECT_EQ(13000, run.cpulocaltime);
  EXPECT_EQ(20240301, run.cpugmdate);
  EXPECT_EQ(233000, run.cpugmtime);
  set_tz("UTC0");
  g_date(run, 1709251509);  // 2024-03-01 00:05:09
  // 00:05:09 is the number 509; whoever prints it has to put the leading zeros back.
  EXPECT_EQ(509, run.cpulocaltime);
  set_tz(nullptr);
}

TEST(RealClock, AfterTheWaitTheClockReadsTheNewSecond) {
  // The wait and the clock are one clock: the second read right after the
  // wait is never the old one (a coarser clock could still show it).
  for (int i = 0; i < 2; ++i) {
    const time_t before = real_clock();
    nap_to_next_second();
    EXPECT_LT(before, real_clock());
  }
}

// The list and an export file are in place, so a run that went on without init.srv would have
// something to consume. Both the function and the program have to stop before touching the
// directory.
TEST_F(RunTest, NoConfigurationExitsOneAndChangesNothing) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  put_file("orvex/gate1", "SP A @ B < C\nT\nx\n/EX\n");
  const std::string before = tree();
  EXPECT_EQ(1, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ(1, run_orvex());
  EXPECT_EQ(before, tree());
}

// The import path with a leading asterisk is refused, with the same status as a missing
// configuration.
TEST_F(RunTest, ConfigurationRefusedExitsOne) {
  put_file("init.srv", init_srv("HOSTA.REG", "TOWN", "*mail.in"));
  EXPECT_EQ(1, run_orvex());
}

// No gateway list means there is nothing to do, which is not a failure. The run ends before the
// clearing of old work files, so the leftover stays.
TEST_F(RunTest, NoGatewayListExitsZero) {
  put_file("init.srv", init_srv("HOSTA.REG", "TOWN", "mail.in"));
  put_file("orvex/orvfh.TMP", "left\n");
  EXPECT_EQ(0, run_orvex());
  EXPECT_TRUE(exists("orvex/orvfh.TMP"));  // not even the work files go
}

// One message all the way through. HOSTB's routing line leaves the body and comes back only as a
// host in the Path line, while the line on top is built from the call and town in init.srv. The
// export file goes once its request is in mail.in.
TEST_F(RunTest, ForwardsOnePrivateMessage) {
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
  put_file("orvex.ini", "gate1 GATE1 off\n");
  put_file("orvex/gate1", "SP USER2 @ HOSTD.REG.CTRY < USER1\n" "Meeting\n"
                          "R:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN]\n" "Hello\n" "/EX\n");
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ("SP REQSAT @ GATE1 < USER1 $HOSTAE26537\n" "Meeting\n"
            "R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n" "\n" "SP USER2 @ HOSTD.REG.CTRY\n"
            "(ORVEX-0.6a Server:HOSTA  20240301/233000)\n" "Path: !HOSTB\n" "Hello\n" "/EX\n",
            slurp("mail.in"));
  EXPECT_FALSE(exists("orvex/gate1"));      // consumed
  EXPECT_FALSE(exists("orvex/orvfh.TMP"));  // work files removed
  EXPECT_FALSE(exists("orvex/orvmail.TMP"));
  EXPECT_TRUE(exists("orvex"));
}

// One message for three gateways. OFF uses HOSTA's line already in the message, still at 2300Z,
// instead of making a new one; ON passes on the foreign lines without a Path; no word at all keeps
// the last line only. HOSTA never appears in the path, and message numbers are stripped
// everywhere.
TEST_F(RunTest, RoadOfOneMessageInEveryHeaderMode) {
  // HOSTA's own line on top (with a message number), then HOSTB and HOSTC.
  const std::string msg =
      "SP USER2 @ HOSTD.REG.CTRY < USER1\nMeeting\n"
      "R:240301/2300Z @:HOSTA.REG.CTRY #:7 [TOWN]\n"
      "R:240301/2200Z @:HOSTB.REG.CTRY #:42 [BTOWN]\n"
      "R:240301/2100Z @:HOSTC.REG.CTRY #:9 [CTOWN]\n"
      "The text.\n/EX\n";
  const std::string head = "Meeting\n";
  const std::string tail =
      "\nSP USER2 @ HOSTD.REG.CTRY\n(ORVEX-0.6a Server:HOSTA  20240302/013000)\n";
  set_tz("XXX-2");  // local time two hours east: the stamp shows the local date
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
  put_file("orvex.ini", "gate1 GATE1 OFF\ngate2 GATE2 ON\ngate3 GATE3\n");
  put_file("orvex/gate1", msg);
  put_file("orvex/gate2", msg);
  put_file("orvex/gate3", msg);
  // The requests are appended in the order of the gateway list, and the number in the id goes up
  // by one with each.
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ("SP REQSAT @ GATE1 < USER1 $HOSTAE26537\n" + head +
                "R:240301/2300Z @:HOSTA.REG.CTRY  [TOWN]\n" + tail +
                "Path: !HOSTB!HOSTC\nThe text.\n/EX\n"
                "SP REQSAT @ GATE2 < USER1 $HOSTAE26538\n" + head +
                "R:240301/2200Z @:HOSTB.REG.CTRY  [BTOWN]\n"
                "R:240301/2100Z @:HOSTC.REG.CTRY  [CTOWN]\n" + tail +
                "The text.\n/EX\n"
                "SP REQSAT @ GATE3 < USER1 $HOSTAE26539\n" + head +
                "R:240301/2100Z @:HOSTC.REG.CTRY  [CTOWN]\n" + tail +
                "Path: !HOSTB!HOSTC\nThe text.\n/EX\n",
            slurp("mail.in"));
}

TEST_F(RunTest, OwnRoutingLineUsesUtcAndTheStampLocalTime) {
  set_tz("XXX-2");
  // The array is static because g_ticks keeps pointing at it after this test has returned.
  static const time_t ticks[] = {1709251509, 1709251510, 0};  // 00:05:09 UTC
  g_ticks = ticks;
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
  put_file("orvex.ini", "gate1 GATE1 off\n");
  put_file("orvex/gate1", "SP U @ H < S\nT\n/EX\n");
  set_tz("UTC0");
  // Just after midnight the leading zeros matter: the routing line must say 0005Z and the stamp
  // 000509. The message has no routing lines, so the stamp is followed directly by the end of the
  // message.
  EXPECT_EQ(0, orvex_run(nullptr, scripted_clock, no_nap));
  EXPECT_NE(std::string::npos,
            slurp("mail.in").find("T\nR:240301/0005Z @:HOSTA.REG.CTRY [TOWN]\n\nSP U @ H\n"
                                  "(ORVEX-0.6a Server:HOSTA  20240301/000509)\n/EX\n"));
}

// Runs the program with a base directory. The call in init.srv is in small letters and has to come
// out in capitals, and the ZIPCODE line adds " Z:1234" to the station's own routing line.
TEST_F(RunTest, TheBinaryForwardsToo) {
  put_file("bbs/init.srv", init_srv("hosta.reg.ctry", "TOWN", "bbs/mail.in", "bbs/"));
  put_file("bbs/orvex.ini", "ZIPCODE 1234\ngate1 GATE1 off\n");
  put_file("bbs/orvex/gate1", "SP USER2 @ HOSTD < USER1\nHi\nR:1 @:HOSTB.REG\nText\n/EX\n");
  EXPECT_EQ(0, run_orvex("bbs/"));
  // The program uses the real clock, so the text is checked in pieces that leave out the id
  // number, the date and the time.
  std::string in = slurp("bbs/mail.in");
  EXPECT_EQ(0u, in.find("SP REQSAT @ GATE1 < USER1 $HOSTA"));
  EXPECT_NE(std::string::npos, in.find(" @:HOSTA.REG.CTRY [TOWN] Z:1234\n\nSP USER2 @ HOSTD\n(ORVEX-0.6a Server:HOSTA  "));
  EXPECT_NE(std::string::npos, in.find(")\nPath: !HOSTB\nText\n/EX\n"));
  EXPECT_EQ("== orvrun.LCK\n", tree("bbs/orvex"));  // the run lock stays, empty
}

TEST_F(RunTest, ExampleStation) {
  // The run consumes export files, so it works on a copy and the example itself stays as it is.
  std::filesystem::copy(ORVEX_EXAMPLES "/station", ".", std::filesystem::copy_options::recursive);
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ(slurp(ORVEX_EXAMPLES "/expected-mail.in"), slurp("mail.in"));
  EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
}

// Files that are there but cannot be used are failures, told on stderr, not
// the silent case of a file that is not there.
TEST_F(RunTest, FilesThatAreThereButUnusableAreTold) {
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
  const std::string msg = "SP A @ B < C\nT\nx\n/EX\n";
  struct Case { const char* name; const char* dir; const char* told; };
  const Case cases[] = {
      {"gateway list a directory", "orvex.ini",
       "orvex: orvex.ini: gateway list is not a regular file; kept for the next run\n"
       "orvex: orvex/gate1: holds private mail, but no gateway line names it (the gateway "
       "list orvex.ini does not open); kept for the next run\n"},
      {"export file a directory", "orvex/gate2",
       "orvex: orvex/gate2: is not a regular file; kept for the next run\n"},
      {"export file's lock a directory", "orvex/gate1.lck",
       "orvex: orvex/gate1: its lock's place holds no regular file; kept for the next run\n"},
      {"nothing", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("orvex");
    std::filesystem::remove_all("orvex.ini");
    std::filesystem::remove("mail.in");
    put_file("orvex/gate1", msg);
    if (c.dir) std::filesystem::create_directory(c.dir);
    if (!exists("orvex.ini")) put_file("orvex.ini", "gate1 gate1\ngate2 gate2\ngate3 gate3\n");
    put_file("err", "");
    int fd = open("err", O_WRONLY | O_APPEND);
    EXPECT_EQ(c.dir ? 2 : 0, orvex_run(nullptr, ticking_clock, no_nap, fd));
    close(fd);
    EXPECT_EQ(c.told, slurp("err"));
  }
}

// Mail in the work directory that no gateway line reaches is told, once per
// file, and left as it is; what is not mail, or not an export file, is not.
TEST_F(RunTest, MailNoGatewayLineNamesIsToldAndLeftAlone) {
  // The import file, its lock's and its mark's names in the work directory.
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "orvex/mail.in"));
  put_file("orvex.ini", "gate1 gate1 off\n");
  const std::string msg = "SP A @ B < C\nT\nx\n/EX\n";
  put_file("orvex/gate1", msg);
  put_file("orvex/mail.in", msg);
  put_file("orvex/mail.in.bid.new", msg);
  put_file("orvex/gate\x01", msg);  // its name shown as stderr shows bytes
  put_file("orvex/late", "\n\n/EX\n" + std::string(1 << 20, 'x') + "\n" + msg);  // past 1 MiB
  ASSERT_EQ(0, mkfifo("orvex/fifo", 0644));  // never blocks the run
  ASSERT_EQ(0, symlink("gate1", "orvex/alias"));  // to a named file, gone once read
  put_file("err", "");
  const int fd = open("err", O_WRONLY | O_APPEND);
  EXPECT_EQ(2, orvex_run(nullptr, ticking_clock, no_nap, fd));
  close(fd);
  EXPECT_EQ("orvex: orvex/gate\\x01: holds private mail, but no gateway line names it; kept for "
            "the next run\n",
            slurp("err"));
  EXPECT_EQ(msg, slurp("orvex/gate\x01"));
  EXPECT_NE(std::string::npos, slurp("orvex/mail.in").find("SP REQSAT @ GATE1 < C $"));
}

// --verbose tells one line per message forwarded, set aside or kept, and
// changes nothing else: the same import file, stderr, status and files as a
// plain run, which tells nothing on stdout.
TEST_F(RunTest, VerboseTellsEachMessageAndNothingElseChanges) {
  const std::string long_title = "Title " + std::string(72, 't');
  auto station = [&](const std::string& dir, const std::string& import) {
    std::filesystem::remove_all(dir);
    put_file(dir + "/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file(dir + "/orvex.ini", "gate1 gate1 off\ngate2 gate2 on\n");
    put_file(dir + "/orvex/gate1", "SP USER2 @ HOSTD.REG.CTRY < USER1\nMeeting\x01 at 8\nHi\n/EX\n"
                                   "SP U9 @ H < TOOLONG9\nNine\nninth\n/EX\n");
    put_file(dir + "/orvex/gate2", "SP W1AW @ W1AW.CT.USA.NOAM < USER1\n" + long_title +
                                       "\nR:1 @:HOSTB.REG #:7\nx\n/EX\nSP USER6 < USER1\nShort\ny\n/EX\n");
    if (!import.empty()) put_file(dir + "/mail.in", import);
  };
  auto run = [&](const std::string& dir, bool verbose) {
    std::filesystem::current_path(dir);
    const int err = open("../err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = open("../out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    reset_ticking_clock();
    const int status = orvex_run(nullptr, ticking_clock, no_nap, err, verbose ? out : -1);
    close(err);
    close(out);
    std::filesystem::current_path("..");
    return status;
  };
  struct Case {
    const char* name;
    std::string import;  // the import file before the run
    int status;
    std::string told;
  };
  const Case cases[] = {
      {"forwarded and set aside", "", 2,
       "orvex: GATE1: sent: from USER1 to USER2 @ HOSTD.REG.CTRY, BID HOSTAE26537, "
       "title \"Meeting\\x01 at 8\"\n"
       "orvex: GATE1: set aside in orvex/gate1.REFUSED: from TOOLONG9 to U9 @ H, title \"Nine\"\n"
       "orvex: GATE2: sent: from USER1 to W1AW @ W1AW.CT.USA.NOAM, BID HOSTAE26538, title "
       "\"Title " + std::string(66, 't') + "...\"\n"
       "orvex: GATE2: sent: from USER1 to USER6, BID HOSTAE26539, title \"Short\"\n"},
      // An unfinished entry at the import file's end keeps every message back.
      {"kept", "SP X @ Y < Z\nunfinished\n", 2,
       "orvex: GATE1: kept for the next run: from USER1 to USER2 @ HOSTD.REG.CTRY, title "
       "\"Meeting\\x01 at 8\"\n"
       "orvex: GATE2: kept for the next run: from USER1 to W1AW @ W1AW.CT.USA.NOAM, title "
       "\"Title " + std::string(66, 't') + "...\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station("plain", c.import);
    station("verbose", c.import);
    EXPECT_EQ(c.status, run("plain", false));
    EXPECT_EQ("", slurp("out"));
    const std::string plain_err = slurp("err");
    EXPECT_EQ(c.status, run("verbose", true));
    EXPECT_EQ(c.told, slurp("out"));
    EXPECT_EQ(plain_err, slurp("err"));
    EXPECT_EQ(tree("plain"), tree("verbose"));  // the import file among them
    const std::string out = slurp("out");  // 160 bytes a line at most
    for (size_t at = 0, lf; (lf = out.find('\n', at)) != std::string::npos; at = lf + 1)
      EXPECT_GT(160u, lf - at);
  }
}
