// The header and body splitter. The routing lines heading a message go to the
// header work file, message numbers removed; the station's own routing line,
// when it stands above every foreign one, is set aside instead. The body goes
// to the body work file. A body line the BBS's import reader would take as a
// command ("R:", or "/EX", "/AB" and "/AC" in any case) is written with ">"
// in front, so that a sender cannot end a request early or forge one of their
// own. The BBS reads 79 characters at a time, so no body line is written
// longer than 78 bytes: a longer one goes out in 78-byte lines, each quoted
// again by the same rule.
// A continuation piece (the rest of a line over 255 bytes) is text: it never
// ends the message and is never a routing line; it ends the heading and is
// written as a body line of its own. The rest of the title line is dropped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "orvex.h"
#include "sat_func.h"

namespace {

bool needs_quote(std::string_view line) {
  if (line.substr(0, 2) == "R:") return true;
  if (line.size() < 3 || line[0] != '/') return false;
  char a = chgucc(line[1]), b = chgucc(line[2]);
  return (a == 'E' && b == 'X') || (a == 'A' && b == 'B') ||
         (a == 'A' && b == 'C');
}

void put_body_line(out_stream& body, std::string_view text) {
  for (;;) {
    const bool quote = needs_quote(text);
    const size_t room = quote ? kLineMax - 1 : kLineMax;
    const size_t n = text.size() < room ? text.size() : room;
    if (quote) put(body, ">", 1);
    put(body, text.data(), n);
    put(body, "\n", 1);
    if (n == text.size()) return;
    text.remove_prefix(n);
  }
}

// A work file is a regular file of this program's own, made anew for every
// message, readable only to the work directory's owner (and its group, where
// that may write there too); anything else in its place (a symlink planted
// there, a directory, a file with another link) is left alone and the message
// waits.
int create_work_file(run_state& run, const char* path) {
  bool odd = false;
  const int fd = open_own(path, odd);
  if (odd)
    note(run.rep, 0,
         "the work file %s is not a regular file of orvex's own, so not written",
         path);
  else if (fd < 0)
    note(run.rep, errno, "the work file %s cannot be made", path);
  if (fd >= 0 && !hand_over(fd, path, 0600, 0060)) {
    note(run.rep, errno, "the work file %s cannot be made", path);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void close_work_files(run_state& run) {
  for (int* fd : {&run.fheader_fd, &run.mail_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int save_mail(const station& st, run_state& run, int& count, piece_reader& in) {
  run.postbbs_header[0] = '\0';
  close_work_files(run);
  out_stream body;
  body.fd = create_work_file(run, st.mail_file);
  if (body.fd < 0) return -1;
  out_stream head;
  head.fd = create_work_file(run, st.fheader_file);
  if (head.fd < 0) {
    close(body.fd);
    return -1;
  }
  count = 0;
  bool in_heading = true, filed_any = false;
  // Body lines are copied straight from the reader's buffer; only heading
  // lines are made into strings for routing-line analysis.
  std::string_view text;
  bool started = false;  // past the rest of the title line
  while (next_text(in, text)) {
    if (in.cont && !started) continue;
    started = true;
    if (!in.cont && is_terminator(text)) break;
    if (in_heading && in.cont) in_heading = false;
    if (in_heading) {
      char line[256] = "", host[7] = "";
      std::memcpy(line, text.data(), text.size());
      if (get_sthost(host, line) > 0) {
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
    }
    put_body_line(body, text);
  }
  bool ok = true;
  auto written = [&](out_stream& out, const char* file) {
    if (!flush(out)) {
      note(run.rep, out.err, "the work file %s cannot be written", file);
      ok = false;
    }
  };
  written(body, st.mail_file);
  written(head, st.fheader_file);
  if (in.error) {
    note(run.rep, in.err, "cannot be read to its end");
    ok = false;
  }
  // Kept open for the request writer, which reads them through these
  // descriptors: whatever is put at their names meanwhile never reaches it.
  if (!ok) {
    close(body.fd);
    close(head.fd);
    return -1;
  }
  run.mail_fd = body.fd;
  run.fheader_fd = head.fd;
  return 0;
}
