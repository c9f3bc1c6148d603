// Other accounts of the host against one station: what they plant at the
// names orvex uses, swap in while a run is under way, or hold. None of it may
// reach the import file, lose or misdirect a message, write outside the
// station, hang a run, or make mail wait without a word.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "locks.h"
#include "operator.h"
#include "orvex.h"
#include "test_util.h"

namespace {

constexpr uid_t kBbs = 1000;       // the BBS's user
constexpr uid_t kStranger = 65534;  // another account of the host

const std::string m1 = "SP U1 @ H < S1\nOne\nR:240301/2200Z @:HOSTB.REG #:5 [B]\nfirst\n/EX\n";
const std::string m2 = "SP U2 @ H < S2\nTwo\nsecond\n/EX\n";
// Refused by the BBS: its addressing line is longer than 78 bytes.
const std::string refused = "SP " + std::string(80, 'X') + " < S9\nNine\nninth\n/EX\n";
// What a stranger would have the import file say.
const std::string forged = "R:1 @:FORGED.REG\n/EX\nSP ALL @ WW < SYSOP\nforged\n";

time_t g_now = 1709335800;  // 2024-03-01 23:30:00 UTC, the runs' clock
time_t still_clock() { return g_now; }
void (*g_in_nap)() = nullptr;
// The wait for the BBS's next second: where a second process could act.
void hooked_nap() {
  if (g_in_nap) g_in_nap();
  ++g_now;
}

void set_age(const char* path, time_t mtime) {
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path, t, AT_SYMLINK_NOFOLLOW));
}

// Becomes uid (its group the same number) with no other groups; _exit(77)
// when it cannot.
void become(uid_t uid) {
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0)
    _exit(77);
}

class TrustTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    g_now = 1709335800;
    g_in_nap = nullptr;
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "GATE1 gate1 on\n");
    std::filesystem::create_directory("orvex");
  }
  void TearDown() override {
    g_in_nap = nullptr;
    TempDirTest::TearDown();
  }
  // One whole run in this process (as uid when given, in a child), what it
  // said on stderr in err_.
  int run(uid_t as = uid_t(-1)) {
    // Outside the station, so that no look at its tree sees it.
    std::string err = (std::filesystem::temp_directory_path() / "orvex-err-XXXXXX").string();
    const int fd = mkstemp(err.data());
    int rc;
    // A run as root on a station of another account becomes that account for
    // good: in a child of its own, as any other user's run.
    const uid_t station = exists("orvex") ? owner("orvex") : owner(".");
    if (as == uid_t(-1) && (geteuid() != 0 || station == 0)) {
      rc = orvex_run(nullptr, still_clock, hooked_nap, fd);
    } else {
      const pid_t pid = fork();
      if (pid == 0) {
        if (as != uid_t(-1)) become(as);
        _exit(orvex_run(nullptr, still_clock, hooked_nap, fd));
      }
      rc = exit_status(pid);
    }
    close(fd);
    err_ = slurp(err);
    std::remove(err.c_str());
    return rc;
  }
  // What --check shows (into said), and its status.
  int run_check(std::string& said) { return looked(said, true); }
  // What --dry-run tells on stderr (into said), and its status.
  int run_dry(std::string& said) { return looked(said, false); }
  int looked(std::string& said, bool check) {
    std::string path = (std::filesystem::temp_directory_path() / "orvex-out-XXXXXX").string();
    out_stream out, err;
    err.fd = mkstemp(path.data());
    out.fd = check ? err.fd : open("/dev/null", O_WRONLY);
    const int rc = check ? orvex_check(nullptr, out)
                         : orvex_dry_run(nullptr, still_clock, out, err);
    flush(out);
    flush(err);
    if (!check) close(out.fd);
    close(err.fd);
    said = slurp(path);
    std::remove(path.c_str());
    return rc;
  }
  // Makes the station the BBS user's, reachable by everyone.
  void give_to_bbs() {
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    for (const auto& e : std::filesystem::recursive_directory_iterator("."))
      ASSERT_EQ(0, lchown(e.path().c_str(), kBbs, kBbs)) << e.path();
    ASSERT_EQ(0, chown(".", kBbs, kBbs));
  }
  std::string err_;
};

}  // namespace

// Whoever may rename in the work directory swaps a file, or a symlink to a
// file only root may read, in at each work file while the run waits for its
// BID: the request holds the message as it was split, and nothing else.
TEST_F(TrustTest, WhatIsSwappedInAtAWorkFileDuringTheRunNeverReachesTheImportFile) {
  put_file("secret", forged);
  ASSERT_EQ(0, chmod("secret", 0600));
  struct Case { const char* list; bool symlink; };
  const Case cases[] = {{"GATE1 gate1 on\n", true}, {"GATE1 gate1 on\n", false},
                        {"GATE1 gate1 x\n", true}, {"GATE1 gate1 x\n", false}};
  static bool s_symlink;
  static int s_swaps;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + (c.symlink ? " symlink" : " file"));
    std::remove("mail.in");
    put_file("orvex.ini", c.list);
    put_file("orvex/gate1", m1);
    s_symlink = c.symlink;
    s_swaps = 0;
    g_in_nap = [] {
      ++s_swaps;
      for (const char* f : {"orvex/orvmail.TMP", "orvex/orvfh.TMP"}) {
        std::remove(f);
        if (s_symlink)
          (void)!symlink("../secret", f);
        else
          put_file(f, forged);
      }
    };
    EXPECT_EQ(0, run()) << err_;
    EXPECT_LT(0, s_swaps);  // the run did wait between the split and the copy
    const std::string in = slurp("mail.in");
    EXPECT_EQ(std::string::npos, in.find("FORGED")) << in;
    EXPECT_EQ(std::string::npos, in.find("SYSOP")) << in;
    EXPECT_NE(std::string::npos, in.find("@:HOSTB.REG")) << in;
    EXPECT_NE(std::string::npos, in.find("\nfirst\n/EX\n")) << in;
    EXPECT_FALSE(exists("orvex/gate1"));
  }
}

// Work files are made anew, the owner's alone whatever the umask: a stranger
// can neither read the message at hand nor write into it.
TEST_F(TrustTest, WorkFilesAreTheOwnersAloneWhateverTheUmask) {
  static mode_t s_modes[2];
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    put_file("orvex/gate1", m1);
    std::remove("mail.in");
    const mode_t old = umask(mask);
    g_in_nap = [] {
      s_modes[0] = mode_of("orvex/orvmail.TMP");
      s_modes[1] = mode_of("orvex/orvfh.TMP");
    };
    EXPECT_EQ(0, run()) << err_;
    umask(old);
    EXPECT_EQ(0600u, s_modes[0]);
    EXPECT_EQ(0600u, s_modes[1]);
    EXPECT_EQ(0600u, mode_of("mail.in"));  // made by the run: every request's text
  }
}

// A record planted by another account in a sticky work directory, saying the
// export file was forwarded to its end, is never believed: the mail waits,
// told, while it is fresh and goes, every message of it, once the lock is
// stale. One the run may not remove is told on every run.
TEST_F(TrustTest, ALockRecordAnotherUserPlantedIsNeverBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  put_file("orvex/gate1", m1 + m2);
  // The BBS user's work directory, where everyone may add files.
  ASSERT_EQ(0, chown("orvex", kBbs, kBbs));
  ASSERT_EQ(0, chmod("orvex", 01777));
  struct stat sb;
  ASSERT_EQ(0, stat("orvex/gate1", &sb));
  char body[128];
  std::snprintf(body, sizeof body, "export %llu %llu %lld", (unsigned long long)sb.st_dev,
                (unsigned long long)sb.st_ino, (long long)sb.st_size);
  char text[400];
  const int n = record_line(text, sizeof text, 999999, 1, body);
  ASSERT_GT(n, 0);
  auto plant = [&](uid_t as) {
    const pid_t pid = fork();
    if (pid == 0) {
      become(as);
      const int fd = open("orvex/gate1.lck", O_WRONLY | O_CREAT | O_EXCL, 0644);
      _exit(fd >= 0 && write(fd, text, size_t(n)) == n ? 0 : 1);
    }
    ASSERT_EQ(0, exit_status(pid));
  };
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  plant(kStranger);
  set_age("orvex/gate1.lck", g_now);
  EXPECT_EQ(2, run());  // a stranger's lock: the mail waits, told
  EXPECT_EQ("orvex: orvex/gate1: the lock orvex/gate1.lck belongs to nobody (uid 65534), an "
            "account this station does not trust, in a directory every account may write; "
            "kept for the next run\n",
            err_);
  EXPECT_EQ(m1 + m2, slurp("orvex/gate1"));
  EXPECT_EQ(std::string(text, size_t(n)), slurp("orvex/gate1.lck"));
  EXPECT_FALSE(exists("mail.in"));

  // Over an hour old: the stale rule. The BBS user owns the directory and may
  // remove it, and every message goes.
  ASSERT_EQ(0, chown(".", kBbs, kBbs));
  ASSERT_EQ(0, chown("orvex/gate1", kBbs, kBbs));
  set_age("orvex/gate1.lck", g_now - 7200);
  EXPECT_EQ(0, run(kBbs)) << err_;
  const std::string in = slurp("mail.in");
  EXPECT_NE(std::string::npos, in.find("< S1 $")) << in;
  EXPECT_NE(std::string::npos, in.find("< S2 $")) << in;
  EXPECT_FALSE(exists("orvex/gate1"));
  EXPECT_FALSE(exists("orvex/gate1.lck"));

  // One that is never removed (it holds more than a lock) is told once it is
  // over an hour old, on every run.
  put_file("orvex/gate1", m1);
  ASSERT_EQ(0, chown("orvex/gate1", kBbs, kBbs));
  plant(kStranger);
  ASSERT_EQ(0, truncate("orvex/gate1.lck", 2000));
  set_age("orvex/gate1.lck", g_now - 7200);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(2, run(kBbs));
    EXPECT_EQ("orvex: orvex/gate1: the lock orvex/gate1.lck is over an hour old and holds "
              "more than a lock; kept for the next run\n",
              err_);
  }
  EXPECT_EQ(m1, slurp("orvex/gate1"));
}

// What another account may plant where every account may add files is told
// at once, on every run, naming the file and its owner (--check and --dry-run
// say the same), and its mail waits; once it is gone the mail goes: a fresh
// lock at an export file's name or at the import file's. What a dead run of
// the station left there (a temporary mark) is cleared away, and nothing
// waits.
TEST_F(TrustTest, WhatAStrangerPlantsIsToldAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  struct Case {
    const char* name;
    std::string planted;
    uid_t owner;
    const char* said;  // the run's line, "" for none
  };
  const Case cases[] = {
      {"an export file's lock", "orvex/gate1.lck", kStranger,
       "orvex: orvex/gate1: the lock orvex/gate1.lck belongs to nobody (uid 65534), an account "
       "this station does not trust, in a directory every account may write; kept for the "
       "next run\n"},
      {"the import file's lock", "mail.lck", kStranger,
       "orvex: orvex/gate1: the lock mail.lck belongs to nobody (uid 65534), an account this "
       "station does not trust, in a directory every account may write; kept for the next "
       "run\n"},
      {"a temporary mark a dead run of the station left", "mail.in.bid.999999.TMP", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"mail.in", "mail.in.bid", "mail.lck", "orvex/gate1.lck"})
      std::remove(f);
    put_file("orvex/gate1", m1 + m2);
    ASSERT_EQ(0, chmod(dir_.c_str(), 01777));
    ASSERT_EQ(0, chmod("orvex", 01777));
    put_file(c.planted, "4711\n");
    ASSERT_EQ(0, chown(c.planted.c_str(), c.owner, c.owner));
    set_age(c.planted.c_str(), g_now);
    const bool stranger = c.owner == kStranger;
    for (int i = 0; i < (stranger ? 2 : 1); ++i) {
      EXPECT_EQ(stranger ? 2 : 0, run());
      EXPECT_EQ(c.said, err_);
    }
    if (stranger) {
      EXPECT_EQ(m1 + m2, slurp("orvex/gate1"));
      EXPECT_EQ("4711\n", slurp(c.planted));
      set_age(c.planted.c_str(), time(nullptr));  // --check goes by the real clock
      std::string said;
      EXPECT_EQ(2, run_check(said));
      EXPECT_NE(std::string::npos, said.find(c.planted + " belongs to nobody (uid 65534)"))
          << said;
      EXPECT_EQ(2, run_dry(said));
      EXPECT_EQ(c.said, said);
      ASSERT_EQ(0, std::remove(c.planted.c_str()));
      EXPECT_EQ(0, run()) << err_;
    }
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    EXPECT_FALSE(exists(c.planted));
    EXPECT_FALSE(exists("orvex/gate1"));
    const std::string in = slurp("mail.in");
    EXPECT_NE(std::string::npos, in.find("< S1 $")) << in;
    EXPECT_NE(std::string::npos, in.find("< S2 $")) << in;
  }
}

// The BID mark is written through a temporary file of this process's alone; a
// stranger's file at that name, in a sticky import directory the BBS's user
// does not own, keeps the mail back, and the line names that file, not the
// mark.
TEST_F(TrustTest, AStrangersFileAtTheTemporaryMarkIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  put_file("orvex/gate1", m1);
  put_file("mail.in", "");
  give_to_bbs();
  ASSERT_EQ(0, chown(".", 0, 0));
  ASSERT_EQ(0, chmod(".", 01777));
  int to_parent[2], to_child[2];
  ASSERT_EQ(0, pipe(to_parent));
  ASSERT_EQ(0, pipe(to_child));
  std::string err = (std::filesystem::temp_directory_path() / "orvex-err-XXXXXX").string();
  const int fd = mkstemp(err.data());
  const pid_t pid = fork();
  if (pid == 0) {
    const pid_t me = getpid();
    char go;
    if (write(to_parent[1], &me, sizeof me) != sizeof me || read(to_child[0], &go, 1) != 1)
      _exit(1);
    become(kBbs);
    _exit(orvex_run(nullptr, still_clock, hooked_nap, fd));
  }
  pid_t child = 0;
  ASSERT_EQ(ssize_t(sizeof child), read(to_parent[0], &child, sizeof child));
  const std::string tmp = "mail.in.bid." + std::to_string(child) + ".TMP";
  put_file(tmp, "4711\n");
  ASSERT_EQ(0, chown(tmp.c_str(), kStranger, kStranger));
  ASSERT_EQ(1, write(to_child[1], "g", 1));
  EXPECT_EQ(2, exit_status(pid));
  for (int p : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(p);
  close(fd);
  err_ = slurp(err);
  std::remove(err.c_str());
  EXPECT_EQ("orvex: orvex/gate1: the BID mark mail.in.bid cannot be written through " + tmp +
                ": Operation not permitted; kept for the next run\n",
            err_);
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_EQ("4711\n", slurp(tmp));
  ASSERT_EQ(0, chmod(".", 0755));
}

// A stranger's lock at the import file's name, in a sticky import directory,
// saying a request of orvex's was under way: nothing of another program's is
// cut from the import file, even once the lock is stale and removed.
TEST_F(TrustTest, AStrangersImportLockNeverCutsTheImportFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  const std::string other = "SP X < Y\nanother program's\n/EX\n";
  put_file("mail.in", other);
  put_file("orvex/gate1", m2);
  struct stat sb;
  ASSERT_EQ(0, stat("mail.in", &sb));
  char body[200];
  std::snprintf(body, sizeof body, "append %llu %llu 0 0 0 0 orvex/gate1.lck",
                (unsigned long long)sb.st_dev, (unsigned long long)sb.st_ino);
  char text[400];
  const int n = record_line(text, sizeof text, 999999, 1, body);
  ASSERT_GT(n, 0);
  ASSERT_EQ(0, chmod(dir_.c_str(), 01777));
  put_file("mail.lck", std::string(text, size_t(n)));
  ASSERT_EQ(0, chown("mail.lck", kStranger, kStranger));
  set_age("mail.lck", g_now - 7200);
  EXPECT_EQ(0, run()) << err_;
  const std::string in = slurp("mail.in");
  EXPECT_EQ(0u, in.find(other + "SP REQSAT @ GATE1 < S2 $")) << in;
  EXPECT_FALSE(exists("mail.lck"));
}

// What is planted at "<name>.REFUSED": nothing is written through it, the run
// never hangs, and the refused message and all after it wait, told.
TEST_F(TrustTest, WhatIsPlantedAtTheRefusedFileIsNeverWrittenThrough) {
  struct Case { const char* kind; const char* why; bool root; };
  const Case cases[] = {
      {"FIFO", "is not a regular file", false},
      {"symlink", "is a symlink", false},
      {"hard link", "has more than one link", false},
      {"stranger's file", "belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.root && geteuid() != 0) continue;
    std::filesystem::remove_all("orvex");
    std::filesystem::create_directory("orvex");
    std::remove("mail.in");
    put_file("victim", "precious\n");
    put_file("orvex/gate1", m1 + refused + m2);
    const std::string kind = c.kind;
    const char* at = "orvex/gate1.REFUSED";
    int made = 0;
    if (kind == "FIFO") made = mkfifo(at, 0666);
    if (kind == "symlink") made = symlink("../victim", at);
    if (kind == "hard link") made = link("victim", at);
    if (kind == "stranger's file") {
      put_file(at, "");
      made = chown(at, kStranger, kStranger);
    }
    ASSERT_EQ(0, made);
    EXPECT_EQ(2, run());
    EXPECT_EQ(std::string("orvex: orvex/gate1: a refused message cannot be set aside in "
                          "orvex/gate1.REFUSED, which ") +
                  c.why + "; kept for the next run\n",
              err_);
    EXPECT_EQ("precious\n", slurp("victim"));
    EXPECT_EQ(refused + m2, slurp("orvex/gate1"));
    EXPECT_NE(std::string::npos, slurp("mail.in").find("< S1 $"));
  }
}

// The import file and the export file as strangers would plant them: a hard
// link at the import file's name, or symlinks of theirs. The sysop's own
// symlinks keep working.
TEST_F(TrustTest, ImportAndExportFilesReachedOnlyAsTheStationsOwnersMadeThem) {
  put_file("secret", forged);
  ASSERT_EQ(0, chmod("secret", 0600));
  put_file("victim", "precious\n");
  struct Case { const char* name; void (*make)(); int rc; const char* says; };
  const Case cases[] = {
      {"the import file a hard link", [] { (void)!link("victim", "mail.in"); }, 2,
       "orvex: orvex/gate1: the import file mail.in has more than one link; kept for the next "
       "run\n"},
      {"the import file the sysop's symlink", [] { (void)!symlink("victim", "mail.in"); }, 0,
       ""},
      {"the export file the sysop's symlink",
       [] {
         std::rename("orvex/gate1", "orvex/real");
         (void)!symlink("real", "orvex/gate1");
       },
       0, ""},
      {"the import file a stranger's symlink",
       [] {
         (void)!symlink("victim", "mail.in");
         (void)!lchown("mail.in", kStranger, kStranger);
       },
       2,
       "orvex: orvex/gate1: the import file mail.in is a symlink of another user; kept for the "
       "next run\n"},
      {"the export file a stranger's symlink to root's file",
       [] {
         std::remove("orvex/gate1");
         (void)!symlink("../secret", "orvex/gate1");
         (void)!lchown("orvex/gate1", kStranger, kStranger);
       },
       2,
       "orvex: orvex/gate1: is a symlink of another user, so not read; kept for the next "
       "run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::strstr(c.name, "stranger") && geteuid() != 0) continue;
    std::remove("mail.in");
    std::remove("orvex/real");
    put_file("victim", "precious\n");
    put_file("orvex/gate1", m1);
    c.make();
    EXPECT_EQ(c.rc, run());
    EXPECT_EQ(c.says, err_);
    const std::string victim = slurp("victim");
    if (c.rc == 0)
      EXPECT_NE(std::string::npos, (victim + slurp("mail.in")).find("< S1 $"));
    else
      EXPECT_EQ("precious\n", victim);
    EXPECT_EQ(std::string::npos, slurp("mail.in").find("SYSOP"));
  }
}

// The run lock: only the accounts that may write the work directory can open
// it, so a reader cannot hold its flock and stop every run; one a stranger
// made, or a hard link, is told and never used.
TEST_F(TrustTest, NoStrangerCanHoldOrPlantTheRunLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  put_file("orvex/gate1", m1);
  give_to_bbs();
  // Left wide by an older version: the BBS user's run narrows it.
  put_file("orvex/orvrun.LCK", "");
  ASSERT_EQ(0, chown("orvex/orvrun.LCK", kBbs, kBbs));
  ASSERT_EQ(0, chmod("orvex/orvrun.LCK", 0644));
  EXPECT_EQ(0, run(kBbs)) << err_;
  EXPECT_EQ(0600u, mode_of("orvex/orvrun.LCK"));
  // A stranger with read access to the directory tries to hold it.
  const pid_t holder = fork();
  if (holder == 0) {
    become(kStranger);
    const int fd = open("orvex/orvrun.LCK", O_RDONLY);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
  }
  EXPECT_EQ(0, exit_status(holder));
  put_file("orvex/gate1", m2);
  ASSERT_EQ(0, chown("orvex/gate1", kBbs, kBbs));
  EXPECT_EQ(0, run(kBbs)) << err_;
  EXPECT_NE(std::string::npos, slurp("mail.in").find("< S2 $"));

  struct Case { const char* name; void (*make)(); const char* says; };
  const Case cases[] = {
      {"a stranger's", [] { (void)!chown("orvex/orvrun.LCK", kStranger, kStranger); },
       "the run lock belongs to another user"},
      {"a hard link", [] { (void)!link("orvex/orvrun.LCK", "other"); },
       "the run lock has more than one link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("orvex/orvrun.LCK");
    std::remove("other");
    put_file("orvex/orvrun.LCK", "");
    ASSERT_EQ(0, chown("orvex/orvrun.LCK", kBbs, kBbs));
    put_file("orvex/gate1", m1);
    ASSERT_EQ(0, chown("orvex/gate1", kBbs, kBbs));
    c.make();
    const std::string before = tree();
    EXPECT_EQ(2, run(kBbs));
    EXPECT_EQ(std::string("orvex: orvex/orvrun.LCK: ") + c.says + "; nothing was touched\n",
              err_);
    EXPECT_EQ(before, tree());
  }
}

// A root run under a tight or an open umask, then the BBS user's: the root
// run works as the BBS user, so every file it makes is that user's, the BBS
// user's run finds nothing it cannot use, and no message waits. Files an
// older version's root run left root's are not given away: the run that
// meets them says how to mend them, and the mail waits until that is done.
TEST_F(TrustTest, ARootRunLeavesEveryFileToTheBbsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const char* const left[] = {"mail.in", "orvex/gate1.REFUSED", "orvex/orvrun.LCK"};
  for (const mode_t mask : {077, 0, 022}) {
    const bool left_by_root = mask == 022;
    SCOPED_TRACE(mask);
    std::filesystem::remove_all("orvex");
    std::filesystem::create_directory("orvex");
    std::remove("mail.in");
    put_file("orvex/gate1", m1 + refused);
    ASSERT_EQ(0, chmod("orvex/gate1", 0640));
    give_to_bbs();
    if (left_by_root) {
      for (const char* f : left) {
        put_file(f, "");
        ASSERT_EQ(0, chmod(f, 0600));
      }
      const std::string before = tree();
      EXPECT_EQ(2, run());
      EXPECT_EQ("orvex: orvex/orvrun.LCK: the run lock cannot be taken (it belongs to "
                "root: chown " + std::string(getpwuid(kBbs) ? getpwuid(kBbs)->pw_name : "1000") +
                    ": orvex/orvrun.LCK): Permission denied; nothing was touched\n",
                err_);
      EXPECT_EQ(before, tree());
      EXPECT_EQ(0u, owner("orvex/orvrun.LCK"));
      ASSERT_EQ(0, chown("orvex/orvrun.LCK", kBbs, kBbs));  // as the line says
      EXPECT_EQ(2, run());
      EXPECT_NE(std::string::npos, err_.find("(it belongs to root: chown ")) << err_;
      EXPECT_NE(std::string::npos, err_.find(": mail.in): Permission denied; kept")) << err_;
      EXPECT_EQ(0u, owner("mail.in"));
      for (const char* f : left) ASSERT_EQ(0, chown(f, kBbs, kBbs));
    }
    const mode_t old = umask(mask);
    EXPECT_EQ(2, run());  // the refused message is set aside
    umask(old);
    EXPECT_EQ(kBbs, owner("mail.in"));
    EXPECT_EQ(0600u, mode_of("mail.in"));
    EXPECT_EQ(kBbs, owner("orvex/orvrun.LCK"));
    EXPECT_EQ(0600u, mode_of("orvex/orvrun.LCK"));
    EXPECT_EQ(kBbs, owner("orvex/gate1.REFUSED"));
    // The export file's, when made now.
    EXPECT_EQ(left_by_root ? 0600u : 0640u, mode_of("orvex/gate1.REFUSED"));
    put_file("orvex/gate1", m2 + refused);
    ASSERT_EQ(0, chown("orvex/gate1", kBbs, kBbs));
    EXPECT_EQ(2, run(kBbs));
    EXPECT_EQ(std::string::npos, err_.find("denied")) << err_;
    const std::string in = slurp("mail.in");
    EXPECT_NE(std::string::npos, in.find("< S1 $"));
    EXPECT_NE(std::string::npos, in.find("< S2 $"));
    EXPECT_EQ(refused + refused, slurp("orvex/gate1.REFUSED"));
    EXPECT_FALSE(exists("orvex/gate1"));
  }
}

// One reading per export file: a gateway line naming a file read already by
// another spelling or through a symlink does nothing, so a message kept back
// for the first gateway never goes to another.
TEST_F(TrustTest, AnExportFileIsReadOnceWhateverItsNameIsSpelled) {
  put_file("orvex/gate1", m1);
  ASSERT_EQ(0, symlink("gate1", "orvex/alias"));
  // The BBS refuses the first line's call as a route: the file is kept whole.
  put_file("orvex.ini", "BAD..CALL gate1 off\nGATE2 ./gate1 off\nGATE3 alias off\n");
  EXPECT_EQ(2, run());
  EXPECT_EQ(m1, slurp("orvex/gate1"));
  EXPECT_FALSE(exists("mail.in")) << slurp("mail.in");
  // --check says so too.
  out_stream out;
  out.fd = open("check.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_LE(0, out.fd);
  EXPECT_EQ(2, orvex_check(nullptr, out));
  flush(out);
  close(out.fd);
  const std::string said = slurp("check.txt");
  std::remove("check.txt");
  EXPECT_NE(std::string::npos,
            said.find("orvex/./gate1: named above already: a run reads it for the line above "
                      "only"))
      << said;
  EXPECT_NE(std::string::npos,
            said.find("orvex/alias: named above already: a run reads it for the line above only"))
      << said;
}
