// The failures a sysop meets, one row each, on a fresh station: what the
// plain run's exit status and its one line on stderr are, that --dry-run
// exits the same way, and that --check names the cause and predicts the
// status. The real binary throughout, as root without the powers that pass
// file permissions, or as user nobody, as a sysop would meet them. A row this
// machine cannot make is skipped.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

struct told {
  int status = -1;
  std::string out, err;
};

// Runs bin with args in st/, as in_child makes the child; 77: not made here.
told run_in_station(const char* bin, const char* arg, const char* fbb,
                    void (*in_child)()) {
  told t;
  pid_t pid = fork();
  if (pid == 0) {
    set_fbb(fbb);
    int o = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir("st") != 0) _exit(126);
    if (in_child) in_child();
    exec_orvex(bin, arg);
  }
  t.status = exit_status(pid);
  t.out = slurp("out");
  t.err = slurp("err");
  return t;
}

// st/ and everything in it belongs to nobody, but the import file and the
// work files a root run left behind.
void give_station_to_nobody() {
  for (const auto& e : fs::recursive_directory_iterator("st"))
    ASSERT_EQ(0, lchown(e.path().c_str(), 65534, 65534));
  ASSERT_EQ(0, chown("st", 65534, 65534));
}

class FailuresTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // nobody must reach st/ and write out and err here; sticky, so that no
    // account can move the station away under a root run.
    chmod(dir_.c_str(), 01777);
  }
};

TEST_F(FailuresTest, EachIsToldOnceAndPredictedByCheckAndDryRun) {
  const std::string station = init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in");
  // Who the test's station belongs to, as a refusal names it.
  const passwd* pw = getpwuid(geteuid());
  const group* gr = getgrgid(getegid());
  ASSERT_TRUE(pw && gr);
  const std::string mine = std::string(pw->pw_name) + ":" + gr->gr_name;
  struct Row {
    const char* name;
    void (*make)();           // in the test, on st/ (cwd is above it)
    void (*in_child)();       // the user the runs are made as
    const char* fbb;
    bool fast;                // the plain run with a clock that needs no minute
    int status;               // of the plain run, of --dry-run and --check
    std::string line;         // the plain run's one line on stderr
    int dry_status, check_status;
    std::string check_says;   // in --check's report
  };
  static std::string init_text;
  init_text = station;
  const Row rows[] = {
      {"no init.srv", [] { fs::remove("st/init.srv"); }, drop_dac, nullptr, false, 1,
       "orvex: init.srv: no configuration file (tried init.srv and init.mb in the current "
       "directory, FBB is not set; then the keyword file at /etc/ax25/fbb.conf, "
       "/etc/ax25/fbb/fbb.conf, /usr/local/etc/ax25/fbb/fbb.conf or "
       "/usr/local/etc/ax25/fbb.conf, FBBCONF is not set): No such file or directory; "
       "nothing was touched\n",
       1, 1, "init.srv: No such file or directory\n"},
      {"init.srv unreadable", [] { chmod("st/init.srv", 0); }, drop_dac, nullptr, false, 1,
       "orvex: init.srv: the configuration file does not open: Permission denied; nothing "
       "was touched\n",
       1, 1, "init.srv is there but does not open: Permission denied\n"},
      {"init.srv without its import line",
       [] { put_file("st/init.srv", init_text.substr(0, init_text.rfind("mail.in"))); },
       drop_dac, nullptr, false, 1,
       "orvex: init.srv: ends after 13 counted lines, before line 14; nothing was touched\n",
       1, 1, "Refused: ends after 13 counted lines, before line 14\n"},
      {"FBB names a missing directory", [] { fs::remove("st/init.srv"); }, drop_dac, "nosuch",
       false, 1,
       "orvex: nosuch/init.srv: no configuration file (tried FBB's init.srv, then init.srv "
       "and init.mb in the current directory; then the keyword file at /etc/ax25/fbb.conf, "
       "/etc/ax25/fbb/fbb.conf, /usr/local/etc/ax25/fbb/fbb.conf or "
       "/usr/local/etc/ax25/fbb.conf, FBBCONF is not set): No such file or directory; "
       "nothing was touched\n",
       1, 1, "nosuch/init.srv: No such file or directory\n"},
      {"import directory missing",
       [] { put_file("st/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "in/mail.in")); },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: the import file's lock in/mail.lck cannot be made: No such file "
       "or directory; kept for the next run\n",
       2, 2, "in/mail.in: its directory in does not exist: No such file or directory"},
      {"import directory not writable",
       [] {
         put_file("st/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "in/mail.in"));
         fs::create_directory("st/in");
         chmod("st/in", 0555);
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: the import file's lock in/mail.lck cannot be made: Permission "
       "denied; kept for the next run\n",
       2, 2, "in/mail.in: its directory in does not take new files: Permission denied"},
      {"BID mark unreadable",
       [] {
         put_file("st/mail.in.bid", "1709335800 1709335800\n");
         chmod("st/mail.in.bid", 0);
       },
       drop_dac, nullptr, true, 2,
       "orvex: orvex/gate1: the BID mark mail.in.bid cannot be read: Permission denied; "
       "kept for the next run\n",
       2, 2, "mail.in.bid: the BID mark cannot be read: Permission denied"},
      {"a directory at the BID mark's name", [] { fs::create_directory("st/mail.in.bid"); },
       drop_dac, nullptr, true, 2,
       "orvex: orvex/gate1: the BID mark mail.in.bid cannot be written: Is a directory; "
       "kept for the next run\n",
       2, 2, "mail.in.bid: the BID mark cannot be written: Is a directory"},
      {"work directory read-only before the first run", [] { chmod("st/orvex", 0555); },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/orvrun.LCK: the run lock cannot be taken (orvex/ belongs to " + mine +
           ", mode 0555): Permission denied; nothing was touched\n",
       2, 2, "orvex/orvrun.LCK: the run lock cannot be taken (orvex/ belongs to " + mine +
           ", mode 0555): Permission denied"},
      {"work directory read-only after earlier runs",
       [] {
         put_file("st/orvex/orvrun.LCK", "");
         chmod("st/orvex", 0555);
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: its lock orvex/gate1.lck cannot be made (orvex/ belongs to " +
           mine + ", mode 0555): Permission denied; kept for the next run\n",
       2, 2, "orvex/: the work directory does not take new files: Permission denied"},
      // A lock held now is taken to stay held: what the BBS does in the minute
      // a run waits nobody can know beforehand.
      {"import lock held past its minute", [] { put_file("st/mail.lck", ""); }, drop_dac,
       nullptr, true, 2,
       "orvex: orvex/gate1: the import file's lock mail.lck stayed held for a minute; kept "
       "for the next run\n",
       2, 2, "The import file's lock mail.lck is held now (by the BBS, "},
      {"gateway list unreadable", [] { chmod("st/orvex.ini", 0); }, drop_dac, nullptr, false, 2,
       "orvex: orvex.ini: gateway list cannot be opened: Permission denied; kept for the next "
       "run\n"
       "orvex: orvex/gate1: holds private mail, but no gateway line names it (the gateway list "
       "orvex.ini does not open); kept for the next run\n",
       2, 2, "Gateway list orvex.ini does not open (Permission denied): a run forwards "
       "nothing and keeps every export file back.\n"
       "  orvex/gate1 holds private mail, but no gateway line names it: a run keeps it for "
       "the next run and says so\nPrivate mail waits in 1 file that no gateway line names."},
      // Mail that no gateway line reaches: a typo in the list, the BBS writing
      // the name in another case, the list misnamed.
      {"an export file no gateway line names", [] { put_file("st/orvex.ini", "gate1 gat1 off\n"); },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: holds private mail, but no gateway line names it; kept for the "
       "next run\n",
       2, 2, "  orvex/gate1 holds private mail, but no gateway line names it: a run keeps it "
       "for the next run and says so\n0 private messages wait in 0 export files; private "
       "mail also waits in 1 file that no gateway line names.\n"},
      {"the export file's name in another case",
       [] { fs::rename("st/orvex/gate1", "st/orvex/GATE1"); }, drop_dac, nullptr, false, 2,
       "orvex: orvex/GATE1: holds private mail, but no gateway line names it (the gateway list "
       "names gate1; the work directory has GATE1); kept for the next run\n",
       2, 2, "  orvex/GATE1 holds private mail, but no gateway line names it (the gateway list "
       "names gate1; the work directory has GATE1): a run keeps it"},
      {"the gateway list misnamed", [] { fs::rename("st/orvex.ini", "st/Orvex.ini"); },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: holds private mail, but no gateway line names it (the gateway list "
       "orvex.ini is not there); kept for the next run\n",
       2, 2, "Private mail waits in 1 file that no gateway line names."},
      {"export file unreadable", [] { chmod("st/orvex/gate1", 0); }, drop_dac, nullptr, false,
       2, "orvex: orvex/gate1: cannot be opened: Permission denied; kept for the next run\n", 2,
       2, "orvex/gate1: does not open (Permission denied): a run keeps it back"},
      {"export file is a directory",
       [] {
         fs::remove("st/orvex/gate1");
         fs::create_directory("st/orvex/gate1");
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: is not a regular file; kept for the next run\n", 2, 2,
       "orvex/gate1: does not open (not a regular file): a run keeps it back"},
      {"export file unreadable and its lock impossible",
       [] {
         put_file("st/orvex/orvrun.LCK", "");
         chmod("st/orvex/gate1", 0);
         chmod("st/orvex", 0555);
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: cannot be opened, nor its lock made: Permission denied; kept for "
       "the next run\n",
       2, 2, "orvex/gate1: does not open (Permission denied): a run keeps it back"},
      // What other accounts of the host may plant.
      {"a hard link at the import file",
       [] {
         put_file("st/other", "");
         (void)!link("st/other", "st/mail.in");
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: the import file mail.in has more than one link; kept for the next "
       "run\n",
       2, 2, "mail.in: has more than one link"},
      {"the export file another user's symlink",
       [] {
         fs::rename("st/orvex/gate1", "st/orvex/real");
         (void)!symlink("real", "st/orvex/gate1");
         (void)!lchown("st/orvex/gate1", 65534, 65534);
       },
       // Only root can give the symlink to another user.
       [] {
         struct stat sb;
         if (lstat("orvex/gate1", &sb) != 0 || sb.st_uid == geteuid()) _exit(77);
         drop_dac();
       },
       nullptr, false, 2,
       "orvex: orvex/gate1: is a symlink of another user, so not read; kept for the next run\n",
       2, 2, "orvex/gate1: a symlink of another user: a run keeps it back"},
      // A dry run takes no lock, so cannot know.
      {"an export file's lock over an hour old and larger than a lock",
       [] {
         put_file("st/orvex/gate1.lck", std::string(2000, 'x'));
         const time_t old = time(nullptr) - 7200;
         struct timespec t[2] = {{old, 0}, {old, 0}};
         utimensat(AT_FDCWD, "st/orvex/gate1.lck", t, 0);
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/gate1: the lock orvex/gate1.lck is over an hour old and holds more than a "
       "lock; kept for the next run\n",
       2, 2, "its lock orvex/gate1.lck is not orvex's, over an hour old, and will not go by "
             "itself: a run keeps it back"},
      {"a hard link at the run lock",
       [] {
         put_file("st/orvex/orvrun.LCK", "");
         (void)!link("st/orvex/orvrun.LCK", "st/other");
       },
       drop_dac, nullptr, false, 2,
       "orvex: orvex/orvrun.LCK: the run lock has more than one link; nothing was touched\n",
       2, 2, "orvex/orvrun.LCK: the run lock has more than one link"},
      {"another account's station", [] {}, become_nobody, nullptr, false, 2,
       "orvex: orvex/orvrun.LCK: the run lock cannot be taken (orvex/ belongs to " + mine +
           ", mode 0755: run orvex as " + pw->pw_name + "): Permission denied; nothing was "
           "touched\n",
       2, 2, "orvex/orvrun.LCK: the run lock cannot be taken (orvex/ belongs to " + mine +
           ", mode 0755: run orvex as " + pw->pw_name + "): Permission denied"},
      {"another user's import file",
       [] {
         give_station_to_nobody();
         put_file("st/mail.in", "");
         chown("st/mail.in", 0, 0);
         chmod("st/mail.in", 0644);
       },
       become_nobody, nullptr, false, 2,
       "orvex: orvex/gate1: the import file mail.in does not open: Permission denied; kept "
       "for the next run\n",
       2, 2, "mail.in: cannot be written: Permission denied"},
  };
  // nobody need not reach the build tree: the runs as nobody are of copies.
  const std::string nobody_bin = program_copy(ORVEX_BIN);
  const std::string nobody_fast = program_copy(ORVEX_FAST_BIN);
  int made = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (host_keyword_file() && r.line.find("FBBCONF is not set") != std::string::npos) {
      std::printf("not made on a host with a keyword file of its own: %s\n", r.name);
      continue;
    }
    const bool as_nobody = r.in_child == become_nobody;
    if (as_nobody && (nobody_bin.empty() || nobody_fast.empty())) {
      std::printf("not made here (%s): %s\n",
                  geteuid() ? "needs root" : "nobody cannot run a program in the temporary "
                                             "directory",
                  r.name);
      continue;
    }
    remove_tree("st");
    put_file("st/init.srv", station);
    put_file("st/orvex.ini", "gate1 gate1 off\n");
    put_file("st/orvex/gate1", "SP U1 @ H < S\nOne\nbody\n/EX\n");
    r.make();
    const std::string before = tree("st");
    const char* bin = as_nobody ? nobody_bin.c_str() : ORVEX_BIN;
    const char* fast = as_nobody ? nobody_fast.c_str() : ORVEX_FAST_BIN;

    const told check = run_in_station(bin, "--check", r.fbb, r.in_child);
    if (check.status == 77) {
      std::printf("not made here: %s\n", r.name);
      continue;
    }
    ++made;
    EXPECT_EQ(r.check_status, check.status) << check.out;
    EXPECT_NE(std::string::npos, check.out.find(r.check_says)) << check.out;
    EXPECT_NE(std::string::npos,
              check.out.find("status " + std::to_string(r.check_status) + ".\n"))
        << check.out;
    EXPECT_EQ("", check.err);

    const told dry = run_in_station(bin, "--dry-run", r.fbb, r.in_child);
    EXPECT_EQ(r.dry_status, dry.status) << dry.err;
    EXPECT_EQ(r.line, dry.err);  // in the run's words
    EXPECT_EQ(before, tree("st"));

    const told run = run_in_station(r.fast ? fast : bin, nullptr, r.fbb, r.in_child);
    EXPECT_EQ(r.status, run.status);
    EXPECT_EQ(r.line, run.err);
    EXPECT_EQ("", run.out);
    // The message is still there: nothing was lost.
    const char* kept = exists("st/orvex/GATE1") ? "st/orvex/GATE1" : "st/orvex/gate1";
    if (!fs::is_directory(kept)) {
      chmod(kept, 0644);
      EXPECT_EQ("SP U1 @ H < S\nOne\nbody\n/EX\n", slurp(kept));
    }
  }
  EXPECT_LE(1, made);
}

// Configurations whose paths would leave the mail stuck where nothing reads
// it: the run, --dry-run and --check refuse them alike with the run's line,
// and a station that names its files by a prefix goes on working.
TEST_F(FailuresTest, PathsNoRunCouldUseAreRefusedByRunDryRunAndCheck) {
  struct Row {
    const char* name;
    std::string file, text;  // the configuration file in st/
    const char* make;        // a directory made in st/ first, "" for none
    int status;
    std::string line;        // the run's one line on stderr
    std::string check_says;  // in --check's report
  };
  const std::string mb = "HOSTA.REG.CTRY\nx\nTOWN\n";
  const Row rows[] = {
      {"base directory not there", "init.srv",
       init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in", "nosuch/"), "", 1,
       "orvex: init.srv: counted line 5: base directory does not exist: "
       "\"nosuch/\"; nothing was touched\n",
       "Refused at counted line 5 (comment lines not counted): base directory does "
       "not exist\n  value: \"nosuch/\"\n"},
      {"base directory without its final slash", "init.srv",
       init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in", "bbs"), "bbs", 1,
       "orvex: init.srv: counted line 5: base directory without its final \"/\" "
       "(bbs/orvex.ini is there, bbsorvex.ini is not): \"bbs\"; nothing was touched\n",
       "Refused at counted line 5 (comment lines not counted): base directory without its "
       "final \"/\" (bbs/orvex.ini is there, bbsorvex.ini is not)\n  value: \"bbs\"\n"},
      {"init.mb's import path", "init.mb", mb, "", 1,
       "orvex: init.mb: import path holds a backslash, and no BBS on this host reads the "
       "file it names: it is not there: \"\\ZNQSPOOL\\MAIL.IN\"; nothing was touched\n",
       "Configuration file: init.mb (init.mb kind, in the current directory)\nRefused: import "
       "path holds a backslash, and no BBS on this host reads the file it names: it is not "
       "there\n"},
      {"a prefix", "init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in", "bbs/sat_"),
       "bbs", 0, "", "A run would exit with status 0.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all("st");
    put_file("st/" + r.file, r.text);
    std::string base = r.make[0] ? std::string(r.make) + "/" : "";
    if (r.status == 0) base += "sat_";
    put_file("st/" + base + "orvex.ini", "gate1 gate1 off\n");
    put_file("st/" + base + "orvex/gate1", "SP U1 @ H < S\nOne\nbody\n/EX\n");
    const std::string before = tree("st");

    const told check = run_in_station(ORVEX_BIN, "--check", nullptr, nullptr);
    EXPECT_EQ(r.status, check.status) << check.out;
    EXPECT_NE(std::string::npos, check.out.find(r.check_says)) << check.out;
    const told dry = run_in_station(ORVEX_BIN, "--dry-run", nullptr, nullptr);
    EXPECT_EQ(r.status, dry.status);
    EXPECT_EQ(r.line, dry.err);
    EXPECT_EQ(before, tree("st"));

    const told run = run_in_station(ORVEX_BIN, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.status, run.status);
    EXPECT_EQ(r.line, run.err);
    EXPECT_EQ(r.status == 0, exists("st/mail.in"));
  }
}

// A station configured by the BBS's keyword file, named by FBBCONF: it works
// with the run, --dry-run and --check, each malformed file is refused by all
// three with the run's one line, and an init.srv gone stale beside it keeps
// the mail back.
TEST_F(FailuresTest, KeywordFilesAreToldByRunDryRunAndCheck) {
  // A file of mode 0 is unreadable to a normal user, and to root without the
  // powers that pass file permissions.
  void (*unreadable)() = [] {
    if (getuid() == 0) drop_dac();
  };
  const std::string conf = dir_ + "/fbb.conf";
  const std::string good = "callsign = HOSTA.REG.CTRY\ncity = TOWN\ndata = .\nimport = mail.in\n";
  struct Row {
    const char* name;
    std::string text;        // fbb.conf; "" for none
    const char* init_srv;    // the import path of an init.srv in st/, nullptr for none
    void (*in_child)();
    int status;
    std::string line;        // the run's one line on stderr
    std::string check_says;  // in --check's report
  };
  const Row rows[] = {
      {"usable", good, nullptr, nullptr, 0, "",
       "Configuration file: " + conf + " (keyword kind, named by FBBCONF)\n"
       "Keyword files found: " + conf + " (used)\n"
       "  values from   line 1 \"callsign\" (call, address), line 2 \"city\" (location), "
       "line 3 \"data\" (base directory), line 4 \"import\" (import file)\n"
       "  call          HOSTA\n"},
      {"a key not there", "callsign = HOSTA.REG.CTRY\ncity = TOWN\ndata = .\n", nullptr, nullptr,
       1, "orvex: " + conf + ": key \"import\": the key is not there; nothing was touched\n",
       "Refused: key \"import\": the key is not there\n"},
      {"a key without \"=\"", "callsign HOSTA.REG.CTRY\ncity = TOWN\ndata = .\nimport = mail.in\n",
       nullptr, nullptr, 1,
       "orvex: " + conf + ": key \"callsign\": the key is not there (line 1: \"callsign "
       "HOSTA.REG.CTRY\" has no \"=\"); nothing was touched\n",
       "Refused: key \"callsign\": the key is not there (line 1: \"callsign HOSTA.REG.CTRY\" has "
       "no \"=\")\n"},
      {"a key misspelt among the BBS's own", "callsign = HOSTA.REG.CTRY\ncity = TOWN\ndata = .\n"
       "export = mail.out\nimprot = mail.in\n", nullptr, nullptr, 1,
       "orvex: " + conf + ": key \"import\": the key is not there (line 5: \"improt\": did you "
       "mean \"import\"?); nothing was touched\n",
       "Refused: key \"import\": the key is not there (line 5: \"improt\": did you mean "
       "\"import\"?)\n"},
      {"a location too long",
       "callsign = HOSTA.REG.CTRY\ncity = TOWN " + std::string(80, 'r') + "\ndata = .\n"
       "import = mail.in\n", nullptr, nullptr, 1,
       "orvex: " + conf + ": key \"city\" (line 2): location of 80 or more characters: \"TOWN " +
           std::string(55, 'r') + "...\"; nothing was touched\n",
       "Refused at key \"city\" on line 2: location of 80 or more characters\n"},
      {"a directory not there",
       "callsign = HOSTA.REG.CTRY\ncity = TOWN\ndata = nosuch\nimport = mail.in\n", nullptr,
       nullptr, 1,
       "orvex: " + conf + ": key \"data\" (line 3): base directory does not exist: "
       "\"nosuch\"; nothing was touched\n",
       "Refused at key \"data\" on line 3: base directory does not exist\n  value: \"nosuch\"\n"},
      {"FBBCONF names a file not there", "", nullptr, nullptr, 1,
       "orvex: " + conf + ": no configuration file (tried init.srv and init.mb in the current "
       "directory, FBB is not set; then the keyword file FBBCONF names): No such file or "
       "directory; nothing was touched\n",
       conf + ": No such file or directory\n"},
      {"unreadable", good, nullptr, unreadable, 1,
       "orvex: " + conf + ": the configuration file does not open: Permission denied; "
       "nothing was touched\n",
       conf + " is there but does not open: Permission denied\n"},
      {"an init.srv gone stale", good, "in/mail.in", nullptr, 2,
       "orvex: init.srv: names the import file in/mail.in, but the keyword file " + conf +
           ", the only one the BBS reads, names mail.in; kept for the next run\n",
       "Keyword files found: " + conf + " (the one the BBS reads; compared below)\n"
       "  values from   counted lines 1 (call, address), 4 (location), 5 (base directory), "
       "14 (import file)\n"
       "problem: init.srv names the import file in/mail.in, but the keyword file " + conf +
           ", the only one the BBS reads, names mail.in: a run forwards nothing\n"},
  };
  set_fbbconf(conf.c_str());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all("st");
    fs::remove(conf);
    if (!r.text.empty()) put_file(conf, r.text);
    if (r.in_child == unreadable) chmod(conf.c_str(), 0);
    if (r.init_srv) put_file("st/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", r.init_srv));
    fs::create_directories("st/in");
    put_file("st/orvex.ini", "gate1 gate1 off\n");
    put_file("st/orvex/gate1", "SP U1 @ H < S\nOne\nbody\n/EX\n");
    const std::string before = tree("st");

    const told check = run_in_station(ORVEX_BIN, "--check", nullptr, r.in_child);
    if (check.status == 77) {
      std::printf("not made here: %s\n", r.name);
      continue;
    }
    EXPECT_EQ(r.status, check.status) << check.out;
    EXPECT_NE(std::string::npos, check.out.find(r.check_says)) << check.out;
    const told dry = run_in_station(ORVEX_BIN, "--dry-run", nullptr, r.in_child);
    EXPECT_EQ(r.status, dry.status);
    EXPECT_EQ(r.line, dry.err);
    EXPECT_EQ(r.status == 0, dry.out.find("SP REQSAT @ GATE1 < S $HOSTAXXXXXX\n") == 0)
        << dry.out;
    EXPECT_EQ(before, tree("st"));

    const told run = run_in_station(ORVEX_BIN, nullptr, nullptr, r.in_child);
    EXPECT_EQ(r.status, run.status);
    EXPECT_EQ(r.line, run.err);
    EXPECT_EQ(r.status == 0, exists("st/mail.in"));
    EXPECT_EQ(r.status != 0, exists("st/orvex/gate1"));
  }
}

TEST_F(FailuresTest, TheNormalCasesSayNothing) {
  put_file("st/init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
  // No gateway list; then a list whose export files are not there (nothing
  // waits); then one that forwards a message. Beside them, files that no
  // gateway line names but that hold no private mail where an entry begins,
  // or are locks or hidden.
  for (const char* list : {"", "gate1 gate1 off\ngate2 gate2\n", "+"}) {
    SCOPED_TRACE(list);
    fs::remove("st/orvex.ini");
    fs::create_directories("st/orvex");
    put_file("st/orvex/notes", "73 de F1ABC\nSP is how a message begins\n");
    put_file("st/orvex/bulletins", "SB ALL @ WW < S\nT\nSP U1 @ H < S\n/EX\n");
    put_file("st/orvex/gate9.lck", "SP U1 @ H < S\nOne\n/EX\n");
    put_file("st/orvex/.gate9", "SP U1 @ H < S\nOne\n/EX\n");
    if (std::string(list) == "+") {
      put_file("st/orvex.ini", "gate1 gate1 off\n");
      put_file("st/orvex/gate1", "SP U1 @ H < S\nOne\nbody\n/EX\n");
    } else if (list[0]) {
      put_file("st/orvex.ini", list);
    }
    const told run = run_in_station(ORVEX_FAST_BIN, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out + run.err);
  }
  EXPECT_NE(std::string::npos, slurp("st/mail.in").find("SP REQSAT @ GATE1 < S $"));
}

}  // namespace
