// Real faults met by the real binary: the import file cannot be opened or
// fills up part-way through a request, a work file cannot be created. No
// message may be lost and no partial request may be left in the import file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_util.h"

namespace {

class FaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 on\n");
  }
  const std::string m1 = "SP U1 @ H < S1\nOne\nR:1 @:HOSTB.REG #:5\nfirst\n/EX\n";
  const std::string m2 = "SP U2 @ H < S2\nTwo\n" + std::string(20000, 'b') + "\n/EX\n";
  const std::string m3 = "SP U3 @ H < S3\nThree\nthird\n/EX\n";
};

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace

TEST_F(FaultTest, ImportFileThatCannotBeOpenedKeepsEveryMessage) {
  put_file("orvex/gate1", m1 + m2);
  put_file("orvex/gate2", m3);
  for (const char* import : {"mail.in", "/dev/full"}) {
    SCOPED_TRACE(import);
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", import));
    mkdir("mail.in", 0755);
    EXPECT_EQ(2, run_orvex());
    EXPECT_EQ(m1 + m2, slurp("orvex/gate1"));
    EXPECT_EQ(m3, slurp("orvex/gate2"));
    EXPECT_FALSE(exists("orvex/orvmail.TMP"));
  }
}

TEST_F(FaultTest, ImportFileFillingUpMidRequestIsCutBackAndTheRestKept) {
  const std::string before(60000, 'p');
  put_file("mail.in", before + "\n");
  put_file("orvex/gate1", m1 + m2 + m3);
  // Room for the first request, not for the second's 20 kB body.
  EXPECT_EQ(2, run_orvex(nullptr, 70000));
  std::string in = slurp("mail.in");
  EXPECT_EQ(1, count(in, "SP REQSAT"));
  EXPECT_EQ(before.size() + 1, in.find("SP REQSAT @ GATE1 < S1"));
  EXPECT_EQ("/EX\n", in.substr(in.size() - 4));  // no torn request
  EXPECT_EQ(m2 + m3, slurp("orvex/gate1"));

  EXPECT_EQ(0, run_orvex());  // the next run forwards the rest, once
  in = slurp("mail.in");
  EXPECT_EQ(3, count(in, "SP REQSAT"));
  EXPECT_EQ(1, count(in, "< S2 $"));
  EXPECT_FALSE(exists("orvex/gate1"));
}

TEST_F(FaultTest, WorkFileThatCannotBeCreatedKeepsTheMessage) {
  put_file("orvex/gate1", m1);
  put_file("orvex/gate2", m3);
  mkdir("orvex/orvfh.TMP", 0755);
  EXPECT_EQ(2, run_orvex());
  EXPECT_FALSE(exists("mail.in"));
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ(m3, slurp("orvex/gate2"));
}

TEST_F(FaultTest, WorkFileFillingUpKeepsTheMessage) {
  put_file("orvex/gate1", m2 + m1);
  EXPECT_EQ(2, run_orvex(nullptr, 10000));  // the 20 kB body cannot be filed
  EXPECT_FALSE(exists("mail.in"));
  EXPECT_EQ(m2 + m1, slurp("orvex/gate1"));
}
