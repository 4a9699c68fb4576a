"""Three relay nodes of one domain, each in a network namespace of its own (its
own loopback, sshd, nginx, service and reconciler, and state folder), sharing
one PostgreSQL server over a private network, with fenrow installations that
enrol on different nodes at once and keep their tunnels to the relay's SSH
name, which resolves to all three nodes. Killing a node (every process in its
namespace ended, its link cut) sends its installations to the others.

The test runs in a network and mount namespace of its own (it starts itself
again under `unshare`): the private network's bridge, the database and the
installations live there, so nothing of it reaches the machine's own network,
and the names come from a private /etc/hosts bound over the real one only in
that mount namespace."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
if os.geteuid() == 0 and os.environ.get("RELAY_NODES_INSIDE") != "1":
    os.environ["RELAY_NODES_INSIDE"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--net", "--propagation", "private", "--",
                          sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

sys.path.insert(0, HERE)
from pg_env import Postgres  # noqa: E402
from relay_env import (DOMAIN, Installation, Relay, RelayDomain, cookie_value,  # noqa: E402
                       must, run, wait_until)

PROGRAM = os.environ["BARKLINE_RELAY"]
NODES = 3
SUBNET = "10.77.0"  # inside this test's own network namespace only
HUB = f"{SUBNET}.1"
DB_NAME = f"db.{DOMAIN}"
SSH_NAME = f"ssh.{DOMAIN}"


def node_address(i):
    return f"{SUBNET}.{11 + i}"


class PrivateNetwork:
    """A bridge in the test's namespace and, per node, a named network
    namespace joined to it by a veth pair."""

    def __init__(self, tag, count):
        self.names = []
        must(["ip", "link", "set", "lo", "up"])
        must(["ip", "link", "add", "bkbr", "type", "bridge"])
        must(["ip", "addr", "add", f"{HUB}/24", "dev", "bkbr"])
        must(["ip", "link", "set", "bkbr", "up"])
        for i in range(count):
            ns = f"bkl{tag}n{i}"
            must(["ip", "netns", "add", ns])
            self.names.append(ns)
            must(["ip", "link", "add", f"bkv{i}", "type", "veth", "peer", "name", "eth0",
                  "netns", ns])
            must(["ip", "link", "set", f"bkv{i}", "master", "bkbr", "up"])
            must(["ip", "-n", ns, "link", "set", "lo", "up"])
            must(["ip", "-n", ns, "addr", "add", f"{node_address(i)}/24", "dev", "eth0"])
            must(["ip", "-n", ns, "link", "set", "eth0", "up"])

    def pids(self, i):
        r = run(["ip", "netns", "pids", self.names[i]])
        return [int(p) for p in r.stdout.split() if int(p) != os.getpid()]

    def end_processes(self, i):
        """SIGKILL to every process in node i's namespace, until none is left."""
        for _ in range(50):
            pids = self.pids(i)
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        raise RuntimeError(f"processes left in {self.names[i]}: {self.pids(i)}")

    def cut(self, i):
        must(["ip", "link", "set", f"bkv{i}", "down"])

    def close(self):
        for i, ns in enumerate(self.names):
            self.end_processes(i)
            run(["ip", "netns", "del", ns])
        self.names = []
        run(["ip", "link", "del", "bkbr"])


class ThreeNodes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: network namespaces and accounts")
        cls.dir = tempfile.mkdtemp(prefix="relay-nodes-")
        os.chmod(cls.dir, 0o755)
        cls.addClassCleanup(lambda: None if os.environ.get("KEEP_RELAY_TEST") else
                            shutil.rmtree(cls.dir, ignore_errors=True))
        cls.net = PrivateNetwork(f"{os.getpid() % 100000:05d}", NODES)
        cls.addClassCleanup(cls.net.close)
        # The names, for this namespace and every process started from it.
        hosts = f"{cls.dir}/hosts"
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n{HUB} {DB_NAME}\n" +
                    "".join(f"{node_address(i)} {SSH_NAME}\n" for i in range(NODES)))
        must(["mount", "--bind", hosts, "/etc/hosts"])

        cls.pg = Postgres(name=DB_NAME, listen=("127.0.0.1", HUB), clients=(f"{SUBNET}.0/24",))
        cls.addClassCleanup(cls.pg.close)
        cls.db = db = cls.pg.database()
        must([PROGRAM, "migrate", "--database", db["owner_socket"], "--grant", db["service"]])
        cls.domain = RelayDomain(f"{cls.dir}/domain", 60)
        cls.addClassCleanup(cls.domain.close)
        # The service's password: a passfile only its account reads (root
        # reads it too, for the reconciler and the commands).
        passfile = cls.pg.passfile(f"{cls.dir}/service.pass", db["service"],
                                   db["service_password"], owner=cls.domain.service_user)
        url = cls.pg.tls_url(db["service"], db["name"], passfile)
        cls.nodes = []
        for i in range(NODES):
            node = Relay(PROGRAM, netns=cls.net.names[i], address=node_address(i),
                         domain=cls.domain, database=url)
            node.index = i
            cls.nodes.append(node)
            cls.addClassCleanup(node.close)
        cls.insts = []

    # --- helpers ---
    def live_nodes(self):
        return [n for n in self.nodes if not getattr(n, "killed", False)]

    def holders(self, inst):
        """The nodes whose loopback has inst's tunnel port open."""
        return [n for n in self.live_nodes() if n.port_open(inst.remote_port)]

    def answer(self, node, inst):
        """The status of inst's owner asking for its page through `node`."""
        try:
            st, _, _ = node.request(inst.host, "/", cookies=inst.owner)
            return st
        except OSError:
            return 0

    def owner_cookie(self, node, inst):
        st, h, body = node.request(inst.host, "/.barkline/enter", "POST",
                                   {"owner": inst.owner_fragment()},
                                   headers={"Origin": node.origin(inst.host)})
        self.assertEqual(st, 200, body[:300])
        return {"__Host-bk": cookie_value(h, "__Host-bk")}

    def start_installations(self, count):
        """`count` fenrows, the k-th enrolling on node k % NODES, all at once;
        each sees the relay's SSH name as round robin DNS would answer it,
        starting at a different node."""
        token = self.nodes[0].token("--uses", str(count))
        started = []
        for k in range(count):
            first = k % NODES
            order = [(first + j) % NODES for j in range(NODES)]
            hosts = (f"127.0.0.1 localhost\n{node_address(first)} {DOMAIN}\n" +
                     "".join(f"{node_address(j)} {SSH_NAME}\n" for j in order))
            inst = Installation(self.nodes[first], f"Room{k}", token, hosts=hosts,
                                ssh_host=SSH_NAME)
            inst.enrolled_on = first
            self.addClassCleanup(inst.stop)
            started.append(inst)
        return started

    def wait_enrolled(self, inst):
        ok = wait_until(lambda: (inst.config() or {}).get("slug"), 60)
        self.assertTrue(ok, inst.proc.text())
        cfg = inst.config()
        inst.slug = cfg["slug"]
        inst.host = f"{inst.slug}.{DOMAIN}"
        inst.remote_port = cfg["tunnel"]["remote_port"]
        self.assertEqual(cfg["tunnel"]["host"], SSH_NAME)

    def wait_held(self, inst, limit=40):
        ok = wait_until(lambda: len(self.holders(inst)) == 1, limit, 0.2)
        self.assertTrue(ok, f"{inst.slug}: held by {[n.index for n in self.holders(inst)]}\n"
                        + inst.proc.text()[-3000:])
        return self.holders(inst)[0]

    # --- the cases, in order: each builds on the one before ---
    def test_1_installations_enrol_on_different_nodes_and_each_url_answers(self):
        insts = self.start_installations(4)
        type(self).insts = insts
        for inst in insts:
            self.wait_enrolled(inst)
        # The database gave every installation its own port, whichever
        # node asked for it.
        ports = [i.remote_port for i in insts]
        self.assertEqual(len(set(ports)), len(ports), ports)
        self.assertTrue(all(self.domain.lo <= p <= self.domain.hi for p in ports), ports)
        rows = self.pg.sql("SELECT count(*) FROM installations", db=self.db["name"]).stdout
        self.assertEqual(int(rows), len(insts))
        for node in self.nodes:
            with open(node.nginx_log, errors="replace") as f:
                self.assertIn(f"\"POST {DOMAIN} /enroll\" 200", f.read(), node.index)
        # Each tunnel lives on exactly one node; the installations spread
        # over the nodes as their name's answers did.
        placed = {}
        for inst in insts:
            inst.node = self.wait_held(inst)
            placed.setdefault(inst.node.index, []).append(inst.slug)
        print(f"tunnels by node: {placed}", file=sys.stderr)
        self.assertGreaterEqual(len(placed), 2, placed)
        # The owner's page answers through the node that holds the tunnel.
        for inst in insts:
            inst.owner = self.owner_cookie(inst.node, inst)
            self.assertTrue(wait_until(lambda: self.answer(inst.node, inst) == 200, 10),
                            (inst.slug, self.answer(inst.node, inst)))

    def test_2_a_killed_nodes_installations_reconnect_to_the_others(self):
        insts = self.insts
        self.assertTrue(insts, "needs the installations of the first case")
        victim = max(self.nodes, key=lambda n: sum(i.node is n for i in insts))
        moved = [i for i in insts if i.node is victim]
        self.assertTrue(moved)
        t0 = time.monotonic()
        self.net.end_processes(victim.index)
        self.net.cut(victim.index)
        victim.killed = True
        took = {}
        for inst in moved:
            ok = wait_until(lambda: any(self.answer(n, inst) == 200 for n in self.holders(inst)),
                            60, 0.1)
            took[inst.slug] = time.monotonic() - t0
            self.assertTrue(ok, inst.proc.text()[-3000:])
            inst.node = self.holders(inst)[0]
            self.assertIsNot(inst.node, victim)
        print("after the kill, answering again in: " +
              ", ".join(f"{s} {t:.1f} s" for s, t in took.items()), file=sys.stderr)
        # The others never noticed.
        for inst in insts:
            if inst not in moved:
                self.assertEqual(self.answer(inst.node, inst), 200, inst.slug)


def _terminated(signum, frame):
    # Stopped from outside (a time limit): end everything started here.
    ThreeNodes.doClassCleanups()
    os._exit(1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminated)
    unittest.main()
