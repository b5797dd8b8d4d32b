#!/usr/bin/env python3
"""How fast the administrator's stop-all ends a delegated turn: a `vellomar gateway` whose (fake)
`claude` takes 60 s to answer; `lead` delegates to `scout` through `vellomar mcp-server`, as the
`claude` of a chat turn does, and once scout's turn runs `!STOP ALL` goes on a loopback web chat
socket (an administrator's). Measured from the word's send to (a) the end of the dispatched
`claude` and (b) the "EMERGENCY STOP" answer, over 20 stops; p50 and max of each. Then `!RESUME`.
No stopped turn may leave an answer: every delegation's row must end failed with the stop's text.

    bench/dispatch_stop_latency.py <vellomar binary> <fake claude binary> [stops, default 20]"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webchat_stop_latency import Gateway, Ws, alive, children_named, percentile  # noqa: E402

AGENT_TOML = """[agent]
name = "{name}"
display_name = "{name}"
role = "{role}"
status = "active"
trigger = "@{name}"
reports_to = "{reports_to}"
icon = ""
[model]
preferred = "p"
fallback = "f"
account_pool = []
[container]
timeout_ms = 1000
max_concurrent = 1
readonly_project = false
additional_mounts = []
[heartbeat]
enabled = false
interval_seconds = 60
max_concurrent_runs = 1
cron = ""
[budget]
monthly_limit_cents = 100
warn_threshold_percent = 80
hard_stop = false
[permissions]
can_create_agents = false
can_send_cross_agent = true
can_modify_own_skills = false
can_modify_own_soul = false
can_schedule_tasks = false
allowed_channels = []
[evolution]
skill_auto_activate = false
skill_security_scan = true
"""


def delegate(vellomar, env, prompt):
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "send_to_agent", "arguments": {"agent_id": "scout", "prompt": prompt}}}
    mcp_env = dict(env, VELLOMAR_AGENT_ID="lead", VELLOMAR_SESSION_ID="telegram:7", VELLOMAR_REPLY_CHANNEL="telegram:7")
    out = subprocess.run([vellomar, "mcp-server"], input=json.dumps(call) + "\n", env=mcp_env, capture_output=True, text=True,
                         timeout=60).stdout
    found = re.search(r"message_id=([0-9a-f-]{36})", out)
    assert found, out
    return found.group(1)


def answer(ws):
    while True:
        frame = ws.recv()
        if frame.get("type") == "assistant_done":
            return frame.get("content", "")


def main():
    vellomar, fake_claude = sys.argv[1], sys.argv[2]
    stops = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    agents = {name: AGENT_TOML.format(name=name, role=role, reports_to=reports_to)
              for name, role, reports_to in (("lead", "main", ""), ("scout", "specialist", "lead"))}
    gateway = Gateway(vellomar, fake_claude, agents, "vellomar-dispatch-stop-bench-")
    try:
        port, env, home = gateway.port, gateway.env, gateway.home
        ws = Ws(port)
        session = ws.recv()["session_id"]
        ended, answered, ids = [], [], []
        for i in range(stops):
            ids.append(delegate(vellomar, env, f"work through batch {i}"))
            deadline = time.time() + 120
            while not children_named(gateway.pid, "claude"):
                assert time.time() < deadline, "the delegated turn never started"
                time.sleep(0.005)
            time.sleep(0.2)  # the child is past its start
            child = children_named(gateway.pid, "claude")
            t0 = time.monotonic()
            ws.send({"type": "user_message", "content": "!STOP ALL", "session_id": session})
            said = answer(ws)
            answered.append((time.monotonic() - t0) * 1000)
            assert said.startswith("🛑 EMERGENCY STOP"), said
            while any(alive(c) for c in child):
                time.sleep(0.002)
            ended.append((time.monotonic() - t0) * 1000)
            ws.send({"type": "user_message", "content": "!RESUME", "session_id": session})
            assert "resumed" in answer(ws)
        time.sleep(1)
        db = sqlite3.connect(os.path.join(home, "message_queue.db"))
        rows = [db.execute("SELECT status, error, response FROM message_queue WHERE id = ?", (i,)).fetchone() for i in ids]
        answered_rows = [r for r in rows if r[0] != "failed" or r[2] is not None or not (r[1] or "").startswith("Stopped:")]
        print(f"stop-all to the dispatched claude's end: p50 {percentile(ended, 0.5):.1f} ms, max {max(ended):.1f} ms over {stops} stops")
        print(f"stop-all to its answer:                  p50 {percentile(answered, 0.5):.1f} ms, max {max(answered):.1f} ms")
        print(f"stopped turns that left an answer: {len(answered_rows)}")
    finally:
        gateway.close()


if __name__ == "__main__":
    main()
