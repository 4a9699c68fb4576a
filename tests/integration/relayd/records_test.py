"""A relay node on a shared PostgreSQL database, with its real sshd: the
tunnels it records, its host key, draining, revocations made elsewhere, and a
node cut off from the database."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
os.environ["RELAY_TEST_DATABASE"] = "postgresql"
from relay_env import Proc, Relay, free_port, port_open, run, wait_until  # noqa

PROGRAM = os.environ["BARKLINE_RELAY"]


def refused(port):
    """True when a TCP connection to the port is refused outright (a reset)."""
    s = socket.socket()
    s.settimeout(3)
    try:
        s.connect(("127.0.0.1", port))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


class RecordsTest(unittest.TestCase):
    def setUp(self):
        self.relay = Relay(PROGRAM)
        self.node = socket.gethostname().lower()
        self.dir = tempfile.mkdtemp(prefix="relay-records-")
        self.tunnels = []

    def tearDown(self):
        for t in self.tunnels:
            t.stop()
        # Never leave the firewall refusing, whatever failed.
        self.relay.cli("drain", self.node, "--undo")
        self.relay.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sql(self, text):
        return self.relay.pg.sql(text, db=self.relay.db["name"]).stdout.strip()

    def camera(self):
        """An enrolled key: its file, slug and tunnel port."""
        key = f"{self.dir}/id{len(self.tunnels)}"
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        c = http.client.HTTPConnection("127.0.0.1", self.relay.service_port, timeout=20)
        c.request("POST", "/enroll", json.dumps({
            "token": self.relay.token("--uses", "1"), "label": "Cam",
            "pubkey": open(f"{key}.pub").read().strip()}),
            {"Content-Type": "application/json"})
        r = c.getresponse()
        answer = json.loads(r.read())
        self.assertEqual(r.status, 200, answer)
        return key, answer["slug"], answer["port"]

    def tunnel(self, key, port):
        p = Proc(["ssh", "-i", key, "-p", str(self.relay.ssh_port), "-o", "BatchMode=yes",
                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                  "-o", "ExitOnForwardFailure=yes", "-N", "-R",
                  f"127.0.0.1:{port}:127.0.0.1:{free_port()}", f"{self.relay.login}@127.0.0.1"],
                 f"{self.dir}/tunnel{len(self.tunnels)}.log")
        self.tunnels.append(p)
        self.assertTrue(wait_until(lambda: port_open(port), 15), p.text() + self.relay.logs())
        return p

    def holder(self, slug):
        return self.sql("SELECT node || ' ' || port FROM tunnels WHERE slug = "
                        f"'{slug}' AND expires > extract(epoch FROM now())")

    def test_the_node_records_its_tunnels_drains_and_lets_go_when_cut_off(self):
        relay = self.relay
        key, slug, port = self.camera()
        self.tunnel(key, port)
        self.assertTrue(wait_until(lambda: self.holder(slug) == f"{self.node} {port}", 5),
                        relay.logs())
        # Renewed well within the expiry: the stamp moves on.
        stamp = lambda: int(self.sql(f"SELECT stamped FROM tunnels WHERE slug = '{slug}'") or 0)
        first = stamp()
        self.assertTrue(wait_until(lambda: stamp() > first, 12), relay.logs())

        # `nodes`: this node, the host key sshd serves (as ssh-keygen reads
        # it), its tunnel; a node with another host key is marked.
        served = run(["ssh-keygen", "-l", "-f", f"{relay.dir}/host_ed25519.pub"]).stdout.split()[1]
        self.assertTrue(wait_until(lambda: served in relay.cli("nodes").stdout, 5), relay.logs())
        r = relay.cli("nodes")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"{self.node} (this node)\n  serving", r.stdout)
        self.assertIn(f"1 tunnel(s) {slug}", r.stdout)
        self.sql("INSERT INTO nodes (name, host_key, seen) VALUES "
                 "('stranger', 'SHA256:someotherkey ssh-ed25519', 1)")
        r = relay.cli("nodes")
        self.assertEqual(r.returncode, 1)
        self.assertIn("SHA256:someotherkey ssh-ed25519  DIFFERS", r.stdout)
        self.assertNotIn(f"{served} ssh-ed25519  DIFFERS", r.stdout)
        self.assertIn("another SSH host key", r.stderr)

        # A revocation made on another node ends the tunnel here within 5 s.
        key2, slug2, port2 = self.camera()
        self.tunnel(key2, port2)
        self.sql(f"UPDATE installations SET revoked = true WHERE slug = '{slug2}'")
        start = time.monotonic()
        self.assertTrue(wait_until(lambda: not port_open(port2), 5), relay.logs())
        print(f"revocation made elsewhere ended the tunnel in "
              f"{time.monotonic() - start:.1f} s", file=sys.stderr)

        # Drained from another node (its operator's `drain`, a row here):
        # new connections are refused at the TCP level, the tunnel ends, its
        # record goes.
        self.sql(f"UPDATE nodes SET draining = true WHERE name = '{self.node}'")
        self.assertTrue(wait_until(lambda: refused(relay.ssh_port), 5), relay.logs())
        self.assertTrue(wait_until(lambda: not port_open(port), 5), relay.logs())
        self.assertTrue(wait_until(lambda: self.holder(slug) == "", 10), relay.logs())
        self.assertIn(f"{self.node} (this node)\n  draining", relay.cli("nodes").stdout)
        r = relay.cli("drain", self.node, "--undo")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(refused(relay.ssh_port))
        # The reconciler keeps it so (it reads the same row).
        time.sleep(1.5)
        self.assertFalse(refused(relay.ssh_port))
        self.tunnel(key, port)
        self.assertTrue(wait_until(lambda: self.holder(slug) == f"{self.node} {port}", 5),
                        relay.logs())
        self.assertEqual(relay.cli("drain", "nowhere").returncode, 1)

        # Cut off from the database: the node ends its tunnels before its
        # records expire, so the installations move to a node others reach.
        relay.pg.stop()
        start = time.monotonic()
        self.assertTrue(wait_until(lambda: not port_open(port), 30), relay.logs())
        waited = time.monotonic() - start
        print(f"a node cut off from the database ended its tunnels after {waited:.1f} s",
              file=sys.stderr)
        self.assertLess(waited, 30)
        self.assertIn("the database cannot be reached", open(f"{relay.dir}/reconcile.log").read())
        relay.pg.start()


if __name__ == "__main__":
    unittest.main()
