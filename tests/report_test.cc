// The lines a run tells the operator: their one form, escaping, and the
// failure noted deep in the chain that is told once, by whoever keeps the mail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "report.h"
#include "test_util.h"

namespace {

// Fixture whose report writes to a file, err, in the test's own directory, so told() can read back
// the exact bytes an operator would have seen.
class ReportTest : public TempDirTest {
 protected:
  // The base class goes first because err is a relative name; TearDown runs the other way round
  // and closes the descriptor before the base cleans up.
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

// A line is built as "orvex: ", the name, what went wrong, the system's text for the error number,
// then "; " and the fate. An error number of 0 leaves the system's text out altogether, as the
// init.srv line shows. Setting aside has its own call because its fate names the place the file
// went to.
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

// Each byte outside 0x20 to 0x7E becomes a backslash, an x and two capital hex digits, so the line
// feed in the name cannot split the report in two and the escape sequence cannot reach a terminal.
// The quotes and the tilde (0x7E) are printable and pass unchanged, while 0x7F just above them
// does not.
TEST_F(ReportTest, BytesOutsidePrintableAsciiAreShownAsHex) {
  tell(rep_, "orvex/g\xe4te\n", "title \"\x1b[2J\x7f\" ~", 0, FATE_KEPT);
  EXPECT_EQ("orvex: orvex/g\\xE4te\\x0A: title \"\\x1B[2J\\x7F\" ~; kept for the next run\n",
            told());
  // Never more than fits, never a cut escape.
  char out[8];
  // Eight bytes hold seven characters and the terminator: "ab" takes two, the escape four, the
  // first z the seventh, and the second z is dropped.
  EXPECT_EQ(7u, shown(out, sizeof out, "ab\x01zz"));
  EXPECT_STREQ("ab\\x01z", out);
  // After "abcd" three places are left, too few for a four-character escape, so it is left out
  // whole and the result is 4.
  EXPECT_EQ(4u, shown(out, sizeof out, "abcd\x01"));
  EXPECT_STREQ("abcd", out);
  EXPECT_EQ(7u, shown(out, sizeof out, "abcdefghij"));
  // With a size of 0 there is no room even for a terminator, and the length returned is 0.
  EXPECT_EQ(0u, shown(out, 0, "x"));
}

// The name alone is 3000 characters. However the text is shortened, the line feed has to survive
// as the last byte, and as the only one, or the next report would run on in the same line.
TEST_F(ReportTest, AnOverlongLineStillEndsInALineFeed) {
  const std::string name(3000, 'n');
  tell(rep_, name.c_str(), "x", 0, FATE_KEPT);
  const std::string line = told();
  EXPECT_EQ('\n', line.back());
  EXPECT_EQ(1, int(std::count(line.begin(), line.end(), '\n')));
}

// The first note wins: ENOSPC is the cause and EBADF only its consequence, so the second is
// dropped. tell_noted then prefers the noted words and error number to its own arguments, which is
// why "unused" does not appear. Telling also clears the note, so gate2 gets the caller's words and
// EIO.
TEST_F(ReportTest, TheFirstFailureNotedIsToldOnceAboutTheFileKept) {
  note(rep_, ENOSPC, "the work file %s cannot be written", "orvex/orvmail.TMP");
  note(rep_, EBADF, "a failure that followed it");
  tell_noted(rep_, "orvex/gate1", "unused", 0, FATE_KEPT);
  // Nothing noted: the caller's own words.
  tell_noted(rep_, "orvex/gate2", "cannot be read to its end", EIO, FATE_KEPT);
  note(rep_, 0, "forgotten");
  // Forgetting drops a note without telling it, so gate3 falls back to the caller's text.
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

// Where the lines go to the journal (JOURNAL_STREAM names that file or pipe)
// each begins with its priority; anywhere else they are as they always were.
TEST_F(ReportTest, LinesToTheJournalCarryTheirPriority) {
  int pipe_fd[2];
  ASSERT_EQ(0, pipe(pipe_fd));
  // Builds the form JOURNAL_STREAM uses, device and inode in decimal with a colon between, for
  // whatever the descriptor refers to.
  auto stream_of = [](int fd) {
    struct stat sb;
    EXPECT_EQ(0, fstat(fd, &sb));
    return std::to_string(sb.st_dev) + ":" + std::to_string(sb.st_ino);
  };
  const std::string file = stream_of(rep_.fd), pipe = stream_of(pipe_fd[1]);
  // Two near misses: the right inode on device 0, and the right text with one more digit.
  // Comparing the inode alone, or only the beginning of the value, would wrongly accept one of
  // them.
  const std::string other = "0:" + file.substr(file.find(':') + 1), longer = file + "0";
  const char* old = getenv("JOURNAL_STREAM");
  // The value is copied because setenv may overwrite or move the text getenv points to; afterwards
  // old serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  const std::string lines =
      "orvex: mail.in: does not open: Permission denied; kept for the next run\n"
      "orvex: init.srv: no import path; nothing was touched\n"
      "orvex: orvex/gate1: a sender the BBS refuses; set aside in orvex/gate1.REFUSED\n"
      "orvex: orvex/gate2: the remainder's place is taken; will be sent again\n";
  // Failures carry priority 3, a message set aside only 4; the text behind the prefix is the same
  // as in lines.
  const std::string prefixed =
      "<3>orvex: mail.in: does not open: Permission denied; kept for the next run\n"
      "<3>orvex: init.srv: no import path; nothing was touched\n"
      "<4>orvex: orvex/gate1: a sender the BBS refuses; set aside in orvex/gate1.REFUSED\n"
      "<3>orvex: orvex/gate2: the remainder's place is taken; will be sent again\n";
  // told is a reference and js a borrowed pointer, so the strings they refer to must outlive the
  // table.
  struct Case { const char* js; bool to_pipe; const std::string& told; };
  const Case cases[] = {
      {nullptr, false, lines},         {file.c_str(), false, prefixed},
      {pipe.c_str(), true, prefixed},  {pipe.c_str(), false, lines},  // another file
      {other.c_str(), false, lines},   {longer.c_str(), false, lines},
      {"", false, lines},              {":", false, lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.js ? c.js : "unset");
    if (c.js)
      setenv("JOURNAL_STREAM", c.js, 1);
    else
      unsetenv("JOURNAL_STREAM");
    report rep;
    // Truncating keeps the inode, so the identity taken from rep_.fd still names this file in
    // every round.
    rep.fd = c.to_pipe ? pipe_fd[1] : open("err", O_WRONLY | O_TRUNC);
    // Set after open, which could change errno itself. EACCES goes in as an argument, so EIO must
    // still be there after tell has looked at the stream and written.
    errno = EIO;
    tell(rep, "mail.in", "does not open", EACCES, FATE_KEPT);
    EXPECT_EQ(EIO, errno);  // the caller's, untouched
    tell(rep, "init.srv", "no import path", 0, FATE_UNTOUCHED);
    tell_set_aside(rep, "orvex/gate1", "a sender the BBS refuses", "orvex/gate1.REFUSED");
    tell(rep, "orvex/gate2", "the remainder's place is taken", 0, FATE_AGAIN);
    std::string got;
    if (c.to_pipe) {
      char buf[1024];
      // One read is enough: the four lines are already in the pipe and together are far shorter
      // than the buffer.
      const ssize_t n = read(pipe_fd[0], buf, sizeof buf);
      got.assign(buf, n > 0 ? size_t(n) : 0);
    } else {
      close(rep.fd);
      got = told();
    }
    EXPECT_EQ(c.told, got);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the last
  // case's value.
  if (old)
    setenv("JOURNAL_STREAM", saved.c_str(), 1);
  else
    unsetenv("JOURNAL_STREAM");
  close(pipe_fd[0]);
  close(pipe_fd[1]);
}

// The count of what was told must not depend on there being a descriptor to write to, so a report
// left at its defaults still goes up to 1.
TEST_F(ReportTest, NowhereToTellStillCounts) {
  report quiet;
  tell(quiet, "f", "w", 0, FATE_KEPT);
  EXPECT_EQ(1, quiet.told);
}

}  // namespace
