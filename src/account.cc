// The account a run works as: a run started as root becomes the station's
// account before it opens anything to write, for good.
//
// Choices where nothing else decides:
// - The station's account is the owner of the work directory as stat sees it
//   (through a symlink at its name). Whoever may write the base directory
//   could put such a symlink there, so a base directory of an account other
//   than root must be that same account's, as the configuration file and its
//   directory must: no account points a root run at a third one's files.
// - Where the user id has no entry in the user database, the run takes the
//   work directory's group as its only group.
// - A directory on the way to root's own station is looked at both along the
//   path as written (each prefix, so a symlink in a directory of another
//   account counts against it) and along the path the system resolves it to.
#include "account.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio.h"

void group_name(char* out, size_t size, gid_t gid) {
  char buf[1024];
  struct group g, *found = nullptr;
  if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found)
    std::snprintf(out, size, "%s", found->gr_name);
  else
    std::snprintf(out, size, "%lu", (unsigned long)gid);
}

namespace {

// The user database's primary group of uid and its name; false where uid has
// no entry.
bool user_entry(uid_t uid, gid_t& gid, char* name, size_t size) {
  char buf[1024];
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  gid = found->pw_gid;
  std::snprintf(name, size, "%s", found->pw_name);
  return true;
}

// The groups uid works with: its entry's primary and supplementary groups, or
// dir_gid alone. n is set to how many; false when they do not fit.
bool groups_of(uid_t uid, gid_t dir_gid, gid_t& gid, gid_t* groups, int& n) {
  char name[40];
  if (!user_entry(uid, gid, name, sizeof name)) {
    gid = dir_gid;
    groups[0] = gid;
    n = 1;
    return true;
  }
  return getgrouplist(name, gid, groups, &n) >= 0;
}

constexpr int kMaxGroups = 256;

// This run was started as root (take_station_account): only then is a file
// that an earlier root run left root's told with the command that mends it;
// a run started as the account itself says what it always said.
bool g_root_start = false;

// The directory the station account is taken from: the work directory, or
// the base directory where that is not there.
bool station_dir(const station& st, char (&dir)[96], struct stat& sb) {
  std::snprintf(dir, sizeof dir, "%s", st.orv_dir);
  if (stat(dir, &sb) == 0) return true;
  if (errno != ENOENT && errno != ENOTDIR) return false;
  return dir_of(dir, st.orvini_file) && stat(dir, &sb) == 0;
}

// Why root's own station is refused at dir (looked at as sb); nullptr when it
// is not. own: one of the station's three directories, which may be a
// root-owned directory its group writes.
const char* unsafe_dir(const struct stat& sb, bool own) {
  if (sb.st_uid != 0) return "";
  if ((sb.st_mode & S_ISVTX) == 0) {
    if (sb.st_mode & S_IWOTH) return "anyone can write it";
    if (!own && (sb.st_mode & S_IWGRP) && sb.st_gid != 0) return "its group can write it";
  }
  return nullptr;
}

// Tells the refusal of root's own station at dir.
bool refuse_dir(report& rep, const char* dir, const struct stat& sb, const char* why) {
  char whose[160], who[40], what[320];
  ownership(whose, sizeof whose, sb.st_uid, sb.st_gid, sb.st_mode);
  if (!why[0]) {
    user_name(who, sizeof who, sb.st_uid);
    std::snprintf(what, sizeof what, "belongs to %s: run orvex as %s", whose, who);
  } else if (sb.st_mode & S_IWOTH) {
    std::snprintf(what, sizeof what,
                  "belongs to %s: %s: run orvex as the station's own account", whose, why);
  } else {
    char group[40];
    group_name(group, sizeof group, sb.st_gid);
    std::snprintf(what, sizeof what, "belongs to %s: %s: run orvex as an account of %s",
                  whose, why, group);
  }
  tell(rep, dir, what, 0, FATE_UNTOUCHED);
  return false;
}

// Looks at every directory from / down to dir, along the path as written and
// as resolved; dir itself is looked at by the caller. False (told) when one
// of them is not root's or another account can write it.
bool safe_way(report& rep, const char* dir) {
  std::string written;
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      tell(rep, dir, "the way to it cannot be looked at", errno, FATE_UNTOUCHED);
      return false;
    }
    written = std::string(cwd) + "/";
  }
  written += dir;
  char resolved[PATH_MAX];
  if (!realpath(dir, resolved)) {
    tell(rep, dir, "the way to it cannot be looked at", errno, FATE_UNTOUCHED);
    return false;
  }
  for (const std::string& path : {written, std::string(resolved)}) {
    // Every prefix ending before a "/", the root first.
    for (size_t end = path.find('/'); end != std::string::npos;
         end = path.find('/', end + 1)) {
      const std::string prefix = end == 0 ? "/" : path.substr(0, end);
      if (end + 1 >= path.size()) break;  // dir itself
      struct stat sb;
      if (stat(prefix.c_str(), &sb) != 0) {
        tell(rep, prefix.c_str(), "the way to the station cannot be looked at", errno,
             FATE_UNTOUCHED);
        return false;
      }
      if (const char* why = unsafe_dir(sb, false))
        return refuse_dir(rep, prefix.c_str(), sb, why);
    }
  }
  return true;
}

// Root's own station: its base and import directories root's too, none of the
// three writable by anyone without the sticky bit, the way to each safe.
bool root_station_safe(const station& st, report& rep, const char* work) {
  char base[96], import[96];
  if (!dir_of(base, st.orvini_file) || !dir_of(import, st.mail_in)) {
    tell(rep, st.orvini_file, "too long a path", 0, FATE_UNTOUCHED);
    return false;
  }
  for (const char* dir : {work, static_cast<const char*>(base),
                          static_cast<const char*>(import)}) {
    struct stat sb;
    if (stat(dir, &sb) != 0) {
      if (errno == ENOENT && dir != work) continue;  // told by the run itself
      tell(rep, dir, "cannot be looked at", errno, FATE_UNTOUCHED);
      return false;
    }
    if (const char* why = unsafe_dir(sb, true)) return refuse_dir(rep, dir, sb, why);
    if (!safe_way(rep, dir)) return false;
  }
  return true;
}

// Becomes uid for good: its groups, then real, effective and saved user and
// group ids, checked so that nothing can make the process root again.
bool become(uid_t uid, gid_t dir_gid, gid_t& gid) {
  gid_t groups[kMaxGroups];
  int n = kMaxGroups;
  if (!groups_of(uid, dir_gid, gid, groups, n)) {
    errno = E2BIG;
    return false;
  }
  if (setgroups(size_t(n), groups) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0)
    return false;
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
  if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) {
    errno = EPERM;
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    errno = EPERM;
    return false;
  }
  forget_self();
  return true;
}

// A file's or directory's owner other than root and uid: the run may not act
// for uid there.
bool foreign(const char* path, uid_t uid, bool follow, struct stat& sb) {
  if ((follow ? stat(path, &sb) : lstat(path, &sb)) != 0) return false;
  return sb.st_uid != 0 && sb.st_uid != uid;
}

}  // namespace

void ownership(char* out, size_t size, uid_t uid, gid_t gid, mode_t mode) {
  char user[40], group[40];
  user_name(user, sizeof user, uid);
  group_name(group, sizeof group, gid);
  std::snprintf(out, size, "%s:%s, mode %04o", user, group, unsigned(mode & 07777));
}

void user_name(char* out, size_t size, uid_t uid) {
  gid_t gid;
  if (!user_entry(uid, gid, out, size))
    std::snprintf(out, size, "%lu", (unsigned long)uid);
}

void mend_hint(char* out, size_t size, const char* path, int err) {
  out[0] = '\0';
  struct stat sb;
  const uid_t me = geteuid();
  if (!g_root_start || (err != EACCES && err != EPERM) || lstat(path, &sb) != 0 || !S_ISREG(sb.st_mode) ||
      sb.st_uid == me)
    return;
  char owner[40], account[40];
  user_name(owner, sizeof owner, sb.st_uid);
  user_name(account, sizeof account, me);
  std::snprintf(out, size, " (it belongs to %s: chown %s: %s)", owner, account, path);
}

bool setuid_start(int err_fd) {
  if (getuid() == geteuid()) return false;
  report rep;
  rep.fd = err_fd;
  tell(rep, "orvex",
       "runs with another effective user than its real one (a set-user-ID install): "
       "run it as the BBS's own account",
       0, FATE_UNTOUCHED);
  return true;
}

int open_config(const char* path) {
  const uid_t owner = geteuid() == 0 ? dir_owner(path) : uid_t(-1);
  if (owner == uid_t(-1) || owner == 0) return open_regular(path, O_RDONLY);
  char dir[96];
  struct stat db;
  if (!dir_of(dir, path) || stat(dir, &db) != 0) return -1;
  gid_t saved[kMaxGroups], groups[kMaxGroups], gid;
  const int had = getgroups(kMaxGroups, saved);
  int n = kMaxGroups;
  const gid_t egid = getegid();
  int fd = -1, err = EPERM;
  if (had >= 0 && groups_of(owner, db.st_gid, gid, groups, n) &&
      setgroups(size_t(n), groups) == 0 && setegid(gid) == 0 && seteuid(owner) == 0) {
    fd = open_regular(path, O_RDONLY);
    err = errno;
  }
  // Given back whatever failed on the way: the switch itself comes later.
  if (seteuid(0) != 0 || setegid(egid) != 0 || (had >= 0 && setgroups(size_t(had), saved) != 0)) {
    if (fd >= 0) close(fd);
    fd = -1;
    err = EPERM;
  }
  errno = err;
  return fd;
}

bool take_station_account(const station& st, report& rep, run_account& who) {
  who = run_account();
  who.root_start = g_root_start = geteuid() == 0;
  who.uid = geteuid();
  who.gid = getegid();
  user_name(who.name, sizeof who.name, who.uid);
  struct stat sb;
  if (!who.root_start) {
    set_station_owner(station_dir(st, who.dir, sb) ? sb.st_uid : uid_t(-1));
    return true;
  }
  if (!station_dir(st, who.dir, sb)) {
    tell(rep, st.orv_dir, "the station's directory cannot be looked at", errno,
         FATE_UNTOUCHED);
    return false;
  }
  const uid_t uid = sb.st_uid;
  user_name(who.name, sizeof who.name, uid);
  // Whoever owns the configuration or the base directory chooses the station:
  // it may not choose a third account's.
  char conf_dir[96], base[96], what[400], whose[160], other[40];
  struct stat fb;
  const char* by = nullptr;
  if (foreign(st.init_file, uid, false, fb))
    by = st.init_file;
  else if (dir_of(conf_dir, st.init_file) && foreign(conf_dir, uid, true, fb))
    by = conf_dir;
  else if (dir_of(base, st.orvini_file) && foreign(base, uid, true, fb))
    by = base;
  if (by) {
    ownership(whose, sizeof whose, sb.st_uid, sb.st_gid, sb.st_mode);
    user_name(other, sizeof other, fb.st_uid);
    std::snprintf(what, sizeof what, "belongs to %s, but %s belongs to %s: run orvex as %s",
                  whose, by, other, other);
    tell(rep, who.dir, what, 0, FATE_UNTOUCHED);
    return false;
  }
  set_station_owner(uid);
  if (uid == 0) return root_station_safe(st, rep, who.dir);
  gid_t gid;
  if (!become(uid, sb.st_gid, gid)) {
    std::snprintf(what, sizeof what, "the run cannot become its owner %s", who.name);
    tell(rep, who.dir, what, errno, FATE_UNTOUCHED);
    return false;
  }
  who.uid = uid;
  who.gid = gid;
  set_station_owner(uid);
  return true;
}
