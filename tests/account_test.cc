// A run started as root against a station of another account: it works as
// that account, so whatever the account planted at a name orvex uses reaches
// only what it could reach itself. Root's own station is refused where
// another account could move things under it. The real binary throughout,
// started as root; a normal user's run skips these.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "report.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kStation = 65534;  // the station's account (nobody:nogroup)
constexpr uid_t kOther = 1000;     // another account of the host

const std::string m1 = "SP U1 @ H < S1\nOne\nfirst\n/EX\n";
const std::string m2 = "SP U2 @ H < S2\nTwo\nsecond\n/EX\n";
// Refused by the BBS: its addressing line is longer than 78 bytes, so it is
// set aside in gate1.REFUSED.
const std::string refused = "SP " + std::string(80, 'X') + " < S9\nNine\nninth\n/EX\n";
// Root's own file outside the station, which the station's account may not read.
const std::string secret = [] {
  std::string s;
  for (int i = 0; i < 16; ++i) s += "* * * * * root /tmp/evil.sh SECRET\n";
  return s;
}();

struct told {
  int status = -1;
  std::string out, err;
};

std::string g_fbb;  // FBB for the program, "" for none

// Runs the real program as root (or, with as, as that account with the extra
// group given) in cwd, its output kept outside the station.
told run_program(const char* arg = nullptr, uid_t as = uid_t(-1), gid_t also = gid_t(-1),
                 const char* bin = ORVEX_BIN, void (*in_child)() = nullptr) {
  std::string o = (fs::temp_directory_path() / "orvex-out-XXXXXX").string();
  std::string e = (fs::temp_directory_path() / "orvex-err-XXXXXX").string();
  const int ofd = mkstemp(o.data()), efd = mkstemp(e.data());
  told t;
  const pid_t pid = fork();
  if (pid == 0) {
    set_fbb(g_fbb.empty() ? nullptr : g_fbb.c_str());
    if (dup2(ofd, 1) != 1 || dup2(efd, 2) != 2) _exit(126);
    if (as != uid_t(-1)) {
      const gid_t groups[] = {gid_t(as), also};
      if (setgroups(also == gid_t(-1) ? 1 : 2, groups) != 0 || setresgid(as, as, as) != 0 ||
          setresuid(as, as, as) != 0)
        _exit(77);
    }
    if (in_child) in_child();
    exec_orvex(bin, arg);
  }
  t.status = exit_status(pid);
  close(ofd);
  close(efd);
  t.out = slurp(o);
  t.err = slurp(e);
  std::remove(o.c_str());
  std::remove(e.c_str());
  return t;
}

// Every name below dir with its owner, group, mode, link target and text.
std::string looks(const std::string& dir) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat sb;
    const std::string p = it->path().string();
    if (lstat(p.c_str(), &sb) != 0) continue;
    std::string what = std::to_string(sb.st_uid) + ":" + std::to_string(sb.st_gid) + " " +
                       std::to_string(sb.st_mode & 07777) + " " +
                       std::to_string(sb.st_nlink);
    if (S_ISLNK(sb.st_mode)) what += " -> " + fs::read_symlink(p, ec).string();
    if (S_ISREG(sb.st_mode)) what += "\n" + slurp(p);
    seen[p] = what;
  }
  std::string all;
  for (const auto& [name, what] : seen) all += name + " " + what + "\n";
  return all;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Makes path, and everything below it, the account's.
void give(const char* path, uid_t uid, gid_t gid) {
  ASSERT_EQ(0, lchown(path, uid, gid)) << path;
  if (!fs::is_directory(path) || fs::is_symlink(path)) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(0, lchown(e.path().c_str(), uid, gid)) << e.path();
  }
}

// In a forked child as the account: what does fn do.
template <typename F>
int as_account(uid_t uid, F fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(77);
    _exit(fn());
  }
  return exit_status(pid);
}

class AccountTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run against another account";
    // Root's vault beside the station: a root-only directory and file.
    vault_ = fs::path(dir_).parent_path().string() + "/vault";
    ASSERT_EQ(0, mkdir(vault_.c_str(), 0700));
    put_file(vault_ + "/crontab", secret);
    ASSERT_EQ(0, chmod((vault_ + "/crontab").c_str(), 0600));
  }
  // The station of the account: its base directory the current one.
  void station() {
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "GATE1 gate1 on\n");
    fs::create_directory("orvex");
    put_file("orvex/gate1", m1 + refused + m2);
    ASSERT_EQ(0, chmod(".", 0755));
    give(".", kStation, kStation);
  }
  std::string vault_;
};

}  // namespace

// The station's account plants, at each name a run writes or reads, a
// symlink to root's file, one to a file not there in root's directory, and a
// hard link to root's file (where the kernel lets it make one). The run as
// root changes no file outside the station, makes none there, gives none
// away, brings no line of root's file into the import file or its words, and
// forwards the mail or keeps it and says so.
TEST_F(AccountTest, WhatTheStationsAccountPlantsReachesOnlyWhatItCould) {
  const char* const names[] = {
      "mail.in",          "orvex/gate1",      "orvex/gate1.REFUSED", "orvex/gate1.ORV",
      "mail.in.bid",      "mail.in.bid.new",  "mail.lck",            "orvex/gate1.lck",
      "orvex/orvrun.LCK", "orvex/orvmail.TMP", "orvex/orvfh.TMP",    "orvex/orvkeep.TMP",
      "init.srv"};
  enum { TO_FILE, TO_NOTHING, HARD_LINK };
  static std::string s_name, s_target;
  static int s_how;
  int scenes = 0;
  for (const char* name : names) {
    for (const int how : {TO_FILE, TO_NOTHING, HARD_LINK}) {
      SCOPED_TRACE(std::string(name) + (how == TO_FILE      ? " symlink to root's file"
                                        : how == TO_NOTHING ? " symlink to nothing"
                                                            : " hard link"));
      station();
      s_name = name;
      s_how = how;
      s_target = vault_ + (how == TO_NOTHING ? "/new" : "/crontab");
      const int planted = as_account(kStation, [] {
        std::remove(s_name.c_str());
        return s_how == HARD_LINK ? link(s_target.c_str(), s_name.c_str())
                                  : symlink(s_target.c_str(), s_name.c_str());
      });
      if (planted != 0) continue;  // the kernel keeps hard links to others' files
      ++scenes;
      const std::string vault = looks(vault_);
      const told t = run_program(nullptr, uid_t(-1), gid_t(-1), ORVEX_FAST_BIN);
      EXPECT_EQ(vault, looks(vault_));
      EXPECT_FALSE(exists(vault_ + "/new"));
      EXPECT_EQ(std::string::npos, t.err.find("SECRET")) << t.err;
      // (Root's file itself, where mail.in is a symlink to it, is not mail.)
      const std::string in =
          exists("mail.in") && !fs::is_symlink("mail.in") ? slurp("mail.in") : "";
      EXPECT_EQ(std::string::npos, in.find("SECRET"));
      // Nothing in the station is root's: the run worked as its account.
      for (const auto& e : fs::recursive_directory_iterator(".")) {
        if (how != HARD_LINK || e.path() != fs::path(".") / name) {
          EXPECT_EQ(kStation, owner(e.path().c_str())) << e.path();
        }
      }
      if (std::string(name) == "init.srv") {
        EXPECT_EQ(1, t.status);
        EXPECT_NE("", t.err);
        continue;
      }
      if (t.status != 0) {
        EXPECT_EQ(2, t.status) << t.err;
        EXPECT_NE("", t.err);
      }
      if (std::string(name) == "orvex/gate1") continue;  // the mail is not there
      // Each message once: forwarded, or still in its export file.
      const std::string left = exists("orvex/gate1") ? slurp("orvex/gate1") : "";
      for (const char* from : {"< S1", "< S2"})
        EXPECT_EQ(1u, count(in, std::string(from) + " $") + count(left, std::string(from) + "\n"))
            << from << "\n" << t.err;
      if (count(left, "< S") > 0) {
        EXPECT_NE("", t.err);  // mail waits, and is told
      }
    }
  }
  EXPECT_LT(20, scenes);
}

// While it naps for the next BID second, a run started as root shows the
// station account's user and group ids, real, effective, saved and file
// system alike.
TEST_F(AccountTest, ANappingRootRunHasTheStationsIds) {
  station();
  put_file("orvex/gate1", m1 + m2 + m1);  // no BID mark: one message a second
  give("orvex/gate1", kStation, kStation);
  const pid_t pid = start_orvex(ORVEX_BIN);
  std::string status, uids;
  for (int i = 0; i < 400 && uids.empty(); ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string uid_line, gid_line;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) uid_line = line;
      if (line.rfind("Gid:", 0) == 0) gid_line = line;
    }
    if (!uid_line.empty() && uid_line.find("\t0\t") == std::string::npos &&
        uid_line != "Uid:\t0\t0\t0\t0") {
      uids = uid_line;
      status = gid_line;
    }
    usleep(5000);
  }
  EXPECT_EQ(0, exit_status(pid));
  EXPECT_EQ("Uid:\t65534\t65534\t65534\t65534", uids);
  EXPECT_EQ("Gid:\t65534\t65534\t65534\t65534", status);
  EXPECT_EQ(3u, count(slurp("mail.in"), "SP REQSAT"));
}

// Root's own station works as root only where no other account can move
// things under it: its base or import directory of another owner, one of
// the three writable by anyone without the sticky bit, or a directory on the
// way that is not root's or that its group may write, is refused with one
// line naming the directory and whom to run orvex as, exit 1, nothing
// touched. A root directory its group may write (root:nogroup 2775) and a
// sticky one work as before.
TEST_F(AccountTest, RootsOwnStationIsRefusedWhereOthersCanMoveThingsUnderIt) {
  struct Row {
    const char* name;
    void (*make)();  // on way/st/, the current directory, root's
    const char* says;  // in the one line; nullptr: the run forwards
  };
  const Row rows[] = {
      {"import directory of another account",
       [] { ASSERT_EQ(0, chown("in", kStation, kStation)); },
       "orvex: orvex/: a run as root will not work on this station (in belongs to "
       "nobody:nogroup, mode 0755: run orvex as nobody); nothing was touched\n"},
      {"import directory anyone can write", [] { ASSERT_EQ(0, chmod("in", 0777)); },
       "(in belongs to root:root, mode 0777: anyone can write it: run orvex as the station's "
       "own account); nothing was touched\n"},
      {"work directory anyone can write", [] { ASSERT_EQ(0, chmod("orvex", 0777)); },
       "(orvex/ belongs to root:root, mode 0777: anyone can write it"},
      {"base directory of another account", [] { ASSERT_EQ(0, chown(".", kStation, kStation)); },
       "(orvex/ belongs to root:root, mode 0755, and . belongs to nobody:nogroup, mode 0755: "
       "run orvex as nobody); nothing was touched\n"},
      {"a directory on the way of another account",
       [] { ASSERT_EQ(0, chown("..", kStation, kStation)); },
       "/way belongs to nobody:nogroup, mode 0755: run orvex as nobody)"},
      {"a directory on the way its group may write",
       [] {
         ASSERT_EQ(0, chown("..", 0, kStation));
         ASSERT_EQ(0, chmod("..", 0775));
       },
       "/way belongs to root:nogroup, mode 0775: its group can write it: run orvex in group "
       "nogroup)"},
      {"a symlink on the way in a directory of another account",
       [] {
         // FBB names the station through home/st, a symlink in a directory
         // of nobody's, who could point it elsewhere between look and use.
         const std::string top = fs::current_path().parent_path().parent_path().string();
         ASSERT_EQ(0, mkdir((top + "/home").c_str(), 0755));
         ASSERT_EQ(0, chown((top + "/home").c_str(), kStation, kStation));
         ASSERT_EQ(0, symlink("../way/st", (top + "/home/st").c_str()));
         g_fbb = top + "/home/st";
         put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", g_fbb + "/in/mail.in", g_fbb + "/"));
       },
       "/home belongs to nobody:nogroup, mode 0755: run orvex as nobody)"},
      {"root:nogroup 2775", [] {
         for (const char* d : {".", "orvex", "in"}) {
           ASSERT_EQ(0, chown(d, 0, kStation));
           ASSERT_EQ(0, chmod(d, 02775));
         }
       }, nullptr},
      {"sticky import directory", [] { ASSERT_EQ(0, chmod("in", 01777)); }, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_fbb.clear();
    ASSERT_EQ(0, chdir(dir_.c_str()));
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    ASSERT_EQ(0, mkdir("way", 0755));
    ASSERT_EQ(0, mkdir("way/st", 0755));
    ASSERT_EQ(0, chdir("way/st"));
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "in/mail.in"));
    put_file("orvex.ini", "GATE1 gate1 on\n");
    ASSERT_EQ(0, mkdir("orvex", 0755));
    ASSERT_EQ(0, mkdir("in", 0755));
    put_file("orvex/gate1", m1);
    r.make();
    const std::string before = looks(dir_);
    for (const char* arg : {static_cast<const char*>(nullptr), "--dry-run", "--check"}) {
      SCOPED_TRACE(arg ? arg : "run");
      const told t = run_program(arg);
      if (r.says) {
        EXPECT_EQ(1, t.status) << t.err;
        const std::string& said = arg && arg[2] == 'c' ? t.out : t.err;
        EXPECT_NE(std::string::npos, said.find(r.says)) << said;
        if (!arg) {
          EXPECT_EQ(1u, count(t.err, "\n")) << t.err;
        }
        EXPECT_EQ(before, looks(dir_));
      } else if (!arg) {
        EXPECT_EQ(0, t.status) << t.err;
        EXPECT_EQ("", t.err);
        EXPECT_EQ(1u, count(slurp("in/mail.in"), "< S1 $"));
      }
    }
  }
  g_fbb.clear();
  ASSERT_EQ(0, chdir(dir_.c_str()));
}

// A station its group shares (nobody:nogroup 2770), a second account of that
// group, and root take turns: root works as nobody, each run can use every
// file the others made, and no message waits.
TEST_F(AccountTest, AGroupsStationIsSharedByItsAccountsAndRoot) {
  station();
  put_file("orvex/gate1", m1);
  for (const char* d : {".", "orvex"}) ASSERT_EQ(0, chmod(d, 02770));
  give(".", kStation, kStation);
  ASSERT_EQ(0, chmod("orvex/gate1", 0660));
  // The second account reaches the program through a copy.
  const std::string bin = program_copy(ORVEX_FAST_BIN, kOther, kOther);
  if (bin.empty()) GTEST_SKIP() << "the second account cannot run a program here";
  int sent = 0;
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE(turn);
    const std::string m = "SP U" + std::to_string(turn) + " @ H < T" + std::to_string(turn) +
                          "\nTitle\ntext\n/EX\n";
    const std::string gate = "orvex/gate1";
    if (exists(gate)) {
      std::ofstream(gate, std::ios::app) << m;
    } else {
      put_file(gate, m);
      ASSERT_EQ(0, chown(gate.c_str(), kStation, kStation));
      ASSERT_EQ(0, chmod(gate.c_str(), 0660));
    }
    const told t = turn % 2 == 0 ? run_program(nullptr, uid_t(-1), gid_t(-1), bin.c_str())
                                 : run_program(nullptr, kOther, kStation, bin.c_str());
    EXPECT_EQ(0, t.status) << t.err;
    EXPECT_EQ("", t.err);
    ++sent;
    const std::string in = slurp("mail.in");
    for (int i = 0; i < sent; ++i)
      EXPECT_EQ(1u, count(in, "< T" + std::to_string(i) + " $")) << i;
    EXPECT_FALSE(exists(gate));
    for (const auto& e : fs::recursive_directory_iterator(".")) {
      EXPECT_NE(0u, owner(e.path().c_str())) << e.path();
    }
  }
}

// The account that owns the configuration cannot point a root run at a third
// account's directory: a base directory of another account than the
// configuration's, or a configuration of another account than the work
// directory's, is refused and nothing is touched there.
TEST_F(AccountTest, NoConfigurationPointsARootRunAtAThirdAccount) {
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, mkdir("third", 0755));
  put_file("third/orvex.ini", "GATE1 gate1 on\n");
  ASSERT_EQ(0, mkdir("third/orvex", 0755));
  put_file("third/orvex/gate1", m1);
  put_file("third/mail.in", "");
  give("third", kOther, kOther);
  ASSERT_EQ(0, mkdir("conf", 0755));
  put_file("conf/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "../third/mail.in", "../third/"));
  give("conf", kStation, kStation);
  ASSERT_EQ(0, chdir("conf"));
  const std::string before = looks(dir_);
  const told t = run_program();
  ASSERT_EQ(0, chdir(dir_.c_str()));
  EXPECT_EQ(1, t.status);
  char other[64], group[64];
  user_name(other, kOther);
  group_name(group, kOther);
  EXPECT_NE(std::string::npos,
            t.err.find(std::string("(../third/orvex/ belongs to ") + other + ":" + group +
                       ", mode 0755, and init.srv belongs to nobody:nogroup, mode 0644: run "
                       "orvex as nobody); nothing was touched\n"))
      << t.err;
  EXPECT_EQ(before, looks(dir_));
}

// A set-user-ID install is refused before it reads anything.
TEST_F(AccountTest, ASetUserIdInstallIsRefused) {
#ifdef ORVEX_TEST_EMULATED
  GTEST_SKIP() << "user-mode emulation starts a set-user-ID program with the caller's ids";
#endif
  const std::string bin = program_copy(ORVEX_BIN, kStation, kStation);
  if (bin.empty()) GTEST_SKIP() << "nobody cannot run a program here";
  struct statvfs fs_info;
  if (statvfs(bin.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_NOSUID))
    GTEST_SKIP() << "set-user-ID programs do not work here";
  ASSERT_EQ(0, chmod(bin.c_str(), 04755));
  station();
  const std::string before = looks(".");
  const told t = run_program(nullptr, kStation, gid_t(-1), bin.c_str());
  EXPECT_EQ(1, t.status);
  EXPECT_EQ("orvex: orvex: runs with another effective user than its real one (a "
            "set-user-ID install): run it as the BBS's own account; nothing was touched\n",
            t.err);
  EXPECT_EQ(before, looks("."));
}

// --check started as root names the account a run works as and what that
// account can do. Where only root may write the import file's directory, a
// root run keeps the mail back and says why.
TEST_F(AccountTest, CheckNamesWhomARootRunWorksAs) {
  station();
  put_file("orvex/gate1", m1);
  give("orvex/gate1", kStation, kStation);
  ASSERT_EQ(0, chown(".", 0, 0));  // the import file's directory: root's alone
  const told check = run_program("--check");
  EXPECT_EQ(2, check.status);
  EXPECT_NE(std::string::npos,
            check.out.find("Started as root, a run works as nobody (uid 65534, group "
                           "nogroup), the owner of orvex/:\n"))
      << check.out;
  EXPECT_NE(std::string::npos, check.out.find("  read and remove the export files in orvex/   "
                                              "yes\n"))
      << check.out;
  EXPECT_NE(std::string::npos,
            check.out.find("  make mail.lck                                no: Permission "
                           "denied\n"))
      << check.out;
  const told run = run_program();
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("orvex: orvex/gate1: the import file's lock mail.lck cannot be made: "
            "Permission denied; kept for the next run\n",
            run.err);
  EXPECT_EQ(m1, slurp("orvex/gate1"));
}

// The BBS names the import file by its real path, in a directory of its own
// that the station's account may not write, and init.srv names it through
// a symlink: the lock the BBS looks for cannot be made there, so the run
// (started as root, working as the station's account) keeps the mail and
// says so, and --check foretells it.
TEST_F(AccountTest, ABbsDirectoryTheRunCannotWriteIsTold) {
  station();
  put_file("orvex/gate1", m1);
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "a/mail.in"));
  put_file("fbb.conf", "callsign = HOSTA.REG.CTRY\ncity = Town\ndata = .\n"
                       "import = bbs/mail/mail.in\n");
  fs::create_directory("a");
  ASSERT_EQ(0, symlink("../bbs/mail/mail.in", "a/mail.in"));
  give(".", kStation, kStation);
  fs::create_directories("bbs/mail");  // root's, 0755
  put_file("bbs/mail/mail.in", "");
  give("bbs/mail/mail.in", kStation, kStation);
  static std::string s_conf;
  s_conf = fs::current_path().string() + "/fbb.conf";
  void (*conf)() = [] { setenv("FBBCONF", s_conf.c_str(), 1); };
  const told check = run_program("--check", uid_t(-1), gid_t(-1), ORVEX_BIN, conf);
  EXPECT_EQ(2, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("the BBS's directory bbs/mail does not take new "
                                              "files: Permission denied"))
      << check.out;
  const told run = run_program(nullptr, uid_t(-1), gid_t(-1), ORVEX_BIN, conf);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("orvex: orvex/gate1: the import file's lock bbs/mail/mail.lck cannot be made: "
            "Permission denied; kept for the next run\n",
            run.err);
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ("", slurp("bbs/mail/mail.in"));
}

// Root that may not change its ids (the powers to do so taken away) cannot
// read the station's init.srv as its account, nor become that account where
// the configuration is root's: either way the run ends with exit 1 and the
// reason, touching nothing, and never goes on as root.
TEST_F(AccountTest, AChangeOfIdsThatFailsEndsTheRun) {
  station();
  const std::string conf = fs::path(dir_).parent_path().string() + "/conf";
  ASSERT_EQ(0, mkdir(conf.c_str(), 0755));
  put_file(conf + "/init.srv",
           init_srv("HOSTA.REG.CTRY", "TOWN", dir_ + "/mail.in", dir_ + "/"));
  struct Row {
    const char* fbb;
    std::string says;
  };
  const Row rows[] = {
      {"", "orvex: init.srv: the configuration file does not open: Operation not "
           "permitted; nothing was touched\n"},
      {conf.c_str(), "orvex: " + dir_ + "/orvex/: the run cannot become its owner nobody: "
                     "Operation not permitted; nothing was touched\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fbb);
    g_fbb = r.fbb;
    const std::string before = looks(".");
    const told t = run_program(nullptr, uid_t(-1), gid_t(-1), ORVEX_BIN, [] {
      for (int cap : {CAP_SETUID, CAP_SETGID})
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(77);
    });
    g_fbb.clear();
    if (t.status == 77) GTEST_SKIP() << "the powers to change ids cannot be dropped here";
    EXPECT_EQ(1, t.status);
    EXPECT_EQ(r.says, t.err);
    EXPECT_EQ(before, looks("."));
  }
}
