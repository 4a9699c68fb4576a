"""A whole relay for tests: the relay service, the system's sshd and nginx, each
started here on free ports with the configuration `barkline-relay init` writes,
a test CA for TLS, and two accounts of the test's own (the camera login and the
service user), removed at the end. Everything is ended by PID."""

import base64
import hashlib
import hmac
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

DOMAIN = "relay.test"


_ports_given = set()


def free_port():
    """A port nothing listens on now, never one given before in this process:
    the kernel may hand out a port just released again (a relay once got
    the same port for HTTPS and for the redirect, and nginx refused the
    site)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _ports_given:
            _ports_given.add(port)
            return port


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def wait_until(pred, limit=20.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def free_range(size=100):
    """A run of ports nothing listens on now, away from the ephemeral range."""
    for _ in range(50):
        lo = random.randrange(20000, 31000)
        if not any(port_open(p) for p in range(lo, lo + size)):
            return lo, lo + size - 1
    raise RuntimeError("no free port range")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def must(argv, **kw):
    r = run(argv, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{argv} failed: {r.stdout}{r.stderr}")
    return r.stdout


class Proc:
    def __init__(self, argv, log, env=None):
        self.log = log
        self.f = open(log, "ab")
        self.p = subprocess.Popen(argv, stdout=self.f, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, env=env)

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(10)
        self.f.close()

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")


def make_ca(d, names=(DOMAIN, f"*.{DOMAIN}"), stem="cert", ca_name="relay test CA"):
    """A CA (ca.pem), and a certificate it signed for `names` and 127.0.0.1
    (<stem>.pem, <stem>.key)."""
    must(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
          "-subj", f"/CN={ca_name}"])
    sign_cert(d, names, stem)


def sign_cert(d, names, stem, usage=None):
    """A certificate that d/ca.pem signs for `names` (the first is its CN) and
    127.0.0.1; `usage`: its extendedKeyUsage."""
    must(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", f"{d}/{stem}.key", "-out", f"{d}/{stem}.csr", "-subj", f"/CN={names[0]}"])
    with open(f"{d}/{stem}.ext", "w") as f:
        f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + ",IP:127.0.0.1\n")
        if usage:
            f.write(f"extendedKeyUsage={usage}\n")
    must(["openssl", "x509", "-req", "-in", f"{d}/{stem}.csr", "-CA", f"{d}/ca.pem", "-CAkey",
          f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{stem}.pem", "-days", "2",
          "-extfile", f"{d}/{stem}.ext"])


def make_node_certs(d, names):
    """The peers' CA (d/ca.pem) and each node's own certificate, naming it,
    for its peer listener and as a client (d/<name>.pem, d/<name>.key)."""
    make_ca(d, (names[0],), stem=names[0], ca_name=f"peers test CA {os.path.basename(d)}")
    for name in names[1:]:
        sign_cert(d, (name,), name, "serverAuth,clientAuth")


def in_netns(netns, fn, *args):
    """fn(*args) in the named network namespace (None: here), on a thread of
    its own: only that thread enters it, and sockets it opens stay there."""
    if netns is None:
        return fn(*args)
    import ctypes
    out = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
            try:
                if ctypes.CDLL(None, use_errno=True).setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), f"setns {netns}")
            finally:
                os.close(fd)
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def account_tag(prefixes):
    """Seven random digits that no account named prefix + digits has yet. The
    process id is no help: tests in process namespaces of their own all run
    with small ones, and an account a killed run left behind stays."""

    def taken(name):
        try:
            pwd.getpwnam(name)
            return True
        except KeyError:
            return False

    while True:
        tag = f"{random.randrange(10**7):07d}"
        if not any(taken(prefix + tag) for prefix in prefixes):
            return tag


class RelayDomain:
    """What every node of one relay shares: the camera login, the service's
    and nginx's accounts, the ports, the certificate for the domain and the
    SSH host key. Accounts are removed at close."""

    def __init__(self, d, ports=100):
        self.tag = account_tag(("bkl", "bks", "bkw"))
        os.makedirs(f"{d}/ca")
        self.login = f"bkl{self.tag}"
        self.service_user = f"bks{self.tag}"
        # nginx's workers run as an account of their own, as Debian's do
        # (www-data): only its group may reach the service's socket.
        self.nginx_user = f"bkw{self.tag}"
        self.users = []
        for user in (self.service_user, self.login, self.nginx_user):
            must(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                  "--shell", "/usr/sbin/nologin", user])
            self.users.append(user)
        # A locked account ("!") may not log in even with a key when sshd runs
        # without PAM; "*" has no password and is not locked.
        must(["usermod", "-p", "*", self.login])
        self.ssh_port, self.https_port = free_port(), free_port()
        self.http_port, self.service_port = free_port(), free_port()
        self.lo, self.hi = free_range(ports)
        make_ca(f"{d}/ca")
        self.ca, self.cert, self.cert_key = f"{d}/ca/ca.pem", f"{d}/ca/cert.pem", f"{d}/ca/cert.key"
        os.chmod(self.cert_key, 0o600)
        self.secret_key = None  # the first node's
        self.host_key = f"{d}/host_ed25519"
        must(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "hostkey", "-f",
              self.host_key])

    def close(self):
        for user in self.users:
            run(["pkill", "-KILL", "-u", user])
            # userdel refuses an account a process still runs as.
            wait_until(lambda: run(["pgrep", "-u", user]).returncode != 0, 5)
            run(["userdel", user])
        self.users = []


class Relay:
    """The relay's three engines and its reconciler, as an operator runs them.

    Alone by default. One node of several: `netns` runs it in that network
    namespace, reached at `address`; `domain` is the RelayDomain its nodes
    share (accounts, ports, certificate, SSH host key); `database` the URL
    its `init` takes; `init_args` more of init's options; `inside` the
    command prefix that runs a command on the node, if not `ip netns exec`;
    `shared_db` (Postgres, database) that several relays share (their owner
    closes it); `key_from` the secret key of another node of the domain."""

    def __init__(self, program, ports=100, netns=None, address="127.0.0.1", domain=None,
                 database=None, init_args=(), inside=None, shared_db=None, key_from=None):
        self.dir = tempfile.mkdtemp(prefix="relay-e2e-")
        os.chmod(self.dir, 0o755)
        self.netns, self.address = netns, address
        # What runs each of its commands there (`inside`: another way in).
        self.inside = inside or (["ip", "netns", "exec", netns] if netns else [])
        self.procs = {}
        # sshd runs the key lookup only from a path that no group or other
        # can write, all the way up: a private copy under /run.
        # (A name of its own: several relays of one test share its pid.)
        self.bindir = tempfile.mkdtemp(prefix="barkline-relay-test-", dir="/run")
        os.chmod(self.bindir, 0o755)
        self.program = f"{self.bindir}/barkline-relay"
        shutil.copy2(program, self.program)
        os.chmod(self.program, 0o755)
        self.own_domain = domain is None
        self.domain = domain or RelayDomain(f"{self.dir}/domain", ports)
        for name in ("login", "service_user", "nginx_user", "ssh_port", "https_port",
                     "http_port", "service_port", "lo", "hi", "ca"):
            setattr(self, name, getattr(self.domain, name))
        self.state = f"{self.dir}/state"
        self.socket = f"{self.dir}/run/service.sock"
        self.etc = f"{self.dir}/etc"
        for suffix in ("", ".pub"):
            shutil.copy2(self.domain.host_key + suffix, f"{self.dir}/host_ed25519{suffix}")
        os.makedirs("/run/sshd", exist_ok=True)
        self.sshd_config = f"{self.dir}/sshd_config"
        with open(self.sshd_config, "w") as f:
            f.write(f"Include {self.etc}/ssh/sshd_config.d/*.conf\n"
                    f"Port {self.ssh_port}\nListenAddress 127.0.0.1\n" +
                    (f"ListenAddress {address}\n" if address != "127.0.0.1" else "") +
                    f"HostKey {self.dir}/host_ed25519\nPidFile {self.dir}/sshd.pid\n"
                    f"AllowUsers {self.login}\nUsePAM no\nStrictModes no\nLogLevel VERBOSE\n")
        self.nginx_log = f"{self.dir}/access.log"
        # The same relay on either backend: SQLite unless the test's
        # environment names postgresql, then a server of its own.
        self.pg = None
        self.pg_owned = shared_db is None
        # A set-up that fails part way ends what it started (processes,
        # accounts, the database server), as close() would.
        try:
            database = ["--database", database] if database else []
            if shared_db:
                self.pg, self.db = shared_db
                database = ["--database", self.db["service_socket"]]
            elif not database and os.environ.get("RELAY_TEST_DATABASE", "sqlite") == "postgresql":
                from pg_env import Postgres
                self.pg = Postgres()
                self.db = self.pg.database()
                must([self.program, "migrate", "--database", self.db["owner_socket"], "--grant",
                      self.db["service"]])
                database = ["--database", self.db["service_socket"]]
            if key_from:
                os.makedirs(self.state)
                shutil.copy2(key_from, f"{self.state}/secret.key")
            if "--peer-listen" in init_args:
                # Each node's nginx keeps its peer listener's answers apart.
                init_args = [*init_args, "--peer-check-cache", f"{self.dir}/peer-checks"]
            out = run(self.inside + [
                self.program, "init", *database, "--domain", DOMAIN, "--state", self.state,
                "--etc", self.etc, "--ports", f"{self.lo}-{self.hi}",
                "--public-port", str(self.https_port), "--http-port", str(self.http_port),
                "--service-port", str(self.service_port), "--ssh-port", str(self.ssh_port),
                "--ssh-user", self.login, "--service-user", self.service_user,
                "--cert", self.domain.cert, "--key", self.domain.cert_key,
                "--sshd-config", self.sshd_config, "--nginx-log", self.nginx_log,
                "--socket", self.socket, "--nginx-group", self.nginx_user, *init_args])
            self.init_output = out.stdout + out.stderr
            self.init_status = out.returncode
            if out.returncode not in (0, 3):
                raise RuntimeError("init failed: " + self.init_output)
            # Every node of a domain uses the first one's secret key, which
            # init made; written into place, keeping the file's owner and mode.
            if self.domain.secret_key:
                with open(self.domain.secret_key, "rb") as src, \
                        open(f"{self.state}/secret.key", "wb") as dst:
                    dst.write(src.read())
            else:
                self.domain.secret_key = f"{self.state}/secret.key"
            os.makedirs(f"{self.dir}/nginx-tmp")
            with open(f"{self.dir}/nginx.conf", "w") as f:
                f.write(f"daemon off;\nmaster_process on;\nworker_processes 1;\n"
                        f"user {self.nginx_user};\n"
                        f"pid {self.dir}/nginx.pid;\nerror_log {self.dir}/nginx-error.log info;\n"
                        f"events {{ worker_connections 1024; }}\n"
                        f"http {{\n  client_body_temp_path {self.dir}/nginx-tmp/body;\n"
                        f"  proxy_temp_path {self.dir}/nginx-tmp/proxy;\n"
                        f"  fastcgi_temp_path {self.dir}/nginx-tmp/fcgi;\n"
                        f"  uwsgi_temp_path {self.dir}/nginx-tmp/uwsgi;\n"
                        f"  scgi_temp_path {self.dir}/nginx-tmp/scgi;\n"
                        f"  access_log off;\n"
                        f"  include {self.etc}/nginx/sites-available/barkline-relay;\n}}\n")
            self.start_service()
            self.procs["reconcile"] = Proc(self.inside + [
                self.program, "reconcile", "--state", self.state, "--loop", "--interval-ms", "300"],
                f"{self.dir}/reconcile.log")
            self.start_sshd()
            self.procs["nginx"] = Proc(self.inside + ["nginx", "-c", f"{self.dir}/nginx.conf",
                                                      "-p", self.dir], f"{self.dir}/nginx.log")
            for port, host in ((self.ssh_port, address), (self.https_port, "127.0.0.1"),
                               (self.service_port, "127.0.0.1")):
                if not wait_until(lambda: self.port_open(port, host), 15):
                    raise RuntimeError(f"nothing listens on {port}: " + self.logs())
        except BaseException:
            self.close()
            raise

    def port_open(self, port, host="127.0.0.1"):
        """Something listens on `port` of this relay's own loopback (or `host`)."""
        return in_netns(self.netns, port_open, port, host)

    def start_sshd(self, log="sshd.log"):
        self.procs["sshd"] = Proc(self.inside + ["/usr/sbin/sshd", "-D", "-e", "-f",
                                                 self.sshd_config], f"{self.dir}/{log}")

    def start_service(self):
        # The socket's folder, as the unit makes it before every start.
        unit = open(f"{self.etc}/systemd/system/barkline-relay.service").read()
        pre = re.search(r"^ExecStartPre=\+(.*)$", unit, re.M).group(1).split()
        must(pre)
        self.procs["service"] = Proc(self.inside + [
            "setpriv", f"--reuid={self.service_user}", f"--regid={self.service_user}",
             "--clear-groups", self.program, "serve", "--state", self.state],
            # The account's own home, as its unit gives it: libpq looks there
            # for client certificates.
            f"{self.dir}/service.log", env=dict(os.environ, HOME="/nonexistent"))
        if not wait_until(lambda: self.port_open(self.service_port) and
                          os.path.exists(self.socket), 15):
            raise RuntimeError("the relay service did not start: " + self.logs())

    def restart_service(self, sig=signal.SIGTERM):
        self.procs["service"].stop(sig)
        self.start_service()

    def enrolled(self, pubkey):
        """How many installations hold this public key ("ssh-ed25519 <base64>")."""
        if self.pg:
            # Spelled into the SQL: only base64 text gets that far.
            if not re.fullmatch(r"ssh-ed25519 [A-Za-z0-9+/=]+", pubkey):
                return 0
            r = self.pg.sql(f"SELECT count(*) FROM installations WHERE pubkey = '{pubkey}'",
                            db=self.db["name"], check=False)
            return int(r.stdout) if r.returncode == 0 else 0
        import sqlite3
        try:
            db = sqlite3.connect(f"file:{self.state}/relay.db?mode=ro", uri=True)
            try:
                return db.execute("SELECT count(*) FROM installations WHERE pubkey = ?",
                                  (pubkey,)).fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return 0

    def cli(self, *args):
        return run(self.inside + [self.program, *args, "--state", self.state])

    def token(self, *args):
        r = self.cli("token", "add", *args)
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    def logs(self):
        out = []
        for name, p in self.procs.items():
            out.append(f"--- {name}\n{p.text()[-3000:]}")
        return "\n".join(out)

    def sshd_sessions(self):
        """The per-connection sshd processes (every child of the listener)."""
        pid = self.procs["sshd"].p.pid
        r = run(["ps", "-o", "pid=", "--ppid", str(pid)])
        return [int(x) for x in r.stdout.split()]

    def close(self):
        for pid in self.sshd_sessions() if "sshd" in self.procs else []:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for name in ("nginx", "sshd", "reconcile", "service"):
            if name in self.procs:
                self.procs[name].stop(signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
        if self.own_domain:
            self.domain.close()
        shutil.rmtree(self.bindir, ignore_errors=True)
        if self.pg and self.pg_owned:
            self.pg.close()
        if not os.environ.get("KEEP_RELAY_TEST"):
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- HTTPS through nginx, with names resolved to 127.0.0.1 ---
    def origin(self, host):
        return f"https://{host}:{self.https_port}"

    def request(self, host, path, method="GET", body=None, headers=None, cookies=None,
                timeout=10):
        """(status, headers dict (lower-case keys, Set-Cookie list), body bytes)"""
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.check_hostname = True
        raw = socket.create_connection((self.address, self.https_port), timeout=timeout)
        s = ctx.wrap_socket(raw, server_hostname=host)
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        h = {"Host": f"{host}:{self.https_port}", "Connection": "close"}
        if data is not None:
            h["Content-Type"] = "application/json"
            h["Content-Length"] = str(len(data))
        if cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        h.update(headers or {})
        req = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items())
        s.sendall(req.encode() + b"\r\n" + (data or b""))
        chunks = []
        while True:
            try:
                c = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not c:
                break
            chunks.append(c)
        s.close()
        resp = b"".join(chunks)
        head, _, rest = resp.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
        headers_out = {"set-cookie": []}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            k, v = k.strip().lower(), v.strip()
            if k == "set-cookie":
                headers_out["set-cookie"].append(v)
            else:
                headers_out[k] = v
        if headers_out.get("transfer-encoding") == "chunked":
            out, r = b"", rest
            while r:
                size_line, _, r = r.partition(b"\r\n")
                n = int(size_line.split(b";")[0] or b"0", 16)
                if n == 0:
                    break
                out, r = out + r[:n], r[n + 2:]
            rest = out
        return status, headers_out, rest


class Installation:
    """A fenrow with an enroll.json, in a mount namespace whose /etc/hosts names
    the relay (its enrolment URL is the relay's real name): `hosts` is that
    file, `ssh_host` the name or address its tunnel goes to."""

    def __init__(self, relay, name, token, enroll_port=None, hosts=None, ssh_host="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix=f"relay-e2e-{name}-", dir=relay.dir)
        self.support = f"{self.dir}/data/Fenrow"
        os.makedirs(self.support)
        self.port = free_port()
        with open(f"{self.dir}/hosts", "w") as f:
            f.write(hosts or f"127.0.0.1 localhost {DOMAIN}\n")
        with open(f"{self.dir}/no-sound.conf", "w") as f:
            f.write("pcm.!default { type hw card 99 }\n")
        with open(f"{self.support}/enroll.json", "w") as f:
            json.dump({"enroll_url": f"https://{DOMAIN}:{enroll_port or relay.https_port}/enroll",
                       "token": token, "label": name, "host": ssh_host,
                       "ssh_port": relay.ssh_port, "user": relay.login}, f)
        env = {k: v for k, v in os.environ.items() if k not in ("FENROW_CONFIG", "FENROW_FPS")}
        env.update(HOME=self.dir, XDG_DATA_HOME=f"{self.dir}/data",
                   XDG_CACHE_HOME=f"{self.dir}/cache", FENROW_ARCHIVE=f"{self.dir}/archive",
                   FENROW_PORT=str(self.port), FENROW_OPEN_BROWSER="0",
                   ALSA_CONFIG_PATH=f"{self.dir}/no-sound.conf", SSL_CERT_FILE=relay.ca)
        self.env = env
        self.start()

    def start(self):
        self.proc = Proc(["unshare", "-m", "--", "sh", "-c",
                          'mount --bind "$0" /etc/hosts && exec "$@"', f"{self.dir}/hosts",
                          os.environ["FENROW"]], f"{self.dir}/fenrow.log", env=self.env)

    def config(self):
        try:
            with open(f"{self.support}/config.json") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def pubkey(self):
        with open(f"{self.support}/id_tunnel.pub") as f:
            return f.read().strip()

    def owner_fragment(self):
        """A fresh owner link, signed as the tray signs it."""
        return signed_owner_fragment(f"{self.support}/owner_sign_key", self.slug)

    def stop(self):
        self.proc.stop()


def cookie_value(headers, name):
    for line in headers["set-cookie"]:
        if line.startswith(name + "="):
            return line.split(";")[0].split("=", 1)[1]
    return None


def owner_link_fragment(owner_key, slug, life=120, now=None):
    """The owner link's fragment as the installation mints it."""
    key = base64.urlsafe_b64decode(owner_key + "=" * (-len(owner_key) % 4))
    exp = str(int((now or time.time()) + life))
    nonce = base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
    mac = hmac.new(key, f"{slug}|{exp}|{nonce}".encode(), hashlib.sha256).digest()
    return f"{exp}.{nonce}." + base64.urlsafe_b64encode(mac).decode().rstrip("=")


def fake_pubkey():
    blob = b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + os.urandom(32)
    return "ssh-ed25519 " + base64.b64encode(blob).decode() + " fenrow"


def make_sign_key(path):
    """An Ed25519 owner key as an installation keeps it (PEM); its public half
    as the enrolment request carries it (base64url of the 32 raw bytes)."""
    must(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path])
    os.chmod(path, 0o600)
    return sign_key_public(path)


def sign_key_public(path):
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return base64.urlsafe_b64encode(der[-32:]).decode().rstrip("=")


def signed_owner_fragment(key_path, slug, life=120):
    """The owner link's fragment as an installation signs it with its own key."""
    exp = str(int(time.time() + life))
    nonce = base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
    # Ed25519 signs in one go: openssl wants a file, not a pipe.
    with tempfile.NamedTemporaryFile() as msg:
        msg.write(f"{slug}|{exp}|{nonce}".encode())
        msg.flush()
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_path,
                              "-in", msg.name], capture_output=True, check=True).stdout
    assert len(sig) == 64
    return f"{exp}.{nonce}." + base64.urlsafe_b64encode(sig).decode().rstrip("=")


class CutFirstReply:
    """A TCP relay in front of `target` that passes everything, except that on
    its first connection it cuts both sides as soon as the server has
    something to send after `committed()` came true: the request reached the
    relay and was stored, and its answer is lost on the way back."""

    def __init__(self, target, committed):
        self.target, self.committed = target, committed
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.cut = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            first = self.connections == 1
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, first), daemon=True).start()

    def _pump(self, src, dst, cut_reply):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if cut_reply and self.committed():
                    self.cut.set()
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.sock.close()
