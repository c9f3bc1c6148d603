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

namespace {

// The groups uid works with: its entry's primary and supplementary groups, or
// dir_gid alone. n is set to how many; false when they do not fit.
bool groups_of(uid_t uid, gid_t dir_gid, gid_t& gid, gid_t* groups, int& n) {
  char buf[1024], name[64];
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
    gid = found->pw_gid;
    std::snprintf(name, sizeof name, "%s", found->pw_name);
  } else {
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

// Tells, about the work directory, that a run as root will not work on the
// station, and why, in the words every line on whose a place is uses.
bool refuse(report& rep, const char* work, const char* why) {
  char what[1000];
  std::snprintf(what, sizeof what, "a run as root will not work on this station (%s)", why);
  tell(rep, work, what, 0, FATE_UNTOUCHED);
  return false;
}

// The refusal of root's own station for dir (looked at as sb): another
// account's, or root's and writable by others (why).
bool refuse_dir(report& rep, const char* work, const char* dir, const struct stat& sb,
                const char* why) {
  char whose[400], group[64], text[600];
  whose_place(whose, sizeof whose, dir);
  if (!why[0]) return refuse(rep, work, whose);
  group_name(group, sb.st_gid);
  if (sb.st_mode & S_IWOTH)
    std::snprintf(text, sizeof text, "%s: %s: run orvex as the station's own account", whose,
                  why);
  else
    std::snprintf(text, sizeof text, "%s: %s: run orvex in group %s", whose, why, group);
  return refuse(rep, work, text);
}

// The station's own directories (work, base, import), which may be root's
// directories that their group writes.
struct own_dirs {
  struct stat sb[3];
  int n = 0;
  bool has(const struct stat& d) const {
    for (int i = 0; i < n; ++i)
      if (sb[i].st_dev == d.st_dev && sb[i].st_ino == d.st_ino) return true;
    return false;
  }
};

// Looks at every directory from / down to dir, along the path as written and
// as resolved; dir itself is looked at by the caller. False (told) when one
// of them is not root's or another account can write it.
bool safe_way(report& rep, const char* work, const char* dir, const own_dirs& own) {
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
      if (const char* why = unsafe_dir(sb, own.has(sb)))
        return refuse_dir(rep, work, prefix.c_str(), sb, why);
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
  const char* const dirs[] = {work, base, import};
  own_dirs own;
  bool there[3];
  for (int i = 0; i < 3; ++i) {
    struct stat& sb = own.sb[own.n];
    there[i] = stat(dirs[i], &sb) == 0;
    if (!there[i] && (errno != ENOENT || i == 0)) {
      tell(rep, dirs[i], "cannot be looked at", errno, FATE_UNTOUCHED);
      return false;
    }
    if (!there[i]) continue;  // the import directory missing: told by the run
    if (const char* why = unsafe_dir(sb, true)) return refuse_dir(rep, work, dirs[i], sb, why);
    ++own.n;
  }
  for (int i = 0; i < 3; ++i)
    if (there[i] && !safe_way(rep, work, dirs[i], own)) return false;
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

void mend_hint(char* out, size_t size, const char* path, int err) {
  out[0] = '\0';
  struct stat sb;
  const uid_t me = geteuid();
  if (!g_root_start || (err != EACCES && err != EPERM) || lstat(path, &sb) != 0 || !S_ISREG(sb.st_mode) ||
      sb.st_uid == me)
    return;
  char owner[64], account[64];
  user_name(owner, sb.st_uid);
  user_name(account, me);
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
  user_name(who.name, who.uid);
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
  user_name(who.name, uid);
  // Whoever owns the configuration or the base directory chooses the station:
  // it may not choose a third account's.
  char conf_dir[96], base[96], what[900], whose[400], other[400];
  struct stat fb;
  const char* by = nullptr;
  if (foreign(st.init_file, uid, false, fb))
    by = st.init_file;
  else if (dir_of(conf_dir, st.init_file) && foreign(conf_dir, uid, true, fb))
    by = conf_dir;
  else if (dir_of(base, st.orvini_file) && foreign(base, uid, true, fb))
    by = base;
  if (by) {
    whose_place(whose, sizeof whose, who.dir, false);
    whose_place(other, sizeof other, by);
    std::snprintf(what, sizeof what, "%s, and %s", whose, other);
    return refuse(rep, who.dir, what);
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
