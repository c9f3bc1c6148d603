// The one reading of an export file into entries, for the run, --check and
// --dry-run alike. An entry's extent runs from the first byte of its command
// line through the line feed that ends its terminator's physical line, however
// long that line is, or to the end of the file: every record of how far a file
// has been forwarded, every remainder and every set-aside copy is made of such
// extents, so none of them ever starts inside a line.
#pragma once

#include <cstdint>

#include "fileio.h"

/// What an entry is to a run.
constexpr int ENTRY_MESSAGE = 0;  // a private message ("SP " command line)
constexpr int ENTRY_OTHER = 1;    // a bulletin or traffic ("SB ", "ST "), or an
                                  // entry a stray line begins that holds no line
                                  // like a private message's command line:
                                  // skipped to its terminator
constexpr int ENTRY_LINE = 2;     // a blank line, a stray terminator or the rest
                                  // of a long line, passed over by itself
constexpr int ENTRY_ASIDE = 3;    // what may be private mail but is not taken
                                  // as a message: set aside whole (refusal)

/// Why an entry is set aside rather than forwarded (refusal): the BBS would
/// refuse the request for a message, by its sender or its addressing line;
/// or an entry may be private mail that no request can be made of: a stray
/// line begins it and it holds a line like a command line, its command line
/// is not an "SP " line (another case, a tab, indented, nothing after it),
/// or the file ends after the command line, before the title.
constexpr int REFUSED_SENDER = 0, REFUSED_ADDRESSING = 1, REFUSED_STRAY = 2,
              REFUSED_FORM = 3, REFUSED_CUT_OFF = 4, REFUSED_CAUSES = 5;
extern const char* const kRefusal[REFUSED_CAUSES];

struct export_entry {
  int kind = ENTRY_LINE;
  int64_t start = 0;  // its first byte
  int64_t end = 0;    // just after its last: set once the entry is read whole
  // A message's addressing fields and title, cut to their fields.
  char to[80] = "", route[80] = "", from[80] = "", title[80] = "";
  int refusal = -1;  // a REFUSED_ cause when it is set aside, else -1
  // The first line, cut to its field, of a message, of an entry set aside,
  // and of one a stray line begins; "" for the rest (a bulletin, a line).
  char first[80] = "";
  // The first line after the first that looks like a command line: in an
  // entry a stray line begins, one beginning, after blanks, with "SP " in
  // any case; in a message read by skip_looking, one of the whole shape
  // "SP to @ route < from" (where a missing terminator let the next message
  // run into this one). -1 when none.
  int64_t inner = -1;
  bool terminated = false;  // an entry a stray line begins ends at a terminator
};

/// Whether a line (its text, without the line end) may be a private
/// message's command line: after any blanks, "SP" in any case and a blank.
bool may_be_command(std::string_view line);

/// Starts in (just opened) where a record of how far the file has been
/// forwarded says, when the record is about this very file (dev, ino) and
/// done lies inside it; a done that falls inside a line is read on to that
/// line's end first. Returns the offset started at, 0 when the record does
/// not apply.
int64_t start_at(piece_reader& in, uint64_t dev, uint64_t ino, int64_t done);
/// Reads the next entry from in. A message is read up to and including its
/// title line: the stream then stands where the splitter takes its body
/// (end_entry or skip_entry finish it). Any other entry is read whole, one
/// set aside (ENTRY_ASIDE) too. False
/// at the end of the file or on a read error (in.error), with nothing begun.
bool next_entry(piece_reader& in, export_entry& e);
/// Reads the rest of a message up to the end of its terminator's line, or to
/// the end of the file, without looking at it. False on a read error.
bool skip_entry(piece_reader& in, export_entry& e);
/// The same, line by line, noting in e.inner the first body line of a
/// command line's whole shape. For the operator's look; slower.
bool skip_looking(piece_reader& in, export_entry& e);
/// After the splitter has read a message to its terminator: the rest of the
/// terminator's line is taken and the extent ends there. False on a read error.
bool end_entry(piece_reader& in, export_entry& e);
