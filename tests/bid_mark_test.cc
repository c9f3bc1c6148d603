#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bid_mark.h"
#include "orvex.h"
#include "test_util.h"

namespace fs = std::filesystem;

TEST(BidMark, OnlyAWholeLineOfTwoNumbersIsAMark) {
  struct Case { const char* text; bool ok; time_t value, at; };
  const Case cases[] = {
      {"1709335800 1709335740\n", true, 1709335800, 1709335740},
      {"0 0\n", true, 0, 0},
      {"", false, 0, 0},
      {"1709335800 1709335740", false, 0, 0},  // torn before its line feed
      {"17093", false, 0, 0},
      {"1709335800\n", false, 0, 0},
      {"1709335800  1709335740\n", false, 0, 0},
      {" 1709335800 1709335740\n", false, 0, 0},
      {"1709335800 1709335740\n\n", false, 0, 0},
      {"1709335800 17093357x0\n", false, 0, 0},
      {"-5 1\n", false, 0, 0},
      {"99999999999999 1\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bid_mark m;
    m.value = 7;
    EXPECT_EQ(c.ok, parse_mark(c.text, std::strlen(c.text), m));
    if (c.ok) {
      EXPECT_EQ(c.value, m.value);
      EXPECT_EQ(c.at, m.at);
      char text[48];
      EXPECT_EQ(int(std::strlen(c.text)), format_mark(text, m));
      EXPECT_STREQ(c.text, text);
    } else {
      EXPECT_EQ(7, m.value);  // left as it was
    }
  }
}

namespace {

class BidMarkFileTest : public TempDirTest {};

}  // namespace

TEST_F(BidMarkFileTest, WrittenWholeInPlaceAndReadBack) {
  char path[96];
  ASSERT_TRUE(mark_path(path, "mail.in"));
  EXPECT_STREQ("mail.in.bid", path);
  EXPECT_FALSE(mark_path(path, std::string(90, 'm').c_str()));
  bid_mark m;
  EXPECT_EQ(MARK_NONE, read_mark("mail.in.bid", "mail.in", m));
  put_file("mail.in", "");
  chmod("mail.in", 0640);
  m.value = 1709335861;
  m.at = 1709335800;
  ASSERT_TRUE(write_mark("mail.in.bid", "mail.in", m));
  EXPECT_EQ("1709335861 1709335800\n", slurp("mail.in.bid"));
  EXPECT_FALSE(exists("mail.in.bid.new"));
  struct stat sb;
  ASSERT_EQ(0, stat("mail.in.bid", &sb));
  EXPECT_EQ(0640u, sb.st_mode & 07777);  // the import file's mode
  chmod("mail.in", 0266);  // readable by its owner, or by anyone, never written but by it
  ASSERT_TRUE(write_mark("mail.in.bid", "mail.in", m));
  ASSERT_EQ(0, stat("mail.in.bid", &sb));
  EXPECT_EQ(0644u, sb.st_mode & 07777);
  bid_mark back;
  EXPECT_EQ(MARK_FOUND, read_mark("mail.in.bid", "mail.in", back));
  EXPECT_EQ(m.value, back.value);
  EXPECT_EQ(m.at, back.at);
  // What is no mark to believe is replaced by the next one written; a
  // directory in its place is not.
  ASSERT_EQ(0, unlink("mail.in.bid"));
  ASSERT_EQ(0, symlink("mail.in", "mail.in.bid"));
  EXPECT_EQ(MARK_VOID, read_mark("mail.in.bid", "mail.in", back));
  ASSERT_TRUE(write_mark("mail.in.bid", "mail.in", m));
  EXPECT_EQ("", slurp("mail.in"));  // not written through the symlink
  EXPECT_EQ(MARK_FOUND, read_mark("mail.in.bid", "mail.in", back));
  ASSERT_EQ(0, link("mail.in.bid", "other"));
  EXPECT_EQ(MARK_VOID, read_mark("mail.in.bid", "mail.in", back));
  ASSERT_EQ(0, unlink("mail.in.bid"));
  ASSERT_EQ(0, mkdir("mail.in.bid", 0755));
  EXPECT_EQ(MARK_VOID, read_mark("mail.in.bid", "mail.in", back));
  EXPECT_FALSE(write_mark("mail.in.bid", "mail.in", m));
  EXPECT_FALSE(exists("mail.in.bid.new"));
}

// A mark is the account's that made it, never given away; in a directory its
// group may write it takes the import file's group and read permissions, so
// that another account of the group can read it and replace it; theirs is
// believed by root.
TEST_F(BidMarkFileTest, AMarkInAGroupsDirectoryIsReadByTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(0, chown(dir_.c_str(), 0, 65534));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0770));
  put_file("mail.in", "");
  ASSERT_EQ(0, chown("mail.in", 65534, 65534));
  ASSERT_EQ(0, chmod("mail.in", 0640));
  bid_mark m;
  m.value = 1709335861;
  m.at = 1709335800;
  ASSERT_TRUE(write_mark("mail.in.bid", "mail.in", m));
  struct stat sb;
  ASSERT_EQ(0, stat("mail.in.bid", &sb));
  EXPECT_EQ(0u, sb.st_uid);
  EXPECT_EQ(65534u, sb.st_gid);
  EXPECT_EQ(0640u, sb.st_mode & 07777);
  const pid_t pid = fork();
  if (pid == 0) {
    become_nobody();
    bid_mark back;
    _exit(read_mark("mail.in.bid", "mail.in", back) == MARK_FOUND &&
                  back.value == m.value && write_mark("mail.in.bid", "mail.in", back)
              ? 0
              : 1);
  }
  EXPECT_EQ(0, exit_status(pid));
  bid_mark back;
  EXPECT_EQ(MARK_FOUND, read_mark("mail.in.bid", "mail.in", back));
}

// Whole runs on a clock that moves only when the run waits for it, as the
// real one does for a run that takes no time. Every wait is checked to be
// made without the import lock held.
namespace {

time_t g_clock = 0;
int g_naps = 0, g_naps_locked = 0;
std::vector<int> g_bids_at_nap;  // requests in mail.in at each wait

time_t step_clock() { return g_clock; }
void step_nap() {
  ++g_clock;
  ++g_naps;
  if (exists("mail.lck")) ++g_naps_locked;
  g_bids_at_nap.push_back(exists("mail.in") ? int(slurp("mail.in").size()) : 0);
}

constexpr time_t kStart = 1709335800;  // 2024-03-01 23:30:00 UTC

class MarkRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "gate1 gate1 off\n");
    g_clock = kStart;
  }
  // n private messages waiting for gate1, from senders tag0, tag1...
  static void waiting(int n, const std::string& tag = "S", const std::string& dir = "orvex") {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += "SP U @ H < " + tag + std::to_string(i) + "\nT\ntext\n/EX\n";
    put_file(dir + "/gate1", text);
  }
  // One run; records, for each BID it makes, the clock when it was made.
  int run(const char* fbb = nullptr) {
    g_naps = g_naps_locked = 0;
    g_bids_at_nap.clear();
    const size_t before = exists(import_) ? slurp(import_).size() : 0;
    const time_t start = g_clock;
    const int status = orvex_run(fbb, step_clock, step_nap);
    EXPECT_EQ(0, g_naps_locked) << "waited under the import lock";
    const std::string in = slurp(import_);
    for (size_t at = in.find("SP REQSAT", before); at != std::string::npos;
         at = in.find("SP REQSAT", at + 1)) {
      time_t clock = start;
      for (int bytes : g_bids_at_nap) clock += size_t(bytes) <= at;
      const size_t dollar = in.find(" $HOSTA", at);
      bids_.push_back(std::stoul(in.substr(dollar + 7, 6), nullptr, 16));
      clocks_.push_back(clock);
    }
    return status;
  }
  // No BID twice; none ahead of the clock by more than lead, given in
  // seconds per BID (0: the default 60).
  void check(int lead = 60) {
    EXPECT_EQ(bids_.size(), std::set<time_t>(bids_.begin(), bids_.end()).size())
        << "a BID repeated";
    for (size_t i = 0; i < bids_.size(); ++i)
      EXPECT_LE(bids_[i], (clocks_[i] + lead) & 0xFFFFFF) << "BID " << i << " too far ahead";
  }
  const std::string import_ = "mail.in";
  std::vector<time_t> bids_, clocks_;
};

}  // namespace

TEST_F(MarkRunTest, ABacklogGoesOutAtOnceUpToAMinuteAheadThenOneASecond) {
  put_mark_behind();
  waiting(120);
  EXPECT_EQ(0, run());
  ASSERT_EQ(120u, bids_.size());
  // 61 at once (the clock's second and the 60 after it), then one a second.
  EXPECT_EQ(59, g_naps);
  for (size_t i = 0; i < bids_.size(); ++i)
    EXPECT_EQ((kStart + time_t(i)) & 0xFFFFFF, bids_[i]) << i;
  check();
  bid_mark m;
  ASSERT_EQ(MARK_FOUND, read_mark("mail.in.bid", "mail.in", m));
  EXPECT_EQ(kStart + 119, m.value);  // durable, at least the last BID used
  // The mark already far ahead: the next run goes at one a second from it.
  waiting(3, "T");
  EXPECT_EQ(0, run());
  EXPECT_EQ(3, g_naps);
  check();
}

TEST_F(MarkRunTest, ClockSteppedBackOrStandingStillRepeatsNoBid) {
  // Once with the mark behind the clock, once with no mark at all.
  for (const bool mark : {true, false}) {
    SCOPED_TRACE(mark ? "a mark behind the clock" : "no mark");
    fs::remove("mail.in");
    fs::remove("mail.in.bid");
    if (mark) put_mark_behind();
    bids_.clear();
    clocks_.clear();
    g_clock = kStart;
    waiting(5);
    EXPECT_EQ(0, run());
    EXPECT_EQ(mark ? 0 : 5, g_naps);  // no mark: one a second, as if 60 ahead
    const int first = mark ? 60 : 61;
    // The same clock reading again.
    g_clock = kStart;
    waiting(5, "A");
    EXPECT_EQ(0, run());
    EXPECT_LE(g_naps, 5);
    // The clock stepped back an hour: no wait for it to catch up, one BID a
    // second from the mark at most, as every BID once waited.
    g_clock = kStart - 3600;
    waiting(5, "B");
    EXPECT_EQ(0, run());
    EXPECT_LE(g_naps, 5);
    ASSERT_EQ(15u, bids_.size());
    for (size_t i = 1; i < bids_.size(); ++i) EXPECT_LT(bids_[i - 1], bids_[i]) << i;
    check(3600 + first + 15);
    // Only the first run, whose clock was not stepped back, is held to the lead.
    for (size_t i = 0; i < 5; ++i) EXPECT_LE(bids_[i], (clocks_[i] + first) & 0xFFFFFF);
  }
}

TEST_F(MarkRunTest, TwoConfigurationsWithOneCallAndOneImportFileShareTheMark) {
  put_file("a/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in", "a/"));
  put_file("b/init.srv", init_srv("HOSTA.REG", "ELSEWHERE", "mail.in", "b/"));
  put_file("a/orvex.ini", "gate1 gate1 off\n");
  put_file("b/orvex.ini", "gate1 gate1 on\n");
  put_mark_behind();
  waiting(4, "A", "a/orvex");
  waiting(4, "B", "b/orvex");
  EXPECT_EQ(0, run("a/"));
  g_clock = kStart;  // at the same clock reading
  EXPECT_EQ(0, run("b/"));
  ASSERT_EQ(8u, bids_.size());
  check();
  EXPECT_FALSE(exists("a/mail.in.bid"));
}

// A mark that is gone or is no mark to believe between two runs at the same
// clock reading: the second run takes none of the first run's BIDs.
TEST_F(MarkRunTest, AMarkDamagedBetweenRunsRepeatsNoBid) {
  struct Case {
    const char* name;
    void (*damage)();
    bool as_root;  // needs root to make
  };
  const Case cases[] = {
      {"deleted", [] { fs::remove("mail.in.bid"); }, false},
      {"emptied", [] { put_file("mail.in.bid", ""); }, false},
      {"torn", [] { put_file("mail.in.bid", "17093"); }, false},
      {"garbled", [] { put_file("mail.in.bid", "hello\n"); }, false},
      {"another user's, far behind", [] {
         put_file("mail.in.bid", "1 1\n");
         if (chown("mail.in.bid", 65534, 65534) != 0) std::remove("mail.in.bid");
       }, true},
      {"a symlink to a mark far behind", [] {
         put_file("old", "1 1\n");
         fs::remove("mail.in.bid");
         fs::create_symlink("old", "mail.in.bid");
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && geteuid() != 0) continue;  // needs root to make
    fs::remove("mail.in");
    bids_.clear();
    clocks_.clear();
    put_mark_behind();
    g_clock = kStart;
    waiting(3);
    EXPECT_EQ(0, run());
    c.damage();
    g_clock = kStart;
    waiting(3, "A");
    EXPECT_EQ(0, run());
    EXPECT_EQ(3, g_naps);  // taken as 60 ahead: one a second
    ASSERT_EQ(6u, bids_.size());
    check(61);
    bid_mark m;
    EXPECT_EQ(MARK_FOUND, read_mark("mail.in.bid", "mail.in", m));  // made anew, ours
  }
}

// No mark at all, and it is removed again between two runs whose clock reads
// the same (or less): the second run starts past the BIDs the first left in
// the import file, which no mark covers any more.
TEST_F(MarkRunTest, WithNoMarkToBelieveTheImportFilesBidsAreNotMadeAgain) {
  for (const time_t back : {0, 30, 90}) {
    SCOPED_TRACE("second run's clock back " + std::to_string(back) + " s");
    fs::remove("mail.in");
    fs::remove("mail.in.bid");
    bids_.clear();
    clocks_.clear();
    g_clock = kStart;
    waiting(3);
    EXPECT_EQ(0, run());
    fs::remove("mail.in.bid");
    g_clock = kStart - back;
    waiting(3, "A");
    EXPECT_EQ(0, run());
    ASSERT_EQ(6u, bids_.size());
    for (size_t i = 1; i < bids_.size(); ++i) EXPECT_LT(bids_[i - 1], bids_[i]) << i;
  }
}

namespace {

void unreadable_child() {
  if (geteuid() == 0) drop_dac();
  const int fd = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || dup2(fd, 2) != 2) _exit(77);
}

}  // namespace

TEST_F(MarkRunTest, AMarkThatCannotBeReadOrWrittenKeepsTheMail) {
  const std::string mail = "SP U @ H < S0\nT\ntext\n/EX\n";
  put_file("mail.in", "earlier\n/EX\n");
  put_file("orvex/gate1", mail);
  put_mark_behind();
  ASSERT_EQ(0, chmod("mail.in.bid", 0));
  const int status = run_orvex(nullptr, 0, unreadable_child, ORVEX_FAST_BIN);
  if (status == 77) GTEST_SKIP() << "cannot drop the powers to read any file";
  EXPECT_EQ(2, status);
  EXPECT_EQ("orvex: orvex/gate1: the BID mark mail.in.bid cannot be read: Permission "
            "denied; kept for the next run\n",
            slurp("err.txt"));
  EXPECT_EQ("earlier\n/EX\n", slurp("mail.in"));
  EXPECT_EQ(mail, slurp("orvex/gate1"));
  // A directory in its place cannot be replaced.
  fs::remove("mail.in.bid");
  ASSERT_EQ(0, mkdir("mail.in.bid", 0755));
  EXPECT_EQ(2, run_orvex(nullptr, 0, unreadable_child, ORVEX_FAST_BIN));
  EXPECT_EQ("orvex: orvex/gate1: the BID mark mail.in.bid cannot be written: Is a "
            "directory; kept for the next run\n",
            slurp("err.txt"));
  EXPECT_EQ("earlier\n/EX\n", slurp("mail.in"));
  EXPECT_EQ(mail, slurp("orvex/gate1"));
}
