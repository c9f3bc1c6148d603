// The operator's options: the command line, --help and --version. --check
// (check.cc) and --dry-run (dry_run.cc) are extras around the plain run and
// made of its own routines.
//
// Choices where nothing else decides:
// - One option per call. Anything else is a usage error (64, as sysexits has
//   it) that reads and writes nothing.
#include "options.h"

#include <cerrno>
#include <cstring>

#include "operator.h"

#ifndef ORVEX_VERSION
#define ORVEX_VERSION "0.6"
#endif

namespace {

constexpr int kUsageError = 64;  // EX_USAGE
constexpr int kOutputError = 74;  // EX_IOERR

const char kUsage[] = "usage: orvex [--check | --dry-run | -h | --help | --version]";

const char kHelp[] =
    "Usage: orvex [OPTION]\n"
    "Hand the private mail waiting in the gateways' export files on to the\n"
    "BBS's import file, as requests addressed to REQSAT at each gateway.\n"
    "Without an option orvex runs once; that is how a scheduler should start\n"
    "it. It prints nothing when all went well, and when it fails or keeps mail\n"
    "back says why on standard error, one line per cause.\n"
    "\n"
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
    "Requests are stamped ORVEX-0.6a.\n";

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
  } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    put(out, kHelp);
    status = 0;
  } else if (std::strcmp(arg, "--version") == 0) {
    put(out, kVersion);
    status = 0;
  } else if (std::strcmp(arg, "--check") == 0) {
    status = orvex_check(fbb, out);
  } else if (std::strcmp(arg, "--dry-run") == 0) {
    status = orvex_dry_run(fbb, clock, out, err);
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
