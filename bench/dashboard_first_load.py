#!/usr/bin/env python3
"""The dashboard as a first visit sees it, in headless Chromium with a fresh profile (nothing
cached) for every sample, against a running `vellomar gateway` over a home with three agents:

  agent row   navigation start to the first row of the Agents page
  chat box    navigation start to the chat page's box, connected and ready for a message
  md render   the time the chat page takes to render a 20 KB Markdown answer (the answer's frame
              handed to the page to its nodes in the log), in the page's own clock

Prints the median and the spread of each over the samples. The tokens are put in the profile
before the first request, so the sign-in itself is not timed.
Usage: dashboard_first_load.py <vellomar> <fake claude> [samples]"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ADMIN_EMAIL, ADMIN_PASSWORD = "admin@vellomar.local", "bench-admin-password"
# The browser test's agents, read from it so the two stay one.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gateway"))
from dashboard_browser_test import AGENT_TOML  # noqa: E402

# Recorded by the page itself: when the first agent row and the ready chat box appeared.
OBSERVER = """
new MutationObserver(() => {
  if (!window.__rowAt && document.querySelector('[data-agent-row]')) window.__rowAt = performance.now();
  const box = document.getElementById('chat-input');
  const state = document.getElementById('chat-state');
  if (!window.__chatAt && box && !box.disabled && state && state.dataset.state === 'connected') window.__chatAt = performance.now();
}).observe(document, { subtree: true, childList: true, attributes: true });
"""


def markdown_answer(size=20_000):
    parts, n = [], 0
    while sum(len(p) for p in parts) < size:
        n += 1
        parts.append(f"## Section {n}\n\nSome **bold** text, some *soft* text, `inline code` and a "
                     f"[link](https://example.com/{n}) in a paragraph of the answer.\n\n"
                     f"- first point of {n}\n- second point of {n}\n- third point\n\n"
                     f"```\nfor (int i = 0; i < {n}; ++i) work(i);\n```\n\n")
    return "".join(parts)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    vellomar, fake_claude = sys.argv[1], sys.argv[2]
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    home = tempfile.mkdtemp(prefix="vellomar-first-load-")
    for name, role in (("main", "main"), ("support", "specialist"), ("ops", "worker")):
        os.makedirs(os.path.join(home, "agents", name))
        with open(os.path.join(home, "agents", name, "agent.toml"), "w") as f:
            f.write(AGENT_TOML.format(name=name, role=role))
    open(os.path.join(home, "config.toml"), "w").close()
    stream = os.path.join(home, "stream.jsonl")
    with open(stream, "w") as f:
        f.write(json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": markdown_answer(),
                            "usage": {"input_tokens": 1, "output_tokens": 1}}) + "\n")
    port = free_port()
    env = dict(os.environ, VELLOMAR_HOME=home, VELLOMAR_PORT=str(port), VELLOMAR_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD,
               VELLOMAR_UPDATE_CHECK="off", VELLOMAR_AUTO_UPDATE="false", FAKE_CLAUDE_STREAM=stream,
               PATH=os.path.dirname(fake_claude) + os.pathsep + os.environ.get("PATH", ""))
    log = open(os.path.join(home, "gateway.log"), "w")
    gateway = subprocess.Popen([vellomar, "gateway"], env=env, stdout=log, stderr=log)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.time() + 60
        while True:
            try:
                urllib.request.urlopen(base + "/ready", timeout=2)
                break
            except Exception:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        request = urllib.request.Request(base + "/api/login", data=json.dumps({"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD}).encode(),
                                         headers={"Content-Type": "application/json"})
        tokens = json.load(urllib.request.urlopen(request))
        seed = ("if (!localStorage.getItem('access_token')) {"
                f"localStorage.setItem('access_token', {json.dumps(tokens['access_token'])});"
                f"localStorage.setItem('refresh_token', {json.dumps(tokens['refresh_token'])});"
                f"localStorage.setItem('user', {json.dumps(json.dumps(tokens['user']))});"
                "}")
        def fresh_browser():
            profile = tempfile.mkdtemp(prefix="profile-", dir=home)
            opts = webdriver.ChromeOptions()
            opts.binary_location = shutil.which("chromium")
            for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                        "--no-first-run", "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                        "--disable-sync"):
                opts.add_argument(arg)
            driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=opts)
            driver.set_window_size(1280, 900)
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": seed + OBSERVER})
            return driver

        rows, chats, renders = [], [], []
        for i in range(samples):
            driver = fresh_browser()
            try:
                wait = WebDriverWait(driver, 60)
                driver.get(base + "/agents")
                wait.until(lambda d: d.execute_script("return window.__rowAt"))
                rows.append(driver.execute_script("return window.__rowAt"))
                if os.environ.get("FIRST_LOAD_WATERFALL"):
                    print(driver.execute_script("""return performance.getEntriesByType('resource').map((e) =>
                        `${e.name.split('/').pop()} ${e.startTime.toFixed(0)}-${e.responseEnd.toFixed(0)}`).join('\\n')"""), file=sys.stderr)
            finally:
                driver.quit()
            # The chat page on its own first load (another fresh profile: nothing cached).
            driver = fresh_browser()
            try:
                wait = WebDriverWait(driver, 60)
                driver.get(base + "/chat?agent=ops")
                wait.until(lambda d: d.execute_script("return window.__chatAt"))
                chats.append(driver.execute_script("return window.__chatAt"))
                driver.find_element(By.ID, "chat-input").send_keys("a long answer, please")
                driver.find_element(By.ID, "chat-send").click()
                # A page that does not report its render time (an older one) is timed for the load only.
                limit = 30 if renders or i == 0 else 1
                try:
                    WebDriverWait(driver, limit).until(lambda d: d.execute_script("return document.getElementById('chat-log').dataset.renderMs"))
                    renders.append(float(driver.execute_script("return document.getElementById('chat-log').dataset.renderMs")))
                except Exception:
                    pass
            finally:
                driver.quit()
        for name, values in (("agent row (ms from navigation)", rows), ("chat box (ms from navigation)", chats),
                             ("20 KB Markdown render (ms)", renders)):
            if not values:
                continue
            print(f"{name}: median {statistics.median(values):.1f}, min {min(values):.1f}, max {max(values):.1f}, n {len(values)}")
    finally:
        gateway.terminate()
        gateway.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
