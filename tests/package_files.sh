#!/bin/sh
# What an installation to /usr, as the Debian package's, puts where: the
# units in the system's unit directory, not enabled; the cron example in
# /etc/cron.d with every line commented; the program stripped by --strip.
# And what an installation elsewhere puts outside its prefix: nothing.
# usage: package_files.sh <cmake> <build directory> <scratch directory>
set -eu
cmake=$1 build=$2 out=$3
rm -rf "$out"
DESTDIR="$out/pkg" "$cmake" --install "$build" --prefix /usr --strip >/dev/null
cd "$out/pkg"
fail() { echo "package_files: $*" >&2; exit 1; }
for f in lib/systemd/system/orvex.service lib/systemd/system/orvex.timer etc/cron.d/orvex \
         usr/share/doc/orvex/examples/cron/orvex usr/bin/orvex; do
  [ -f "$f" ] || fail "$f is not installed"
done
grep -qx 'ExecStart=/usr/bin/orvex' lib/systemd/system/orvex.service ||
  fail "the unit does not run /usr/bin/orvex"
grep -q '^WorkingDirectory=\|^Environment=FBB=' lib/systemd/system/orvex.service &&
  fail "the unit sets a working directory or FBB"
[ -z "$(find . -path '*wants*' -o -path './etc/systemd*')" ] || fail "a unit is enabled"
grep -v '^#' etc/cron.d/orvex | grep -q . && fail "/etc/cron.d/orvex runs something"
grep -qx '#\*/5 \* \* \* \*  bbs  cd / && /usr/bin/orvex' etc/cron.d/orvex ||
  fail "/etc/cron.d/orvex lacks the keyword host's line"
if command -v file >/dev/null; then
  file usr/bin/orvex | grep -q ', stripped' || fail "usr/bin/orvex is not stripped"
fi
# Elsewhere than /usr: the examples only, nothing in /etc or /lib.
"$cmake" --install "$build" --prefix "$out/local" >/dev/null
[ -f "$out/local/share/doc/orvex/examples/cron/orvex" ] || fail "no cron example in the prefix"
grep -q "bbs  cd / && $out/local/bin/orvex" "$out/local/share/doc/orvex/examples/cron/orvex" ||
  fail "the cron example does not name the program where it was installed"
[ ! -e "$out/local/lib/systemd" ] || fail "units installed into the prefix's unit directory"
