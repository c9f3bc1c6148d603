// The BBS's lock files and the run lock, met by whole runs: locks held by
// another process (fresh, stale, or left by a killed run of ours), and a second
// run started while the first holds the work directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "locks.h"
#include "orvex.h"
#include "test_util.h"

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

namespace {

// A process id that no process has: a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string id_of(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return "0 0";
  return std::to_string((unsigned long long)sb.st_dev) + " " +
         std::to_string((unsigned long long)sb.st_ino);
}

void set_age(const std::string& path, time_t mtime) {
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

int g_naps = 0;
void counting_nap() { ++g_naps; }

class LockTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 off\n");
    g_naps = 0;
  }
  int run() { return orvex_run(nullptr, ticking_clock, counting_nap); }
  const std::string m1 = "SP U1 @ H < S1\nOne\nfirst\n/EX\n";
  const std::string m2 = "SP U2 @ H < S2\nTwo\nsecond\n/EX\n";
  const std::string m3 = "SP U3 @ H < S3\nThree\nthird\n/EX\n";
};

}  // namespace

TEST_F(LockTest, ImportFileLockedByTheBbsKeepsEveryMessage) {
  put_file("orvex/gate1", m1 + m2);
  put_file("mail.lck", "");  // the BBS's, fresh
  EXPECT_EQ(2, run());
  EXPECT_GE(g_naps, 29);  // waited its minute, a second at a time
  EXPECT_LE(g_naps, 60);
  EXPECT_FALSE(exists("mail.in"));
  EXPECT_EQ(m1 + m2, slurp("orvex/gate1"));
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

TEST_F(LockTest, AnOldFileThatHoldsMoreThanALockIsNeverRemoved) {
  // a.lck is an export file of its own and, to the BBS's rule, a.in's lock.
  put_file("orvex.ini", "gate1 a.in off\ngate2 a.lck off\n");
  put_file("orvex/a.in", m1);
  put_file("orvex/a.lck", m2 + std::string(2000, 'x') + "\n");
  set_age("orvex/a.lck", 1709335800 - 7200);
  EXPECT_EQ(2, run());  // a.lck has no lock of its own: kept back
  EXPECT_EQ(m1, slurp("orvex/a.in"));
  EXPECT_EQ(m2 + std::string(2000, 'x') + "\n", slurp("orvex/a.lck"));
  EXPECT_FALSE(exists("mail.in"));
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

TEST_F(LockTest, WaitsWhileASecondProcessHoldsTheImportFile) {
  put_file("orvex/gate1", m1);
  int held[2], go[2];
  ASSERT_EQ(0, pipe(held));
  ASSERT_EQ(0, pipe(go));
  static pid_t holder;
  static int release;
  holder = fork();
  if (holder == 0) {  // the BBS taking in its import file
    int fd = open("mail.lck", O_WRONLY | O_CREAT | O_EXCL, 0644);
    char c;
    if (fd < 0 || write(held[1], "x", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    unlink("mail.lck");
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(held[0], &c, 1));  // it holds the lock now
  release = go[1];
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, [] {
              if (++g_naps == 3) {
                (void)!write(release, "x", 1);
                waitpid(holder, nullptr, 0);
              }
            }));
  EXPECT_EQ(3, g_naps);
  EXPECT_EQ(1, count(slurp("mail.in"), "SP REQSAT"));
  EXPECT_FALSE(exists("mail.lck"));
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
}

TEST_F(LockTest, LocksOfARunningProgramOfOursAreHeld) {
  put_file("orvex/gate1", m1);
  const std::string alive = "orvex " + std::to_string(getppid()) + "\n";
  put_file("orvex/gate1.lck", alive);
  EXPECT_EQ(0, run());
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ(alive, slurp("orvex/gate1.lck"));
}

// A killed run of ours left its locks: each is taken over at once, the request
// it was appending is cut off unless its export file's lock counts it, and the
// export file is read on from where that lock says.
TEST_F(LockTest, LocksOfAKilledRunAreTakenOverAndItsAppendMended) {
  put_file("orvex/gate1", m1);
  ASSERT_EQ(0, run());
  const std::string r1 = slurp("mail.in");  // m1's request as a run writes it
  ASSERT_EQ(1, count(r1, "< S1 $"));
  const std::string dead = std::to_string(dead_pid());
  struct Case { const char* name; std::string tail; size_t done; bool import_lock; };
  const Case cases[] = {
      {"torn mid-request", r1.substr(0, r1.size() / 2), 0, true},
      {"whole but not yet counted", r1, 0, true},
      {"whole and counted", r1, m1.size(), true},
      {"none begun", "", 0, true},
      {"killed between two messages", r1, m1.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_ticking_clock();
    const std::string before = "earlier request\n/EX\n";
    put_file("mail.in", before + c.tail);
    put_file("orvex/gate1", m1 + m2 + m3);
    put_file("orvex/gate1.lck", "orvex " + dead + " " + id_of("orvex/gate1") + " " +
                                    std::to_string(c.done) + "\n");
    if (c.import_lock)
      put_file("mail.lck", "orvex " + dead + " " + id_of("mail.in") + " " +
                               std::to_string(before.size()) + " " + id_of("orvex/gate1") +
                               " " + std::to_string(m1.size()) + " orvex/gate1.lck\n");
    EXPECT_EQ(0, run());
    EXPECT_EQ(0, g_naps);
    const std::string in = slurp("mail.in");
    EXPECT_EQ(0u, in.find(before + "SP REQSAT @ GATE1 < S1 $"));  // nothing torn left
    EXPECT_EQ(3, count(in, "SP REQSAT"));
    EXPECT_EQ(1, count(in, "< S1 $"));  // m1 neither lost nor sent twice
    EXPECT_EQ(1, count(in, "< S3 $"));
    EXPECT_EQ(in.size() - 4, in.rfind("/EX\n"));
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
    EXPECT_FALSE(exists("mail.lck"));
  }
}

TEST_F(LockTest, BytesThatAreNotOursAreNeverCut) {
  // The record is about another file, or about a size the file never passed.
  const std::string dead = std::to_string(dead_pid());
  for (const char* size : {"3", "100"}) {
    SCOPED_TRACE(size);
    reset_ticking_clock();
    put_file("mail.in", "written by someone else\n");
    put_file("other", "");
    put_file("orvex/gate1", m1);
    put_file("mail.lck", "orvex " + dead + " " +
                             (size[0] == '3' ? id_of("other") : id_of("mail.in")) + " " +
                             size + " 0 0 0 \n");
    EXPECT_EQ(0, run());
    EXPECT_EQ(0u, slurp("mail.in").find("written by someone else\nSP REQSAT @ GATE1 < S1"));
  }
}

TEST_F(LockTest, ARecordAboutAReplacedFileIsIgnored) {
  put_file("orvex/gate1", m1 + m2);
  const std::string old_id = id_of("orvex/gate1");
  ASSERT_EQ(0, link("orvex/gate1", "orvex/old"));  // the old inode is not reused
  ASSERT_EQ(0, unlink("orvex/gate1"));
  put_file("orvex/gate1", m2 + m3);  // the remainder, renamed into place
  put_file("orvex/gate1.lck",
           "orvex " + std::to_string(dead_pid()) + " " + old_id + " " + std::to_string(m1.size()) + "\n");
  EXPECT_EQ(0, run());
  const std::string in = slurp("mail.in");
  EXPECT_EQ(1, count(in, "< S2 $"));
  EXPECT_EQ(1, count(in, "< S3 $"));
  EXPECT_FALSE(exists("orvex/gate1.lck"));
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
  put_file("mail.lck", "orvex " + std::to_string(dead_pid()) + " 1 1 0 0 0 0 \n");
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

// The watcher's loop, in a child of its own; stops when "stop" exists. With
// block set it leaves a directory where the import file was.
void watch_and_delete(int deletions_fd, bool block = false) {
  for (;;) {
    struct stat sb;
    if (stat("stop", &sb) == 0) _exit(0);
    char rec[256] = "";
    int lf = open("mail.lck", O_RDONLY);
    if (lf < 0) continue;
    ssize_t n = read(lf, rec, sizeof rec - 1);
    close(lf);
    long pid = 0;
    unsigned long long dev = 0, ino = 0;
    long long size = 0;
    if (n <= 0 || std::sscanf(rec, "orvex %ld %llu %llu %lld", &pid, &dev, &ino, &size) != 4)
      continue;
    // A file the run made afresh holds nothing the BBS can have read; a
    // request past its middle might be finished before the watcher acts.
    if (size == 0 || stat("mail.in", &sb) != 0 || sb.st_ino != ino ||
        sb.st_size <= size || sb.st_size > size + (1 << 19))
      continue;
    int fd = open("mail.in", O_RDONLY);
    if (fd < 0) continue;
    if (fstat(fd, &sb) != 0 || sb.st_ino != ino || unlink("mail.in") != 0) {
      close(fd);
      continue;
    }
    if (block && mkdir("mail.in", 0755) != 0) _exit(1);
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

TEST_F(LockTest, ARequestSurvivesTheBbsDeletingTheImportFileUnderIt) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  std::string all;
  const int n = 8;
  std::string body;  // a megabyte of text
  for (int l = 0; l < 10000; ++l) body += std::string(99, char('a' + l % 26)) + "\n";
  for (int i = 0; i < n; ++i) all += "SP U @ H < S" + std::to_string(i) + "\nT\n" + body + "/EX\n";
  int deletions = 0;
  for (int round = 0; round < 3 && deletions == 0; ++round) {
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

// Where the file deleted under the request cannot be made anew, the message
// stays in its export file and the run says so; the next run sends it once.
TEST_F(LockTest, ARequestDeletedUnderItThatCannotBeWrittenAnewIsKept) {
  put_file("orvex.ini", "gate1 gate1 off\n");
  std::string body;
  for (int l = 0; l < 10000; ++l) body += std::string(99, 'x') + "\n";
  const std::string msg = "SP U @ H < S0\nT\n" + body + "/EX\n";
  int deletions = 0;
  for (int tries = 0; tries < 5 && deletions == 0; ++tries) {
    std::remove("taken");
    put_file("mail.in", "earlier request\n/EX\n");
    put_file("orvex/gate1", msg);
    int pipe_fd[2];
    ASSERT_EQ(0, pipe(pipe_fd));
    pid_t watcher = fork();
    if (watcher == 0) watch_and_delete(pipe_fd[1], true);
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
    EXPECT_EQ("orvex: mail.in: deleted while a request was written, which could not be "
              "written anew; kept for the next run\n",
              slurp("err"));
    EXPECT_EQ(msg, slurp("orvex/gate1"));
    EXPECT_EQ("earlier request\n/EX\n", slurp("taken"));
  }
  ASSERT_LT(0, deletions);
  ASSERT_EQ(0, rmdir("mail.in"));
  EXPECT_EQ(0, run_orvex(nullptr, 0, nullptr, ORVEX_FAST_BIN));
  EXPECT_EQ(1, count(slurp("mail.in"), "< S0 $"));
  EXPECT_EQ(1, count(slurp("mail.in"), body + "/EX\n"));
}
