#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orvex.h"
#include "test_util.h"

namespace {

class InitsrvTest : public TempDirTest {};

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

}  // namespace

// Each value is the first word of its line, so rest, two, x and y are dropped. The address is put
// in capitals, and the call is its part before the first dot. The derived paths are the base
// directory with a name appended, which is why bbs/ carries its slash.
TEST_F(InitsrvTest, ReadsStationAndDerivesPaths) {
  put_file("init.srv", init_srv("hosta.reg.ctry rest", "Town two", "/bbs/mail.in x", "bbs/ y"));
  std::filesystem::create_directory("bbs");
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  EXPECT_EQ(1, st.bbs_type);
  EXPECT_STREQ("init.srv", st.init_file);
  EXPECT_STREQ("HOSTA", st.bbs_call);
  EXPECT_STREQ("HOSTA.REG.CTRY", st.bbs_addr);
  EXPECT_STREQ("Town", st.bbs_qth);  // one word, case kept
  EXPECT_STREQ("/bbs/mail.in", st.mail_in);
  EXPECT_STREQ("bbs/orvex.ini", st.orvini_file);
  EXPECT_STREQ("bbs/orvex/", st.orv_dir);
  EXPECT_STREQ("bbs/orvex/orvfh.TMP", st.fheader_file);
  EXPECT_STREQ("bbs/orvex/orvmail.TMP", st.mail_file);
  EXPECT_STREQ("bbs/orvex/orvex.TMP", st.temp_file);
}

TEST_F(InitsrvTest, TheInitSrvTemplateReadsAsItsCommentsSay) {
  const std::string text = slurp(ORVEX_EXAMPLES "/init.srv.template");
  // The base directory must be there: here it is one of the test's own.
  std::string here = text;
  const size_t base = here.find("\n/var/lib/bbs/\n");
  ASSERT_NE(std::string::npos, base);
  // 15 is the 13 characters of the directory and its two line feeds. With both in the search, the
  // import path, which begins with the same directory, is not matched and stays as the template
  // has it.
  here.replace(base, 15, "\nlib/bbs/\n");
  std::filesystem::create_directories("lib/bbs");
  put_file("cfg/init.srv", here);
  station st;
  ASSERT_EQ(0, get_initsrv(st, "cfg"));
  EXPECT_STREQ("N0CALL", st.bbs_call);
  EXPECT_STREQ("N0CALL.CA.USA.NOAM", st.bbs_addr);
  EXPECT_STREQ("Town", st.bbs_qth);
  EXPECT_STREQ("lib/bbs/orvex.ini", st.orvini_file);
  EXPECT_STREQ("lib/bbs/orvex/", st.orv_dir);
  EXPECT_STREQ("/var/lib/bbs/mail/mail.in", st.mail_in);
  // The README shows the same template.
  EXPECT_NE(std::string::npos, slurp(ORVEX_EXAMPLES "/../README.md").find("```\n" + text + "```\n"));
}

// Lines that begin with a semicolon are not counted here, so hostb.reg is 1, line2 is 2 and
// Village is 3. This kind gives no base directory, which leaves the derived paths relative to the
// current one.
TEST_F(InitsrvTest, InitMbKindHasFixedImportPathAndSemicolonComments) {
  put_file("init.mb", "; comment\nhostb.reg\n;x\nline2\nVillage\nignored\n");
  put_file("\\ZNQSPOOL\\MAIL.IN", "");  // made on purpose: taken
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  EXPECT_EQ(2, st.bbs_type);
  EXPECT_STREQ("HOSTB", st.bbs_call);
  EXPECT_STREQ("Village", st.bbs_qth);
  EXPECT_STREQ("\\ZNQSPOOL\\MAIL.IN", st.mail_in);
  EXPECT_STREQ("orvex.ini", st.orvini_file);
  EXPECT_STREQ("orvex/orvfh.TMP", st.fheader_file);
}

TEST_F(InitsrvTest, SearchOrder) {
  put_file("fbb/init.srv", init_srv("FBBHOST.REG", "T", "m"));
  put_file("init.srv", init_srv("CWDHOST.REG", "T", "m"));
  put_file("init.mb", "MBHOST.REG\nx\nT\n");
  put_file("\\ZNQSPOOL\\MAIL.IN", "");
  struct Case { const char* fbb; const char* file; const char* call; int type; };
  // init_file records the path that opened, as it was put together: fbb// loses one slash and
  // gains /init.srv, so it reads fbb//init.srv.
  const Case cases[] = {
      {"fbb", "fbb/init.srv", "FBBHOST", 1},
      {"fbb/", "fbb/init.srv", "FBBHOST", 1},    // one trailing slash removed
      {"fbb//", "fbb//init.srv", "FBBHOST", 1},  // only one
      {"nowhere", "init.srv", "CWDHOST", 1},     // falls back to the cwd
      {nullptr, "init.srv", "CWDHOST", 1},
      {"", "init.srv", "CWDHOST", 1},            // tried /init.srv first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fbb ? c.fbb : "(unset)");
    station st;
    ASSERT_EQ(0, get_initsrv(st, c.fbb));
    EXPECT_STREQ(c.file, st.init_file);
    EXPECT_STREQ(c.call, st.bbs_call);
    EXPECT_EQ(c.type, st.bbs_type);
  }
  std::remove("init.srv");
  station st;
  ASSERT_EQ(0, get_initsrv(st, "nowhere"));
  EXPECT_STREQ("init.mb", st.init_file);
  EXPECT_EQ(2, st.bbs_type);
  std::remove("init.mb");
  station none;
  EXPECT_EQ(1, get_initsrv(none, "nowhere"));
  EXPECT_STREQ("init.mb", none.init_file);
  EXPECT_EQ(0, none.bbs_type);
}

TEST_F(InitsrvTest, ADirectoryNamedLikeTheFileDoesNotOpen) {
  // Writing x below it makes fbb/init.srv a directory. The search passes over it to the file in
  // the current directory instead of failing.
  put_file("fbb/init.srv/x", "");
  put_file("init.srv", init_srv("CWDHOST.REG", "T", "m"));
  station st;
  ASSERT_EQ(0, get_initsrv(st, "fbb"));
  EXPECT_STREQ("CWDHOST", st.bbs_call);
}

TEST_F(InitsrvTest, Results) {
  const std::string ok = init_srv("HOSTA.REG", "TOWN", "mail.in");
  const std::string l255(255, 'x');
  const std::string l79(79, 'y');
  struct Case { const char* name; std::string text; int result; };
  // Positions count pieces of at most 255 bytes, line feed included. 255 x's fill one piece and
  // leave the line feed for a second, so that line takes positions 2 and 3 and mail.in lands on
  // 14; 254 x's fit in one with their line feed, mail.in lands on 13 and the file is short. A
  // location line may have 79 characters: TOWN, a blank and 74 r's. The longest derived name,
  // orvex/orvmail.TMP, adds 17 to the base, so 62 d's make 79 and 63 make 80.
  const Case cases[] = {
      {"complete", ok, 0},
      {"13 lines", "HOSTA.REG\n" + lines(2, 3) + "TOWN\n\n" + lines(6, 13), -1},
      {"empty file", "", -1},
      {"hash lines do not count",
       "#c\nHOSTA.REG\n#c\n" + lines(2, 3) + "TOWN\n\n" + lines(6, 13) + "#\nmail.in\n", 0},
      {"hash after a blank counts", "HOSTA.REG\n #x\n" + lines(3, 3) + "TOWN\n\n" + lines(6, 13) + "mail.in\n", 0},
      {"semicolon counts in init.srv", "HOSTA.REG\n;x\n" + lines(3, 3) + "TOWN\n\n" + lines(6, 13) + "mail.in\n", 0},
      {"255-character line counts twice", "HOSTA.REG\n" + l255 + "\n" + "TOWN\n\n" + lines(6, 13) + "mail.in\n", 0},
      {"254-character line counts once", "HOSTA.REG\n" + std::string(254, 'x') + "\n" + "TOWN\n\n" + lines(6, 13) + "mail.in\n", -1},
      {"location line of 80 characters", init_srv("HOSTA.REG", "TOWN " + std::string(75, 'r'), "mail.in"), 2},
      {"location line of 79 characters", init_srv("HOSTA.REG", "TOWN " + std::string(74, 'r'), "mail.in"), 0},
      {"empty location", init_srv("HOSTA.REG", "", "mail.in"), 2},
      {"import path with star", init_srv("HOSTA.REG", "TOWN", "*mail.in"), 2},
      {"import path with blanks and star", init_srv("HOSTA.REG", "TOWN", "  *mail.in"), 2},
      {"empty import path", init_srv("HOSTA.REG", "TOWN", ""), 2},
      {"first line begins with a blank", init_srv(" HOSTA.REG", "TOWN", "mail.in"), 2},
      {"first line begins with punctuation", init_srv("-HOSTA.REG", "TOWN", "mail.in"), 2},
      {"empty first line", init_srv("", "TOWN", "mail.in"), 2},
      {"address of 79", init_srv(l79, "TOWN", "mail.in"), 0},
      {"address of 80", init_srv(l79 + "y", "TOWN", "mail.in"), 2},
      {"import path of 80", init_srv("HOSTA.REG", "TOWN", l79 + "y"), 2},
      {"base dir of 80", init_srv("HOSTA.REG", "TOWN", "mail.in", l79 + "y"), 2},
      {"derived path too long", init_srv("HOSTA.REG", "TOWN", "mail.in", std::string(63, 'd')), 2},
      {"derived path just fits", init_srv("HOSTA.REG", "TOWN", "mail.in", std::string(62, 'd')), 0},
      {"CRLF and Ctrl-Z line ends", "HOSTA.REG\r\n" + lines(2, 3) + "TOWN\x1a\r\n\r\n" + lines(6, 13) + "mail.in\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file("init.srv", c.text);
    station st;
    EXPECT_EQ(c.result, get_initsrv(st, nullptr));
  }
}

TEST_F(InitsrvTest, DerivedPathsWithoutBaseAreRelative) {
  put_file("init.srv", init_srv("HOSTA.REG", "TOWN", "mail.in", ""));
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  EXPECT_STREQ("orvex.ini", st.orvini_file);
  EXPECT_STREQ("orvex/", st.orv_dir);
}

TEST_F(InitsrvTest, TooLongFbbIsRefused) {
  put_file("init.srv", init_srv("HOSTA.REG", "TOWN", "mail.in"));
  station st;
  // The path tried is fbb, a slash and init.srv, 9 characters more: 71 gives 80 and is refused,
  // although a good init.srv lies in the current directory. Below, 70 and a slash gives 79, as the
  // slash is dropped before the name is added.
  EXPECT_EQ(2, get_initsrv(st, std::string(71, 'f').c_str()));
  EXPECT_EQ(2, get_initsrv(st, std::string(300, 'f').c_str()));
  station fits;
  EXPECT_EQ(0, get_initsrv(fits, (std::string(70, 'f') + "/").c_str()));
  EXPECT_STREQ("init.srv", fits.init_file);  // not there: the cwd's file
}

TEST_F(InitsrvTest, InitMbLongLocationStopsReading) {
  put_file("init.mb", "HOSTA.REG\nx\n" + std::string(80, 'T') + "\nTOWN\n");
  station st;
  EXPECT_EQ(2, get_initsrv(st, nullptr));
  put_file("init.mb", "HOSTA.REG\nx\n");
  EXPECT_EQ(-1, get_initsrv(st, nullptr));
}

TEST_F(InitsrvTest, CommentKeepsPositionsAndBlankLineShiftsThem) {
  put_file("init.srv", "HOSTA.REG\n#c\n" + lines(2, 3) + "TOWN\n\n" + lines(6, 13) + "mail.in\n");
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  EXPECT_STREQ("TOWN", st.bbs_qth);
  // An empty line is counted, unlike the comment above, and moves what follows down by one: line3
  // is now 4, TOWN 5 and line13 14. TOWN thus becomes the base and, having no slash, a prefix in
  // the current directory.
  put_file("init.srv", "HOSTA.REG\n\n" + lines(2, 3) + "TOWN\n\n" + lines(6, 13));
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  EXPECT_STREQ("line3", st.bbs_qth);
  EXPECT_STREQ("line13", st.mail_in);
  EXPECT_STREQ("TOWNorvex.ini", st.orvini_file);
}

TEST_F(InitsrvTest, TwoWordLocationKeepsTheFirst) {
  put_file("init.srv", init_srv("HOSTA.REG", "  Big Town", "mail.in"));
  station st;
  ASSERT_EQ(0, get_initsrv(st, nullptr));
  EXPECT_STREQ("Big", st.bbs_qth);
}

// Mistakes that would leave every message stuck in silence: a base directory
// that is not there or lacks its final "/", an import path with a backslash
// whose file no BBS here reads. Stations that name their files by a prefix
// keep working.
TEST_F(InitsrvTest, BaseDirectoriesAndImportPathsNoBbsReads) {
  std::filesystem::create_directory("bbs");
  put_file("file", "");
  struct Case {
    const char* name;
    std::string base, mail_in;
    const char* make;  // a file made first, "" for none
    int result, line;
    const char* what;  // the start of why.what
  };
  const Case cases[] = {
      {"there", "bbs/", "mail.in", "", 0, 0, ""},
      {"empty: the current directory", "", "mail.in", "", 0, 0, ""},
      {"not there", "nosuch/", "mail.in", "", 2, 5, "base directory does not exist"},  // named once
      {"below a file", "file/", "mail.in", "", 2, 5, "base directory does not exist"},
      {"a prefix in a directory", "bbs/sat_", "mail.in", "", 0, 0, ""},
      {"a prefix in one not there", "nosuch/sat_", "mail.in", "", 2, 5,
       "base directory nosuch does not exist"},
      {"a prefix in the current directory", "bbs", "mail.in", "", 0, 0, ""},
      {"without its \"/\"", "bbs", "mail.in", "bbs/orvex.ini", 2, 5,
       "base directory without its final \"/\" (bbs/orvex.ini is there, bbsorvex.ini is not)"},
      {"a prefix whose list is there", "bbs", "mail.in", "bbsorvex.ini", 0, 0, ""},
      {"import path with a backslash", "", "in\\mail.in", "", 2, 14,
       "import path holds a backslash"},
      {"import path with a backslash, made on purpose", "", "in\\mail.in", "in\\mail.in", 0,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("bbs/orvex.ini");
    std::filesystem::remove("bbsorvex.ini");
    std::filesystem::remove("in\\mail.in");
    if (c.make[0]) put_file(c.make, "");
    put_file("init.srv", init_srv("HOSTA.REG", "TOWN", c.mail_in, c.base));
    station st;
    init_refusal why;
    EXPECT_EQ(c.result, get_initsrv(st, nullptr, &why));
    EXPECT_EQ(c.line, why.line);
    EXPECT_EQ(0, std::string(why.what).find(c.what)) << why.what;
  }
  std::remove("init.srv");
  put_file("init.mb", "HOSTB.REG\nx\nVillage\n");
  station st;
  init_refusal why;
  EXPECT_EQ(2, get_initsrv(st, nullptr, &why));
  EXPECT_STREQ("\\ZNQSPOOL\\MAIL.IN", why.value);
}
