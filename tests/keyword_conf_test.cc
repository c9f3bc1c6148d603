// The BBS's keyword file: its lines as the BBS reads them, the search for
// it, the station it configures, and a counted-line file gone stale beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "keyword_conf.h"
#include "operator.h"
#include "orvex.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

class KeywordConfTest : public TempDirTest {
 protected:
  void SetUp() override {
    // First, as it sets up the temporary directory that bbs/mail is then made in.
    TempDirTest::SetUp();
    fs::create_directories("bbs/mail");
  }
};

// The keyword file of the station HOSTA, as its four lines.
std::string keywords(const std::string& call = "callsign = HOSTA.REG.CTRY",
                     const std::string& city = "city = Town",
                     const std::string& data = "data = bbs/",
                     const std::string& import = "import = bbs/mail/mail.in") {
  return call + "\n" + city + "\n" + data + "\n" + import + "\n";
}

}  // namespace

TEST(KeywordLine, TakesKeyAndValueAsTheBbsDoes) {
  struct Case {
    const char* line;
    bool taken;
    const char* key;
    const char* value;
  };
  // Blanks and tabs around the key and an unquoted value are dropped, while the key's case is kept
  // and left to keyword_is. A quoted value runs to the last quote, so "x"y" gives x"y and what
  // follows is ignored; with no second quote the line is still taken, with an empty value. A #
  // makes a comment when it is the first thing on the line after blanks, not when it follows a
  // value.
  const Case cases[] = {
      {"callsign = HOSTA.REG", true, "callsign", "HOSTA.REG"},
      {"city=Town", true, "city", "Town"},
      {"\tIMPO\t=\t/x/mail.in", true, "IMPO", "/x/mail.in"},
      {"city =   Town  \r", true, "city", "Town"},           // trailing blanks and CR
      {"import = /x/mail.in # not a comment", true, "import", "/x/mail.in # not a comment"},
      {"data = \"/var/a b/\"  after", true, "data", "/var/a b/"},  // to the last quote
      {"data = \"x\"y\" \r", true, "data", "x\"y"},
      {"data = \"open", true, "data", ""},                       // no closing quote
      {"city =", true, "city", ""},
      {"# callsign = HOSTB", false, "", ""},
      {"   # indented comment", false, "", ""},
      {"", false, "", ""},
      {" \t ", false, "", ""},
      {"\r", false, "", ""},
      {"import /x/mail.in", false, "", ""},                      // no "="
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string key, value;
    EXPECT_EQ(c.taken, keyword_line(c.line, key, value));
    // For a line not taken the table's key and value are fillers, so nothing is claimed about what
    // keyword_line leaves in them.
    if (!c.taken) continue;
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.value, value);
  }
  // Four characters decide, in any case; fewer name no key.
  EXPECT_TRUE(keyword_is("callsign", "callsign"));
  EXPECT_TRUE(keyword_is("CALL", "callsign"));
  EXPECT_TRUE(keyword_is("Callbook", "callsign"));
  EXPECT_TRUE(keyword_is("impo", "import"));
  EXPECT_FALSE(keyword_is("cal", "callsign"));
  EXPECT_FALSE(keyword_is("imp", "import"));
}

// For a key that is not there, the line that may have been meant for it.
TEST_F(KeywordConfTest, AMissingKeyNamesTheLineMeantForIt) {
  struct Case {
    const char* text;
    const char* name;
    const char* hint;
  };
  const Case cases[] = {
      {"callsign F6XYZ.FRA.EU\n", "callsign", "line 1: \"callsign F6XYZ.FRA.EU\" has no \"=\""},
      {"# a comment\n  CALL: F6XYZ \r\n", "callsign", "line 2: \"CALL: F6XYZ\" has no \"=\""},
      {"x = 1\nimprot = /m\n", "import", "line 2: \"improt\": did you mean \"import\"?"},
      {"imort = /m\n", "import", "line 1: \"imort\": did you mean \"import\"?"},      // dropped
      {"immport = /m\n", "import", "line 1: \"immport\": did you mean \"import\"?"},  // added
      {"IMPXRT = /m\n", "import", "line 1: \"IMPXRT\": did you mean \"import\"?"},    // changed
      {"ctiy = Town\n", "city", "line 1: \"ctiy\": did you mean \"city\"?"},
      {"improt = /m\nimport /m\n", "import", "line 2: \"import /m\" has no \"=\""},  // first
      // Keys of the BBS's own, and a line for another key, name nothing.
      {"export = /m\nversion = 7\nimpxrx = /m\n", "import", ""},
      {"city Town\n", "import", ""},
      {"# improt = /m\n\n", "import", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_file("fbb.conf", c.text);
    const int fd = open("fbb.conf", O_RDONLY);
    ASSERT_LE(0, fd);
    keyword_values kv;
    ASSERT_TRUE(read_keyword_file(fd, kv));
    close(fd);
    EXPECT_EQ(c.hint, keyword_hint(kv, c.name));
  }
}

// A station with only a keyword file, in the first of the places.
TEST_F(KeywordConfTest, KeywordFilesAsTheStationsTheyConfigure) {
  const std::string long_word(80, 'x');
  // key and line are what a refusal must name. The five fields after them default to null, which
  // lets a refused case stop at line; the loop leaves such a case before it reads them.
  struct Case {
    const char* name;
    std::string text;
    int result;
    const char* key;  // the key at fault
    int line;         // its line, 0 when not there
    // For a usable one: address, call, location, gateway list, import file.
    const char* addr = nullptr;
    const char* call = nullptr;
    const char* qth = nullptr;
    const char* orvini = nullptr;
    const char* mail_in = nullptr;
  };
  // In the order of Case's last five fields. The usable cases that write the same station in
  // another way must come to these values.
  const char* ok[] = {"HOSTA.REG.CTRY", "HOSTA", "Town", "bbs/orvex.ini", "bbs/mail/mail.in"};
  const Case cases[] = {
      {"plain", keywords(), 0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"comments, blank lines and other keys",
       "# the BBS's settings\n\n  # indented\nversion = 7.0.10\n" + keywords() + "\n", 0,
       nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"CRLF line ends", "callsign = HOSTA.REG.CTRY\r\ncity = Town\r\ndata = bbs/\r\n"
       "import = bbs/mail/mail.in\r\n", 0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"no line feed at the end", "callsign = HOSTA.REG.CTRY\ncity = Town\ndata = bbs/\n"
       "import = bbs/mail/mail.in", 0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"quoted values", keywords("callsign = \"hosta.reg.ctry\"", "city=\"Town two\"",
                                 "data = \"bbs/\"", "import = \"bbs/mail/mail.in\"  "),
       0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"keys in any case, cut to four", keywords("CALL = HOSTA.REG.CTRY", "City = Town",
                                                 "DATAdir = bbs/", "impo = bbs/mail/mail.in"),
       0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"a key twice: the last", "city = Elsewhere\nimport = other.in\n" + keywords(), 0,
       nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"a directory without its \"/\"", keywords("callsign = HOSTA.REG.CTRY", "city = Town",
                                                 "data = bbs"),
       0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"the address's final \".\" dropped", keywords("callsign = HOSTA.REG.CTRY."), 0, nullptr,
       0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"a \"#\" after a value is part of it", keywords(
           "callsign = HOSTA.REG.CTRY", "city = Town", "data = bbs/",
           "import = bbs/mail/mail.in # the import file"),
       0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], "bbs/mail/mail.in # the import file"},
      {"a NUL byte ends the line", keywords("callsign = HOSTA.REG.CTRY", "city = Town",
                                            "data = bbs/", "import = bbs/mail/mail.in" +
                                                std::string(1, '\0') + " tail"),
       0, nullptr, 0, ok[0], ok[1], ok[2], ok[3], ok[4]},
      {"a NUL byte for a value", keywords("callsign = H.R", "city = T", "data = bbs",
                                          "import = " + std::string(1, '\0') + "mail.in"),
       2, "import", 4},
      {"no callsign", "city = Town\ndata = bbs/\nimport = m\n", 2, "callsign", 0},
      {"no city", keywords("callsign = HOSTA.REG.CTRY", "# city = Town"), 2, "city", 0},
      {"no data", keywords("callsign = HOSTA.REG.CTRY", "city = Town", ""), 2, "data", 0},
      {"no import", keywords("callsign = HOSTA.REG.CTRY", "city = Town", "data = bbs/", ""),
       2, "import", 0},
      {"an empty value", keywords("callsign = HOSTA.REG.CTRY", "city = \"\""), 2, "city", 2},
      {"a call that begins with no letter", keywords("callsign = \" HOSTA\""), 2, "callsign", 1},
      {"an address too long", keywords("callsign = " + std::string(80, 'H')), 2, "callsign", 1},
      {"a location line of 80", keywords("callsign = H.R", "city = Town " + std::string(75, 'r')),
       2, "city", 2},
      {"a directory not there", keywords("callsign = H.R", "city = T", "data = nosuch/"), 2,
       "data", 3},
      {"a directory too long", keywords("callsign = H.R", "city = T", "data = " + long_word), 2,
       "data", 3},
      {"an import path with \"*\"", keywords("callsign = H.R", "city = T", "data = bbs",
                                             "import = *mail.in"),
       2, "import", 4},
      {"an import path too long", keywords("callsign = H.R", "city = T", "data = bbs",
                                           "import = " + long_word),
       2, "import", 4},
      {"an import path with a backslash", keywords("callsign = H.R", "city = T", "data = bbs",
                                                   "import = \\fbb\\mail.in"),
       2, "import", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no init.srv or init.mb in the directory, the search comes down to this file, which is
    // written anew for each case.
    put_file(keyword_places[0], c.text);
    station st;
    init_refusal why;
    conf_found found;
    ASSERT_EQ(c.result, get_initsrv(st, nullptr, &why, &found));
    EXPECT_EQ(3, st.bbs_type);
    EXPECT_EQ(keyword_places[0], st.init_file);
    ASSERT_EQ(1u, found.keyword_files.size());
    if (c.result) {
      EXPECT_STREQ(c.key, why.name);
      EXPECT_EQ(c.line, why.line);
      continue;
    }
    EXPECT_STREQ(c.addr, st.bbs_addr);
    EXPECT_STREQ(c.call, st.bbs_call);
    EXPECT_STREQ(c.qth, st.bbs_qth);
    EXPECT_STREQ(c.orvini, st.orvini_file);
    EXPECT_STREQ("bbs/orvex/", st.orv_dir);
    EXPECT_STREQ("bbs/orvex/orvmail.TMP", st.mail_file);
    EXPECT_STREQ(c.mail_in, st.mail_in);
  }
}

TEST_F(KeywordConfTest, WhereTheKeywordFileIsLookedFor) {
  const std::string a = keywords("callsign = A.R"), b = keywords("callsign = B.R");
  station st;
  init_refusal why;
  conf_found found;
  // The first of the places that is there.
  put_file(keyword_places[3], b);
  // keyword_files must hold both files, in the order of keyword_places and not that of their
  // writing. The same found goes into later calls, so each must start the list over: the next one
  // expects mine.conf alone.
  put_file(keyword_places[1], a);
  ASSERT_EQ(0, get_initsrv(st, nullptr, &why, &found));
  EXPECT_EQ(keyword_places[1], st.init_file);
  EXPECT_STREQ("A", st.bbs_call);
  EXPECT_EQ((std::vector<std::string>{keyword_places[1], keyword_places[3]}),
            found.keyword_files);
  // FBBCONF names the one file read, wherever the others are.
  put_file("mine.conf", b);
  // Stays in force for the calls below until it is set again or to null; without that last step
  // the checks of keyword_places further down would still go to FBBCONF's file.
  set_fbbconf("mine.conf");
  ASSERT_EQ(0, get_initsrv(st, nullptr, &why, &found));
  EXPECT_STREQ("mine.conf", st.init_file);
  EXPECT_STREQ("B", st.bbs_call);
  EXPECT_EQ(std::vector<std::string>{"mine.conf"}, found.keyword_files);
  // One that is not there is not replaced by the places.
  set_fbbconf("nosuch.conf");
  // 1 with ENOENT, although keyword_places[1] and [3] are still there; why.fbbconf tells that the
  // name came from FBBCONF. A name of 80 characters gives 2 instead, as a refused value.
  EXPECT_EQ(1, get_initsrv(st, nullptr, &why, &found));
  EXPECT_STREQ("nosuch.conf", why.file);
  EXPECT_EQ(ENOENT, why.err);
  EXPECT_TRUE(why.fbbconf);
  set_fbbconf(std::string(80, 'f').c_str());
  EXPECT_EQ(2, get_initsrv(st, nullptr, &why));
  set_fbbconf(nullptr);
  // One that is there but does not open is the BBS's all the same.
  fs::create_directories(keyword_places[0]);
  // The files at places 1 and 3 could still be read, but the search stops at the first place that
  // exists. An err of 0 sets this apart from the ENOENT above.
  EXPECT_EQ(1, get_initsrv(st, nullptr, &why, &found));
  EXPECT_EQ(keyword_places[0], why.file);
  EXPECT_EQ(0, why.err);  // not a regular file
  // None at all.
  for (const std::string& p : keyword_places) fs::remove_all(p);
  EXPECT_EQ(1, get_initsrv(st, nullptr, &why, &found));
  EXPECT_TRUE(found.keyword_files.empty());
}

// Every counted-line file found as before wins over the keyword file, and
// one that is there but does not open still ends the search.
TEST_F(KeywordConfTest, CountedLineFilesComeFirst) {
  put_file(keyword_places[0], keywords("callsign = KW.R"));
  put_file("fbb/init.srv", init_srv("FBBHOST.REG", "T", "bbs/mail/mail.in"));
  put_file("init.srv", init_srv("CWDHOST.REG", "T", "bbs/mail/mail.in"));
  put_file("init.mb", "MBHOST.REG\nx\nT\n");
  put_file("\\ZNQSPOOL\\MAIL.IN", "");
  struct Case { const char* fbb; const char* remove; const char* call; };
  // Each removal lasts into the next cases, so their order matters: fbb/init.srv goes first, then
  // init.srv, then init.mb, and the file that wins moves down one step each time until just the
  // keyword file is left.
  const Case cases[] = {
      {"fbb", "", "FBBHOST"},
      {"fbb", "fbb/init.srv", "CWDHOST"},
      {nullptr, "init.srv", "MBHOST"},
      {nullptr, "init.mb", "KW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (c.remove[0]) fs::remove(c.remove);
    station st;
    conf_found found;
    ASSERT_EQ(0, get_initsrv(st, c.fbb, nullptr, &found));
    EXPECT_STREQ(c.call, st.bbs_call);
    // The keyword file is listed even when another file is used; stale_import takes this list to
    // compare the two.
    EXPECT_EQ(1u, found.keyword_files.size());
  }
  fs::create_directory("init.srv");  // there, but no file to read
  station st;
  // 1 and not 0: the keyword file at keyword_places[0] would give a usable station, but it is not
  // used.
  EXPECT_EQ(1, get_initsrv(st, nullptr));
}

// A counted-line file used while the keyword file names another import
// file: the run forwards nothing, and tells both files and both paths.
TEST_F(KeywordConfTest, ACountedLineFileGoneStaleForwardsNothing) {
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "bbs/mail/mail.in", "bbs/"));
  put_file("bbs/orvex.ini", "gate1 gate1 off\n");
  put_file("bbs/orvex/gate1", "SP U1 @ H < S\nOne\nbody\n/EX\n");
  struct Case {
    const char* name;
    std::string text;
    const char* other;  // the other import file told, nullptr when none is
  };
  // stale_import weighs the import file alone: another call, location or directory does not count,
  // nor does a keyword file without import. Paths are compared by where they lead, so
  // ./bbs/mail/../mail/mail.in is the same as bbs/mail/mail.in, though the test has made neither.
  // The import of a keyword file counts even when its city, here 80 characters, would have it
  // refused.
  const Case cases[] = {
      {"the same import file", keywords(), nullptr},
      {"the same file by another name",
       keywords("callsign = HOSTA.REG.CTRY", "city = Town", "data = ./bbs",
                "import = ./bbs/mail/../mail/mail.in"), nullptr},
      {"another call, location and directory only",
       keywords("callsign = HOSTB.REG", "city = Elsewhere", "data = bbs/mail"), nullptr},
      {"a keyword file without import", "city = Town\n", nullptr},
      {"another import file, in a keyword file refused for its city",
       keywords("callsign = HOSTA.REG.CTRY", "city = " + std::string(80, 'T'), "data = bbs/",
                "import = elsewhere.in"), "elsewhere.in"},
      {"another import file",  // the last: the run below meets it
       keywords("callsign = HOSTA.REG.CTRY", "city = Town", "data = bbs/",
                "import = bbs/mail.in"), "bbs/mail.in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(keyword_places[2], c.text);
    station st;
    conf_found found;
    ASSERT_EQ(0, get_initsrv(st, nullptr, nullptr, &found));
    char what[512] = "";
    EXPECT_EQ(c.other != nullptr, stale_import(st, found, what, sizeof what));
    if (c.other) {
      EXPECT_EQ("names the import file bbs/mail/mail.in, but the keyword file " +
                    keyword_places[2] + ", the only one the BBS reads, names " + c.other,
                std::string(what));
    }
  }
  put_file("err", "");
  const int fd = open("err", O_WRONLY | O_APPEND);
  // keyword_places[2] still holds the last case, so this run finds init.srv stale and ends with 2.
  // Its message goes to fd: the text of stale_import with the name of init.srv in front.
  EXPECT_EQ(2, orvex_run(nullptr, ticking_clock, no_nap, fd));
  close(fd);
  EXPECT_EQ("orvex: init.srv: names the import file bbs/mail/mail.in, but the keyword file " +
                keyword_places[2] + ", the only one the BBS reads, names bbs/mail.in; kept "
                "for the next run\n",
            slurp("err"));
  EXPECT_FALSE(exists("bbs/mail.in"));
  EXPECT_FALSE(exists("bbs/mail/mail.in"));
  EXPECT_TRUE(exists("bbs/orvex/gate1"));
}

// The same station, configured by init.srv or by the keyword file, forwards
// the same bytes.
TEST_F(KeywordConfTest, AKeywordStationForwardsWhatItsInitSrvStationForwards) {
  fs::copy(ORVEX_EXAMPLES "/station", "st", fs::copy_options::recursive);
  fs::current_path("st");
  ASSERT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  const std::string by_init_srv = slurp("mail.in");
  EXPECT_EQ(slurp(ORVEX_EXAMPLES "/expected-mail.in"), by_init_srv);
  // Out of st before it is removed. The second run needs a fresh copy, as the first has used up
  // the export files and written mail.in.
  fs::current_path(dir_);
  fs::remove_all("st");
  fs::copy(ORVEX_EXAMPLES "/station", "st", fs::copy_options::recursive);
  fs::remove("st/init.srv");
  // The address is in small letters with words after it, one line ends in CR LF and data is a dot
  // without a slash; all of this must come to the same station as init.srv.
  put_file("fbb.conf",
           "# fbb.conf of the example station\n"
           "Callsign = hosta.reg.ctry Example station\n"
           "city = \"Town\"\n"
           "data = .\r\n"
           "import = ./mail.in\n");
  // A full path, as the run starts in st, one level below the file.
  set_fbbconf((dir_ + "/fbb.conf").c_str());
  fs::current_path("st");
  // Takes the clock back to where the first run began; times go into the forwarded messages, so
  // the bytes would differ otherwise.
  reset_ticking_clock();
  ASSERT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ(by_init_srv, slurp("mail.in"));
  EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
}

// The keyword example station forwards what its expected import file holds.
TEST_F(KeywordConfTest, TheKeywordExampleStation) {
  fs::copy(ORVEX_EXAMPLES "/station-keyword", "st", fs::copy_options::recursive);
  set_fbbconf((dir_ + "/st/fbb.conf").c_str());
  fs::current_path("st");
  ASSERT_EQ(0, orvex_run(nullptr, ticking_clock, no_nap));
  EXPECT_EQ(slurp(ORVEX_EXAMPLES "/expected-keyword-mail.in"), slurp("mail.in"));
  EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
}

// examples/run on a BBS host whose keyword file, in a standard place, names
// another import file: both example stations still run as expected, since
// it never reads the host's configuration; and its comparison fails where a
// station's import file is not the one expected.
TEST_F(KeywordConfTest, TheExamplesRunOnAKeywordHost) {
  put_file("etc/fbb.conf", keywords("callsign = F6XYZ.FRA.EU", "city = Paris",
                                    "data = /var/ax25/fbb",
                                    "import = /var/ax25/fbb/mail/mail.in"));
  const std::string run = "ORVEX=" ORVEX_FAST_BIN " ORVEX_TEST_PLACES=" + dir_ +
                          "/etc/fbb.conf sh " ORVEX_EXAMPLES "/run " + dir_ + "/scratch";
  // The host's keyword file, as the program sees it, stops an init.srv station.
  fs::copy(ORVEX_EXAMPLES "/station", "plain", fs::copy_options::recursive);
  EXPECT_EQ(2 << 8, std::system(("cd plain && ORVEX_TEST_PLACES=" + dir_ +
                                 "/etc/fbb.conf " ORVEX_FAST_BIN " 2>/dev/null").c_str()));
  EXPECT_EQ(0, std::system((run + " >out 2>err").c_str())) << slurp("out") << slurp("err");
  const std::string out = slurp("out");
  EXPECT_NE(std::string::npos,
            out.find("--- as examples/expected-mail.in expects (stamps and BIDs aside)\n"));
  EXPECT_NE(std::string::npos, out.find("--- as examples/expected-keyword-mail.in expects "
                                        "(stamps and BIDs aside)\n"));
  EXPECT_EQ("", slurp("err"));
  // A program that forwards nothing is caught.
  EXPECT_NE(0, std::system(("ORVEX=/bin/true sh " ORVEX_EXAMPLES "/run " + dir_ +
                            "/scratch >out 2>err").c_str()));
  EXPECT_EQ("--- NOT as examples/expected-mail.in expects\n"
            "--- NOT as examples/expected-keyword-mail.in expects\n",
            slurp("err"));
}

// --check on an init.srv beside a keyword file that names the same import
// file but another call, location and directory: warnings, not a problem.
TEST_F(KeywordConfTest, CheckWarnsOfWhatElseTheKeywordFileSays) {
  put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "bbs/mail/mail.in", "bbs/"));
  // import keeps its default, the same file as in init.srv, so the station is not stale and the
  // three differences are warnings that leave the result at 0.
  put_file(keyword_places[0], keywords("callsign = HOSTB.REG", "city = Elsewhere",
                                       "data = bbs/mail"));
  put_file(keyword_places[3], "");
  const int fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  out_stream out;
  out.fd = fd;
  EXPECT_EQ(0, orvex_check(nullptr, out));
  // Text may still sit in out's buffer; it must reach the file before fd is closed and slurp reads
  // it.
  flush(out);
  close(fd);
  const std::string kw = keyword_places[0];
  // Position 0 means the output begins with this text; what comes after it is left open. The
  // directory is told through the gateway list it leads to: bbs/mail, a slash added, then
  // orvex.ini.
  EXPECT_EQ(0u, slurp("out").find(
                    "Configuration file: init.srv (init.srv kind, in the current directory)\n"
                    "Keyword files found: " + kw + " (the one the BBS reads; compared below), " +
                    keyword_places[3] + "\n"
                    "  values from   counted lines 1 (call, address), 4 (location), 5 (base "
                    "directory), 14 (import file)\n"
                    "warning: the keyword file " + kw + ", which the BBS reads, gives another "
                    "address: HOSTB.REG\n"
                    "warning: the keyword file " + kw + ", which the BBS reads, gives another "
                    "location: Elsewhere\n"
                    "warning: the keyword file " + kw + ", which the BBS reads, gives another "
                    "base directory: its gateway list would be bbs/mail/orvex.ini\n"
                    "  call          HOSTA\n"))
      << slurp("out");
}
