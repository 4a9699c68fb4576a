"""The relay's store on a real PostgreSQL server started here: the storage
contract, migrations (concurrent, repeated, newer than the program), the
service role's limits, TLS with verify-full, and enrolments spread over
several relay service nodes sharing the database."""

import concurrent.futures
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from pg_env import Postgres  # noqa
from relay_env import Proc, fake_pubkey, free_port, free_range, port_open, run, wait_until  # noqa

PROGRAM = os.environ["BARKLINE_RELAY"]
STORAGE_TESTS = os.environ["RELAY_STORAGE_TESTS"]
# The schema version this program migrates to.
SCHEMA = 2


class PostgresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres()
        cls.dir = tempfile.mkdtemp(prefix="relay-pg-test-")

    @classmethod
    def tearDownClass(cls):
        cls.pg.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def migrate(self, url, *extra):
        return run([PROGRAM, "migrate", "--database", url, *extra], timeout=120)

    def init(self, state, url, port=None, ports=None):
        lo, hi = ports or free_range(20)
        return run([PROGRAM, "init", "--domain", "relay.test", "--state", state,
                    "--etc", f"{state}-etc", "--ports", f"{lo}-{hi}",
                    "--service-port", str(port or free_port()), "--public-port", "443",
                    "--sshd-config", "/dev/null", "--database", url,
                    # The nodes are reached over TCP: the default socket's
                    # folder under /run is made only by the unit.
                    "--socket", "none"])

    def test_the_storage_contract_holds_on_postgresql(self):
        d = self.pg.database()
        r = run([STORAGE_TESTS], env=dict(os.environ, BARKLINE_TEST_PG=d["owner_socket"]),
                timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-2000:])
        ran = [line for line in r.stdout.splitlines() if line.startswith("[       OK ]")]
        self.assertTrue(any("/postgresql" in line for line in ran), r.stdout[-3000:])
        self.assertTrue(any("/sqlite" in line for line in ran), r.stdout[-3000:])
        self.assertEqual(sum("/postgresql" in x for x in ran), sum("/sqlite" in x for x in ran))

    def test_migrations_run_once_under_the_lock_and_the_service_role_cannot_change_the_schema(self):
        d = self.pg.database()
        # Three nodes starting together on a fresh database.
        procs = [subprocess.Popen([PROGRAM, "migrate", "--database", d["owner_socket"],
                                   "--grant", d["service"]],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(3)]
        outs = [p.communicate(timeout=120) for p in procs]
        self.assertEqual([p.returncode for p in procs], [0, 0, 0], outs)
        said = sorted(o[0].splitlines()[0] for o in outs)
        self.assertEqual(said, [f"schema already at version {SCHEMA}"] * 2 +
                         [f"schema migrated from version 0 to {SCHEMA}"], outs)
        versions = self.pg.sql("SELECT version FROM schema_version ORDER BY 1", db=d["name"]).stdout.split()
        self.assertEqual(versions, [str(v) for v in range(1, SCHEMA + 1)])

        def schema():
            return self.pg.sql(
                "SELECT table_name, column_name, data_type FROM information_schema.columns "
                "WHERE table_schema = 'public' ORDER BY 1, 2", db=d["name"]).stdout
        before = schema()
        r = self.migrate(d["owner_socket"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), f"schema already at version {SCHEMA}")
        self.assertEqual(schema(), before)

        for stmt in ("CREATE TABLE intruder (x int)",
                     "ALTER TABLE installations ADD COLUMN x int",
                     "DROP TABLE grants",
                     "TRUNCATE tokens",
                     "CREATE INDEX sneaky ON grants(kind)",
                     "DROP TRIGGER grants_changed ON grants",
                     "INSERT INTO schema_version (version) VALUES (99)"):
            r = self.pg.sql(stmt, db=d["name"], role=d["service"], check=False)
            self.assertNotEqual(r.returncode, 0, stmt)
            self.assertRegex(r.stderr, "permission denied|must be owner", stmt)
        self.assertEqual(schema(), before)

        # What the service does, it may: a relay whose URL names the service role.
        state = f"{self.dir}/svc-{d['name']}"
        r = self.init(state, d["service_socket"])
        self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
        r = run([PROGRAM, "token", "add", "--uses", "2", "--state", state])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([PROGRAM, "token", "list", "--state", state])
        self.assertIn("uses 2  active", r.stdout)

    def test_the_service_role_on_an_older_schema_is_told_to_migrate_and_a_newer_one_works(self):
        d = self.pg.database()
        state = f"{self.dir}/old-{d['name']}"
        r = self.init(state, d["service_socket"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("schema is at version 0", r.stderr)
        self.assertIn("barkline-relay migrate", r.stderr)
        self.assertEqual(self.pg.sql("SELECT to_regclass('tokens') IS NULL",
                                     db=d["name"]).stdout.strip(), "t")

        r = self.migrate(d["owner_socket"], "--grant", d["service"])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.init(state, d["service_socket"])
        self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
        self.assertEqual(run([PROGRAM, "token", "add", "--state", state]).returncode, 0)
        # A newer program's step added a table and a column (as every step
        # only adds): this one keeps working on it, the rights coming with
        # the owner's default privileges.
        self.pg.sql("CREATE TABLE later_nodes (name text PRIMARY KEY); "
                    "ALTER TABLE installations ADD COLUMN later text NOT NULL DEFAULT ''; "
                    f"INSERT INTO schema_version (version) VALUES ({SCHEMA + 1})",
                    db=d["name"], role=d["owner"])
        r = run([PROGRAM, "token", "add", "--state", state])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(run([PROGRAM, "token", "list", "--state", state]).stdout.splitlines()),
                         2)
        self.pg.sql("INSERT INTO later_nodes VALUES ('a')", db=d["name"], role=d["service"])
        r = self.migrate(d["owner_socket"])
        self.assertEqual(r.stdout.strip(), f"schema already at version {SCHEMA + 1}")

    def test_root_reaches_the_socket_through_the_peer_map_the_readme_gives(self):
        # The reconciler runs as root, with the service's URL; `migrate` as
        # root with the owner's. With `peer` authentication neither OS user
        # is its role: the map the README gives lets root in as those two.
        d = self.pg.database()
        url = {who: self.pg.socket_url(d[who], d["name"]) for who in ("owner", "service")}
        with open(f"{self.pg.data}/pg_hba.conf") as f:
            hba = f.read()
        with open(f"{self.pg.data}/pg_hba.conf", "w") as f:
            f.write(f"local {d['name']} {d['service']},{d['owner']} peer map=barkline\n" + hba)
        self.pg.sql("SELECT pg_reload_conf()")
        r = self.migrate(url["owner"], "--grant", d["service"])
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("Peer authentication failed", r.stderr)

        with open(f"{self.pg.data}/pg_ident.conf", "a") as f:
            f.write(f"barkline root {d['service']}\nbarkline root {d['owner']}\n")
        self.pg.sql("SELECT pg_reload_conf()")
        r = self.migrate(url["owner"], "--grant", d["service"])
        self.assertEqual(r.returncode, 0, r.stderr)
        state = f"{self.dir}/peer-{d['name']}"
        r = self.init(state, url["service"])
        self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
        r = run([PROGRAM, "nodes", "--state", state])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no node has registered yet", r.stdout)
        # Mapped to the service's role, root has its rights and no more.
        r = self.pg.sql("CREATE TABLE intruder (x int)", db=d["name"], role=d["service"],
                        check=False)
        self.assertIn("permission denied", r.stderr)

    def test_tls_verifies_the_server_and_no_password_is_ever_shown(self):
        d = self.pg.database()
        passfile = self.pg.passfile(f"{self.dir}/pass-{d['name']}", d["owner"],
                                    d["owner_password"])
        good = self.pg.tls_url(d["owner"], d["name"], passfile)
        r = self.migrate(good)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"migrated from version 0 to {SCHEMA}", r.stdout)
        # The server saw the owner's login over TLS.
        self.assertRegex(self.pg.log_text(), rf"connection authorized: user={d['owner']} "
                         rf"database={d['name']} application_name=barkline-relay SSL enabled")

        r = self.migrate(self.pg.tls_url(d["owner"], d["name"], passfile, ca=self.pg.wrong_ca))
        self.assertEqual(r.returncode, 1)
        self.assertIn("certificate verify failed", r.stderr)

        for weak in ("require", "prefer", "disable", "verify-ca"):
            r = self.migrate(good + f"&sslmode={weak}")
            self.assertEqual(r.returncode, 1, weak)
            self.assertIn(f"sslmode={weak} does not verify", r.stderr)

        secret = d["owner_password"]
        inline = f"postgresql://{d['owner']}:{secret}@localhost:{self.pg.port}/{d['name']}"
        r = self.migrate(inline + f"?sslrootcert={self.pg.ca}")
        self.assertEqual(r.returncode, 1)
        self.assertIn("carries a password", r.stderr)
        self.assertNotIn(secret, r.stdout + r.stderr)
        r = run([PROGRAM, "init", "--domain", "relay.test", "--state", f"{self.dir}/inline",
                 "--database", inline])
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(secret, r.stdout + r.stderr)
        # A URL libpq cannot read is not quoted back either.
        r = self.migrate(f"postgresql://{d['owner']}:%zz{secret}@localhost/{d['name']}")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read the URL", r.stderr)
        self.assertNotIn(secret, r.stderr)

        # A wrong password: refused by the server, and the message names
        # neither it nor the right one.
        wrong = self.pg.passfile(f"{self.dir}/wrong-{d['name']}", d["owner"], "not-the-password")
        r = self.migrate(self.pg.tls_url(d["owner"], d["name"], wrong))
        self.assertEqual(r.returncode, 1)
        self.assertIn("password authentication failed", r.stderr)
        self.assertNotIn("not-the-password", r.stderr)
        self.assertNotIn(secret, r.stderr)

    def test_nodes_sharing_the_database_enrol_concurrently_into_unique_ports(self):
        d = self.pg.database()
        self.assertEqual(self.migrate(d["owner_socket"], "--grant", d["service"]).returncode, 0)
        lo, hi = free_range(60)
        nodes = []
        try:
            for n in range(3):
                state = f"{self.dir}/node{n}-{d['name']}"
                port = free_port()
                r = self.init(state, d["service_socket"], port, (lo, hi))
                self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
                if nodes:
                    # One domain, one master key: every node reads what any
                    # other sealed or hashed.
                    shutil.copy(f"{nodes[0][0]}/secret.key", f"{state}/secret.key")
                proc = Proc([PROGRAM, "serve", "--state", state], f"{state}.log")
                nodes.append((state, port, proc))
            for _, port, proc in nodes:
                self.assertTrue(wait_until(lambda: port_open(port), 15), proc.text())

            # A token per node, so that nothing but the ports' index stands
            # between their enrolments; one-use tokens for the races.
            toks = [run([PROGRAM, "token", "add", "--state", s]).stdout.strip()
                    for s, _, _ in nodes]
            once = run([PROGRAM, "token", "add", "--uses", "1", "--state",
                        nodes[1][0]]).stdout.strip()
            same_tok = run([PROGRAM, "token", "add", "--uses", "1", "--state",
                            nodes[2][0]]).stdout.strip()

            def post(i, body):
                c = http.client.HTTPConnection("127.0.0.1", nodes[i % 3][1], timeout=30)
                c.request("POST", "/enroll", json.dumps(body).encode(),
                          {"Content-Type": "application/json", "X-Real-IP": "192.0.2.9"})
                r = c.getresponse()
                text = r.read()
                c.close()
                return r.status, json.loads(text) if text.startswith(b"{") else text

            keys = [fake_pubkey() for _ in range(45)]
            same = fake_pubkey()
            jobs = [(i, {"token": toks[i % 3], "label": "Cam", "pubkey": k})
                    for i, k in enumerate(keys)]
            # The same key with its one-use token on every node at once, as a
            # retry after a lost reply may go.
            jobs += [(i, {"token": same_tok, "label": "Cam", "pubkey": same}) for i in range(6)]
            jobs += [(i, {"token": once, "label": "Cam", "pubkey": fake_pubkey()})
                     for i in range(9)]
            with concurrent.futures.ThreadPoolExecutor(30) as pool:
                answers = list(pool.map(lambda j: post(*j), jobs))
            own, repeats, single = answers[:45], answers[45:51], answers[51:]
            self.assertTrue(all(st == 200 for st, _ in own), own[:3])
            ports = [a["port"] for _, a in own]
            self.assertEqual(len(set(ports)), 45)
            self.assertTrue(all(lo <= p <= hi for p in ports))
            # The same key on three nodes at once: one installation, and
            # every node gives the same answer.
            self.assertTrue(all(st == 200 for st, _ in repeats), repeats)
            self.assertEqual(len({(a["slug"], a["port"], a["code"]) for _, a in repeats}), 1)
            self.assertNotIn(repeats[0][1]["port"], ports)
            self.assertEqual(sorted(st for st, _ in single), [200] + [403] * 8)
            count = self.pg.sql("SELECT count(*), count(DISTINCT port) FROM installations",
                                db=d["name"]).stdout.strip()
            self.assertEqual(count, "47|47")

            # The database restarts under the nodes: the next request on each
            # is answered (a new connection, not a failed request).
            self.pg.restart()
            for i in range(3):
                st, a = post(i, {"token": toks[i], "label": "Cam", "pubkey": keys[i]})
                self.assertEqual((st, a["port"]), (200, ports[i]), nodes[i][2].text()[-2000:])
                st, _ = post(i, {"token": toks[i], "label": "Cam", "pubkey": fake_pubkey()})
                self.assertEqual(st, 200, nodes[i][2].text()[-2000:])
        finally:
            for _, _, proc in nodes:
                proc.stop()


if __name__ == "__main__":
    unittest.main()
