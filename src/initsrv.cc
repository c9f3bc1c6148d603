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
#include <cstring>

#include "orvex.h"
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
  const int fd = open_regular(path, O_RDONLY);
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

int get_initsrv(station& st, const char* fbb, init_refusal* why) {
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
    refuse(why, 0, "no configuration file opens", "");
    return 1;
  }
  if (why) {
    why->file[0] = '\0';
    why->err = 0;
  }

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
    if (why) {
      *why = init_refusal();
      std::snprintf(why->what, sizeof why->what,
                    "ends after %d counted lines, before line %d", counted,
                    stop_line);
    }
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
  return 0;
}
