#include <gtest/gtest.h>

#include "orvex.h"
#include "test_util.h"

namespace {
class RunTest : public TempDirTest {};
}  // namespace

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
  EXPECT_EQ(509, run.cpulocaltime);
  set_tz(nullptr);
}

TEST_F(RunTest, NoConfigurationExitsOneAndChangesNothing) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  put_file("orvex/gate1", "SP A @ B < C\nT\nx\n/EX\n");
  const std::string before = tree();
  EXPECT_EQ(1, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ(1, run_orvex());
  EXPECT_EQ(before, tree());
}

TEST_F(RunTest, ConfigurationRefusedExitsOne) {
  put_file("init.srv", init_srv("HOSTA.REG", "TOWN", "*mail.in"));
  EXPECT_EQ(1, run_orvex());
}

TEST_F(RunTest, NoGatewayListExitsZero) {
  put_file("init.srv", init_srv("HOSTA.REG", "TOWN", "mail.in"));
  put_file("orvex/orvfh.TMP", "left\n");
  EXPECT_EQ(0, run_orvex());
  EXPECT_TRUE(exists("orvex/orvfh.TMP"));  // not even the work files go
}
