#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "orvex.h"
#include "test_util.h"

namespace {

class ExportReaderTest : public StationTest {
 protected:
  // Returns "" when no mail.in was made. The file is removed afterwards, so that a second call in
  // the same test sees only its own output.
  std::string forward(const std::string& text, int mode = HDR_OWN) {
    put_file("orvex/gate1", text);
    EXPECT_EQ(0, read_orv_file(st_, run_, "GATE1", "orvex/gate1", mode));
    EXPECT_FALSE(exists("orvex/gate1"));
    std::string all = exists("mail.in") ? slurp("mail.in") : "";
    std::remove("mail.in");
    return all;
  }
  std::string request(const std::string& bid, const std::string& from, const std::string& to_line,
                      const std::string& title, const std::string& body) {
    return "SP REQSAT @ GATE1 < " + from + " $HOSTA" + bid + "\n" + title +
           "\nR:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n\n" + to_line +
           "\n(ORVEX-0.6a Server:HOSTA  20240301/233000)\n" + body + "/EX\n";
  }
};

}  // namespace

TEST_F(ExportReaderTest, OnlyPrivateMessagesAreForwarded) {
  EXPECT_EQ(request("E26537", "USER1", "SP USER2 @ HOSTD.REG", "Private", "text\n") +
                request("E26538", "USER3", "SP USER4 @ HOSTE.REG", "Second", ""),
            forward("SB ALL @ WW < USER9\nBulletin\nSP FAKE @ X < Y\nbody\n/EX\n"
                    "\n \t\n"  // blank lines pass on their own
                    "skipped\n/EXIT\n"
                    "SP USER2 @ HOSTD.REG < USER1 $BID123\nPrivate\ntext\n/EX\n"
                    "ST X\nTraffic\n/EX\n"
                    "SP USER4 @ HOSTE.REG < USER3\nSecond\n/EX\n"));
}

// The second bulletin has no /EX; the end of the file closes it, and forward() still expects the
// file to be deleted.
TEST_F(ExportReaderTest, OnlySkippedEntriesStillDeletesTheFile) {
  EXPECT_EQ("", forward("SB ALL @ WW < X\nT\nbody\n/EX\nSB B @ WW < X\nT\n"));
}

TEST_F(ExportReaderTest, CommandLineLayouts) {
  struct Case { const char* line; const char* from; const char* to_line; };
  const Case cases[] = {
      {"SP USER2 @ HOSTD.REG < USER1", "USER1", "SP USER2 @ HOSTD.REG"},
      {"SP USER2 < USER1 $BID", "USER1", "SP USER2"},  // no route: sender kept
      {"SP  USER2\t@  HOSTD.REG  <  USER1 extra", "USER1", "SP USER2 @ HOSTD.REG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case expects the same BID and time, so the clock must go back first.
    rewind();
    EXPECT_EQ(request("E26537", c.from, c.to_line, "T", "b\n"),
              forward(std::string(c.line) + "\nT\nb\n/EX\n"));
  }
}

TEST_F(ExportReaderTest, TitleIsCutTo78Bytes) {
  for (size_t n : {78, 79, 80, 300}) {
    rewind();
    EXPECT_EQ(request("E26537", "USER1", "SP USER2", std::string(n < 78 ? n : 78, 't'), "b\n"),
              forward("SP USER2 < USER1\n" + std::string(n, 't') + "\nb\n/EX\n"))
        << n;
  }
}

TEST_F(ExportReaderTest, MessageCutOffBeforeItsTitleIsSetAside) {
  EXPECT_EQ("", forward("SP USER2 @ HOSTD < USER1\n"));
  EXPECT_EQ("SP USER2 @ HOSTD < USER1\n", slurp("orvex/gate1.REFUSED"));
  EXPECT_EQ(1, run_.set_aside);
  // Without a terminator the message runs to the end of the file.
  EXPECT_EQ(request("E26537", "USER1", "SP USER2 @ HOSTD", "T", "line\n"),
            forward("SP USER2 @ HOSTD < USER1\nT\nline"));
}

TEST_F(ExportReaderTest, OwnRoutingLineIsRebuiltForEveryMessage) {
  // The first message brings its own HOSTA line, which stays without "#:1", while the HOSTB line
  // goes. The second brings none and must get a fresh one, not the R:9 left over from the first.
  std::string all = forward("SP A @ H < B\nT1\nR:9 @:HOSTA.REG.CTRY #:1 [X]\nR:8 @:HOSTB.REG\n/EX\n"
                            "SP C @ H < D\nT2\n/EX\n");
  EXPECT_NE(std::string::npos, all.find("T1\nR:9 @:HOSTA.REG.CTRY  [X]\n\n"));
  EXPECT_NE(std::string::npos, all.find("T2\nR:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n\n"));
}

// The result is -1, against 0 for a file that was read, and kept does not rise.
TEST_F(ExportReaderTest, MissingFileIsNoError) {
  EXPECT_EQ(-1, read_orv_file(st_, run_, "GATE1", "orvex/none", HDR_OWN));
  EXPECT_EQ(0, run_.kept);
}

TEST_F(ExportReaderTest, AFailedRequestKeepsThatMessageAndTheRest) {
  const std::string first = "SP A @ H < B\nOne\nx\n/EX\n";
  // The second's body is too long to share the first's taking of the import
  // lock, so the first is appended before the second is tried.
  std::string body;
  // 3500 lines of 41 bytes, 143500 in all.
  for (int i = 0; i < 3500; ++i) body += "a line of the second message's long body\n";
  const std::string rest =
      "SP C @ H < D\nTwo\n" + body + "/EX\nSB ALL @ WW < E\nT\n/EX\nSP F @ H < G\nThree\n";
  put_file("orvex/gate1", first + "SB X @ WW < Y\nSkipped\n/EX\n" + rest);
  // The import file turns into a directory once the first request is in.
  static const char* import = nullptr;
  import = st_.mail_in;
  run_.nap = [] {};
  // A lambda without captures is needed here, hence the static import and counter.
  run_.clock = [] {
    static int n = 0;
    if (++n == 3) {
      std::rename("mail.in", "mail.first");
      mkdir(import, 0755);
    }
    return ticking_clock();
  };
  EXPECT_EQ(0, read_orv_file(st_, run_, "GATE1", "orvex/gate1", HDR_OWN));
  // Counts the file held back once, though two private messages remain in it.
  EXPECT_EQ(1, run_.kept);
  // From the failed message on, the text is kept byte for byte, including the later bulletin and
  // the unterminated last message; the bulletin before it is gone.
  EXPECT_EQ(rest, slurp("orvex/gate1"));
  EXPECT_NE(std::string::npos, slurp("mail.first").find("One\nR:"));
  EXPECT_FALSE(exists("orvex/orvkeep.TMP"));
}

TEST_F(ExportReaderTest, FailureAtTheFirstMessageKeepsTheFileAsItWas) {
  mkdir(st_.mail_file, 0755);
  const std::string text = "SB X\nT\n/EX\nSP A @ H < B\nOne\nx\n/EX\n";
  put_file("orvex/gate1", text);
  EXPECT_EQ(0, read_orv_file(st_, run_, "GATE1", "orvex/gate1", HDR_OWN));
  EXPECT_EQ(1, run_.kept);
  // The bulletin ahead of the failed message is not written back.
  EXPECT_EQ("SP A @ H < B\nOne\nx\n/EX\n", slurp("orvex/gate1"));
  EXPECT_FALSE(exists("mail.in"));
}

// The export file the README and the manual page show is the example
// station's, whose run RunTest.ExampleStation compares whole.
TEST(ExportFileSample, TheDocsShowTheExampleStationsExportFile) {
  const std::string gate1 = slurp(ORVEX_EXAMPLES "/station/orvex/gate1");
  EXPECT_NE(std::string::npos, slurp(ORVEX_EXAMPLES "/../README.md").find("```\n" + gate1 + "```\n"));
  EXPECT_NE(std::string::npos, slurp(ORVEX_EXAMPLES "/../man/orvex.1").find(".EX\n" + gate1 + ".EE\n"));
  EXPECT_EQ(0u, gate1.find("SB "));
}
