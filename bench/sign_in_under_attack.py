#!/usr/bin/env python3
"""The administrator's sign-in while 48 other addresses guess passwords: a `vellomar gateway` on a
new home (listening on 127.0.0.1), 48 attacking peers 127.0.0.10-57 (each socket bound to its
address, which is what the gateway counts by), two failing sign-ins at a time from each (the
administrator's e-mail, then others, so that each address spends its 30 failures), and the
administrator's correct sign-in from its own address 127.0.0.2, one at a time with a short pause,
26 times. Reported: the administrator's answers (200, 429, other), its time per sign-in (p50 and
max, the first one apart: that address has not signed in before), and what the attack got
meanwhile (hashed failures, 401, and refusals, 429). Aim: at least 24 of 26 answered 200, each
within 2 s.

    bench/sign_in_under_attack.py <vellomar binary> [tries, default 26]"""
import http.client
import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ADMIN_EMAIL = "admin@vellomar.local"
ADMIN_PASSWORD = "qorvy"  # the built-in one: accepted from this machine
ATTACKERS = [f"127.0.0.{10 + i}" for i in range(48)]
ADMIN_ADDRESS = "127.0.0.2"


def sign_in(port, source, email, password):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    try:
        body = json.dumps({"email": email, "password": password})
        conn.request("POST", "/api/login", body=body, headers={"content-type": "application/json"})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def attack_group(port, addresses, stop, counts):
    """Two sign-ins at a time from each address, until `stop`: run in a process of its own, so
    the attackers' own work never delays the administrator's client."""
    def attacker(address, n):
        i = 0
        while not stop.is_set():
            i += 1
            try:
                # The administrator's e-mail, then others (unknown ones cost the same hash), so
                # that each address spends its whole budget of failures.
                email = ADMIN_EMAIL if i <= 4 else f"someone-{n}-{i}@x.test"
                status = sign_in(port, address, email, f"guess-{n}-{i}")
            except OSError:
                status = 0
            slot = 0 if status == 401 else 1 if status == 429 else 2
            with counts.get_lock():
                counts[slot] += 1

    threads = [threading.Thread(target=attacker, args=(a, k), daemon=True) for a in addresses for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    vellomar = sys.argv[1]
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 26
    home = tempfile.mkdtemp(prefix="vellomar-sign-in-bench-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, VELLOMAR_HOME=home, HOME=home, VELLOMAR_PORT=str(port), VELLOMAR_UPDATE_CHECK="off",
               VELLOMAR_AUTO_UPDATE="false", NO_COLOR="1", VELLOMAR_LOG="warn")
    for name in ("VELLOMAR_BIND", "VELLOMAR_AUTH_TOKEN", "VELLOMAR_ADMIN_INITIAL_PASSWORD"):
        env.pop(name, None)
    log = open(os.path.join(home, "gateway.log"), "w")
    gateway = subprocess.Popen([vellomar, "gateway"], env=env, stdout=log, stderr=log)
    try:
        deadline = time.time() + 120
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/ready", timeout=2) as r:
                    if r.status == 200:
                        break
            except Exception:
                if time.time() > deadline or gateway.poll() is not None:
                    raise SystemExit("the gateway did not become ready; see " + os.path.join(home, "gateway.log"))
                time.sleep(0.2)

        stop = multiprocessing.Event()
        counts = multiprocessing.Array("l", 3)  # 401, 429, other
        groups = [multiprocessing.Process(target=attack_group, args=(port, ATTACKERS[i::6], stop, counts)) for i in range(6)]
        for g in groups:
            g.start()
        time.sleep(1.0)  # the attack is in full flow
        answers, times = [], []
        started = time.time()
        for _ in range(tries):
            t0 = time.perf_counter()
            status = sign_in(port, ADMIN_ADDRESS, ADMIN_EMAIL, ADMIN_PASSWORD)
            times.append(time.perf_counter() - t0)
            answers.append(status)
            time.sleep(0.1)
        window = time.time() - started
        with counts.get_lock():
            during = {"401": counts[0], "429": counts[1], "other": counts[2]}
        stop.set()
        for g in groups:
            g.join(timeout=70)

        ok = answers.count(200)
        later = times[1:] or times
        print(f"administrator: {ok}/{tries} answered 200, {answers.count(429)} 429, "
              f"{tries - ok - answers.count(429)} other")
        print(f"  first sign-in (an address not signed in from before): {times[0] * 1000:.0f} ms")
        print(f"  the next {len(later)}: p50 {percentile(later, 50) * 1000:.0f} ms, max {max(later) * 1000:.0f} ms")
        print(f"  all: p50 {percentile(times, 50) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms, "
              f"within 2 s: {sum(1 for t in times if t <= 2.0)}/{tries}")
        print(f"attack over the {window:.1f} s: {during['401']} hashed failures (401), {during['429']} refused (429), "
              f"{during['other']} other")
        good = sum(1 for a, t in zip(answers, times) if a == 200 and t <= 2.0)
        print(f"aim (>= 24 of 26 answered 200 within 2 s): {good}/{tries}, "
              f"{'met' if good * 26 >= 24 * tries else 'missed'}")
    finally:
        gateway.terminate()
        try:
            gateway.wait(timeout=30)
        except subprocess.TimeoutExpired:
            gateway.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
