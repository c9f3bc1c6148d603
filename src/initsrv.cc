// Configuration discovery. Values are taken from fixed counted lines of the
// BBS's init.srv or init.mb. A value or derived path that does not fit its
// 79-character field is refused (result 2), never cut: a cut path would name
// another file.
//
// Choices where nothing else decides:
// - Paths that would leave every message stuck in silence are refused too: a
//   base directory that is not there (or that plainly lacks its final "/"),
//   and an import path holding a backslash whose file is not there, which no
//   BBS on this host reads. Only what is known not to be there counts: a
//   directory that cannot be looked into is left to the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "account.h"
#include "orvex.h"
#include "keyword_conf.h"
#include "locks.h"
#include "sat_func.h"

namespace {

// Takes the first token of line into field; false when it is too long.
bool first_token(char (&field)[80], const char* line) {
  const char* tok;
  size_t n = next_token(&line, &tok);
  return set_field(field, sizeof field, tok, n);
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Joins base and name into field; false when the result does not fit.
bool join(char (&field)[80], const char* base, const char* name) {
  int n = std::snprintf(field, sizeof field, "%s%s", base, name);
  return n >= 0 && size_t(n) < sizeof field;
}

// Notes the first fault met, for a person; the result alone says there is one.
void refuse(init_refusal* why, int line, const char* what, const char* value) {
  if (!why || why->what[0]) return;
  why->line = line;
  set_field(why->what, sizeof why->what, what, std::strlen(what));
  set_field(why->value, sizeof why->value, value, std::strlen(value));
}

// Opens one candidate configuration file. A failure is remembered for the
// person: one that is there but does not open outweighs one that is missing.
int open_candidate(const char* path, init_refusal* why) {
  const int fd = open_config(path);
  if (fd < 0 && why) {
    const int err = errno;
    if (!why->file[0] || (why->err == ENOENT && err != ENOENT)) {
      set_field(why->file, sizeof why->file, path, std::strlen(path));
      why->err = err;
    }
  }
  return fd;
}

// Known not to be there: no such file, or a part of the path is no directory.
bool not_there(const char* path) {
  struct stat sb;
  return stat(path, &sb) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Known not to be a directory one could make files in.
bool no_directory(const char* dir) {
  struct stat sb;
  if (stat(dir, &sb) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(sb.st_mode);
}

}  // namespace

bool base_dir_refused(const char* base, const char* orvini_file, init_refusal* why,
                      int line, const char* value) {
  char dir[96], what[256];
  if (!dir_of(dir, orvini_file)) return false;  // too long: refused before
  if (no_directory(dir)) {
    // The directory is named once: where the value shown with it names it
    // already, it is not named again.
    std::string a = dir, b = value ? value : "";
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    if (a == b)
      std::snprintf(what, sizeof what, "base directory does not exist");
    else
      std::snprintf(what, sizeof what, "base directory %s does not exist", dir);
    refuse(why, line, what, value);
    return true;
  }
  const size_t n = std::strlen(base);
  if (n == 0 || base[n - 1] == '/' || !not_there(orvini_file)) return false;
  char slashed[96];
  std::snprintf(slashed, sizeof slashed, "%s/orvex.ini", base);
  struct stat sb;
  if (stat(slashed, &sb) != 0) return false;
  std::snprintf(what, sizeof what,
                "base directory without its final \"/\" (%s is there, %s is not)",
                slashed, orvini_file);
  refuse(why, line, what, value);
  return true;
}

bool import_refused(const char* mail_in, init_refusal* why, int line) {
  if (!std::strchr(mail_in, '\\') || !not_there(mail_in)) return false;
  refuse(why, line,
         "import path holds a backslash, and no BBS on this host reads the file it "
         "names: it is not there",
         mail_in);
  return true;
}

namespace {

// Notes a fault of the keyword file's key name (on the value's line, 0 when
// the key is not there) and gives result 2.
int refuse_key(init_refusal* why, const char* name, const keyword_value& v,
               const char* what) {
  if (!why->what[0]) {
    refuse(why, v.line, what, v.text.c_str());
    why->name = name;
  }
  return 2;
}

// Takes the four values from a keyword file read into kv, as the counted
// lines of init.srv give them, and derives the paths.
int take_keywords(station& st, const keyword_values& kv, init_refusal* why) {
  st.bbs_type = 3;
  st.mail_in[0] = st.bbs_qth[0] = st.bbs_addr[0] = st.bbs_call[0] = '\0';
  const struct {
    const keyword_value& v;
    const char* name;
  } needed[] = {{kv.call, "callsign"}, {kv.city, "city"}, {kv.data, "data"},
                {kv.import, "import"}};
  for (const auto& n : needed) {
    if (!n.v.text.empty()) continue;
    if (n.v.line) return refuse_key(why, n.name, n.v, "the value is empty");
    // Keys orvex does not take are normal; a line that may have been meant
    // for this one is named.
    const std::string hint = keyword_hint(kv, n.name);
    const std::string what = "the key is not there" + (hint.empty() ? "" : " (" + hint + ")");
    return refuse_key(why, n.name, n.v, what.c_str());
  }

  // The address is the value's first word, less a final "."; the call the
  // letters and digits it begins with.
  const char* call = kv.call.text.c_str();
  const char* p = call;
  const char* tok;
  size_t n = next_token(&p, &tok);
  if (n > 0 && tok[n - 1] == '.') --n;
  if (n == 0) return refuse_key(why, "callsign", kv.call, "no address: the value holds no word");
  if (!set_field(st.bbs_addr, sizeof st.bbs_addr, tok, n))
    return refuse_key(why, "callsign", kv.call, "address longer than 79 characters");
  n = 0;
  while (is_alnum(call[n])) ++n;
  if (n == 0)
    return refuse_key(why, "callsign", kv.call,
                      "no call: the value begins with no letter or digit");
  if (!set_field(st.bbs_call, sizeof st.bbs_call, call, n))
    return refuse_key(why, "callsign", kv.call, "call longer than 79 characters");

  if (kv.city.text.size() >= 80)
    return refuse_key(why, "city", kv.city, "location of 80 or more characters");
  first_token(st.bbs_qth, kv.city.text.c_str());
  if (!st.bbs_qth[0]) return refuse_key(why, "city", kv.city, "no location: the value holds no word");

  std::string base = kv.data.text;
  if (base.back() != '/') base += '/';
  if (base.size() >= 80)
    return refuse_key(why, "data", kv.data, "directory longer than 79 characters");
  if (!join(st.orvini_file, base.c_str(), "orvex.ini") ||
      !join(st.orv_dir, base.c_str(), "orvex/") ||
      !join(st.fheader_file, base.c_str(), "orvex/orvfh.TMP") ||
      !join(st.mail_file, base.c_str(), "orvex/orvmail.TMP") ||
      !join(st.temp_file, base.c_str(), "orvex/orvex.TMP"))
    return refuse_key(why, "data", kv.data, "directory too long for orvex's own paths");

  const std::string& import = kv.import.text;
  if (!set_field(st.mail_in, sizeof st.mail_in, import.data(), import.size()))
    return refuse_key(why, "import", kv.import, "import path longer than 79 characters");
  if (import[0] == '*')
    return refuse_key(why, "import", kv.import, "import path begins with \"*\"");

  toup_str(st.bbs_call, st.bbs_call);
  toup_str(st.bbs_addr, st.bbs_addr);
  if (base_dir_refused(base.c_str(), st.orvini_file, why, kv.data.line,
                       kv.data.text.c_str())) {
    why->name = "data";
    return 2;
  }
  if (import_refused(st.mail_in, why, kv.import.line)) {
    why->name = "import";
    return 2;
  }
  return 0;
}

// Opens and reads the keyword file at path into kv; 1 when it does not
// open or cannot be read, noted in why.
int open_keywords(const char* path, keyword_values& kv, init_refusal* why) {
  errno = 0;
  const int fd = open_config(path);
  bool read = fd >= 0 && read_keyword_file(fd, kv);
  const int err = errno;
  if (fd >= 0) close(fd);
  if (read) return 0;
  set_field(why->file, sizeof why->file, path, std::strlen(path));
  why->err = err;
  refuse(why, 0, "the keyword file does not open", "");
  return 1;
}

}  // namespace

int get_initsrv(station& st, const char* fbb, init_refusal* why, conf_found* found) {
  init_refusal own_why;
  if (!why) why = &own_why;
  conf_found own_found;
  conf_found& f = found ? *found : own_found;
  f = conf_found();
  const char* fbbconf = std::getenv("FBBCONF");
  f.fbbconf = fbbconf != nullptr;
  why->fbbconf = fbbconf != nullptr;
  int fd = -1;
  if (fbb) {
    char dir[256];
    if (std::strlen(fbb) >= sizeof dir) {
      refuse(why, 0, "FBB too long for the path of init.srv", fbb);
      return 2;
    }
    std::strcpy(dir, fbb);
    remove_slash(dir);
    if (!join(st.init_file, dir, "/init.srv")) {
      refuse(why, 0, "FBB too long for the path of init.srv", fbb);
      return 2;
    }
    fd = open_candidate(st.init_file, why);
    st.bbs_type = 1;
  }
  if (fd < 0) {
    std::strcpy(st.init_file, "init.srv");
    fd = open_candidate(st.init_file, why);
    st.bbs_type = 1;
  }
  if (fd < 0) {
    std::strcpy(st.init_file, "init.mb");
    fd = open_candidate(st.init_file, why);
    st.bbs_type = 2;
  }
  if (fd < 0) {
    st.bbs_type = 0;
    // None of the counted-line files is there: the BBS's keyword file.
    if (why->err != ENOENT) {
      refuse(why, 0, "no configuration file opens", "");
      return 1;
    }
    if (fbbconf && std::strlen(fbbconf) >= sizeof st.init_file) {
      refuse(why, 0, "FBBCONF too long for the path of the keyword file", fbbconf);
      why->name = "FBBCONF";
      return 2;
    }
    f.keyword_files = find_keyword_files(fbbconf);
    if (f.keyword_files.empty()) {
      if (fbbconf) std::strcpy(why->file, fbbconf);
      refuse(why, 0, "no configuration file opens", "");
      return 1;
    }
    st.bbs_type = 3;
    why->file[0] = '\0';
    why->err = 0;
    const std::string& path = f.keyword_files[0];
    if (!set_field(st.init_file, sizeof st.init_file, path.data(), path.size())) {
      refuse(why, 0, "path of the keyword file longer than 79 characters", path.c_str());
      return 2;
    }
    if (open_keywords(st.init_file, f.kv, why) != 0) return 1;
    return take_keywords(st, f.kv, why);
  }
  why->file[0] = '\0';
  why->err = 0;

  char base[80] = "";
  st.mail_in[0] = st.bbs_qth[0] = st.bbs_addr[0] = st.bbs_call[0] = '\0';
  const int kind = st.bbs_type;
  const int stop_line = kind == 1 ? 14 : 3;
  bool stopped = false, fits = true;
  piece_reader in;
  in.fd = fd;
  char line[256];
  int counted = 0;
  while (!stopped && next_piece(in, line)) {
    if (line[0] == '#' || (kind == 2 && line[0] == ';')) continue;
    crlf_null(line, sizeof line);
    ++counted;
    if (counted == 1) {
      bool addr = first_token(st.bbs_addr, line);
      size_t n = 0;
      while (is_alnum(line[n])) ++n;
      bool call = set_field(st.bbs_call, sizeof st.bbs_call, line, n);
      fits &= addr && call;
      if (!addr) refuse(why, 1, "address longer than 79 characters", line);
      if (!st.bbs_addr[0]) refuse(why, 1, "no address: the line holds no word", line);
      if (!call) refuse(why, 1, "call longer than 79 characters", line);
      if (!n) refuse(why, 1, "no call: the line begins with no letter or digit", line);
    } else if (counted == (kind == 1 ? 4 : 3)) {
      if (std::strlen(line) < 80) first_token(st.bbs_qth, line);
      else refuse(why, counted, "location line of 80 or more characters", line);
      if (!st.bbs_qth[0]) refuse(why, counted, "no location: the line holds no word", line);
    } else if (kind == 1 && counted == 5) {
      if (!first_token(base, line)) {
        fits = false;
        refuse(why, 5, "base directory longer than 79 characters", line);
      }
    } else if (kind == 1 && counted == 14) {
      if (!first_token(st.mail_in, line)) {
        fits = false;
        refuse(why, 14, "import path longer than 79 characters", line);
      }
      if (!st.mail_in[0]) refuse(why, 14, "no import path: the line holds no word", line);
      if (st.mail_in[0] == '*') refuse(why, 14, "import path begins with \"*\"", line);
    }
    stopped = counted == stop_line;
  }
  close(fd);
  if (kind == 2) std::strcpy(st.mail_in, "\\ZNQSPOOL\\MAIL.IN");

  if (!stopped) {
    *why = init_refusal();
    std::snprintf(why->what, sizeof why->what,
                  "ends after %d counted lines, before line %d", counted, stop_line);
    return -1;
  }
  if (!fits || !st.bbs_call[0] || !st.bbs_addr[0] || !st.bbs_qth[0] ||
      !st.mail_in[0] || st.mail_in[0] == '*')
    return 2;
  toup_str(st.bbs_call, st.bbs_call);
  toup_str(st.bbs_addr, st.bbs_addr);
  const char* dir = kind == 1 ? base : "";
  if (!join(st.orvini_file, dir, "orvex.ini") ||
      !join(st.orv_dir, dir, "orvex/") ||
      !join(st.fheader_file, dir, "orvex/orvfh.TMP") ||
      !join(st.mail_file, dir, "orvex/orvmail.TMP") ||
      !join(st.temp_file, dir, "orvex/orvex.TMP")) {
    refuse(why, 5, "base directory too long for orvex's own paths", dir);
    return 2;
  }
  if (kind == 1 && base_dir_refused(base, st.orvini_file, why, 5, base)) return 2;
  if (import_refused(st.mail_in, why, kind == 1 ? 14 : 0)) return 2;

  // A keyword file found by the same search is the one the BBS reads: read
  // it too, so that a counted-line file gone stale is told.
  if (!fbbconf || std::strlen(fbbconf) < sizeof st.init_file)
    f.keyword_files = find_keyword_files(fbbconf);
  if (!f.keyword_files.empty()) {
    const std::string& path = f.keyword_files[0];
    set_field(f.beside.init_file, sizeof f.beside.init_file, path.data(), path.size());
    f.beside_rc = open_keywords(path.c_str(), f.kv, &f.beside_why);
    if (f.beside_rc == 0) f.beside_rc = take_keywords(f.beside, f.kv, &f.beside_why);
    // The same import file by another name: the BBS locks it beside that one.
    const std::string& import = f.kv.import.text;
    char a[96], b[96];
    if (f.beside_rc != 1 && !import.empty() && import.size() < sizeof st.bbs_mail_in &&
        same_place(st.mail_in, import.c_str()) && lock_path(a, import.c_str()) &&
        lock_path(b, st.mail_in) && !same_place(a, b))
      std::memcpy(st.bbs_mail_in, import.c_str(), import.size() + 1);
  }
  return 0;
}

bool same_place(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa, sb;
  if (stat(a, &sa) == 0 && stat(b, &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Not there (yet): the same name in the same directory.
  const char* na = std::strrchr(a, '/');
  const char* nb = std::strrchr(b, '/');
  if (std::strcmp(na ? na + 1 : a, nb ? nb + 1 : b) != 0) return false;
  char da[96], db[96];
  return dir_of(da, a) && dir_of(db, b) && stat(da, &sa) == 0 && stat(db, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool stale_import(const station& st, const conf_found& found, char* what,
                  size_t size) {
  // The import file the keyword file names counts even where another of its
  // values is refused: the BBS reads that file and no other.
  const std::string& import = found.kv.import.text;
  if (st.bbs_type == 3 || found.beside_rc == -2 || found.beside_rc == 1 ||
      import.empty() || same_place(st.mail_in, import.c_str()))
    return false;
  std::snprintf(what, size,
                "names the import file %s, but the keyword file %s, the only one the "
                "BBS reads, names %s",
                st.mail_in, found.beside.init_file, import.c_str());
  return true;
}
