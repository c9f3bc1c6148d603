// The reading of an export file into entries. Only a piece that begins a
// physical line ends, starts or skips an entry; the rest of a line over 255
// bytes is passed over with the piece it continues.
#include "export_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "import_reader.h"
#include "orvex.h"
#include "sat_func.h"

const char* const kRefusal[REFUSED_CAUSES] = {
    "a sender the BBS refuses", "an addressing line longer than 78 bytes",
    "a stray line before it, and a line like a command line in what it skips",
    "a command line that is not an \"SP \" line but may be private mail",
    "the end of the file after its command line, before its title"};

namespace {

// "SP to @ route < from": tokens 2, 4 and 6, cut to their fields. A message
// without a route ("SP to < from") keeps its sender.
void split_command(export_entry& m, const char* line) {
  const char* tok[6];
  size_t len[6] = {};
  for (int i = 0; i < 6; ++i) len[i] = next_token(&line, &tok[i]);
  set_field(m.to, sizeof m.to, tok[1], len[1]);
  if (len[2] == 1 && tok[2][0] == '<') {
    set_field(m.from, sizeof m.from, tok[3], len[3]);
  } else {
    set_field(m.route, sizeof m.route, tok[3], len[3]);
    set_field(m.from, sizeof m.from, tok[5], len[5]);
  }
}

// The cause for which the BBS would refuse a request for this message; -1
// when it would take it.
int refusal(const export_entry& m) {
  if (!bbs_sender_ok(m.from)) return REFUSED_SENDER;
  const size_t line = 3 + std::strlen(m.to) + (m.route[0] ? 3 + std::strlen(m.route) : 0);
  if (line > kLineMax) return REFUSED_ADDRESSING;
  return -1;
}

// [Ss][Pp] and a blank at p (n bytes).
bool sp_blank(const char* p, size_t n) {
  return n >= 3 && (p[0] == 'S' || p[0] == 's') && (p[1] == 'P' || p[1] == 'p') &&
         (p[2] == ' ' || p[2] == '\t');
}

// "SP to @ route < from" or "SP to < from", in any case of "SP", with
// anything after the sender.
bool command_shaped(std::string_view line) {
  char text[256];
  const size_t n = line.size() < sizeof text - 1 ? line.size() : sizeof text - 1;
  std::memcpy(text, line.data(), n);
  text[n] = '\0';
  const char* p = text;
  const char* tok[6];
  size_t len[6] = {};
  for (int i = 0; i < 6; ++i) len[i] = next_token(&p, &tok[i]);
  if (len[0] != 2 || !sp_blank(text, n) || len[1] == 0) return false;
  if (len[2] == 1 && tok[2][0] == '<') return len[3] > 0;
  return len[2] == 1 && tok[2][0] == '@' && len[3] > 0 && len[4] == 1 && tok[4][0] == '<' &&
         len[5] > 0;
}

// A bulletin or traffic: "S", a letter other than P, and a blank.
bool bulletin(const char* line) {
  const char c = line[1];
  return line[0] == 'S' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && c != 'P' &&
         c != 'p' && (line[2] == ' ' || line[2] == '\t');
}

// Reads an entry a stray line begins (its first piece read) to its
// terminator, line by line, noting the first line that may be a command line.
bool skip_stray(piece_reader& in, export_entry& e) {
  if (!to_line_end(in)) return false;
  std::string_view t;
  while (const size_t n = next_text(in, t)) {
    if (in.cont) continue;
    if (is_terminator(t)) {
      e.terminated = true;
      to_line_end(in);
      break;
    }
    if (e.inner < 0 && may_be_command(t)) e.inner = in.offset - int64_t(n);
  }
  e.end = in.offset;
  return !in.error;
}

}  // namespace

bool may_be_command(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return sp_blank(line.data() + i, line.size() - i);
}

bool is_terminator(std::string_view line) {
  const std::string_view head = line.substr(0, 3);
  return head == "/EX" || head == "/ex";
}

const char* refused_message(const char* command_line) {
  export_entry m;
  split_command(m, command_line);
  const int cause = refusal(m);
  return cause < 0 ? nullptr : kRefusal[cause];
}

bool is_blank_line(const char* line) {
  for (; *line; ++line)
    if (!is_blank(*line)) return false;
  return true;
}

int64_t start_at(piece_reader& in, uint64_t dev, uint64_t ino, int64_t done) {
  struct stat sb;
  if (fstat(in.fd, &sb) != 0 || uint64_t(sb.st_dev) != dev || uint64_t(sb.st_ino) != ino ||
      done <= 0 || done > sb.st_size || lseek(in.fd, off_t(done), SEEK_SET) != off_t(done))
    return 0;
  in.offset = done;
  // An older record may stand inside a long terminator line: the rest of
  // that line is read on as a continuation, never as an entry.
  char last = '\n';
  if (pread(in.fd, &last, 1, off_t(done) - 1) == 1 && last != '\n') in.mid = true;
  return done;
}

bool next_entry(piece_reader& in, export_entry& e) {
  e = export_entry();
  e.start = in.offset;
  char line[256];
  const size_t n = next_piece(in, line);
  if (!n) return false;
  if (in.cont) {
    e.end = in.offset;
    return true;
  }
  crlf_null(line, int(n));  // the rest of line is NUL already
  if (is_terminator(line) || is_blank_line(line)) return end_entry(in, e);
  if (std::strncmp(line, "SP ", 3) != 0) {
    // The first line may itself be long; only what follows it can end it.
    if (bulletin(line)) {
      e.kind = ENTRY_OTHER;
      return to_line_end(in) && skip_entry(in, e);
    }
    set_field(e.first, kLineMax + 1, line, std::strlen(line));
    const bool form = ((line[0] == 'S' || line[0] == 's') && (line[1] == 'P' || line[1] == 'p')) ||
                      may_be_command(line);
    if (form) {
      e.kind = ENTRY_ASIDE;
      e.refusal = REFUSED_FORM;
      return to_line_end(in) && skip_entry(in, e);
    }
    // A stray line: what it skips is set aside when it may hold a message.
    if (!skip_stray(in, e)) return false;
    e.kind = e.inner >= 0 ? ENTRY_ASIDE : ENTRY_OTHER;
    if (e.inner >= 0) e.refusal = REFUSED_STRAY;
    return true;
  }
  e.kind = ENTRY_MESSAGE;
  split_command(e, line);
  set_field(e.first, kLineMax + 1, line, std::strlen(line));
  size_t t;
  while ((t = next_piece(in, line)) != 0 && in.cont) {
  }  // the rest of the command line is dropped
  if (!t) {
    if (in.error) return false;
    e.kind = ENTRY_ASIDE;
    e.refusal = REFUSED_CUT_OFF;
    e.end = in.offset;
    return true;
  }
  crlf_null(line, sizeof line);
  set_field(e.title, kLineMax + 1, line, std::strlen(line));
  e.refusal = refusal(e);
  return true;
}

bool skip_entry(piece_reader& in, export_entry& e) {
  if (skip_past(in, "/EX", "/ex")) to_line_end(in);
  e.end = in.offset;
  return !in.error;
}

bool skip_looking(piece_reader& in, export_entry& e) {
  std::string_view t;
  while (const size_t n = next_text(in, t)) {
    if (in.cont) continue;
    if (is_terminator(t)) {
      to_line_end(in);
      break;
    }
    if (e.inner < 0 && command_shaped(t)) e.inner = in.offset - int64_t(n);
  }
  e.end = in.offset;
  return !in.error;
}

bool end_entry(piece_reader& in, export_entry& e) {
  to_line_end(in);
  e.end = in.offset;
  return !in.error;
}
