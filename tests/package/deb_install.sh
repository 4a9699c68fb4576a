#!/usr/bin/env bash
# The Debian package as a user gets it: made with CPack from this build,
# linted, its programs hardened, installed with apt, run from the installed
# files alone (the source and build trees hidden) twice, so the second run
# compresses the first one's recording with the installed helper, its desktop
# entries and user unit checked, and removed again without a trace.
#
#   deb_install.sh <source dir> <build dir> <mic_feeder> <tray built: 1|0>
#
# Needs root (apt). Exits 77 (skipped) without root, or when a barkline
# package is already installed: that one belongs to the machine's owner.
set -euo pipefail

src=$(realpath "$1")
build=$(realpath "$2")
feeder=$3
tray=$4

step() { echo "== [${SECONDS}s] $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${db:Status-Status}' barkline 2>/dev/null | grep -qv '^not-installed$'; then
  echo "SKIP: a barkline package is already on this machine; it is left alone"
  exit 77
fi

work=$(mktemp -d /tmp/barkline-deb.XXXXXX)
chmod 755 "$work" # apt's download user reads the .deb from here
installed=0
pids=()
export DEBIAN_FRONTEND=noninteractive

cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    apt-get purge -y -q -o DPkg::Lock::Timeout=300 barkline >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  if [ "$rc" = 0 ]; then rm -rf "$work"; else echo "kept for a look: $work" >&2; fi
}
trap cleanup EXIT

# --- the package -----------------------------------------------------------
step "cpack"
version=$(tr -d "[:space:]" <"$build/packaging/VERSION")
arch=$(dpkg --print-architecture)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/pkg/barkline_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; made: $(ls "$work/pkg")"

control=$(dpkg-deb -f "$deb")
echo "$control" | grep -E '^(Package|Version|Architecture|Depends|Recommends):'
depends=$(dpkg-deb -f "$deb" Depends)
# From the binaries (shlibdeps), and the programs and plugins used at run time.
for d in libportaudio2 libgstreamer1.0-0 libcurl4 openssh-client xdg-utils procps \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good; do
  echo ", $depends," | grep -Eq "[ ,]$d[ ,(]" || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  if [ -e "$work/control/$script" ] && grep -Eq 'systemctl|deb-systemd|invoke-rc|fenrow|barkline' \
    "$work/control/$script"; then
    fail "$script starts or touches the service: $(cat "$work/control/$script")"
  fi
done

step "lintian"
# Lintian refuses no work as root but reads the package as anyone would.
# Informational tags too: two of the hardening tags are of that kind.
if ! lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
cat "$work/lintian.log"
# Every program is built with the distribution's hardening flags.
if grep -E ' hardening-' "$work/lintian.log"; then fail "lintian finds programs not hardened"; fi

step "readelf"
dpkg-deb -x "$deb" "$work/root"
programs=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  programs=$((programs + 1))
  name=${f#"$work/root"}
  dynamic=$(readelf -d "$f")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' <<<"$dynamic" || fail "$name: no BIND_NOW"
  grep -Eq '\(FLAGS_1\).* PIE' <<<"$dynamic" || fail "$name: no PIE"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$name: no RELRO"
  symbols=$(readelf --dyn-syms -W "$f")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector"
  grep -Eq ' __[a-z_]+_chk(@| |$)' <<<"$symbols" || fail "$name: no fortified call"
  echo "$name: BIND_NOW, PIE, RELRO, stack protector, fortified calls"
done < <(find "$work/root" -type f -perm -u+x -print0)
want=2
[ "$tray" = 1 ] && want=3
[ "$programs" = "$want" ] || fail "$programs programs in the package, $want expected"

# --- installed ---------------------------------------------------------------
step "apt-get install"
installed=1
(cd "$work/pkg" && apt-get install -y -q -o DPkg::Lock::Timeout=300 "./$(basename "$deb")") >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install"; }
dpkg -L barkline >"$work/files"

expect_files=(/usr/bin/fenrow /usr/libexec/barkline/fenrow-compress /usr/share/barkline/VERSION /usr/share/barkline/static/index.html
  /usr/lib/systemd/user/fenrow.service /usr/share/icons/hicolor/scalable/apps/barkline.svg
  /usr/share/icons/hicolor/48x48/apps/barkline.png /usr/share/icons/hicolor/256x256/apps/barkline.png
  /usr/share/doc/barkline/copyright /usr/share/man/man1/fenrow.1.gz)
entries=("$src/packaging/barkline.desktop" "$src/packaging/barkline-autostart.desktop")
if [ "$tray" = 1 ]; then
  expect_files+=(/usr/bin/barkline /usr/share/applications/barkline.desktop
    /usr/share/barkline/autostart/barkline.desktop)
  entries=(/usr/share/applications/barkline.desktop /usr/share/barkline/autostart/barkline.desktop)
fi
for f in "${expect_files[@]}"; do
  grep -qx "$f" "$work/files" || fail "$f is not in the package"
  [ -f "$f" ] || fail "$f is not installed"
done
# Every file the installed README links to is installed beside it.
for link in $(grep -oE '\]\([^)#:]+\)' /usr/share/doc/barkline/README.md | sed 's/^](//; s/)$//'); do
  [ -f "/usr/share/doc/barkline/$link" ] || fail "the installed README links $link, which is not installed"
done
# The helper is no command of the user's.
! grep -qx /usr/bin/fenrow-compress "$work/files" || fail "fenrow-compress is on the user's PATH"

step "desktop-file-validate"
desktop-file-validate "${entries[@]}" || fail "desktop entries"
grep -qx 'Exec=barkline' "${entries[0]}" || fail "the menu entry does not start the tray"
# A login after the package is gone shows no error for a missing program.
grep -qx 'TryExec=barkline' "${entries[1]}" || fail "the autostart entry has no TryExec"

step "systemd-analyze verify --user"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/runtime"
  # Any warning (an unknown key, a missing program) is a failure too.
  out=$(XDG_RUNTIME_DIR="$work/runtime" HOME="$work" \
    systemd-analyze verify --user /usr/lib/systemd/user/fenrow.service 2>&1) ||
    fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
  grep -qx 'Environment=FENROW_OPEN_BROWSER=0' /usr/lib/systemd/user/fenrow.service ||
    fail "the unit may open a browser"
else
  echo "no systemd-analyze here"
fi

if [ "$tray" = 1 ]; then
  step "/usr/bin/barkline without a desktop"
  # Its libraries all resolve from the package's dependencies, and with no
  # display it points to fenrow instead of hanging.
  trc=0
  tout=$(env -i PATH=/usr/bin:/bin HOME="$work" timeout 60 /usr/bin/barkline 2>&1) || trc=$?
  [ "$trc" = 1 ] && grep -q fenrow <<<"$tout" || fail "barkline without a display: $trc $tout"
fi

# --- a run from the installed files alone ------------------------------------
step "run /usr/bin/fenrow"
home="$work/home"
mkdir -p "$home"
cp "$feeder" "$work/mic_feeder"
# Two seconds of a 440 Hz tone at amplitude 0.5, float32 mono at 44100 Hz.
python3 - "$work/signal.raw" <<'EOF'
import math, struct, sys
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(struct.pack("<f", 0.5 * math.sin(2 * math.pi * 440 * i / 44100))
                     for i in range(2 * 44100)))
EOF
mkfifo "$work/mic.fifo"
sed "s|@FIFO@|$work/mic.fifo|" "$src/tests/fixtures/asound.conf.in" >"$work/asound.conf"
"$work/mic_feeder" "$work/mic.fifo" "$work/signal.raw" --loop >"$work/feeder.log" 2>&1 &
pids+=($!)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The source and build trees are hidden from fenrow behind empty mounts, so
# whatever it finds comes from the package.
hide=()
if unshare -m true 2>/dev/null; then
  hide=(unshare -m -- /bin/sh -c 'for d in "$@"; do
  if [ -d "$d" ]; then mount -t tmpfs -o ro none "$d" || { echo "cannot hide $d"; exit 97; }; fi
done
exec /usr/bin/fenrow' sh "$build" "$src")
else
  echo "no mount namespace here: the trees stay visible, checked through /proc instead"
  hide=(/usr/bin/fenrow)
fi
start_fenrow() { # <log>; sets $fenrow
  (cd "$home" && exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" GST_REGISTRY="$work/gst-registry.bin" \
    FENROW_PORT="$port" FENROW_OPEN_BROWSER=0 FENROW_ARCHIVE="$home/archive" \
    ALSA_CONFIG_PATH="$work/asound.conf" "${hide[@]}") >"$1" 2>&1 &
  fenrow=$!
  pids+=("$fenrow")
}
# An archive root the user made keeps its mode.
mkdir -m 755 "$home/archive"
start_fenrow "$work/fenrow.log"

base="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -sf "$base/api/status" -o "$work/status.json" && break
  kill -0 "$fenrow" 2>/dev/null || { cat "$work/fenrow.log"; fail "fenrow exited"; }
  sleep 0.1
done
[ -s "$work/status.json" ] || { cat "$work/fenrow.log"; fail "no answer on $base"; }
if [ "${hide[0]}" != unshare ]; then
  ! grep -F -e "$src" -e "$build" "/proc/$fenrow/maps" || fail "fenrow maps a file from the trees"
fi

curl -sf "$base/" -o "$work/page.html" || fail "GET /"
curl -sf "$base/static/index.html" -o "$work/static.html" || fail "GET /static/index.html"
# Record for a while, then ask for the head of the recording.
for _ in $(seq 300); do
  curl -sf "$base/api/levels" -o "$work/levels.json" || fail "GET /api/levels"
  python3 -c 'import json,sys; l=json.load(open(sys.argv[1])); sys.exit(0 if l["duration"] >= 2 and l["level"] > 0.3 else 1)' \
    "$work/levels.json" && break
  sleep 0.1
done
curl -sf -H 'Range: bytes=0-11' "$base/session.wav" -o "$work/head.bin" -w '%{http_code}' >"$work/head.code" ||
  fail "GET /session.wav"
curl -sf "$base/api/status" -o "$work/status.json" || fail "GET /api/status"

kill -TERM "$fenrow"
rc=0
wait "$fenrow" || rc=$?
pids=("${pids[0]}")
[ "$rc" = 0 ] || { cat "$work/fenrow.log"; fail "fenrow exited with $rc after SIGTERM"; }

python3 - "$work" "$version" <<'EOF' || { cat "$work/fenrow.log"; fail "the installed run"; }
import glob, json, os, struct, sys, wave
work, version = sys.argv[1], sys.argv[2]
def check(ok, what):
    if not ok:
        sys.exit(f"FAIL: {what}")
status = json.load(open(f"{work}/status.json"))
check(status["version"] == version, f"version {status['version']!r}, want {version!r}")
check(status["capturing"] and status["device"] == "default", f"status {status}")
page = open(f"{work}/page.html", encoding="utf-8").read()
installed = open("/usr/share/barkline/static/index.html", encoding="utf-8").read()
check(page == installed.replace("__VERSION__", version), "the page is not the installed one")
check(open(f"{work}/static.html", "rb").read() == open("/usr/share/barkline/static/index.html", "rb").read(),
      "/static is not the installed folder")
levels = json.load(open(f"{work}/levels.json"))
check(levels["duration"] >= 2 and abs(levels["level"] - 0.5 / 2 ** 0.5) < 0.02, f"levels {levels}")
check(open(f"{work}/head.code").read() == "206", "the recording was not served by range")
check(open(f"{work}/head.bin", "rb").read()[8:12] == b"WAVE", "the recording's head is no WAV")
runs = glob.glob(f"{work}/home/archive/*/audio.wav")
check(len(runs) == 1, f"recordings: {runs}")
with wave.open(runs[0]) as w:
    frames = w.readframes(w.getnframes())
    check(w.getframerate() == 22050 and w.getnchannels() == 1, "recording format")
raw = open(runs[0], "rb").read()
check(struct.unpack_from("<I", raw, 40)[0] == len(raw) - 44, "the header does not match after SIGTERM")
peak = max(abs(s) for (s,) in struct.iter_unpack("<h", frames[-44100:]))
check(abs(peak - 16384) < 400, f"recorded peak {peak}, fed 0.5")
check(os.path.isdir(f"{work}/home/.local/share/Fenrow/live"), "no support folder in HOME")
print("installed run: page, status, levels, recording ok")
EOF

step "run /usr/bin/fenrow again"
# The finished run is compressed by the helper in /usr/libexec/barkline.
run1=$(basename "$(dirname "$(ls "$home"/archive/*/audio.wav)")")
start_fenrow "$work/fenrow-2.log"
compressed="[archive] $run1: recording compressed to audio.ogg"
for _ in $(seq 600); do
  grep -qF "$compressed" "$work/fenrow-2.log" && break
  kill -0 "$fenrow" 2>/dev/null || { cat "$work/fenrow-2.log"; fail "fenrow exited"; }
  sleep 0.1
done
grep -qF "$compressed" "$work/fenrow-2.log" || { cat "$work/fenrow-2.log"; fail "no compression"; }
kill -TERM "$fenrow"
rc=0
wait "$fenrow" || rc=$?
pids=("${pids[0]}")
[ "$rc" = 0 ] || { cat "$work/fenrow-2.log"; fail "fenrow exited with $rc after SIGTERM"; }
[ -f "$home/archive/$run1/audio.ogg" ] && [ ! -e "$home/archive/$run1/audio.wav" ] ||
  fail "run $run1 holds: $(ls "$home/archive/$run1")"

# The recordings are the owner's alone; the root the user made keeps its mode.
[ "$(stat -c %a "$home/archive")" = 755 ] || fail "the archive root's mode changed"
[ "$(stat -c %a "$home/.local/share/Fenrow")" = 700 ] || fail "the support folder is not private"
open=$(find "$home/archive" -mindepth 1 \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \))
[ -z "$open" ] || fail "not private: $(ls -ld $open)"

# --- removed -----------------------------------------------------------------
step "apt-get purge"
apt-get purge -y -q -o DPkg::Lock::Timeout=300 barkline >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
installed=0
dpkg-query -W -f='${db:Status-Status}' barkline 2>/dev/null | grep -qv '^not-installed$' &&
  fail "barkline is still known to dpkg"
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then fail "$f is left behind"; fi
done <"$work/files"
[ ! -e /usr/share/barkline ] || fail "/usr/share/barkline is left behind"
echo "deb package: built, linted, installed, ran, removed in ${SECONDS}s"
