// Shared test fixtures: a fresh temporary directory to run in, file helpers,
// scripted clocks, and a runner for the real binary.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "orvex.h"

// Enters a fresh directory dir_ (mode 0700) with TZ=UTC0; leaves and removes
// it after. dir_ sits in the test's own directory below the system's temporary
// directory, which only root and the test's user may list but anyone may pass
// through: what a test keeps beside its station ("../err.txt") is its own. A
// fixture whose SetUp skips before calling this one's leaves nothing to undo.
// In-process discovery looks for the keyword file in etc/fbb.conf,
// etc/fbb/fbb.conf, local/fbb/fbb.conf and local/fbb.conf below dir_ (none
// there at first), with FBBCONF unset; both are put back after.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// For a test that runs the program as another user (uid, gid), who need
  /// not reach the build tree (it may sit below a directory of mode 0700): a
  /// copy of bin in the test's own directory, and its path; "" when that user
  /// cannot run even the copy, or when this process cannot become that user.
  std::string program_copy(const char* bin, uid_t uid = 65534, gid_t gid = 65534);
  std::string dir_;

 private:
  std::string top_, old_cwd_, old_tz_, old_fbbconf_;
  bool had_tz_ = false, had_fbbconf_ = false;
  std::vector<std::string> old_places_;
};

// A TempDirTest with a configured station HOSTA (HOSTA.REG.CTRY, TOWN),
// import file mail.in, an empty work directory orvex/ and the run's stamps
// taken from ticking_clock.
class StationTest : public TempDirTest {
 protected:
  void SetUp() override;
  /// Opens path for reading as line pieces (the caller closes in.fd).
  void open_pieces(piece_reader& in, const std::string& path);
  /// Sets the clock back to the run's start, as if no BID had been made (the
  /// import file's BID mark removed).
  void rewind();
  station st_;
  run_state run_;
};

void set_tz(const char* tz);
/// Removes path and all below it, opening up read-only directories first;
/// never throws.
void remove_tree(const std::string& path);
void put_file(const std::string& path, const std::string& text);
std::string slurp(const std::string& path);
bool exists(const std::string& path);
/// The owner and the permission bits of path itself (a symlink's own); -1
/// and 0 when it is not there.
uid_t owner(const char* path);
mode_t mode_of(const char* path);
/// Every regular file below dir, relative names with their contents, sorted.
std::string tree(const std::string& dir = ".");

/// The fourteen counted lines of an init.srv: address on line 1, location on
/// line 4, base directory on line 5, import path on line 14.
std::string init_srv(const std::string& addr, const std::string& qth,
                     const std::string& mail_in, const std::string& base = "");

/// 1709335800 (2024-03-01 23:30:00 UTC), then one second more per reading.
time_t ticking_clock();
void reset_ticking_clock();
/// Puts a BID mark beside the import file at mail_in, an hour behind
/// ticking_clock's start: no BID of a run then waits for the clock.
void put_mark_behind(const std::string& mail_in = "mail.in");
/// Hands out g_ticks in order, repeating the last one.
extern const time_t* g_ticks;
time_t scripted_clock();
void no_nap();

/// For a forked child: takes from it the powers by which root reads and
/// writes any file (a normal user's process has none to take); _exit(77)
/// when it cannot.
void drop_dac();
/// For a forked child: becomes user and group nobody (65534) with no other
/// groups; _exit(77) when it cannot.
void become_nobody();
/// For a forked child: sets FBB to fbb, or unsets it when fbb is nullptr.
void set_fbb(const char* fbb);
/// Sets FBBCONF to value, or unsets it when value is nullptr.
void set_fbbconf(const char* value);
/// Waits for pid: its exit status, or -1 when it did not exit normally.
int exit_status(pid_t pid);

/// Runs the real orvex binary in cwd with FBB set (or unset when fbb is
/// nullptr). Returns its exit status, or -1 when it did not exit normally.
/// fsize_limit, when not 0, caps the size of files it writes (SIGXFSZ as by
/// default: the program must ignore it itself).
/// in_child, when given, runs in the child just before the program starts; it
/// may _exit(77) to say the fault cannot be made here. bin: another build of
/// the program (ORVEX_FAST_BIN), else the real one.
int run_orvex(const char* fbb = nullptr, long fsize_limit = 0,
              void (*in_child)() = nullptr, const char* bin = nullptr);
/// Whether a call the fault injector logged is name's: the call itself or its
/// 64-bit offset twin ("pread64"), which the C library's headers call in its
/// place in a build with 64-bit file offsets.
bool is_call(const std::string& logged, const char* name);
/// For a forked child: preloads the fault injector (tests/fault_shim.cc), which
/// at call `at` does what `mode` says; with `at` 0 it only logs the calls, to
/// `log` when that is given.
void arm_fault_shim(int at, const char* mode, const char* log = nullptr);
/// Whether this host has a keyword file of its own at one of the standard
/// places (a real BBS host), which the program a test runs would read.
bool host_keyword_file();
/// For a forked child about to run the program: on such a host, and unless
/// the test set FBBCONF itself, FBBCONF names a file that is not there, so the
/// host's configuration never reaches a test's station. set_fbb does this.
void keep_host_conf_out();
/// For a forked child: runs bin as "orvex", with the one option arg unless
/// it is nullptr; _exit(127) when it cannot.
[[noreturn]] void exec_orvex(const char* bin, const char* arg);
/// Starts bin in cwd with FBB unset and returns its pid, without waiting.
pid_t start_orvex(const char* bin);
