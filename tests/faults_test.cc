// Real faults met by the real binary: the import file cannot be opened or
// fills up part-way through a request, a work file cannot be created. No
// message may be lost and no partial request may be left in the import file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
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
  // m2 with a body too long for its request to share a taking of the import
  // lock with m1's: m1 is appended before m2 is tried.
  const std::string m2big = "SP U2 @ H < S2\nTwo\n" + std::string(140000, 'b') + "\n/EX\n";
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

// The requests of a clean run's import file, masked, by sender.
std::map<std::string, std::string> by_sender(const std::string& clean) {
  std::map<std::string, std::string> ref;
  for (size_t at = 0, next; at < clean.size(); at = next) {
    next = clean.find("SP REQSAT", at + 1);
    if (next == std::string::npos) next = clean.size();
    ref[sender_of(clean, at)] = masked(clean.substr(at, next - at));
  }
  return ref;
}

// Counts the whole requests of each sender in `in` from byte at on. Returns
// npos when that is all there is, else the byte where something else begins.
size_t whole_requests(const std::string& in, size_t at,
                      const std::map<std::string, std::string>& ref,
                      std::map<std::string, int>& seen) {
  while (at < in.size()) {
    const std::string from = in.compare(at, 10, "SP REQSAT ") == 0 ? sender_of(in, at) : "";
    auto r = ref.find(from);
    if (r == ref.end() || masked(in.substr(at, r->second.size())) != r->second) return at;
    ++seen[from];
    at += r->second.size();
  }
  return std::string::npos;
}

// How many BIDs of the requests in the import file's text in stand on more
// than one message (each sender's is one), counted once per message more: the
// BBS would refuse such a request, and its message would be lost. A message
// sent again under the BID it had is no such case: its copy is refused.
int repeated(const std::string& in) {
  std::map<std::string, std::set<std::string>> n;
  for (size_t at = in.find("SP REQSAT"); at != std::string::npos; at = in.find("SP REQSAT", at + 1)) {
    const size_t dollar = in.find(" $", at), lf = in.find('\n', at);
    if (dollar != std::string::npos && dollar < lf)
      n[in.substr(dollar + 2, lf - dollar - 2)].insert(sender_of(in, at));
  }
  int twice = 0;
  for (const auto& [bid, from] : n) twice += int(from.size()) - 1;
  return twice;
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
  const std::map<std::string, std::string> ref = by_sender(slurp("mail.in"));
  ASSERT_EQ(k.senders.size(), ref.size());

  const char* env = std::getenv("ORVEX_KILLS");
  const int kills = env ? std::atoi(env) : 200;
  int lost = 0, partial = 0, duplicates = 0, torn_seen = 0, cut_short = 0, repeated_bids = 0;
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

    std::map<std::string, int> seen;
    const size_t bad = whole_requests(slurp("mail.in"), 0, ref, seen);
    repeated_bids += repeated(slurp("mail.in"));
    if (bad != std::string::npos) {
      ++partial;
      ADD_FAILURE() << "kill " << i << ": no whole request at byte " << bad;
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
  EXPECT_EQ(0, repeated_bids);
  std::printf("kills %d over a %.1f ms run: %d left work undone, %d a torn append; "
              "messages lost %d, partial requests %d, duplicates %d, BIDs on two messages %d\n",
              kills, whole * 1000, cut_short, torn_seen, lost, partial, duplicates,
              repeated_bids);
}

// One fault per row, each on a fresh station of three messages (one of them
// with a 20 kB body): the faulty run must leave every message appended whole
// or still waiting in its export file; with the fault gone, a normal run must
// then forward them all. A fault this machine cannot make is skipped.
namespace {

// Makes dir read-only for the child alone, by a bind mount of its own.
void read_only(const char* dir) {
  char cwd[4096], path[4200];
  if (!getcwd(cwd, sizeof cwd)) _exit(77);
  std::snprintf(path, sizeof path, "%s/%s", cwd, dir);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(path, path, nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
      chdir(cwd) != 0)  // see the directory through the new mount
    _exit(77);
}

// Import file content from before the run, so that a size limit can fall
// inside a request rather than in the work files.
const std::string earlier = std::string(30000, 'p') + "\n";
// A size limit with room for that, m1's request and m2big's remainder or body
// work file, not for m2big's request.
constexpr long kPastM1 = 150000;
bool earlier_import() {
  put_file("mail.in", earlier);
  return true;
}

bool set_immutable(const char* path, bool on) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

struct fault {
  const char* name;
  bool (*make)();             // in the test, before the run; false: cannot be made here
  void (*in_child)();         // in the run's process
  long fsize_limit;
  void (*undo)();
  int status;                 // of the faulty run
};

bool nothing() { return true; }
void none() {}

const fault faults[] = {
    {"import file read-only", [] { put_file("mail.in", ""); return chmod("mail.in", 0444) == 0; },
     drop_dac, 0, [] { chmod("mail.in", 0644); }, 2},
    {"import file's lock cannot be made",
     [] { return chmod(".", 0555) == 0; }, drop_dac, 0, [] { chmod(".", 0755); }, 2},
    {"import file's lock is a directory", [] { return mkdir("mail.lck", 0755) == 0; }, none, 0,
     [] { rmdir("mail.lck"); }, 2},
    {"import file's directory mounted read-only", nothing, [] { read_only("."); }, 0, none, 2},
    {"import file fills up in the first request", earlier_import, none, 30100, none, 2},
    {"import file fills up in the big request", earlier_import, none, kPastM1, none, 2},
    {"export file unreadable", [] { return chmod("orvex/gate1", 0) == 0; }, drop_dac, 0,
     [] { chmod("orvex/gate1", 0644); }, 2},
    {"export file cannot be deleted", [] { return set_immutable("orvex/gate2", true); }, none, 0,
     [] { set_immutable("orvex/gate2", false); }, 2},
    {"export file's remainder cannot be put in place",
     [] { return earlier_import() && mkdir("orvex/orvkeep.TMP", 0755) == 0; }, none, kPastM1,
     [] { rmdir("orvex/orvkeep.TMP"); }, 2},
    {"export file cannot be replaced by its remainder",
     [] { return earlier_import() && set_immutable("orvex/gate1", true); }, none, kPastM1,
     [] { set_immutable("orvex/gate1", false); }, 2},
    {"export file's lock is a directory", [] { return mkdir("orvex/gate1.lck", 0755) == 0; },
     none, 0, [] { rmdir("orvex/gate1.lck"); }, 2},
    {"work directory read-only", [] { return chmod("orvex", 0555) == 0; }, drop_dac, 0,
     [] { chmod("orvex", 0755); }, 2},
    {"work directory mounted read-only", nothing, [] { read_only("orvex"); }, 0, none, 2},
    {"body work file is a directory", [] { return mkdir("orvex/orvmail.TMP", 0755) == 0; }, none,
     0, [] { rmdir("orvex/orvmail.TMP"); }, 2},
    {"work files fill up", nothing, none, 10000, none, 2},
    {"export files that are a FIFO and a directory",
     [] { return mkfifo("orvex/gate3", 0644) == 0 && mkdir("orvex/gate4", 0755) == 0; }, none, 0,
     [] { std::remove("orvex/gate3"); rmdir("orvex/gate4"); }, 2},
    {"gateway list unreadable", [] { return chmod("orvex.ini", 0) == 0; }, drop_dac, 0,
     [] { chmod("orvex.ini", 0644); }, 2},
    {"configuration unreadable", [] { return chmod("init.srv", 0) == 0; }, drop_dac, 0,
     [] { chmod("init.srv", 0644); }, 1},
};

}  // namespace

TEST_F(FaultTest, NoSingleFailedFileOperationLosesAMessage) {
  // gate3 and gate4 have nothing waiting: a file that is not there.
  put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 on\ngate3 gate3\ngate4 gate4\n");
  auto station = [&] {
    std::remove("mail.in");
    std::filesystem::remove_all("orvex");
    put_file("orvex/gate1", m1 + m2big);
    put_file("orvex/gate2", m3);
  };
  station();
  ASSERT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
  const std::map<std::string, std::string> ref = by_sender(slurp("mail.in"));
  ASSERT_EQ(3u, ref.size());
  // Counts the whole requests of each sender; false at anything else.
  auto requests = [&](std::map<std::string, int>& seen) {
    const std::string in = exists("mail.in") ? slurp("mail.in") : "";
    size_t at = in.compare(0, earlier.size(), earlier) == 0 ? earlier.size() : 0;
    return whole_requests(in, at, ref, seen) == std::string::npos;
  };
  int tried = 0, duplicates = 0;
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    station();
    if (!f.make()) {
      f.undo();
      std::printf("fault not made here: %s\n", f.name);
      continue;
    }
    int status = run_orvex(nullptr, f.fsize_limit, f.in_child, ORVEX_FAST_BIN);
    f.undo();
    if (status == 77) {
      std::printf("fault not made here: %s\n", f.name);
      continue;
    }
    ++tried;
    EXPECT_EQ(f.status, status);
    std::map<std::string, int> seen;
    EXPECT_TRUE(requests(seen));
    const std::string waiting = slurp("orvex/gate1") + slurp("orvex/gate2");
    for (const auto& [from, text] : ref)
      EXPECT_TRUE(seen[from] > 0 || waiting.find("< " + from + "\n") != std::string::npos) << from;

    EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
    seen.clear();
    EXPECT_TRUE(requests(seen));
    int twice = 0;
    for (const auto& [from, text] : ref) {
      EXPECT_LE(1, seen[from]) << from;
      twice += seen[from] > 1 ? seen[from] - 1 : 0;
    }
    if (twice) std::printf("sent twice after \"%s\": %d\n", f.name, twice);
    duplicates += twice;
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
    EXPECT_FALSE(exists("mail.lck"));
  }
  EXPECT_LE(8, tried);  // the faults that need no privilege
  std::printf("faults tried %zu, made and survived %d, duplicates after them %d\n",
              sizeof faults / sizeof faults[0], tried, duplicates);
}

// A file size limit (ulimit -f, LimitFSIZE=) smaller than the request: the
// run is not ended by SIGXFSZ inside its write, but tells the failed write
// like a full disk, once, and keeps the message until the limit is lifted.
TEST_F(FaultTest, AFileSizeLimitIsToldAndTheMessageWaits) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  put_file("orvex/gate1", m1);
  const std::string before = earlier.substr(0, 4000);
  put_file("mail.in", before);
  auto stderr_only = [] {
    const int fd = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, 2) != 2) _exit(77);
  };
  EXPECT_EQ(2, run_orvex(nullptr, 4096, stderr_only, ORVEX_FAST_BIN));
  const std::string err = slurp("err.txt");
  EXPECT_EQ(1, count(err, "\n")) << err;
  EXPECT_NE(std::string::npos, err.find("File too large; kept for the next run\n")) << err;
  EXPECT_EQ(before, slurp("mail.in"));
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ(0, run_orvex(nullptr, 0, stderr_only, ORVEX_FAST_BIN));
  EXPECT_EQ("", slurp("err.txt"));
  EXPECT_EQ(1, count(slurp("mail.in"), "\nOne\n"));
  EXPECT_FALSE(exists("orvex/gate1"));
}

// Hostile or broken input, met by whole runs in this process (so that the
// sanitizer build sees every byte handled): each gives its specified result,
// or a clean refusal, and the import file only ever holds whole requests.
namespace {

std::string garbage(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return s;
}

bool only_whole_requests(const std::string& in) {
  for (size_t at = 0; at < in.size();) {
    if (in.compare(at, 12, "SP REQSAT @ ") != 0) return false;
    size_t end = in.find("\n/EX\n", at);
    if (end == std::string::npos) return false;
    at = end + 5;
  }
  return true;
}

}  // namespace

TEST_F(FaultTest, HostileExportFiles) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  const std::string mb(1 << 20, 'm');
  // status -1: 0 or 2, as the messages the garbage holds fall out.
  struct Case { const char* name; std::string text; int requests; std::string has; int status = 0; };
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"no final line feed", "SP A @ B < C\nT\nlast line", 1, ")\nlast line\n/EX\n"},
      {"CR-only line ends: one command line, cut at its first CR, then the end: set aside",
       "SP A @ B < C\rT\rtext\r/EX\r", 0, "", 2},
      {"CR LF line ends", "SP A @ B < C\r\nT\r\ntext\r\n/EX\r\n", 1, ")\ntext\n/EX\n"},
      {"NUL bytes end a line's text", std::string("SP A @ B < C\nT\0x\nte\0xt\n/EX\n", 27), 1,
       "< C $HOSTAE26537\nT\n"},
      {"a line of a megabyte", "SP A @ B < C\nT\n" + mb + "\n/EX\n", 1,
       std::string(78, 'm') + "\n" + std::string(78, 'm') + "\n"},
      {"a title of a megabyte", "SP A @ B < C\n" + mb + "\ntext\n/EX\n", 1, ""},
      {"an SP line of a megabyte: set aside", "SP " + mb + "\nT\n/EX\n", 0, "", 2},
      {"Ctrl-Z and Ctrl-C", "SP A @ B < C\nT\x1a\ntext\x03more\n/EX\x1a\n", 1, "T\nR:"},
      {"binary garbage", garbage(1 << 20, 1), -1, "", -1},
      {"garbage with SP lines", "SP A @ B < C\n" + garbage(100000, 2) + "\nSP D @ E < F\nT\n" +
                                   garbage(100000, 3), -1, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("mail.in");
    std::remove("mail.in.bid");
    reset_ticking_clock();
    put_file("orvex/gate1", c.text);
    const int status = orvex_run(nullptr, ticking_clock, no_nap);
    if (c.status >= 0)
      EXPECT_EQ(c.status, status);
    else
      EXPECT_TRUE(status == 0 || status == 2) << status;
    const std::string in = exists("mail.in") ? slurp("mail.in") : "";
    EXPECT_TRUE(only_whole_requests(in));
    if (c.requests >= 0) {
      EXPECT_EQ(c.requests, count(in, "SP REQSAT @ "));
    }
    EXPECT_NE(std::string::npos, in.find(c.has));
    EXPECT_FALSE(exists("orvex/gate1"));
  }
}

TEST_F(FaultTest, HostileConfigurationAndGatewayLists) {
  struct Case { const char* name; std::string init, list; int status; };
  const std::string good = init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in");
  const Case cases[] = {
      {"empty configuration", "", "", 1},
      {"garbage configuration", garbage(5000, 4), "", 1},
      {"configuration without line feeds", std::string(100000, 'x'), "", 1},
      {"NUL bytes in the configuration", std::string(300, '\0'), "", 1},
      // One of its lines names "/", the work directory itself: told, status 2.
      {"garbage gateway list", good, garbage(100000, 5), 2},
      // Names no export file: the mail waiting in gate1 is told.
      {"gateway list of long lines", good, std::string(1 << 20, 'g') + "\n" + std::string(300, ' '), 2},
      {"gateway list without a final line feed", good, "ZIPCODE 1\ngate1 gate1", 0},
      {"gateway list CR-only", good, "gate1 gate1 off\rgate2 gate2\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file("init.srv", c.init);
    put_file("orvex.ini", c.list);
    put_file("orvex/gate1", "SP A @ B < C\nT\ntext\n/EX\n");
    std::remove("mail.in");
    EXPECT_EQ(c.status, orvex_run(nullptr, ticking_clock, no_nap));
    EXPECT_TRUE(only_whole_requests(exists("mail.in") ? slurp("mail.in") : ""));
  }
  // A FIFO or a directory where a file is expected does not hold the run up.
  put_file("orvex/gate1", "SP A @ B < C\nT\ntext\n/EX\n");
  std::remove("init.srv");
  ASSERT_EQ(0, mkfifo("init.srv", 0644));
  EXPECT_EQ(1, orvex_run(nullptr, ticking_clock, no_nap));
  std::remove("init.srv");
  put_file("init.srv", good);
  std::remove("orvex.ini");
  ASSERT_EQ(0, mkfifo("orvex.ini", 0644));
  EXPECT_EQ(2, orvex_run(nullptr, ticking_clock, no_nap));  // there, but no list
  std::remove("orvex.ini");
  ASSERT_EQ(0, mkdir("orvex.ini", 0755));
  EXPECT_EQ(2, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ("SP A @ B < C\nT\ntext\n/EX\n", slurp("orvex/gate1"));
}

// Every file operation of one run, failed once and, separately, the process
// killed at it (a write also torn: half written, then killed; and cut short),
// each time on a fresh station of eight messages (one of a 300 KB body) in
// three export files, then a clean run; all of it once more as on a file
// system without hard links. The fault injector (tests/fault_shim.cc) is
// preloaded into the program; it numbers the calls as a run without faults
// makes them.
namespace {

int g_fault_at = 0;
const char* g_fault_mode = "";
bool g_no_links = false;
// What the runs say is not looked at here.
void quiet() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) dup2(fd, 2);
}
void with_fault() {
  quiet();
  if (g_no_links) setenv("ORVEX_NO_LINKS", "1", 1);
  arm_fault_shim(g_fault_at, g_fault_mode, "../calls.log");
}
void clean_without_links() {
  quiet();
  setenv("LD_PRELOAD", ORVEX_FAULT_SHIM, 1);
  setenv("ORVEX_NO_LINKS", "1", 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, lf; at < text.size(); at = lf + 1) {
    lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(at, lf - at));
  }
  return out;
}

}  // namespace

// Files the program writes from their start (the work files and the remainder
// on its way into place) are its own regular files: whatever someone with
// write access to orvex/ plants there is left alone, the run as root writes
// nothing outside the work directory, and the mail waits.
namespace {

void stderr_to_file() {
  int fd = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || dup2(fd, 2) != 2) _exit(77);
}

void as_nobody() {
  stderr_to_file();
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    _exit(77);
}

}  // namespace

// A terminator line of len bytes before its line feed, ended by CR LF when cr.
std::string terminator(size_t len, bool cr) {
  std::string t = "/EX" + std::string(len - 3 - cr, 'x');
  return t + (cr ? "\r\n" : "\n");
}

TEST_F(FaultTest, EveryFileOperationFailedOrKilledOnce) {
  put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 on\ngate3 gate3\n");
  // Long terminator lines after messages, refused messages and a bulletin:
  // the rest of such a line is never read as an entry, and a refused one is
  // set aside whole, once.
  const std::string r1 = "SP U8 @ H < TOOLONG8\nEight\neighth\n" + terminator(300, true);
  const std::string r2 = "SP U9 @ H < TOOLONG9\nNine\nninth\n" + terminator(600, false);
  const std::string r3 = "SP U10 @ H < TOOLONG10\nTen\ntenth\n" + terminator(256, false);
  // A body of more than two output buffers, copied into the import file in
  // writes lined up with the file, its lines mostly taken as they stand, a
  // few cut or quoted.
  std::string long_body;
  for (int l = 0; long_body.size() < 300000; ++l) {
    if (l % 500 == 7)
      long_body += "R:quoted\n";
    else if (l % 500 == 9)
      long_body += std::string(200, 'w') + "\n";
    else
      long_body += "line " + std::to_string(l) + " of the long body\n";
  }
  const std::string gate[3] = {
      "SP U1 @ H < S1\nOne\nR:1 @:HOSTB.REG #:5\nfirst\n" + terminator(300, false) +
          "SB ALL @ WW < X\nbulletin\n" + terminator(600, true) + m2 + m3,
      "SP U4 @ H < S4\nFour\nR:1 @:HOSTB.REG\nR:2 @:HOSTC.REG\nfourth\n" +
          terminator(254, false) + r1 + r2 + "SP U5 @ H < S5\nFive\nfifth\n" +
          terminator(255, false),
      "SP U6 @ H < S6\nSix\nsixth\n" + terminator(256, true) + r3 +
          "SP U7 @ H < S7\nSeven\nR:3 @:HOSTE.REG\nseventh\n" + terminator(600, false) +
          "SP U11 @ H < S11\nEleven\n" + long_body + "/EX\n"};
  // What every run that ends well leaves in the work directory.
  const std::string left = "== gate2.REFUSED\n" + r1 + r2 + "== gate3.REFUSED\n" + r3 +
                           "== orvrun.LCK\n";
  auto station = [&] {  // nothing an earlier scenario left
    for (const auto& e : std::filesystem::directory_iterator("."))
      if (e.path().filename().string().rfind("mail.", 0) == 0) std::filesystem::remove(e.path());
    std::filesystem::remove_all("orvex");
    for (int g = 0; g < 3; ++g) put_file("orvex/gate" + std::to_string(g + 1), gate[g]);
  };
  // Once on this file system, once as on one without hard links.
  for (const bool no_links : {false, true}) {
    SCOPED_TRACE(no_links ? "without hard links" : "with hard links");
    g_no_links = no_links;
    station();
    g_fault_at = 0;
    g_fault_mode = "";
    ASSERT_EQ(2, run_orvex(nullptr, 0, with_fault, ORVEX_FAST_BIN));  // set aside
    ASSERT_EQ(left, tree("orvex"));
    const std::vector<std::string> calls = lines_of(slurp("../calls.log"));
    std::remove("../calls.log");
    const std::map<std::string, std::string> ref = by_sender(slurp("mail.in"));
    ASSERT_EQ(8u, ref.size());
    ASSERT_LT(100u, calls.size());

    int scenarios = 0, lost = 0, partial = 0, stale = 0, duplicates = 0, repeated_bids = 0;
    std::map<std::string, int> twice;  // "<mode> <call>": duplicates after it
    for (size_t i = 0; i < calls.size(); ++i) {
      const bool writes = calls[i].find("write") != std::string::npos;
      for (const char* mode : {"fail", "kill", "torn", "short"}) {
        if (!writes && (mode[0] == 't' || mode[0] == 's')) continue;
        const std::string what = std::string(mode) + " " + calls[i] + " (call " +
                                 std::to_string(i + 1) + ")";
        SCOPED_TRACE(what);
        ++scenarios;
        station();
        g_fault_at = int(i + 1);
        g_fault_mode = mode;
        run_orvex(nullptr, 0, with_fault, ORVEX_FAST_BIN);
        // 2 when it sets aside what the faulty run did not.
        const int again = run_orvex(nullptr, 0, no_links ? clean_without_links : quiet,
                                    ORVEX_FAST_BIN);
        EXPECT_TRUE(again == 0 || again == 2) << again;
        const std::string in = exists("mail.in") ? slurp("mail.in") : "";
        std::map<std::string, int> seen;
        size_t first = in.find("SP REQSAT");
        if (first != 0 && !in.empty()) ++partial;
        for (size_t at = first, next; at != std::string::npos && at < in.size(); at = next) {
          next = in.find("SP REQSAT", at + 1);
          const std::string req = in.substr(at, next == std::string::npos ? next : next - at);
          auto r = ref.find(sender_of(in, at));
          if (r == ref.end() || req.size() < 4 || req.compare(req.size() - 4, 4, "/EX\n") != 0) {
            ++partial;
            ADD_FAILURE() << "a partial request at byte " << at;
          } else if (masked(req) != r->second) {
            ++stale;
            ADD_FAILURE() << "a request not of its message at byte " << at;
          } else {
            ++seen[r->first];
          }
        }
        if (const int r = repeated(in)) {
          repeated_bids += r;
          ADD_FAILURE() << r << " BIDs on two messages";
        }
        for (const auto& [from, text] : ref) {
          if (seen[from] == 0) {
            ++lost;
            ADD_FAILURE() << from << " lost";
          }
          if (seen[from] > 1) {
            duplicates += seen[from] - 1;
            twice[std::string(mode) + " " + calls[i]] += seen[from] - 1;
          }
        }
        EXPECT_EQ(left, tree("orvex"));
        EXPECT_FALSE(exists("mail.lck"));
      }
    }
    EXPECT_EQ(0, lost);
    EXPECT_EQ(0, partial);
    EXPECT_EQ(0, stale);
    // No scenario is known to leave a duplicate (a torn record, for one, would:
    // it is read as no record, so a complete request goes uncounted).
    EXPECT_EQ(0, duplicates);
    EXPECT_EQ(0, repeated_bids);
    std::printf("fault injection%s: %zu calls, %d scenarios; messages lost %d, partial "
                "requests %d, stale requests %d, duplicates %d, BIDs on two messages %d\n",
                no_links ? " without hard links" : "", calls.size(), scenarios, lost, partial,
                stale, duplicates, repeated_bids);
    for (const auto& [what, n] : twice) std::printf("  duplicates after %s: %d\n", what.c_str(), n);
  }
  g_no_links = false;
}

TEST_F(FaultTest, WhatIsPlantedAtAWorkFileIsLeftAlone) {
  const std::string precious = "precious\n";
  struct Case { const char* place; const char* kind; bool told; };
  const Case cases[] = {
      {"orvex/orvmail.TMP", "symlink", true}, {"orvex/orvfh.TMP", "symlink", true},
      {"orvex/orvkeep.TMP", "symlink", true}, {"orvex/orvmail.TMP", "dangling symlink", true},
      {"orvex/orvkeep.TMP", "dangling symlink", true}, {"orvex/orvfh.TMP", "hard link", true},
      {"orvex/orvkeep.TMP", "hard link", true}, {"orvex/orvmail.TMP", "FIFO", true},
      // Only ever deleted, and the locks (their own tests say what is told).
      {"orvex/orvex.TMP", "symlink", false}, {"orvex/gate1.lck", "symlink", false},
      {"orvex/gate1.lck", "dangling symlink", false}, {"mail.lck", "symlink", false},
      {"mail.lck", "dangling symlink", false}, {"orvex/orvrun.LCK", "symlink", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place) + ", " + c.kind);
    for (const char* f : {"mail.in", "mail.lck", "new"}) std::remove(f);
    std::filesystem::remove_all("orvex");
    put_file("victim", precious);
    put_file("orvex/gate1", m1 + m2big);
    put_file("orvex/gate2", m3);
    const std::string kind = c.kind;
    int made = -1;
    const std::string up = std::strchr(c.place, '/') ? "../" : "";
    if (kind == "symlink") made = symlink((up + "victim").c_str(), c.place);
    if (kind == "dangling symlink") made = symlink((up + "new").c_str(), c.place);
    if (kind == "hard link") made = link("victim", c.place);
    if (kind == "FIFO") made = mkfifo(c.place, 0666);
    ASSERT_EQ(0, made);
    earlier_import();
    // Room for m1's request, not for m2's: m2 and what follows it are kept as
    // a remainder written beside gate1.
    EXPECT_EQ(2, run_orvex(nullptr, kPastM1, stderr_to_file, ORVEX_FAST_BIN));
    EXPECT_EQ(precious, slurp("victim"));
    EXPECT_FALSE(exists("new"));
    // The work files' names are removed at the end of the run (which removes
    // a link, never what it leads to); the remainder's place is left as found.
    struct stat sb;
    if (lstat(c.place, &sb) == 0)
      EXPECT_EQ(kind == "FIFO"        ? S_IFIFO
                : kind == "hard link" ? S_IFREG
                                      : S_IFLNK,
                sb.st_mode & S_IFMT);
    else
      EXPECT_EQ(std::string::npos, std::string(c.place).find("keep"));
    const std::string waiting = slurp("orvex/gate1") + slurp("orvex/gate2");
    const std::string in = slurp("mail.in");
    for (const char* from : {"S1", "S2", "S3"})
      EXPECT_TRUE(in.find(std::string("< ") + from + " $") != std::string::npos ||
                  waiting.find(std::string("< ") + from + "\n") != std::string::npos)
          << from;
    if (!c.told) continue;
    // Told, naming the place (in a line about the export file kept, for a
    // work file).
    const std::string err = slurp("err.txt");
    EXPECT_NE(std::string::npos, err.find(c.place)) << err;
    EXPECT_NE(std::string::npos, err.find("not a regular file of orvex's own, so not written"))
        << err;
  }
}

// The BBS's user and root take turns on one station: work files a root run
// left are removed and made anew by the BBS user's run. Where a run as root
// cannot make a remainder of the export file's owner, the export file stays
// whole, its owner and mode, and its progress record counts what went.
TEST_F(FaultTest, RootAndTheBbsUserTakeTurns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string bin = program_copy(ORVEX_FAST_BIN);  // for nobody too
  if (bin.empty()) GTEST_SKIP() << "nobody cannot run a program in the temporary directory";
  put_file("orvex/gate1", m1 + m2big);
  put_file("orvex/gate2", m3);
  ASSERT_EQ(0, chown("orvex/gate1", 65534, 65534));
  ASSERT_EQ(0, chmod("orvex/gate1", 0640));
  earlier_import();
  EXPECT_EQ(2, run_orvex(nullptr, kPastM1, stderr_to_file, bin.c_str()));  // as root: m2 kept
  struct stat sb;
  ASSERT_EQ(0, stat("orvex/gate1", &sb));
  EXPECT_EQ(65534u, sb.st_uid);
  EXPECT_EQ(65534u, sb.st_gid);
  EXPECT_EQ(0640u, sb.st_mode & 07777);
  EXPECT_EQ(m1 + m2big, slurp("orvex/gate1"));
  EXPECT_TRUE(exists("orvex/gate1.ORV"));

  // Work files a killed root run left behind, unreadable to anyone else.
  for (const char* f : {"orvex/orvmail.TMP", "orvex/orvfh.TMP"}) {
    put_file(f, "a root run's text\n");
    ASSERT_EQ(0, chmod(f, 0600));
  }
  // The rest of the station is the BBS user's.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, chown(".", 65534, 65534));
  for (const auto& e : std::filesystem::recursive_directory_iterator("."))
    if (e.path().filename().string().find(".TMP") == std::string::npos) {
      ASSERT_EQ(0, lchown(e.path().c_str(), 65534, 65534)) << e.path();
    }
  EXPECT_EQ(0, run_orvex(nullptr, 0, as_nobody, bin.c_str())) << slurp("err.txt");
  EXPECT_EQ("", slurp("err.txt"));
  const std::string in = slurp("mail.in");
  for (const char* from : {"< S1 $", "< S2 $", "< S3 $"}) EXPECT_EQ(1, count(in, from)) << from;
  EXPECT_FALSE(exists("orvex/gate1"));
  EXPECT_FALSE(exists("orvex/orvmail.TMP"));
}

// An export file the BBS's user cannot delete once it is forwarded (the work
// directory is sticky and the file root's) is cut to nothing instead, so none
// of its messages goes twice; one that can be neither deleted nor cut is not
// forwarded at all.
TEST_F(FaultTest, AnExportFileThatCannotBeDeletedIsNeverSentTwice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string bin = program_copy(ORVEX_FAST_BIN);
  if (bin.empty()) GTEST_SKIP() << "nobody cannot run a program in the temporary directory";
  put_file("orvex/gate1", m1);  // root's, writable to all
  put_file("orvex/gate2", m3);  // root's, read-only to others
  ASSERT_EQ(0, chmod("orvex/gate1", 0666));
  ASSERT_EQ(0, chmod("orvex/gate2", 0644));
  ASSERT_EQ(0, chmod("orvex", 01777));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, chown(".", 65534, 65534));
  ASSERT_EQ(0, chown("init.srv", 65534, 65534));
  ASSERT_EQ(0, chown("orvex.ini", 65534, 65534));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(2, run_orvex(nullptr, 0, as_nobody, bin.c_str()));
    EXPECT_EQ("orvex: orvex/gate2: could be neither deleted nor cut once read; "
              "kept for the next run\n",
              slurp("err.txt"));
    const std::string in = slurp("mail.in");
    EXPECT_EQ(1, count(in, "SP REQSAT"));
    EXPECT_EQ(1, count(in, "< S1 $"));
    EXPECT_EQ("", slurp("orvex/gate1"));
    EXPECT_EQ(m3, slurp("orvex/gate2"));
  }
}

// The order of what reaches the disk, per request, on which the recovery after
// a power loss relies (a kill needs none of it: what a process wrote outlives
// it): the import lock's append record synced before the request's first
// byte is written; the request synced before any record counts it; the
// export file's progress record, which counts it, synced before the import
// lock goes.
TEST_F(FaultTest, EachBatchOfRequestsReachesTheDiskInTheOrderTheRecoveryNeeds) {
  // Two requests under one taking of the import lock, then one alone (another
  // export file).
  put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 off\n");
  put_file("orvex/gate1", m1 + m2);
  put_file("orvex/gate2", m3);
  put_file("mail.in", "");
  void (*logged)() = [] {
    setenv("LD_PRELOAD", ORVEX_FAULT_SHIM, 1);
    setenv("ORVEX_SYNC_LOG", "sync.log", 1);
  };
  ASSERT_EQ(0, run_orvex(nullptr, 0, logged, ORVEX_FAST_BIN));
  ASSERT_EQ(3, count(slurp("mail.in"), "SP REQSAT"));
  // One segment per taking of the import lock, ended by its removal. A lock
  // or record file is written first under a temporary name ("mail.lck.<pid>.TMP",
  // which a descriptor still shows, deleted, once it is linked or renamed into
  // place): it is the same file, named here by the name it takes.
  std::vector<std::vector<std::string>> segments(1);
  std::vector<std::string> all;
  for (std::string l : lines_of(slurp("sync.log"))) {
    if (l.size() > 10 && l.compare(l.size() - 10, 10, " (deleted)") == 0) l.resize(l.size() - 10);
    if (l.size() > 4 && l.compare(l.size() - 4, 4, ".TMP") == 0) {
      size_t i = l.size() - 4;
      while (i > 0 && std::isdigit(static_cast<unsigned char>(l[i - 1]))) --i;
      if (i < l.size() - 4 && i > 0 && l[i - 1] == '.') l.resize(i - 1);
    }
    segments.back().push_back(l);
    all.push_back(l);
    if (l == "unlink mail.lck") segments.emplace_back();
  }
  // Every lock and record file reaches the disk before its name does: what
  // was written to it is synced before it is linked or renamed into place,
  // so that no power loss leaves the name without the record.
  std::map<std::string, int> unsynced;  // files written since their last sync
  for (const std::string& l : all) {
    const std::string call = l.substr(0, l.find(' ')), file = l.substr(l.find(' ') + 1);
    if (call == "write" || call == "pwrite" || call == "pwrite64") ++unsynced[file];
    if (call == "fdatasync" || call == "fsync") unsynced.erase(file);
    if ((call == "link" || call == "rename") && file.size() > 4 &&
        (file.compare(file.size() - 4, 4, ".lck") == 0 ||
         file.compare(file.size() - 4, 4, ".ORV") == 0)) {
      EXPECT_EQ(0u, unsynced.count(file)) << file << " gets its name before its record is synced";
    }
  }
  int batches = 0;
  for (const std::vector<std::string>& e : segments) {
    auto is_write = [](const std::string& l, const char* file) {
      return (l.rfind("write ", 0) == 0 || l.rfind("pwrite", 0) == 0) &&
             l.substr(l.find(' ') + 1) == file;
    };
    auto is_progress = [](const std::string& l) {
      return (l.rfind("write ", 0) == 0 || l.rfind("pwrite", 0) == 0) && l.size() > 4 &&
             l.compare(l.size() - 4, 4, ".ORV") == 0;
    };
    size_t first = e.size(), last = e.size();
    for (size_t i = 0; i < e.size(); ++i)
      if (is_write(e[i], "mail.in")) {
        if (first == e.size()) first = i;
        last = i;
      }
    if (first == e.size()) continue;
    ++batches;
    std::string seen;
    for (const std::string& l : e) seen += "\n  " + l;
    SCOPED_TRACE("batch " + std::to_string(batches) + ":" + seen);
    // Written in one go: the batch fits the output buffer.
    EXPECT_EQ(first, last);
    // The lock's append record is written before the requests, and the
    // progress record naming them synced: the BBS's stale rule may remove
    // the lock, never the progress file.
    size_t record = e.size(), listing = e.size();
    for (size_t i = 0; i < first; ++i) {
      if (is_write(e[i], "mail.lck")) record = i;
      if (is_progress(e[i])) listing = i;
    }
    ASSERT_LT(record, first);
    ASSERT_LT(listing, first) << "no progress record names the requests before they are written";
    EXPECT_NE(e.begin() + long(first),
              std::find(e.begin() + long(listing), e.begin() + long(first),
                        "fdatasync " + e[listing].substr(e[listing].find(' ') + 1)))
        << "the progress record naming the requests is not synced before them";
    const auto synced = std::find(e.begin() + long(last), e.end(), "fdatasync mail.in");
    ASSERT_NE(e.end(), synced) << "the request is not synced";
    for (auto i = e.begin() + long(last); i != synced; ++i)
      EXPECT_FALSE(is_write(*i, "mail.lck") || is_progress(*i))
          << "a record is written before the request is synced: " << *i;
    auto progress = synced;
    while (progress != e.end() && !is_progress(*progress)) ++progress;
    ASSERT_NE(e.end(), progress) << "no progress record counts the request";
    EXPECT_NE(e.end(), std::find(progress, e.end(), "fdatasync " + progress->substr(progress->find(' ') + 1)))
        << "the progress record is not synced before the import lock goes";
  }
  EXPECT_EQ(2, batches);
}

namespace {

// Runs orvex_fast --verbose in the current directory as in_child makes the
// child, its stdout into out. The exit status.
int run_verbose(void (*in_child)(), const char* out) {
  const pid_t pid = fork();
  if (pid == 0) {
    set_fbb(nullptr);
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    if (in_child) in_child();
    execl(ORVEX_FAST_BIN, "orvex", "--verbose", (char*)nullptr);
    _exit(127);
  }
  return exit_status(pid);
}

// The BIDs of the requests in an import file, or of the lines of --verbose
// whose fate is fate.
std::multiset<std::string> bids_in(const std::string& in) {
  std::multiset<std::string> bids;
  for (const std::string& l : lines_of(in))
    if (l.rfind("SP REQSAT @ ", 0) == 0) bids.insert(l.substr(l.rfind('$') + 1));
  return bids;
}
std::multiset<std::string> bids_told(const std::string& told, const std::string& fate) {
  std::multiset<std::string> bids;
  for (const std::string& l : lines_of(told)) {
    const size_t b = l.find(", BID ");
    if (l.find(": " + fate + ": from ") != std::string::npos && b != std::string::npos)
      bids.insert(l.substr(b + 6, l.find(',', b + 6) - b - 6));
  }
  return bids;
}

}  // namespace

// Whatever file operation fails, --verbose tells as sent exactly the requests
// that stay in the import file: a run with the fault, then a run without one,
// between them name every request of the import file once, and every message
// is told once as sent (or set aside), never as sent and then sent again.
TEST_F(FaultTest, VerboseTellsAsSentWhatTheImportFileHolds) {
  const std::string refused = "SP U9 @ H < TOOLONG9\nNine\nninth\n/EX\n";
  auto station = [&] {
    for (const auto& e : std::filesystem::directory_iterator("."))
      if (e.path().filename().string().rfind("mail.", 0) == 0) std::filesystem::remove(e.path());
    std::filesystem::remove_all("orvex");
    put_file("orvex/gate1", m1 + m2big + refused + m3);
    put_file("orvex/gate2", m3 + m1);
  };
  station();
  g_fault_at = 0;
  g_fault_mode = "";
  ASSERT_EQ(2, run_verbose(with_fault, "../told"));  // set aside
  const std::vector<std::string> calls = lines_of(slurp("../calls.log"));
  std::remove("../calls.log");
  ASSERT_EQ(5u, bids_told(slurp("../told"), "sent").size()) << slurp("../told");
  EXPECT_EQ(bids_in(slurp("mail.in")), bids_told(slurp("../told"), "sent"));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("fail " + calls[i] + " (call " + std::to_string(i + 1) + ")");
    station();
    g_fault_at = int(i + 1);
    g_fault_mode = "fail";
    run_verbose(with_fault, "../told1");
    run_verbose(quiet, "../told2");
    const std::string one = slurp("../told1"), two = slurp("../told2");
    std::multiset<std::string> sent = bids_told(one, "sent");
    for (const std::string& b : bids_told(two, "sent")) sent.insert(b);
    EXPECT_EQ(bids_in(slurp("mail.in")), sent) << one << two;
    EXPECT_EQ(5u, sent.size());
    EXPECT_EQ(1, count(one + two, ": set aside in orvex/gate1.REFUSED: from TOOLONG9 "));
    EXPECT_EQ(0, count(one + two, ": sent again: "));
  }
}
