// The BID mark: the second of the newest BID made (or reserved) for an import
// file, kept in a small file of orvex's own beside it ("<import file>.bid"),
// so that BIDs only ever grow whatever the clock does, from run to run and
// across every configuration that appends to that import file. It is read and
// advanced only under the import file's lock. A new mark is written whole to
// "<mark>.<pid>.TMP" (a name of this process alone, flocked while it is
// written, so that a run can tell and remove what a dead one left), synced,
// renamed into place and the directory synced, so neither a kill nor a power
// loss can leave a smaller value than one used.
//
// The mark lives beside the import file as reached through its links (its
// real directory and name), so that every name of one import file finds the
// same mark; one an older version kept beside another name of it is read too,
// and the larger value counts.
//
// The file holds one line: the mark's second and the clock second at which
// it was last advanced, both in decimal ("1766264815 1766264755\n").
#pragma once

#include <ctime>
#include <string>

struct bid_mark {
  time_t value = 0;  // the newest BID's second, or the end of a reserved block
  time_t at = 0;     // the clock's second when it was written
};

/// What read_mark found.
constexpr int MARK_FOUND = 0;   // a mark of orvex's own with a valid value
constexpr int MARK_NONE = 1;    // no file at the mark's name
constexpr int MARK_VOID = 2;    // something that is no mark to believe: empty,
                                // torn, not a regular file of one link, or
                                // owned by another user than the running one,
                                // root, the import directory's owner or the
                                // import file's
constexpr int MARK_UNREADABLE = -1;  // there, but it cannot be read (errno)

/// The mark's name for the import file mail_in: beside the file it reaches
/// through its links ("<import file>.bid" where that is mail_in itself). False
/// when it does not fit.
bool mark_path(char (&mark)[96], const char* mail_in);
/// Reads the mark of mail_in at path (mark_path's) as read_mark does, and the
/// one where an older version kept it ("<mail_in>.bid") as well where that is
/// another name: found there, its value counts where it is the larger, or
/// where path has no mark yet.
int read_marks(const char* path, const char* mail_in, bid_mark& m);
/// Reads the mark at path, beside the import file mail_in; m is set only for
/// MARK_FOUND.
int read_mark(const char* path, const char* mail_in, bid_mark& m);
/// Puts m in place at path, durably, with the read permissions of the import
/// file mail_in, writable by its owner only (0644 while it is not there); as root, with the import file's owner and
/// group (the directory's while it is not there). False when it cannot be made, written or synced (errno says why;
/// fault, when given, gets the file at fault: the temporary file, the mark or
/// its directory).
bool write_mark(const char* path, const char* mail_in, const bid_mark& m,
                std::string* fault = nullptr);
/// The mark's text for m; parse_mark takes it back (false for anything else).
int format_mark(char (&text)[48], const bid_mark& m);
bool parse_mark(const char* text, size_t n, bid_mark& m);
