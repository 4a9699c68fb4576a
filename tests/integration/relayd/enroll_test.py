"""Enrolment at the relay service: tokens, concurrency, bad input, the repeat."""

import concurrent.futures
import contextlib
import http.client
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay_env import (Proc, fake_pubkey, free_port, free_range, make_sign_key,  # noqa
                       owner_link_fragment, port_open, signed_owner_fragment, wait_until)

PROGRAM = os.environ["BARKLINE_RELAY"]
# The same table runs on each backend: SQLite unless this names postgresql.
BACKEND = os.environ.get("RELAY_TEST_DATABASE", "sqlite")


class EnrollTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="relay-enroll-")
        cls.state = f"{cls.dir}/state"
        cls.port = free_port()
        lo, hi = free_range(100)
        cls.range = (lo, hi)
        database = []
        cls.pg = None
        if BACKEND == "postgresql":
            from pg_env import Postgres
            cls.pg = Postgres()
            cls.db = cls.pg.database()
            r = subprocess.run([PROGRAM, "migrate", "--database", cls.db["owner_socket"],
                                "--grant", cls.db["service"]], capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            database = ["--database", cls.db["service_socket"]]
        r = subprocess.run([PROGRAM, "init", "--domain", "relay.test", "--state", cls.state,
                            "--etc", f"{cls.dir}/etc", "--ports", f"{lo}-{hi}",
                            "--service-port", str(cls.port), "--public-port", "443",
                            "--sshd-config", "/dev/null", "--socket", "none", *database],
                           capture_output=True, text=True)
        assert r.returncode in (0, 3), r.stdout + r.stderr
        # Pictures wait long enough here that a slow host is still being
        # waited for whatever the machine's load.
        with open(f"{cls.state}/relay.json") as f:
            settings = json.load(f)
        settings["picture_timeout_ms"] = 20000
        settings["node"] = "node-a"
        with open(f"{cls.state}/relay.json", "w") as f:
            json.dump(settings, f)
        cls.service = Proc([PROGRAM, "serve", "--state", cls.state], f"{cls.dir}/service.log")
        assert wait_until(lambda: port_open(cls.port), 15), cls.service.text()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        if cls.pg:
            cls.pg.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cli(self, *args):
        return subprocess.run([PROGRAM, *args, "--state", self.state], capture_output=True,
                              text=True)

    def token(self, *args):
        r = self.cli("token", "add", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def post(self, body, raw=None, path="/enroll"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        data = raw if raw is not None else json.dumps(body).encode()
        c.request("POST", path, data, {"Content-Type": "application/json",
                                       "X-Real-IP": "192.0.2.7"})
        r = c.getresponse()
        text = r.read()
        c.close()
        try:
            return r.status, json.loads(text)
        except ValueError:
            return r.status, text

    def test_fifty_at_once_get_fifty_ports_and_slugs(self):
        tok = self.token()
        keys = [fake_pubkey() for _ in range(50)]
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            answers = list(pool.map(
                lambda k: self.post({"token": tok, "label": "Cam", "pubkey": k}), keys))
        self.assertTrue(all(st == 200 for st, _ in answers), answers[:3])
        ports = {a["port"] for _, a in answers}
        slugs = {a["slug"] for _, a in answers}
        self.assertEqual(len(ports), 50)
        self.assertEqual(len(slugs), 50)
        self.assertTrue(all(self.range[0] <= p <= self.range[1] for p in ports))
        for _, a in answers:
            self.assertRegex(a["slug"], r"^[a-km-np-z2-9]{18}$")
            self.assertEqual(a["url"], f"https://{a['slug']}.relay.test/")
            self.assertRegex(a["code"], r"^[0-9A-HJKMNP-TV-Z]{12}$")
            self.assertIn("owner_key", a)

    def test_a_one_use_token_under_fifty_enrolments_enrols_exactly_one(self):
        tok = self.token("--uses", "1")
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            answers = list(pool.map(
                lambda _: self.post({"token": tok, "label": "Cam", "pubkey": fake_pubkey()}),
                range(50)))
        self.assertEqual(sorted(st for st, _ in answers), [200] + [403] * 49)

    def test_tokens_refused_and_the_repeat_enrolment(self):
        used = self.token("--uses", "1")
        key = fake_pubkey()
        st, first = self.post({"token": used, "label": "Hall", "pubkey": key})
        self.assertEqual(st, 200)
        revoked = self.token()
        prefix = self.cli("token", "list").stdout.splitlines()[-1].split()[0]
        self.assertEqual(self.cli("token", "revoke", prefix).returncode, 0)
        expired = self.token("--expires", "0")
        cases = [("used up", used), ("revoked", revoked), ("expired", expired),
                 ("unknown", "not-a-token"), ("missing", "")]
        for name, tok in cases:
            with self.subTest(name):
                st, body = self.post({"token": tok, "label": "Cam", "pubkey": fake_pubkey()})
                self.assertEqual(st, 403)
                self.assertIn("error", body)

        # The repeat: the same answer for the token that enrolled the key, even
        # used up; never the owner key again; refused under any other token.
        st, again = self.post({"token": used, "label": "Hall", "pubkey": key})
        self.assertEqual(st, 200)
        self.assertNotIn("owner_key", again)
        self.assertEqual({k: first[k] for k in ("slug", "port", "url", "code")}, again)
        other = self.token()
        st, _ = self.post({"token": other, "label": "Hall", "pubkey": key})
        self.assertEqual(st, 403)
        # Revoked installations are not enrolled again.
        self.assertEqual(self.cli("revoke", first["slug"]).returncode, 0)
        st, _ = self.post({"token": used, "label": "Hall", "pubkey": key})
        self.assertEqual(st, 403)

    def enter(self, slug, fragment):
        """The owner link's POST as the page sends it: the session cookie, or None."""
        host = f"{slug}.relay.test"
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        c.request("POST", "/.barkline/enter", json.dumps({"owner": fragment}),
                  {"Host": host, "Origin": f"https://{host}",
                   "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie")
        c.close()
        if r.status != 200:
            return None
        self.assertEqual(self.check(slug, cookie.split(";")[0]), "owner")
        return cookie

    def check(self, slug, cookie, header="X-Role"):
        """What nginx's auth_request check is given for this cookie: the role,
        or another of the answer's headers."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        c.request("GET", "/check", headers={"X-Host": f"{slug}.relay.test", "X-Method": "GET",
                                            "X-Uri": "/", "Cookie": cookie})
        r = c.getresponse()
        r.read()
        c.close()
        return r.getheader(header) if r.status == 204 else None

    def test_the_check_sends_a_camera_held_on_another_node_there(self):
        st, inst = self.post({"token": self.token(), "label": "Den", "pubkey": fake_pubkey()})
        self.assertEqual(st, 200, inst)
        slug, port = inst["slug"], str(inst["port"])
        session = self.enter(slug, owner_link_fragment(inst["owner_key"], slug)).split(";")[0]
        where = lambda: (self.check(slug, session, "X-Port"), self.check(slug, session, "X-Node"))
        self.assertEqual(where(), (port, None))

        def held(rows):
            """Records of this slug: (node, seconds since it connected, seconds
            since its last renewal), stamped by the database's clock."""
            clock = ("floor(extract(epoch FROM now()))::bigint" if self.pg else
                     "CAST(strftime('%s', 'now') AS INTEGER)")
            sql = ["DELETE FROM tunnels"] + [
                f"INSERT INTO tunnels (node, slug, port, since, stamped, expires) VALUES "
                f"('{node}', '{slug}', {port}, {clock} - {age}, {clock} - {renewed}, "
                f"{clock} - {renewed} + 30)" for node, age, renewed in rows]
            if self.pg:
                self.pg.sql("; ".join(sql), db=self.db["name"])
            else:
                with contextlib.closing(sqlite3.connect(f"{self.state}/relay.db")) as db:
                    for s in sql:
                        db.execute(s)
                    db.commit()
            time.sleep(1.2)  # a slug's holder is looked up at most once a second

        # Only nodes on one shared database route by the records; one node on
        # SQLite answers with its own port whatever the table says.
        elsewhere = (None, "node-b") if self.pg else (port, None)
        cases = [("held on another node", [("node-b", 5, 1)], elsewhere),
                 ("connected here later", [("node-b", 20, 1), ("node-a", 5, 1)], (port, None)),
                 ("connected there later", [("node-b", 5, 1), ("node-a", 20, 1)], elsewhere),
                 ("the other node's record expired", [("node-b", 5, 40)], (port, None)),
                 ("a record naming no possible node", [("node b;", 1, 1)], (port, None)),
                 ("no record", [], (port, None))]
        for name, rows, want in cases:
            with self.subTest(name):
                held(rows)
                self.assertEqual(where(), want)

    def test_a_lost_first_reply_costs_the_owner_nothing(self):
        tok = self.token("--uses", "1")
        keyfile = f"{self.dir}/owner_sign_key"
        body = {"token": tok, "label": "Hall", "pubkey": fake_pubkey(),
                "owner_pub": make_sign_key(keyfile)}
        # The installation's connection is cut once the relay has stored the
        # enrolment: the reply never arrives.
        before = self.count()
        data = json.dumps(body).encode()
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"POST /enroll HTTP/1.1\r\nHost: relay.test\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data)
                  + data)
        self.assertTrue(wait_until(lambda: self.count() == before + 1, 10), self.service.text())
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

        # The retry at the next launch gets the answer it missed (the token was
        # for one use), with no owner key in it: the installation has its own.
        st, again = self.post(body)
        self.assertEqual(st, 200, again)
        self.assertEqual(sorted(again), ["code", "owner_pub", "port", "slug", "url"])
        self.assertEqual(again["owner_pub"], "kept")
        slug = again["slug"]
        fragment = signed_owner_fragment(keyfile, slug)
        self.assertIsNotNone(self.enter(slug, fragment))
        self.assertIsNone(self.enter(slug, fragment))  # single use
        # Another link for another camera, an unsigned one, or one signed by
        # another key: refused.
        other = f"{self.dir}/other_sign_key"
        other_pub = make_sign_key(other)
        self.assertIsNone(self.enter(slug, signed_owner_fragment(other, slug)))
        self.assertIsNone(self.enter(slug, owner_link_fragment("A" * 43, slug)))

        # Someone with the same public key and token cannot put their owner key
        # in its place; the installation's own goes on working.
        st, answer = self.post(dict(body, owner_pub=other_pub))
        self.assertEqual(st, 403, answer)
        self.assertNotIn("owner_key", answer)
        self.assertIsNone(self.enter(slug, signed_owner_fragment(other, slug)))
        self.assertIsNotNone(self.enter(slug, signed_owner_fragment(keyfile, slug)))
        st, _ = self.post(body)
        self.assertEqual(st, 200)

        # The operator's rotate: the installation's own key stops working,
        # the key it prints works in its place. The owner's session, which
        # the check has just answered (and keeps in memory), ends at once.
        session = self.enter(slug, signed_owner_fragment(keyfile, slug)).split(";")[0]
        self.assertEqual([self.check(slug, session) for _ in range(3)], ["owner"] * 3)
        r = self.cli("owner", "rotate", slug)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(self.check(slug, session))
        handed = r.stdout.strip().splitlines()[-1]
        self.assertIsNone(self.enter(slug, signed_owner_fragment(keyfile, slug)))
        session = self.enter(slug, owner_link_fragment(handed, slug)).split(";")[0]
        self.assertEqual(self.check(slug, session), "owner")
        # So does a revoke.
        self.assertEqual(self.cli("revoke", slug).returncode, 0)
        self.assertIsNone(self.check(slug, session))
        # An installation that sent no key of its own gets one, once, as before.
        st, first = self.post({"token": self.token(), "label": "Old", "pubkey": fake_pubkey()})
        self.assertEqual(st, 200)
        self.assertIsNotNone(self.enter(first["slug"],
                                        owner_link_fragment(first["owner_key"], first["slug"])))

    def test_a_slow_camera_host_holds_up_no_other_picture(self):
        tok = self.token()
        cams = {}
        for name in ("slow", "fast"):
            st, cams[name] = self.post({"token": tok, "label": name, "pubkey": fake_pubkey()})
            self.assertEqual(st, 200)
        # The camera hosts at the tunnels' ports: the fast one answers at once,
        # the slow one takes the request and says nothing until told.
        jpeg = b"\xff\xd8 a fast camera \xff\xd9"
        listeners, held, accepted = [], [], threading.Event()

        def host(port, fast):
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", port))
            ls.listen(8)
            listeners.append(ls)

            def loop():
                while True:
                    try:
                        c, _ = ls.accept()
                    except OSError:
                        return
                    c.recv(4096)
                    if fast:
                        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                                  b"Content-Length: %d\r\nConnection: close\r\n\r\n"
                                  % len(jpeg) + jpeg)
                        c.close()
                    else:
                        held.append(c)
                        accepted.set()
            threading.Thread(target=loop, daemon=True).start()

        host(cams["slow"]["port"], False)
        host(cams["fast"]["port"], True)
        try:
            page, csrf = self.viewer_page()
            for cam in cams.values():
                st, _ = self.page_post("/api/add", {"code": cam["code"]}, page, csrf)
                self.assertEqual(st, 200)
            slow = {}
            t = threading.Thread(target=lambda: slow.update(
                answer=self.page_get(f"/api/picture?slug={cams['slow']['slug']}", page)))
            t.start()
            self.assertTrue(accepted.wait(10))
            # While the slow host is being waited for: the fast one's picture
            # and the list of cameras.
            self.assertEqual(self.page_get(f"/api/picture?slug={cams['fast']['slug']}", page),
                             (200, jpeg))
            st, body = self.page_get("/api/cameras", page)
            self.assertEqual(st, 200)
            self.assertEqual(sorted(c["label"] for c in json.loads(body)["cameras"]),
                             ["fast", "slow"])
            self.assertTrue(t.is_alive(), "the slow picture was answered before its host spoke")
            # The slow host answers badly at last: "no picture".
            held[0].sendall(b"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")
            held[0].close()
            t.join(15)
            self.assertEqual(slow["answer"][0], 404)
            # Without the viewer page's session: nothing.
            st, _ = self.page_get("/api/picture?slug=" + cams["fast"]["slug"], {"__Host-bkv": "x"})
            self.assertEqual(st, 401)
        finally:
            for ls in listeners:
                ls.close()
            for c in held:
                c.close()

    def viewer_page(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        c.request("GET", "/", headers={"Host": "relay.test"})
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        token = r.getheader("Set-Cookie").split(";")[0].split("=", 1)[1]
        csrf = body.split("const csrf = '")[1].split("'")[0]
        return {"__Host-bkv": token}, csrf

    def page_get(self, path, page):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path, headers={"Host": "relay.test", "Cookie": "; ".join(
            f"{k}={v}" for k, v in page.items())})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def page_post(self, path, body, page, csrf):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("POST", path, json.dumps(body), {
            "Host": "relay.test", "Origin": "https://relay.test", "X-CSRF-Token": csrf,
            "X-Real-IP": "192.0.2.8", "Content-Type": "application/json",
            "Cookie": "; ".join(f"{k}={v}" for k, v in page.items())})
        r = c.getresponse()
        text = r.read()
        c.close()
        return r.status, text

    def test_bad_input_gets_a_clear_error_and_changes_nothing(self):
        tok = self.token()
        before = self.count()
        good = {"token": tok, "label": "Cam", "pubkey": fake_pubkey()}
        cases = [
            ("not JSON", None, b"{not json", 400),
            ("not an object", None, b"[1, 2]", 400),
            ("huge body", None, b'{"token": "' + b"x" * 20000 + b'"}', 413),
            ("rsa key", dict(good, pubkey="ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC fenrow"),
             None, 400),
            ("truncated key", dict(good, pubkey=fake_pubkey()[:40]), None, 400),
            ("key with options", dict(good, pubkey='command="x" ' + fake_pubkey()), None, 400),
            ("key with a newline", dict(good, pubkey=fake_pubkey() + "\nssh-ed25519 AAAA"),
             None, 400),
            ("control character", dict(good, label="Hall\x1b[31m"), None, 400),
            ("bidi override", dict(good, label="Hall\u202egpj.exe"), None, 400),
            ("label too long", dict(good, label="x" * 65), None, 400),
            ("owner_pub not a key", dict(good, owner_pub="c2hvcnQ"), None, 400),
            ("owner_pub not text", dict(good, owner_pub=5), None, 400),
        ]
        for name, body, raw, status in cases:
            with self.subTest(name):
                st, answer = self.post(body, raw)
                self.assertEqual(st, status, answer)
        self.assertEqual(self.count(), before)
        st, _ = self.post(dict(good, label="Küche \u00e9t\u00e9 🐕"))
        self.assertEqual(st, 200)

    def test_a_locked_database_fails_the_enrolment_and_keeps_serving(self):
        tok = self.token()
        with self.locked():
            st, body = self.post({"token": tok, "label": "Cam", "pubkey": fake_pubkey()})
            self.assertEqual(st, 503, body)
        st, _ = self.post({"token": tok, "label": "Cam", "pubkey": fake_pubkey()})
        self.assertEqual(st, 200)
        log = self.service.text()
        self.assertNotIn(tok, log)

    @contextlib.contextmanager
    def locked(self):
        """Another writer holds the database (the tables, on PostgreSQL)."""
        if self.pg:
            holder = subprocess.Popen(
                ["/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-h", self.pg.sockdir, "-p",
                 str(self.pg.port), "-U", self.db["owner"], "-d", self.db["name"], "-c",
                 "BEGIN; LOCK TABLE tokens, installations IN ACCESS EXCLUSIVE MODE; "
                 "SELECT pg_sleep(60)"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=dict(os.environ, PGAPPNAME="relay-test-lock"))
            try:
                self.assertTrue(wait_until(lambda: self.pg.sql(
                    "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND "
                    "relation = 'tokens'::regclass", db=self.db["name"]).stdout.strip() == "1",
                    15))
                yield
            finally:
                # Ending psql would leave its session asleep with the lock.
                self.pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE application_name = 'relay-test-lock'")
                holder.wait(20)
            return
        db = sqlite3.connect(f"{self.state}/relay.db", timeout=1)
        db.execute("BEGIN EXCLUSIVE")
        try:
            yield
        finally:
            db.rollback()
            db.close()

    def count(self):
        if self.pg:
            return int(self.pg.sql("SELECT count(*) FROM installations",
                                   db=self.db["name"]).stdout)
        db = sqlite3.connect(f"file:{self.state}/relay.db?mode=ro", uri=True)
        try:
            return db.execute("SELECT count(*) FROM installations").fetchone()[0]
        finally:
            db.close()


if __name__ == "__main__":
    unittest.main()
