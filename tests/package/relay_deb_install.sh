#!/usr/bin/env bash
# The relay's package as an operator gets it, installed into a throw-away
# root: its files unpacked with dpkg, its postinst run in a private mount
# namespace whose /etc and /var/lib are copies, so this machine's own are
# never touched. Installing must start nothing and make the system users;
# `barkline-relay init` from the installed program must then write configs
# that sshd and nginx accept.
#
#   relay_deb_install.sh <source dir> <build dir> <barkline-relay binary>
#
# Needs root (users, mount namespace); exits 77 (skipped) without it.
set -euo pipefail

src=$(realpath "$1")
build=$(realpath "$2")
program=$(realpath "$3")
# 0 for the sanitizer build, which is not fortified on purpose.
fortified=${4:-1}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: a mount namespace and system users need root"
  exit 77
fi

work=$(mktemp -d /tmp/barkline-relay-deb.XXXXXX)
chmod 755 "$work"
cleanup() {
  local rc=$?
  if [ "$rc" = 0 ]; then rm -rf "$work"; else echo "kept for a look: $work" >&2; fi
}
trap cleanup EXIT

version=$(tr -d "[:space:]" <"$src/VERSION")
deb=$("$src/packaging/relay/make-deb" "$program" "$version" "$work")
[ -f "$deb" ] || fail "no package made"
dpkg-deb -f "$deb" Package | grep -qx barkline-relay || fail "package name"

# Lintian: no error or warning of ours; informational tags shown all the same.
if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" \
  >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors or warnings"
fi
cat "$work/lintian.log"
not_hardened=' hardening-'
[ "$fortified" = 1 ] || not_hardened=' hardening-no-(bindnow|pie|relro|stackprotector)'
if grep -E "$not_hardened" "$work/lintian.log"; then fail "lintian finds the program not hardened"; fi

# The maintainer scripts start and enable nothing: init comes first.
dpkg-deb -e "$deb" "$work/control"
if cat "$work/control/postinst" "$work/control/postrm" | grep -v '^[[:space:]]*#' |
  grep -nE 'systemctl|deb-systemd|invoke-rc\.d|(^|[;&|[:space:]])service[[:space:]]'; then
  fail "a maintainer script starts or enables something"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
[ -x "$root/usr/bin/barkline-relay" ] || fail "no program in the package"
[ -f "$root/lib/systemd/system/barkline-relay.service" ] || fail "no service unit"
# Templates where the operator looks, under names sshd and nginx never load.
etc_files=$(cd "$root" && find etc -type f | sort | tr '\n' ' ')
[ "$etc_files" = "etc/nginx/sites-available/barkline-relay.template etc/ssh/sshd_config.d/barkline-relay.conf.template " ] ||
  fail "files under /etc: $etc_files"
grep -q '^Match User mossel' "$root/etc/ssh/sshd_config.d/barkline-relay.conf.template" ||
  fail "sshd template"
grep -q 'AuthorizedKeysCommand /usr/bin/barkline-relay keys --state /var/lib/barkline-relay' \
  "$root/etc/ssh/sshd_config.d/barkline-relay.conf.template" || fail "sshd template's paths"
grep -q 'auth_request' "$root/etc/nginx/sites-available/barkline-relay.template" || fail "nginx template"
if grep -rn "/tmp/" "$root/etc"; then fail "a build path in a template"; fi

host_state() {
  echo "$(getent passwd barkline-relay mossel | cut -d: -f1 | tr '\n' ' ')" \
    "$(ls -d /var/lib/barkline-relay 2>/dev/null)" "$(md5sum /etc/passwd /etc/shadow | cut -c1-32)"
}
before=$(host_state)

# The throw-away system: copies of /etc and an empty /var/lib.
cp -a /etc "$work/etc"
mkdir -p "$work/varlib"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
work=$1
root=$work/root
mount --bind "$work/etc" /etc
mount --bind "$work/varlib" /var/lib
# Quietly: an operator reads nothing alarming (adduser warned of a missing home).
said=$(sh "$work/control/postinst" configure 2>&1)
[ -z "$said" ] || { echo "FAIL: postinst said: $said"; exit 1; }
# An upgrade from a version that hid world-readable files behind a 0750
# folder: a second configure takes their rights off, not the feed's, and
# follows no link out of the folder.
st=/var/lib/barkline-relay
mkdir -p "$st/logins" "$work/outside"
echo db >"$st/relay.db"; echo note >"$st/logins/1"; echo '{}' >"$st/feed/latest.json"
echo x >"$work/outside/file"
chmod 0644 "$st/relay.db" "$st/logins/1" "$st/feed/latest.json" "$work/outside/file"
chmod 0755 "$st/logins"
ln -s "$work/outside/file" "$st/relay.json"
sh "$work/control/postinst" configure
modes=$(cd "$st" && stat -c '%n %U %a' . feed feed/latest.json relay.db logins logins/1 | tr '\n' ' ')
[ "$modes" = ". barkline-relay 711 feed barkline-relay 755 feed/latest.json root 644 relay.db root 600 logins root 700 logins/1 root 644 " ] ||
  { echo "FAIL: state after an upgrade: $modes"; exit 1; }
[ "$(stat -c %a "$work/outside/file")" = 644 ] || { echo "FAIL: postinst followed a link"; exit 1; }
rm -rf "$st/relay.db" "$st/logins" "$st/relay.json" "$st/feed/latest.json"
getent passwd barkline-relay >/dev/null || { echo "FAIL: no barkline-relay user"; exit 1; }
getent passwd mossel | grep -q ':/usr/sbin/nologin$' || { echo "FAIL: mossel's shell"; exit 1; }
[ "$(getent shadow mossel | cut -d: -f2)" = '*' ] || { echo "FAIL: mossel locked"; exit 1; }
if find /etc/systemd -name 'barkline-relay*' | grep .; then
  echo "FAIL: installing enabled a unit"; exit 1
fi

# init from the installed program, into a folder of the test's own.
out=$work/out
mkdir -p "$out/ca" "$out/nginx-tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=cams.example.test -keyout "$out/ca/key.pem" -out "$out/ca/cert.pem" 2>/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$out/host_key"
cat >"$out/sshd_config" <<CONF
Include $out/etc/ssh/sshd_config.d/*.conf
Port 22
HostKey $out/host_key
UsePAM no
CONF
set +e
"$root/usr/bin/barkline-relay" init --domain cams.example.test --state /var/lib/barkline-relay \
  --etc "$out/etc" --cert "$out/ca/cert.pem" --key "$out/ca/key.pem" \
  --sshd-config "$out/sshd_config" --nginx-log "$out/access.log" >"$out/init.log" 2>&1
rc=$?
set -e
if [ "$rc" != 0 ] && [ "$rc" != 3 ]; then cat "$out/init.log"; echo "FAIL: init ($rc)"; exit 1; fi
# What is left, as the package leaves it: the login user exists, and tokens
# are made as the service user (the state is its own).
if grep -q "Create the login user" "$out/init.log"; then
  cat "$out/init.log"; echo "FAIL: init asks for a user the package made"; exit 1
fi
grep -qF "runuser -u barkline-relay -- barkline-relay token add --uses 1" "$out/init.log" ||
  { cat "$out/init.log"; echo "FAIL: init's token step"; exit 1; }
# An sshd that cannot answer: init says why, not only that it failed.
set +e
"$root/usr/bin/barkline-relay" init --domain cams.example.test --state /var/lib/barkline-relay \
  --etc "$out/etc2" --cert "$out/ca/cert.pem" --key "$out/ca/key.pem" \
  --sshd-config "$out/no-such-config" >"$out/init2.log" 2>&1
rc=$?
set -e
[ "$rc" = 3 ] && grep -q "sshd -T failed: .*no-such-config" "$out/init2.log" ||
  { cat "$out/init2.log"; echo "FAIL: init on a failing sshd ($rc)"; exit 1; }
snippet=$out/etc/ssh/sshd_config.d/barkline-relay.conf
site=$out/etc/nginx/sites-available/barkline-relay
[ -f "$snippet" ] && [ -f "$site" ] || { echo "FAIL: init wrote no snippet or site"; exit 1; }
grep -q "^Match User mossel" "$snippet" || { echo "FAIL: snippet not under Match User"; exit 1; }
grep -q "$root/usr/bin/barkline-relay keys" "$snippet" ||
  { echo "FAIL: snippet does not name the installed program"; exit 1; }
[ "$(stat -c %U /var/lib/barkline-relay/relay.db)" = barkline-relay ] ||
  { echo "FAIL: database not the service user's"; exit 1; }
# What init leaves: nginx's workers (here an account of no rights) read the
# feed and nothing else in the state folder, also after a command run by hand.
runuser -u barkline-relay -- "$root/usr/bin/barkline-relay" token add >/dev/null 2>&1 ||
  { echo "FAIL: token add as the service user"; exit 1; }
echo '{"version": "1.2.3"}' >"$st/feed/latest.json"
chmod 0644 "$st/feed/latest.json"
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
[ "$(nobody cat "$st/feed/latest.json")" = '{"version": "1.2.3"}' ] ||
  { echo "FAIL: the feed is not readable to others"; exit 1; }
for f in relay.db secret.key relay.json; do
  [ -e "$st/$f" ] || { echo "FAIL: init made no $f"; exit 1; }
  if nobody cat "$st/$f" >/dev/null 2>&1; then echo "FAIL: $f readable to others"; exit 1; fi
done
if nobody ls "$st" >/dev/null 2>&1; then echo "FAIL: the state folder is listable"; exit 1; fi
if find "$st" -mindepth 1 -path "$st/feed" -prune -o -perm /077 -print | grep .; then
  echo "FAIL: files in the state folder open to others"; exit 1
fi
/usr/sbin/sshd -t -f "$out/sshd_config" || { echo "FAIL: sshd -t"; exit 1; }
/usr/sbin/sshd -T -C user=mossel,host=x,addr=127.0.0.1 -f "$out/sshd_config" |
  grep -x 'allowtcpforwarding remote' >/dev/null || { echo "FAIL: snippet not applied to mossel"; exit 1; }
cat >"$out/nginx.conf" <<CONF
pid $out/nginx.pid;
error_log $out/nginx-error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $out/nginx-tmp/body;
  proxy_temp_path $out/nginx-tmp/proxy;
  fastcgi_temp_path $out/nginx-tmp/fcgi;
  uwsgi_temp_path $out/nginx-tmp/uwsgi;
  scgi_temp_path $out/nginx-tmp/scgi;
  include $site;
}
CONF
nginx -t -c "$out/nginx.conf" -p "$out" || { echo "FAIL: nginx -t"; exit 1; }
echo "inside: ok"
INSIDE
unshare --mount --propagation private bash "$work/inside.sh" "$work" 2>&1 | tee "$work/inside.log"
grep -qx "inside: ok" "$work/inside.log" || fail "in the throw-away root"

# This machine's own files stayed as they were.
[ "$(host_state)" = "$before" ] || fail "the machine changed: $before -> $(host_state)"
echo "PASS"
