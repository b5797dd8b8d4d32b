#!/usr/bin/env python3
"""How fast Stop ends a web chat turn: a `vellomar gateway` whose (fake) `claude` takes 60 s to
answer; the stop word goes on the chat's own socket while the turn runs. Measured from the stop's
send on loopback to (a) the "stopped" answer on the socket and (b) the end of the turn's child,
over 20 turns; p50 and max of each. Nothing of a stopped turn may arrive.

    bench/webchat_stop_latency.py <vellomar binary> <fake claude binary> [turns, default 20]"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

AGENT_TOML = """[agent]
name = "main"
display_name = "main"
role = "main"
status = "active"
trigger = "@main"
reports_to = ""
icon = ""
[model]
preferred = "p"
fallback = "f"
account_pool = []
"""
SLOW_STREAM = ('{"type":"system","subtype":"init","session_id":"s","model":"m","tools":[]}\n#sleep 60\n'
               '{"type":"result","subtype":"success","is_error":false,"result":"the late answer","session_id":"s",'
               '"num_turns":1,"total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1}}\n')


class Ws:
    """The least of a WebSocket client: text frames out (masked), text frames in, pings answered."""

    def __init__(self, port, path="/ws/chat"):
        self.s = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.s.recv(1)
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.buf = b""

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, data):
        mask = os.urandom(4)
        head = bytes([0x80 | opcode])
        n = len(data)
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def send(self, obj):
        self._send(1, json.dumps(obj).encode())

    def recv(self):
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            data = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 9:
                self._send(10, data)
            elif opcode == 1:
                return json.loads(data)
            elif opcode == 8:
                raise EOFError


def children_named(pid, name):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if int(fields[1]) == pid and name.encode() in cmd:
            out.append(int(entry))
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]


class Gateway:
    """A `vellomar gateway` on a new home with the given agents (name to agent.toml text), whose
    `claude` is the fake playing SLOW_STREAM; started and ready, removed with its home on close."""

    def __init__(self, vellomar, fake_claude, agents, prefix):
        self.home = home = tempfile.mkdtemp(prefix=prefix)
        for name, toml in agents.items():
            os.makedirs(os.path.join(home, "agents", name))
            with open(os.path.join(home, "agents", name, "agent.toml"), "w") as f:
                f.write(toml)
        with open(os.path.join(home, "config.toml"), "w") as f:
            f.write("")
        with open(os.path.join(home, "stream.jsonl"), "w") as f:
            f.write(SLOW_STREAM)
        bindir = os.path.join(home, "bin")
        os.makedirs(bindir)
        shutil.copy(fake_claude, os.path.join(bindir, "claude"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.env = dict(os.environ, VELLOMAR_HOME=home, HOME=home, VELLOMAR_PORT=str(self.port), VELLOMAR_UPDATE_CHECK="off",
                        VELLOMAR_AUTO_UPDATE="false", FAKE_CLAUDE_STREAM=os.path.join(home, "stream.jsonl"),
                        PATH=bindir + os.pathsep + os.environ.get("PATH", ""), NO_COLOR="1")
        log = open(os.path.join(home, "gateway.log"), "w")
        self.process = subprocess.Popen([vellomar, "gateway"], env=self.env, stdout=log, stderr=log)
        self.pid = self.process.pid
        try:
            deadline = time.time() + 60
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/ready", timeout=2) as r:
                        if r.status == 200:
                            break
                except Exception:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.2)
        except BaseException:
            self.close()
            raise

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
        shutil.rmtree(self.home, ignore_errors=True)


def main():
    vellomar, fake_claude = sys.argv[1], sys.argv[2]
    turns = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    gateway = Gateway(vellomar, fake_claude, {"main": AGENT_TOML}, "vellomar-stop-bench-")
    try:
        port = gateway.port
        ws = Ws(port)
        session = ws.recv()["session_id"]
        answered, ended = [], []
        for _ in range(turns):
            # Paced and worded apart, so that the chat's circuit breaker (five messages in ten
            # seconds, three alike in a row) holds none of them.
            time.sleep(2.1)
            ws.send({"type": "user_message", "content": f"please work on {os.urandom(16).hex()}", "session_id": session})
            while not children_named(gateway.pid, "claude"):
                time.sleep(0.005)
            time.sleep(0.2)  # the child is past its start
            child = children_named(gateway.pid, "claude")
            t0 = time.monotonic()
            ws.send({"type": "user_message", "content": "!STOP", "session_id": session})
            stop_answer = None
            while True:
                frame = ws.recv()
                if frame.get("type") == "assistant_done" and frame.get("halted") is True and frame.get("content"):
                    stop_answer = time.monotonic()
                    break
                assert "late answer" not in json.dumps(frame), frame
            while any(alive(c) for c in child):
                time.sleep(0.002)
            child_end = time.monotonic()
            answered.append((stop_answer - t0) * 1000)
            ended.append((child_end - t0) * 1000)
            ws.send({"type": "user_message", "content": "!RESUME", "session_id": session})
            while True:
                frame = ws.recv()
                assert "late answer" not in json.dumps(frame), frame
                if frame.get("type") == "assistant_done" and frame.get("halted") is False:
                    break
        print(f"stop answered: p50 {percentile(answered, 0.5):.1f} ms, max {max(answered):.1f} ms over {turns} turns")
        print(f"child ended:   p50 {percentile(ended, 0.5):.1f} ms, max {max(ended):.1f} ms over {turns} turns")
    finally:
        gateway.close()


if __name__ == "__main__":
    main()
