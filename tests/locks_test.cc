// The BBS's lock files and the run lock, met by whole runs: locks held by
// another process (fresh or stale), and a second run started while the first
// holds the work directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "locks.h"
#include "operator.h"
#include "orvex.h"
#include "options.h"
#include "test_util.h"
#include "lock_fixture.h"

TEST(LockPath, LastSuffixOfTheNameBecomesLck) {
  struct Case { const char* path; bool ok; const char* lock; };
  const Case cases[] = {
      {"/var/bbs/mail.in", true, "/var/bbs/mail.lck"},
      {"mail.in", true, "mail.lck"},
      {"orvex/gate1", true, "orvex/gate1.lck"},        // no suffix: added
      {"bbs.d/orvex/gate1", true, "bbs.d/orvex/gate1.lck"},  // a dot in a directory is no suffix
      {"orvex/a.b.c", true, "orvex/a.b.lck"},          // only the last suffix
      {"orvex/gate.lck", false, ""},                   // would be the file itself
      {"", true, ".lck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char lock[96] = "";
    EXPECT_EQ(c.ok, lock_path(lock, c.path));
    if (c.ok) {
      EXPECT_STREQ(c.lock, lock);
    }
  }
  char lock[96];
  EXPECT_FALSE(lock_path(lock, std::string(92, 'x').c_str()));  // does not fit
}

TEST_F(LockTest, ImportFileLockedByTheBbsKeepsEveryMessage) {
  put_file("orvex/gate1", m1 + m2);
  put_file("orvex/gate2", m3);
  put_file("mail.lck", "");  // the BBS's, fresh
  EXPECT_EQ(2, run());
  EXPECT_GE(g_naps, 29);  // waited its minute, a second at a time, once a run
  EXPECT_LE(g_naps, 60);
  EXPECT_FALSE(exists("mail.in"));
  EXPECT_EQ(m1 + m2, slurp("orvex/gate1"));
  EXPECT_EQ(m3, slurp("orvex/gate2"));
  EXPECT_TRUE(exists("mail.lck"));  // not ours to remove
}

TEST_F(LockTest, StaleLocksAreRemoved) {
  put_file("orvex/gate1", m1);
  put_file("mail.lck", "");
  put_file("orvex/gate1.lck", "");
  set_age("mail.lck", 1709335800 - 3601);  // an hour and a second before the run
  set_age("orvex/gate1.lck", 1709335800 - 3601);
  EXPECT_EQ(0, run());
  EXPECT_EQ(0, g_naps);
  EXPECT_EQ(1, count(slurp("mail.in"), "SP REQSAT"));
  EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
  EXPECT_FALSE(exists("mail.lck"));
}

// An export file of the gateway list that sits at a lock's name is mail: the
// stale sweep never removes it, small or large, whoever's lock it would be; an
// export file whose lock it is is kept back with it, and the run says why.
TEST_F(LockTest, AnExportFileAtALocksNameIsNeverRemoved) {
  struct Case { const char* name; const char* import; const char* list; std::string lck;
                const char* says; };
  const std::string big = m2 + std::string(2000, 'x') + "\n";
  const Case cases[] = {
      {"a.in and a.lck, small", "mail.in", "gate1 a.in off\ngate2 a.lck off\n", m2,
       "orvex: orvex/a.in: its lock's name is another export file of the gateway list; "
       "kept for the next run\n"},
      {"a.lck listed first, large", "mail.in", "gate2 a.lck off\ngate1 a.in off\n", big,
       "orvex: orvex/a.in: its lock's name is another export file of the gateway list; "
       "kept for the next run\n"},
      {"the import file's lock", "orvex/a.in", "gate2 a.lck off\ngate3 gate3 off\n", m2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_ticking_clock();
    std::filesystem::remove_all("orvex");
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", c.import));
    put_file("orvex.ini", c.list);
    put_file("orvex/a.in", m1);
    put_file("orvex/gate3", m3);
    put_file("orvex/a.lck", c.lck);
    set_age("orvex/a.lck", 1709335800 - 7200);
    const std::string err = dir_ + ".err";
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(2, orvex_run(nullptr, ticking_clock, counting_nap, fd));
    close(fd);
    if (c.says[0]) {
      EXPECT_NE(std::string::npos, slurp(err).find(c.says)) << slurp(err);
    }
    EXPECT_EQ(c.lck, slurp("orvex/a.lck"));
    out_stream out;
    out.fd = open(err.c_str(), O_WRONLY | O_TRUNC);
    orvex_check(nullptr, out);
    flush(out);
    close(out.fd);
    EXPECT_EQ(c.import[0] == 'm', slurp(err).find("its lock orvex/a.lck is another export file "
                                                  "of the list: a run keeps both back\n") !=
                                      std::string::npos);
    if (c.import[0] == 'm') {
      EXPECT_EQ(m1, slurp("orvex/a.in"));  // kept back with it
      EXPECT_FALSE(exists("mail.in"));
    } else {
      EXPECT_EQ(m3, slurp("orvex/gate3"));  // the import file's lock cannot be had
    }
    std::remove(err.c_str());
  }
}

TEST_F(LockTest, ExportFileLockedByTheBbsIsLeftAlone) {
  put_file("orvex/gate1", m1);
  put_file("orvex/gate2", m2);
  put_file("orvex/gate1.lck", "4711\n");  // the BBS is writing gate1
  EXPECT_EQ(0, run());                    // no failure: gate1 waits for the next run
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ("4711\n", slurp("orvex/gate1.lck"));
  EXPECT_EQ(1, count(slurp("mail.in"), "< S2 $"));
  EXPECT_FALSE(exists("orvex/gate2"));
}

namespace {

// A second process playing the BBS taking in its import file: it makes the
// lock file lock as the BBS does and holds it until the run's third wait.
pid_t g_holder = -1;
int g_held[2] = {-1, -1}, g_go[2] = {-1, -1};
void hold_as_bbs(const char* lock) {
  ASSERT_EQ(0, pipe(g_held));
  ASSERT_EQ(0, pipe(g_go));
  g_holder = fork();
  if (g_holder == 0) {
    int fd = open(lock, O_WRONLY | O_CREAT | O_EXCL, 0644);
    char c;
    if (fd < 0 || write(g_held[1], "x", 1) != 1 || read(g_go[0], &c, 1) != 1) _exit(1);
    unlink(lock);
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(g_held[0], &c, 1));  // it holds the lock now
}
void let_go_at_the_third_nap() {
  if (++g_naps != 3) return;
  (void)!write(g_go[1], "x", 1);
  waitpid(g_holder, nullptr, 0);
  for (int* fd : {&g_held[0], &g_held[1], &g_go[0], &g_go[1]}) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

TEST_F(LockTest, WaitsWhileASecondProcessHoldsTheImportFile) {
  put_file("orvex/gate1", m1);
  hold_as_bbs("mail.lck");
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, let_go_at_the_third_nap));
  EXPECT_EQ(3, g_naps);
  EXPECT_EQ(1, count(slurp("mail.in"), "SP REQSAT"));
  EXPECT_FALSE(exists("mail.lck"));
}

// An import file the configuration names through a symlink, which the BBS's
// keyword file names by its real path: the BBS locks it there, and so does
// the run, besides the configuration's own name; its BID mark is beside the
// real file, shared by a configuration naming that path, and one an older
// version kept beside the symlink is still read; a lock a killed run left at
// either name is mended.
TEST_F(LockTest, AnImportFileOfTwoNamesIsLockedWhereTheBbsLooks) {
  two_names();
  put_file("bbs/mail/mail.in", "");
  // An older version's mark beside the symlink, ahead of the clock.
  put_file("a/mail.in.bid", "1709335830 1709335800\n");
  put_file("orvex/gate1", m1 + m2);
  hold_as_bbs("bbs/mail/mail.lck");  // by the import file's real name
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, [] {
              EXPECT_EQ("", slurp("bbs/mail/mail.in"));  // nothing while the BBS holds it
              let_go_at_the_third_nap();
            }));
  EXPECT_EQ(3, g_naps);
  std::string in = slurp("bbs/mail/mail.in");
  EXPECT_EQ(2, count(in, "SP REQSAT"));
  // Past the older mark: its second 1709335830 is 0xE26516.
  EXPECT_NE(std::string::npos, in.find("$HOSTAE26517\n")) << in;
  EXPECT_TRUE(exists("bbs/mail/mail.in.bid"));
  for (const char* f : {"bbs/mail/mail.lck", "a/mail.lck"}) EXPECT_FALSE(exists(f)) << f;

  // A second configuration naming the real path, started at the same clock
  // reading: its BIDs go on from the shared mark.
  reset_ticking_clock();
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "bbs/mail/mail.in"));
  put_file("orvex/gate1", m3);
  EXPECT_EQ(0, run());
  in = slurp("bbs/mail/mail.in");
  EXPECT_EQ(3, count(in, "SP REQSAT"));
  EXPECT_NE(std::string::npos, in.find("$HOSTAE26519\n")) << in;

  // A killed run of an older version left its append at the symlink's lock,
  // torn: the next run cuts it off, then sends the message once.
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "a/mail.in"));
  const std::string before = slurp("bbs/mail/mail.in");
  put_file("bbs/mail/mail.in", before + "SP REQSAT @ GATE1 < S1 $HOSTAE26600\nOne\n");
  put_file("orvex/gate1", m1);
  put_file("a/mail.lck", rec(std::to_string(dead_pid()),
                             "append " + id_of("bbs/mail/mail.in") + " " +
                                 std::to_string(before.size()) + " 0 0 0 orvex/gate1.lck",
                             1, ""));
  EXPECT_EQ(0, run());
  in = slurp("bbs/mail/mail.in");
  EXPECT_EQ(0u, in.find(before + "SP REQSAT @ GATE1 < S1 $"));
  EXPECT_EQ(4, count(in, "SP REQSAT"));
  EXPECT_FALSE(exists("a/mail.lck"));

  // --check names both locks and the mark.
  out_stream out;
  out.fd = open("../check.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  orvex_check(nullptr, out);
  flush(out);
  close(out.fd);
  const std::string said = slurp("../check.txt");
  std::remove("../check.txt");
  EXPECT_NE(std::string::npos,
            said.find("  import locks  bbs/mail/mail.lck (beside bbs/mail/mail.in, the keyword "
                      "file's name for it), then a/mail.lck\n"))
      << said;
  EXPECT_NE(std::string::npos, said.find("/bbs/mail/mail.in.bid (found")) << said;

  // --dry-run, while the BBS holds its lock, names that one.
  put_file("orvex/gate1", m1);
  put_file("bbs/mail/mail.lck", "4711\n");
  out_stream shown, told;
  shown.fd = open("/dev/null", O_WRONLY);
  told.fd = open("../told.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(2, orvex_dry_run(nullptr, ticking_clock, shown, told));
  flush(shown);
  flush(told);
  close(shown.fd);
  close(told.fd);
  EXPECT_NE(std::string::npos,
            slurp("../told.txt").find("the import file's lock bbs/mail/mail.lck stayed held"))
      << slurp("../told.txt");
  std::remove("../told.txt");
}

// A lock of ours is held exactly while some process holds its flock: the pid
// it names may be alive (reused after a reboot) and the lock still abandoned.
TEST_F(LockTest, ALockOfOursIsHeldWhileItsFlockIs) {
  put_file("orvex/gate1", m1);
  const std::string alive = rec(std::to_string(getppid()), "export 0 0 0");
  put_file("orvex/gate1.lck", alive);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open("orvex/gate1.lck", O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ(alive, slurp("orvex/gate1.lck"));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));  // its pid lives on
  EXPECT_EQ(1, count(slurp("mail.in"), "< S1 $"));
  EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
  close(ready[0]);
  close(ready[1]);
}

// A symlink planted at a lock's name (by whoever can write the directory) is
// never followed, written through or removed: the mail it would guard waits.
TEST_F(LockTest, ASymlinkAtALocksNameIsLeftAlone) {
  put_file("victim", "precious\n");
  for (const char* place : {"mail.lck", "orvex/gate1.lck"}) {
    for (const char* target : {"victim", "absent"}) {
      SCOPED_TRACE(std::string(place) + " -> " + target);
      std::filesystem::remove_all("orvex");
      std::remove("mail.in");
      put_file("orvex/gate1", m1);
      const std::string to = std::string(place[0] == 'o' ? "../" : "") + target;
      ASSERT_EQ(0, symlink(to.c_str(), place));
      EXPECT_EQ(2, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
      EXPECT_EQ(m1, slurp("orvex/gate1"));
      EXPECT_EQ("precious\n", slurp("victim"));
      EXPECT_FALSE(exists("absent"));
      struct stat sb;
      EXPECT_EQ(0, lstat(place, &sb));
      EXPECT_TRUE(S_ISLNK(sb.st_mode));
      std::remove(place);
    }
  }
}

// A lock the running process holds is its own, never a dead run's: a second
// taking in the same process waits and gives up; once let go without being
// removed (its unlink failed) it is taken over at once.
TEST_F(LockTest, ALockThisProcessHoldsIsNeverTakenOver) {
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  run_state run;
  run.clock = ticking_clock;
  run.nap = counting_nap;
  int first = -1, second = -1;
  ASSERT_EQ(0, take_import_lock(st, run, first));
  EXPECT_EQ(1, take_import_lock(st, run, second));
  EXPECT_LE(29, g_naps);
  close(first);  // let go, the lock file left in place
  g_naps = 0;
  EXPECT_EQ(0, take_import_lock(st, run, second));
  EXPECT_EQ(0, g_naps);
  drop_lock(second, "mail.lck");
  EXPECT_FALSE(exists("mail.lck"));
  EXPECT_EQ(std::string::npos, tree().find(".TMP"));  // no temporary file left
}

TEST_F(LockTest, ADryRunTakesNoLock) {
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  put_file("orvex/x", "");
  run_state run;
  run.clock = ticking_clock;
  run.nap = counting_nap;
  run.dry_run = true;
  EXPECT_EQ(-1, take_run_lock(st, run));
  put_file("mail.lck", rec(std::to_string(dead_pid()), "append 1 1 0 0 0 0 "));
  const std::string before = tree();
  recover_import(st, run);
  EXPECT_EQ(before, tree());
  EXPECT_FALSE(exists("orvex/orvrun.LCK"));
  EXPECT_TRUE(exists("mail.lck"));
}

// Two real processes: while one run holds the work directory, a second one
// exits at once with status 0 and changes nothing; the kernel lets go of the
// lock when the holder dies.
TEST_F(LockTest, ASecondRunLeavesTheWorkDirectoryToTheFirst) {
  put_file("orvex/gate1", m1);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open("orvex/orvrun.LCK", O_RDWR | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  const std::string before = tree();
  EXPECT_EQ(0, run_orvex());
  EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
  EXPECT_EQ(before, tree());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
  EXPECT_EQ(1, count(slurp("mail.in"), "SP REQSAT"));
  EXPECT_FALSE(exists("orvex/gate1"));
  close(ready[0]);
  close(ready[1]);
}

// A run stopped (SIGSTOP) or hung holds the run lock: later runs leave it to
// it quietly for half an hour (by the clock they are given), then say who
// holds it and exit 2, touching nothing. --check names the holder and its age
// and counts what the holder's records say it forwarded as gone.
namespace {
time_t g_ahead = 0;
time_t ahead_clock() { return real_clock() + g_ahead; }
std::string minute_of(time_t t) {
  char text[32];
  struct tm tm;
  localtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}
}  // namespace

TEST_F(LockTest, ARunThatHoldsTheRunLockTooLongIsTold) {
  put_file("orvex/gate1", m1 + m2);
  const std::string gate1 = id_of("orvex/gate1");
  const time_t before = time(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    // What a run at work has: the run lock, the export file's lock, and the
    // record of how far it got (m1 forwarded).
    const int run_lock = open("orvex/orvrun.LCK", O_RDONLY | O_CREAT, 0600);
    const std::string r = rec(std::to_string(getpid()), "export " + gate1 + " " +
                                                           std::to_string(m1.size()));
    const int lock = open("orvex/gate1.lck", O_RDWR | O_CREAT | O_EXCL, 0644);
    if (run_lock < 0 || flock(run_lock, LOCK_EX) != 0 || lock < 0 ||
        write(lock, r.data(), r.size()) != ssize_t(r.size()) || flock(lock, LOCK_EX) != 0)
      _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(holder, waitpid(holder, &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::string after = minute_of(time(nullptr));
  const std::string before_tree = tree();
  const std::string pid = std::to_string(holder);
  struct Case { time_t ahead; int status; bool told; };
  // Half a minute past the minute, so that the holder's start, which the
  // kernel gives to a second or so, never moves the minutes told.
  for (const Case& c : {Case{29 * 60 + 30, 0, false}, Case{31 * 60 + 30, 2, true}}) {
    SCOPED_TRACE(c.ahead);
    g_ahead = c.ahead;
    put_file("../err", "");
    const int err = open("../err", O_WRONLY | O_APPEND);
    EXPECT_EQ(c.status, orvex_run(nullptr, ahead_clock, counting_nap, err));
    const std::string said = slurp("../err");
    if (c.told) {
      const std::string tail = " (process " + pid + ") still holds it; nothing was touched\n";
      const std::string head = "orvex: orvex/orvrun.LCK: a run started at ";
      EXPECT_TRUE(said == head + minute_of(before) + tail || said == head + after + tail) << said;
    } else {
      EXPECT_EQ("", said);
    }
    EXPECT_EQ(before_tree, tree());
    const int out = open("../out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"orvex", "--check", nullptr};
    EXPECT_EQ(c.status, orvex_options(2, argv, nullptr, ahead_clock, out, err));
    close(out);
    close(err);
    const std::string report = slurp("../out");
    EXPECT_NE(std::string::npos, report.find("A run is at work now: a run started at ")) << report;
    EXPECT_NE(std::string::npos,
              report.find(" (process " + pid + "), " + std::to_string(c.ahead / 60) + " min ago"))
        << report;
    EXPECT_EQ(c.told, report.find("for over 30 minutes") != std::string::npos) << report;
    EXPECT_NE(std::string::npos, report.find("orvex/gate1: 2 private messages (1 forwarded by the "
                                             "run at work, 1 to forward)\n"))
        << report;
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST_F(LockTest, WithoutAWorkDirectoryTheRunGoesOn) {
  put_file("orvex.ini", "gate1\n");
  EXPECT_EQ(0, run_orvex());
  EXPECT_FALSE(exists("orvex"));
}

// Runs started together on one station: the run lock lets one of them work and
// the others leave, so no request is interleaved with another or sent twice.
TEST_F(LockTest, RunsStartedTogetherNeverInterleave) {
  std::string all;
  for (int i = 0; i < 40; ++i) all += "SP U" + std::to_string(i) + " @ H < S" + std::to_string(i) +
                                      " \nT\n" + std::string(3000, 'a' + i % 26) + "\n/EX\n";
  int sent = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    put_file("orvex/gate1", all);
    put_file("orvex/gate2", all);
    pid_t pids[4];
    for (pid_t& p : pids) p = start_orvex(ORVEX_FAST_BIN);
    for (pid_t p : pids) {
      int status = -1;
      waitpid(p, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));  // whatever was left
    sent += 80;
    const std::string in = slurp("mail.in");
    EXPECT_EQ(sent, count(in, "SP REQSAT"));
    EXPECT_EQ(sent, count(in, "\n/EX\n"));
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(2 * (round + 1), count(in, "< S" + std::to_string(i) + " $"));
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
  }
}

TEST_F(LockTest, AnExportFileWithoutALockOfItsOwnIsKeptBack) {
  // orvex/mail would share the import file's lock, orvex/gate.lck would be its own.
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "orvex/mail.in"));
  put_file("orvex.ini", "gate1 mail off\ngate2 gate.lck off\ngate3 gate3 off\n");
  put_file("orvex/mail", m1);
  put_file("orvex/gate.lck", m2);
  put_file("orvex/gate3", m3);
  EXPECT_EQ(2, run());
  EXPECT_EQ(m1, slurp("orvex/mail"));
  EXPECT_EQ(m2, slurp("orvex/gate.lck"));
  EXPECT_EQ(1, count(slurp("orvex/mail.in"), "SP REQSAT"));
}

// An export file named by two gateway lines is read once, for the first: the
// message kept back while the BBS holds the import file never goes out to the
// second line's gateway once the BBS lets go.
TEST_F(LockTest, AnExportFileNamedTwiceIsReadOnce) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  put_file("orvex/gate1", m1);
  put_file("mail.lck", "");  // the BBS's
  ASSERT_EQ(2, run());
  static int one_wait;  // naps of one line's wait for the import file
  one_wait = g_naps;
  g_naps = 0;
  put_file("orvex.ini", "gate1 gate1 off\ngate2 GATE1 on\n");
  EXPECT_EQ(2, orvex_run(nullptr, ticking_clock, [] {
              if (++g_naps > one_wait) std::remove("mail.lck");  // the BBS lets go
            }));
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_FALSE(exists("mail.in"));
  EXPECT_EQ(one_wait, g_naps);
}

// The BBS reads its import file under its lock, lets go, and deletes the file
// afterwards. A watcher plays that BBS at its worst moment: as soon as the
// file grows under a lock of ours, it takes what was there before the append
// (what the BBS read) and deletes the file. Every request must end up once in
// what the watcher took or in the import file that remains.
namespace {

// What the watcher leaves where the import file was.
enum class left { nothing, directory, torn };  // torn: "mail.torn", renamed there

// The watcher's loop, in a child of its own; stops when "stop" exists.
void watch_and_delete(int deletions_fd, left in_place = left::nothing) {
  for (;;) {
    struct stat sb;
    if (stat("stop", &sb) == 0) _exit(0);
    char rec[1024] = "";
    int lf = open("mail.lck", O_RDONLY);
    if (lf < 0) continue;
    ssize_t n = read(lf, rec, sizeof rec - 1);
    close(lf);
    // The newest record that says an append is under way: its import file's
    // inode and that file's size before the append.
    unsigned long long seq = 0, ino = 0;
    long long size = 0;
    for (ssize_t at = 0; at + 6 < n; ++at) {
      long p = 0;
      unsigned long long s = 0, d = 0, i = 0;
      long long z = 0;
      int k = 0;  // where the kind begins, past the boot id a record carries
      if (std::strncmp(rec + at, "orvex ", 6) != 0 ||
          std::sscanf(rec + at, "orvex %ld %llu %n", &p, &s, &k) != 2 || k == 0)
        continue;
      if (std::strncmp(rec + at + k, "boot=", 5) == 0) k += 5 + 32 + 1;
      if (std::sscanf(rec + at + k, "append %llu %llu %lld", &d, &i, &z) == 3 && s > seq) {
        seq = s;
        ino = i;
        size = z;
      }
    }
    if (n <= 0 || seq == 0) continue;
    // A file the run made afresh holds nothing the BBS can have read; a
    // request past its middle might be finished before the watcher acts.
    if (size == 0 || stat("mail.in", &sb) != 0 || sb.st_ino != ino ||
        sb.st_size <= size || sb.st_size > size + (1 << 19))
      continue;
    int fd = open("mail.in", O_RDONLY);
    if (fd < 0) continue;
    if (fstat(fd, &sb) != 0 || sb.st_ino != ino ||
        (in_place == left::torn ? rename("mail.torn", "mail.in") : unlink("mail.in")) != 0) {
      close(fd);
      continue;
    }
    if (in_place == left::directory && mkdir("mail.in", 0755) != 0) _exit(1);
    std::string read_before(size_t(size), '\0');
    if (pread(fd, read_before.data(), read_before.size(), 0) != ssize_t(size)) _exit(1);
    close(fd);
    int out = open("taken", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || write(out, read_before.data(), read_before.size()) != ssize_t(size) ||
        write(deletions_fd, "d", 1) != 1)
      _exit(1);
    close(out);
  }
}

}  // namespace

// A root run's orvrun.LCK is locked by the BBS user's next run; one that user
// cannot open, or a symlink or a directory in its place, stops the run before
// it touches anything (exit 2, a line on stderr).
TEST_F(UsersTest, TheRunLockOfARootRunIsTakenByTheBbsUserOrTheRunRefuses) {
  put_file("orvex/gate1", m1);
  put_file("mail.in", "");  // the BBS's
  give_to_bbs();
  ASSERT_EQ(0, run_orvex(nullptr, 0, root_telling, fast_.c_str()));
  // The work directory's owner's, open to no one else, whatever the umask.
  EXPECT_EQ(kBbs, owner("orvex/orvrun.LCK"));
  EXPECT_EQ(0600u, mode_of("orvex/orvrun.LCK"));
  // As an older root run left it: root's, mode 0644, still taken read-only.
  ASSERT_EQ(0, lchown("orvex/orvrun.LCK", 0, 0));
  ASSERT_EQ(0, chmod("orvex/orvrun.LCK", 0644));
  put_file("orvex/gate1", m2);
  ASSERT_EQ(0, lchown("orvex/gate1", kBbs, kBbs));
  EXPECT_EQ(0, run_orvex(nullptr, 0, as_bbs_user, fast_.c_str()));
  EXPECT_EQ(1, count(slurp("mail.in"), "< S2 $"));
  EXPECT_EQ(0u, owner("orvex/orvrun.LCK"));

  struct Case { const char* name; void (*make)(); void (*as)(); const char* says; };
  const Case cases[] = {
      {"unreadable for the BBS user", [] { chmod("orvex/orvrun.LCK", 0600); }, bbs_telling,
       "orvex/orvrun.LCK: the run lock cannot be taken (orvex/orvrun.LCK belongs to root:root, "
       "mode 0600): Permission denied; nothing was touched\n"},
      {"a symlink", [] {
         std::remove("orvex/orvrun.LCK");
         (void)!symlink("../../victim", "orvex/orvrun.LCK");
       }, root_telling,
       "orvex/orvrun.LCK: the run lock cannot be taken: Too many levels of symbolic links; "
       "nothing was touched\n"},
      {"a directory", [] {
         std::remove("orvex/orvrun.LCK");
         mkdir("orvex/orvrun.LCK", 0755);
       }, root_telling,
       "orvex/orvrun.LCK: the run lock is not a regular file; nothing was touched\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file("orvex/gate1", m3);
    ASSERT_EQ(0, lchown("orvex/gate1", kBbs, kBbs));
    c.make();
    const std::string before = tree();
    EXPECT_EQ(2, run_orvex(nullptr, 0, c.as, bin_.c_str()));
    EXPECT_EQ(before, tree());
    EXPECT_EQ(std::string("orvex: ") + c.says, slurp("../err.txt"));
    EXPECT_FALSE(exists("../victim"));
  }
}


// Root and the BBS user started together, again and again: one forwards, the
// other leaves at once, nothing is mixed or sent twice.
TEST_F(UsersTest, RootAndBbsUserRunsStartedTogetherNeverInterleave) {
  std::string all;
  for (int i = 0; i < 20; ++i)
    all += "SP U" + std::to_string(i) + " @ H < S" + std::to_string(i) + " \nT\n" +
           std::string(3000, char('a' + i % 26)) + "\n/EX\n";
  put_file("mail.in", "");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    put_file("orvex/gate1", all);
    put_file("orvex/gate2", all);
    give_to_bbs();
    pid_t pids[2];
    for (int k = 0; k < 2; ++k) {
      pids[k] = fork();
      if (pids[k] == 0) {
        if ((k + round) % 2) as_bbs_user();
        set_fbb(nullptr);
        execl(fast_.c_str(), "orvex", (char*)nullptr);
        _exit(127);
      }
    }
    for (pid_t p : pids) EXPECT_EQ(0, exit_status(p));
    EXPECT_EQ(0, run_orvex(nullptr, 0, as_bbs_user, fast_.c_str()));  // whatever was left
    const std::string in = slurp("mail.in");
    EXPECT_EQ(40 * (round + 1), count(in, "SP REQSAT"));
    EXPECT_EQ(40 * (round + 1), count(in, "\n/EX\n"));
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(2 * (round + 1), count(in, "< S" + std::to_string(i) + " $"));
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
  }
}

TEST_F(LockTest, ARequestSurvivesTheBbsDeletingTheImportFileUnderIt) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  std::string all;
  const int n = 8;
  std::string body;  // a megabyte of text
  for (int l = 0; l < 14000; ++l) body += std::string(70, char('a' + l % 26)) + "\n";
  for (int i = 0; i < n; ++i) all += "SP U @ H < S" + std::to_string(i) + "\nT\n" + body + "/EX\n";
  int deletions = 0;
  for (int round = 0; round < 20 && deletions == 0; ++round) {
    SCOPED_TRACE(round);
    for (const char* f : {"taken", "stop", "mail.in"}) std::remove(f);
    put_file("mail.in", "earlier request\n/EX\n");
    put_file("orvex/gate1", all);
    int pipe_fd[2];
    ASSERT_EQ(0, pipe(pipe_fd));
    pid_t watcher = fork();
    if (watcher == 0) watch_and_delete(pipe_fd[1]);
    close(pipe_fd[1]);
    EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
    put_file("stop", "");
    EXPECT_EQ(0, exit_status(watcher));
    char c;
    while (read(pipe_fd[0], &c, 1) == 1) ++deletions;
    close(pipe_fd[0]);
    const std::string seen = slurp("taken") + slurp("mail.in");
    EXPECT_EQ(0u, seen.find("earlier request\n/EX\nSP REQSAT @ GATE1 < S0 $"));
    EXPECT_EQ(n, count(seen, "SP REQSAT"));
    EXPECT_EQ(n + 1, count(seen, "\n/EX\n"));
    for (int i = 0; i < n; ++i) EXPECT_EQ(1, count(seen, "< S" + std::to_string(i) + " $")) << i;
    EXPECT_EQ(n, count(seen, body + "/EX\n"));  // every request whole
    EXPECT_FALSE(exists("orvex/gate1"));
  }
  EXPECT_LT(0, deletions);
  std::printf("import file deleted under the run's lock %d times\n", deletions);
}

// Where the file deleted under the request cannot be made anew, or the file
// now at its path ends inside an unfinished entry, the message stays in its
// export file and the run says so; once that is cleared, the next run sends
// it once.
TEST_F(LockTest, ARequestDeletedUnderItThatCannotBeWrittenAnewIsKept) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  std::string body;
  for (int l = 0; l < 14000; ++l) body += std::string(70, 'x') + "\n";
  const std::string msg = "SP U @ H < S0\nT\n" + body + "/EX\n";
  const std::string torn = "SP X @ Y < Z\nTitle\nbody\n";
  for (const left in_place : {left::directory, left::torn}) {
    SCOPED_TRACE(in_place == left::torn ? "a file ending inside an entry" : "a directory");
    int deletions = 0;
    for (int tries = 0; tries < 20 && deletions == 0; ++tries) {
      std::remove("taken");
      put_file("mail.in", "earlier request\n/EX\n");
      put_file("orvex/gate1", msg);
      if (in_place == left::torn) put_file("mail.torn", torn);
      int pipe_fd[2];
      ASSERT_EQ(0, pipe(pipe_fd));
      pid_t watcher = fork();
      if (watcher == 0) watch_and_delete(pipe_fd[1], in_place);
      close(pipe_fd[1]);
      const int status = run_orvex(nullptr, 0, [] {
        int fd = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) != 2) _exit(1);
      }, ORVEX_FAST_BIN);
      put_file("stop", "");
      EXPECT_EQ(0, exit_status(watcher));
      std::remove("stop");
      char c;
      while (read(pipe_fd[0], &c, 1) == 1) ++deletions;
      close(pipe_fd[0]);
      if (deletions == 0) continue;  // the watcher came too late: again
      EXPECT_EQ(2, status);
      EXPECT_EQ("orvex: orvex/gate1: the import file mail.in was deleted while a request was "
                "written, which could not be written anew; kept for the next run\n",
                slurp("err"));
      EXPECT_EQ(msg, slurp("orvex/gate1"));
      EXPECT_EQ("earlier request\n/EX\n", slurp("taken"));
    }
    ASSERT_LT(0, deletions);
    if (in_place == left::directory) {
      ASSERT_EQ(0, rmdir("mail.in"));
    } else {
      EXPECT_EQ(torn, slurp("mail.in"));
      put_file("mail.in", torn + "/EX\n");  // the entry finished
    }
    EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
    EXPECT_EQ(1, count(slurp("mail.in"), "< S0 $"));
    EXPECT_EQ(1, count(slurp("mail.in"), body + "/EX\n"));
    std::remove("mail.in");
  }
}
