// The header and body splitter. The routing lines heading a message go to the
// header work file, message numbers removed; the station's own routing line,
// when it stands above every foreign one, is set aside instead. The body goes
// to the body work file. A body line the BBS's import reader would take as a
// command ("R:", or "/EX" and "/AB" in any case) is written with ">" in front,
// so that a sender cannot end a request early or forge one of their own.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "orvex.h"
#include "sat_func.h"

namespace {

bool is_terminator(const char* line) {
  return std::strncmp(line, "/EX", 3) == 0 || std::strncmp(line, "/ex", 3) == 0;
}

bool needs_quote(const char* line) {
  if (line[0] == 'R' && line[1] == ':') return true;
  if (line[0] != '/') return false;
  char a = chgucc(line[1]), b = a ? chgucc(line[2]) : '\0';
  return (a == 'E' && b == 'X') || (a == 'A' && b == 'B');
}

int create_work_file(const char* path) {
  return open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
}

}  // namespace

int save_mail(const station& st, run_state& run, int& count, piece_reader& in) {
  run.postbbs_header[0] = '\0';
  out_stream body;
  body.fd = create_work_file(st.mail_file);
  if (body.fd < 0) return -1;
  out_stream head;
  head.fd = create_work_file(st.fheader_file);
  if (head.fd < 0) {
    close(body.fd);
    return -1;
  }
  count = 0;
  bool in_heading = true, filed_any = false;
  char line[256];
  while (next_piece(in, line)) {
    const size_t len = cut_line(line, sizeof line);
    if (is_terminator(line)) break;
    char host[7] = "";
    if (in_heading && get_sthost(host, line) > 0) {
      rm_msgno(run.postbbs_header, line);
      if (std::strcmp(host, st.bbs_call) != 0 || filed_any) {
        put(head, run.postbbs_header);
        put(head, "\n", 1);
        ++count;
        filed_any = true;
      } else {
        std::strcpy(run.bbs_fheader, run.postbbs_header);
      }
      continue;
    }
    in_heading = false;
    if (needs_quote(line)) put(body, ">", 1);
    put(body, line, len);
    put(body, "\n", 1);
  }
  bool ok = flush(body);
  ok = flush(head) && ok;
  ok &= close(body.fd) == 0;
  ok &= close(head.fd) == 0;
  return ok && !in.error ? 0 : -1;
}
