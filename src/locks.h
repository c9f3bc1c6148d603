// Lock files: the BBS's own ("<name>.lck" beside a file, made exclusively,
// removed afterwards, stale after an hour) around every append to the import
// file and every reading of an export file, and the run lock that keeps two
// runs from working on one work directory at once.
#pragma once

#include <cstdint>

#include "orvex.h"

/// The lock file of path by the BBS's rule: the last "."-suffix of the file's
/// name replaced by ".lck", or ".lck" added to a name without one. False when
/// the result does not fit, or would name path itself.
bool lock_path(char (&lock)[96], const char* path);

/// An export file's lock while this run reads it. The lock file records how far
/// the file has been forwarded, so a run killed part-way is resumed there.
struct export_lock {
  int fd = -1;
  char path[96] = "";
  uint64_t dev = 0, ino = 0;  // the export file the record is about
  int64_t done = 0;           // bytes of it forwarded
  int64_t pending = 0;        // end of the message being appended
};

/// Takes the run lock, an flock on orv_dir's "orvrun.LCK" (upper case, so no
/// export file can have its name). Returns its descriptor; -1 when there is
/// none to take (no work directory, or a dry run); -2 when another run holds it.
int take_run_lock(const station& st, const run_state& run);

/// Takes the import file's lock, waiting through run.nap while another holds
/// it, up to 60 seconds of run.clock. A lock that a killed run of this program
/// left is taken over, and the request it was appending cut off first unless
/// it was complete and accounted for. Returns 0 with fd set, 1 when it stays
/// held, -1 when it cannot be made.
int take_import_lock(const station& st, run_state& run, int& fd);
/// Mends what a killed run left at the import file, as take_import_lock does,
/// and lets go of the lock at once. Nothing happens when there is no lock.
void recover_import(const station& st, run_state& run);
/// Records, before an append, what a later run needs to cut it off again: the
/// import file (fd) and its size now, and the export file's progress record.
bool note_append(int lock_fd, int import_fd, const export_lock* ex);

/// Takes an export file's lock without waiting. A record left by a killed run
/// of this program is taken over into ex (dev, ino, done). Returns 0 taken,
/// 1 held by another, -1 cannot be made.
int take_export_lock(run_state& run, export_lock& ex, const char* file);
/// Writes ex's record (this process, dev, ino, done) into its lock file.
bool note_progress(export_lock& ex);

/// Removes a lock file this run holds and closes it; fd becomes -1.
void drop_lock(int& fd, const char* path);
