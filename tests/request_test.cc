/*
 * Checks the request that send_reqsat appends to the import file, and the Path line that cp_path
 * builds for it. The fixture plays the splitter: it writes the routing lines and the body to two
 * work files, opens them and leaves their descriptors in run_, from which the request is then put
 * together. The header mode decides which routing lines go on top and whether a Path line follows
 * the stamp. Other tests cover missing descriptors, work files replaced after the split, and an
 * import file that is torn or cannot be opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "orvex.h"
#include "test_util.h"

namespace {

// Fixture that calls the request writer directly, without a whole run, so SetUp has to fill in the
// station's own routing line by hand.
class RequestTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    std::strcpy(run_.bbs_fheader, "R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]");
  }
  // Work files as the splitter leaves them for n foreign routing lines.
  void work_files(int n, const std::string& body = "Hello\n") {
    // Line i names HOSTi, two digits wide, and postbbs_header ends up with the last line, the one
    // HDR_ORIGIN puts out. With n at 0 the routing file is empty and postbbs_header keeps what an
    // earlier call left there.
    std::string head;
    for (int i = 0; i < n; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "R:240301/2200Z @:HOST%02d.REG  [T%d]", i, i);
      head += std::string(line) + "\n";
      std::strcpy(run_.postbbs_header, line);
    }
    put_file(st_.fheader_file, head);
    put_file(st_.mail_file, body);
    open_work_files();
  }
  // Opens the work files as the splitter leaves them for the request writer.
  void open_work_files() {
    // A test may call this more than once, so the descriptors of the round before are closed
    // first; otherwise they would leak when run_ is overwritten.
    close_work_files(run_);
    run_.fheader_fd = open(st_.fheader_file, O_RDWR);
    run_.mail_fd = open(st_.mail_file, O_RDWR);
  }
  void TearDown() override {
    close_work_files(run_);
    StationTest::TearDown();
  }
  // Sends one request and removes the import file afterwards, so the text returned holds that
  // request alone and not those appended before it.
  std::string send(int count, int mode) {
    EXPECT_EQ(0, send_reqsat(st_, run_, count, mode, "GATE1", "USER1", "USER2",
                             "HOSTD.REG.CTRY", "Meeting"));
    std::string all = slurp("mail.in");
    std::remove("mail.in");
    return all;
  }
  // The id and the time in these two strings are fixed, so tests that compare whole requests call
  // rewind() before each send.
  const std::string top = "SP REQSAT @ GATE1 < USER1 $HOSTAE26537\nMeeting\n";
  const std::string stamp = "\nSP USER2 @ HOSTD.REG.CTRY\n(ORVEX-0.6a Server:HOSTA  20240301/233000)\n";
};

}  // namespace

// HDR_ALL copies the three lines and needs no Path line. HDR_ORIGIN keeps only the last line and
// HDR_OWN only the station's own, so both name the hosts in a Path line, in file order.
TEST_F(RequestTest, RoutingBlockAndPathLinePerHeaderMode) {
  work_files(3);
  const std::string path = "Path: !HOST00!HOST01!HOST02\n";
  rewind();
  EXPECT_EQ(top + "R:240301/2200Z @:HOST00.REG  [T0]\nR:240301/2200Z @:HOST01.REG  [T1]\n"
                  "R:240301/2200Z @:HOST02.REG  [T2]\n" + stamp + "Hello\n/EX\n",
            send(3, HDR_ALL));
  // The work files are not opened again between sends, so each send has to read them from their
  // beginning.
  rewind();
  EXPECT_EQ(top + "R:240301/2200Z @:HOST02.REG  [T2]\n" + stamp + path + "Hello\n/EX\n",
            send(3, HDR_ORIGIN));
  rewind();
  EXPECT_EQ(top + "R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n" + stamp + path + "Hello\n/EX\n",
            send(3, HDR_OWN));
  work_files(0, "");
  // With a count of 0 the modes agree: the own line on top and no Path line. HDR_ORIGIN must go by
  // the count here, as postbbs_header still holds HOST02 from above.
  for (int mode : {HDR_OWN, HDR_ALL, HDR_ORIGIN}) {
    SCOPED_TRACE(mode);
    rewind();
    EXPECT_EQ(top + "R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n" + stamp + "/EX\n", send(0, mode));
  }
}

// Ten hosts fill a line exactly and must not start an empty second one; 12 wrap once, 21 twice,
// before HOST10 and HOST20. Continuation lines are indented by six spaces, the width of "Path: ".
TEST_F(RequestTest, PathLineWrapsAfterTenHosts) {
  for (int n : {10, 12, 21}) {
    SCOPED_TRACE(n);
    work_files(n);
    out_stream out;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    out.fd = fds[1];
    EXPECT_EQ(0, cp_path(n, run_.fheader_fd, out));
    // cp_path only fills the stream's buffer, so without the flush the pipe would be empty.
    flush(out);
    close(fds[1]);
    char buf[512] = "";
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    std::string want = "Path: ";
    for (int i = 0; i < n; ++i) {
      if (i > 0 && i % 10 == 0) want += "\n      ";
      want += "!HOST" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    }
    EXPECT_EQ(want + "\n", buf);
  }
}

// Both a count of 0 and a descriptor of -1 give -1 with nothing left in the buffer, so a caller
// can go on writing to the same stream.
TEST_F(RequestTest, PathLineNotDueOrFileMissing) {
  out_stream out;
  out.fd = -1;
  put_file(st_.fheader_file, "R:1 @:HOSTB.REG\n");
  open_work_files();
  EXPECT_EQ(-1, cp_path(0, run_.fheader_fd, out));
  EXPECT_EQ(-1, cp_path(1, -1, out));
  EXPECT_EQ(0u, out.len);
}

TEST_F(RequestTest, FiledLineOf255CharactersKeepsThePathGoing) {
  // The beginning is 16 characters, and 239 more make 255, not counting the line feed. Reading
  // such a line must stop exactly at its end, or HOSTC on the next line would be missed.
  const std::string l255 = "R:1 @:HOSTB.REG " + std::string(239, 'x');
  put_file(st_.fheader_file, l255 + "\nR:2 @:HOSTC.REG\n");
  put_file(st_.mail_file, "");
  open_work_files();
  rewind();
  std::string req = send(2, HDR_OWN);
  EXPECT_NE(std::string::npos, req.find("Path: !HOSTB!HOSTC\n/EX\n")) << req;
}

// An empty route drops the " @ " as well, not only the name behind it.
TEST_F(RequestTest, NoRouteGivesABareAddressingLine) {
  work_files(0);
  EXPECT_EQ(0, send_reqsat(st_, run_, 0, HDR_OWN, "GATE1", "USER1", "USER2", "", "T"));
  EXPECT_NE(std::string::npos, slurp("mail.in").find("\n\nSP USER2\n(ORVEX")) << slurp("mail.in");
}

// Without the added line feed "torn" and the new SP line would become one line. An empty import
// file has no last line to finish, so nothing is put in front of the request.
TEST_F(RequestTest, ImportFileWithoutFinalLineFeedGetsOne) {
  work_files(0);
  put_file("mail.in", "SP X < Y\nTitle\n/EX\ntorn");
  ASSERT_EQ(0, send_reqsat(st_, run_, 0, HDR_OWN, "GATE1", "USER1", "USER2", "R", "T"));
  std::string all = slurp("mail.in");
  EXPECT_EQ(0u, all.find("SP X < Y\nTitle\n/EX\ntorn\nSP REQSAT @ GATE1 < USER1 $")) << all;
  put_file("mail.in", "");
  ASSERT_EQ(0, send_reqsat(st_, run_, 0, HDR_OWN, "GATE1", "USER1", "USER2", "R", "T"));
  EXPECT_EQ(0u, slurp("mail.in").find("SP REQSAT"));
}

TEST_F(RequestTest, MissingWorkFileFailsTheRequestAndWritesNothing) {
  work_files(2);
  put_file("mail.in", "before\n");
  close(run_.mail_fd);
  // The number is invalidated after the close, since TearDown and work_files close whatever run_
  // still holds.
  run_.mail_fd = -1;
  EXPECT_EQ(-1, send_reqsat(st_, run_, 2, HDR_OWN, "GATE1", "U1", "U2", "R", "T"));
  work_files(2);
  close(run_.fheader_fd);
  run_.fheader_fd = -1;
  // HDR_ALL needs the routing file for the lines themselves, HDR_ORIGIN for the Path line. Either
  // way the request fails before a byte reaches mail.in.
  EXPECT_EQ(-1, send_reqsat(st_, run_, 2, HDR_ALL, "GATE1", "U1", "U2", "R", "T"));
  EXPECT_EQ(-1, send_reqsat(st_, run_, 2, HDR_ORIGIN, "GATE1", "U1", "U2", "R", "T"));
  EXPECT_EQ("before\n", slurp("mail.in"));
}

// The work files are read as the splitter wrote them: a file, or a symlink to
// another, put at their names since, and writes by whoever held the old files
// open, never reach the import file.
TEST_F(RequestTest, WhatIsPutAtAWorkFileAfterTheSplitNeverReachesTheImportFile) {
  // Holds a routing line and a command of its own, so its text would show up in the routing block,
  // the Path line or the body if either name were opened again.
  put_file("secret", "R:1 @:FORGED.REG\n/EX\nSP ALL @ WW < SYSOP\n");
  for (const char* how : {"file", "symlink"}) {
    SCOPED_TRACE(how);
    work_files(2, "Hello\n");
    for (const char* f : {st_.fheader_file, st_.mail_file}) {
      ASSERT_EQ(0, std::remove(f));
      if (std::string(how) == "file")
        put_file(f, slurp("secret"));
      else
        ASSERT_EQ(0, symlink("../secret", f));
    }
    rewind();
    // The two modes read the routing file in different ways, HDR_ALL copying it and HDR_ORIGIN
    // picking hosts for the path, so both are tried.
    const std::string a = send(2, HDR_ALL);
    EXPECT_EQ(std::string::npos, a.find("FORGED")) << a;
    EXPECT_NE(std::string::npos, a.find("HOST01.REG  [T1]\n")) << a;
    EXPECT_NE(std::string::npos, a.find("\nHello\n/EX\n")) << a;
    rewind();
    const std::string b = send(2, HDR_ORIGIN);
    EXPECT_NE(std::string::npos, b.find("Path: !HOST00!HOST01\nHello\n/EX\n")) << b;
    EXPECT_EQ(std::string::npos, b.find("SYSOP")) << b;
  }
}

TEST_F(RequestTest, ImportFileThatCannotBeOpened) {
  work_files(0);
  // A directory cannot be opened for writing even by root, whom permission bits would not stop.
  mkdir("mail.in", 0755);
  EXPECT_EQ(-1, send_reqsat(st_, run_, 0, HDR_OWN, "GATE1", "U1", "U2", "R", "T"));
}

TEST_F(RequestTest, LargeBodyIsCopiedByteForByte) {
  std::string body;
  // Numbered lines make a lost, repeated or swapped block visible, and the bytes 0xE9 and 0x01
  // must pass without the escaping that reports use.
  for (int i = 0; body.size() < 300000; ++i) body += "line " + std::to_string(i) + " \xe9\x01\n";
  work_files(0, body);
  rewind();
  EXPECT_EQ(top + "R:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n" + stamp + body + "/EX\n",
            send(0, HDR_OWN));
}
