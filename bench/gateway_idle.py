#!/usr/bin/env python3
"""What an idle gateway costs: wake-ups (voluntary context switches of all its threads) and CPU
time (utime + stime) over a quiet minute, with the Telegram bot's long poll running against a
local fake that holds each getUpdates for its whole timeout and answers it empty, on a connection
it keeps open as the Bot API does.

    bench/gateway_idle.py <vellomar binary> [seconds, default 60]

The gateway runs on a fresh home (one main agent after `onboard`) and is sampled from /proc once
/ready answers 200 and a settling pause has passed."""
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request


class FakeTelegram(http.server.BaseHTTPRequestHandler):
    # The Bot API keeps a connection open between requests, so a client may poll on one.
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.answer()

    def answer(self):
        url = urllib.parse.urlparse(self.path)
        method = url.path.rsplit("/", 1)[-1]
        if method == "getUpdates":
            timeout = int(urllib.parse.parse_qs(url.query).get("timeout", ["0"])[0])
            time.sleep(timeout)
            body = {"ok": True, "result": []}
        elif method == "getMe":
            body = {"ok": True, "result": {"id": 1, "is_bot": True, "first_name": "Idle", "username": "idle_bot"}}
        else:
            body = {"ok": True, "result": True}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_sample(pid, per_thread=None):
    """Voluntary switches summed over the threads, and CPU time in ns (schedstat, finer than
    utime + stime's clock ticks)."""
    switches = 0
    cpu_ns = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        n = int(line.split()[1])
                        switches += n
                        if per_thread is not None:
                            per_thread[tid] = n
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return switches, cpu_ns


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    home = tempfile.mkdtemp(prefix="vellomar-idle-")
    fake = Server(("127.0.0.1", 0), FakeTelegram)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    env = dict(os.environ, VELLOMAR_HOME=home, HOME=home,
               VELLOMAR_TELEGRAM_API_BASE=f"http://127.0.0.1:{fake.server_address[1]}",
               VELLOMAR_UPDATE_CHECK="off")
    env.pop("VELLOMAR_LOG", None)
    port = free_port()
    env["VELLOMAR_PORT"] = str(port)
    gw = None
    try:
        subprocess.run([binary, "onboard", "--yes"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        with open(os.path.join(home, "config.toml"), "a") as f:
            f.write('\n[channels]\ntelegram_bot_token = "123:idle"\n')
        gw = subprocess.Popen([binary, "gateway"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/ready", timeout=2) as r:
                    if r.status == 200:
                        break
            except Exception:
                pass
            time.sleep(0.1)
        else:
            print("the gateway never became ready", file=sys.stderr)
            return 1
        time.sleep(10)  # the start's background work settles
        before, after = {}, {}
        s0, t0 = proc_sample(gw.pid, before)
        w0 = time.monotonic()
        time.sleep(seconds)
        s1, t1 = proc_sample(gw.pid, after)
        wall = time.monotonic() - w0
        print(f"idle gateway over {wall:.1f} s: {(s1 - s0) / wall:.2f} wake-ups a second, "
              f"{(t1 - t0) / 1e6 * 60.0 / wall:.1f} ms of CPU a minute")
        if os.environ.get("VELLOMAR_IDLE_THREADS"):
            for tid, n in sorted(after.items(), key=lambda kv: kv[1] - before.get(kv[0], 0), reverse=True)[:8]:
                with open(f"/proc/{gw.pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                print(f"  thread {tid} ({name}): {n - before.get(tid, 0)} wake-ups")
        return 0
    finally:
        if gw:
            gw.terminate()
            try:
                gw.wait(timeout=30)
            except subprocess.TimeoutExpired:
                gw.kill()
        fake.shutdown()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
