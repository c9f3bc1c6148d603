// Real faults met by the real binary: the import file cannot be opened or
// fills up part-way through a request, a work file cannot be created. No
// message may be lost and no partial request may be left in the import file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// Kills at many instants spread over a run, each followed by a normal run:
// every message must then be in the import file, as whole requests only. The
// program's test build counts its clock and never sleeps, so a run with a
// request of a megabyte takes milliseconds and a kill can land mid-append.
namespace {

struct kill_station {
  std::string gate[3];
  std::vector<std::string> senders;
};

kill_station make_kill_station() {
  kill_station k;
  const char* names = "ABCDEFGHIJKL";
  for (int i = 0; i < 12; ++i) {
    std::string from = std::string("USER") + names[i];
    k.senders.push_back(from);
    std::string body = i == 5 ? "" : "text of " + from + "\n";
    for (int l = 0; i == 5 && l < 5000; ++l) body += std::string(199, char('a' + l % 26)) + "\n";
    k.gate[i % 3] += "SP TO @ HOSTD.REG < " + from + "\nTitle\nR:1 @:HOSTB.REG #:5\n" +
                     "R:1 @:HOSTC.REG\n" + body + "/EX\n";
    if (i % 4 == 0) k.gate[i % 3] += "SB ALL @ WW < X\nbulletin\n/EX\n";
  }
  return k;
}

void put_kill_station(const kill_station& k) {
  std::remove("mail.in");
  std::filesystem::remove_all("orvex");
  for (int g = 0; g < 3; ++g) put_file("orvex/gate" + std::to_string(g + 1), k.gate[g]);
}

// The request's text with BID and clock figures masked, so that requests of
// different runs compare.
std::string masked(std::string r) {
  size_t bid = r.find(" $HOSTA");
  if (bid != std::string::npos) r.replace(bid + 7, 6, "XXXXXX");
  for (char& c : r)
    if (c >= '0' && c <= '9') c = '0';
  return r;
}

std::string sender_of(const std::string& in, size_t at) {
  size_t lt = in.find(" < ", at), end = in.find(" $", at);
  if (lt == std::string::npos || end == std::string::npos || end < lt) return "";
  return in.substr(lt + 3, end - lt - 3);
}

double seconds_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

TEST_F(FaultTest, KilledAtAnyInstantNothingIsLostOrTorn) {
  put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 on\ngate3 gate3\n");
  const kill_station k = make_kill_station();
  put_kill_station(k);
  double t0 = seconds_now();
  ASSERT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
  const double whole = seconds_now() - t0;
  std::map<std::string, std::string> ref;  // sender -> masked request
  const std::string clean = slurp("mail.in");
  for (size_t at = 0, next; at < clean.size(); at = next) {
    next = clean.find("SP REQSAT", at + 1);
    if (next == std::string::npos) next = clean.size();
    ref[sender_of(clean, at)] = masked(clean.substr(at, next - at));
  }
  ASSERT_EQ(k.senders.size(), ref.size());

  const char* env = std::getenv("ORVEX_KILLS");
  const int kills = env ? std::atoi(env) : 200;
  int lost = 0, partial = 0, duplicates = 0, torn_seen = 0, cut_short = 0;
  for (int i = 0; i < kills; ++i) {
    put_kill_station(k);
    pid_t pid = start_orvex(ORVEX_FAST_BIN);
    double delay = whole * 1.2 * i / kills;
    struct timespec d = {time_t(delay), long((delay - double(time_t(delay))) * 1e9)};
    nanosleep(&d, nullptr);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string left = exists("mail.in") ? slurp("mail.in") : "";
    if (!left.empty() && left.compare(left.size() - 4, 4, "/EX\n") != 0) ++torn_seen;
    if (tree("orvex").find("== gate") != std::string::npos) ++cut_short;
    ASSERT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN)) << "kill " << i;

    const std::string in = slurp("mail.in");
    std::map<std::string, int> seen;
    for (size_t at = 0; at < in.size();) {
      const std::string from = in.compare(at, 10, "SP REQSAT ") == 0 ? sender_of(in, at) : "";
      auto r = ref.find(from);
      if (r == ref.end() || masked(in.substr(at, r->second.size())) != r->second) {
        ++partial;
        ADD_FAILURE() << "kill " << i << ": no whole request at byte " << at;
        break;
      }
      ++seen[from];
      at += r->second.size();
    }
    for (const std::string& from : k.senders) {
      if (seen[from] == 0) ++lost;
      if (seen[from] > 1) duplicates += seen[from] - 1;
    }
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex")) << "kill " << i;
    EXPECT_FALSE(exists("mail.lck"));
    EXPECT_FALSE(exists("mail.lck.TMP"));
  }
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, partial);
  std::printf("kills %d over a %.1f ms run: %d left work undone, %d a torn append; "
              "messages lost %d, partial requests %d, duplicates %d\n",
              kills, whole * 1000, cut_short, torn_seen, lost, partial, duplicates);
}
