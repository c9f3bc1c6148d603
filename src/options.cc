// The operator's options, extras around the plain run and made of its own
// routines. --check finds and reads the configuration as a run does, then
// walks the gateway list through the same line reader and looks into each
// export file; it only reads. --dry-run is a whole run whose work files and
// import file lie in a scratch directory of its own, while the export files
// stay in place (run.dry_run); the requests it wrote are shown and the
// scratch directory goes.
//
// Choices where nothing else decides:
// - One option per call. Anything else is a usage error (64, as sysexits has
//   it) that reads and writes nothing.
// - A dry run waits for no clock second, so its BIDs are not those a run
//   would make: each BID's six digits show as "XXXXXX".
// - The scratch directory is made in $TMPDIR, else /tmp, with mkdtemp.
// - --check numbers physical lines of the gateway list, as an editor shows
//   them; the configuration is named by counted line, as it is read.
#include "options.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvex.h"
#include "sat_func.h"

#ifndef ORVEX_VERSION
#define ORVEX_VERSION "0.6"
#endif

namespace {

constexpr int kUsageError = 64;  // EX_USAGE
constexpr int kOutputError = 74;  // EX_IOERR

const char kUsage[] = "usage: orvex [--check | --dry-run | --help | --version]";

const char kHelp[] =
    "Usage: orvex [OPTION]\n"
    "Hand the private mail waiting in the gateways' export files on to the\n"
    "BBS's import file, as requests addressed to REQSAT at each gateway.\n"
    "Without an option orvex runs once, prints nothing and tells only by its\n"
    "exit status; that is how a scheduler should start it.\n"
    "\n"
    "  --check     show the configuration, the gateway list and the waiting\n"
    "              messages as a run would take them; changes nothing\n"
    "  --dry-run   print the requests a run would append (BIDs as XXXXXX);\n"
    "              changes nothing\n"
    "  --help      display this help and exit\n"
    "  --version   output version information and exit\n"
    "\n"
    "The BBS configuration is $FBB/init.srv, else ./init.srv, else ./init.mb.\n"
    "\n"
    "Exit status: 0 done; 1 configuration unusable; 2 a message was kept back\n"
    "for the next run; 64 usage error.\n"
    "\n"
    "Full documentation: man orvex\n";

const char kVersion[] =
    "orvex " ORVEX_VERSION "\n"
    "Requests are stamped ORVEX-0.6a.\n";

__attribute__((format(printf, 2, 3))) void say(out_stream& out,
                                               const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0) put(out, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

const char* plural(int n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

// Why the last open_regular failed; errno is cleared before it is called.
const char* open_failure() {
  return errno ? std::strerror(errno) : "not a regular file";
}

// Where the configuration was found, or why none was usable.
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
// terminator make a message; a blank line between entries is passed over, any
// other entry is skipped to its terminator. The rest of a line over 255 bytes
// never ends, starts or skips an entry.
// -1 when the file does not open.
int summarise_export(const char* path, export_summary& sum) {
  piece_reader in;
  errno = 0;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) return -1;
  bool skipping = false, in_message = false, want_title = false;
  char line[256];
  while (next_piece(in, line)) {
    if (in.cont) continue;
    crlf_null(line, sizeof line);
    const bool end = is_terminator(line);
    if (want_title) {
      want_title = false;
      in_message = true;
    } else if (in_message) {
      in_message = !end;
    } else if (end) {
      skipping = false;
    } else if (skipping || is_blank_line(line)) {
    } else if (std::strncmp(line, "SP ", 3) != 0) {
      skipping = true;
      ++sum.skipped;
    } else {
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
      say(out, "          %s: does not open (%s): a run passes it by\n", path,
          open_failure());
    return 0;
  }
  if (named_before) {
    say(out, "          %s: named above already: a run has consumed it by now\n",
        path);
    return 0;
  }
  say(out, "          %s: %d private %s", path, sum.messages,
      plural(sum.messages, "message", "messages"));
  if (sum.skipped)
    say(out, ", %d %s skipped", sum.skipped, plural(sum.skipped, "entry", "entries"));
  if (sum.cut_off) say(out, ", one cut off before its title (dropped)");
  if (sum.read_error) say(out, ", a read error before its end");
  say(out, "\n");
  return sum.messages;
}

void check_gateways(const station& st, out_stream& out) {
  piece_reader in;
  errno = 0;
  in.fd = open_regular(st.orvini_file, O_RDONLY);
  if (in.fd < 0) {
    say(out, "Gateway list %s does not open (%s): a run forwards nothing.\n",
        st.orvini_file, open_failure());
    return;
  }
  say(out, "Gateway list %s, as a run takes it:\n", st.orvini_file);
  run_state run;  // for its zip code only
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

int check(const char* fbb, out_stream& out) {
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

void no_wait() {}

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A request's first line ends in "$" and its BID, whose last six characters
// are the hexadecimal digits of a clock second.
void mask_bid(char* line, size_t n) {
  char* end = line + n - 1;  // the line feed
  const char* dollar = std::strrchr(line, '$');
  if (!dollar || end - dollar - 1 < 6) return;
  for (char* p = end - 6; p < end; ++p)
    if (!is_upper_hex(*p)) return;
  std::memset(end - 6, 'X', 6);
}

// Copies the import file a dry run wrote to out, each request's BID masked.
// A request begins the file or follows a "/EX" line; the splitter quotes any
// body line that could be taken for one.
void show_requests(const char* path, out_stream& out) {
  piece_reader in;
  in.fd = open_regular(path, O_RDONLY);
  if (in.fd < 0) return;
  bool at_start = true, head = true;
  char line[256];
  while (size_t n = next_piece(in, line)) {
    if (at_start) {
      if (head && line[n - 1] == '\n' && std::strncmp(line, "SP REQSAT @ ", 12) == 0)
        mask_bid(line, n);
      head = std::strncmp(line, "/EX", 3) == 0;
    }
    at_start = line[n - 1] == '\n';
    put(out, line, n);
  }
  close(in.fd);
}

void in_dir(char (&field)[80], const char* dir, const char* name) {
  const size_t d = std::strlen(dir), n = std::strlen(name);
  field[0] = '\0';  // never left naming a file outside the scratch directory
  if (d + 1 + n >= sizeof field) return;
  std::memcpy(field, dir, d);
  field[d] = '/';
  std::memcpy(field + d + 1, name, n + 1);
}

// Removes the scratch directory and whatever the run left in it.
void remove_scratch(const char* dir) {
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
        continue;
      char path[512];
      std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
      unlink(path);
    }
    closedir(d);
  }
  rmdir(dir);
}

int dry_run(const char* fbb, time_t (*clock)(), out_stream& out, out_stream& err) {
  run_state run;
  run.clock = clock;
  run.nap = no_wait;
  run.dry_run = true;
  g_date(run, clock());
  station st;
  init_refusal why;
  const int rc = get_initsrv(st, fbb, &why);
  if (rc != 0) {
    say_configuration(err, rc, st, why, fbb);
    say(err, "orvex: the configuration is unusable; a run stops with exit status 1\n");
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || !tmp[0]) tmp = "/tmp";
  char dir[80];
  station dry = st;
  int n = std::snprintf(dir, sizeof dir, "%s/orvex-XXXXXX", tmp);
  // The longest name below must fit too.
  if (n < 0 || size_t(n) + 13 > sizeof dir || !mkdtemp(dir)) {
    say(err, "orvex: cannot make a scratch directory in %s: %s\n", tmp,
        n >= 0 && size_t(n) + 13 <= sizeof dir ? std::strerror(errno)
                                               : "path too long");
    return 1;
  }
  in_dir(dry.fheader_file, dir, "orvfh.TMP");
  in_dir(dry.mail_file, dir, "orvmail.TMP");
  in_dir(dry.temp_file, dir, "orvex.TMP");
  in_dir(dry.mail_in, dir, "mail.in");
  read_orvate(dry, run);
  show_requests(dry.mail_in, out);
  remove_scratch(dir);
  return run.kept > 0 || run.set_aside > 0 ? 2 : 0;
}

}  // namespace

int orvex_options(int argc, const char* const* argv, const char* fbb,
                  time_t (*clock)(), int out_fd, int err_fd) {
  out_stream out, err;
  out.fd = out_fd;
  err.fd = err_fd;
  const char* arg = argv[1];
  int status;
  if (argc != 2) {
    say(err, "orvex: one option at most (%s)\n", kUsage);
    status = kUsageError;
  } else if (std::strcmp(arg, "--help") == 0) {
    put(out, kHelp);
    status = 0;
  } else if (std::strcmp(arg, "--version") == 0) {
    put(out, kVersion);
    status = 0;
  } else if (std::strcmp(arg, "--check") == 0) {
    status = check(fbb, out);
  } else if (std::strcmp(arg, "--dry-run") == 0) {
    status = dry_run(fbb, clock, out, err);
  } else {
    say(err, "orvex: %s '%s' (%s)\n",
        arg[0] == '-' ? "unknown option" : "unexpected argument", arg, kUsage);
    status = kUsageError;
  }
  if (!flush(out)) {
    say(err, "orvex: cannot write the output: %s\n", std::strerror(errno));
    status = kOutputError;
  }
  flush(err);
  return status;
}
