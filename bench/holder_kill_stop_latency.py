#!/usr/bin/env python3
"""How fast a turn whose own command killed its holder ends, with everything it started: a
`vellomar gateway` whose (fake) `claude` leaves two commands running in sessions of their own and
then, as a Bash call could, runs `kill -9 $(ps -o ppid= -p $PPID)` (its holder, the parent of
`claude`) and waits 60 s. The chat's `!STOP` follows on the web chat's socket. Measured over 20
turns, p50 and max of each: (a) from the holder's death (seen here) to the end of the turn's
`claude` and both commands, (b) from the stop's send to that end (nothing may be left by then).

    bench/holder_kill_stop_latency.py <vellomar binary> <fake claude binary> [turns, default 20]"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webchat_stop_latency import AGENT_TOML, Gateway, Ws, alive, percentile  # noqa: E402


def read_pids(path):
    try:
        with open(path) as f:
            return [int(word) for word in f.read().split()]
    except (OSError, ValueError):
        return []


def wait_gone(pids, limit):
    """Milliseconds until every one of `pids` has ended, from now; None past `limit` seconds."""
    t0 = time.monotonic()
    while any(alive(pid) for pid in pids):
        if time.monotonic() - t0 > limit:
            return None
        time.sleep(0.0005)
    return (time.monotonic() - t0) * 1000


def summary(name, values, turns):
    done = [v for v in values if v is not None]
    if not done:
        return f"{name}: never, in all {turns} turns"
    text = f"{name}: p50 {percentile(done, 0.5):.1f} ms, max {max(done):.1f} ms over {len(done)} turns"
    return text + (f"; {turns - len(done)} turns not ended" if len(done) < turns else "")


def main():
    vellomar, fake_claude = sys.argv[1], sys.argv[2]
    turns = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    gateway = Gateway(vellomar, fake_claude, {"main": AGENT_TOML}, "vellomar-holder-bench-")
    try:
        ws = Ws(gateway.port)
        session = ws.recv()["session_id"]
        after_kill, after_stop = [], []
        for turn in range(turns):
            detached = os.path.join(gateway.home, f"detached-{turn}.pids")
            turn_pids = os.path.join(gateway.home, f"turn-{turn}.pids")
            with open(os.path.join(gateway.home, "stream.jsonl"), "w") as f:
                f.write(f"#detach {detached}\n"
                        f"#sh echo $PPID $(ps -o ppid= -p $PPID) > {turn_pids}; kill -9 $(ps -o ppid= -p $PPID)\n"
                        "#sleep 60\n")
            # Paced and worded apart, so that the chat's circuit breaker holds none of them.
            time.sleep(2.1)
            ws.send({"type": "user_message", "content": f"please tidy {os.urandom(16).hex()}", "session_id": session})
            while len(read_pids(detached)) < 2 or len(read_pids(turn_pids)) < 2:
                time.sleep(0.001)
            claude, holder = read_pids(turn_pids)
            everything = [claude] + read_pids(detached)
            while alive(holder):
                time.sleep(0.0005)
            after_kill.append(wait_gone(everything, 5))
            ws.send({"type": "user_message", "content": "!STOP", "session_id": session})
            after_stop.append(wait_gone(everything, 10))
            for pid in everything:
                if alive(pid):
                    os.kill(pid, 9)
            while True:
                frame = ws.recv()
                if frame.get("type") == "assistant_done" and frame.get("halted") is True:
                    break
            ws.send({"type": "user_message", "content": "!RESUME", "session_id": session})
            while True:
                frame = ws.recv()
                if frame.get("type") == "assistant_done" and frame.get("halted") is False:
                    break
        print(summary("end after the holder's kill", after_kill, turns))
        print(summary("end after !STOP            ", after_stop, turns))
    finally:
        gateway.close()


if __name__ == "__main__":
    main()
