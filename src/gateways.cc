// The gateway list: "#" comments, "ZIPCODE" lines and gateway lines of call,
// export file name and switch word, read in order. A token or export path
// that does not fit its field names no export file: cutting it could name
// another gateway's file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bid_mark.h"
#include "locks.h"
#include "orvex.h"
#include "sat_func.h"

namespace {

int header_mode(const char* word) {
  if (std::strcmp(word, "ON") == 0) return HDR_ALL;
  if (std::strcmp(word, "OFF") == 0) return HDR_OWN;
  return HDR_ORIGIN;
}

// orvex's own files in the work directory, and every lock.
bool own_or_lock(const char* name) {
  const size_t n = std::strlen(name);
  auto ends = [&](const char* tail) {
    const size_t t = std::strlen(tail);
    return n >= t && std::strcmp(name + n - t, tail) == 0;
  };
  return name[0] == '.' || ends(".TMP") || ends(".LCK") || ends(".lck") || ends(".ORV") ||
         ends(".REFUSED");
}

// Whether the file at path holds a line beginning with "SP " where an entry
// may begin: at its start, or after a terminator or a blank line. Read as an
// export file is, to that line or its first MiB at most.
bool holds_mail(const char* path) {
  if (!symlink_trusted(path)) return false;
  piece_reader in;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd >= 0 && !symlink_trusted(path, in.fd)) {
    close(in.fd);
    return false;
  }
  if (in.fd < 0) return false;
  bool between = true, found = false;
  std::string_view t;
  while (!found && in.offset < (int64_t(1) << 20) && next_text(in, t)) {
    if (in.cont) continue;
    if (between && t.substr(0, 3) == "SP ") found = true;
    else if (is_terminator(t)) between = true;
    else if (between && !t.empty() && !is_blank_line(std::string(t).c_str())) between = false;
  }
  close(in.fd);
  return found;
}

}  // namespace

std::vector<unnamed_file> unnamed_mail(const station& st, const std::vector<std::string>& paths,
                                       const std::vector<std::pair<dev_t, ino_t>>& ids,
                                       const std::vector<std::string>& missing) {
  std::vector<unnamed_file> found;
  DIR* d = opendir(st.orv_dir[0] ? st.orv_dir : ".");
  if (!d) return found;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (!own_or_lock(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  // The import file, its lock and its mark, wherever they are.
  std::vector<std::pair<dev_t, ino_t>> bbs;
  char lock[96], mark[96], fresh[112];
  const char* theirs[4] = {st.mail_in, lock_path(lock, st.mail_in) ? lock : nullptr,
                           mark_path(mark, st.mail_in) ? mark : nullptr, nullptr};
  if (theirs[2]) {
    std::snprintf(fresh, sizeof fresh, "%s.new", mark);
    theirs[3] = fresh;
  }
  for (const char* p : theirs) {
    struct stat sb;
    if (p && lstat(p, &sb) == 0) bbs.emplace_back(sb.st_dev, sb.st_ino);
  }
  for (const std::string& name : names) {
    const std::string path = st.orv_dir + name;
    struct stat lb, sb;
    if (lstat(path.c_str(), &lb) != 0 || stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        std::find(paths.begin(), paths.end(), path) != paths.end())
      continue;
    const std::pair<dev_t, ino_t> id(sb.st_dev, sb.st_ino), link(lb.st_dev, lb.st_ino);
    if (std::find(ids.begin(), ids.end(), id) != ids.end() ||
        std::find(bbs.begin(), bbs.end(), id) != bbs.end() ||
        std::find(bbs.begin(), bbs.end(), link) != bbs.end() || !holds_mail(path.c_str()))
      continue;
    unnamed_file f;
    f.path = path;
    char lower[256];
    tolow_str(lower, name.substr(0, sizeof lower - 1).c_str());
    for (const std::string& m : missing) {
      char other[256];
      tolow_str(other, m.substr(0, sizeof other - 1).c_str());
      if (m != name && std::strcmp(lower, other) == 0) f.named = m;
    }
    found.push_back(std::move(f));
  }
  return found;
}

int take_gateway_line(const station& st, run_state& run, char (&line)[256],
                      gateway& gw) {
  if (line[0] == '#') return GW_NONE;
  delete_comment(line);
  crlf_null(line, sizeof line);
  if (!line[0]) return GW_NONE;
  if (std::strncmp(line, "ZIPCODE", 7) == 0) {
    const char* p = line;
    const char* tok;
    next_token(&p, &tok);
    size_t n = next_token(&p, &tok);
    if (n > 0 && n < sizeof run.zip_code)
      set_field(run.zip_code, sizeof run.zip_code, tok, n);
    return GW_ZIPCODE;
  }
  toup_str(line, line);
  char name[80];
  bool fits = true;
  const char* p = line;
  const char* tok;
  size_t n = next_token(&p, &tok);
  fits &= set_field(gw.call, sizeof gw.call, tok, n);
  n = next_token(&p, &tok);
  fits &= set_field(name, sizeof name, tok, n);
  n = next_token(&p, &tok);
  fits &= set_field(gw.word, sizeof gw.word, tok, n);
  tolow_str(name, name);
  int len = std::snprintf(gw.path, sizeof gw.path, "%s%s", st.orv_dir, name);
  fits &= len >= 0 && size_t(len) < sizeof gw.path;
  gw.hdr_mode = header_mode(gw.word);
  if (!fits) return GW_TOO_LONG;
  // Without a file name the path would be the work directory itself.
  if (!name[0]) return GW_NO_FILE;
  return GW_EXPORT;
}

// The gateway list's pieces, read once per run into run.gateway_list.
void read_gateway_list(const station& st, run_state& run) {
  auto& list = run.gateway_list;
  if (list.kept && list.path == st.orvini_file) return;
  list.kept = true;
  list.path = st.orvini_file;
  list.open_err = 0;
  list.error = false;
  list.pieces.clear();
  piece_reader in;
  errno = 0;
  in.fd = open_regular(st.orvini_file, O_RDONLY);
  if (in.fd < 0) {
    list.open_err = errno ? errno : -1;
    return;
  }
  decltype(list.pieces)::value_type piece;
  while (next_piece(in, piece.text)) list.pieces.push_back(piece);
  list.error = in.error;
  close(in.fd);
}

void find_lock_named(const station& st, run_state& run) {
  run.lock_named.clear();
  read_gateway_list(st, run);
  run_state look;  // the zip code is the run's to keep
  for (auto piece : run.gateway_list.pieces) {  // a copy: taking a line changes it
    gateway gw;
    size_t n = 0;
    if (take_gateway_line(st, look, piece.text, gw) == GW_EXPORT &&
        (n = std::strlen(gw.path)) > 4 && std::strcmp(gw.path + n - 4, ".lck") == 0)
      run.lock_named.push_back(gw.path);
  }
}

namespace {

// Mail in the work directory that no gateway line reaches waits there for
// ever unless the sysop is told: once per file and run.
void tell_unnamed(const station& st, run_state& run, const std::vector<std::string>& named,
                  const std::vector<std::pair<dev_t, ino_t>>& read,
                  const std::vector<std::string>& missing, int list_err = 0) {
  for (const unnamed_file& f : unnamed_mail(st, named, read, missing)) {
    char what[700];
    if (!f.named.empty()) {
      char list[256], has[256];
      shown(list, sizeof list, f.named.c_str());
      shown(has, sizeof has, f.path.c_str() + std::strlen(st.orv_dir));
      std::snprintf(what, sizeof what, "holds private mail, but no gateway line names it "
                    "(the gateway list names %s; the work directory has %s)", list, has);
    } else if (list_err) {
      std::snprintf(what, sizeof what, "holds private mail, but no gateway line names it "
                    "(the gateway list %s %s)", st.orvini_file,
                    list_err == ENOENT ? "is not there" : "does not open");
    } else {
      std::snprintf(what, sizeof what, "holds private mail, but no gateway line names it");
    }
    tell(run.rep, f.path.c_str(), what, 0, FATE_KEPT);
    ++run.kept;
  }
}

}  // namespace

int read_orvate(const station& st, run_state& run) {
  find_lock_named(st, run);
  auto list = std::move(run.gateway_list);
  run.gateway_list.kept = false;
  run.gateway_list.pieces.clear();
  if (list.open_err != 0) {
    // No list is a station with nothing to forward, unless mail waits in the
    // work directory; one that is there but cannot be read keeps every
    // export file back.
    const int err = list.open_err > 0 ? list.open_err : 0;
    if (err != ENOENT) {
      tell(run.rep, st.orvini_file,
           err ? "gateway list cannot be opened" : "gateway list is not a regular file",
           err, FATE_KEPT);
      ++run.kept;
    }
    tell_unnamed(st, run, {}, {}, {}, err ? err : -1);
    return -1;
  }
  // Each export file is read once per run, for the first line naming it: a
  // later line would forward what the first kept back to its own gateway.
  // One file is one device and inode, whatever the spelling of its name or a
  // symlink to it: those read, and the remainders put in their place.
  std::vector<std::string> named, missing;
  std::vector<std::pair<dev_t, ino_t>> read;
  auto seen = [&](const char* path, bool add) {
    struct stat sb;
    if (stat(path, &sb) != 0) return false;
    const std::pair<dev_t, ino_t> id(sb.st_dev, sb.st_ino);
    if (std::find(read.begin(), read.end(), id) != read.end()) return true;
    if (add) read.push_back(id);
    return false;
  };
  for (auto& piece : list.pieces) {
    char(&line)[256] = piece.text;
    gateway gw;
    if (take_gateway_line(st, run, line, gw) != GW_EXPORT ||
        std::find(named.begin(), named.end(), gw.path) != named.end() ||
        seen(gw.path, true))
      continue;
    named.emplace_back(gw.path);
    struct stat sb;
    if (lstat(gw.path, &sb) != 0 && errno == ENOENT)
      missing.emplace_back(gw.path + std::strlen(st.orv_dir));
    read_orv_file(st, run, gw.call, gw.path, gw.hdr_mode);
    seen(gw.path, true);
  }
  tell_unnamed(st, run, named, read, missing);
  if (list.error) {
    tell(run.rep, st.orvini_file, "gateway list could not be read to its end", 0,
         FATE_KEPT);
    ++run.kept;
  }
  close_work_files(run);
  unlink(st.fheader_file);
  unlink(st.mail_file);
  unlink(st.temp_file);
  return 0;
}
