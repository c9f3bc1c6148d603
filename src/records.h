// What a run remembers across a kill: the records orvex keeps in its lock
// files and in the progress files beside export locks, written so that a kill
// or a torn write always leaves one whole record to read; when a record is
// believed; and the mending of an import file after a run that died (a torn
// request cut off, a complete one counted in its export file's record, one
// whose lock is gone looked for where it was being appended).
//
// What it promises: every record is synced before the step it guards, unless
// a routine below says otherwise and why; a record is believed only when the
// file holding it is a regular file of one link whose owner is this user,
// root or the owner of its directory; no byte of the import file that no
// append of this program's wrote is ever cut.
//
// Nothing here takes, waits for or removes a lock: the lock files' component
// (locks.h) does that, and calls these routines for what the locks hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "orvex.h"

/// What a record says: a lock held, an append to the import file under way or
/// complete, an export file's progress, that progress with a request under
/// way (pending) or with a refused message being set aside.
enum record_kind { K_NONE, K_HELD, K_APPEND, K_COMPLETE, K_EXPORT, K_PENDING, K_ASIDE };

/// An export file's record, with a request or a set-aside under way or not.
bool export_kind(int k);

/// A lock file's (or progress file's) newest whole record. Its numbers by
/// kind: append and complete, the import file's dev, ino and size before the
/// append and the export file's dev, ino and the message's end (then the
/// export lock's path); export, dev, ino and bytes done; pending, export's
/// three, then the import file's dev and ino, the request's offset there and
/// the message's end (then the request's BID); aside, export's three, then
/// the first byte of the message being set aside and the set-aside file's
/// size before it.
struct record {
  bool ours = false;   // the file reads as a lock of this program
  bool whole = false;  // a record was found whole
  uint64_t pid = 0, seq = 0;
  int kind = K_NONE;
  uint64_t num[7] = {};
  char path[96] = "";  // import records: the export file's lock; pending: the BID
};

/// One record line as a lock file of this program holds it: "orvex <pid> <seq>
/// <body> <checksum>\n", where body is the record's kind and fields ("held";
/// "append" or "complete" with the import file's dev, ino and size, the export
/// file's dev, ino and the message's end, and the export lock's path; "export"
/// with dev, ino and bytes done; "aside" as "export" and then the first byte
/// of the message being set aside and the set-aside file's size before it). Returns its length, -1 when it does not fit.
int record_line(char* text, size_t size, long pid, uint64_t seq, const char* body);

/// Reads the newest whole record of the file at fd into r (r.ours says
/// whether the file reads as one of this program's). False on a read error.
bool read_record(int fd, record& r);
/// Writes r as a record of kind k over the one of fd's two slots that does not
/// hold its newest whole record, and syncs it unless told not to. False when
/// it did not reach the file whole, or its sync failed.
bool write_record(int fd, const record& r, int k, bool sync = true);

/// Opens a file of ours for reading only, never through a symlink, and only
/// when it is a regular file. -2 when there is none. trusted, when given, says
/// whether what it holds may be believed: a file of one link of this user, root
/// or the owner of the directory it is in (anyone else may have written it).
int open_lock(const char* path, bool* trusted = nullptr);
/// Takes the flock of the file open at fd without waiting, and checks that
/// path still names that file. 0 locked; 1 held by a live process; 2 path names
/// another file now (or none).
int flock_named(int fd, const char* path);

/// A record file is made whole under a name of this process alone,
/// "<name>.<pid>.TMP" (upper case, so that no export file has it), then
/// linked or renamed to its name.
void temp_name(char (&tmp)[128], const char* name);
/// Gives a record file just made at path, open at fd, mode 0644 whatever the
/// umask (so that a run as another user can read what it says) and, made by
/// root, its directory's owner and group, then its flock and its first record:
/// r as kind k.
bool start_lock(int fd, const char* path, const record& r, int k);
/// Makes this process's temporary file tmp, started with the record r of kind
/// k. Returns its descriptor or -1.
int make_temp(const char (&tmp)[128], const record& r, int k);

/// Mends the import file as an abandoned import lock's record t says: a torn
/// request of ours cut off unless its export file's record counts it, a
/// complete one counted in that record. 0 done, else why it failed (an errno
/// value).
int mend_import(const station& st, const record& t);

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

/// The export record of the lock at lock, when there is one that may be
/// believed: its progress file's, else the lock's own (an older version's).
/// where is the file it was read from.
bool export_record_of(const char* lock, record& r, char (&where)[96]);
/// Takes up into ex, whose lock this run has just taken, what a killed run
/// recorded of its export file: t, the record found in the lock, unless the
/// progress file beside it (newer than any record in the lock) holds one.
void take_up_record(export_lock& ex, const record& t);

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
/// run's start (it was mended as its record says).
void settle_pending(const station& st, run_state& run, export_lock& ex, const char* file);

/// For the looks of --check and --dry-run, which change nothing: the size a
/// run would cut the import file back to as an abandoned import lock's record
/// r says (a torn request of its own), -1 when it cuts nothing.
int64_t cut_back_to(const station& st, const record& r);
/// How far the export file behind lock (dev, ino, forwarded to done by its
/// own record) counts as forwarded once a run has mended the abandoned import
/// lock whose record is t: past done when t is a complete request of that
/// file, else done.
int64_t counted_to(const station& st, const record& t, const char* lock, uint64_t dev,
                   uint64_t ino, int64_t done);
