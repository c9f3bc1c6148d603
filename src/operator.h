// What the operator's options share: --check (check.cc) and --dry-run
// (dry_run.cc), called from the option parser (options.cc).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "fileio.h"
#include "locks.h"
#include "orvex.h"

/// Writes printf-style text to out.
__attribute__((format(printf, 2, 3))) void say(out_stream& out, const char* fmt,
                                               ...);
/// Says where the configuration was found, the keyword files found and
/// where each value came from, or why none was usable; rc is get_initsrv's
/// result, why its reason, found what it saw of the keyword files.
void say_configuration(out_stream& out, int rc, const station& st,
                       const init_refusal& why, const char* fbb,
                       const conf_found& found);
/// What keeps waiting mail back at the station itself, found by looking
/// only, as far as that can tell.
// What a fault keeps back: every waiting private message, every export
// file that is there, or the whole run whatever waits.
constexpr int HITS_MESSAGES = 0, HITS_FILES = 1, HITS_RUN = 2;
struct station_fault {
  int hits = HITS_MESSAGES;
  char file[96] = "";
  char what[160] = "";  // what is wrong, for "<file>: <what>[: <error>]"
  int err = 0;          // an errno value, 0 for none
};
struct station_faults {
  station_fault f[8];
  int n = 0;
};
/// The import file's directory takes no new files (the lock is made
/// there), the import file is not a writable regular file, the work
/// directory takes no new files (the export files' locks and the work
/// files), or the run lock cannot be had.
void find_station_faults(const station& st, station_faults& faults);

/// The import file as a run started now would find it, by looking only: what
/// a killed run left is taken as a run mends it; a run at work now is taken
/// to have finished.
struct import_outlook {
  lock_look lock;           // its lock
  char lock_name[96] = "";
  bool held = false;        // by the BBS: a run waits its minute, then keeps
                            // every message back
  bool unreadable = false;  // a killed run's lock a run cannot read: it keeps
                            // everything back
  bool unfinished = false;  // ends inside an unfinished entry, once a run has
                            // cut back a torn request of its own
  bool at_work = false;     // a run is at work now
  lock_holder holder;       // who holds the run lock then
};
void look_at_import(const station& st, const run_state& run, import_outlook& imp);

/// What the gateway list and the export files hold, as a run would take them.
struct outlook {
  int messages = 0;  // private messages a run would forward
  int waiting_all = 0;  // private messages waiting, whatever a run does with them
  int64_t bytes = 0;    // the export file bytes of those it would forward
  int files = 0;     // export files of the list that open
  int waiting = 0;   // those holding a private message that waits
  int kept = 0;      // export files a run keeps back whatever they hold
  int set_aside = 0;  // messages a run sets aside, the BBS would refuse them
  int warnings = 0;  // things said that change nothing a run does
  // Set before the walk, for what a run keeps back whatever the files hold:
  // 1 a run stops at each file's first message to forward (the import file's
  // lock stays held, it ends inside an unfinished entry, it cannot be
  // written); 2 a run reads no export file at all.
  int held_back = 0;
  std::vector<std::string> named;  // the export files the list names
  std::vector<std::string> missing;  // of their names, those not there
  int unnamed = 0;  // files that hold private mail, named by no gateway line
};
/// Walks the gateway list as a run does and says, on out, what each line is,
/// what its export file holds, and what looks mistyped.
void look_at_gateways(const station& st, out_stream& out, outlook& seen);
/// Whether a fault would keep back mail that is waiting now.
bool fault_hits(const station_fault& fault, const outlook& seen);

/// --check: shows the configuration, the gateway list and the waiting
/// messages as a run would take them, on out. Returns the exit status a run
/// would have as far as can be known: 2 when a run would keep a waiting
/// message back or set one aside. Started as root, it becomes the station's
/// account as a run does, and says so.
int orvex_check(const char* fbb, out_stream& out, time_t (*clock)() = real_clock);
/// --dry-run: the requests a run would append on out, what failed on err.
/// Returns the exit status. Started as root, it becomes the station's
/// account as a run does.
int orvex_dry_run(const char* fbb, time_t (*clock)(), out_stream& out,
                  out_stream& err);
