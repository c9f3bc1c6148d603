// The gateway list: "#" comments, "ZIPCODE" lines and gateway lines of call,
// export file name and switch word, read in order. A token or export path
// that does not fit its field names no export file: cutting it could name
// another gateway's file.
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

#include "orvex.h"
#include "sat_func.h"

namespace {

int header_mode(const char* word) {
  if (std::strcmp(word, "ON") == 0) return HDR_ALL;
  if (std::strcmp(word, "OFF") == 0) return HDR_OWN;
  return HDR_ORIGIN;
}

}  // namespace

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

int read_orvate(const station& st, run_state& run) {
  find_lock_named(st, run);
  auto list = std::move(run.gateway_list);
  run.gateway_list.kept = false;
  run.gateway_list.pieces.clear();
  if (list.open_err != 0) {
    // No list is a station with nothing to forward; one that is there but
    // cannot be read keeps every export file back.
    const int err = list.open_err > 0 ? list.open_err : 0;
    if (err != ENOENT) {
      tell(run.rep, st.orvini_file,
           err ? "gateway list cannot be opened" : "gateway list is not a regular file",
           err, FATE_KEPT);
      ++run.kept;
    }
    return -1;
  }
  // Each export file is read once per run, for the first line naming it: a
  // later line would forward what the first kept back to its own gateway.
  // One file is one device and inode, whatever the spelling of its name or a
  // symlink to it: those read, and the remainders put in their place.
  std::vector<std::string> named;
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
    read_orv_file(st, run, gw.call, gw.path, gw.hdr_mode);
    seen(gw.path, true);
  }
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
