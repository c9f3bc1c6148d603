// Lock files: the BBS's own ("<name>.lck" beside a file, made exclusively,
// removed afterwards, stale after an hour) around every append to the import
// file and every reading of an export file, and the run lock that keeps two
// runs from working on one work directory at once. What the locks hold, and
// how a lock a killed run left is mended, is what a run remembers
// (records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/stat.h>

#include "orvex.h"
#include "records.h"

/// Takes the run lock, an flock on orv_dir's "orvrun.LCK" (upper case, so no
/// export file can have its name), opened read-only. It is given the work
/// directory's owner and group (when this process is root) and mode 0600, or
/// 0640 where the directory is group-writable, so that only the accounts that
/// may write the work directory can open it, and so hold its flock. It is
/// taken only when it is a regular file of one link owned by this user, root
/// or the directory's owner. Returns its descriptor; -1 when there is none to
/// take (no work directory, or a dry run); -2 when another run holds it; -3
/// when it cannot be taken, or another run has held it for longer than
/// kRunTooLong (told on run.rep). Taking it sets its modification time, so
/// that a holder the system cannot name still has an age.
int take_run_lock(const station& st, run_state& run);
/// How long a run may hold the run lock before the runs it keeps out tell.
constexpr long kRunTooLong = 30 * 60;
/// Who holds an flock now, as far as the system tells.
struct lock_holder {
  long pid = 0;      // the holder's process id (/proc/locks), 0 when unknown
  time_t since = 0;  // that process's start; else when the lock was last
                     // taken (the file's modification time)
};
/// What the line says when the run lock at path cannot be taken for err (an
/// errno value): where the permissions refused it, whose the work directory
/// is and whom to run orvex as, or, for its owner's own run, whose the lock
/// is (lock_there) or the directory's mode.
void run_lock_refused(char* what, size_t size, const station& st, const char* path,
                      bool lock_there, int err);

/// The import file's lock: beside the BBS's name for it where the BBS names it
/// otherwise (st.bbs_mail_in), else beside st.mail_in. twin, when given, gets
/// the lock beside st.mail_in where that is a second one, else "".
bool import_lock_path(char (&lock)[96], const station& st, char (*twin)[96] = nullptr);

/// Takes the import file's lock, waiting through run.nap while another holds
/// it, up to 60 seconds of run.clock. Where the BBS names the import file
/// otherwise, both its locks are taken, the BBS's first, within that one
/// wait: fd is the BBS's, which holds the records, and run.import_twin the
/// other (let_go_import_lock lets go of both). A lock that a run of this program left
/// when it died is mended first as its record says (a torn request cut off, a
/// complete one counted in its export file's record), then replaced by this
/// run's. Returns 0 with fd set, 1 when it stays held, -1 when it cannot be
/// made or mended (a lock that cannot be read or mended is noted on run.rep).
int take_import_lock(const station& st, run_state& run, int& fd);
/// Clears what a killed run left: its temporary lock files, and its import
/// lock, mended as take_import_lock does and let go of at once. False when
/// such a lock could not be read or mended (told on run.rep, naming the
/// import file); it then stays.
bool recover_import(const station& st, run_state& run);
/// Takes an export file's lock without waiting. A record left by a dead run
/// of this program is taken over into ex (dev, ino, done). Returns 0 taken,
/// 1 held by another, -1 cannot be made.
int take_export_lock(run_state& run, export_lock& ex, const char* file);
/// Removes the progress file and the lock of an export file this run holds.
void drop_export_lock(export_lock& ex);

/// A lock as a run started now would find it, found by looking only: nothing
/// is taken, mended or removed (for --check and --dry-run).
constexpr int LOOK_NONE = 0;    // none: a run makes it
constexpr int LOOK_HELD = 1;    // the BBS's, or a run's at work now: a run leaves
                                // the file (the import file: waits, then keeps)
constexpr int LOOK_KILLED = 2;  // a killed run's: a run mends it as its record
                                // says, then takes it
constexpr int LOOK_STALE = 3;   // someone's, older than an hour: a run removes it
constexpr int LOOK_BAD = 4;     // no regular file, or one a run cannot read or
                                // mend: a run keeps back what it guards
struct lock_look {
  int state = LOOK_NONE;
  bool live = false;  // LOOK_HELD by a run of orvex at work now
  int64_t age = 0;    // seconds since it was last written
  int err = 0;        // LOOK_BAD: an errno value, 0 when no regular file
  bool stuck = false; // LOOK_HELD: someone else's, over an hour old, larger
                      // than a lock: it never goes by itself
  bool earlier_boot = false;  // LOOK_KILLED: its record names another boot
  // LOOK_HELD: a stranger's lock (see stranger_lock), and its owner: the mail
  // it guards waits, told, until it is gone.
  bool stranger = false;
  uid_t owner = 0;
  // An export file's lock left by a killed run: the file it is about and how
  // far that was forwarded, a complete request the import lock's record
  // names counted in.
  uint64_t dev = 0, ino = 0;
  int64_t done = 0;
  file_id id;  // what else names that file (fileio.h)
  // The import file's lock left by a killed run: the size a run cuts the
  // import file back to (a torn request of its own), -1 when it cuts nothing.
  int64_t cut_to = -1;
};
/// Looks at the import file's lock.
void look_at_import_lock(const station& st, const run_state& run, lock_look& look);
/// Looks at the lock of the export file file.
void look_at_export_lock(const station& st, const run_state& run, const char* file,
                         lock_look& look);
/// Whether a run holds the run lock of st's work directory now; who, when
/// who is given.
bool run_at_work(const station& st, lock_holder* who = nullptr);
/// Says who holds the run lock (path) into text: "a run started at <local
/// time> (process <pid>)", or, with no process to name, "a process that
/// cannot be named, since <local time>".
void say_holder(char* text, size_t size, const lock_holder& who);

/// Whether the lock file at lock, owned by owner, is a stranger's: it is in a
/// directory that accounts outside the directory's owner and group may write,
/// and belongs to none of this user, root, the directory's owner and the owner
/// of guards, the file it locks. Such a lock is nobody's the station trusts:
/// the mail it guards waits, told on every run, instead of in silence.
bool stranger_lock(const char* lock, uid_t owner, const char* guards);
/// Notes a stranger's lock on rep: its name and its owner.
void note_stranger(report& rep, const char* lock, uid_t owner);
/// An account for a person: "<name> (uid <n>)", or "uid <n>" without a name.
void owner_named(char (&who)[64], uid_t owner);

/// Lets go of the import file's lock open at fd (named lock) and of its twin
/// (run.import_twin): removed, or with keep only closed, so that the next
/// taker finds the records in them.
void let_go_import_lock(run_state& run, int& fd, const char* lock, bool keep = false);

/// Removes a lock file this run holds and closes it; fd becomes -1.
void drop_lock(int& fd, const char* path);

/// What the regular file at a lock's name is to a run now (now: the clock):
/// 0 none there, or orvex's own; 1 someone else's lock, which a run waits
/// for (or removes, once it is stale); 2 someone else's lock over an hour old
/// that will not go by itself (it holds more than a lock, or this user may not
/// remove it): the mail it guards waits, told.
int foreign_lock(const char* lock, time_t now);

/// Whether the file at path is one of the export files of the gateway list
/// whose names end in ".lck" (run.lock_named): such a file is mail, never a
/// stale lock.
bool named_export(const run_state& run, const char* path);
/// Whether the lock name lock is, by name, an export file of the gateway list
/// (run.lock_named), whether or not that file is there: the file whose lock it
/// would be has no lock of its own.
bool lock_names_export(const run_state& run, const char* lock);
