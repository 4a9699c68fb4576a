"""sshd memory per tunnel and the auth_request check's cost, on one node."""

import argparse
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/integration/relayd"))
from relay_env import (DOMAIN, Proc, Relay, free_port, must, owner_link_fragment,  # noqa
                       port_open, run, wait_until)

BODY = os.urandom(16384)


class Small(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *a):
        pass


def pss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
        except OSError:
            pass
    return total


def sshd_tree(listener):
    out, todo = [], [listener]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += [int(x) for x in run(["ps", "-o", "pid=", "--ppid", str(pid)]).stdout.split()]
    return out


def wrk(hosts_file, url, headers, seconds=8):
    argv = ["unshare", "-m", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            hosts_file, "wrk", "-t2", "-c16", f"-d{seconds}s", "--latency"]
    for h in headers:
        argv += ["-H", h]
    out = run(argv + [url]).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(\w+)", out)
    return rps, p50.group(1) + p50.group(2), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--tunnels", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    relay = Relay(a.program, ports=a.tunnels + 50)
    clients = []
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Small)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        local = server.server_address[1]
        token = relay.token()
        keys = f"{relay.dir}/keys"
        os.makedirs(keys)
        ports, first = [], None
        for i in range(a.tunnels):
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
            ports.append(reply["port"])
            first = first or reply
        base = pss_kb(sshd_tree(relay.procs["sshd"].p.pid))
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
        total = pss_kb(sshd_tree(relay.procs["sshd"].p.pid))
        per = (total - base) / max(connected, 1)
        print(f"tunnels: {connected}/{len(ports)} up{'' if up else ' (not all)'}")
        print(f"sshd memory (PSS): {total / 1024:.1f} MiB for {connected} tunnels, "
              f"{per:.0f} KiB per tunnel")

        # The check's cost: the camera host through auth_request, against a
        # plain nginx proxy of the same bytes on the same tunnel.
        slug = first["slug"]
        host = f"{slug}.{DOMAIN}"
        frag = owner_link_fragment(first["owner_key"], slug)
        st, h, _ = relay.request(host, "/.barkline/enter", "POST", {"owner": frag},
                                 headers={"Origin": relay.origin(host)})
        cookie = [c.split(";")[0] for c in h["set-cookie"]][0]
        ref_port = free_port()
        with open(f"{relay.dir}/ref.conf", "w") as f:
            f.write(f"daemon off;\nworker_processes 1;\npid {relay.dir}/ref.pid;\n"
                    f"error_log {relay.dir}/ref-error.log;\nevents {{}}\nhttp {{\n"
                    f"  access_log off;\n  client_body_temp_path {relay.dir}/nginx-tmp/rb;\n"
                    f"  proxy_temp_path {relay.dir}/nginx-tmp/rp;\n"
                    f"  server {{ listen {ref_port} ssl; server_name *.{DOMAIN};\n"
                    f"    ssl_certificate {relay.dir}/ca/cert.pem;\n"
                    f"    ssl_certificate_key {relay.dir}/ca/cert.key;\n"
                    f"    location / {{ proxy_pass http://127.0.0.1:{first['port']};\n"
                    f"      proxy_http_version 1.1; proxy_set_header Connection \"\";\n"
                    f"      proxy_buffering off; }} }}\n}}\n")
        ref = Proc(["nginx", "-c", f"{relay.dir}/ref.conf", "-p", relay.dir],
                   f"{relay.dir}/ref.log")
        try:
            wait_until(lambda: port_open(ref_port), 10)
            hosts = f"{relay.dir}/hosts"
            with open(hosts, "w") as f:
                f.write(f"127.0.0.1 localhost {host}\n")
            # Rounds alternate, so that a busy moment of the machine falls on
            # both sides rather than on one.
            for n in range(1, a.rounds + 1):
                ref_rps, ref_p50, _ = wrk(hosts, f"https://{host}:{ref_port}/x", [])
                chk_rps, chk_p50, out = wrk(hosts, f"https://{host}:{relay.https_port}/x",
                                            [f"Cookie: {cookie}"])
                if "Non-2xx" in out:
                    print(out)
                print(f"round {n}: plain proxy: {ref_rps:.0f} req/s, median {ref_p50}; "
                      f"with auth_request: {chk_rps:.0f} req/s, median {chk_p50}")
                print(f"round {n}: cost ratio (time per request, checked / plain): "
                      f"{ref_rps / chk_rps:.2f}x (goal <= 1.3x)")
        finally:
            ref.stop(15)
    finally:
        for c in clients:
            c.stop()
        relay.close()


if __name__ == "__main__":
    main()
