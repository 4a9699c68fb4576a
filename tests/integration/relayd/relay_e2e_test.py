"""The relay end to end, all real: sshd and nginx with the configuration that
`barkline-relay init` writes, the relay service, and two fenrow installations
that enrol with their enroll.json and keep their tunnels. Each access case of
a camera host is then tried through nginx."""

import errno
import grp
import json
import os
import re
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay_env import (DOMAIN, CutFirstReply, Installation, Proc, Relay, cookie_value,  # noqa
                       free_port, must, port_open, run, wait_until)

PROGRAM = os.environ["BARKLINE_RELAY"]
BROWSER_DIR = os.environ["BROWSER_DIR"]


class RelayEndToEnd(unittest.TestCase):
    def setUp(self):
        self.relay = Relay(PROGRAM)
        self.addCleanup(self.relay.close)
        self.issued = []  # every secret the test saw issued, for the log check

    def wait_enrolled(self, inst):
        ok = wait_until(lambda: (inst.config() or {}).get("slug"), 40)
        self.assertTrue(ok, inst.proc.text() + self.relay.logs())
        cfg = inst.config()
        inst.slug = cfg["slug"]
        inst.host = f"{inst.slug}.{DOMAIN}"
        inst.remote_port = cfg["tunnel"]["remote_port"]
        inst.code = cfg["share_code"]
        # The installation signs owner links with its own key: this relay
        # hands out none.
        self.assertTrue(os.path.exists(f"{inst.support}/owner_sign_key"))
        self.assertFalse(os.path.exists(f"{inst.support}/owner_key"))
        self.issued.append(inst.code)
        self.assertTrue(wait_until(lambda: port_open(inst.remote_port), 30),
                        inst.proc.text() + self.relay.logs())

    def owner_session(self, inst):
        frag = inst.owner_fragment()
        self.issued.append(frag)
        origin = self.relay.origin(inst.host)
        st, h, _ = self.relay.request(inst.host, "/.barkline/enter", "POST", {"owner": frag},
                                      headers={"Origin": origin})
        self.assertEqual(st, 200)
        self.assertTrue(any(c.startswith("__Host-bk=") and "Secure" in c and "HttpOnly" in c and
                            "SameSite=Lax" in c and "Path=/" in c and "Domain" not in c
                            for c in h["set-cookie"]), h)
        self.assertEqual(h.get("cache-control"), "no-store")
        cookie = cookie_value(h, "__Host-bk")
        self.issued.append(cookie)
        # A replayed link gets nothing.
        st, h, _ = self.relay.request(inst.host, "/.barkline/enter", "POST", {"owner": frag},
                                      headers={"Origin": origin})
        self.assertEqual((st, h["set-cookie"]), (403, []))
        return {"__Host-bk": cookie}

    def viewer_session(self, inst):
        relay = self.relay
        st, h, body = relay.request(DOMAIN, "/")
        self.assertEqual(st, 200)
        page = {"__Host-bkv": cookie_value(h, "__Host-bkv")}
        csrf = re.search(rb"const csrf = '([^']+)'", body).group(1).decode()
        self.issued += [page["__Host-bkv"], csrf]
        origin = relay.origin(DOMAIN)
        # Without the page's CSRF value, or from another origin: refused.
        for headers in ({"Origin": origin}, {"Origin": relay.origin(inst.host),
                                             "X-CSRF-Token": csrf}):
            st, _, _ = relay.request(DOMAIN, "/api/add", "POST", {"code": inst.code},
                                     headers=headers, cookies=page)
            self.assertEqual(st, 403)
        hdr = {"Origin": origin, "X-CSRF-Token": csrf}
        typed = inst.code.lower()[:4] + "-" + inst.code[4:8] + " " + inst.code[8:]
        st, _, body = relay.request(DOMAIN, "/api/add", "POST", {"code": typed}, headers=hdr,
                                    cookies=page)
        self.assertEqual(st, 200, body)
        st, _, body = relay.request(DOMAIN, "/api/cameras", cookies=page)
        cams = json.loads(body)["cameras"]
        self.assertEqual([(c["slug"], c["label"], c["online"]) for c in cams],
                         [(inst.slug, "Hall", True)])
        st, h, pic = relay.request(DOMAIN, f"/api/picture?slug={inst.slug}", cookies=page)
        self.assertIn(st, (200, 404))  # no camera on this machine: 404 is "no picture yet"
        st, _, body = relay.request(DOMAIN, "/api/open", "POST", {"slug": inst.slug},
                                    headers=hdr, cookies=page)
        self.assertEqual(st, 200)
        url = json.loads(body)["url"]
        self.assertTrue(url.startswith(relay.origin(inst.host) + "/.barkline/enter#ticket="))
        ticket = url.split("#ticket=")[1]
        self.issued.append(ticket)
        enter = lambda: relay.request(inst.host, "/.barkline/enter", "POST", {"ticket": ticket},
                                      headers={"Origin": relay.origin(inst.host)})
        st, h, _ = enter()
        self.assertEqual(st, 200)
        cookie = cookie_value(h, "__Host-bk")
        self.issued.append(cookie)
        self.assertEqual(enter()[0], 403)  # single use
        return {"__Host-bk": cookie}, page, hdr

    def chromium(self, inst, page, page_hdr):
        relay = self.relay
        home = f"{relay.dir}/chromium-home"
        nss = f"{home}/.pki/nssdb"
        os.makedirs(nss)
        must(["certutil", "-d", f"sql:{nss}", "-N", "--empty-password"])
        must(["certutil", "-d", f"sql:{nss}", "-A", "-t", "C,,", "-n", "relay-test-ca", "-i",
              relay.ca])
        frag = inst.owner_fragment()
        st, _, body = relay.request(DOMAIN, "/api/open", "POST", {"slug": inst.slug},
                                    headers=page_hdr, cookies=page)
        self.assertEqual(st, 200)
        viewer_url = json.loads(body)["url"]
        self.issued += [frag, viewer_url.split("#ticket=")[1]]
        artifacts = os.environ.get("ARTIFACT_DIR", f"{relay.dir}/artifacts")
        os.makedirs(artifacts, exist_ok=True)
        r = run(["node", os.path.join(os.path.dirname(__file__), "relay_page.mjs"),
                 json.dumps({"ownerUrl": relay.origin(inst.host) + "/.barkline/enter#owner=" +
                             frag, "viewerUrl": viewer_url, "home": home,
                             "artifacts": artifacts})],
                env=dict(os.environ, BROWSER_DIR=BROWSER_DIR), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def ssh(self, inst, *args, timeout=20):
        return run(["ssh", "-i", f"{inst.support}/id_tunnel", "-p", str(self.relay.ssh_port),
                    "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "ExitOnForwardFailure=yes", *args, f"{self.relay.login}@127.0.0.1"],
                   timeout=timeout)

    def test_update_feed_is_served_while_the_state_stays_private(self):
        relay = self.relay
        # The layout the package and init give: nginx's workers may pass
        # through the state folder, not list it, and read the feed.
        modes = {p: stat.S_IMODE(os.stat(f"{relay.state}/{p}").st_mode) for p in (".", "feed")}
        self.assertEqual(modes, {".": 0o711, "feed": 0o755})
        # The operator's own hand (root, its usual umask) fills the feed.
        feed = {"/latest.json": b'{"version": "9.9.1", "url": "updates/b.tar.gz"}\n',
                "/updates/b.tar.gz": bytes(range(256)) * 300}
        old = os.umask(0o022)
        try:
            os.makedirs(f"{relay.state}/feed/updates")
            for path, data in feed.items():
                with open(f"{relay.state}/feed{path}", "wb") as f:
                    f.write(data)
        finally:
            os.umask(old)
        for path, data in feed.items():
            st, h, body = relay.request(DOMAIN, path)
            if (st, body) != (200, data):
                with open(f"{relay.dir}/nginx-error.log", errors="replace") as f:
                    self.fail(f"{path}: {st} {body[:200]!r}\n{f.read()[-2000:]}")
            self.assertIn("max-age", h.get("strict-transport-security", ""))
        # Commands run by hand as root make nothing readable either (the
        # database's -wal/-shm are there while the service runs).
        relay.token("--uses", "1")
        private = []
        for top, dirs, files in os.walk(relay.state):
            if top == relay.state:
                dirs.remove("feed")
            private += [os.path.join(top, n) for n in dirs + files]
        names = {os.path.relpath(p, relay.state) for p in private}
        self.assertTrue({"relay.json", "secret.key"} <= names, names)
        if relay.pg is None:
            self.assertTrue({"relay.db", "relay.db-wal", "relay.db-shm"} <= names, names)
        for p in private:
            self.assertEqual(stat.S_IMODE(os.lstat(p).st_mode) & 0o077, 0, p)
        # And nginx's own account, tried for real: the feed yes, the rest no.
        as_nginx = ["setpriv", f"--reuid={relay.nginx_user}", f"--regid={relay.nginx_user}",
                    "--clear-groups"]
        r = run([*as_nginx, "cat", f"{relay.state}/feed/latest.json"])
        self.assertEqual(r.stdout, feed["/latest.json"].decode())
        for name in ("relay.db", "secret.key", "relay.json"):
            r = run([*as_nginx, "cat", f"{relay.state}/{name}"])
            self.assertNotEqual(r.returncode, 0, name)
            self.assertIn("Permission denied" if name in names else "No such file", r.stderr)
        self.assertIn("Permission denied", run([*as_nginx, "ls", relay.state]).stderr)

    def test_two_installations_behind_a_real_relay(self):
        relay = self.relay
        self.assertEqual(relay.init_status, 0, relay.init_output)
        self.assertIn("effective settings are as written", relay.init_output)
        token = relay.token("--uses", "2")
        self.issued.append(token)
        # A's first enrolment reply is lost on the way back, after the relay
        # stored it; A's next launch asks again and gets its owner's view.
        def a_stored():
            try:
                with open(f"{a.support}/id_tunnel.pub") as f:
                    key = " ".join(f.read().split()[:2])
            except OSError:
                return False
            return relay.enrolled(key) == 1
        cut = CutFirstReply(relay.https_port, a_stored)
        self.addCleanup(cut.close)
        a = Installation(relay, "Hall", token, enroll_port=cut.port)
        self.addCleanup(lambda: a.stop())
        self.assertTrue(wait_until(lambda: "[enroll] failed" in a.proc.text(), 40),
                        a.proc.text())
        self.assertTrue(cut.cut.is_set())
        self.assertIsNone(a.config())
        a.stop()
        a.start()
        b = Installation(relay, "Hall", token)
        self.addCleanup(b.stop)
        self.wait_enrolled(a)
        self.wait_enrolled(b)
        self.assertNotEqual(a.remote_port, b.remote_port)
        self.assertEqual(os.stat(f"{a.support}/owner_sign_key").st_mode & 0o777, 0o600)
        self.assertEqual(a.config()["public_url"], relay.origin(a.host) + "/")

        # sshd applies the snippet to the camera login.
        eff = run(["/usr/sbin/sshd", "-T", "-C", f"user={relay.login},host=x,addr=127.0.0.1",
                   "-f", relay.sshd_config]).stdout
        for line in ("allowtcpforwarding remote", "allowstreamlocalforwarding no",
                     "maxsessions 0", "permittty no", "x11forwarding no",
                     "authenticationmethods publickey", "gatewayports no"):
            self.assertIn(line + "\n", eff)

        owner_a = self.owner_session(a)
        owner_b = self.owner_session(b)
        viewer_a, page, page_hdr = self.viewer_session(a)
        oa = relay.origin(a.host)
        unknown = "abcdefghijkmnpqrst." + DOMAIN
        cases = [
            # name, host, cookies, method, path, headers, expected status
            ("no grant", a.host, None, "GET", "/", {}, 401),
            ("unknown slug", unknown, None, "GET", "/", {}, 401),
            ("owner's page", a.host, owner_a, "GET", "/", {}, 200),
            ("owner's status", a.host, owner_a, "GET", "/api/status", {}, 200),
            ("owner's past runs", a.host, owner_a, "GET", "/api/runs", {}, 200),
            ("owner stops nothing without Origin", a.host, owner_a, "POST", "/api/capture",
             {}, 403),
            ("owner posts from a sibling", a.host, owner_a, "POST", "/api/capture",
             {"Origin": relay.origin(b.host)}, 403),
            ("owner's post", a.host, owner_a, "POST", "/api/capture", {"Origin": oa}, 400),
            ("A's owner on B", b.host, owner_a, "GET", "/", {}, 401),
            ("viewer's page", a.host, viewer_a, "GET", "/", {}, 200),
            ("viewer's stream", a.host, viewer_a, "GET", "/api/levels", {}, 200),
            ("viewer's post", a.host, viewer_a, "POST", "/api/capture", {"Origin": oa}, 403),
            ("viewer's past runs", a.host, viewer_a, "GET", "/api/runs", {}, 403),
            ("viewer on B", b.host, viewer_a, "GET", "/", {}, 401),
        ]
        for name, host, cookies, method, path, headers, want in cases:
            with self.subTest(name):
                body = {"action": "nothing"} if method == "POST" else None
                st, h, text = relay.request(host, path, method, body, headers, cookies)
                self.assertEqual(st, want, text[:300])
                if want == 200 and host != unknown:
                    self.assertIn("frame-ancestors 'self'", h.get("content-security-policy", ""))
                    self.assertIn("max-age=", h.get("strict-transport-security", ""))
        for cookies, role in ((owner_a, "owner"), (viewer_a, "viewer"), (None, "none")):
            st, _, body = relay.request(a.host, "/.barkline/role", cookies=cookies)
            self.assertEqual(json.loads(body)["role"], role)
        # Unknown TLS names get no certificate; port 80 only redirects.
        with self.assertRaises(Exception):
            relay.request("other.example", "/")
        r = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                 "--resolve", f"{a.host}:{relay.http_port}:127.0.0.1",
                 f"http://{a.host}:{relay.http_port}/x"])
        self.assertEqual(r.stdout, f"301 {oa}/x")

        # Chromium: the owner's link and a friend's ticket, each to a working page.
        self.chromium(a, page, page_hdr)

        # Guessing codes is bounded per address.
        statuses = [relay.request(DOMAIN, "/api/add", "POST", {"code": f"ZZZZ-ZZZZ-ZZ{i:02d}"},
                                  headers=page_hdr, cookies=page)[0] for i in range(12)]
        self.assertIn(429, statuses)
        self.assertNotIn(200, statuses)

        # A's key reaches nothing but its own port.
        spare = next(p for p in range(relay.lo, relay.hi)
                     if p not in (a.remote_port, b.remote_port) and not port_open(p))
        r = self.ssh(a, "-N", "-R", f"127.0.0.1:{spare}:127.0.0.1:{a.port}")
        self.assertEqual(r.returncode, 255)
        self.assertIn("remote port forwarding failed", r.stderr)
        r = self.ssh(a, "id")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("uid=", r.stdout)
        local = free_port()
        fwd = Proc(["ssh", "-i", f"{a.support}/id_tunnel", "-p", str(relay.ssh_port),
                    "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                    "-o", "UserKnownHostsFile=/dev/null", "-N", "-L",
                    f"127.0.0.1:{local}:127.0.0.1:{relay.service_port}",
                    f"{relay.login}@127.0.0.1"], f"{relay.dir}/local-forward.log")
        try:
            self.assertTrue(wait_until(lambda: port_open(local), 10), fwd.text())
            r = run(["curl", "-s", "-m", "5", f"http://127.0.0.1:{local}/"])
            self.assertNotIn("Cameras", r.stdout)
            self.assertTrue(wait_until(lambda: "prohibited" in fwd.text(), 5), fwd.text())
        finally:
            fwd.stop()
        # The service's socket is nginx's to reach (its workers' group) and
        # no other account's: here the camera login's.
        st = os.stat(relay.socket)
        self.assertEqual((stat.S_IMODE(st.st_mode), grp.getgrgid(st.st_gid).gr_name),
                         (0o660, relay.nginx_user))
        probe = ("import socket,sys; s=socket.socket(socket.AF_UNIX)\n"
                 "try: s.connect(sys.argv[1]); print('connected')\n"
                 "except OSError as e: print(e.errno)")
        for user, expected in ((relay.login, str(errno.EACCES)), (relay.nginx_user, "connected")):
            r = run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                     "/usr/bin/python3", "-c", probe, relay.socket])
            self.assertEqual(r.stdout.strip(), expected, (user, r.stderr))

        # At most two connections per key: a third login with A's key ends the
        # oldest (its fenrow's tunnel), the newest stay.
        sshd_log = relay.procs["sshd"]
        accepted = lambda: sshd_log.text().count(f"Accepted publickey for {relay.login}")
        reconcile_log = f"{relay.dir}/reconcile.log"
        ended = lambda: open(reconcile_log).read().count(
            f"older sshd session of the key for port {a.remote_port}")
        extra = []
        try:
            for n in (2, 3):
                before = accepted()
                extra.append(Proc(["ssh", "-i", f"{a.support}/id_tunnel", "-p",
                                   str(relay.ssh_port), "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-N", "-R",
                                   f"127.0.0.1:{a.remote_port}:127.0.0.1:{a.port}",
                                   f"{relay.login}@127.0.0.1"],
                                  f"{relay.dir}/login{n}.log"))
                self.assertTrue(wait_until(lambda: accepted() > before, 10), relay.logs())
                if n == 2:
                    time.sleep(1.5)  # several reconciler passes: two are allowed
                    self.assertEqual(ended(), 0, relay.logs())
            self.assertTrue(wait_until(lambda: ended() >= 1, 5), relay.logs())
            self.assertIsNone(extra[1].p.poll(), extra[1].text())
            # The second login survives unless A's fenrow came back in between.
            if ended() == 1:
                self.assertIsNone(extra[0].p.poll(), extra[0].text())
        finally:
            for p in extra:
                p.stop()

        # Revoking A ends its tunnel at once and its URL stops serving; its
        # fenrow's new logins are refused.
        self.assertEqual(relay.cli("revoke", a.slug).returncode, 0)
        self.assertTrue(wait_until(lambda: not port_open(a.remote_port), 5), relay.logs())
        st, _, _ = relay.request(a.host, "/", cookies=owner_a)
        self.assertEqual(st, 401)
        keys = run(["setpriv", f"--reuid={relay.service_user}", f"--regid={relay.service_user}",
                    "--clear-groups", relay.program, "keys", "--state", relay.state,
                    *a.pubkey().split()[:2]])
        self.assertEqual((keys.returncode, keys.stdout), (0, ""))
        time.sleep(4)
        self.assertFalse(port_open(a.remote_port))

        # Re-enrolling B's key: the same answer, no owner key, and word that
        # B's own owner key is the one kept.
        st, _, body = relay.request(DOMAIN, "/enroll", "POST",
                                    {"token": token, "label": "Hall", "pubkey": b.pubkey()})
        again = json.loads(body)
        self.assertEqual(st, 200)
        self.assertEqual(again, {"slug": b.slug, "port": b.remote_port,
                                 "url": relay.origin(b.host) + "/", "code": b.code,
                                 "owner_pub": "kept"})

        # The whole relay restarted, the service after a crash (its socket
        # file left behind): B's owner comes back to a working page.
        relay.restart_service(signal.SIGKILL)
        for pid in relay.sshd_sessions():
            os.kill(pid, signal.SIGTERM)
        relay.procs["sshd"].stop()
        relay.start_sshd("sshd2.log")
        self.assertTrue(wait_until(
            lambda: relay.request(b.host, "/", cookies=owner_b)[0] == 200, 40), relay.logs())

        # No secret the test saw issued is in any relay log.
        logs = [relay.nginx_log, f"{relay.dir}/service.log", f"{relay.dir}/sshd.log",
                f"{relay.dir}/sshd2.log", f"{relay.dir}/reconcile.log",
                f"{relay.dir}/nginx-error.log"]
        text = ""
        for p in logs:
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    text += f.read()
        self.assertIn(a.host, text)  # the logs are there at all
        for secret in self.issued:
            self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main()
