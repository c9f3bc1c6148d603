// The BBS's side of the import file: how its import reader takes the file in
// and which fields it refuses. orvex cannot change that reader, so it checks
// every request against these rules before writing it.
#pragma once

#include <cstddef>

/// Reads the import file fd from its start as the BBS reads it: 79
/// characters at a time; between entries every line is passed over until
/// one begins with "S" and has a blank in its second or third column (a
/// command line); the next line is the title; a line beginning "/EX" (any
/// case) or holding Ctrl-Z ends the entry, one beginning "/AB" (any case)
/// drops it. Returns 1 when the file ends inside an entry, 0 when it ends
/// between entries, -1 on a read error.
int import_ends_inside(int fd);

/// True when the BBS takes call as a route: 1 to 31 bytes with no "@", blank
/// or control byte, not ending in ".", no element between dots empty or
/// longer than 6. why, when given and the call is refused, says what is wrong.
bool bbs_route_ok(const char* call, const char** why = nullptr);
/// True when the BBS takes from as a sender: 1 to 6 bytes with no ".", "@",
/// blank or control byte.
bool bbs_sender_ok(const char* from);
