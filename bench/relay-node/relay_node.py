"""sshd memory per tunnel and the auth_request check's cost, on one node; and
the cost of answering a camera whose tunnel another node holds."""

import argparse
import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/integration/relayd"))
from relay_env import (DOMAIN, Proc, Relay, free_port, make_node_certs, must,  # noqa
                       owner_link_fragment, port_open, run, wait_until)

BODY = os.urandom(16384)
SMALL = os.urandom(300)


def backend(d, ports):
    """The cameras' stand-in: one nginx serving the same small body on every
    port given, so that neither side of the comparison waits on it."""
    os.makedirs(f"{d}/www", exist_ok=True)
    os.makedirs(f"{d}/tmp", exist_ok=True)
    with open(f"{d}/www/x", "wb") as f:
        f.write(BODY)
    with open(f"{d}/www/s", "wb") as f:
        f.write(SMALL)
    with open(f"{d}/backend.conf", "w") as f:
        f.write(f"daemon off;\nworker_processes 1;\npid {d}/backend.pid;\n"
                f"error_log {d}/backend-error.log;\n"
                f"events {{ worker_connections 2048; }}\nhttp {{\n  access_log off;\n"
                f"  client_body_temp_path {d}/tmp/rb;\n  proxy_temp_path {d}/tmp/rp;\n"
                f"  keepalive_requests 100000;\n"
                f"  server {{ {''.join(f'listen 127.0.0.1:{p}; ' for p in ports)}root {d}/www;\n"
                f"    default_type application/octet-stream; }}\n}}\n")
    return Proc(["nginx", "-c", f"{d}/backend.conf", "-p", d], f"{d}/backend.log")


def pss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
        except OSError:
            pass
    return total


def process_tree(listener):
    out, todo = [], [listener]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += [int(x) for x in run(["ps", "-o", "pid=", "--ppid", str(pid)]).stdout.split()]
    return out


def cpu_us(pids):
    """User and system time of these processes (all their threads), in µs."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks * 1e6 / os.sysconf("SC_CLK_TCK")


def wrk(hosts_file, url, headers, seconds=6, connections=16):
    argv = ["unshare", "-m", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            hosts_file, "wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{seconds}s",
            "--latency"]
    for h in headers:
        argv += ["-H", h]
    out = run(argv + [url]).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(\w+)", out)
    count = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, p50.group(1) + p50.group(2), out, count


@contextlib.contextmanager
def profiled(out):
    """A system-wide profile to `out` while the body runs (none if empty)."""
    perf = None
    if out:
        perf = subprocess.Popen(["perf", "record", "-q", "-a", "-g", "-F", "999", "-o", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    try:
        yield
    finally:
        if perf:
            perf.send_signal(2)
            perf.wait()


def owner_cookie(relay, reply):
    host = f"{reply['slug']}.{DOMAIN}"
    frag = owner_link_fragment(reply["owner_key"], reply["slug"])
    st, h, _ = relay.request(host, "/.barkline/enter", "POST", {"owner": frag},
                             headers={"Origin": relay.origin(host)})
    if st != 200:
        raise RuntimeError(f"owner entry answered {st}")
    return host, h["set-cookie"][0].split(";")[0]


def reference(relay, ports):
    """nginx proxying the same bytes without the check: the same TLS, the same
    access log, one port per camera port measured (listen port -> camera)."""
    d = relay.dir
    servers = "".join(
        f"  server {{ listen {mine} ssl; server_name *.{DOMAIN};\n"
        f"    ssl_certificate {d}/ca/cert.pem; ssl_certificate_key {d}/ca/cert.key;\n"
        f"    access_log {d}/ref-access.log barkline;\n"
        f"    location / {{ proxy_pass http://127.0.0.1:{camera};\n"
        f"      proxy_http_version 1.1; proxy_set_header Connection \"\";\n"
        f"      proxy_set_header Host $http_host; proxy_buffering off; }} }}\n"
        for mine, camera in ports.items())
    with open(f"{d}/ref.conf", "w") as f:
        f.write(f"daemon off;\nworker_processes 1;\npid {d}/ref.pid;\n"
                f"error_log {d}/ref-error.log;\nevents {{ worker_connections 1024; }}\n"
                f"http {{\n  access_log off;\n  client_body_temp_path {d}/nginx-tmp/rb;\n"
                f"  proxy_temp_path {d}/nginx-tmp/rp;\n"
                f"  log_format barkline '$remote_addr [$time_local] \"$request_method $host "
                f"$uri\" $status $body_bytes_sent';\n{servers}}}\n")
    return Proc(["nginx", "-c", f"{d}/ref.conf", "-p", d], f"{d}/ref.log")


def pin(relay, cpus):
    """Every process of a node (its nginx, service, reconciler and sshd) on
    `cpus`."""
    for proc in relay.procs.values():
        for pid in process_tree(proc.p.pid):
            run(["taskset", "-a", "-p", "-c", cpus, str(pid)])


def cross_node(program, rounds, pinned):
    """Two nodes on one PostgreSQL server, one camera that node B holds (its
    port served directly): the same request on A (through B's peer listener,
    mutual TLS) and on B itself, in alternating rounds, with a small answer
    (a status's size)."""
    from pg_env import Postgres
    pg = Postgres()
    nodes, clients = [], []
    peers = tempfile.mkdtemp(prefix="relay-bench-peers-")
    try:
        db = pg.database()
        must([program, "migrate", "--database", db["owner_socket"], "--grant", db["service"]])
        make_node_certs(peers, ["nodea", "nodeb"])
        listen = {"nodea": free_port(), "nodeb": free_port()}

        def node(name, other, **kw):
            return Relay(program, ports=10, shared_db=(pg, db), init_args=[
                "--node", name, "--peer-listen", f"127.0.0.1:{listen[name]}",
                "--peer-cert", f"{peers}/{name}.pem", "--peer-key", f"{peers}/{name}.key",
                "--peer-ca", f"{peers}/ca.pem", "--peers", f"{other}=127.0.0.1:{listen[other]}"],
                **kw)
        a = node("nodea", "nodeb")
        nodes.append(a)
        b = node("nodeb", "nodea", key_from=f"{a.state}/secret.key")
        nodes.append(b)
        key = f"{b.dir}/camera"
        must(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f", key])
        with open(f"{key}.pub") as f:
            pub = f.read().strip()
        # Enrolled on B, so that its port lies in B's range and B records it
        # as held.
        r = run(["curl", "-s", "-X", "POST", "-H", "Content-Type: application/json",
                 "--data", json.dumps({"token": a.token(), "label": "cam", "pubkey": pub}),
                 f"http://127.0.0.1:{b.service_port}/enroll"])
        reply = json.loads(r.stdout)
        # The camera's port served directly, as the one-node comparison does:
        # the tunnel's own stalls would hide what the proxy costs.
        clients.append(backend(f"{b.dir}/backend", [reply["port"]]))
        host, cookie = owner_cookie(a, reply)

        def through_b():
            # Until B's record reaches A's check, A answers the port itself
            # (on this one machine it can reach it).
            open(b.nginx_log, "w").close()
            code = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", a.ca,
                        "-H", f"Cookie: {cookie}", "--resolve",
                        f"{host}:{a.https_port}:127.0.0.1", f"https://{host}:{a.https_port}/s"])
            with open(b.nginx_log) as f:
                return code.stdout == "200" and f" {host} /s\"" in f.read()
        if not wait_until(through_b, 60, 1):
            raise RuntimeError("the camera held on B does not answer on A through B: " + a.logs())
        procs = {"A nginx": process_tree(a.procs["nginx"].p.pid),
                 "A service": process_tree(a.procs["service"].p.pid),
                 "B nginx": process_tree(b.procs["nginx"].p.pid),
                 "B service": process_tree(b.procs["service"].p.pid),
                 "camera": process_tree(clients[0].p.pid)}
        hosts = f"{a.dir}/hosts"
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost {host}\n")
        print(f"cross-node: one camera held on node B, {len(SMALL)} bytes an answer; "
              "time per request on A (through B) / on B (its own node)")
        def side(port, conns, prof):
            before = {k: cpu_us(v) for k, v in procs.items()}
            with profiled(prof):
                out = wrk(hosts, f"https://{host}:{port}/s", [f"Cookie: {cookie}"],
                          connections=conns)
            if "Non-2xx" in out[2]:
                print(out[2])
            return out, {k: (cpu_us(v) - before[k]) / out[3] for k, v in procs.items()}

        modes = [("", None)]
        if pinned:
            # Each node on a core of its own, as two machines would not share
            # them: A on CPU 0, B on CPU 1, in both runs; the client and the
            # camera's stand-in are left to the scheduler.
            modes.append((", each node on its own core", {"A": "0", "B": "1"}))
        summary = {}
        for conns in (16, 1):
            for n in range(1, rounds + 1):
                for label, cores in modes:
                    for node_name, node in (("A", a), ("B", b)):
                        pin(node, cores[node_name] if cores else "0-1")
                    # RELAY_BENCH_PERF=DIR: the whole machine's profile during
                    # each side of the first round (perf report -i --sort pid).
                    prof = os.environ.get("RELAY_BENCH_PERF") if n == 1 and not cores else None
                    # The side that goes first finds the fewest connections
                    # of the other in TIME_WAIT: rounds alternate.
                    order = ("own", "cross") if n % 2 else ("cross", "own")
                    got = {}
                    for which in order:
                        got[which] = side(b.https_port if which == "own" else a.https_port,
                                          conns, prof and f"{prof}/{which}-{conns}.data")
                    (own, own_cpu), (cross, cross_cpu) = got["own"], got["cross"]
                    print(f"round {n}{label}, {conns} connection{'s' if conns > 1 else ''}, "
                          f"{order[0]} first: on B {own[0]:.0f} req/s (median {own[1]}), "
                          f"on A through B {cross[0]:.0f} req/s (median {cross[1]}): "
                          f"{own[0] / cross[0]:.2f}x (goal <= 1.3x)")
                    # What each side costs the relay's own processes, whichever
                    # machine they run on: CPU per request, by node.
                    relay_own = own_cpu["B nginx"] + own_cpu["B service"]
                    relay_cross = sum(v for k, v in cross_cpu.items() if k != "camera")
                    print("  CPU us per request: on B " + ", ".join(
                        f"{k} {v:.0f}" for k, v in own_cpu.items() if not k.startswith("A")) +
                        "; through A " + ", ".join(f"{k} {v:.0f}" for k, v in cross_cpu.items()) +
                        f"; relay processes {relay_cross / relay_own:.2f}x")
                    summary.setdefault((conns, label), []).append(
                        (own[0] / cross[0], relay_cross / relay_own))
        # A shared machine's busy moments land on single rounds: the median.
        for (conns, label), got in summary.items():
            times = sorted(t for t, _ in got)
            cpus = sorted(c for _, c in got)
            print(f"{conns} connection{'s' if conns > 1 else ''}{label}, {len(got)} rounds: "
                  f"time per request {statistics.median(times):.2f}x (median; "
                  f"{times[0]:.2f}-{times[-1]:.2f}x), relay CPU per request "
                  f"{statistics.median(cpus):.2f}x (median; {cpus[0]:.2f}-{cpus[-1]:.2f}x)")
        for node in (a, b):
            pin(node, "0-1")
    finally:
        for c in clients:
            c.stop()
        for n in reversed(nodes):
            n.close()
        pg.close()
        shutil.rmtree(peers, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--tunnels", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cross-node-only", action="store_true")
    ap.add_argument("--pinned", action="store_true",
                    help="also measure with each node on a core of its own")
    a = ap.parse_args()
    if not a.cross_node_only:
        one_node(a)
    cross_node(a.program, a.rounds, a.pinned)


def one_node(a):
    relay = Relay(a.program, ports=a.tunnels + 50)
    clients = []
    try:
        token = relay.token()
        keys = f"{relay.dir}/keys"
        os.makedirs(keys)
        # One installation more than tunnels: its port is served by the
        # backend itself, with no tunnel, to show the check's own cost.
        replies = []
        for i in range(a.tunnels + 1):
            must(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
                  f"{keys}/k{i}"])
            with open(f"{keys}/k{i}.pub") as f:
                pub = f.read().strip()
            r = run(["curl", "-s", "-X", "POST", "-H", "Content-Type: application/json",
                     "--data", json.dumps({"token": token, "label": f"cam{i}", "pubkey": pub}),
                     f"http://127.0.0.1:{relay.service_port}/enroll"])
            reply = json.loads(r.stdout)
            if "port" not in reply:
                raise RuntimeError(f"enrolment {i} failed: {r.stdout}")
            replies.append(reply)
        direct = replies.pop()
        first = replies[0]
        ports = [r["port"] for r in replies]
        local = free_port()
        clients.append(backend(f"{relay.dir}/backend", [local, direct["port"]]))
        if not wait_until(lambda: port_open(local) and port_open(direct["port"]), 10):
            raise RuntimeError("the backend nginx did not start")
        base = pss_kb(process_tree(relay.procs["sshd"].p.pid))
        for i, port in enumerate(ports):
            clients.append(Proc(
                ["ssh", "-i", f"{keys}/k{i}", "-p", str(relay.ssh_port), "-N", "-T",
                 "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                 "-R", f"127.0.0.1:{port}:127.0.0.1:{local}", f"{relay.login}@127.0.0.1"],
                f"{keys}/ssh{i}.log"))
            if i % 10 == 9:
                time.sleep(0.3)  # below sshd's MaxStartups
        up = wait_until(lambda: all(port_open(p) for p in ports), 120, 1)
        connected = sum(port_open(p) for p in ports)
        time.sleep(2)
        total = pss_kb(process_tree(relay.procs["sshd"].p.pid))
        per = (total - base) / max(connected, 1)
        print(f"tunnels: {connected}/{len(ports)} up{'' if up else ' (not all)'}")
        print(f"sshd memory (PSS): {total / 1024:.1f} MiB for {connected} tunnels, "
              f"{per:.0f} KiB per tunnel")

        # The check's cost: a camera host through auth_request, against a
        # plain nginx proxy of the same bytes to the same camera port; once
        # through a tunnel, once with the camera port served directly.
        sides = {}
        ref_ports = {}
        for name, reply in (("tunnel", first), ("direct", direct)):
            host, cookie = owner_cookie(relay, reply)
            ref_port = free_port()
            ref_ports[ref_port] = reply["port"]
            sides[name] = (host, cookie, ref_port)
        ref = reference(relay, ref_ports)
        try:
            wait_until(lambda: all(port_open(p) for p in ref_ports), 10)
            ref_procs = process_tree(ref.p.pid)
            service = [relay.procs["service"].p.pid]
            relay_procs = process_tree(relay.procs["nginx"].p.pid) + service
            hosts = f"{relay.dir}/hosts"
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost " + " ".join(h for h, _, _ in sides.values()) + "\n")
            # What sits below both sides: the backend alone, and through one
            # tunnel (kept-alive connections). No proxy can go faster.
            be_rps, be_p50, _, _ = wrk(hosts, f"http://127.0.0.1:{local}/x", [])
            tu_rps, tu_p50, _, _ = wrk(hosts, f"http://127.0.0.1:{first['port']}/x", [])
            print(f"backend alone: {be_rps:.0f} req/s, median {be_p50}; "
                  f"through one tunnel: {tu_rps:.0f} req/s, median {tu_p50}")
            # Rounds alternate, so that a busy moment of the machine falls on
            # both sides rather than on one.
            for n in range(1, a.rounds + 1):
                for name, (host, cookie, ref_port) in sides.items():
                    # The relay's own share: CPU of nginx (and, checked, of the
                    # service) per request, beside the machine-wide rate.
                    t0 = cpu_us(ref_procs)
                    ref_rps, ref_p50, _, ref_n = wrk(hosts, f"https://{host}:{ref_port}/x", [])
                    t1 = cpu_us(relay_procs)
                    s1 = cpu_us(service)
                    # RELAY_BENCH_PERF=DIR: the service's profile while it
                    # checks the directly served port (perf report -i).
                    perf = None
                    if os.environ.get("RELAY_BENCH_PERF") and name == "direct":
                        perf = subprocess.Popen(
                            ["perf", "record", "-q", "-g", "-F", "999", "-p", str(service[0]),
                             "-o", f"{os.environ['RELAY_BENCH_PERF']}/service-{n}.data"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    chk_rps, chk_p50, out, chk_n = wrk(
                        hosts, f"https://{host}:{relay.https_port}/x", [f"Cookie: {cookie}"])
                    if perf:
                        perf.send_signal(2)
                        perf.wait()
                    t2 = cpu_us(relay_procs)
                    svc_cpu = (cpu_us(service) - s1) / chk_n
                    ref_cpu = (cpu_us(ref_procs) - t0) / ref_n
                    chk_cpu = (t2 - t1) / chk_n
                    if "Non-2xx" in out:
                        print(out)
                    print(f"round {n}, {name}: plain proxy {ref_rps:.0f} req/s "
                          f"(median {ref_p50}, nginx {ref_cpu:.0f} us CPU/req), "
                          f"with auth_request {chk_rps:.0f} req/s (median {chk_p50}, "
                          f"nginx + service {chk_cpu:.0f} us CPU/req, service {svc_cpu:.0f}): "
                          f"checked / plain time "
                          f"per request {ref_rps / chk_rps:.2f}x (goal <= 1.3x), "
                          f"CPU {chk_cpu / ref_cpu:.2f}x")
        finally:
            ref.stop()
    finally:
        for c in clients:
            c.stop()
        relay.close()


if __name__ == "__main__":
    main()
