// The account a run works as. orvex is the BBS's tool: it does its work with
// the rights of the account that owns the station, whoever starts it. A run
// started as root gives root up for good before it touches anything, and
// becomes the owner of the work directory, so that whatever that account
// planted at a name (a symlink, a hard link) reaches only what it could reach
// itself. Root stays root only for a station of root's own, and only where no
// other account can move things under it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "orvex.h"
#include "report.h"

/// Whom a run works as.
struct run_account {
  bool root_start = false;  // started with effective user id 0
  uid_t uid = 0;            // the account worked as
  gid_t gid = 0;            // its primary group (the directory's where it has no entry)
  char name[64] = "";       // its name, or its number where it has none
  char dir[96] = "";        // the directory whose owner it is (root start only)
};

/// Refuses a start whose real and effective user ids differ (a set-user-ID
/// install): one line on err_fd. True when refused; main then exits 1.
bool setuid_start(int err_fd);

/// Opens a configuration file to read, as open_regular(path, O_RDONLY) does,
/// with the access of the owner of the directory it is in when this process
/// is root and that directory is not root's (a temporary effective id, given
/// back before it returns): a symlink planted at its name brings no file to
/// light that this account could not read itself.
int open_config(const char* path);

/// Takes the station account's identity, for a process started as root: the
/// owner of the work directory (the base directory where that is not there),
/// its groups from the user database (the directory's group alone where the
/// uid has no entry), real, effective and saved ids all, checked so that root
/// cannot come back. Root's own station stays root, but is refused where
/// another account could move things under it (its base or import directory
/// of another owner, one of the three writable by anyone without the sticky
/// bit, a directory on the way to them not root's or writable by another
/// account). Also refused: a configuration file of another account than the
/// work directory's, and a base directory of another account. A process not
/// started as root only fills who. Returns true to go on; false when refused
/// or when the change did not take (told on rep: the run exits 1).
bool take_station_account(const station& st, report& rep, run_account& who);

/// For a run started as root, and a file at one of orvex's own names that the
/// account it works as may not use (err EACCES or EPERM, and the file belongs
/// to another account, as one an earlier run as root left root's): the command
/// that mends it, as
/// " (it belongs to root: chown bbs: mail.in)"; else "". orvex never gives a
/// file away itself.
void mend_hint(char* out, size_t size, const char* path, int err);
