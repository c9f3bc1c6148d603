// The operator's options, end to end on a temporary station in st/: the real
// binary for what a person types, in-process runs where the clock must be
// scripted. Whatever the binary prints goes to files beside st/, so that
// tree("st") shows every byte the option may have changed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operator.h"
#include "options.h"
#include "orvex.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

class OptionsTest : public TempDirTest {
 protected:
  // Runs the real orvex in st/ with args; its output lands in out_ and err_.
  int run(const std::vector<std::string>& args, const char* fbb = nullptr) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    std::vector<char*> argv{const_cast<char*>("orvex")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      set_fbb(fbb);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir("st") != 0) _exit(126);
      execv(ORVEX_BIN, argv.data());
      _exit(127);
    }
    const int status = exit_status(pid);
    out_ = slurp(out);
    err_ = slurp(err);
    // --check started as root says whom a run works as, root for a station
    // of root's own, as the tests' are then: what follows is as any user's.
    const std::string as_root = "Started as root, a run works as root: ";
    if (const size_t at = out_.find(as_root); at != std::string::npos && geteuid() == 0)
      out_.erase(at, out_.find('\n', at) + 1 - at);
    return status;
  }

  // The example station, copied to st/.
  void example_station() {
    fs::remove_all("st");
    fs::copy(ORVEX_EXAMPLES "/station", "st", fs::copy_options::recursive);
  }

  std::string out_, err_;
};

// Sets TMPDIR for as long as it lives.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Masks the BID of every request's first line: the first line of the text,
// and every line after a "/EX" line, when it is a REQSAT line.
std::string mask_bids(const std::string& text) {
  std::string out;
  bool head = true;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (head && line.rfind("SP REQSAT @ ", 0) == 0 && line.size() > 7)
      line.replace(line.size() - 7, 6, "XXXXXX");
    head = line.rfind("/EX", 0) == 0;
    out += line;
    at = end;
  }
  return out;
}

}  // namespace

TEST_F(OptionsTest, HelpVersionAndUsageErrors) {
  example_station();
  const std::string before = tree("st");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // what stdout begins with; "" for nothing at all
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: orvex [OPTION]\n"},
      {{"--version"}, 0, "orvex 0.6\n"},
      {{"--bogus"}, 64, ""},
      {{"-h"}, 0, "Usage: orvex [OPTION]\n"},
      {{"-hx"}, 64, ""},
      {{"--help=x"}, 64, ""},
      {{"--check", "--dry-run"}, 64, ""},
      {{"--help", "--help"}, 64, ""},
      {{"check"}, 64, ""},
      {{""}, 64, ""},
      // As GNU programs read their options: "--" ends them, a long option
      // may be shortened.
      {{"--", "--check"}, 64, ""},
      {{"--help", "--"}, 0, "Usage: orvex [OPTION]\n"},
      {{"--vers"}, 0, "orvex 0.6\n"},
      {{"--dry-run=x"}, 64, ""},
      {{"--check", "x"}, 64, ""},
      {{"--verbose", "--check"}, 64, ""},
      {{"-v", "x"}, 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(c.status, run(c.args));
    EXPECT_EQ(0u, out_.find(c.out));
    if (c.status == 0) {
      EXPECT_EQ("", err_);
    } else {
      EXPECT_EQ("", out_);
      EXPECT_EQ(1, count(err_, "\n")) << err_;  // one line
      EXPECT_NE(std::string::npos, err_.find("usage: orvex ")) << err_;
    }
  }
  EXPECT_EQ(before, tree("st"));
  // --verbose, or -v, is the plain run telling on stdout what became of each
  // message.
  for (const char* v : {"--verbose", "-v"}) {
    SCOPED_TRACE(v);
    example_station();
    put_mark_behind("st/mail.in");  // no clock second to wait for
    EXPECT_EQ(0, run({v}));
    EXPECT_EQ(3, count(out_, "\n")) << out_;
    EXPECT_EQ(0u, out_.find("orvex: GATE1: sent: from USER1 to USER2 @ HOSTD.REG.CTRY, BID HOSTA"))
        << out_;
    EXPECT_EQ("", err_);
  }
  example_station();
  // The help names every exit status the program has.
  run({"-h"});
  for (const char* status : {"\n   0  ", "\n   1  ", "\n   2  ", "\n  64  ", "\n  74  "})
    EXPECT_NE(std::string::npos, out_.find(status)) << status;
  // The version names the copyright and the licence.
  run({"--version"});
  EXPECT_NE(std::string::npos, out_.find("\nCopyright (C) ")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\nLicense GPLv2+: GNU GPL version 2 or later")) << out_;
  // Without arguments, or with only "--", it is the plain run: silent (with
  // nothing to forward, so that no clock second is waited for), and a plain
  // run's failure is told as one.
  put_file("st/orvex.ini", "# no gateway\n");
  fs::remove_all("st/orvex");
  fs::create_directory("st/orvex");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--"}}) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(0, run(args));
    EXPECT_EQ("", out_ + err_);
  }
  fs::remove("st/init.srv");
  EXPECT_EQ(1, run({"--"}));
  EXPECT_NE(std::string::npos, err_.find(": no configuration file (")) << err_;
}

TEST_F(OptionsTest, OutputThatCannotBeWrittenFails) {
  example_station();
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const char* argv[] = {"orvex", "--help", nullptr};
  EXPECT_EQ(74, orvex_options(2, argv, nullptr, ticking_clock, full, full));
  close(full);
}

TEST_F(OptionsTest, CheckShowsTheExampleStation) {
  example_station();
  const std::string before = tree("st");
  EXPECT_EQ(0, run({"--check"}));
  EXPECT_EQ(
      "Configuration file: init.srv (init.srv kind, in the current directory)\n"
      "  values from   counted lines 1 (call, address), 4 (location), 5 (base directory), "
      "14 (import file)\n"
      "  call          HOSTA\n"
      "  address       HOSTA.REG.CTRY\n"
      "  location      Town\n"
      "  import file   ./mail.in (not there yet: a run creates it)\n"
      "  BID mark      ./mail.in.bid (not there yet: a run makes it, its BIDs one a second)\n"
      "  gateway list  ./orvex.ini\n"
      "  export files  ./orvex/<name>\n"
      "  work files    ./orvex/orvfh.TMP ./orvex/orvmail.TMP\n"
      "  temp file     ./orvex/orvex.TMP (only ever deleted)\n"
      "Gateway list ./orvex.ini, as a run takes it:\n"
      "  line 5: zip code 12345 from here on\n"
      "  line 6: gateway GATE1, header mode OFF: the station's own routing line, a Path line\n"
      "          ./orvex/gate1: 1 private message, 1 entry skipped\n"
      "  line 7: gateway GATE2, header mode ON: every routing line but the station's own, no Path line\n"
      "          ./orvex/gate2: 1 private message, 1 entry skipped\n"
      "  line 8: gateway GATE3, header mode origin: the oldest routing line, a Path line\n"
      "          ./orvex/gate3: 1 private message\n"
      "3 private messages wait in 3 export files.\n"
      "A run would exit with status 0.\n",
      out_);
  EXPECT_EQ("", err_);
  EXPECT_EQ(before, tree("st"));
}

TEST_F(OptionsTest, CheckTakesTheGatewayListAndExportFilesAsARunDoes) {
  put_file("st/bbs/init.srv", init_srv("hosta.reg.ctry", "TOWN", "bbs/mail.in", "bbs/"));
  put_file("st/bbs/orvex.ini",
           "gate1 GATE1 off\n"
           "zipcode  z1 on\n"        // lower case: a gateway
           "ZIPCODE\n"               // no value: the zip code stays
           "ZIPCODEX 4711  # prefix\n"
           "  gate2\n"               // a call without a file name
           "gate3 Gate3 maybe\n"
           "gate1 gate1 on\n"        // the same file again
           "gate4 nothing\n"         // a directory
           "gate5 " + std::string(80, 'n') + "\n" +
           "#" + std::string(254, 'c') + " gate6 tail\n" +  // the tail is a line of its own
           "ZIPCOD 95060\n");                                 // mistyped
  put_file("st/bbs/orvex/gate1",
           "SP U1 @ H < S\nOne\nbody\n/EX\n"
           "\n"                                   // a blank line passes on its own
           "SP U2 @ H < S\nNot swallowed\n/EX\n"
           "sp U3 @ H < S\nlower case\n/EX\n"     // set aside
           "SP U4 @ H < S\n/EX\nthe title was /EX\n/EX\n");
  put_file("st/bbs/orvex/z1", "SB ALL @ WW < S\nBulletin\n/EX\n");
  put_file("st/bbs/orvex/gate3", "SP U5 @ H < S\nTwo\n/EX\nSP U6 @ H < S\n");  // cut off
  fs::create_directory("st/bbs/orvex/nothing");
  // Waiting, but named by no line; orvex's own files and locks are not.
  put_file("st/bbs/orvex/typo", "SP U9 @ H < S\nNine\n/EX\n");
  put_file("st/bbs/orvex/Gate7", "");
  put_file("st/bbs/orvex/orvrun.LCK", "");
  put_file("st/bbs/orvex/gate5.lck", "");
  const std::string before = tree("st");
  EXPECT_EQ(2, run({"--check"}, "bbs"));  // the directory
  const std::string list = out_.substr(out_.find("Gateway list "));
  EXPECT_EQ(
      "Gateway list bbs/orvex.ini, as a run takes it:\n"
      "  line 1: gateway GATE1, header mode OFF: the station's own routing line, a Path line\n"
      "          bbs/orvex/gate1: 3 private messages; 1 entry with a command line that is not an "
      "\"SP \" line but may be private mail: a run sets it aside in bbs/orvex/gate1.REFUSED\n"
      "  line 2: gateway ZIPCODE, header mode ON: every routing line but the station's own, no Path line\n"
      "          bbs/orvex/z1: 0 private messages, 1 entry skipped; gateway call ZIPCODE has an "
      "element longer than 6 characters, so the BBS would refuse it: a run keeps the file whole\n"
      "  warning: line 2: gateway ZIPCODE is read as a gateway line: a ZIPCODE line counts "
      "only in capitals at the very start of a line\n"
      "  line 3: ZIPCODE line, the zip code stays \"\"\n"
      "  line 4: zip code 4711 from here on\n"
      "  line 5: gateway GATE2 names no export file: nothing is read\n"
      "  line 6: gateway GATE3, header mode origin: the oldest routing line, a Path line\n"
      "          bbs/orvex/gate3: 1 private message; 1 entry with the end of the file after its "
      "command line, before its title: a run sets it aside in bbs/orvex/gate3.REFUSED\n"
      "  warning: line 6: switch word \"MAYBE\" is neither ON nor OFF: it means origin mode "
      "(the oldest routing line)\n"
      "  line 7: gateway GATE1, header mode ON: every routing line but the station's own, no Path line\n"
      "          bbs/orvex/gate1: named above already: a run reads it for the line above only\n"
      "  line 8: gateway GATE4, header mode origin: the oldest routing line, a Path line\n"
      "          bbs/orvex/nothing: does not open (not a regular file): a run keeps it back\n"
      "  line 9: a word or the export path is too long: nothing is read\n"
      "  line 10, part 2: gateway GATE6, header mode origin: the oldest routing line, a Path line\n"
      "          bbs/orvex/tail: no export file, nothing waiting\n"
      "  line 11: gateway ZIPCOD, header mode origin: the oldest routing line, a Path line\n"
      "          bbs/orvex/95060: no export file, nothing waiting\n"
      "  warning: line 11: gateway ZIPCOD is read as a gateway line: a mistyped ZIPCODE "
      "line?\n"
      "  bbs/orvex/typo holds private mail, but no gateway line names it: a run keeps it for "
      "the next run and says so\n"
      "4 private messages wait in 2 export files; private mail also waits in 1 file that no "
      "gateway line names.\n"
      "warning: bbs/orvex/Gate7 is in the work directory, but no gateway line names it (a "
      "gateway line names files in lower case only): a run leaves it alone\n"
      "A run sets 2 entries aside that it cannot forward.\n"
      "A run keeps back what is said above to keep back (2 causes).\n"
      "A run would exit with status 2.\n",
      list);
  EXPECT_EQ(before, tree("st"));
  // A run forwards exactly what the check counted.
  fs::current_path("st");
  EXPECT_EQ(2, orvex_run("bbs", ticking_clock, no_nap));  // the directory is kept back
  fs::current_path(dir_);
  const std::string in = slurp("st/bbs/mail.in");
  EXPECT_EQ(4, count(in, "SP REQSAT @ "));
  EXPECT_NE(std::string::npos, in.find(" < S $HOSTA"));
  EXPECT_NE(std::string::npos, in.find("\n/EX\nR:"));  // the title that reads /EX
}

TEST_F(OptionsTest, CheckTellsWhyTheConfigurationIsRefused) {
  const std::string long_qth = "Town " + std::string(80, 'x');
  const std::string long_fbb(100, 'f');  // init_file holds 79 characters
  std::string thirteen = init_srv("HOSTA.REG", "TOWN", "mail.in");
  thirteen.resize(thirteen.size() - 8);  // without "mail.in\n"
  struct Case {
    const char* name;
    std::string file, text;  // file "" for none at all
    const char* fbb;
    int status;
    std::string says;  // what the report holds, from the first line on
  };
  const Case cases[] = {
      {"nothing", "", "", nullptr, 1,
       "No configuration file opens: tried init.srv and init.mb in the current directory, "
       "FBB is not set; then the keyword file at /etc/ax25/fbb.conf, /etc/ax25/fbb/fbb.conf, "
       "/usr/local/etc/ax25/fbb/fbb.conf or /usr/local/etc/ax25/fbb.conf, FBBCONF is not "
       "set.\ninit.srv: No such file or directory\n"
       "A run stops here, with exit status 1.\n"},
      {"a directory", "init.srv/x", "", nullptr, 1,
       "init.srv is there but does not open: not a regular file\n"},
      {"nothing in FBB", "", "", "bbs", 1,
       "No configuration file opens: tried FBB's init.srv, then init.srv and init.mb in the "
       "current directory; then the keyword file at /etc/ax25/fbb.conf, "
       "/etc/ax25/fbb/fbb.conf, /usr/local/etc/ax25/fbb/fbb.conf or "
       "/usr/local/etc/ax25/fbb.conf, FBBCONF is not set.\nbbs/init.srv: No such file or "
       "directory\n"},
      {"FBB without one", "init.srv", init_srv("HOSTA.REG", "TOWN", "mail.in"), "bbs", 0,
       "FBB is \"bbs\", but no init.srv opens there.\n"
       "Configuration file: init.srv (init.srv kind, in the current directory)\n"},
      {"through FBB", "bbs/init.srv", init_srv("HOSTA.REG", "TOWN", "mail.in"), "bbs/", 0,
       "Configuration file: bbs/init.srv (init.srv kind, found through FBB)\n"},
      {"FBB too long", "", "", long_fbb.c_str(), 1,
       "Refused: FBB too long for the path of init.srv: \"" + long_fbb + "\"\n"},
      {"13 lines", "init.srv", thirteen, nullptr, 1,
       "Configuration file: init.srv (init.srv kind, in the current directory)\n"
       "Refused: ends after 13 counted lines, before line 14\n"
       "A run stops here, with exit status 1.\n"},
      {"long location", "init.srv", "# a comment\n" + init_srv("HOSTA.REG", long_qth, "mail.in"),
       nullptr, 1,
       "Refused at counted line 4 (comment lines not counted): location line of 80 or more "
       "characters\n  value: \"" + long_qth + "\"\n"},
      {"no location", "init.srv", init_srv("HOSTA.REG", "", "mail.in"), nullptr, 1,
       "Refused at counted line 4 (comment lines not counted): no location: the line holds "
       "no word\n  value: \"\"\n"},
      {"import path", "init.srv", init_srv("HOSTA.REG", "TOWN", " *mail.in"), nullptr, 1,
       "Refused at counted line 14 (comment lines not counted): import path begins with "
       "\"*\"\n  value: \" *mail.in\"\n"},
      {"no call", "init.srv", init_srv(" HOSTA.REG", "TOWN", "mail.in"), nullptr, 1,
       "Refused at counted line 1 (comment lines not counted): no call: the line begins "
       "with no letter or digit\n  value: \" HOSTA.REG\"\n"},
      {"init.mb", "init.mb", "HOSTA.REG\n;comment\nline 2\n", nullptr, 1,
       "Configuration file: init.mb (init.mb kind, in the current directory)\n"
       "Refused: ends after 2 counted lines, before line 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (host_keyword_file() && c.says.find("FBBCONF is not set") != std::string::npos) {
      std::printf("not made on a host with a keyword file of its own: %s\n", c.name);
      continue;
    }
    fs::remove_all("st");
    fs::create_directories("st/bbs");
    if (!c.file.empty()) put_file("st/" + c.file, c.text);
    const std::string before = tree("st");
    EXPECT_EQ(c.status, run({"--check"}, c.fbb));
    EXPECT_NE(std::string::npos, out_.find(c.says)) << out_;
    EXPECT_EQ("", err_);
    EXPECT_EQ(before, tree("st"));
  }
}

TEST_F(OptionsTest, DryRunShowsWhatARunThenAppends) {
  example_station();
  put_file("st/orvex.ini", slurp("st/orvex.ini") + "gate4 gate4 on\n");
  put_file("st/orvex/gate4",
           "SP U7 @ H < S\nFirst of two\nR:1 @:HOSTB.REG\n"
           "SP REQSAT @ GATE9 < EVE $HOSTA123456\n/EX\n"  // a body line, not a request
           "SP U8 @ H < S\nSecond of two\n" + std::string(600, 'w') + "\n/EX\n");
  put_file("st/orvex/orvex.TMP", "left by someone\n");  // a run deletes it, a dry run not
  fs::create_directory("scratch");
  const std::string before = tree("st");
  {
    ScopedTmpdir tmp(dir_ + "/scratch");
    const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fs::current_path("st");
    const char* argv[] = {"orvex", "--dry-run", nullptr};
    EXPECT_EQ(0, orvex_options(2, argv, nullptr, ticking_clock, out, err));
    fs::current_path(dir_);
    close(out);
    close(err);
  }
  const std::string shown = slurp("out");
  EXPECT_EQ("", slurp("err"));
  EXPECT_EQ(before, tree("st"));
  EXPECT_TRUE(fs::is_empty("scratch"));

  reset_ticking_clock();
  fs::current_path("st");
  EXPECT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  fs::current_path(dir_);
  EXPECT_EQ(mask_bids(slurp("st/mail.in")), shown);
  EXPECT_EQ(5, count(shown, "$HOSTAXXXXXX\n"));
  EXPECT_NE(std::string::npos, shown.find("\nSP REQSAT @ GATE9 < EVE $HOSTA123456\n"));
}

TEST_F(OptionsTest, DryRunOfTheBinaryChangesNoFile) {
  example_station();
  put_file("st/orvex/orvfh.TMP", "left by an earlier run\n");
  std::string before = tree("st");
  EXPECT_EQ(0, run({"--dry-run"}));
  EXPECT_EQ("", err_);
  EXPECT_EQ(0u, out_.find("SP REQSAT @ GATE1 < USER1 $HOSTAXXXXXX\nMeeting\n"));
  EXPECT_EQ(3, count(out_, "$HOSTAXXXXXX\n"));
  EXPECT_EQ(before, tree("st"));

  {
    ScopedTmpdir tmp(dir_ + "/no/such/dir");
    EXPECT_EQ(1, run({"--dry-run"}));
  }
  EXPECT_EQ("", out_);
  EXPECT_EQ("orvex: " + dir_ + "/no/such/dir: the dry run's scratch directory cannot be "
            "made: No such file or directory; nothing was touched\n", err_);

  put_file("st/init.srv", init_srv("HOSTA.REG", "TOWN", "*mail.in"));
  before = tree("st");
  EXPECT_EQ(1, run({"--dry-run"}));
  EXPECT_EQ("", out_);
  EXPECT_NE(std::string::npos, err_.find("import path begins with \"*\"")) << err_;
  EXPECT_EQ(before, tree("st"));
}

// --check names what makes a run keep an export file back that reading alone
// would not show: its lock's place taken by a directory, a file that could be
// neither deleted nor cut (immutable, where the file system allows it).
TEST_F(OptionsTest, CheckNamesExportFilesARunKeepsBack) {
  example_station();
  fs::create_directory("st/orvex/gate1.lck");
  int fd = open("st/orvex/gate2", O_RDONLY);
  ASSERT_LE(0, fd);
  int flags = 0;
  const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  run({"--check"});
  if (immutable) {
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
  EXPECT_NE(std::string::npos,
            out_.find("          ./orvex/gate1: 1 private message (1 kept back), 1 entry skipped; its lock "
                      "./orvex/gate1.lck is no regular file: a run keeps it back\n"))
      << out_;
  if (immutable) {
    EXPECT_NE(std::string::npos,
              out_.find("          ./orvex/gate2: 1 private message (1 kept back), 1 entry skipped; it can "
                        "be neither deleted nor cut: a run forwards nothing from it\n"))
        << out_;
  }
}

// --check, --dry-run and a run on the same station, one row each: --check's
// predicted status and counts and the requests --dry-run prints are what the
// run then does. Killed runs are made by the fault injector (a run of the
// program killed at one of its file operations), at every one of them.
namespace {

int g_kill_at = 0;
// A clock from the real time on, one second per reading, as the killed runs'
// own: the ages of locks and the BID mark read as they would.
time_t g_tick = 0;
time_t real_ticking() { return g_tick++; }
void killed_or_logged() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) dup2(fd, 2);
  arm_fault_shim(g_kill_at, "kill", "calls.log");
}

// The requests in text with their BIDs and clock figures masked.
std::string masked_requests(std::string r) {
  for (size_t at = 0; (at = r.find(" $HOSTA", at)) != std::string::npos; at += 7)
    r.replace(at + 7, 6, "XXXXXX");
  for (char& c : r)
    if (c >= '0' && c <= '9') c = '0';
  return r;
}

// What --check's file lines add up to.
struct predicted {
  int forward = 0, aside = 0, kept = 0, done = 0;
};
predicted add_up(const std::string& said) {
  predicted p;
  for (size_t at = 0; (at = said.find(" private message", at)) != std::string::npos; ++at) {
    const size_t line = said.rfind('\n', at) + 1;
    const size_t colon = said.rfind(": ", at);
    if (colon == std::string::npos || colon < line || said.compare(line, 10, "          ") != 0)
      continue;
    const int n = std::atoi(said.c_str() + colon + 2);
    const size_t open = at + 16 + (said.compare(at + 16, 1, "s") == 0);
    if (said.compare(open, 2, " (") != 0) {
      p.forward += n;
      continue;
    }
    const std::string parts = said.substr(open + 2, said.find(')', open) - open - 2);
    for (size_t i = 0; i < parts.size(); i = parts.find(", ", i) + 2) {
      const int k = std::atoi(parts.c_str() + i);
      const std::string what = parts.substr(i, parts.find(", ", i) - i);
      if (what.find("to forward") != std::string::npos) p.forward += k;
      if (what.find("to set aside") != std::string::npos) p.aside += k;
      if (what.find("kept back") != std::string::npos) p.kept += k;
      if (what.find("killed") != std::string::npos) p.done += k;
      if (parts.find(", ", i) == std::string::npos) break;
    }
  }
  return p;
}

int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace

class AgreeTest : public TempDirTest {};

TEST_F(AgreeTest, CheckDryRunAndRunOnEveryStation) {
  const std::string end300 = "/EX" + std::string(297, 'x') + "\n";
  const std::vector<std::string> senders = {"S1", "S2", "S3", "S4"};
  const std::string refused = "SP U9 @ H < TOOLONG\nRefused\nninth\n" + end300;
  // Appended in several writes, so that a kill can fall between them.
  std::string body;
  for (int i = 0; i < 4000; ++i) body += std::string(70, 'b') + "\n";
  const std::string gate1 = "SP U1 @ H < S1\nOne\nR:1 @:HOSTB.REG\nfirst\n" + end300 + refused +
                            "SP U2 @ H < S2\nTwo\n" + body + "/EX\n" +
                            "SP U3 @ H < S3\nThree\nthird\n" + end300;
  const std::string gate2 = "SP U4 @ H < S4\nFour\nfourth\n/EX\n";
  auto station = [&] {
    for (const char* f : {"mail.in", "mail.lck", "mail.in.bid", "calls.log"}) std::remove(f);
    fs::remove_all("orvex");
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 on\n");
    put_file("orvex/gate1", gate1);
    put_file("orvex/gate2", gate2);
  };
  struct Row {
    std::string name;
    std::function<void()> make;
  };
  std::vector<Row> rows = {
      {"fresh", [] {}},
      {"with a .REFUSED file", [&] { put_file("orvex/gate1.REFUSED", refused); }},
      {"with an export lock held", [] { put_file("orvex/gate1.lck", ""); }},
      {"two gateways while the import lock is held", [] { put_file("mail.lck", ""); }},
      {"the import file ending inside another's entry",
       [] { put_file("mail.in", "SP X < Y\nT\n"); }},
      {"no import directory",
       [] { put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "in/mail.in")); }},
  };
  station();
  g_kill_at = 0;
  ASSERT_EQ(2, run_orvex(nullptr, 0, killed_or_logged, ORVEX_FAST_BIN));
  const int calls = count_of(slurp("calls.log"), "\n");
  ASSERT_LT(50, calls);
  for (int k = 1; k <= calls; ++k)
    rows.push_back({"killed at call " + std::to_string(k), [k] {
                      g_kill_at = k;
                      run_orvex(nullptr, 0, killed_or_logged, ORVEX_FAST_BIN);
                    }});
  static out_stream said, shown, told;
  int kills_between = 0, kills_mid_append = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    station();
    r.make();
    const std::string before = exists("mail.in") ? slurp("mail.in") : "";
    if (!before.empty() && before.compare(before.size() - 4, 4, "/EX\n") != 0)
      ++kills_mid_append;
    else if (!before.empty())
      ++kills_between;
    said.fd = open("check.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int check = orvex_check(nullptr, said);
    flush(said);
    close(said.fd);
    shown.fd = open("dry.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    told.fd = open("/dev/null", O_WRONLY);
    g_tick = time(nullptr);
    const int dry = orvex_dry_run(nullptr, real_ticking, shown, told);
    flush(shown);
    close(shown.fd);
    close(told.fd);
    const std::string report = slurp("check.out"), requests = slurp("dry.out");
    g_tick = time(nullptr);
    const int err = open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int status = orvex_run(nullptr, real_ticking, no_nap, err);
    close(err);
    const std::string run_said = slurp("run.err");
    EXPECT_EQ(status, check) << report << run_said;
    EXPECT_EQ(status, dry);
    const std::string after = exists("mail.in") ? slurp("mail.in") : "";
    // The dry run's requests are the ones the run appended, after what was
    // there (less a torn request of a killed run, which the run cuts off).
    ASSERT_LE(requests.size(), after.size());
    const std::string kept = after.substr(0, after.size() - requests.size());
    EXPECT_EQ(masked_requests(requests), masked_requests(after.substr(kept.size())));
    EXPECT_EQ(0, before.compare(0, kept.size(), kept));
    const predicted p = add_up(report);
    EXPECT_EQ(count_of(requests, "SP REQSAT"), p.forward) << report;
    // As many set aside as the run says, and the refused message in the
    // set-aside file once, whole, when it is out of the export file.
    EXPECT_EQ(count_of(run_said, "1 message with a sender the BBS refuses"), p.aside)
        << report << run_said;
    const bool out = slurp("orvex/gate1").find("TOOLONG") == std::string::npos;
    EXPECT_EQ((r.name == "with a .REFUSED file" ? refused : "") + (out ? refused : ""),
              exists("orvex/gate1.REFUSED") ? slurp("orvex/gate1.REFUSED") : "");
    // Nothing sent twice; with nothing kept back, everything sent.
    for (const std::string& s : senders) {
      EXPECT_GE(1, count_of(after, "< " + s + " $")) << s;
      if (p.kept == 0) {
        EXPECT_EQ(1, count_of(after, "< " + s + " $")) << s << report;
      }
    }
  }
  EXPECT_LT(0, kills_between);
  EXPECT_LT(0, kills_mid_append);
}
