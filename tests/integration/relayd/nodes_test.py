"""Three relay nodes of one domain, each in a network namespace of its own (its
own loopback, sshd, nginx, service and reconciler, and state folder), sharing
one PostgreSQL server over a private network, with fenrow installations that
enrol on different nodes at once and keep their tunnels to the relay's SSH
name, which resolves to all three nodes. Every camera's page answers through
every node (the node without the tunnel asks the one with it over mutual
TLS). Draining a node, or killing one (every process in its namespace ended,
its link cut), sends its installations to the others; the test reports how
long each took to answer again.

The test runs in a network and mount namespace of its own (it starts itself
again under `unshare`): the private network's bridge, the database and the
installations live there, so nothing of it reaches the machine's own network,
and the names come from a private /etc/hosts bound over the real one only in
that mount namespace."""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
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
                       free_port, make_node_certs, must, port_open, run, wait_until)

PROGRAM = os.environ["BARKLINE_RELAY"]
NODES = 3
SUBNET = "10.77.0"  # inside this test's own network namespace only
HUB = f"{SUBNET}.1"
DB_NAME = f"db.{DOMAIN}"
SSH_NAME = f"ssh.{DOMAIN}"


def node_address(i):
    return f"{SUBNET}.{11 + i}"


class Watch:
    """Asks `ask(inst)` for each installation's page every `step` seconds on a
    thread of its own, recording (time, status) per installation."""

    def __init__(self, test, ask, insts, step=0.1):
        self.ask, self.insts, self.step = ask, insts, step
        self.seen = {inst.slug: [] for inst in insts}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for inst in self.insts:
                self.seen[inst.slug].append((time.monotonic(), self.ask(inst)))
            self.done.wait(self.step)

    def stop(self):
        self.done.set()
        self.thread.join()

    def changes(self, slug, t0):
        """Each change of answer, as (seconds after t0, status)."""
        out = []
        for t, st in self.seen[slug]:
            if not out or out[-1][1] != st:
                out.append((round(t - t0, 1), st))
        return out

    def outage(self, slug):
        """(first failed request's time, the last one's, how many failed)."""
        failed = [t for t, st in self.seen[slug] if st != 200]
        return (failed[0], failed[-1], len(failed)) if failed else None


class PrivateNetwork:
    """A bridge in the test's namespace and, per node, a named network
    namespace joined to it by a veth pair, and a process namespace of its own
    (as on a machine of its own, a node sees only its own processes), held by
    a process that `inside(i)` enters."""

    def __init__(self, tag, count):
        self.names, self.holders = [], []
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
            holder = subprocess.Popen(["ip", "netns", "exec", ns, "unshare", "--pid", "--fork",
                                       "--mount-proc", "sleep", "infinity"],
                                      stdin=subprocess.DEVNULL)
            self.holders.append(holder)
            # The namespace's first process, once unshare has started it.
            if not wait_until(lambda: self.first_process(holder.pid), 10):
                raise RuntimeError(f"no process namespace for {ns}")

    @staticmethod
    def first_process(pid):
        r = run(["ps", "-o", "pid=", "--ppid", str(pid)])
        return int(r.stdout.split()[0]) if r.stdout.split() else None

    def inside(self, i):
        """The command prefix that runs a command on node i."""
        pid = self.first_process(self.holders[i].pid)
        return ["nsenter", "-t", str(pid), "-n", "-p", "-m", "--"]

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
        for holder in self.holders:
            holder.wait(10)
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
        # The names, for this namespace and every process started from it.
        hosts = f"{cls.dir}/hosts"
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n{HUB} {DB_NAME}\n" +
                    "".join(f"{node_address(i)} {SSH_NAME}\n" for i in range(NODES)))
        must(["mount", "--bind", hosts, "/etc/hosts"])
        cls.net = PrivateNetwork(f"{os.getpid() % 100000:05d}", NODES)
        cls.addClassCleanup(cls.net.close)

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
        # The peers' CA and each node's own certificate; every node lists
        # the others at their private addresses.
        names = [f"node{i}" for i in range(NODES)]
        peers = f"{cls.dir}/peers"
        os.makedirs(peers)
        make_node_certs(peers, names)
        peer_port = free_port()
        cls.nodes = []
        for i in range(NODES):
            others = ",".join(f"{names[j]}={node_address(j)}:{peer_port}"
                              for j in range(NODES) if j != i)
            node = Relay(PROGRAM, netns=cls.net.names[i], address=node_address(i),
                         domain=cls.domain, database=url, inside=cls.net.inside(i), init_args=[
                             "--node", names[i], "--peer-listen", f"{node_address(i)}:{peer_port}",
                             "--peer-cert", f"{peers}/{names[i]}.pem",
                             "--peer-key", f"{peers}/{names[i]}.key",
                             "--peer-ca", f"{peers}/ca.pem", "--peers", others])
            node.index, node.name = i, names[i]
            cls.nodes.append(node)
            cls.addClassCleanup(node.close)
        cls.insts = []

    # --- helpers ---
    @staticmethod
    def listed(text, name):
        """The lines `nodes` shows for one node."""
        out, mine = [], False
        for line in text.splitlines():
            if not line.startswith(" "):
                mine = line.split()[0] == name if line.split() else False
            if mine:
                out.append(line)
        return "\n".join(out)

    def live_nodes(self):
        return [n for n in self.nodes if not getattr(n, "killed", False)]

    def holders(self, inst):
        """The nodes whose loopback has inst's tunnel port open."""
        return [n for n in self.live_nodes() if n.port_open(inst.remote_port)]

    def answer(self, node, inst, timeout=10):
        """The status of inst's owner asking for its page through `node`."""
        try:
            st, _, _ = node.request(inst.host, "/", cookies=inst.owner, timeout=timeout)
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

    def answers(self, inst, timeout=10):
        """inst's page answers through every live node, whichever holds its
        tunnel."""
        return all(self.answer(n, inst, timeout) == 200 for n in self.live_nodes())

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
        # The owner's page answers through every node; the owner's grant
        # came through another node than the one that holds the tunnel.
        for k, inst in enumerate(insts):
            inst.owner = self.owner_cookie(self.nodes[(k + 1) % NODES], inst)
            self.assertTrue(wait_until(lambda: self.answers(inst), 10),
                            (inst.slug, [self.answer(n, inst) for n in self.nodes]))
        # Every node knows the others with one host key, and where each
        # tunnel lives.
        def listing_matches():
            r = self.nodes[2].cli("nodes")
            self.listing = r.stdout + r.stderr
            return r.returncode == 0 and all(
                self.listed(r.stdout, n.name).endswith(
                    f"{len(held)} tunnel(s)" + "".join(f" {slug}" for slug in held))
                for n in self.nodes
                for held in [sorted(i.slug for i in insts if i.node is n)])
        self.assertTrue(wait_until(listing_matches, 10), self.listing)
        self.assertNotIn("DIFFERS", self.listing)

    def test_2_a_drained_nodes_installations_reconnect_to_the_others(self):
        insts = self.insts
        self.assertTrue(insts, "needs the installations of the earlier cases")
        live = self.live_nodes()
        drained = max(live, key=lambda n: sum(i.node is n for i in insts))
        other = next(n for n in live if n is not drained)
        moved = [i for i in insts if i.node is drained]
        self.assertTrue(moved)
        # Requests keep coming through another node while the drain runs.
        watch = Watch(self, lambda inst: self.answer(other, inst), insts)
        try:
            t0 = time.monotonic()
            r = other.cli("drain", drained.name)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            took = {}
            for inst in moved:
                ok = wait_until(lambda: self.holders(inst) and drained not in self.holders(inst)
                                and self.answers(inst), 60, 0.1)
                took[inst.slug] = time.monotonic() - t0
                self.assertTrue(ok, inst.proc.text()[-3000:] + drained.logs())
                inst.node = self.holders(inst)[0]
            time.sleep(2)  # the stream goes on after the move
        finally:
            watch.stop()
        # The draining node refuses new SSH connections outright, so a
        # client goes on to the next address at once.
        self.assertFalse(port_open(self.domain.ssh_port, drained.address))
        lines = []
        for inst in insts:
            out = watch.outage(inst.slug)
            if inst not in moved:
                self.assertIsNone(out, inst.slug)  # the others lost nothing
                continue
            self.assertEqual(watch.seen[inst.slug][-1][1], 200, watch.changes(inst.slug, t0))
            line = f"{inst.slug} answering again in {took[inst.slug]:.1f} s, "
            if out:
                first, last, count = out
                # One outage, ended by the reconnect: every request after it
                # answered.
                after = [st for t, st in watch.seen[inst.slug] if t > last]
                self.assertTrue(after and all(st == 200 for st in after), inst.slug)
                lines.append(line + f"{count} requests failed over {last - first:.1f} s, "
                             f"from {first - t0:.1f} s after the drain")
            else:
                lines.append(line + "no request failed")
        print("drain: " + "; ".join(lines), file=sys.stderr)
        r = other.cli("nodes")
        self.assertIn("draining", self.listed(r.stdout, drained.name), r.stdout)
        # Undone, the node takes connections again.
        r = other.cli("drain", drained.name, "--undo")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_until(lambda: port_open(self.domain.ssh_port, drained.address), 10),
                        drained.logs())

    def test_3_a_killed_nodes_installations_reconnect_to_the_others(self):
        insts = self.insts
        self.assertTrue(insts, "needs the installations of the first case")
        victim = max(self.nodes, key=lambda n: sum(i.node is n for i in insts))
        moved = [i for i in insts if i.node is victim]
        self.assertTrue(moved)
        t0 = time.monotonic()
        self.net.end_processes(victim.index)
        self.net.cut(victim.index)
        victim.killed = True
        # Right after the kill the dead node's tunnel records are still live,
        # so the others still route its cameras' requests to it. Such a
        # request must fail at once (or answer, if the camera has moved
        # already), not hang on an address that never answers.
        def ask_now(pair):
            node, inst = pair
            t = time.monotonic()
            st = self.answer(node, inst, timeout=30)
            return node, inst, st, time.monotonic() - t
        pairs = [(n, i) for n in self.live_nodes() for i in moved]
        with concurrent.futures.ThreadPoolExecutor(len(pairs)) as pool:
            asked = list(pool.map(ask_now, pairs))
        print("right after the kill: " + ", ".join(
            f"{i.slug} through {n.name} {st} in {s:.1f} s" for n, i, st, s in asked),
            file=sys.stderr)
        for node, inst, st, seconds in asked:
            self.assertIn(st, (200, 502, 504), (node.name, inst.slug))
            self.assertLess(seconds, 8, (node.name, inst.slug, st))
        # Until the new holder has recorded the tunnel (its next pass), a
        # node still sends the request to the dead one, whose address never
        # answers: such a request waits, so each one here gives up after a
        # second, or the time measured would be that wait's. Each
        # installation is watched on a thread of its own, so that one
        # waiting longer delays no other's figure.
        def back(inst):
            ok = wait_until(lambda: self.holders(inst) and self.answers(inst, timeout=1), 60,
                            0.1)
            return ok, time.monotonic() - t0
        with concurrent.futures.ThreadPoolExecutor(len(moved)) as pool:
            results = dict(zip(moved, pool.map(back, moved)))
        took = {}
        for inst, (ok, seconds) in results.items():
            self.assertTrue(ok, inst.proc.text()[-3000:])
            took[inst.slug] = seconds
            inst.node = self.holders(inst)[0]
            self.assertIsNot(inst.node, victim)
        print("after the kill, answering again in: " + ", ".join(
            f"{i.slug} {took[i.slug]:.1f} s (its first address: "
            f"{'the dead node' if i.enrolled_on == victim.index else 'a live node'})"
            for i in moved), file=sys.stderr)
        # The others never noticed.
        for inst in insts:
            if inst not in moved:
                self.assertTrue(self.answers(inst), inst.slug)

def _terminated(signum, frame):
    # Stopped from outside (a time limit): end everything started here.
    ThreeNodes.doClassCleanups()
    os._exit(1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminated)
    unittest.main()
