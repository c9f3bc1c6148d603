// The operator's options: --help, --version, --check and --dry-run. A plain
// run takes no arguments; main hands over to these only when there are some.
#pragma once

#include <ctime>

/// What orvex_options returns for a command line that holds no option and
/// no operand ("orvex --"): the caller runs as without arguments.
constexpr int kNoOption = -1;
/// What it returns for --verbose (-v): the caller runs as without arguments,
/// and tells on standard output what became of each message.
constexpr int kVerbose = -2;

/// Carries out the command line argv[1..argc-1] (argc > 1), writing to the
/// descriptors out and err. fbb is the value of FBB, nullptr when unset.
/// Returns the exit status: 0 done; 1 the configuration is unusable (or the
/// dry run has no scratch directory); 2 the dry run kept a message back;
/// 64 a usage error, nothing done; 74 the output could not be written; or
/// kNoOption or kVerbose, having done nothing.
int orvex_options(int argc, const char* const* argv, const char* fbb,
                  time_t (*clock)(), int out, int err);
