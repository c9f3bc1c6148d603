/*
 * Checks the two functions that read routing lines: get_sthost, which picks the host's call out of
 * a line, and rm_msgno, which copies a line without its message numbers. Tables cover the edge
 * cases, and a file of real routing lines is compared with results kept in a second file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "orvex.h"

// The result is the length of the call, 3 to 6 characters, for a line whose first "@" leads to one
// ended by a "."; it is -1 for an "R:" line without such a call, and 0 for a line that does not
// begin with "R:".
TEST(GetSthost, Lines) {
  struct Case { const char* line; int result; const char* host; };
  const Case cases[] = {
      {"R:240301/2200Z @:HOSTB.REG.CTRY [BTOWN]", 5, "HOSTB"},
      {"R:240301/2200Z @HOSTB.REG.CTRY", 5, "HOSTB"},  // ":" after "@" is optional
      {"R:240301/2200Z 1234@HOSTB.REG", 5, "HOSTB"},
      {"R:x @:ABC.REG", 3, "ABC"},          {"R:x @:ABCDEF.REG", 6, "ABCDEF"},
      {"R:x @:AB.REG", -1, "-"},            {"R:x @:ABCDEFG.REG", -1, "-"},
      {"R:x @:HOST-B.REG", -1, "-"},        {"R:x @:HOSTB [BTOWN]", -1, "-"},  // no "."
      {"R:x @:H_S#B.REG", 5, "H_S#B"},      {"R:x @::HOSTB.REG", -1, "-"},
      {"R:x @:hostb.reg", 5, "hostb"},      // case is kept
      {"R:x @:ONE.REG @:TWO.REG", 3, "ONE"},
      {"R:x no at sign", -1, "-"},          {"R:", -1, "-"},
      {"R:x @:.REG", -1, "-"},              {"R:x @:HOS\xc3.REG", -1, "-"},
      {"r:x @:HOSTB.REG", 0, "-"},          {"", 0, "-"},
      {"R x @:HOSTB.REG", 0, "-"},          {" R:x @:HOSTB.REG", 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Six characters and the terminator, the longest call accepted.
    char host[7] = "-";  // must stay untouched unless a call is found
    EXPECT_EQ(c.result, get_sthost(host, c.line));
    EXPECT_STREQ(c.host, host);
  }
}

TEST(GetSthost, RealRoutingLines) {
  // The expected results were checked by hand line by line: four lines are
  // refused (three hosts without ".", one with a CP437 byte).
  std::ifstream lines(ORVEX_TEST_DATA "/rlines.txt"), hosts(ORVEX_TEST_DATA "/rlines.hosts");
  std::string line;
  int n = 0, refused = 0;
  while (std::getline(lines, line)) {
    // Each routing line has one pair in the hosts file, the result and the call, with "-" where
    // none is found.
    int result;
    std::string host;
    ASSERT_TRUE(hosts >> result >> host);
    char got[7] = "-";
    char buf[256] = "";
    // copy adds no terminator; the zeroed buffer supplies it after at most 255 characters.
    line.copy(buf, 255);
    SCOPED_TRACE(line);
    EXPECT_EQ(result, get_sthost(got, buf));
    EXPECT_EQ(host, got);
    refused += result < 0;
    ++n;
  }
  // The count also catches a data file that did not open, since the loop would then check nothing
  // and pass.
  EXPECT_EQ(82, n);
  EXPECT_EQ(4, refused);
}

// Only "#:" and the digits right after it go. The spaces on either side stay, which leaves two in
// a row, and "#1", "$:12" and "#NRW" are untouched. Pairs that follow each other are all removed:
// "#:1#:2#:3x" leaves "x".
TEST(RmMsgno, DropsMessageNumbersOnly) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"R:240301/2200Z @:HOSTB.REG #:42 [BTOWN]", "R:240301/2200Z @:HOSTB.REG  [BTOWN]"},
      {"R:x @:HOSTB.REG #:", "R:x @:HOSTB.REG "},           // pair at the end
      {"R:x #:12AB rest", "R:x AB rest"},                    // letters stay
      {"R:x @:H.#NRW.DEU #1 $:12_X", "R:x @:H.#NRW.DEU #1 $:12_X"},
      {"#:1#:2#:3x", "x"},
      {"R:x ##:5", "R:x #"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[256];
    rm_msgno(out, c.in);
    EXPECT_STREQ(c.out, out);
  }
}
