#!/usr/bin/python3
# A stand-in for vellomar-cli-worker in the supervisor tests. It takes the worker's command line,
# records its arguments, environment and pid under the home directory, writes one line with
# control characters to stdout and one that is not UTF-8 to stderr, and then acts as
# <home>/fake-worker.json says: {"serve": true|false, "ignore_term": true|false}.
import json
import os
import signal
import sys
import time

args = sys.argv[1:]
home = args[args.index("--home-dir") + 1]
host, port = args[args.index("--bind") + 1].rsplit(":", 1)
try:
    with open(os.path.join(home, "fake-worker.json")) as f:
        conf = json.load(f)
except FileNotFoundError:
    conf = {}
with open(os.path.join(home, "fake-worker.out"), "w") as f:
    json.dump({"args": args, "env": dict(os.environ), "pid": os.getpid()}, f)
if conf.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.stdout.write("hello\x1b[31m red\r\n")
sys.stdout.flush()
sys.stderr.buffer.write(b"bad \xff\xfe bytes\n")
sys.stderr.flush()

if not conf.get("serve", True):
    while True:
        time.sleep(1)

import http.server  # noqa: E402 (only when serving, so the record above comes first)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204 if self.path == "/healthz" else 404)
        self.end_headers()

    def log_message(self, *a):
        pass


http.server.HTTPServer((host, int(port)), Handler).serve_forever()
