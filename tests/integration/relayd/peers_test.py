"""Two relay nodes of one domain on this machine, each with its own sshd, nginx,
service and reconciler, sharing one PostgreSQL server started here: a camera
whose tunnel node B holds is answered on node A through B's peer listener
(mutual TLS), and that listener takes a camera's name, never a port or an
address, from peers with a valid certificate only, and applies the method
rule again."""

import grp
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from pg_env import Postgres  # noqa
from relay_env import (DOMAIN, Proc, Relay, cookie_value, free_port, make_ca,  # noqa
                       make_node_certs, must, owner_link_fragment, port_open, wait_until)

PROGRAM = os.environ["BARKLINE_RELAY"]


class Camera:
    """What a camera's tunnel reaches: answers every request with what it
    received; /stream sends one chunk, then waits for `go` before the next."""

    def __init__(self, name):
        self.name = name
        self.go = threading.Event()
        camera = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                if n:
                    self.rfile.read(n)
                if self.path == "/stream":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("X-Accel-Buffering", "no")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    self.wfile.write(b"6\r\nfirst\n\r\n")
                    self.wfile.flush()
                    camera.go.wait(15)
                    self.wfile.write(b"7\r\nsecond\n\r\n0\r\n\r\n")
                    return
                body = json.dumps({"camera": camera.name, "method": self.command,
                                   "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()}})
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Set-Cookie", "camera=1")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body.encode())

            do_GET = do_POST = do_HEAD = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.go.set()
        self.server.shutdown()
        self.server.server_close()


def https(port, host, raw_request, cert=None, ca=None, server_name=None, first_only=False):
    """One request over TLS to 127.0.0.1:port (`raw_request` sent as is);
    (status, headers, body). A handshake refused counts as status 0."""
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = server_name is not None
    if cert:
        ctx.load_cert_chain(f"{cert}.pem", f"{cert}.key")
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s = ctx.wrap_socket(raw, server_hostname=server_name or host)
        s.sendall(raw_request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if first_only and b"first" in data:
                break
        s.close()
    except (ssl.SSLError, ConnectionResetError) as e:
        return 0, {}, str(e).encode()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return status, headers, body


def camera_seen(body):
    """The camera's echo in a (possibly chunked) body, or None."""
    start = body.find(b"{")
    try:
        return json.loads(body[start:body.rfind(b"}") + 1]) if start >= 0 else None
    except ValueError:
        return None


class TwoNodes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls.build()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def build(cls):
        cls.dir = tempfile.mkdtemp(prefix="relay-peers-")
        os.chmod(cls.dir, 0o755)
        cls.cleanups.append(lambda: shutil.rmtree(cls.dir, ignore_errors=True))
        cls.pg = Postgres()
        cls.cleanups.append(cls.pg.close)
        db = cls.db = cls.pg.database()
        must([PROGRAM, "migrate", "--database", db["owner_socket"], "--grant", db["service"]])
        # The peers' CA and each node's own certificate; a node the CA
        # vouches for that no list names; and a stranger from another CA.
        peers = f"{cls.dir}/peers"
        os.makedirs(peers)
        make_node_certs(peers, ["nodea", "nodeb", "nodez"])
        os.makedirs(f"{cls.dir}/stranger")
        make_ca(f"{cls.dir}/stranger", ("nodea",), stem="nodea")
        cls.peers = peers
        listen = {"nodea": free_port(), "nodeb": free_port()}
        cls.listen = listen

        def node(name, others, **kw):
            return Relay(PROGRAM, ports=20, shared_db=(cls.pg, db), init_args=[
                "--node", name, "--peer-listen", f"127.0.0.1:{listen[name]}",
                "--peer-cert", f"{peers}/{name}.pem", "--peer-key", f"{peers}/{name}.key",
                "--peer-ca", f"{peers}/ca.pem", "--peers", others], **kw)
        # A's list also names a node "nodec" at B's address, which B's
        # certificate does not name.
        cls.a = node("nodea", f"nodeb=127.0.0.1:{listen['nodeb']},"
                              f"nodec=127.0.0.1:{listen['nodeb']}")
        cls.cleanups.append(cls.a.close)
        cls.b = node("nodeb", f"nodea=127.0.0.1:{listen['nodea']}", key_from=f"{cls.a.state}/secret.key")
        cls.cleanups.append(cls.b.close)
        for n in (cls.a, cls.b):
            if not wait_until(lambda: port_open(listen["nodea"]) and port_open(listen["nodeb"])):
                raise RuntimeError(n.logs())

        # Three cameras: one held on B, one on A, one enrolled without a tunnel.
        token = cls.a.token()
        cls.cams = {}
        for name, holder in (("held-on-b", cls.b), ("held-on-a", cls.a), ("no-tunnel", None)):
            cam = Camera(name)
            cls.cleanups.append(cam.close)
            key = f"{cls.dir}/{name}"
            must(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
            with open(f"{key}.pub") as f:
                pub = f.read().strip()
            # Enrolled where its tunnel goes, so that its port lies in that
            # node's range: on this one machine each node records the ports
            # of its own range that something listens on.
            st, _, body = (holder or cls.a).request(
                DOMAIN, "/enroll", "POST", {"token": token, "label": name, "pubkey": pub})
            assert st == 200, body
            cam.reply = json.loads(body)
            cam.host = f"{cam.reply['slug']}.{DOMAIN}"
            if holder:
                tunnel = Proc(["ssh", "-i", key, "-p", str(holder.ssh_port), "-N", "-T",
                               "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                               "-o", "UserKnownHostsFile=/dev/null",
                               "-o", "ExitOnForwardFailure=yes", "-R",
                               f"127.0.0.1:{cam.reply['port']}:127.0.0.1:{cam.port}",
                               f"{holder.login}@127.0.0.1"], f"{key}.log")
                cls.cleanups.append(tunnel.stop)
                if not wait_until(lambda: port_open(cam.reply["port"]), 20):
                    raise RuntimeError(tunnel.text() + holder.logs())
            cls.cams[name] = cam

    @classmethod
    def tearDownClass(cls):
        for fn in reversed(cls.cleanups):
            try:
                fn()
            except Exception as e:  # noqa: BLE001 -- the rest still run
                print("cleanup:", e, file=sys.stderr)

    def logs(self):
        out = ""
        for n in (self.a, self.b):
            with open(f"{n.dir}/nginx-error.log", errors="replace") as f:
                out += f"--- {n.dir} nginx\n" + f.read()[-1500:]
            out += n.logs()
        return out

    def owner_cookie(self, node, cam):
        frag = owner_link_fragment(cam.reply["owner_key"], cam.reply["slug"])
        st, h, _ = node.request(cam.host, "/.barkline/enter", "POST", {"owner": frag},
                                headers={"Origin": node.origin(cam.host)})
        self.assertEqual(st, 200)
        return {"__Host-bk": h["set-cookie"][0].split(";")[0].split("=", 1)[1]}

    def peer(self, host, method="GET", path="/", headers=None, cert="nodea", target=None):
        """A request straight to B's peer listener, as node A (or `cert`) asks."""
        h = {"Host": host, "Connection": "close", **(headers or {})}
        if method == "POST":
            h["Content-Length"] = "0"
        line = f"{method} {target or path} HTTP/1.1\r\n"
        raw = (line + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n").encode()
        return https(self.listen["nodeb"], "nodeb", raw,
                     cert=cert and (cert if "/" in cert else f"{self.peers}/{cert}"),
                     ca=f"{self.peers}/ca.pem", server_name="nodeb")

    def test_a_camera_held_on_another_node_answers_on_this_one(self):
        cam = self.cams["held-on-b"]
        a, b = self.a, self.b
        owner = self.owner_cookie(a, cam)
        def b_logged(path):
            with open(b.nginx_log) as f:
                return f" {cam.host} {path}\"" in f.read()
        # B's tunnel record reaches A's check: A's requests show in B's log
        # (on this one machine A could reach the tunnel's port itself).
        probes = iter(range(1000))

        def through_b():
            path = f"/probe{next(probes)}"
            return a.request(cam.host, path, cookies=owner)[0] == 200 and wait_until(
                lambda: b_logged(path), 2)
        self.assertTrue(wait_until(through_b, 40), self.pg.sql(
            "SELECT node, slug, port, expires FROM tunnels", db=self.db["name"]).stdout +
            cam.reply["slug"] + self.logs())
        for name, node in (("through B", a), ("on B itself", b)):
            with self.subTest(name):
                origin = node.origin(cam.host)
                open(b.nginx_log, "w").close()
                st, h, body = node.request(cam.host, "/api/capture", "POST", {"x": 1},
                                           headers={"Origin": origin}, cookies=owner)
                self.assertEqual(st, 200, body[:300])
                seen = camera_seen(body)
                self.assertEqual((seen["camera"], seen["method"]), ("held-on-b", "POST"))
                self.assertTrue(wait_until(lambda: b_logged("/api/capture"), 5))
                # What a local request gives the camera, and no more.
                self.assertNotIn("cookie", seen["headers"])
                self.assertNotIn("x-barkline-role", seen["headers"])
                self.assertEqual(seen["headers"]["host"], f"{cam.host}:{node.https_port}")
                self.assertEqual(h["set-cookie"], [])
                self.assertIn("max-age=", h.get("strict-transport-security", ""))
                self.assertEqual(node.request(cam.host, "/", "POST", {}, cookies=owner)[0], 403)
        self.assertEqual(a.request(cam.host, "/")[0], 401)
        # A streamed answer comes through both nodes at once: the first chunk
        # arrives while the camera still holds back the second.
        raw = (f"GET /stream HTTP/1.1\r\nHost: {cam.host}:{a.https_port}\r\n"
               f"Cookie: __Host-bk={owner['__Host-bk']}\r\nConnection: close\r\n\r\n").encode()
        st, h, body = https(a.https_port, cam.host, raw, ca=a.ca, server_name=cam.host,
                            first_only=True)
        self.assertEqual((st, b"first" in body, b"second" in body), (200, True, False))
        self.assertNotIn("x-accel-buffering", h)
        cam.go.set()
        # A friend's viewer page on A: the camera is online, and its picture
        # comes through B (the service reads the node's key by its group).
        key = f"{self.peers}/nodea.key"
        os.chown(key, 0, grp.getgrnam(a.service_user).gr_gid)
        os.chmod(key, 0o640)
        st, h, page = a.request(DOMAIN, "/")
        jar = {"__Host-bkv": cookie_value(h, "__Host-bkv")}
        csrf = re.search(rb"const csrf = '([^']+)'", page).group(1).decode()
        st, _, _ = a.request(DOMAIN, "/api/add", "POST", {"code": cam.reply["code"]},
                             headers={"Origin": a.origin(DOMAIN), "X-CSRF-Token": csrf},
                             cookies=jar)
        self.assertEqual(st, 200)
        st, _, body = a.request(DOMAIN, "/api/cameras", cookies=jar)
        self.assertEqual([c["online"] for c in json.loads(body)["cameras"]], [True])
        st, h, body = a.request(DOMAIN, f"/api/picture?slug={cam.reply['slug']}", cookies=jar)
        self.assertEqual((st, h.get("content-type")), (200, "image/jpeg"), body[:300])
        self.assertEqual({k: camera_seen(body)[k] for k in ("camera", "path")},
                         {"camera": "held-on-b", "path": "/camera.jpg"})
        self.assertTrue(wait_until(lambda: b_logged("/camera.jpg"), 5))

        self.assertTrue(wait_until(lambda: b_logged("/stream"), 10))

        # A holder's name leads only through A's list, and that node must
        # prove the name: a newer record naming a node not on the list, or
        # one whose address answers with another node's certificate, gets 502.
        for holder, logged in (("nodex", "no live upstreams"), ("nodec", 'does not match "nodec"')):
            with self.subTest(holder=holder):
                self.pg.sql("INSERT INTO tunnels (node, slug, port, since, stamped, expires) "
                            f"SELECT '{holder}', '{cam.reply['slug']}', {cam.reply['port']}, e, "
                            "e + 600, e + 900 FROM (SELECT extract(epoch FROM now())::bigint "
                            "AS e) now", db=self.db["name"])
                try:
                    self.assertTrue(wait_until(
                        lambda: a.request(cam.host, "/", cookies=owner)[0] == 502, 10))
                    with open(f"{a.dir}/nginx-error.log") as f:
                        self.assertIn(logged, f.read())
                finally:
                    self.pg.sql(f"DELETE FROM tunnels WHERE node = '{holder}'",
                                db=self.db["name"])
                self.assertTrue(wait_until(
                    lambda: a.request(cam.host, "/", cookies=owner)[0] == 200, 10))

    def test_the_peer_listener_takes_only_peers_and_a_camera_name(self):
        held, other, none = (self.cams[n] for n in ("held-on-b", "held-on-a", "no-tunnel"))
        origin = "https://" + held.host
        owner, viewer = {"X-Barkline-Role": "owner"}, {"X-Barkline-Role": "viewer"}
        cases = [
            # name, host, method, path, headers, client cert, request target, status
            ("no client certificate", held.host, "GET", "/", owner, None, None, 400),
            ("a certificate of another CA", held.host, "GET", "/", owner,
             f"{self.dir}/stranger/nodea", None, 400),
            ("a node no list names", held.host, "GET", "/", owner, "nodez", None, 403),
            ("owner looks", held.host, "GET", "/", owner, "nodea", None, 200),
            ("viewer looks", held.host, "GET", "/api/levels", viewer, "nodea", None, 200),
            ("viewer posts", held.host, "POST", "/api/capture", viewer, "nodea", None, 403),
            ("viewer's past runs", held.host, "GET", "/api/runs", viewer, "nodea", None, 403),
            ("owner posts without Origin", held.host, "POST", "/api/capture", owner, "nodea",
             None, 403),
            ("owner posts from its origin", held.host, "POST", "/api/capture",
             {**owner, "Origin": origin}, "nodea", None, 200),
            ("no access kind", held.host, "GET", "/", {}, "nodea", None, 403),
            ("a port for a host", f"127.0.0.1:{other.reply['port']}", "GET", "/", owner,
             "nodea", None, 502),
            ("a camera with no tunnel here", none.host, "GET", "/", owner, "nodea", None, 502),
            # Named ports and addresses change nothing: the camera is the
            # one the host names.
            ("a port in a header", held.host, "GET", "/", {**owner, "X-Port": other.reply["port"]},
             "nodea", None, 200),
            ("an address in the request line", held.host, "GET", "/", owner, "nodea",
             f"http://127.0.0.1:{other.reply['port']}/", 200),
        ]
        for name, host, method, path, headers, cert, target, want in cases:
            with self.subTest(name):
                st, _, body = self.peer(host, method, path, headers, cert, target)
                self.assertEqual(st, want, body[:300] + self.logs().encode())
                seen = camera_seen(body)
                if want == 200:
                    self.assertEqual(seen["camera"], "held-on-b")
                    self.assertNotIn("x-barkline-role", seen["headers"])
                else:
                    self.assertFalse(seen and "camera" in seen, body[:300])


    def test_the_peer_listener_keeps_answers_apart(self):
        # The listener keeps a yes for a second: a request that differs from
        # one just allowed in any one thing the check is told is checked
        # afresh, right after it.
        held, none = self.cams["held-on-b"], self.cams["no-tunnel"]
        origin = "https://" + held.host
        owner, viewer = {"X-Barkline-Role": "owner"}, {"X-Barkline-Role": "viewer"}
        pairs = [
            # what differs: (host, method, path, headers) allowed, then refused
            ("the access kind", (held.host, "GET", "/k1", owner), (held.host, "GET", "/k1", {}),
             403),
            ("owner, then viewer", (held.host, "POST", "/api/k2", {**owner, "Origin": origin}),
             (held.host, "POST", "/api/k2", {**viewer, "Origin": origin}), 403),
            ("the method", (held.host, "GET", "/api/k3", viewer),
             (held.host, "POST", "/api/k3", viewer), 403),
            ("the Origin", (held.host, "POST", "/api/k4", {**owner, "Origin": origin}),
             (held.host, "POST", "/api/k4", {**owner, "Origin": "https://elsewhere.test"}), 403),
            ("the path", (held.host, "GET", "/api/levels", viewer),
             (held.host, "GET", "/api/runs", viewer), 403),
            ("the camera", (held.host, "GET", "/k5", owner), (none.host, "GET", "/k5", owner), 502),
        ]
        for name, allowed, refused, want in pairs:
            with self.subTest(name):
                self.assertEqual(self.peer(*allowed)[0], 200, self.logs())
                self.assertEqual(self.peer(*refused)[0], want)

class InitTakesOnlyAddresses(unittest.TestCase):
    def test_peer_settings_that_init_refuses(self):
        good = {"--peer-listen": "10.0.0.1:8471", "--peer-cert": "/etc/p/a.pem",
                "--peer-key": "/etc/p/a.key", "--peer-ca": "/etc/p/ca.pem",
                "--peers": "nodeb=10.0.0.2:8471,nodec=[fd00::3]:8471"}
        cases = [
            # name, changed flags, what the refusal says
            ("a host name for a peer", {"--peers": "nodeb=relay-b.internal:8471"},
             "literal IP address"),
            ("more after the port", {"--peers": "nodeb=10.0.0.2:8471;x"}, "not an address:port"),
            ("a peer name that is no DNS label", {"--peers": "Node_B=10.0.0.2:8471"},
             "not a lower-case DNS label"),
            ("a listener on every address", {"--peer-listen": "0.0.0.0:8471"},
             "private network"),
            ("a port out of range", {"--peer-listen": "10.0.0.1:70000"}, "not address:port"),
            ("no CA", {"--peer-ca": None}, "need all of"),
            ("a relative certificate", {"--peer-cert": "a.pem"}, "absolute paths"),
            ("a check cache path that would break the site",
             {"--peer-check-cache": "/var/cache/x;y"}, "absolute paths"),
            # Not the peers' own, but nginx would refuse the site all the same.
            ("the public port also the redirect's",
             {"--public-port": "8443", "--http-port": "8443"}, "own ports must differ"),
        ]
        with tempfile.TemporaryDirectory() as d:
            def init(flags):
                argv = [PROGRAM, "init", "--domain", DOMAIN, "--state", f"{d}/state",
                        "--etc", f"{d}/etc", "--socket", "none", "--sshd-config", "/dev/null",
                        "--ports", "40000-40099"]
                for k, v in flags.items():
                    if v is not None:
                        argv += [k, v]
                return subprocess.run(argv, capture_output=True, text=True)
            for name, changed, said in cases:
                with self.subTest(name):
                    r = init({**good, **changed})
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertFalse(os.path.exists(f"{d}/etc"))
            # The same flags with nothing changed are taken, and reach the site.
            r = init(good)
            self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
            with open(f"{d}/etc/nginx/sites-available/barkline-relay") as f:
                site = f.read()
            self.assertIn("server [fd00::3]:8471;", site)
            self.assertIn("listen 10.0.0.1:8471 ssl;", site)

    def test_node_names_take_the_peer_names_rule(self):
        """A node's name is a lower-case DNS label, as a peer's is: whether it
        comes from --node, the host's name or an older relay.json."""
        with tempfile.TemporaryDirectory() as d:
            def relay(*args, hostname=None, state="state"):
                argv = [PROGRAM, *args, "--state", f"{d}/{state}"]
                if hostname:
                    # A host of that name: its own UTS namespace.
                    argv = ["unshare", "--uts", sys.executable, "-c",
                            "import os, socket, sys; socket.sethostname(sys.argv[1]); "
                            "os.execv(sys.argv[2], sys.argv[2:])", hostname, *argv]
                return subprocess.run(argv, capture_output=True, text=True)

            def init(*flags, **kw):
                return relay("init", "--domain", DOMAIN, "--etc", f"{d}/etc", "--socket", "none",
                             "--sshd-config", "/dev/null", "--ports", "40000-40099", *flags, **kw)
            nowhere = "postgresql:///relay?host=/nonexistent"
            cases = [
                # name, flags, host name, taken, what the refusal says
                ("upper case", ["--node", "Node-A"], None, False, "--node is not a lower-case"),
                ("an underscore", ["--node", "node_a"], None, False, "--node is not"),
                ("a dot", ["--node", "node.a"], None, False, "--node is not"),
                ("a leading dash", ["--node", "-nodea"], None, False, "--node is not"),
                ("64 characters", ["--node", "a" * 64], None, False, "--node is not"),
                ("63 characters", ["--node", "a" * 63], None, True, None),
                ("a digit and a dash", ["--node", "node-7"], None, True, None),
                ("shared, the host's name has an underscore", ["--database", nowhere],
                 "Relay_1", False, "--node relay-1"),
                ("shared, the host's name is a full name", ["--database", nowhere],
                 "relay1.example.org", False, "--node relay1-example-org"),
                # Host names are case-blind: this one is taken in lower case,
                # and init goes on to the (missing) database.
                ("shared, the host's name in capitals", ["--database", nowhere], "RELAY-2",
                 False, "database postgresql://"),
                ("alone, a host's name that is no label", [], "Relay_1", True, None),
            ]
            for name, flags, hostname, taken, said in cases:
                with self.subTest(name):
                    shutil.rmtree(f"{d}/etc", ignore_errors=True)
                    shutil.rmtree(f"{d}/state", ignore_errors=True)
                    r = init(*flags, hostname=hostname)
                    if taken:
                        self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
                        continue
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertFalse(os.path.exists(f"{d}/etc"))
                    if "database" in said:
                        self.assertNotIn("host's name", r.stderr)

            # An older relay.json may hold a name the old rule took: a node
            # sharing a database refuses to start and says what to change; it
            # does not rename itself (its records and drain flag would stay
            # behind under the old name). One node alone never uses it.
            r = init("--node", "node-a", state="old")
            self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
            with open(f"{d}/old/relay.json") as f:
                settings = json.load(f)
            settings["node"] = "Node_A.lan"
            with open(f"{d}/old/relay.json", "w") as f:
                json.dump(settings, f)
            r = relay("list", state="old")
            self.assertEqual(r.returncode, 0, r.stderr)
            settings["database"] = nowhere
            with open(f"{d}/old/relay.json", "w") as f:
                json.dump(settings, f)
            for command in (["serve"], ["reconcile"], ["nodes"]):
                with self.subTest(command[0]):
                    r = relay(*command, state="old")
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(f'node "Node_A.lan" in {d}/old/relay.json is not a lower-case',
                                  r.stderr)
                    self.assertIn('for example "node-a-lan"', r.stderr)
            with open(f"{d}/old/relay.json") as f:
                self.assertEqual(json.load(f)["node"], "Node_A.lan")


if __name__ == "__main__":
    unittest.main()
