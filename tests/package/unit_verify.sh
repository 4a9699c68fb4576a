#!/usr/bin/env bash
# The user unit as systemd reads it, without a running systemd: every key
# known, every value parsed, the program there, and a bad setting or an
# archive in use (exit statuses 2 and 3) not restarted.
#
#   unit_verify.sh <source dir> <fenrow>
#
# Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail

src=$(realpath "$1")
fenrow=$(realpath "$2")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v systemd-analyze >/dev/null || {
  echo "SKIP: no systemd-analyze"
  exit 77
}

work=$(mktemp -d /tmp/barkline-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
unit="$src/packaging/fenrow.service"

verify() { # <unit file> → systemd-analyze's words, empty when all is well
  XDG_RUNTIME_DIR="$work/runtime" HOME="$work" systemd-analyze verify --user "$1" 2>&1 || true
}

# systemd looks a plain program name up in its own search path, not in
# $PATH: the copy names the built fenrow instead, as the installed one is
# found in /usr/bin.
grep -qx 'ExecStart=fenrow' "$unit" || fail "ExecStart is not the plain name fenrow"
sed "s|^ExecStart=fenrow\$|ExecStart=$fenrow|" "$unit" >"$work/fenrow.service"
out=$(verify "$work/fenrow.service")
[ -z "$out" ] || fail "systemd-analyze: $out"

grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart a failure"
grep -qx 'RestartPreventExitStatus=2 3' "$unit" || fail "exit statuses 2 and 3 are restarted"

# The check sees a fault: a value it cannot parse, a key it does not know.
sed 's|^RestartPreventExitStatus=2 3$|RestartPreventExitStatus=2 three|' "$work/fenrow.service" >"$work/bad.service"
out=$(verify "$work/bad.service")
grep -q 'RestartPreventExitStatus\|Failed to parse' <<<"$out" || fail "a bad value passed: $out"
printf '[Service]\nRestartPreventExitCode=2\n' >>"$work/bad.service"
out=$(verify "$work/bad.service")
grep -q 'Unknown key' <<<"$out" || fail "an unknown key passed: $out"
echo "user unit: verified"
