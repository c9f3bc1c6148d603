// Lock files: the BBS's own ("<name>.lck" beside a file, made exclusively,
// removed afterwards, stale after an hour) around every append to the import
// file and every reading of an export file, and the run lock that keeps two
// runs from working on one work directory at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/stat.h>

#include "orvex.h"

/// The lock file of path by the BBS's rule: the last "."-suffix of the file's
/// name replaced by ".lck", or ".lck" added to a name without one. False when
/// the result does not fit, or would name path itself.
bool lock_path(char (&lock)[96], const char* path);

/// An export file's lock while this run reads it. How far the file has been
/// forwarded is recorded beside the lock, in "<lock name without .lck>.ORV"
/// (upper case, so no export file has the name), which the BBS's stale rule
/// never removes, so a run killed part-way is resumed there even after the
/// BBS removed its lock. A record an older version left in the lock itself is
/// still read.
struct export_lock {
  int fd = -1;
  char path[96] = "";
  int prog_fd = -1;    // the progress file, once this run has written it
  char prog[96] = "";  // its name
  uint64_t prog_seq = 0;  // the number of the record this run wrote there last
  char bid[16] = "";   // the BID of the request being appended
  // What a killed run's progress file said it was appending: the import
  // file's dev and ino, the request's offset there, the message's end, BID.
  bool was_pending = false;
  uint64_t was_dev = 0, was_ino = 0;
  int64_t was_at = 0, was_end = 0;
  char was_bid[16] = "";
  uint64_t dev = 0, ino = 0;  // the export file the record is about
  int64_t done = 0;           // bytes of it forwarded
  int64_t pending = 0;        // end of the message being appended
  // A refused message being set aside: its first byte, and the size of the
  // set-aside file before it (-1 when none is). A run that finds this in the
  // record finishes that copy instead of making a second one.
  int64_t aside_at = -1, aside_size = 0;
};

/// Takes the run lock, an flock on orv_dir's "orvrun.LCK" (upper case, so no
/// export file can have its name), opened read-only. It is given the work
/// directory's owner and group (when this process is root) and mode 0600, or
/// 0640 where the directory is group-writable, so that only the accounts that
/// may write the work directory can open it, and so hold its flock. It is
/// taken only when it is a regular file of one link owned by this user, root
/// or the directory's owner. Returns its descriptor; -1 when there is none to
/// take (no work directory, or a dry run); -2 when another run holds it; -3
/// when it cannot be taken (told on run.rep).
int take_run_lock(const station& st, run_state& run);
/// What the line says when the run lock at path cannot be taken for err (an
/// errno value): where the permissions refused it, whose the work directory
/// is and whom to run orvex as, or, for its owner's own run, whose the lock
/// is (lock_there) or the directory's mode.
void run_lock_refused(char* what, size_t size, const station& st, const char* path,
                      bool lock_there, int err);

/// Takes the import file's lock, waiting through run.nap while another holds
/// it, up to 60 seconds of run.clock. A lock that a run of this program left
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
/// Records, before an append, what a later run needs to cut it off again: the
/// import file (fd) and its size now, and the export file's progress record.
/// Also the way to record that the request is written once more to another
/// import file. The record is synced before this returns true.
bool note_append(int lock_fd, int import_fd, const export_lock* ex);
/// The same with the import file's fstat taken already.
bool note_append(int lock_fd, const struct stat& import, const export_lock* ex);
/// Records that the append noted last is synced whole: from now on no run
/// cuts it, and one that finds the lock abandoned counts it in the export
/// file's record. Synced before this returns true when sync is set; the
/// request writer leaves it unsynced only where the export file's progress
/// record, which counts the request too, is synced next, before the lock
/// goes (see RELIABILITY.md). end, when not -1, is the end of the last
/// message the append holds (several, for a batch), which the record then
/// names instead of the first's.
bool note_complete(int lock_fd, bool sync = true, int64_t end = -1);

/// Takes an export file's lock without waiting. A record left by a dead run
/// of this program is taken over into ex (dev, ino, done). Returns 0 taken,
/// 1 held by another, -1 cannot be made.
int take_export_lock(run_state& run, export_lock& ex, const char* file);
/// Writes ex's record (this process, dev, ino, done, and the message being
/// set aside when aside_at is not -1) into its progress file (into the lock
/// itself where that cannot be made).
bool note_progress(export_lock& ex);
/// Records in the progress file, before an append, where the request (ex.bid,
/// for the message ending at ex.pending) starts in the import file (its
/// device and inode dev, ino): at. Not synced. False when there is no
/// progress file.
bool note_pending(export_lock& ex, uint64_t dev, uint64_t ino, int64_t at);
/// What a killed run was appending, when its import lock is gone (the BBS
/// removed it as stale): found whole where it was being appended, it counts
/// (ex.done moves past its message); otherwise its message goes again, and
/// that is told for file. Nothing to do when the import lock was there at the
/// run's start (it was mended as its record said).
void settle_pending(const station& st, run_state& run, export_lock& ex, const char* file);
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
  long age = 0;       // seconds since it was last written
  int err = 0;        // LOOK_BAD: an errno value, 0 when no regular file
  bool stuck = false; // LOOK_HELD: someone else's, over an hour old, larger
                      // than a lock: it never goes by itself
  // An export file's lock left by a killed run: the file it is about and how
  // far that was forwarded, a complete request the import lock's record
  // names counted in.
  uint64_t dev = 0, ino = 0;
  int64_t done = 0;
  // The import file's lock left by a killed run: the size a run cuts the
  // import file back to (a torn request of its own), -1 when it cuts nothing.
  int64_t cut_to = -1;
};
/// Looks at the import file's lock.
void look_at_import_lock(const station& st, const run_state& run, lock_look& look);
/// Looks at the lock of the export file file.
void look_at_export_lock(const station& st, const run_state& run, const char* file,
                         lock_look& look);
/// Whether a run holds the run lock of st's work directory now.
bool run_at_work(const station& st);

/// Removes a lock file this run holds and closes it; fd becomes -1.
void drop_lock(int& fd, const char* path);

/// One record line as a lock file of this program holds it: "orvex <pid> <seq>
/// <body> <checksum>\n", where body is the record's kind and fields ("held";
/// "append" or "complete" with the import file's dev, ino and size, the export
/// file's dev, ino and the message's end, and the export lock's path; "export"
/// with dev, ino and bytes done; "aside" as "export" and then the first byte
/// of the message being set aside and the set-aside file's size before it). Returns its length, -1 when it does not fit.
int record_line(char* text, size_t size, long pid, uint64_t seq, const char* body);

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
