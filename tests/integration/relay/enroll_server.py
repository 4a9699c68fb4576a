#!/usr/bin/env python3
"""The relay's enrolment endpoint, as the test fixture of the relay link.

HTTPS on 127.0.0.1 with a certificate from the test CA. A POST with a JSON
object {token, label, pubkey} enrols the public key: it gets a slug, a port
on the relay's loopback and (optionally) a share code, and is authorised at
the relay's sshd with a line restricted to that one forward. Enrolling a
known key again answers with the same installation (idempotent).

Prints "PORT <n>" once it listens. Every request body is appended, raw, as
one line to --requests.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

# The HTTPS endpoint every test fixture of ours shares.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from https_fixture import QuietHandler, serve_https  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--token", default="")
    ap.add_argument("--authorized-keys")
    ap.add_argument("--requests")
    ap.add_argument("--remote-port", type=int, default=0, help="0: pick a free one")
    ap.add_argument("--mode", default="ok",
                    choices=["ok", "status500", "notjson", "notobject", "noslug", "hang"])
    ap.add_argument("--code", help="share code to answer with; none when absent")
    ap.add_argument("--code-from", type=int, default=1,
                    help="answer with the code from this request on (1: always)")
    ap.add_argument("--no-url", action="store_true")
    ap.add_argument("--url", help="public URL to answer with (default: from the slug)")
    args = ap.parse_args()

    lock = threading.Lock()
    installs = {}  # pubkey -> {"slug", "port"}
    counter = {"n": 0}

    class Handler(QuietHandler):
        def answer(self, status, body, ctype="application/json"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock:
                counter["n"] += 1
                n = counter["n"]
                if args.requests:
                    with open(args.requests, "ab") as f:
                        f.write(raw + b"\n")
            if args.mode == "hang":
                time.sleep(3600)
                return
            if args.mode == "status500":
                return self.answer(500, '{"detail": "relay is down"}')
            if args.mode == "notjson":
                return self.answer(200, "<html>relay</html>", "text/html")
            if args.mode == "notobject":
                return self.answer(200, "[1, 2]")
            if self.headers.get("Content-Type") != "application/json":
                return self.answer(415, '{"detail": "json only"}')
            try:
                req = json.loads(raw.decode("utf-8"))
            except ValueError:
                return self.answer(400, '{"detail": "bad json"}')
            if req.get("token") != args.token:
                return self.answer(403, '{"detail": "bad token"}')
            pubkey = req.get("pubkey", "")
            if not pubkey.startswith("ssh-ed25519 "):
                return self.answer(400, '{"detail": "bad key"}')
            with lock:
                inst = installs.get(pubkey)
                if inst is None:
                    inst = {"slug": "cam-%d" % (len(installs) + 1),
                            "port": args.remote_port or free_port()}
                    installs[pubkey] = inst
                    if args.authorized_keys:
                        line = ('restrict,port-forwarding,permitlisten="127.0.0.1:%d",'
                                'command="/bin/false" %s\n' % (inst["port"], pubkey))
                        fd = os.open(args.authorized_keys, os.O_WRONLY | os.O_APPEND | os.O_CREAT,
                                     0o600)
                        with os.fdopen(fd, "a") as f:
                            f.write(line)
            reply = {"slug": inst["slug"], "port": inst["port"]}
            if args.mode == "noslug":
                del reply["slug"]
            if not args.no_url:
                reply["url"] = args.url or "https://relay.test/c/" + inst["slug"]
            if args.code is not None and n >= args.code_from:
                reply["code"] = args.code
            self.answer(200, json.dumps(reply))

    serve_https(Handler, args.cert, args.key)


if __name__ == "__main__":
    sys.exit(main())
