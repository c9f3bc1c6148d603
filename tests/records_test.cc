// What a run remembers, met by whole runs: the records a killed run left in
// its locks and progress files, mended and taken up by the next run, also
// after the BBS removed the locks, and never believed for another file or
// cut into bytes that are not ours.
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
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "bbs_reader.h"
#include "locks.h"
#include "operator.h"
#include "orvex.h"
#include "test_util.h"
#include "lock_fixture.h"

// A run killed at the third of three messages (the first two appended
// together, the third alone: another export file's), and the BBS then
// removing the locks as stale, as its rule says an hour later: what the run
// forwarded is kept beside the lock, so the next run goes on from there; a
// request that was being appended is looked for where it was written, and
// counts when it is there whole, else its message goes again and that is
// told. Killed once the first two are synced, not yet counted, both count.
TEST_F(LockTest, WhatAKilledRunForwardedOutlivesTheBbsRemovingItsLocks) {
  static int s_at;
  static const char* s_mode;
  void (*shim)() = [] {
    arm_fault_shim(s_at, s_mode, "calls.log");
  };
  void (*to_err)() = [] {
    const int fd = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    close(fd);
  };
  put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 off\n");
  auto station = [&] {
    std::filesystem::remove_all("orvex");
    put_file("orvex/gate1", m1 + m2);
    put_file("orvex/gate2", m3);
    put_file("mail.in", "");
  };
  station();
  s_at = 0;
  s_mode = "";
  ASSERT_EQ(0, run_orvex(nullptr, 0, shim, ORVEX_FAST_BIN));
  // The writes of the requests: a write synced at once and followed by a look
  // at the import lock's record (a record file or the BID mark on its way
  // into place is renamed or closed next). The first two requests' is the
  // first, the third's the second.
  std::vector<std::string> calls;
  const std::string text = slurp("calls.log");
  for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
    calls.push_back(text.substr(at, lf - at));
  int both = 0, third = 0;
  for (size_t i = 0, n = 0; i + 2 < calls.size() && !third; ++i)
    if (calls[i] == "write" && calls[i + 1] == "fdatasync" && is_call(calls[i + 2], "pread"))
      (++n == 1 ? both : third) = int(i + 1);
  ASSERT_NE(0, both);
  ASSERT_NE(0, third);
  struct Case { const char* name; int at; const char* mode; int s3; int rc; const char* err; };
  const Case cases[] = {
      {"the first two synced, not yet counted", both + 2, "kill", 1, 0, ""},
      {"before the third request", third, "kill", 1, 0, ""},
      {"the third request synced, not yet counted", third + 2, "kill", 1, 0, ""},
      // Torn where the import file ends, which no reader has taken in: cut
      // off at the next taking of the import lock, and sent again.
      {"the third request torn", third, "torn", 1, 0,
       "orvex: orvex/gate2: a request (BID HOSTAXXXXXX) a run that died was appending is not "
       "whole in the import file, and its lock is gone; will be sent again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station();
    s_at = c.at;
    s_mode = c.mode;
    ASSERT_EQ(-1, run_orvex(nullptr, 0, shim, ORVEX_FAST_BIN));  // killed
    std::remove("mail.lck");
    std::remove("orvex/gate1.lck");
    std::remove("orvex/gate2.lck");
    EXPECT_EQ(c.rc, run_orvex(nullptr, 0, to_err, ORVEX_FAST_BIN));
    std::string err = slurp("err.txt");
    if (size_t b = err.find("(BID HOSTA"); b != std::string::npos) err.replace(b + 10, 6, "XXXXXX");
    EXPECT_EQ(c.err, err);
    const std::string in = slurp("mail.in");
    EXPECT_EQ(1, count(in, "< S1 $"));
    EXPECT_EQ(1, count(in, "< S2 $"));
    EXPECT_EQ(c.s3, count(in, "< S3 $"));
  }
}

namespace {

// The BBS letting go of its own import lock while a run waits for it.
void bbs_lets_go() {
  std::remove("mail.lck");
  ++g_naps;
}

}  // namespace

namespace {

int g_kill_at;
std::string g_fbbconf;  // FBBCONF for the killed run, "" for none
void kill_shim() {
  if (!g_fbbconf.empty()) setenv("FBBCONF", g_fbbconf.c_str(), 1);
  arm_fault_shim(g_kill_at, g_kill_at ? "kill" : "", "calls.log");
}

// Kills a run of export file gate1's messages (the gateway list naming it
// alone) inside its batch's one write, once the batch is whole in the import
// file (import, where the BBS reads it): the station as the run left it.
// starts gets where each request begins there, and the file's size last.
void kill_inside_batch(const std::string& messages, std::vector<size_t>& starts,
                       const char* import = "mail.in") {
  static std::map<std::string, int> s_call;  // messages and import: the call to kill at
  char lock[96];
  ASSERT_TRUE(lock_path(lock, import));
  auto station = [&] {
    std::filesystem::remove_all("orvex");
    std::remove(lock);
    put_file("orvex.ini", "gate1 gate1 off\n");
    put_file("orvex/gate1", messages);
    put_file(import, "");
  };
  int& at = s_call[messages + '\0' + import];
  if (at == 0) {
    station();
    g_kill_at = 0;
    ASSERT_EQ(0, run_orvex(nullptr, 0, kill_shim, ORVEX_FAST_BIN));
    // The batch's write: synced at once, then the import lock's record looked at.
    std::vector<std::string> calls;
    const std::string text = slurp("calls.log");
    for (size_t from = 0, lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
      calls.push_back(text.substr(from, lf - from));
    for (size_t i = 0; i + 2 < calls.size() && !at; ++i)
      if (calls[i] == "write" && calls[i + 1] == "fdatasync" && is_call(calls[i + 2], "pread"))
        at = int(i + 3);
    ASSERT_NE(0, at);
  }
  station();
  g_kill_at = at;
  ASSERT_EQ(-1, run_orvex(nullptr, 0, kill_shim, ORVEX_FAST_BIN));
  const std::string whole = slurp(import);
  starts.clear();
  for (size_t from = whole.find("SP REQSAT"); from != std::string::npos;
       from = whole.find("SP REQSAT", from + 1))
    starts.push_back(from);
  starts.push_back(whole.size());
}

// --dry-run (its requests in dry.out, its lines in dry.err), --check (in
// check.out) and then a run (its lines in err.txt, waiting with nap) on the
// station as it is: the run's exit status, dry and checked getting theirs.
int look_then_run(void (*nap)(), int& dry, int& checked) {
  out_stream shown, told, looked;
  shown.fd = open("dry.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  told.fd = open("dry.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dry = orvex_dry_run(nullptr, ticking_clock, shown, told);
  flush(shown);
  flush(told);
  close(shown.fd);
  close(told.fd);
  looked.fd = open("check.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  checked = orvex_check(nullptr, looked);
  flush(looked);
  close(looked.fd);
  const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = orvex_run(nullptr, ticking_clock, nap, err);
  close(err);
  return rc;
}

// A killed run's lock records are tried as this boot's (nullptr), another
// boot's and an older version's without a boot id ("").
const char* const kBoots[] = {nullptr, "0123456789abcdef0123456789abcdef", ""};
const char* boot_said(const char* boot) {
  return boot ? boot[0] ? "another boot" : "no boot id" : "this boot";
}

}  // namespace

// A batch of three requests killed inside its one write, torn at each
// request's start, inside its command line, just past it and just before its
// last byte (or not at all), with the import lock it was written under still
// there or removed by the BBS's stale rule, and then the BBS holding a lock
// of its own when the next run starts. Under the lock the whole requests are
// kept and counted and the torn one cut; with the lock gone the whole ones
// count, the torn one the import file ends inside is cut off at the next
// taking of the import lock, and the rest go again under the BIDs they had.
// The BBS, refusing a BID it holds, takes every message once, each under one
// BID.
TEST_F(LockTest, ABatchTornAnywhereIsJudgedRequestByRequest) {
  std::vector<size_t> starts;
  kill_inside_batch(m1 + m2 + m3, starts);
  ASSERT_EQ(4u, starts.size());
  const std::string whole = slurp("mail.in");
  std::vector<size_t> tears;
  for (size_t k = 0; k < 3; ++k)
    for (size_t at : {starts[k], starts[k] + 5, whole.find('\n', starts[k]) + 1, starts[k + 1] - 1})
      tears.push_back(at);
  tears.push_back(whole.size());

  enum { lock_there, lock_gone, bbs_holds };
  for (const int world : {lock_there, lock_gone, bbs_holds}) {
    for (const size_t tear : tears) {
      SCOPED_TRACE(std::string(world == lock_there ? "lock there" : world == lock_gone
                                                                        ? "lock gone"
                                                                        : "the BBS holds its own") +
                   ", torn at byte " + std::to_string(tear) + " of " +
                   std::to_string(whole.size()));
      kill_inside_batch(m1 + m2 + m3, starts);
      // The BID each message had.
      std::map<std::string, std::string> bid_of;
      for (const bbs::entry& e : bbs::read(slurp("mail.in")).entries) bid_of[e.from] = e.bid;
      ASSERT_EQ(3u, bid_of.size());
      ASSERT_EQ(whole.size(), slurp("mail.in").size());
      ASSERT_EQ(0, truncate("mail.in", off_t(tear)));
      if (world != lock_there) {
        std::remove("mail.lck");
        std::remove("orvex/gate1.lck");
      }
      if (world == bbs_holds) put_file("mail.lck", "");
      const bool inside = std::find(starts.begin(), starts.end(), tear) == starts.end();
      // --dry-run foretells what the run says, and shows what it sends; so
      // does --check's exit status.
      int dry, checked;
      const int rc = look_then_run(bbs_lets_go, dry, checked);
      const std::string said = slurp("err.txt");
      // The BBS's lock, let go of while the run waits, is held for the dry
      // run, which does not wait.
      if (world != bbs_holds) {
        EXPECT_EQ(rc, dry);
        EXPECT_EQ(said, slurp("dry.err"));
        EXPECT_EQ(rc, checked) << slurp("check.out");
      }
      // The requests it shows are those the run sends now: the ones not whole
      // before the tear.
      size_t whole_before = 0;
      while (whole_before < 3 && starts[whole_before + 1] <= tear) ++whole_before;
      if (world != bbs_holds) {
        EXPECT_EQ(int(3 - whole_before), count(slurp("dry.out"), "SP REQSAT"));
      }
      std::set<std::string> held;
      std::map<std::string, int> taken;
      auto take_in = [&] {
        for (const bbs::entry& e : bbs::take_in(slurp("mail.in"), held)) {
          ++taken[e.from];
          if (world != lock_there) {
            EXPECT_EQ(bid_of[e.from], e.bid) << e.from;
          }
        }
        std::remove("mail.in");
      };
      EXPECT_EQ(0, rc) << said;
      if (world == lock_there || !inside)
        EXPECT_EQ("", said);
      else  // told, as one that may have reached the BBS
        EXPECT_NE(std::string::npos, said.find("(BID")) << said;
      EXPECT_TRUE(bbs::read(slurp("mail.in")).entries.size() == 3) << slurp("mail.in");
      take_in();
      for (const auto& [from, bid] : bid_of) EXPECT_EQ(1, taken[from]) << from;
      EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
    }
  }
}

// The same torn batch with its lock gone, met first by another export file's
// request (gate2 read before gate1, or gate1 no longer in the gateway list):
// the torn request is cut at the run's first taking of the import lock, so
// nothing waits behind it, and --check and --dry-run foretell the run.
TEST_F(LockTest, ATornRequestOfAnotherExportFileKeepsNothingWaiting) {
  const std::string m4 = "SP U4 @ H < S4\nFour\nfourth\n/EX\n";
  for (const char* list : {"gate2 gate2 off\ngate1 gate1 off\n", "gate2 gate2 off\n"}) {
    SCOPED_TRACE(list);
    std::vector<size_t> starts;
    kill_inside_batch(m1 + m2 + m3, starts);
    ASSERT_EQ(4u, starts.size());
    std::map<std::string, std::string> bid_of;
    for (const bbs::entry& e : bbs::read(slurp("mail.in")).entries) bid_of[e.from] = e.bid;
    ASSERT_EQ(0, truncate("mail.in", off_t(starts[1] + 5)));  // inside the second
    std::remove("mail.lck");
    std::remove("orvex/gate1.lck");
    put_file("orvex.ini", list);
    put_file("orvex/gate2", m4);
    const bool gate1_listed = std::string(list).find("gate1") != std::string::npos;
    int dry, checked;
    const int rc = look_then_run(counting_nap, dry, checked);
    const std::string said = slurp("err.txt");
    // gate1 unlisted: its mail waits, told as such.
    EXPECT_EQ(gate1_listed ? 0 : 2, rc) << said;
    EXPECT_EQ(rc, dry);
    EXPECT_EQ(rc, checked) << slurp("check.out");
    EXPECT_EQ(said, slurp("dry.err"));
    EXPECT_EQ(gate1_listed ? 3 : 1, count(slurp("dry.out"), "SP REQSAT"));
    // Told as the torn batch it was, or as the mail that waits.
    EXPECT_NE(std::string::npos, said.find(gate1_listed ? "BIDs " + bid_of["S2"] + " to "
                                                        : std::string("no gateway line")))
        << said;
    // Whole requests only, each message once, S2 and S3 under the BIDs they had.
    std::set<std::string> held;
    std::map<std::string, int> taken;
    const std::string in = slurp("mail.in");
    EXPECT_EQ(gate1_listed ? 4u : 2u, bbs::read(in).entries.size()) << in;
    for (const bbs::entry& e : bbs::take_in(in, held)) {
      ++taken[e.from];
      if (e.from != "S4") {
        EXPECT_EQ(bid_of[e.from], e.bid) << e.from;
      }
    }
    EXPECT_EQ(1, taken["S1"]);
    EXPECT_EQ(gate1_listed ? 1 : 0, taken["S2"]);
    EXPECT_EQ(gate1_listed ? 1 : 0, taken["S3"]);
    EXPECT_EQ(1, taken["S4"]);
  }
}

// The import file named through a symlink in init.srv and by its real path
// in the BBS's keyword file: a batch torn inside its second request by a run
// that died, its locks (the BBS's name's, which holds the records, and the
// symlink's) still there. The run mends it under the lock; --dry-run and
// --check, which mend nothing, look for the lock where its records are and
// foretell just that.
TEST_F(LockTest, ATornBatchUnderTheBbsNamesLockIsForetoldAsTheRunMendsIt) {
  two_names();
  g_fbbconf = keyword_places[2];
  std::vector<size_t> starts;
  std::remove("a/mail.lck");
  kill_inside_batch(m1 + m2 + m3, starts, "bbs/mail/mail.in");
  g_fbbconf.clear();
  ASSERT_EQ(4u, starts.size());
  ASSERT_TRUE(exists("bbs/mail/mail.lck") && exists("a/mail.lck"));
  const std::string first = bbs::read(slurp("bbs/mail/mail.in")).entries.at(0).bid;
  ASSERT_EQ(0, truncate("bbs/mail/mail.in", off_t(starts[1] + 5)));
  int dry, checked;
  const int rc = look_then_run(counting_nap, dry, checked);
  const std::string said = slurp("err.txt");
  EXPECT_EQ(0, rc) << said;
  EXPECT_EQ(rc, dry);
  EXPECT_EQ(rc, checked) << slurp("check.out");
  EXPECT_EQ(said, slurp("dry.err"));
  EXPECT_EQ(2, count(slurp("dry.out"), "SP REQSAT"));
  std::set<std::string> held;
  std::map<std::string, int> taken;
  for (const bbs::entry& e : bbs::take_in(slurp("bbs/mail/mail.in"), held)) {
    ++taken[e.from];
    if (e.from == "S1") {
      EXPECT_EQ(first, e.bid);
    }
  }
  for (const char* from : {"S1", "S2", "S3"}) EXPECT_EQ(1, taken[from]) << from;
}

// An append record found without its complete record, and without the
// export file's progress record that would name its requests (the export
// file forwarded and deleted, its records gone, as a file system that keeps
// no order among its metadata operations may leave it): what stands whole is
// never cut, and only a torn tail after it is.
TEST_F(LockTest, ARequestThatStandsWholeIsNeverCutWhateverRecordIsMissing) {
  put_file("orvex/gate1", m1 + m2);
  ASSERT_EQ(0, run());
  const std::string two = slurp("mail.in");  // both requests as a run writes them
  const size_t second = two.find("SP REQSAT", 1);
  const std::string dead = std::to_string(dead_pid());
  const std::string before = "earlier request\n/EX\n";
  struct Case { const char* name; std::string tail; std::string kept; };
  const Case cases[] = {
      {"both whole", two, two},
      {"the second torn", two.substr(0, second + 20), two.substr(0, second)},
      {"the first torn", two.substr(0, 30), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("orvex");
    put_file("mail.in", before + c.tail);
    put_file("mail.lck", rec(dead, "append " + id_of("mail.in") + " " +
                                       std::to_string(before.size()) + " 1 2 " +
                                       std::to_string(m1.size()) + " orvex/gate1.lck"));
    EXPECT_EQ(0, run());
    EXPECT_EQ(before + c.kept, slurp("mail.in"));
    EXPECT_FALSE(exists("mail.lck"));
  }
}

namespace {

// Makes the progress file at path name the file of device and inode id (two
// numbers) in each of its slots, as if that file had the inode of the one it
// names: what a file made anew on a freed inode looks like to it.
void point_at(const std::string& path, const std::string& id) {
  std::string text = slurp(path);
  for (size_t slot = 0; slot < 2 && slot * 320 < text.size(); ++slot) {
    const size_t lf = text.find('\n', slot * 320);
    if (lf == std::string::npos || lf >= slot * 320 + 320) continue;
    std::istringstream in(text.substr(slot * 320, lf - slot * 320));
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.size() < 7 || t[3] != "export") continue;
    std::string body = "export " + id;
    for (size_t i = 6; i + 1 < t.size(); ++i) body += " " + t[i];
    std::string line = rec(t[1], body, std::stoull(t[2]));
    line.resize(320, '\0');
    text.replace(slot * 320, 320, line.substr(0, std::min<size_t>(320, text.size() - slot * 320)));
  }
  put_file(path, text);
}

}  // namespace

// A run killed after deleting its export file and before removing its
// progress file, the BBS then removing the lock as stale and writing a new
// export file that gets the freed inode: the record names a file that is
// gone, and is not believed for the new one (another birth time, other bytes
// where it counted some), which is read from its start, and that is said by
// the run and foretold by --dry-run and --check.
TEST_F(LockTest, AnExportFileMadeAnewOnAFreedInodeIsReadFromItsStart) {
  static int s_at;
  void (*shim)() = [] { arm_fault_shim(s_at, s_at ? "kill" : "", "calls.log"); };
  put_file("orvex.ini", "gate1 gate1 off\n");
  const std::string m4 = "SP U4 @ H < S4\nFour\nfourth message, longer\n/EX\n";
  const std::string m5 = "SP U5 @ H < S5\nFive\nfifth\n/EX\n";
  const std::string m6 = "SP U6 @ H < S6\nSix\nsixth\n/EX\n";
  put_file("orvex/gate1", m1 + m2 + m3);
  s_at = 0;
  ASSERT_EQ(0, run_orvex(nullptr, 0, shim, ORVEX_FAST_BIN));
  // The progress file's removal: the unlink a kill at which leaves it
  // without the export file.
  int removal = 0;
  {
    const std::string text = slurp("calls.log");
    int n = 0;
    for (size_t at = 0, lf; !removal && (lf = text.find('\n', at)) != std::string::npos;
         at = lf + 1) {
      if (++n && text.compare(at, lf - at, "unlink") != 0) continue;
      std::filesystem::remove_all("orvex");
      std::remove("mail.in");
      std::remove("mail.lck");
      put_file("orvex/gate1", m1 + m2 + m3);
      s_at = n;
      run_orvex(nullptr, 0, shim, ORVEX_FAST_BIN);
      if (!exists("orvex/gate1") && exists("orvex/gate1.ORV")) removal = n;
    }
  }
  ASSERT_NE(0, removal);
  struct Case { const char* name; std::string text; bool copy; };
  const Case cases[] = {
      {"other messages, longer", m4 + m5 + m6, false},
      {"shorter than what was counted", m5, false},
      {"the same bytes, made anew", m1 + m2 + m3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("orvex");
    std::remove("mail.in");
    std::remove("mail.lck");
    put_file("orvex/gate1", m1 + m2 + m3);
    s_at = removal;
    ASSERT_EQ(-1, run_orvex(nullptr, 0, shim, ORVEX_FAST_BIN));
    ASSERT_FALSE(exists("orvex/gate1"));
    ASSERT_TRUE(exists("orvex/gate1.ORV"));
    std::remove("orvex/gate1.lck");  // the BBS's stale rule
    put_file("orvex/gate1", c.text);
    if (c.copy) {
      struct statx sx;
      if (statx(AT_FDCWD, "orvex/gate1", 0, STATX_BTIME, &sx) != 0 ||
          !(sx.stx_mask & STATX_BTIME))
        continue;  // without birth times the same bytes are the same file
    }
    point_at("orvex/gate1.ORV", id_of("orvex/gate1"));
    const std::string before = slurp("mail.in");
    const std::string line =
        "orvex: orvex/gate1: its record of how far it was forwarded is about an earlier file "
        "at the same inode, so it is read from its start; its messages may go twice\n";
    int dry, checked;
    const int rc = look_then_run(counting_nap, dry, checked);
    EXPECT_NE(std::string::npos, slurp("check.out").find("about an earlier file at the same inode"))
        << slurp("check.out");
    EXPECT_EQ(0, dry);
    EXPECT_EQ(line, slurp("dry.err"));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(line, slurp("err.txt"));
    const std::string in = slurp("mail.in").substr(before.size());
    for (const std::string& m : {m1, m2, m3, m4, m5, m6}) {
      const std::string from = m.substr(m.find(" < ") + 3, 2);
      EXPECT_EQ(int(c.text.find("< " + from + "\n") != std::string::npos),
                count(in, "< " + from + " $"))
          << from;
    }
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
  }
}

// A killed run of ours left its locks: each is taken over at once, the request
// it was appending is cut off unless its export file's lock counts it, and the
// export file is read on from where that lock says; alike whether the records
// were written in this boot, before the machine last started, or by an older
// version without a boot id.
TEST_F(LockTest, LocksOfAKilledRunAreTakenOverAndItsAppendMended) {
  put_file("orvex/gate1", m1);
  ASSERT_EQ(0, run());
  const std::string r1 = slurp("mail.in");  // m1's request as a run writes it
  ASSERT_EQ(1, count(r1, "< S1 $"));
  const std::string dead = std::to_string(dead_pid());
  // What a killed run's import lock says: kind, then how it was written.
  enum { none, append, complete, unparsable, torn_rewrite };
  struct Case { const char* name; std::string tail; size_t done; int import_lock; };
  const Case cases[] = {
      {"torn mid-request", r1.substr(0, r1.size() / 2), 0, append},
      {"whole but not yet marked complete", r1, 0, append},
      {"whole, complete, not yet counted", r1, 0, complete},
      {"whole, complete and counted", r1, m1.size(), complete},
      {"whole and counted", r1, m1.size(), append},
      {"none begun", "", 0, append},
      {"a record of ours that cannot be read is not cut", r1, m1.size(), unparsable},
      {"a rewrite torn by the kill leaves the older record", r1.substr(0, 40), 0, torn_rewrite},
      {"killed between two messages", r1, m1.size(), none},
  };
  for (const char* boot : kBoots)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(boot_said(boot));
    auto rec = [&](const std::string& pid, const std::string& body, uint64_t seq = 1) {
      return ::rec(pid, body, seq, boot);
    };
    reset_ticking_clock();
    put_mark_behind();
    const std::string before = "earlier request\n/EX\n";
    put_file("mail.in", before + c.tail);
    put_file("orvex/gate1", m1 + m2 + m3);
    put_file("orvex/gate1.lck",
             rec(dead, "export " + id_of("orvex/gate1") + " " + std::to_string(c.done)));
    const std::string fields = id_of("mail.in") + " " + std::to_string(before.size()) + " " +
                               id_of("orvex/gate1") + " " + std::to_string(m1.size()) +
                               " orvex/gate1.lck";
    if (c.import_lock == append || c.import_lock == complete)
      put_file("mail.lck", rec(dead, (c.import_lock == append ? "append " : "complete ") + fields));
    if (c.import_lock == unparsable) put_file("mail.lck", "orvex " + dead + " 7 complete 1 2");
    if (c.import_lock == torn_rewrite) {
      std::string older = rec(dead, "append " + fields);
      older.resize(320, '\0');
      put_file("mail.lck", older + rec(dead, "complete " + fields, 2).substr(0, 30));
    }
    if (c.import_lock == complete) {
      out_stream out;
      out.fd = open("../check.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      orvex_check(nullptr, out);
      flush(out);
      close(out.fd);
      const bool said = slurp("../check.txt").find(
                            " s ago, before the machine last started: a run mends it") !=
                        std::string::npos;
      EXPECT_EQ(boot && boot[0], said) << slurp("../check.txt");
      std::remove("../check.txt");
    }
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

// A killed run's record of an export file: an older version's inside a long
// terminator line, or a set-aside under way with part of the copy made.
TEST_F(LockTest, AKilledRunsExportRecordIsTakenUpWhereItsLineEnds) {
  const std::string end300 = "/EX" + std::string(297, 'x') + "\n";
  const std::string first = "SP U1 @ H < S1\nOne\nfirst\n" + end300;
  const std::string refused = "SP U4 @ H < TOOLONG\nFour\nfourth\n" + end300;
  const std::string earlier = "SP U0 @ H < TOOLONG\nZero\n/EX\n";  // set aside before
  const std::string dead = std::to_string(dead_pid());
  struct Case { const char* name; std::string file; std::string record; std::string aside; };
  const size_t mid = first.size() - end300.size() + 255;  // after the first piece
  const std::vector<Case> cases = {
      {"inside the terminator line", first + m2 + m3, "export @ " + std::to_string(mid), ""},
      {"inside the line, a message the BBS refuses next", first + refused + m2 + m3,
       "export @ " + std::to_string(mid), earlier},
      {"a set-aside not begun", first + "\n" + refused + m2 + m3,
       "aside @ " + std::to_string(first.size()) + " " + std::to_string(first.size() + 1) + " " +
           std::to_string(earlier.size()), earlier},
      {"a set-aside half made", first + refused + m2 + m3,
       "aside @ " + std::to_string(first.size()) + " " + std::to_string(first.size()) + " " +
           std::to_string(earlier.size()), earlier + refused.substr(0, 100)},
      {"a set-aside made, not yet counted", first + refused + m2 + m3,
       "aside @ " + std::to_string(first.size()) + " " + std::to_string(first.size()) + " " +
           std::to_string(earlier.size()), earlier + refused},
  };
  for (const char* boot : kBoots)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(boot_said(boot));
    auto rec = [&](const std::string& pid, const std::string& body, uint64_t seq = 1) {
      return ::rec(pid, body, seq, boot);
    };
    reset_ticking_clock();
    std::remove("mail.in");
    put_file("orvex/gate1", c.file);
    if (!c.aside.empty()) put_file("orvex/gate1.REFUSED", c.aside);
    std::string body = c.record;
    body.replace(body.find('@'), 1, id_of("orvex/gate1"));
    put_file("orvex/gate1.lck", rec(dead, body));
    EXPECT_EQ(c.file.find(refused) != std::string::npos ? 2 : 0, run());
    const std::string in = slurp("mail.in");
    EXPECT_EQ(2, count(in, "SP REQSAT"));  // S1 went before the kill
    EXPECT_EQ(1, count(in, "< S2 $"));
    EXPECT_EQ(1, count(in, "< S3 $"));
    if (!c.aside.empty()) {
      EXPECT_EQ(earlier + refused, slurp("orvex/gate1.REFUSED"));
    }
    std::remove("orvex/gate1.REFUSED");
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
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
    put_file("mail.lck", rec(dead, std::string("append ") +
                                       (size[0] == '3' ? id_of("other") : id_of("mail.in")) +
                                       " " + size + " 0 0 0 "));
    EXPECT_EQ(0, run());
    EXPECT_EQ(0u, slurp("mail.in").find("written by someone else\nSP REQSAT @ GATE1 < S1"));
  }
}

TEST_F(LockTest, ARecordAboutAReplacedFileIsIgnored) {
  put_file("orvex/gate1", m1 + m2);
  const std::string old_id = id_of("orvex/gate1");
  ASSERT_EQ(0, link("orvex/gate1", "orvex/.old"));  // the old inode is not reused
  ASSERT_EQ(0, unlink("orvex/gate1"));
  put_file("orvex/gate1", m2 + m3);  // the remainder, renamed into place
  put_file("orvex/gate1.lck", rec(std::to_string(dead_pid()),
                                  "export " + old_id + " " + std::to_string(m1.size())));
  EXPECT_EQ(0, run());
  const std::string in = slurp("mail.in");
  EXPECT_EQ(1, count(in, "< S2 $"));
  EXPECT_EQ(1, count(in, "< S3 $"));
  EXPECT_FALSE(exists("orvex/gate1.lck"));
}

// A root run killed at points of an append leaves locks of the import
// directory's owner; an older version's root run left them root's (mode 0644,
// the BBS user cannot write them): the BBS user's run mends by reading them,
// replaces them with its own, and every message arrives once, whole. A lock
// it cannot even read stays, and what it guards waits (exit 2, stderr).
TEST_F(UsersTest, AKilledRootRunIsMendedByTheBbsUsersRun) {
  const std::string before = "earlier request\n/EX\n";
  auto station = [&] {
    std::remove("mail.in");
    std::remove("mail.lck");
    std::filesystem::remove_all("orvex");
    put_file("mail.in", before);
    put_file("orvex/gate1", m1 + m2);
    put_file("orvex/gate2", m3);
    give_to_bbs();
  };
  station();
  g_at = 0;
  ASSERT_EQ(0, run_orvex(nullptr, 0, root_faulty, fast_.c_str()));
  const std::vector<std::string> calls = calls_logged();
  // The first request's write (the first write synced at once and followed by
  // a look at the import lock's record), and the calls after it by name.
  size_t request = 0;
  for (size_t i = 0; i + 2 < calls.size() && !request; ++i)
    if (calls[i] == "write" && calls[i + 1] == "fdatasync" && is_call(calls[i + 2], "pread"))
      request = i;
  ASSERT_NE(0u, request);
  auto after = [&](const char* name, int nth) {
    for (size_t i = request + 1; i < calls.size(); ++i)
      if (calls[i].rfind(name, 0) == 0 && --nth == 0) return int(i + 1);
    return 0;
  };
  struct Case { const char* name; int at; const char* mode; bool unreadable; };
  const Case cases[] = {
      {"torn mid-request", int(request + 1), "torn", false},
      {"complete, not yet counted", after("pwrite", 2), "kill", false},
      {"counted, import lock not yet removed", after("unlink", 1), "kill", false},
      {"torn mid-request, lock unreadable", int(request + 1), "torn", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(0, c.at);
    station();
    g_at = c.at;
    g_mode = c.mode;
    EXPECT_EQ(-1, run_orvex(nullptr, 0, root_faulty, fast_.c_str()));  // killed
    ASSERT_TRUE(exists("mail.lck"));
    EXPECT_EQ(kBbs, owner("mail.lck"));  // the import directory's owner's
    EXPECT_EQ(0644u, mode_of("mail.lck"));
    // As an older root run left it: root's, and read as such.
    ASSERT_EQ(0, lchown("mail.lck", 0, 0));
    if (c.unreadable) {
      ASSERT_EQ(0, chmod("mail.lck", 0600));
      const std::string kept = tree();
      EXPECT_EQ(2, run_orvex(nullptr, 0, bbs_telling, bin_.c_str()));
      EXPECT_EQ(kept, tree());
      EXPECT_EQ("orvex: mail.in: the lock mail.lck cannot be read by this user: Permission "
                "denied; kept for the next run\n",
                slurp("../err.txt"));
      ASSERT_EQ(0, chmod("mail.lck", 0644));
    }
    EXPECT_EQ(0, run_orvex(nullptr, 0, as_bbs_user, fast_.c_str()));
    const std::string in = slurp("mail.in");
    EXPECT_EQ(0u, in.find(before + "SP REQSAT @ GATE1 < S1 $"));
    EXPECT_EQ(3, count(in, "SP REQSAT"));
    EXPECT_EQ(3, count(in, "\n/EX\n") - 1);
    for (const char* from : {"< S1 $", "< S2 $", "< S3 $"}) EXPECT_EQ(1, count(in, from)) << from;
    EXPECT_FALSE(exists("mail.lck"));
    EXPECT_EQ("== orvrun.LCK\n", tree("orvex"));
  }
}
