#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex.h"
#include "test_util.h"

namespace {

class GatewaysTest : public StationTest {
 protected:
  // One private message with two foreign routing lines for each export file.
  void message_in(const std::string& name) {
    put_file("orvex/" + name, "SP USER2 @ HOSTD.REG < USER1\nT\n"
                              "R:1 @:HOSTB.REG\nR:2 @:HOSTC.REG\nbody\n/EX\n");
  }
  // For every request: "CALL mode", where mode is what its routing block and
  // Path line show: own, all or origin.
  std::vector<std::string> requests() {
    std::vector<std::string> got;
    std::string all = slurp("mail.in");
    size_t at = 0;
    while ((at = all.find("SP REQSAT @ ", at)) != std::string::npos) {
      size_t end = all.find("/EX\n", at);
      std::string req = all.substr(at, end - at);
      std::string call = req.substr(12, req.find(' ', 12) - 12);
      const char* mode = req.find("R:2 @:HOSTC.REG\n\nSP") == std::string::npos ? "own"
                         : req.find("R:1") != std::string::npos                ? "all"
                                                                                : "origin";
      got.push_back(call + " " + mode);
      at = end;
    }
    return got;
  }
};

}  // namespace

TEST_F(GatewaysTest, LinesInOrderWithModesCaseAndComments) {
  for (const char* name : {"g1", "g2", "g3", "g4", "g5", "zipcode", "g7"}) message_in(name);
  put_file("orvex.ini",
           "# comment\n"
           "g1 G1 off\n"
           "  gate2 G2 ON  # remark\n"
           "gate3 g3 on\n"
           "GATE4 G4\n"
           "gate5 g5 maybe extra tokens\n"
           "\n"
           "zipcode zipcode off\n"  // a gateway line, but the BBS refuses ZIPCODE as a route
           " ZIPCODE 12345\n"       // indented: a gateway line naming a missing file
           "gate7\tG7\tOFF\r\n");
  ASSERT_EQ(0, read_orvate(st_, run_));
  EXPECT_EQ((std::vector<std::string>{"G1 own", "GATE2 all", "GATE3 all", "GATE4 origin",
                                      "GATE5 origin", "GATE7 own"}),
            requests());
  EXPECT_STREQ("", run_.zip_code);
  EXPECT_EQ(1, run_.kept);
  // Every other export file consumed, the work files gone.
  EXPECT_EQ("== zipcode\nSP USER2 @ HOSTD.REG < USER1\nT\nR:1 @:HOSTB.REG\nR:2 @:HOSTC.REG\nbody\n/EX\n",
            tree("orvex"));
}

TEST_F(GatewaysTest, ZipCodeAppliesToTheLinesAfterIt) {
  for (const char* name : {"a", "b", "c"}) message_in(name);
  put_file("orvex.ini",
           "a A off\n"
           "ZIPCODE 12345 x\n"
           "b B off\n"
           "ZIPCODEXYZ 678\n"  // the keyword is a prefix
           "ZIPCODE\n"         // no second token: the value stays
           "ZIPCODE " + std::string(40, '9') + "\n"  // too long: refused
           "c C off\n");
  ASSERT_EQ(0, read_orvate(st_, run_));
  std::string all = slurp("mail.in");
  EXPECT_NE(std::string::npos, all.find("$HOSTAE26537\nT\nR:240301/2330Z @:HOSTA.REG.CTRY [TOWN]\n"));
  EXPECT_NE(std::string::npos, all.find("\nR:240301/2330Z @:HOSTA.REG.CTRY [TOWN] Z:12345\n"));
  EXPECT_NE(std::string::npos, all.find("\nR:240301/2330Z @:HOSTA.REG.CTRY [TOWN] Z:678\n"));
  EXPECT_STREQ("678", run_.zip_code);
}

TEST_F(GatewaysTest, LinesThatNameNoExportFile) {
  message_in("keep");
  put_file("orvex/orvex.TMP", "temp\n");
  const std::string long_name(76, 'k');  // "orvex/" + 76 > 79
  message_in(long_name.substr(0, 70));
  put_file("orvex.ini",
           "   \n"          // blanks only: all tokens empty
           "GATE1\n"        // no file name
           "GATE1 # x\n"
           "G " + long_name + " off\n" +
           std::string(80, 'C') + " keep off\n"      // call too long
           "G keep " + std::string(80, 'W') + "\n" +  // switch word too long
           "#" + std::string(300, 'c') + "\n");       // remainder: a missing file
  ASSERT_EQ(0, read_orvate(st_, run_));
  EXPECT_FALSE(exists("mail.in"));
  EXPECT_TRUE(exists("orvex/keep"));
  EXPECT_TRUE(exists("orvex/" + long_name.substr(0, 70)));
  EXPECT_FALSE(exists("orvex/orvex.TMP"));  // the temp file is removed
  EXPECT_TRUE(exists("orvex"));
}

TEST_F(GatewaysTest, SameExportFileTwice) {
  message_in("g1");
  put_file("orvex.ini", "A g1 off\nB G1 off\n");
  ASSERT_EQ(0, read_orvate(st_, run_));
  EXPECT_EQ(std::vector<std::string>{"A own"}, requests());
}

TEST_F(GatewaysTest, MissingListLeavesWorkFiles) {
  put_file(st_.mail_file, "left\n");
  EXPECT_EQ(-1, read_orvate(st_, run_));
  EXPECT_TRUE(exists(st_.mail_file));
}
