"""A rolling upgrade on a shared PostgreSQL database started here. A node still
running the previous release (built from its commit, schema version 1) keeps
enrolling and checking owners while two `migrate` runs of this program bring
the database to the current version at once and a node of this program starts
beside it; then the two releases serve side by side: ports unique across
both, each sees the other's installations and revocations, and the new node
renews its records."""

import concurrent.futures
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from pg_env import PG_BIN, ADMIN, Postgres  # noqa
from relay_env import (Proc, fake_pubkey, free_port, free_range, owner_link_fragment,  # noqa
                       port_open, run, wait_until)

PROGRAM = os.environ["BARKLINE_RELAY"]
PREVIOUS = os.environ["BARKLINE_RELAY_PREVIOUS"]
SCHEMA = 2
PREVIOUS_SCHEMA = 1
# The advisory lock migrations run under.
MIGRATE_LOCK = 0x62726c6d69677231
DOMAIN = "relay.test"


class Node:
    """One relay service (no sshd or nginx: what it answers nginx and
    installations is asked of it directly)."""

    def __init__(self, program, state, name, url=None, ports=None, upgrade_of=None):
        """A node set up by `init`, or one upgraded in place: another node's
        state folder (its relay.json and key, as the older release wrote
        them) run by this program."""
        self.program, self.state, self.port = program, state, free_port()
        if upgrade_of:
            shutil.copytree(upgrade_of.state, state)
        else:
            r = run([program, "init", "--domain", DOMAIN, "--state", state,
                     "--etc", f"{state}-etc", "--ports", f"{ports[0]}-{ports[1]}",
                     "--public-port", "443", "--sshd-config", "/dev/null", "--socket", "none",
                     "--database", url])
            assert r.returncode in (0, 3), r.stdout + r.stderr
        with open(f"{state}/relay.json") as f:
            settings = json.load(f)
        settings.update(node=name, service_port=self.port, ssh_port=free_port())
        with open(f"{state}/relay.json", "w") as f:
            json.dump(settings, f)
        self.proc = None

    def start(self):
        self.proc = Proc([self.program, "serve", "--state", self.state], f"{self.state}.log")

    def started(self, limit=15):
        return wait_until(lambda: port_open(self.port), limit)

    def cli(self, *args):
        return run([self.program, *args, "--state", self.state])

    def http(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        c.request(method, path, body, headers or {})
        r = c.getresponse()
        text = r.read()
        c.close()
        return r.status, r.headers, text

    def enroll(self, token, pubkey):
        st, _, text = self.http("POST", "/enroll",
                                json.dumps({"token": token, "label": "Cam", "pubkey": pubkey}),
                                {"Content-Type": "application/json", "X-Real-IP": "192.0.2.9"})
        return st, json.loads(text) if text.startswith(b"{") else text

    def owner_session(self, inst):
        """The owner link's session cookie on this node, or None."""
        host = f"{inst['slug']}.{DOMAIN}"
        st, headers, _ = self.http(
            "POST", "/.barkline/enter",
            json.dumps({"owner": owner_link_fragment(inst["owner_key"], inst["slug"])}),
            {"Host": host, "Origin": f"https://{host}", "Content-Type": "application/json"})
        return headers.get("Set-Cookie", "").split(";")[0] if st == 200 else None

    def role(self, slug, cookie):
        """What nginx's check is told for this cookie: the role, or None."""
        st, headers, _ = self.http("GET", "/check", headers={
            "X-Host": f"{slug}.{DOMAIN}", "X-Method": "GET", "X-Uri": "/", "Cookie": cookie})
        return headers.get("X-Role") if st == 204 else None

    def stop(self):
        if self.proc:
            self.proc.stop()


class Traffic:
    """What an installation and its owner do, over and over on one node: a new
    enrolment, the same one again (a lost reply), the owner link and the
    check. Every round that goes wrong is kept, with when it happened."""

    def __init__(self, node, token):
        self.node, self.token = node, token
        self.rounds, self.failures = [], []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def one(self):
        key = fake_pubkey()
        st, inst = self.node.enroll(self.token, key)
        if st != 200:
            return f"enrol: {st} {inst}"
        st, again = self.node.enroll(self.token, key)
        if st != 200 or (again["slug"], again["port"]) != (inst["slug"], inst["port"]):
            return f"enrol again: {st} {again}"
        cookie = self.node.owner_session(inst)
        if not cookie:
            return "owner link refused"
        role = self.node.role(inst["slug"], cookie)
        return None if role == "owner" else f"check: {role}"

    def run(self):
        while not self.stop_flag.is_set():
            try:
                failed = self.one()
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                failed = repr(e)
            t = time.monotonic()
            self.rounds.append(t)
            if failed:
                self.failures.append((t, failed))
            # A pace that leaves the port range room for the whole test.
            self.stop_flag.wait(0.05)

    def count_between(self, start, end):
        return sum(start <= t <= end for t in self.rounds)

    def stop(self):
        self.stop_flag.set()
        self.thread.join(60)


class RollingUpgrade(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="relay-upgrade-")
        self.pg = Postgres()
        self.db = self.pg.database()
        self.cleanups = [lambda: shutil.rmtree(self.dir, ignore_errors=True), self.pg.close]

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def sql(self, text):
        return self.pg.sql(text, db=self.db["name"]).stdout.strip()

    def migrate(self, program):
        return subprocess.Popen([program, "migrate", "--database", self.db["owner_socket"],
                                 "--grant", self.db["service"]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def schema(self):
        return self.sql("SELECT table_name, column_name, data_type FROM "
                        "information_schema.columns WHERE table_schema = 'public' ORDER BY 1, 2"
                        ) + self.sql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' "
                                     "ORDER BY 1")

    def test_the_previous_release_keeps_serving_through_the_migration_and_beside_the_new(self):
        out, err = self.migrate(PREVIOUS).communicate(timeout=120)
        self.assertIn(f"from version 0 to {PREVIOUS_SCHEMA}", out, err)
        ports = free_range(600)
        old = Node(PREVIOUS, f"{self.dir}/old", "node-old", self.db["service_socket"], ports)
        old.start()
        self.cleanups.append(old.stop)
        self.assertTrue(old.started(), old.proc.text())
        token = old.cli("token", "add").stdout.strip()
        traffic = Traffic(old, token)
        self.cleanups.append(traffic.stop)
        self.assertTrue(wait_until(lambda: len(traffic.rounds) >= 5, 20), traffic.failures)

        # Another node's migration waits on the lock (held here, as a slow
        # one would hold it): two `migrate` runs and a node of the new
        # release starting meanwhile. The old node must not wait with them.
        holder = subprocess.Popen(
            [f"{PG_BIN}/psql", "-X", "-q", "-h", self.pg.sockdir, "-p", str(self.pg.port),
             "-U", ADMIN, "-d", self.db["name"], "-t", "-A"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.cleanups.append(holder.kill)
        holder.stdin.write(f"SELECT 'held' FROM pg_advisory_lock({MIGRATE_LOCK});\n")
        holder.stdin.flush()
        while holder.stdout.readline().strip() not in ("held", ""):
            pass
        waiting = lambda n: self.sql(  # noqa: E731
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == str(n)
        migrations = [self.migrate(PROGRAM), self.migrate(PROGRAM)]
        self.assertTrue(wait_until(lambda: waiting(2), 20))
        new = Node(PROGRAM, f"{self.dir}/new", "node-new", upgrade_of=old)
        new.start()
        self.cleanups.append(new.stop)
        self.assertTrue(wait_until(lambda: waiting(3), 20), new.proc.text())
        held_from = time.monotonic()
        time.sleep(2)
        held_until = time.monotonic()
        holder.stdin.write("SELECT pg_advisory_unlock_all();\n\\q\n")
        holder.stdin.flush()
        holder.wait(20)
        outs = [p.communicate(timeout=120) for p in migrations]
        self.assertEqual([p.returncode for p in migrations], [0, 0], outs)
        self.assertEqual(sorted(o.splitlines()[0] for o, _ in outs),
                         [f"schema already at version {SCHEMA}",
                          f"schema migrated from version {PREVIOUS_SCHEMA} to {SCHEMA}"], outs)
        self.assertEqual(self.sql("SELECT string_agg(version::text, ',' ORDER BY version) "
                                  "FROM schema_version"), "1,2")
        # One schema: the same as a fresh database's at this version.
        upgraded = self.schema()
        self.db, fresh = self.pg.database(), self.db
        out, err = self.migrate(PROGRAM).communicate(timeout=120)
        self.assertIn(f"from version 0 to {SCHEMA}", out, err)
        self.assertEqual(self.schema(), upgraded)
        self.db = fresh
        # The new node waited for that migration and started on its result.
        self.assertTrue(new.started(), new.proc.text())
        migrated_at = time.monotonic()
        time.sleep(2)
        traffic.stop()
        self.assertEqual(traffic.failures, [], old.proc.text()[-3000:])
        # The old node served all along: while the migrations waited, and after.
        self.assertGreater(traffic.count_between(held_from, held_until), 0)
        self.assertGreater(traffic.count_between(migrated_at, time.monotonic()), 0)
        print(f"the previous release served {len(traffic.rounds)} rounds without a failure "
              f"({traffic.count_between(held_from, held_until)} while the migrations waited)",
              file=sys.stderr)

        # Side by side: enrolments on both at once get unique ports.
        new_token = new.cli("token", "add").stdout.strip()
        jobs = [(old, token), (new, new_token)] * 10
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda j: j[0].enroll(j[1], fake_pubkey()), jobs))
        self.assertTrue(all(st == 200 for st, _ in answers), answers[:3])
        self.assertEqual(self.sql("SELECT count(*) = count(DISTINCT port) FROM installations "
                                  "WHERE NOT revoked"), "t")
        on_old, on_new = answers[0][1], answers[1][1]
        # Each release opens the other's installations to their owners, and
        # a revocation made with either one reaches the other's check.
        for inst, enrolled_by, other in ((on_new, new, old), (on_old, old, new)):
            with self.subTest(enrolled_by=enrolled_by.program):
                cookie = other.owner_session(inst)
                self.assertTrue(cookie)
                self.assertEqual(other.role(inst["slug"], cookie), "owner")
                r = enrolled_by.cli("revoke", inst["slug"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(wait_until(lambda: other.role(inst["slug"], cookie) is None, 5))
        r = old.cli("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(on_new["slug"], r.stdout)

        # The new release records where its tunnels are; the old one's
        # installations are untouched by it.
        keeper = Proc([PROGRAM, "reconcile", "--loop", "--interval-ms", "200", "--state",
                       new.state], f"{self.dir}/reconcile.log")
        self.cleanups.append(keeper.stop)
        seen = lambda: self.sql("SELECT seen FROM nodes WHERE name = 'node-new'")  # noqa: E731
        self.assertTrue(wait_until(lambda: seen() != "", 15), keeper.text())
        first = int(seen())
        self.assertTrue(wait_until(lambda: int(seen()) > first, 15), keeper.text())
        r = new.cli("nodes")
        self.assertIn("node-new (this node)\n  serving", r.stdout)
        self.assertEqual(old.cli("token", "list").returncode, 0)


if __name__ == "__main__":
    unittest.main()
