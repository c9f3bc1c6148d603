// The lines a run tells the operator: their one form, escaping, and the
// failure noted deep in the chain that is told once, by whoever keeps the mail.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "report.h"
#include "test_util.h"

namespace {

class ReportTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    rep_.fd = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, rep_.fd);
  }
  void TearDown() override {
    close(rep_.fd);
    TempDirTest::TearDown();
  }
  std::string told() { return slurp("err"); }
  report rep_;
};

TEST_F(ReportTest, OneFormWithTheSystemsTextAndTheFate) {
  tell(rep_, "mail.in", "does not open", EACCES, FATE_KEPT);
  tell(rep_, "init.srv", "counted line 14: no import path", 0, FATE_UNTOUCHED);
  tell_set_aside(rep_, "orvex/gate1", "a sender the BBS refuses",
                 "orvex/gate1.REFUSED");
  EXPECT_EQ(
      "orvex: mail.in: does not open: Permission denied; kept for the next run\n"
      "orvex: init.srv: counted line 14: no import path; nothing was touched\n"
      "orvex: orvex/gate1: a sender the BBS refuses; set aside in "
      "orvex/gate1.REFUSED\n",
      told());
  EXPECT_EQ(3, rep_.told);
}

TEST_F(ReportTest, BytesOutsidePrintableAsciiAreShownAsHex) {
  tell(rep_, "orvex/g\xe4te\n", "title \"\x1b[2J\x7f\" ~", 0, FATE_KEPT);
  EXPECT_EQ("orvex: orvex/g\\xE4te\\x0A: title \"\\x1B[2J\\x7F\" ~; kept for the next run\n",
            told());
  // Never more than fits, never a cut escape.
  char out[8];
  EXPECT_EQ(7u, shown(out, sizeof out, "ab\x01zz"));
  EXPECT_STREQ("ab\\x01z", out);
  EXPECT_EQ(4u, shown(out, sizeof out, "abcd\x01"));
  EXPECT_STREQ("abcd", out);
  EXPECT_EQ(7u, shown(out, sizeof out, "abcdefghij"));
  EXPECT_EQ(0u, shown(out, 0, "x"));
}

TEST_F(ReportTest, AnOverlongLineStillEndsInALineFeed) {
  const std::string name(3000, 'n');
  tell(rep_, name.c_str(), "x", 0, FATE_KEPT);
  const std::string line = told();
  EXPECT_EQ('\n', line.back());
  EXPECT_EQ(1, int(std::count(line.begin(), line.end(), '\n')));
}

TEST_F(ReportTest, TheFirstFailureNotedIsToldOnceAboutTheFileKept) {
  note(rep_, ENOSPC, "the work file %s cannot be written", "orvex/orvmail.TMP");
  note(rep_, EBADF, "a failure that followed it");
  tell_noted(rep_, "orvex/gate1", "unused", 0, FATE_KEPT);
  // Nothing noted: the caller's own words.
  tell_noted(rep_, "orvex/gate2", "cannot be read to its end", EIO, FATE_KEPT);
  note(rep_, 0, "forgotten");
  forget(rep_);
  tell_noted(rep_, "orvex/gate3", "fallback", 0, FATE_AGAIN);
  EXPECT_EQ(
      "orvex: orvex/gate1: the work file orvex/orvmail.TMP cannot be written: "
      "No space left on device; kept for the next run\n"
      "orvex: orvex/gate2: cannot be read to its end: Input/output error; kept "
      "for the next run\n"
      "orvex: orvex/gate3: fallback; will be sent again\n",
      told());
}

TEST_F(ReportTest, NowhereToTellStillCounts) {
  report quiet;
  tell(quiet, "f", "w", 0, FATE_KEPT);
  EXPECT_EQ(1, quiet.told);
}

}  // namespace
