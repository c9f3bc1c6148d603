// What the operator's options share: --check (check.cc) and --dry-run
// (dry_run.cc), called from the option parser (options.cc).
#pragma once

#include <ctime>

#include "fileio.h"
#include "orvex.h"

/// Writes printf-style text to out.
__attribute__((format(printf, 2, 3))) void say(out_stream& out, const char* fmt,
                                               ...);
/// Says where the configuration was found, or why none was usable; rc is
/// get_initsrv's result, why its reason.
void say_configuration(out_stream& out, int rc, const station& st,
                       const init_refusal& why, const char* fbb);
/// --check: shows the configuration, the gateway list and the waiting
/// messages as a run would take them, on out. Returns the exit status a run
/// would have as far as can be known: 2 when a run would keep a waiting
/// message back or set one aside.
int orvex_check(const char* fbb, out_stream& out);
/// --dry-run: the requests a run would append on out, what failed on err.
/// Returns the exit status.
int orvex_dry_run(const char* fbb, time_t (*clock)(), out_stream& out,
                  out_stream& err);
