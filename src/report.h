// What a run tells the operator. A run that goes well says nothing; one that
// fails or keeps mail back says why, one line per cause on stderr, in one
// form:
//   orvex: <file>: <what went wrong>[: <the system's error text>]; <fate>
// where fate is what becomes of the mail. Bytes outside 32-126 (they come
// from file names and message text) are shown as \xNN. When the lines go to
// the journal (systemd's JOURNAL_STREAM names that descriptor), each begins
// with its priority: "<4>" for mail set aside, "<3>" for every other fate.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The fates a line may name.
extern const char FATE_UNTOUCHED[];  // "nothing was touched"
extern const char FATE_KEPT[];       // "kept for the next run"
extern const char FATE_AGAIN[];      // "will be sent again"
// "set aside in <file>" is made by tell_set_aside.

/// Where a run's lines go: a descriptor (-1: nowhere, as in-process tests
/// that do not look), and how many lines were told. A routine that fails
/// deep in the chain notes what went wrong (what, err); the one that decides
/// what becomes of the mail tells it, naming the file the mail is in.
struct report {
  int fd = -1;
  int told = 0;
  char what[256] = "";  // the failure noted, "" when none
  int err = 0;          // its errno value, 0 for none
  bool said = false;    // the cause was told where it was found
};

/// Writes one line in the form above. err is an errno value, 0 for none.
void tell(report& rep, const char* file, const char* what, int err,
          const char* fate);
/// The same with "set aside in <aside>" as the fate.
void tell_set_aside(report& rep, const char* file, const char* what,
                    const char* aside);
/// Notes what went wrong and err (an errno value, 0 for none) unless a
/// failure is noted already: the first is the cause, later ones follow it.
__attribute__((format(printf, 3, 4))) void note(report& rep, int err,
                                                const char* fmt, ...);
/// Tells the noted failure about file, else what with err, and forgets it.
void tell_noted(report& rep, const char* file, const char* what, int err,
                const char* fate);
/// Marks the failure at hand as told already, by a routine that tells for
/// itself: tell_noted then adds nothing.
void told_already(report& rep);
/// Forgets a noted failure that nobody will tell.
void forget(report& rep);
/// For a refusal that a place's permissions caused (permission denied there,
/// or a root run that will not work in it): whose the file or directory at
/// path is and its mode, and, when advise is set and the running account is
/// not its owner, whom to run orvex as, in the words every such line uses:
/// "orvex/ belongs to bbs:bbs, mode 2770: run orvex as bbs". Into out (size
/// bytes, always terminated); false, out empty, when path cannot be looked
/// at. errno is left as it was.
bool whose_place(char* out, size_t size, const char* path, bool advise = true);
/// An account's or a group's name, else its number; user_name says whether
/// the account has a name.
bool user_name(char (&out)[64], uid_t uid);
void group_name(char (&out)[64], gid_t gid);
/// With --verbose, one line on fd (-1: nowhere) for one message: what became
/// of it (fate: "sent", "sent again", "set aside in <file>" or the fate of
/// mail kept), for which gateway, its sender, addressee and route, its BID
/// ("" for none) and its title, cut to fit the line:
///   orvex: GATE1: sent: from USER1 to USER2 @ HOSTD.REG.CTRY, BID HOSTAE26537, title "Meeting"
/// Fields show their bytes as the lines on stderr do. A write that fails is
/// let go: what a run does never hangs on it.
void tell_message(int fd, const char* call, const char* fate, const char* from,
                  const char* to, const char* route, const char* bid, const char* title);
/// Copies text into out (size bytes, always terminated), each byte outside
/// 32-126 as \xNN. Returns the length written.
size_t shown(char* out, size_t size, const char* text);
