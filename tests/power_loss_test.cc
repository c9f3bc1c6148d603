// A power loss at any point of a run, on a file system that keeps what ext4
// keeps in its default ordered mode: the changes to names (made, linked,
// renamed, removed) reach the disk in their order, all of those before a
// sync at the latest with it; the bytes written to a file since its last
// sync are all there, all lost, or cut at a 4 KiB block. The run's file
// operations are recorded by the fault shim; every state the disk could be
// left in after each of them is built, and the next runs must then forward
// every message once, as a BBS that refuses a BID it holds reads them, set
// aside a refused one once, and never exit 0 while mail waits. Once as the
// next run finds the disk; once after the BBS's rule has removed the locks
// as stale (the host was down for over an hour), which leaves the progress
// files; once after that and the BBS taking the import file in before the
// next run. Held against the runs in each: a message lost, a message the
// BBS takes twice, a partial request, a run exiting 0 while mail waits, a
// refused message not set aside exactly once, mail that the first of the
// next runs leaves waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bbs_reader.h"
#include "test_util.h"

namespace {

// One file operation as the shim logged it.
struct file_op {
  char kind = 0;  // C W T S L R U
  unsigned long long ino = 0;
  long long at = 0, n = 0;
  std::string a, b;  // names
  std::string data;  // W: the bytes
};

std::vector<file_op> read_ops(const std::string& log, const std::string& data) {
  std::vector<file_op> ops;
  std::istringstream in(log);
  std::string line;
  size_t used = 0;
  while (std::getline(in, line)) {
    file_op o;
    o.kind = line[0];
    std::istringstream f(line.substr(2));
    f >> o.ino;
    if (o.kind == 'W') {
      f >> o.at >> o.n;
      o.data = data.substr(used, size_t(o.n));
      used += size_t(o.n);
    } else if (o.kind == 'T') {
      f >> o.n;
    } else if (o.kind == 'R') {
      f >> o.a >> o.b;
    } else if (o.kind != 'S') {
      f >> o.a;  // C of an unnamed file: ""
    }
    ops.push_back(o);
  }
  return ops;
}

// A file's bytes once op is applied to them.
void apply(std::string& bytes, const file_op& op) {
  if (op.kind == 'T') {
    bytes.resize(size_t(op.n), '\0');
  } else if (op.kind == 'W') {
    if (bytes.size() < size_t(op.at + op.n)) bytes.resize(size_t(op.at + op.n), '\0');
    bytes.replace(size_t(op.at), size_t(op.n), op.data);
  }
}

enum data_fate { all_kept, all_lost, cut_at_block };

// What the disk holds after a power loss: each name and the file it names
// (a file of two names is one file), built from the station before the run
// (names: path to file number, bytes: each file's) and the first k operations
// of the run, of whose changes to names the first m reached the disk.
struct disk {
  std::map<std::string, int> names;
  std::map<int, std::string> bytes;
  std::string key() const {
    std::string s;
    for (const auto& [name, f] : names)
      s += name + '\0' + std::to_string(f) + '\0' + bytes.at(f) + '\0';
    return s;
  }
};

class PowerLossTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put_file("init.srv", init_srv("HOSTA.REG.CTRY", "TOWN", "mail.in"));
    put_file("orvex.ini", "gate1 gate1 off\ngate2 gate2 off\ngate3 gate3 off\n");
  }
  // The station as a run finds it: every file, by name.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator("."))
      if (e.is_regular_file()) out[e.path().string().substr(2)] = slurp(e.path().string());
    return out;
  }
  // Makes the station what d says. The records name the files they are about
  // by inode: a record about a file the station had before the run (inode
  // recorded) is made to name the file laid out in its place.
  void lay_out(const disk& d, const std::map<int, unsigned long long>& recorded) {
    for (const auto& e : std::filesystem::directory_iterator("."))
      if (e.path().filename() != "orvex") std::filesystem::remove_all(e.path());
    std::filesystem::remove_all("orvex");
    std::filesystem::create_directory("orvex");
    std::map<int, std::string> first;
    for (const auto& [name, f] : d.names) {
      auto [at, made] = first.emplace(f, name);
      if (made)
        put_file(name, d.bytes.at(f));
      else
        ASSERT_EQ(0, link(at->second.c_str(), name.c_str())) << name;
    }
    std::map<std::string, std::string> now;  // recorded inode: laid out
    for (const auto& [name, f] : d.names) {
      struct stat sb;
      auto r = recorded.find(f);
      if (r != recorded.end() && lstat(name.c_str(), &sb) == 0)
        now[std::to_string(r->second)] = std::to_string((unsigned long long)sb.st_ino);
    }
    for (const auto& [name, f] : d.names) {
      std::string text = d.bytes.at(f);
      if (text.rfind("orvex ", 0) != 0) continue;
      for (size_t slot = 0; slot < std::min<size_t>(text.size(), 640); slot += 320) {
        const size_t lf = text.find('\n', slot);
        if (lf == std::string::npos || lf >= slot + 320) continue;
        std::string line = text.substr(slot, lf - slot);
        const size_t sum = line.rfind(' ');
        if (sum == std::string::npos) continue;
        // Word by word, so that no inode number laid out is taken for a
        // recorded one.
        std::string body;
        std::istringstream words(line.substr(0, sum));
        for (std::string w; words >> w;) {
          auto to = now.find(w);
          body += (body.empty() ? "" : " ") + (to == now.end() ? w : to->second);
        }
        uint32_t h = 2166136261u;  // the records' checksum
        for (unsigned char c : body) h = (h ^ c) * 16777619u;
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", (unsigned)h);
        const std::string mended = body + hex + "\n";
        text.replace(slot, std::min(mended.size(), text.size() - slot), mended);
      }
      if (text != d.bytes.at(f)) put_file(name, text);
    }
  }
};

// Every run here sees no birth times, as on a file system that keeps none:
// a file laid out anew is another file by its birth, whatever it holds.
void quiet() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) dup2(fd, 2);
  setenv("LD_PRELOAD", ORVEX_FAULT_SHIM, 1);
  setenv("ORVEX_NO_BIRTH", "1", 1);
}

void logged() {
  quiet();
  setenv("ORVEX_OPS_LOG", "../ops.log", 1);
}

// Whether an export file still holds a private message.
bool mail_waits() {
  for (const char* f : {"orvex/gate1", "orvex/gate2", "orvex/gate3"})
    if (slurp(f).find("SP ") != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(PowerLossTest, NoStateAPowerLossLeavesLosesDoublesOrStallsMail) {
  const std::string body(5000, 'b');  // the batch's requests span a block
  const std::vector<std::string> messages = {
      "SP U1 @ H < S1\nOne\nR:1 @:HOSTB.REG #:5\nfirst\n/EX\n",
      "SP U2 @ H < S2\nTwo\n" + body + "\n/EX\n",
      "SP U3 @ H < S3\nThree\nthird\n/EX\n",
      "SP U4 @ H < S4\nFour\nfourth\n/EX\n",
      // Too long to be sure it fits the output buffer: it opens a batch of
      // its own, which may write early.
      "SP U5 @ H < S5\nFive\n" + std::string(140000, 'f') + "\n/EX\n",
      "SP U6 @ H < S6\nSix\nsixth\n/EX\n",
  };
  const std::vector<std::string> senders = {"S1", "S2", "S3", "S4", "S5", "S6"};
  const std::string refused = "SP " + std::string(80, 'X') + " < S9\nNine\nninth\n/EX\n";
  put_file("orvex/gate1", messages[0] + messages[1] + messages[2]);
  put_file("orvex/gate2", refused + messages[3]);
  put_file("orvex/gate3", messages[4] + messages[5]);
  put_file("mail.in", "");
  put_mark_behind();
  // The station before the run, each file numbered by its inode.
  disk before;
  std::map<unsigned long long, int> file_of;  // inode: file number, for the run's ops
  std::map<int, unsigned long long> recorded;  // file number: inode, of those before it
  int files_made = 0;
  for (const auto& [name, text] : files()) {
    struct stat sb;
    ASSERT_EQ(0, lstat(name.c_str(), &sb));
    const int f = ++files_made;
    file_of[sb.st_ino] = f;
    recorded[f] = sb.st_ino;
    before.names[name] = f;
    before.bytes[f] = text;
  }
  ASSERT_EQ(2, run_orvex(nullptr, 0, logged, ORVEX_FAST_BIN));  // one set aside
  const std::vector<file_op> ops = read_ops(slurp("../ops.log"), slurp("../ops.log.data"));
  ASSERT_LT(40u, ops.size());
  // Each op's file, numbered: a file made gets a number of its own, also
  // where its inode is one a removed file had.
  std::vector<int> file(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == 'C') file_of[ops[i].ino] = ++files_made;
    file[i] = ops[i].kind == 'S' && ops[i].ino == 0 ? 0 : file_of[ops[i].ino];
  }

  const char* const worlds[] = {"", " (locks then removed as stale)",
                                " (locks then removed as stale, the import file taken in)"};
  for (int world = 0; world < 3; ++world) {
  SCOPED_TRACE(world == 0 ? "as the disk was left" : worlds[world]);
  const bool stale = world > 0, taken_in = world == 2;
  std::set<std::string> seen;
  int states = 0, lost = 0, twice = 0, partial = 0, silent = 0, aside = 0, waited = 0;
  for (size_t k = 0; k <= ops.size(); ++k) {
    // The changes to names among the first k ops; all of those before the
    // last sync among them are on the disk.
    std::vector<size_t> names_ops;
    size_t synced = 0;
    for (size_t i = 0; i < k; ++i) {
      if (ops[i].kind == 'S') synced = names_ops.size();
      if (ops[i].kind == 'L' || ops[i].kind == 'R' || ops[i].kind == 'U' ||
          (ops[i].kind == 'C' && !ops[i].a.empty()))
        names_ops.push_back(i);
    }
    for (size_t m = synced; m <= names_ops.size(); ++m) {
      for (const data_fate fate : {all_kept, all_lost, cut_at_block}) {
        disk d = before;
        for (size_t j = 0; j < m; ++j) {
          const file_op& o = ops[names_ops[j]];
          const int f = file[names_ops[j]];
          if (o.kind == 'C' || o.kind == 'L') d.names[o.a] = f;
          if (o.kind == 'R') {
            d.names.erase(o.a);
            d.names[o.b] = f;
          }
          if (o.kind == 'U') d.names.erase(o.a);
        }
        // Each named file's bytes: what its last sync among the first k ops
        // covers, and what came after as fate says.
        for (const auto& named : d.names) {
          const int f = named.second;
          std::string durable = before.bytes.count(f) ? before.bytes[f] : std::string();
          std::string all = durable;
          size_t last_sync = 0;
          for (size_t i = 0; i < k; ++i)
            if (ops[i].kind == 'S' && file[i] == f) last_sync = i + 1;
          for (size_t i = 0; i < k; ++i) {
            if (file[i] != f || (ops[i].kind != 'W' && ops[i].kind != 'T')) continue;
            if (i < last_sync) apply(durable, ops[i]);
            apply(all, ops[i]);
          }
          if (fate == all_kept) {
            d.bytes[f] = all;
          } else if (fate == all_lost) {
            d.bytes[f] = durable;
          } else {  // the whole blocks written, the last one as it was
            const size_t blocks = all.size() / 4096 * 4096;
            d.bytes[f] = all.substr(0, blocks) +
                         (durable.size() > blocks ? durable.substr(blocks) : std::string());
          }
        }
        for (auto it = d.bytes.begin(); it != d.bytes.end();) {
          bool named = false;
          for (const auto& [name, f] : d.names) named = named || f == it->first;
          it = named ? std::next(it) : d.bytes.erase(it);
        }
        if (!seen.insert(d.key()).second) continue;
        ++states;
        const std::string what = "after op " + std::to_string(k) + ", " + std::to_string(m) +
                                 " of " + std::to_string(names_ops.size()) +
                                 " changes to names, unsynced bytes " +
                                 (fate == all_kept ? "kept" : fate == all_lost ? "lost" : "cut");
        SCOPED_TRACE(what);
        lay_out(d, recorded);
        if (stale)
          for (const char* lock : {"mail.lck", "orvex/gate1.lck", "orvex/gate2.lck", "orvex/gate3.lck"})
            std::remove(lock);
        // What a BBS that refuses a BID it holds takes from the import file:
        // whole requests, each once by its BID; an entry cut off by the end
        // of the file it drops, recording nothing of it, which is what a
        // dead run's torn request is when the BBS takes the file in.
        std::set<std::string> held;
        std::map<std::string, int> taken;
        auto take_in = [&](bool torn_tail_dropped) {
          const std::vector<bbs::entry> entries = bbs::read(slurp("mail.in")).entries;
          for (size_t i = 0; i < entries.size(); ++i) {
            const bbs::entry& e = entries[i];
            bool whole = e.how == bbs::end::ex && e.refused.empty();
            for (const std::string& l : e.body) whole = whole && l.rfind("SP REQSAT ", 0) != 0;
            if (!whole && torn_tail_dropped && i + 1 == entries.size() &&
                e.how == bbs::end::end_of_file)
              continue;
            if (!whole) {
              ++partial;
              ADD_FAILURE() << "a partial request from " << e.from << " (" << int(e.how) << " "
                            << e.refused << ")";
              continue;
            }
            if (held.insert(e.bid).second) ++taken[e.from];
          }
        };
        if (taken_in) {
          take_in(true);
          std::remove("mail.in");
        }
        // The next runs: none may exit 0 while mail waits.
        for (int r = 0; r < 3; ++r) {
          const int rc = run_orvex(nullptr, 0, quiet, ORVEX_FAST_BIN);
          EXPECT_TRUE(rc == 0 || rc == 2) << rc;
          const bool waits = mail_waits();
          if (rc == 0 && waits) {
            ++silent;
            ADD_FAILURE() << "a run exits 0 while mail waits";
          }
          if (waits && r == 0) ++waited;
          if (!waits) break;
        }
        if (slurp("orvex/gate2.REFUSED") != refused) {
          ++aside;
          ADD_FAILURE() << "the refused message is not set aside once";
        }
        take_in(false);
        for (const std::string& s : senders) {
          if (taken[s] == 0) {
            ++lost;
            ADD_FAILURE() << s << " lost";
          } else {
            twice += taken[s] - 1;
            if (taken[s] > 1) ADD_FAILURE() << s << " taken " << taken[s] << " times";
          }
        }
      }
    }
  }
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, twice);
  EXPECT_EQ(0, partial);
  EXPECT_EQ(0, silent);
  EXPECT_EQ(0, aside);
  EXPECT_EQ(0, waited);
  std::printf("power loss%s: %zu file operations, %d states; messages lost %d, taken twice %d, "
              "partial requests %d, runs exiting 0 while mail waits %d, set-asides not "
              "once %d; states whose mail waits for a second run %d\n",
              worlds[world], ops.size(), states, lost, twice,
              partial, silent, aside, waited);
  }
}
