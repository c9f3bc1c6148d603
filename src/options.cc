// The operator's options: the command line, --help and --version. --check
// (check.cc) and --dry-run (dry_run.cc) are extras around the plain run and
// made of its own routines.
//
// The command line is read by the C library's getopt_long, as GNU programs
// read theirs: a long option may be shortened while it stays unambiguous, and
// "--" ends the options. Choices where nothing else decides:
// - One option per call, and no operands. Anything else is a usage error (64,
//   as sysexits has it) that reads and writes nothing.
// - Options stop at the first operand (the rest is refused anyway), so argv
//   is never reordered.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>

#include "operator.h"

#ifndef ORVEX_VERSION
#define ORVEX_VERSION "0.6"
#endif

namespace {

constexpr int kUsageError = 64;  // EX_USAGE
constexpr int kOutputError = 74;  // EX_IOERR

const char kUsage[] =
    "usage: orvex [-v | --verbose | --check | --dry-run | -h | --help | --version]";

const char kHelp[] =
    "Usage: orvex [OPTION]\n"
    "Hand the private mail waiting in the gateways' export files on to the\n"
    "BBS's import file, as requests addressed to REQSAT at each gateway.\n"
    "Without an option orvex runs once; that is how a scheduler should start\n"
    "it. It prints nothing when all went well, and when it fails or keeps mail\n"
    "back says why on standard error, one line per cause.\n"
    "\n"
    "  -v, --verbose\n"
    "              run as without an option, and tell on standard output\n"
    "              what became of each message: sent, set aside or kept\n"
    "  --check     show the configuration, the gateway list and the waiting\n"
    "              messages as a run would take them, and what would keep\n"
    "              mail back; changes nothing\n"
    "  --dry-run   print the requests a run would append (BIDs as XXXXXX),\n"
    "              and on standard error what would keep mail back;\n"
    "              changes nothing\n"
    "  -h, --help  display this help and exit\n"
    "  --version   output version information and exit\n"
    "\n"
    "The BBS configuration is $FBB/init.srv, else ./init.srv, else ./init.mb,\n"
    "else the keyword file $FBBCONF, else the first of /etc/ax25/fbb.conf,\n"
    "/etc/ax25/fbb/fbb.conf, /usr/local/etc/ax25/fbb/fbb.conf and\n"
    "/usr/local/etc/ax25/fbb.conf that is there.\n"
    "\n"
    "Exit status:\n"
    "   0  done (also when nothing waited); for --check and --dry-run: a run\n"
    "      would exit with 0\n"
    "   1  the configuration is unusable; nothing was touched (--dry-run also:\n"
    "      no scratch directory)\n"
    "   2  mail was kept back for the next run or set aside (also: init.srv\n"
    "      or init.mb names another import file than the keyword file)\n"
    "  64  usage error; nothing was read or changed\n"
    "  74  an option's output could not be written\n"
    "\n"
    "Full documentation: man orvex\n";

const char kVersion[] =
    "orvex " ORVEX_VERSION "\n"
    "Requests are stamped ORVEX-0.6a.\n"
    "Copyright (C) 2026 the orvex developers.\n"
    "License GPLv2+: GNU GPL version 2 or later "
    "<https://www.gnu.org/licenses/old-licenses/gpl-2.0.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

const option kLong[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"check", no_argument, nullptr, 'c'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int orvex_options(int argc, const char* const* argv, const char* fbb,
                  time_t (*clock)(), int out_fd, int err_fd) {
  out_stream out, err;
  out.fd = out_fd;
  err.fd = err_fd;
  // getopt_long keeps its place in globals: start afresh, and say nothing of
  // its own (the refusal below is one line on err).
  optind = 0;
  opterr = 0;
  char* const* args = const_cast<char* const*>(argv);
  int chosen = 0, options = 0, c;
  bool refused = false;
  while (!refused && (c = getopt_long(argc, args, "+hv", kLong, nullptr)) != -1) {
    if (c == '?') {
      const char* arg = argv[optind - 1];
      if (std::strncmp(arg, "--", 2) != 0)
        say(err, "orvex: unknown option '-%c' (%s)\n", optopt, kUsage);
      else if (optopt)
        say(err, "orvex: option '%.*s' takes no argument (%s)\n",
            int(std::strcspn(arg, "=")), arg, kUsage);
      else
        say(err, "orvex: unknown option '%s' (%s)\n", arg, kUsage);
      refused = true;
    } else {
      chosen = c;
      ++options;
    }
  }
  if (!refused && optind < argc) {
    say(err, "orvex: unexpected argument '%s' (%s)\n", argv[optind], kUsage);
    refused = true;
  }
  if (!refused && options > 1) {
    say(err, "orvex: one option at most (%s)\n", kUsage);
    refused = true;
  }
  int status;
  if (refused) {
    status = kUsageError;
  } else if (chosen == 'h') {
    put(out, kHelp);
    status = 0;
  } else if (chosen == 'V') {
    put(out, kVersion);
    status = 0;
  } else if (chosen == 'c') {
    status = orvex_check(fbb, out, clock);
  } else if (chosen == 'n') {
    status = orvex_dry_run(fbb, clock, out, err);
  } else if (chosen == 'v') {
    return kVerbose;
  } else {
    return kNoOption;  // "orvex --": a plain run
  }
  if (!flush(out)) {
    say(err, "orvex: cannot write the output: %s\n", std::strerror(errno));
    status = kOutputError;
  }
  flush(err);
  return status;
}
