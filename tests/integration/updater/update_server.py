#!/usr/bin/env python3
"""The update host for tests: HTTPS on 127.0.0.1 with a test CA's certificate.

GET /<name>          serves <root>/<name>
GET /500/<name>      answers 500
GET /stall/<name>    accepts the request and never answers
GET /cut/<name>      announces the whole length, sends half and closes
GET /trickle/<name>  sends the file in small pieces, one every --trickle s
GET /drip/<name>     announces the whole length, sends one byte every 0.5 s
GET /endless/<any>   a body without a length that never ends
GET /huge/<any>      announces a terabyte, sends 64 KiB and waits

Prints "PORT <n>" once it listens.
"""
import argparse
import os
import sys
import time

# The HTTPS endpoint every test fixture of ours shares.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from https_fixture import QuietHandler, serve_https  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--trickle", type=float, default=0.3)
    args = ap.parse_args()

    class Handler(QuietHandler):
        def do_GET(self):
            parts = self.path.lstrip("/").split("/", 1)
            mode, name = (parts[0], parts[1]) if len(parts) == 2 else ("plain", parts[0])
            if mode == "stall":
                time.sleep(3600)
                return
            if mode == "endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b"\0" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                except OSError:
                    return
            if mode == "huge":
                self.send_response(200)
                self.send_header("Content-Length", str(10 ** 12))
                self.end_headers()
                try:
                    self.wfile.write(b"\0" * 65536)
                    self.wfile.flush()
                    time.sleep(60)
                except OSError:
                    pass
                return
            if mode == "500":
                body = b"relay is down"
                self.send_response(500)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            path = os.path.join(args.root, name)
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if mode == "cut":
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            if mode == "drip":
                try:
                    for i in range(len(data)):
                        self.wfile.write(data[i:i + 1])
                        self.wfile.flush()
                        time.sleep(0.5)
                except OSError:
                    pass
                return
            if mode == "trickle":
                step = max(1, len(data) // 8)
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(args.trickle)
                return
            self.wfile.write(data)

    serve_https(Handler, args.cert, args.key)


if __name__ == "__main__":
    sys.exit(main())
