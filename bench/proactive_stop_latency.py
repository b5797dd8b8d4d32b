#!/usr/bin/env python3
"""How fast the administrator's stop-all ends the heartbeat's proactive check: a `vellomar gateway`
whose (fake) `claude` takes 60 s to answer; the dashboard starts agent `ops`'s heartbeat run (as its
button does), and once the check's `claude` runs `!STOP ALL` goes on a loopback web chat socket (an
administrator's). Measured from the word's send to the end of the check's `claude`, over 20 stops;
p50 and max. Then `!RESUME`. No stopped check may send anything: the bus file must hold no report.

    bench/proactive_stop_latency.py <vellomar binary> <fake claude binary> [stops, default 20]"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dispatch_stop_latency import AGENT_TOML, answer  # noqa: E402
from webchat_stop_latency import Gateway, Ws, alive, percentile  # noqa: E402

OPS_TOML = AGENT_TOML.format(name="ops", role="main", reports_to="") + """[proactive]
enabled = true
quiet_hours_start = 0
quiet_hours_end = 0
notify_channel = "telegram"
notify_chat_id = "9"
"""

TOKEN = "bench-dash-t0ken"
MESSAGE = b"Execute the proactive checks now."


class Dashboard(Ws):
    """The dashboard's socket, signed in with the gateway's static token."""

    def __init__(self, port):
        super().__init__(port, "/ws")
        self.next = 0
        assert self.call("connect", {"token": TOKEN}).get("ok"), "the dashboard did not sign in"

    def call(self, method, params):
        self.next += 1
        rid = f"r{self.next}"
        self.send({"type": "req", "id": rid, "method": method, "params": params})
        while True:
            frame = self.recv()
            if frame.get("id") == rid:
                return frame


def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return 0


def checks(root):
    """The pids of the running `claude` children below `root` whose last argument is the check's
    message."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) < 2 or argv[-2] != MESSAGE or not alive(int(entry)):
            continue
        up = int(entry)
        while up > 1 and up != root:
            up = parent(up)
        if up == root:
            out.append(int(entry))
    return out


def main():
    vellomar, fake_claude = sys.argv[1], sys.argv[2]
    stops = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    os.environ["VELLOMAR_AUTH_TOKEN"] = TOKEN
    gateway = Gateway(vellomar, fake_claude, {"ops": OPS_TOML}, "vellomar-proactive-stop-bench-")
    try:
        with open(os.path.join(gateway.home, "agents", "ops", "PROACTIVE.md"), "w") as f:
            f.write("Report the state of db-1.\n")
        dash = Dashboard(gateway.port)
        ws = Ws(gateway.port)
        session = ws.recv()["session_id"]
        ended = []
        for i in range(stops):
            # A run started while the one before still holds the agent's one place is skipped:
            # started again until one runs.
            deadline, again = time.time() + 120, 0
            while not checks(gateway.pid):
                if time.time() > again:
                    assert dash.call("heartbeat.trigger", {"agent_id": "ops"}).get("payload", {}).get("triggered"), "no run"
                    again = time.time() + 1
                if time.time() > deadline:
                    sys.exit(f"check {i} never started:\n" + open(os.path.join(gateway.home, "gateway.log")).read()[-4000:])
                time.sleep(0.005)
            time.sleep(0.2)  # the child is past its start
            child = checks(gateway.pid)
            t0 = time.monotonic()
            ws.send({"type": "user_message", "content": "!STOP ALL", "session_id": session})
            while any(alive(c) for c in child):
                time.sleep(0.002)
            ended.append((time.monotonic() - t0) * 1000)
            assert answer(ws).startswith("🛑 EMERGENCY STOP")
            ws.send({"type": "user_message", "content": "!RESUME", "session_id": session})
            assert "resumed" in answer(ws)
        time.sleep(1)
        bus = os.path.join(gateway.home, "bus_queue.jsonl")
        reports = open(bus).read().count("proactive_notification") if os.path.exists(bus) else 0
        print(f"stop-all to the proactive check's claude's end: p50 {percentile(ended, 0.5):.1f} ms, max {max(ended):.1f} ms "
              f"over {stops} stops")
        print(f"stopped checks that sent a report: {reports}")
    finally:
        gateway.close()


if __name__ == "__main__":
    main()
