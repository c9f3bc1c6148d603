// The station the lock and record tests share: a run on a temporary
// directory with a counting nap, and the same station run as root and as the
// BBS's user.
#pragma once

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
#include "test_util.h"


// A process id that no process has: a child that has exited and been reaped.
inline pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

inline std::string id_of(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return "0 0";
  return std::to_string((unsigned long long)sb.st_dev) + " " +
         std::to_string((unsigned long long)sb.st_ino);
}

inline void set_age(const std::string& path, time_t mtime) {
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
}

inline int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A lock record of this program, as process pid writes it (seq 1), in this
// boot unless boot names another ("" for a record of an older version).
inline std::string rec(const std::string& pid, const std::string& body, uint64_t seq = 1,
                       const char* boot = nullptr) {
  char text[400];
  int n = record_line(text, sizeof text, std::stol(pid), seq, body.c_str(), boot);
  return n > 0 ? std::string(text, size_t(n)) : std::string();
}

inline int g_naps = 0;
inline void counting_nap() { ++g_naps; }

class LockTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 off\n");
    put_mark_behind();  // only the locks' waits are counted
    g_naps = 0;
  }
  int run() { return orvex_run(nullptr, ticking_clock, counting_nap); }
  const std::string m1 = "SP U1 @ H < S1\nOne\nfirst\n/EX\n";
  const std::string m2 = "SP U2 @ H < S2\nTwo\nsecond\n/EX\n";
  const std::string m3 = "SP U3 @ H < S3\nThree\nthird\n/EX\n";
  // One import file by two names: init.srv names a/mail.in, a symlink to
  // bbs/mail/mail.in, which the BBS's keyword file names; the BBS locks it
  // beside that name.
  void two_names() {
    std::filesystem::create_directories("bbs/mail");
    std::filesystem::create_directories("a");
    ASSERT_EQ(0, symlink("../bbs/mail/mail.in", "a/mail.in"));
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "a/mail.in"));
    put_file(keyword_places[2], "callsign = HOSTA.REG.CTRY\ncity = Town\ndata = .\n"
                                "import = bbs/mail/mail.in\n");
  }
};



// Runs as root and as the BBS's user (here nobody) on one station: whatever
// one leaves, the other can lock, read and mend, or refuses with a reason.

constexpr uid_t kBbs = 65534;

inline void as_bbs_user() {
  if (setgroups(0, nullptr) != 0 || setresgid(kBbs, kBbs, kBbs) != 0 ||
      setresuid(kBbs, kBbs, kBbs) != 0)
    _exit(77);
}

// The run's stderr to ../err.txt, as root with a tight umask, or as the BBS.
inline void root_telling() {
  umask(077);
  int fd = open("../err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || dup2(fd, 2) < 0) _exit(77);
}
inline void bbs_telling() {
  root_telling();
  as_bbs_user();
}

// For a fault-injected run (tests/fault_shim.cc): at call g_at do g_mode; with
// g_at 0, log the calls to ../calls.log.
inline int g_at = 0;
inline const char* g_mode = "";
inline void root_faulty() {
  umask(077);
  arm_fault_shim(g_at, g_mode, "../calls.log");
}

inline std::vector<std::string> calls_logged() {
  std::vector<std::string> out;
  std::string text = slurp("../calls.log");
  for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
    out.push_back(text.substr(at, lf - at));
  std::remove("../calls.log");
  return out;
}

class UsersTest : public LockTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
    LockTest::SetUp();
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    // The BBS user runs copies of the program, wherever the build tree is.
    bin_ = program_copy(ORVEX_BIN, kBbs, kBbs);
    fast_ = program_copy(ORVEX_FAST_BIN, kBbs, kBbs);
    if (bin_.empty() || fast_.empty())
      GTEST_SKIP() << "user " << kBbs << " cannot run a program in the temporary directory";
  }
  // Makes every file of the station the BBS user's.
  void give_to_bbs() {
    for (const auto& e : std::filesystem::recursive_directory_iterator("."))
      ASSERT_EQ(0, lchown(e.path().c_str(), kBbs, kBbs)) << e.path();
    ASSERT_EQ(0, chown(".", kBbs, kBbs));
  }
  std::string bin_, fast_;
};


