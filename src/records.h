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

#include <vector>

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
  // The kernel's boot id (32 hex digits) of the run that wrote it, "" in a
  // record an older version wrote: a lock of ours from another boot is a
  // dead run's, whatever its flock.
  char boot[33] = "";
  int kind = K_NONE;
  uint64_t num[7] = {};
  char path[96] = "";  // import records: the export file's lock; pending: the BID
  // What a progress file keeps beside a record (never a lock: a lock stays
  // within its two slots): the export file's identity and, pending, the
  // batch's requests, the import lock they were written under (its holder
  // and the number of its append record) and the batch's end in the import
  // file (0 when not known).
  file_id id;
  uint64_t lock_pid = 0, lock_seq = 0;
  char lock_boot[33] = "";  // and the boot id of its holder, "" when not known
  int64_t batch_end = 0;
  std::vector<request_note> reqs;
  // Export kinds: messages that go again under the BIDs they had (their end
  // and BID; see export_lock::again).
  std::vector<request_note> again;
  uint64_t side_len = 0, side_sum = 0;  // the slot's word on what is beside it
};

/// One record line as a lock file of this program holds it: "orvex <pid> <seq>
/// [boot=<id>] <body> <checksum>\n", where body is the record's kind and fields ("held";
/// "append" or "complete" with the import file's dev, ino and size, the export
/// file's dev, ino and the message's end, and the export lock's path; "export"
/// with dev, ino and bytes done; "aside" as "export" and then the first byte
/// of the message being set aside and the set-aside file's size before it). The boot id (this boot's unless given; "" for none) is
/// carried by the records of lock files, not by progress files. Returns its
/// length, -1 when it does not fit.
int record_line(char* text, size_t size, long pid, uint64_t seq, const char* body,
                const char* boot = nullptr);
/// This boot's id as the kernel gives it, its 32 hex digits without dashes;
/// "" where there is none to read.
const char* boot_id();
/// Whether r, a record of ours, was written by a run of another boot than
/// this one (one without a boot id says nothing).
bool another_boot(const record& r);

/// Reads the newest whole record of the file at fd into r (r.ours says
/// whether the file reads as one of this program's). False on a read error.
bool read_record(int fd, record& r);
/// Writes r as a record of kind k over the one of fd's two slots that does not
/// hold its newest whole record, and syncs it unless told not to (lock: the
/// file is a lock, whose records carry the boot id). False when it did not
/// reach the file whole, or its sync failed.
bool write_record(int fd, const record& r, int k, bool sync = true, bool lock = true);

/// The lock file of path by the BBS's rule: the last "."-suffix of the file's
/// name replaced by ".lck", or ".lck" added to a name without one. False when
/// the result does not fit, or would name path itself.
bool lock_path(char (&lock)[96], const char* path);
/// The lock that guards appends to the import file import (the real one,
/// also for a dry run, whose st.mail_in is a scratch file), which holds the
/// records of an append: beside the BBS's name for it where the station has
/// one (st.bbs_mail_in), else beside import.
bool import_lock_of(char (&lock)[96], const station& st, const char* import);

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
/// r as kind k: a lock file's (lock) with the boot id, a progress file's with
/// what r keeps beside its record.
bool start_lock(int fd, const char* path, const record& r, int k, bool lock = true);
/// Makes this process's temporary file tmp, started with the record r of kind
/// k (lock: a lock file's, else a progress file's). Returns its descriptor or
/// -1.
int make_temp(const char (&tmp)[128], const record& r, int k, bool lock = true);

/// Mends the import file as an abandoned import lock's record t says: of an
/// append its export file's record does not count, each request that stands
/// whole is kept (and counted in that record where it names the batch's
/// requests) and what follows the last of them is cut off; a complete one is
/// counted in that record. 0 done, else why it failed (an errno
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
  // The batch that request ended (this run's, and a killed run's): its
  // requests, and the import lock they were written under (its holder and the
  // number of its append record); the batch's end in the import file.
  uint64_t lock_seq = 0;
  std::vector<request_note> was_reqs;
  uint64_t was_lock_pid = 0, was_lock_seq = 0;
  char was_lock_boot[33] = "";
  int64_t was_batch_end = 0;
  // Messages that go again under the BID a request of a killed run gave them
  // (it may have reached the BBS, which refuses a BID it holds): the end of
  // each and its BID.
  std::vector<request_note> again;
  // The progress file stays when the lock goes: it holds such BIDs for
  // messages that stay in the export file.
  bool keep_prog = false;
  uint64_t dev = 0, ino = 0;  // the export file the record is about
  int64_t done = 0;           // bytes of it forwarded
  int64_t pending = 0;        // end of the message being appended
  // A refused message being set aside: its first byte, and the size of the
  // set-aside file before it (-1 when none is). A run that finds this in the
  // record finishes that copy instead of making a second one.
  int64_t aside_at = -1, aside_size = 0;
  // What names the export file beyond its device and inode (its birth time,
  // the checksum of bytes forwarded), and its descriptor, which the checksum
  // of each record is taken through (-1: none).
  file_id id;
  int file_fd = -1;
  // A killed run's record was about another file at the same device and
  // inode (made anew since, its birth time or bytes not those recorded).
  bool not_same = false;
};

/// The export record of the lock at lock, when there is one that may be
/// believed: its progress file's, else the lock's own (an older version's).
/// where is the file it was read from.
bool export_record_of(const char* lock, record& r, char (&where)[96]);
/// Takes up into ex, whose lock this run has just taken, what a killed run
/// recorded of its export file: t, the record found in the lock, unless the
/// progress file beside it (newer than any record in the lock) holds one.
void take_up_record(export_lock& ex, const record& t);
/// Takes up into ex what the pending record t says a killed run was
/// appending (nothing when t is no pending record).
void take_up_pending(export_lock& ex, const record& t);

/// Records, before an append, what a later run needs to cut it off again: the
/// import file (fd) and its size now, and the export file's progress record.
/// Also the way to record that the request is written once more to another
/// import file. The record is synced before this returns true.
bool note_append(int lock_fd, int import_fd, const export_lock* ex);
/// The same with the import file's fstat taken already; seq, when given, gets
/// the number of the record written (with write false, the number it would
/// get, and nothing is written). batch_end, when not 0, is where the requests
/// about to be written end in the import file, and last_end, when not -1, the
/// end of the last message they hold, which the record then names instead of
/// ex's pending one. Left unsynced when sync is false: the request writer
/// does so where the progress record naming the requests (note_pending) is
/// synced instead, before any of them is written.
bool note_append(int lock_fd, const struct stat& import, const export_lock* ex,
                 uint64_t* seq = nullptr, bool write = true, int64_t batch_end = 0,
                 int64_t last_end = -1, bool sync = true);
/// Records that the append noted last is synced whole: from now on no run
/// cuts it, and one that finds the lock abandoned counts it in the export
/// file's record. Synced before this returns true when sync is set; the
/// request writer leaves it unsynced only where the export file's progress
/// record, which counts the request too, is synced next, before the lock
/// goes (see RELIABILITY.md). end, when not -1, is the end of the last
/// message the append holds (several, for a batch), which the record then
/// names instead of the first's.
bool note_complete(int lock_fd, bool sync = true, int64_t end = -1);

/// Writes ex's record (this process, dev, ino, done, the message being set
/// aside when aside_at is not -1, and the BIDs of messages that go again)
/// into its progress file (into the lock itself where that cannot be made,
/// without those BIDs).
bool note_progress(export_lock& ex);
/// Records in the progress file, before an append, the requests it writes
/// into the import file (its device and inode dev, ino): where each starts,
/// its message's end and its BID, and where the last ends (0 when not known
/// yet), with the import lock's record they are written under (ex.lock_seq).
/// Synced when sync is set: this record, which the BBS's stale rule never
/// removes, then guards the append through a power loss (the import lock's
/// append record, written too, may be lost with the lock). False when there
/// is no progress file, or the record did not reach it (or its sync failed).
bool note_pending(export_lock& ex, uint64_t dev, uint64_t ino,
                  const std::vector<request_note>& reqs, int64_t batch_end,
                  bool sync = false);
/// What a killed run was appending, when the import lock it was written under
/// is gone (the BBS removed it as stale, whoever holds the import file's lock
/// now): each request found whole where it was written counts (ex.done moves
/// past its message); the others' messages go again under the BIDs they had
/// (ex.again), and that is told for file when one may have reached the BBS
/// (torn, or the import file taken in or replaced). Nothing is cut. Nothing
/// to do while that lock is still there (it is mended as it says).
void settle_pending(const station& st, run_state& run, export_lock& ex, const char* file);

/// Cuts off, under the import lock, the torn request of a run that died that
/// the import file import ends inside (run.torn_tail, as settle_pending found
/// it), while the file is still that one at that size and its bytes there
/// begin as that request's command line does: whoever took it in would have
/// deleted it. With look, changes nothing. True when the file ends between
/// entries after it (or would).
bool cut_torn_tail(const char* import, run_state& run, bool look);
/// For the looks of --check and --dry-run: whether the import file import
/// ends inside such a torn request of a pending record of the work
/// directory's, which a run cuts off.
bool ends_in_torn_request(const station& st, const char* import);
/// The same for the run, under the import lock: where the import file ends
/// inside such a torn request (of any export file's record, read or not this
/// run), it is cut off as cut_torn_tail does, and its BID kept in
/// run.torn_cut, so that settle_pending tells it when its export file is
/// read. True when cut.
bool cut_torn_request(const station& st, run_state& run);

/// For the looks of --check and --dry-run, which change nothing: how far the
/// export file counts as forwarded (done, by its own record r) once a run has
/// settled r, a pending record, as settle_pending does for the import file
/// import.
int64_t pending_counted(const station& st, const char* import, const record& r, int64_t done);
/// For the looks of --check and --dry-run, which change nothing: the size a
/// run would cut the import file back to as an abandoned import lock's record
/// r says (a torn request of its own), -1 when it cuts nothing.
int64_t cut_back_to(const station& st, const record& r);
/// How far the export file behind lock (dev, ino, forwarded to done by its
/// own record) counts as forwarded once a run has mended the abandoned lock of
/// the import file import whose record is t: past done when t is a complete
/// request of that file, or an append of it whose requests stand whole there,
/// else done.
int64_t counted_to(const station& st, const record& t, const char* import, const char* lock,
                   uint64_t dev, uint64_t ino, int64_t done);
