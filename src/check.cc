// --check: finds and reads the configuration as a run does, then walks the
// gateway list through the same line reader and looks into each export file;
// it only reads.
//
// Choices where nothing else decides:
// - The gateway list is numbered by physical line, as an editor shows it; the
//   configuration is named by counted line, as it is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "locks.h"
#include "operator.h"
#include "orvex.h"
#include "sat_func.h"

void say(out_stream& out, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0) put(out, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

namespace {

const char* plural(int n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

// Why the last open_regular failed; errno is cleared before it is called.
const char* open_failure() {
  return errno ? std::strerror(errno) : "not a regular file";
}

}  // namespace

void say_configuration(out_stream& out, int rc, const station& st,
                       const init_refusal& why, const char* fbb) {
  if (rc == 1) {
    if (fbb)
      say(out, "No configuration file opens: tried init.srv in FBB (\"%s\"), "
               "then init.srv and init.mb in the current directory.\n", fbb);
    else
      say(out, "No configuration file opens: tried init.srv and init.mb in "
               "the current directory (FBB is not set).\n");
    return;
  }
  if (rc == 2 && why.line == 0 && !st.bbs_type) {  // FBB itself
    say(out, "Refused: %s: \"%s\"\n", why.what, why.value);
    return;
  }
  const bool through_fbb = fbb && std::strcmp(st.init_file, "init.srv") != 0 &&
                           std::strcmp(st.init_file, "init.mb") != 0;
  if (fbb && !through_fbb)
    say(out, "FBB is \"%s\", but no init.srv opens there.\n", fbb);
  say(out, "Configuration file: %s (%s kind, %s)\n", st.init_file,
      st.bbs_type == 1 ? "init.srv" : "init.mb",
      through_fbb ? "found through FBB" : "in the current directory");
  if (rc == 0) return;
  if (why.line > 0)
    say(out, "Refused at counted line %d (comment lines not counted): %s\n",
        why.line, why.what);
  else
    say(out, "Refused: %s\n", why.what[0] ? why.what : "a value does not fit");
  if (why.value[0] || why.line > 0) say(out, "  value: \"%s\"\n", why.value);
}

namespace {

const char* mode_text(int hdr_mode) {
  if (hdr_mode == HDR_OWN) return "OFF: the station's own routing line, a Path line";
  if (hdr_mode == HDR_ALL) return "ON: every routing line, no Path line";
  return "origin: the oldest routing line, a Path line";
}

void say_station(out_stream& out, const station& st) {
  say(out, "  call          %s\n", st.bbs_call);
  say(out, "  address       %s\n", st.bbs_addr);
  say(out, "  location      %s\n", st.bbs_qth);
  struct stat sb;
  const char* import = "";
  if (stat(st.mail_in, &sb) != 0)
    import = errno == ENOENT ? " (not there yet: a run creates it)"
                             : " (cannot be looked at: a run keeps every message back)";
  else if (!S_ISREG(sb.st_mode))
    import = " (not a regular file: a run keeps every message back)";
  else if (access(st.mail_in, W_OK) != 0)
    import = " (not writable: a run keeps every message back)";
  say(out, "  import file   %s%s\n", st.mail_in, import);
  say(out, "  gateway list  %s\n", st.orvini_file);
  const char* dir = "";
  if (stat(st.orv_dir, &sb) != 0 || !S_ISDIR(sb.st_mode))
    dir = " (no such directory: a run keeps every message back)";
  say(out, "  export files  %s<name>%s\n", st.orv_dir, dir);
  say(out, "  work files    %s %s\n", st.fheader_file, st.mail_file);
  say(out, "  temp file     %s (only ever deleted)\n", st.temp_file);
}

struct export_summary {
  int messages = 0, skipped = 0;
  bool cut_off = false, read_error = false;
};

// Counts the entries of an export file as the export reader takes them: an
// "SP " line, its title (whatever that holds) and the lines up to the next
// terminator make a message; any other entry is skipped to its terminator.
// -1 when the file does not open.
int summarise_export(const char* path, export_summary& sum) {
  piece_reader in;
  errno = 0;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) return -1;
  bool skipping = false, in_message = false, want_title = false;
  char line[256];
  while (next_piece(in, line)) {
    crlf_null(line, sizeof line);
    const bool end = is_terminator(line);
    if (want_title) {
      want_title = false;
      in_message = true;
    } else if (in_message) {
      in_message = !end;
    } else if (end) {
      skipping = false;
    } else if (!skipping && std::strncmp(line, "SP ", 3) != 0) {
      skipping = true;
      ++sum.skipped;
    } else if (!skipping) {
      ++sum.messages;
      want_title = true;
    }
  }
  if (want_title) {
    --sum.messages;
    sum.cut_off = true;
  }
  sum.read_error = in.error;
  close(in.fd);
  return 0;
}

// One export file as a run would find it; returns its private messages.
int say_export(out_stream& out, const char* path, bool named_before) {
  export_summary sum;
  if (summarise_export(path, sum) != 0) {
    if (errno == ENOENT)
      say(out, "          %s: no export file, nothing waiting\n", path);
    else
      say(out, "          %s: does not open (%s): a run keeps it back\n", path,
          open_failure());
    return 0;
  }
  if (named_before) {
    say(out, "          %s: named above already: a run reads it for the line above only\n",
        path);
    return 0;
  }
  say(out, "          %s: %d private %s", path, sum.messages,
      plural(sum.messages, "message", "messages"));
  if (sum.skipped)
    say(out, ", %d %s skipped", sum.skipped, plural(sum.skipped, "entry", "entries"));
  if (sum.cut_off) say(out, ", one cut off before its title (dropped)");
  if (sum.read_error) say(out, ", a read error before its end");
  char lock[96];
  struct stat sb;
  if (lock_path(lock, path) && lstat(lock, &sb) == 0 && !S_ISREG(sb.st_mode))
    say(out, "; its lock %s is no regular file: a run keeps it back", lock);
  const int fd = open_regular(path, O_RDONLY);
  if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_size > 0 && !export_can_go(path, fd))
    say(out, "; it can be neither deleted nor cut: a run forwards nothing from it");
  if (fd >= 0) close(fd);
  say(out, "\n");
  return sum.messages;
}

void check_gateways(const station& st, out_stream& out) {
  piece_reader in;
  errno = 0;
  in.fd = open_regular(st.orvini_file, O_RDONLY);
  if (in.fd < 0) {
    if (errno == ENOENT)
      say(out, "Gateway list %s does not open (%s): a run forwards nothing.\n",
          st.orvini_file, open_failure());
    else
      say(out, "Gateway list %s does not open (%s): a run forwards nothing and "
               "keeps every export file back.\n",
          st.orvini_file, open_failure());
    return;
  }
  say(out, "Gateway list %s, as a run takes it:\n", st.orvini_file);
  run_state run;  // for its zip code and the export files named like locks
  find_lock_named(st, run);
  char seen[32][80];
  int n_seen = 0, messages = 0, waiting = 0, line_no = 1, part = 1;
  char line[256];
  while (size_t n = next_piece(in, line)) {
    const bool whole = line[n - 1] == '\n';
    char where[40];
    if (part > 1)
      std::snprintf(where, sizeof where, "line %d, part %d", line_no, part);
    else
      std::snprintf(where, sizeof where, "line %d", line_no);
    if (whole) {
      ++line_no;
      part = 1;
    } else {
      ++part;
    }
    char zip[sizeof run.zip_code];
    std::strcpy(zip, run.zip_code);
    gateway gw;
    const int kind = take_gateway_line(st, run, line, gw);
    if (kind == GW_ZIPCODE && std::strcmp(zip, run.zip_code) != 0) {
      say(out, "  %s: zip code %s from here on\n", where, run.zip_code);
    } else if (kind == GW_ZIPCODE) {
      say(out, "  %s: ZIPCODE line, the zip code stays \"%s\"\n", where, zip);
    } else if (kind == GW_NO_FILE) {
      say(out, "  %s: gateway %s names no export file: nothing is read\n", where,
          gw.call);
    } else if (kind == GW_TOO_LONG) {
      say(out, "  %s: a word or the export path is too long: nothing is read\n",
          where);
    } else if (kind == GW_EXPORT) {
      say(out, "  %s: gateway %s, header mode %s\n", where, gw.call,
          mode_text(gw.hdr_mode));
      bool before = false;
      for (int i = 0; i < n_seen; ++i) before |= std::strcmp(seen[i], gw.path) == 0;
      if (!before && n_seen < 32) std::strcpy(seen[n_seen++], gw.path);
      char lock[96];
      bool clash = false;
      for (const std::string& e : run.lock_named)
        clash |= lock_path(lock, gw.path) && e == lock;
      if (clash)
        say(out, "          its lock %s is another export file of the list: a run keeps "
                 "both back\n", lock);
      int m = say_export(out, gw.path, before);
      messages += m;
      waiting += m > 0;
    }
  }
  if (in.error) say(out, "  a read error stops the list here, as it stops a run\n");
  close(in.fd);
  say(out, "%d private %s %s in %d export %s.\n", messages,
      plural(messages, "message", "messages"), plural(messages, "waits", "wait"),
      waiting, plural(waiting, "file", "files"));
}

}  // namespace

int orvex_check(const char* fbb, out_stream& out) {
  station st;
  init_refusal why;
  const int rc = get_initsrv(st, fbb, &why);
  say_configuration(out, rc, st, why, fbb);
  if (rc != 0) {
    say(out, "A run stops here, with exit status 1.\n");
    return 1;
  }
  say_station(out, st);
  check_gateways(st, out);
  return 0;
}
