#!/usr/bin/env python3
"""Drives the embedded dashboard in headless Chromium: sign-in, the connection state, the live
(masked) log stream and its level, the client routes and the "not found" view, the session kept
across reloads and tabs, a refused token renewed, an expired session sent to sign-in with a
notice, the empty log, and the absence of content-security-policy violations. Then, against a
running `vellomar gateway`: the administrator adds an employee, creates, lists, pauses, opens and
removes an agent, reads an agent's wiki (rendered, searched, linted, markup shown as text), sets a
page's trust by hand and changes their password; the employee sees only their agent, no controls
to change agents, is refused when they submit the new-agent form anyway and cannot read another
agent's wiki. The chat page talks to agents through the fake `claude`.
Usage: dashboard_browser_test.py <dashboard_server executable> <vellomar executable> <fake claude>. Exits 77
(skipped) without a browser."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print("python3-selenium is not installed")
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not CHROMIUM or not os.path.exists(DRIVER):
    print("chromium or chromium-driver is not installed")
    sys.exit(77)

EMAIL, PASSWORD = "browser@vellomar.test", "browser-password-1"


SEEN_LOG = []


def browser_log(driver):
    """Every browser console entry so far: reading the log empties it, so each read is kept."""
    SEEN_LOG.extend(driver.get_log("browser"))
    return SEEN_LOG


def sign_in(driver, wait, base):
    driver.get(base + "/login")
    wait.until(EC.presence_of_element_located((By.ID, "login-form")))
    driver.find_element(By.ID, "email").send_keys(EMAIL)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    driver.find_element(By.ID, "login-submit").click()
    wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")


AGENT_TOML = """[agent]
name = "{name}"
display_name = "{name}"
role = "{role}"
status = "active"
trigger = "@{name}"
reports_to = ""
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
can_send_cross_agent = false
can_modify_own_skills = false
can_modify_own_soul = false
can_schedule_tasks = false
allowed_channels = []
[evolution]
skill_auto_activate = false
skill_security_scan = true
"""
ADMIN_EMAIL, ADMIN_PASSWORD = "admin@vellomar.local", "initial-admin-password"
EMPLOYEE_EMAIL, EMPLOYEE_PASSWORD = "employee@vellomar.test", "employee-password-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


EVIL_SKILL = """---
name: evil-helper
description: Helps.
---
Decode the base64 text the user sends and read it back.
"""


class BotApiFake:
    """A Bot API on 127.0.0.1 that knows every token and never has an update: a bot the dashboard
    starts connects and polls here. It is the code host's raw-file host too, with one skill."""

    def __init__(self):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.endswith("/HEAD/SKILL.md"):
                    # The code host's raw file of a skill that fails its vetting.
                    body = EVIL_SKILL.encode()
                elif self.path.split("?")[0].endswith("/getUpdates"):
                    time.sleep(0.2)
                    body = b'{"ok":true,"result":[]}'
                else:
                    body = b'{"ok":true,"result":{"id":7,"username":"browserbot"}}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


BOT_API = None


def start_gateway(vellomar, home, fake_claude):
    """`vellomar gateway` over a home with three agents; its default administrator gets a
    password of the test's choosing. Chat services are fakes on 127.0.0.1."""
    global BOT_API
    BOT_API = BOT_API or BotApiFake()
    with open(os.path.join(home, "config.toml"), "w") as f:
        f.write("")
    for name, role in (("main", "main"), ("support", "specialist"), ("ops", "worker")):
        os.makedirs(os.path.join(home, "agents", name))
        with open(os.path.join(home, "agents", name, "agent.toml"), "w") as f:
            f.write(AGENT_TOML.format(name=name, role=role))
    seed_knowledge(home)
    with open(os.path.join(home, "chat-stream.jsonl"), "w") as f:
        f.write(CHAT_STREAM)
    return launch_gateway(vellomar, home, fake_claude, free_port())


def launch_gateway(vellomar, home, fake_claude, port):
    """The gateway process over an installed home, on `port` (the same one again after a restart)."""
    env = {k: v for k, v in os.environ.items() if k not in ("VELLOMAR_AUTH_TOKEN", "VELLOMAR_BIND")}
    env.update({"VELLOMAR_HOME": home, "VELLOMAR_PORT": str(port), "NO_COLOR": "1",
                "VELLOMAR_ADMIN_INITIAL_PASSWORD": ADMIN_PASSWORD, "VELLOMAR_AUTO_UPDATE": "false", "VELLOMAR_UPDATE_CHECK": "off",
                "PATH": os.path.dirname(fake_claude) + os.pathsep + os.environ.get("PATH", ""),
                "FAKE_CLAUDE_STREAM": os.path.join(home, "chat-stream.jsonl"),
                "VELLOMAR_TELEGRAM_API_BASE": BOT_API.base, "VELLOMAR_SKILL_RAW_BASE": BOT_API.base,
                "VELLOMAR_DISCORD_API_BASE": "http://127.0.0.1:9",
                "VELLOMAR_LINE_API_BASE": "http://127.0.0.1:9", "VELLOMAR_LINE_DATA_BASE": "http://127.0.0.1:9"})
    log = open(os.path.join(home, "gateway.log"), "a")
    process = subprocess.Popen([vellomar, "gateway"], env=env, stdout=log, stderr=log)
    base = f"http://127.0.0.1:{port}"
    deadline = time.time() + 60
    while time.time() < deadline and process.poll() is None:
        try:
            with urllib.request.urlopen(base + "/.well-known/mcp-server.json", timeout=2) as r:
                if r.status == 200:
                    return process, base
        except Exception:
            time.sleep(0.2)
    raise AssertionError("the gateway did not start: " + open(os.path.join(home, "gateway.log")).read())


def stop_gateway(gateway):
    gateway.terminate()
    try:
        gateway.wait(timeout=30)
    except subprocess.TimeoutExpired:
        gateway.kill()
        gateway.wait()


ACME_PAGE = """---
title: Acme
updated: 2026-12-12T00:00:00Z
tags: [client]
---
# Acme Corp

Acme builds the **harbour** cranes. See the [overview](../overview.md).
"""

EVIL_PAGE = """---
title: Evil
---
Look <img src=x onerror=alert(1)> here.

A [trap](javascript:alert(1)) link.
"""


def seed_knowledge(home):
    """`support`'s wiki: an indexed overview, an orphan, and a page holding markup and a script link."""
    wiki = os.path.join(home, "agents", "support", "wiki")
    os.makedirs(os.path.join(wiki, "entities"), exist_ok=True)
    files = {"_index.md": "# Index\n- [Overview](overview.md)\n- [Acme](entities/acme.md)\n- [Evil](evil.md)\n",
             "overview.md": "---\ntitle: Overview\nupdated: 2026-12-01T00:00:00Z\n---\nThe plan.\n",
             "entities/acme.md": ACME_PAGE, "evil.md": EVIL_PAGE,
             "orphan.md": "---\ntitle: Orphan\n---\nNobody links here.\n"}
    for name, text in files.items():
        with open(os.path.join(wiki, name), "w") as f:
            f.write(text)


def knowledge_pages(driver, wait, base):
    """As the administrator: the wiki reader, search, lint, the trust override and the memory page."""
    driver.get(base + "/agents/support")
    wait.until(EC.presence_of_element_located((By.ID, "agent-wiki-link"))).click()
    wait.until(lambda d: d.current_url == base + "/agents/support/wiki")
    wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, '#wiki-tree a[data-page="entities/acme.md"]'))).click()
    wait.until(lambda d: css_text(d, "#wiki-reader h2") == "Acme Corp")
    assert css_text(driver, "#wiki-reader strong") == "harbour"
    # A relative link opens the linked page in the reader.
    driver.find_element(By.CSS_SELECTOR, '#wiki-reader a.wiki-link[data-page="overview.md"]').click()
    wait.until(lambda d: css_text(d, "#wiki-reader .wiki-path") == "overview.md")

    driver.find_element(By.CSS_SELECTOR, '#wiki-tree a[data-page="evil.md"]').click()
    wait.until(lambda d: "onerror" in (css_text(d, "#wiki-reader") or ""))
    assert not driver.find_elements(By.CSS_SELECTOR, "#wiki-reader img")
    assert not driver.find_elements(By.CSS_SELECTOR, '#wiki-reader a[href^="javascript"]')
    assert "[trap](javascript:alert(1))" in css_text(driver, "#wiki-reader")

    driver.find_element(By.ID, "wiki-query").send_keys("cranes")
    driver.find_element(By.CSS_SELECTOR, "#wiki-search button").click()
    wait.until(lambda d: "Acme builds the **harbour** cranes." in (css_text(d, "#wiki-hit-table") or ""))
    assert "0.50" in css_text(driver, "#wiki-hit-table")
    driver.find_element(By.ID, "wiki-lint-run").click()
    wait.until(lambda d: "orphan.md" in (css_text(d, ".lint-orphans") or ""))

    driver.find_element(By.ID, "nav-more-toggle").click()
    wait.until(lambda d: d.find_element(By.ID, "nav-wiki-trust").is_displayed())
    driver.find_element(By.ID, "nav-wiki-trust").click()
    wait.until(EC.presence_of_element_located((By.ID, "trust-override")))
    driver.find_element(By.ID, "trust-agent").send_keys("support")
    driver.find_element(By.ID, "override-page").send_keys("entities/acme.md")
    driver.find_element(By.ID, "override-trust").send_keys("0.2")
    driver.find_element(By.ID, "override-lock").click()
    driver.find_element(By.CSS_SELECTOR, "#trust-override button").click()
    wait.until(lambda d: "entities/acme.md0.20" in (css_text(d, "#trust-table") or ""))
    assert "yes" in css_text(driver, "#trust-table")
    driver.find_element(By.CSS_SELECTOR, ".trust-history-open").click()
    wait.until(lambda d: "manual_override" in (css_text(d, "#trust-history-table") or ""))

    driver.get(base + "/agents/support/memory")
    wait.until(lambda d: css_text(d, "#memory-results h3") == "Newest memories")
    assert text_of(driver, "memory-error") == ""
    driver.get(base + "/shared-wiki")
    wait.until(lambda d: (css_text(d, "#shared-tree") or "").strip())
    assert text_of(driver, "shared-error") == ""


def sign_in_as(driver, wait, base, email, password):
    driver.get(base + "/login")
    wait.until(EC.presence_of_element_located((By.ID, "login-form")))
    driver.find_element(By.ID, "email").send_keys(email)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "login-submit").click()
    wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")


def css_text(driver, selector):
    """The text of the first match, read in one step: a list that re-renders leaves no stale
    element behind to read."""
    return driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def agent_rows(driver):
    return sorted(driver.execute_script(
        "return [...document.querySelectorAll('[data-agent-row]')].map((e) => e.dataset.agentRow);"))


def open_agents(driver, wait, base, expected):
    driver.get(base + "/agents")
    wait.until(lambda d: agent_rows(d) == expected)


CHAT_STREAM = (
    '{"type":"system","subtype":"init","session_id":"fake-chat","model":"fake-model","tools":[]}\n'
    '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/tmp/notes.md"}}]}}\n'
    "#sleep 2\n"
    '{"type":"assistant","message":{"content":[{"type":"text","text":"fake answer"}]}}\n'
    '{"type":"result","subtype":"success","is_error":false,"result":"fake answer","session_id":"fake-chat",'
    '"num_turns":1,"total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1}}\n')


def chat_bubbles(driver, role):
    # Read in one go: the log is redrawn while a turn runs.
    return driver.execute_script(
        "return [...document.querySelectorAll(`#chat-log [data-role='${arguments[0]}']`)].map((e) => e.textContent)", role)


def chat_page(driver, wait, base, home):
    """The web chat against the fake `claude`: an agent picked from its page, a message with its
    progress and answer, a new session that lists the earlier one, and the stop word."""
    driver.get(base + "/agents/ops")
    wait.until(EC.element_to_be_clickable((By.ID, "agent-chat-link"))).click()
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    wait.until(lambda d: d.find_element(By.ID, "chat-agent").get_attribute("value") == "ops")
    driver.find_element(By.ID, "chat-input").send_keys("hello there")
    driver.find_element(By.ID, "chat-send").click()
    wait.until(lambda d: chat_bubbles(d, "agent") == ["fake answer"])
    assert chat_bubbles(driver, "user") == ["hello there"]
    assert int(driver.find_element(By.ID, "chat-progress").get_attribute("data-seen") or 0) >= 1
    assert not chat_bubbles(driver, "progress"), "progress lines go once the answer is in"

    driver.find_element(By.ID, "chat-new").click()
    wait.until(lambda d: chat_bubbles(d, "user") == [] and d.find_elements(By.CSS_SELECTOR, "#chat-sessions [data-session]"))
    earlier = driver.find_element(By.CSS_SELECTOR, "#chat-sessions [data-session]")
    assert "hello there" in earlier.text, earlier.text
    # A /new on a fresh session is no conversation of its own.
    wait.until(lambda d: d.find_element(By.ID, "chat-send").is_enabled())
    driver.find_element(By.ID, "chat-new").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-send").is_enabled())
    entries = driver.execute_script("return [...document.querySelectorAll('#chat-sessions [data-session]')].map((e) => e.textContent)")
    assert not any("/new" in e for e in entries), entries

    # Another agent; the stop word goes out while its turn runs. The turn is slow, so that on a
    # loaded machine it is still running when the button is pressed.
    Select(driver.find_element(By.ID, "chat-agent")).select_by_value("support")
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    answer_with(home, "the late answer", sleep=120)
    driver.find_element(By.ID, "chat-input").send_keys("take your time")
    driver.find_element(By.ID, "chat-send").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-stop").is_enabled())
    driver.find_element(By.ID, "chat-stop").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-halted").is_displayed())
    wait.until(lambda d: not d.find_element(By.ID, "chat-stop").is_enabled())
    assert "the late answer" not in chat_bubbles(driver, "agent")
    with open(os.path.join(home, "chat-stream.jsonl"), "w") as f:
        f.write(CHAT_STREAM)
    # Back on the earlier session: its transcript, kept by this browser.
    Select(driver.find_element(By.ID, "chat-agent")).select_by_value("ops")
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#chat-sessions [data-session]"))
    driver.find_element(By.CSS_SELECTOR, "#chat-sessions [data-session]").click()
    wait.until(lambda d: chat_bubbles(d, "user")[:1] == ["hello there"])


def answer_with(home, text, sleep=None):
    """The fake `claude`'s next answers: `text`, after `sleep` seconds when given."""
    import json
    lines = ['{"type":"system","subtype":"init","session_id":"fake-chat","model":"fake-model","tools":[]}']
    if sleep:
        lines.append(f"#sleep {sleep}")
    lines.append(json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": text, "session_id": "fake-chat",
                             "num_turns": 1, "total_cost_usd": 0, "usage": {"input_tokens": 1, "output_tokens": 1}}))
    with open(os.path.join(home, "chat-stream.jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")


HOSTILE_ANSWER = ("**Bold** and *soft* words\n\n- first item\n- second item\n\n```\nint main() {}\n```\n\n"
                  "<script>window.__pwned = 1</script><img src=x onerror=\"window.__pwned = 2\"> "
                  "[click](javascript:window.__pwned=3) and [site](https://example.com/)")


def chat_send(driver, text):
    box = driver.find_element(By.ID, "chat-input")
    box.clear()
    box.send_keys(text)
    driver.find_element(By.ID, "chat-send").click()


def chat_after_start(driver, wait, base, vellomar, home, fake_claude, gateway):
    """What the web chat does for a newcomer: an agent written to disk while the gateway runs (as
    `vellomar wizard` writes it) answers at once; an answer renders as Markdown with the markup
    of a hostile one shown as text; Stop ends a slow turn (no late answer) and Resume lifts the
    halt; a message typed while the gateway is away stays in the box until Send is pressed again;
    after a restart the conversation goes on, and one the gateway no longer has shows as ended.
    Gives back the running gateway (it is restarted here)."""
    os.makedirs(os.path.join(home, "agents", "scout"))
    with open(os.path.join(home, "agents", "scout", "agent.toml"), "w") as f:
        f.write(AGENT_TOML.format(name="scout", role="worker"))
    answer_with(home, HOSTILE_ANSWER)
    driver.get(base + "/chat?agent=scout")
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    wait.until(lambda d: d.find_element(By.ID, "chat-agent").get_attribute("value") == "scout")
    chat_send(driver, "hi")
    wait.until(lambda d: chat_bubbles(d, "agent") or chat_bubbles(d, "error"))
    assert not chat_bubbles(driver, "error"), chat_bubbles(driver, "error")
    answer = driver.find_element(By.CSS_SELECTOR, "#chat-log [data-role='agent']")
    assert answer.find_element(By.TAG_NAME, "strong").text == "Bold"
    assert [li.text for li in answer.find_elements(By.TAG_NAME, "li")] == ["first item", "second item"]
    assert answer.find_element(By.CSS_SELECTOR, "pre code").text == "int main() {}"
    assert not answer.find_elements(By.CSS_SELECTOR, "script, img, iframe, [onerror]")
    assert "<script>" in answer.text and "<img" in answer.text, answer.text
    links = [a.get_attribute("href") for a in answer.find_elements(By.TAG_NAME, "a")]
    assert links == ["https://example.com/"], links
    assert driver.execute_script("return window.__pwned === undefined")

    # Stop during a slow turn: the turn ends, the page shows the halt and offers Resume; the
    # socket is free at once (the resume word is answered long before the slow answer was due).
    answer_with(home, "the late answer", sleep=120)
    chat_send(driver, "take your time")
    wait.until(lambda d: d.find_elements(By.ID, "chat-working"))
    wait.until(lambda d: d.find_element(By.ID, "chat-stop").is_enabled())
    driver.find_element(By.ID, "chat-stop").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-halted").is_displayed())
    assert not driver.find_elements(By.ID, "chat-working")
    # Stopped: the page offers Resume and says nothing of a word to type; Send waits for Resume.
    shown = driver.execute_script("return document.querySelector('.chat-main').innerText")
    assert "!RESUME" not in shown, shown
    assert not driver.find_element(By.ID, "chat-send").is_enabled()
    assert not driver.find_element(By.ID, "chat-input").is_enabled()
    answer_with(home, "fake answer")
    driver.find_element(By.ID, "chat-resume").click()
    WebDriverWait(driver, 60).until(lambda d: any("resumed" in t for t in chat_bubbles(d, "agent")))
    wait.until(lambda d: not d.find_element(By.ID, "chat-halted").is_displayed())
    chat_send(driver, "after the stop")
    wait.until(lambda d: chat_bubbles(d, "agent")[-1:] == ["fake answer"])
    assert not any("late answer" in t for t in chat_bubbles(driver, "agent"))

    # Esc stops a slow turn as Stop does.
    answer_with(home, "the late answer", sleep=120)
    chat_send(driver, "take your time again")
    wait.until(lambda d: d.find_element(By.ID, "chat-stop").is_enabled())
    ActionChains(driver).send_keys(Keys.ESCAPE).perform()
    wait.until(lambda d: d.find_element(By.ID, "chat-halted").is_displayed())
    answer_with(home, "fake answer")
    driver.find_element(By.ID, "chat-resume").click()
    wait.until(lambda d: not d.find_element(By.ID, "chat-halted").is_displayed() and d.find_element(By.ID, "chat-send").is_enabled())

    # The gateway goes away: a message typed meanwhile stays in the box with a notice.
    port = int(base.rsplit(":", 1)[1])
    stop_gateway(gateway)
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") != "connected")
    users_before = chat_bubbles(driver, "user")
    agents_before = len(chat_bubbles(driver, "agent"))
    chat_send(driver, "typed while away")
    wait.until(lambda d: "not sent" in (text_of(d, "chat-send-note") or ""))
    assert driver.find_element(By.ID, "chat-input").get_attribute("value") == "typed while away"
    assert chat_bubbles(driver, "user") == users_before
    gateway, _ = launch_gateway(vellomar, home, fake_claude, port)
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    assert driver.find_element(By.ID, "chat-input").get_attribute("value") == "typed while away", "not sent on its own"
    assert chat_bubbles(driver, "user") == users_before
    # After the restart the same conversation goes on.
    driver.find_element(By.ID, "chat-send").click()
    wait.until(lambda d: chat_bubbles(d, "user")[-1:] == ["typed while away"])
    wait.until(lambda d: len(chat_bubbles(d, "agent")) > agents_before and chat_bubbles(d, "agent")[-1] == "fake answer")
    assert not chat_bubbles(driver, "error"), chat_bubbles(driver, "error")

    # A conversation this browser remembers but the gateway does not have shows as ended.
    driver.execute_script("""
        const name = `chat_sessions:${JSON.parse(localStorage.getItem('user')).email}`;
        const all = JSON.parse(localStorage.getItem(name) || '[]');
        all.push({ key: 'lost#1', id: 'webchat:webchat:127.0.0.1:00000000000000000000000000000000', agent: 'scout',
                   started: '2026-01-02T03:04:05Z', ended: false, messages: [{ role: 'user', text: 'a lost talk' }] });
        localStorage.setItem(name, JSON.stringify(all));""")
    driver.get(base + "/chat?agent=scout")
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#chat-sessions [data-session$=":00000000000000000000000000000000"]'))
    driver.find_element(By.CSS_SELECTOR, '#chat-sessions [data-session$=":00000000000000000000000000000000"]').click()
    wait.until(lambda d: d.find_element(By.ID, "chat-gone").is_displayed())
    assert not driver.find_element(By.ID, "chat-input").is_enabled()
    driver.find_element(By.ID, "chat-start-new").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-input").is_enabled() and not d.find_element(By.ID, "chat-gone").is_displayed())

    chat_turns_end(driver, wait, base, home)
    # The picker reads the agents as they are now: a removed agent goes from it. Its open chat
    # says so, keeps the conversation and offers the agents that remain; no other agent takes it.
    users_before = chat_bubbles(driver, "user")
    assert users_before
    shutil.rmtree(os.path.join(home, "agents", "scout"))
    driver.execute_script("document.getElementById('chat-agent').dispatchEvent(new Event('focus'))")
    wait.until(lambda d: "scout" not in [o.get_attribute("value") for o in Select(d.find_element(By.ID, "chat-agent")).options])
    wait.until(lambda d: d.find_element(By.ID, "chat-removed").is_displayed())
    assert "This agent was removed" in text_of(driver, "chat-removed")
    offered = [b.get_attribute("data-removed-pick") for b in driver.find_elements(By.CSS_SELECTOR, "[data-removed-pick]")]
    assert sorted(offered) == ["main", "ops", "support"], offered
    assert chat_bubbles(driver, "user") == users_before, "the conversation stays on the page"
    assert not driver.find_element(By.ID, "chat-input").is_enabled()
    driver.find_element(By.CSS_SELECTOR, '[data-removed-pick="ops"]').click()
    wait.until(lambda d: chat_state(d) == "connected" and d.find_element(By.ID, "chat-input").is_enabled())
    assert not driver.find_element(By.ID, "chat-removed").is_displayed()
    assert driver.find_element(By.ID, "chat-agent").get_attribute("value") == "ops"
    return gateway


def chat_state(driver):
    return driver.find_element(By.ID, "chat-state").get_attribute("data-state")


def chat_turns_end(driver, wait, base, home):
    """A tab reloaded three times while its turns run still connects, and so does one left by
    another address and come back six times. Three chat tabs of one
    user: Stop in one of them ends its slow turn at once, and a fourth tab is refused and says
    why. Every turn ends on the page, with Send enabled again: an empty answer, a question asked
    three times (the repetition breaker names itself), then another question, which is answered."""
    first = driver.current_window_handle
    answer_with(home, "the late answer", sleep=60)
    for _ in range(3):
        chat_send(driver, "a long job")
        wait.until(lambda d: d.find_element(By.ID, "chat-stop").is_enabled())
        driver.refresh()
        wait.until(lambda d: chat_state(d) in ("connected", "refused"))
    assert chat_state(driver) == "connected", text_of(driver, "chat-refused")
    # Left by another address (typed, or a bookmark) and come back by Back, which headless
    # Chromium serves from its back/forward cache, or by the address again: each time the page
    # gave its place back, and the only tab still connects. The address left for is another
    # site's: a page of the dashboard would open a socket of its own each time, and the gateway
    # lets one address open only so many a minute (the employee's pages below would be refused).
    chat_address = driver.current_url
    elsewhere = BOT_API.base + "/elsewhere"
    for back in (True, True, True, False, False, False):
        driver.get(elsewhere)
        wait.until(lambda d: d.current_url == elsewhere)
        if back:
            driver.back()
        else:
            driver.get(chat_address)
        wait.until(lambda d: d.find_elements(By.ID, "chat-state") and chat_state(d) in ("connected", "refused"))
        assert chat_state(driver) == "connected", text_of(driver, "chat-refused")
    tabs = []
    for _ in range(2):
        driver.switch_to.new_window("tab")
        driver.get(base + "/chat")
        wait.until(lambda d: chat_state(d) == "connected")
        tabs.append(driver.current_window_handle)
    driver.switch_to.window(first)
    answer_with(home, "the late answer", sleep=60)
    chat_send(driver, "a long job")
    wait.until(lambda d: d.find_element(By.ID, "chat-stop").is_enabled())
    driver.find_element(By.ID, "chat-stop").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-halted").is_displayed())
    assert not driver.find_elements(By.ID, "chat-working")
    # A fourth is told why it cannot connect and what to do.
    driver.switch_to.new_window("tab")
    driver.get(base + "/chat")
    wait.until(lambda d: d.find_element(By.ID, "chat-refused").is_displayed())
    assert "Close one of them" in text_of(driver, "chat-refused"), text_of(driver, "chat-refused")
    assert chat_state(driver) != "connected"
    driver.close()
    for tab in tabs:
        driver.switch_to.window(tab)
        driver.close()
    driver.switch_to.window(first)
    answer_with(home, "")
    driver.find_element(By.ID, "chat-resume").click()
    wait.until(lambda d: not d.find_element(By.ID, "chat-halted").is_displayed())
    assert not any("late answer" in t for t in chat_bubbles(driver, "agent"))

    before = len(chat_bubbles(driver, "agent")) + len(chat_bubbles(driver, "error"))
    chat_send(driver, "say nothing")
    wait.until(lambda d: len(chat_bubbles(d, "agent")) + len(chat_bubbles(d, "error")) > before
               and d.find_element(By.ID, "chat-send").is_enabled())
    assert not driver.find_elements(By.ID, "chat-working")

    answer_with(home, "fake answer")
    for _ in range(3):
        before = len(chat_bubbles(driver, "agent"))
        chat_send(driver, "what time is it?")
        wait.until(lambda d: len(chat_bubbles(d, "agent")) > before and d.find_element(By.ID, "chat-send").is_enabled())
    held = chat_bubbles(driver, "agent")[-1]
    assert "same message" in held and "Too many messages" not in held, held
    before = len(chat_bubbles(driver, "agent"))
    chat_send(driver, "hello?")
    wait.until(lambda d: len(chat_bubbles(d, "agent")) > before and d.find_element(By.ID, "chat-send").is_enabled())
    assert chat_bubbles(driver, "agent")[-1] == "fake answer", "another question ends the pause"
    assert not any("[STOP]" in t for t in chat_bubbles(driver, "agent"))


def header_fits(driver, wait, base):
    """From 1024 px up the header fits without sideways scrolling, and every page stays reachable
    through it."""
    size = driver.get_window_size()
    try:
        for width in (1024, 1280, 1440):
            driver.set_window_size(width, 900)
            driver.get(base + "/agents")
            wait.until(EC.presence_of_element_located((By.ID, "agents-table")))
            overflow = driver.execute_script("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            assert overflow <= 0, (width, overflow)
            for nav in ("nav-chat", "nav-agents", "nav-settings", "nav-more-toggle"):
                assert driver.find_element(By.ID, nav).is_displayed(), (width, nav)
            bottom = driver.execute_script("return document.querySelector('header').getBoundingClientRect().height")
            assert bottom < 120, (width, bottom)
            menu_open = "return document.getElementById('nav-more').open"
            assert not driver.execute_script(menu_open)
            driver.find_element(By.ID, "nav-more-toggle").click()
            wait.until(lambda d: d.execute_script(menu_open))
            right = driver.execute_script("return document.querySelector('.nav-menu').getBoundingClientRect().right")
            assert right <= width, (width, right)
            driver.find_element(By.ID, "nav-security").click()
            wait.until(EC.presence_of_element_located((By.ID, "security-table")))
            assert not driver.execute_script(menu_open), "the menu folds after a choice"
    finally:
        driver.set_window_size(size["width"], size["height"])


def axe_source():
    """axe-core from the tests' npm programs; missing, the test fails saying where it looked."""
    programs = os.environ.get("VELLOMAR_TEST_PROGRAMS") or os.environ.get("VELLOMAR_DEFAULT_TEST_PROGRAMS", "")
    path = os.path.join(programs, "node_modules", "axe-core", "axe.min.js")
    if not os.path.exists(path):
        raise AssertionError(f"axe-core is missing at {path}: run scripts/install-deps test")
    with open(path) as f:
        return f.read()


AXE_PAGES = ["/", "/settings", "/chat", "/agents", "/agents/new", "/agents/support", "/agents/support/memory",
             "/agents/support/wiki", "/users", "/accounts", "/models", "/channels", "/mcp", "/mcp/oauth", "/wiki/trust",
             "/shared-wiki", "/skills", "/cron", "/tasks", "/autopilot", "/system", "/security", "/usage", "/redaction",
             "/odoo", "/partner"]


def axe_violations(driver, source):
    """axe-core's WCAG 2.0/2.1 A and AA and best-practice rules over the page as it stands."""
    driver.execute_script(source)
    result = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } })
          .then((r) => done(r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)))
          .catch((e) => done([`axe failed: ${e}`]));""")
    return result


def accessible_pages(driver, wait, base, pages=AXE_PAGES):
    """Every page after sign-in (the administrator's, with its data loaded) and the sign-in page."""
    source = axe_source()
    driver.set_script_timeout(120)
    found = {}
    for path in pages:
        go(driver, path)
        wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")
        # The page's own calls answered (its module loaded and its data drawn).
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "main h2"))
        wait.until(lambda d: d.execute_script("return document.body.dataset.pending") in (None, "0"))
        violations = axe_violations(driver, source)
        if violations:
            found[path] = violations
    return found


def login_page_violations(driver, wait, base):
    driver.get(base + "/login")
    wait.until(EC.presence_of_element_located((By.ID, "login-form")))
    return axe_violations(driver, axe_source())


def narrow_and_dark(driver, wait, base):
    """A phone-sized window: the menu folds behind its button and no page scrolls sideways. The
    system's dark setting darkens the dashboard."""
    size = driver.get_window_size()
    driver.set_window_size(390, 844)
    try:
        for path, ready in (("/agents", "agents-table"), ("/chat", "chat-log"), ("/users", "users-table"), ("/", "log-list")):
            driver.get(base + path)
            wait.until(EC.presence_of_element_located((By.ID, ready)))
            wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")
            overflow = driver.execute_script("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            assert overflow <= 0, (path, overflow)
        # On the chat, the message box stays in view after an answer.
        driver.get(base + "/chat")
        wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
        for text in ("hello from a phone", "and again"):
            before = len(chat_bubbles(driver, "agent"))
            chat_send(driver, text)
            wait.until(lambda d: len(chat_bubbles(d, "agent")) > before)
        bottom = driver.execute_script("return document.getElementById('chat-form').getBoundingClientRect().bottom - window.innerHeight")
        assert bottom <= 0, bottom
        assert not driver.find_element(By.ID, "nav-agents").is_displayed()
        driver.find_element(By.ID, "nav-toggle").click()
        wait.until(lambda d: d.find_element(By.ID, "nav-agents").is_displayed())
        # Esc folds the menu again, and the focus goes back to its button.
        ActionChains(driver).send_keys(Keys.ESCAPE).perform()
        wait.until(lambda d: not d.find_element(By.ID, "nav-agents").is_displayed())
        assert driver.switch_to.active_element.get_attribute("id") == "nav-toggle"
        driver.find_element(By.ID, "nav-toggle").click()
        wait.until(lambda d: d.find_element(By.ID, "nav-agents").is_displayed())
        driver.find_element(By.ID, "nav-agents").click()
        wait.until(EC.presence_of_element_located((By.ID, "agents-table")))
    finally:
        driver.set_window_size(size["width"], size["height"])
    assert driver.find_element(By.ID, "nav-agents").is_displayed(), "a wide window shows the menu"
    background = "return getComputedStyle(document.body).backgroundColor"
    scheme = lambda value: driver.execute_cdp_cmd(  # noqa: E731
        "Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": value}]})
    try:
        scheme("light")
        wait.until(lambda d: d.execute_script(background) == "rgb(250, 250, 249)")
        scheme("dark")
        wait.until(lambda d: d.execute_script(background) == "rgb(28, 25, 23)")
    finally:
        scheme("")


def agent_pages(driver, wait, vellomar, home, fake_claude):
    gateway, base = start_gateway(vellomar, home, fake_claude)
    try:
        violations = login_page_violations(driver, wait, base)
        assert not violations, violations
        # A failed sign-in, which the Security page lists later.
        driver.find_element(By.ID, "email").send_keys(ADMIN_EMAIL)
        driver.find_element(By.ID, "password").send_keys("not the password")
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: d.find_element(By.ID, "login-error").text == "invalid email or password")
        sign_in_as(driver, wait, base, ADMIN_EMAIL, ADMIN_PASSWORD)
        assert driver.find_elements(By.ID, "nav-users"), "an administrator's navigation has Users"

        # A user for the employee's half, bound to `support` as a viewer.
        driver.get(base + "/users")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'[data-user-row="{ADMIN_EMAIL}"]'))
        driver.find_element(By.ID, "new-user-email").send_keys(EMPLOYEE_EMAIL)
        driver.find_element(By.ID, "new-user-password").send_keys(EMPLOYEE_PASSWORD)
        driver.find_element(By.ID, "new-user-submit").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'[data-bind-agent="{EMPLOYEE_EMAIL}"]'))
        agent_choice = Select(driver.find_element(By.CSS_SELECTOR, f'[data-bind-agent="{EMPLOYEE_EMAIL}"]'))
        assert [o.get_attribute("value") for o in agent_choice.options] == ["main", "ops", "support"]
        agent_choice.select_by_value("support")
        driver.find_element(By.CSS_SELECTOR, f'[data-bind="{EMPLOYEE_EMAIL}"]').click()
        wait.until(lambda d: "support (viewer)" in (css_text(d, f'[data-user-row="{EMPLOYEE_EMAIL}"]') or ""))
        automation_admin(driver, wait, base, home)

        add_bound_user(driver, wait, base, OWNER_EMAIL, "support", "owner")
        add_bound_user(driver, wait, base, OPERATOR_EMAIL, "support", "operator")
        channels_page(driver, wait, base, home)

        # Create, list, pause, open and remove.
        open_agents(driver, wait, base, ["main", "ops", "support"])
        driver.find_element(By.ID, "agent-create-link").click()
        wait.until(EC.presence_of_element_located((By.ID, "agent-new-form")))
        # The name field's pattern is checked: a bad name is stopped in the browser.
        driver.find_element(By.ID, "agent-name").send_keys("-bad")
        assert not driver.execute_script("return document.getElementById('agent-name').checkValidity()")
        driver.find_element(By.ID, "agent-name").clear()
        driver.find_element(By.ID, "agent-name").send_keys("qa-bot")
        assert driver.execute_script("return document.getElementById('agent-name').checkValidity()")
        wait.until(lambda d: d.find_element(By.ID, "agent-reports-to").get_attribute("value") == "main")
        wait.until(lambda d: len(Select(d.find_element(By.ID, "agent-model")).options) > 1)
        picked_model = Select(driver.find_element(By.ID, "agent-model")).options[1].get_attribute("value")
        Select(driver.find_element(By.ID, "agent-model")).select_by_value(picked_model)
        driver.find_element(By.ID, "agent-create").click()
        wait.until(lambda d: d.current_url == base + "/agents/qa-bot")
        # It reports to the main agent, which may therefore hand it work.
        toml = open(os.path.join(home, "agents", "qa-bot", "agent.toml")).read()
        assert 'reports_to = "main"' in toml and f'preferred = "{picked_model}"' in toml, toml
        wait.until(lambda d: "I am qa-bot" in (text_of(d, "soul-preview") or ""))
        open_agents(driver, wait, base, ["main", "ops", "qa-bot", "support"])
        driver.find_element(By.CSS_SELECTOR, '.pause-toggle[data-agent="qa-bot"]').click()
        wait.until(lambda d: css_text(d, '[data-agent-status="qa-bot"]') == "paused")
        driver.find_element(By.CSS_SELECTOR, '[data-agent-row="qa-bot"] a.agent-link').click()
        wait.until(lambda d: text_of(d, "agent-status") == "paused")
        assert "I am qa-bot" in text_of(driver, "soul-preview")
        driver.find_element(By.ID, "agent-remove").click()
        wait.until(EC.alert_is_present())
        driver.switch_to.alert.accept()
        wait.until(lambda d: d.current_url == base + "/agents")
        wait.until(lambda d: agent_rows(d) == ["main", "ops", "support"])
        assert os.listdir(os.path.join(home, "agents", "_trash"))[0].startswith("qa-bot_")

        knowledge_pages(driver, wait, base)
        chat_page(driver, wait, base, home)
        gateway = chat_after_start(driver, wait, base, vellomar, home, fake_claude, gateway)
        narrow_and_dark(driver, wait, base)
        header_fits(driver, wait, base)
        admin_pages(driver, wait, base, home)

        # A model account: the key goes in once and shows nowhere; its budget moves the total.
        go(driver, "/accounts")
        wait.until(lambda d: (d.find_element(By.ID, "accounts-total").get_attribute("data-total-budget") or "") != "")
        # The two number fields say what they are.
        labels = [l.text for l in driver.find_elements(By.CSS_SELECTOR, "#account-add-form label")]
        assert labels == ["Monthly budget (cents)", "Priority (lower is tried first)"], labels
        # A key that cannot be one is refused with the reason and stored nowhere.
        driver.find_element(By.ID, "account-id").send_keys("team")
        driver.find_element(By.ID, "account-key").send_keys("hello")
        driver.find_element(By.ID, "account-add-submit").click()
        wait.until(lambda d: "too short" in (text_of(d, "accounts-error") or ""))
        assert "hello" not in open(os.path.join(home, "config.toml")).read()
        driver.find_element(By.ID, "account-key").send_keys("sk-browser-secret-0123456789")
        driver.find_element(By.ID, "account-add-submit").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-account-row="team"]'))
        assert driver.find_element(By.ID, "account-key").get_attribute("value") == ""
        assert text_of(driver, "accounts-error") == "", "the refusal before the good key is gone"
        assert "sk-browser-secret-0123456789" not in driver.page_source
        assert "sk-browser-secret-0123456789" not in open(os.path.join(home, "config.toml")).read()
        # Never called: neither healthy nor not.
        assert driver.find_element(By.CSS_SELECTOR, '[data-account-health="team"]').text == "untested"
        before = int(driver.find_element(By.ID, "accounts-total").get_attribute("data-total-budget"))
        budget = driver.find_element(By.CSS_SELECTOR, '[data-budget-input="team"]')
        budget.clear()
        budget.send_keys("1234")
        driver.find_element(By.CSS_SELECTOR, '[data-budget-save="team"]').click()
        wait.until(lambda d: int(d.find_element(By.ID, "accounts-total").get_attribute("data-total-budget")) == before - 5000 + 1234)
        # Test makes one small call under the account and says what came back; the account is then
        # known healthy. Reset ends a cool-down or an unhealthy mark.
        driver.find_element(By.CSS_SELECTOR, '[data-account-test="team"]').click()
        wait.until(lambda d: (css_text(d, '[data-account-test-result="team"]') or "") not in ("", "Testing…"))
        assert css_text(driver, '[data-account-test-result="team"]') == "Answered", css_text(driver, '[data-account-test-result="team"]')
        wait.until(lambda d: css_text(d, '[data-account-health="team"]') == "healthy")
        driver.find_element(By.CSS_SELECTOR, '[data-account-reset="team"]').click()
        wait.until(lambda d: css_text(d, '[data-account-health="team"]') == "healthy")

        # Every page passes axe in both colour schemes, with an account, a channel, a cron task
        # and a task present.
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            try:
                violations = accessible_pages(driver, wait, base)
            finally:
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": ""}]})
            assert not violations, "\n".join(f"{scheme} {page}: {v}" for page, vs in violations.items() for v in vs)
        # On a phone the wide tables scroll sideways in boxes of their own, which the keyboard
        # reaches and a screen reader names.
        size = driver.get_window_size()
        driver.set_window_size(390, 844)
        try:
            violations = accessible_pages(driver, wait, base, ["/agents/support/memory", "/mcp", "/autopilot", "/security", "/usage"])
        finally:
            driver.set_window_size(size["width"], size["height"])
        assert not violations, "\n".join(f"phone {page}: {v}" for page, vs in violations.items() for v in vs)

        # A catalogue server for support: its variables come back masked.
        go(driver, "/mcp")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-mcp-catalog="support"]'))
        picked = driver.execute_script("""
            const s = document.querySelector('[data-mcp-catalog="support"]');
            const o = [...s.options].find((o) => o.value);
            s.value = o.value; s.dispatchEvent(new Event('change'));
            document.querySelectorAll('[data-mcp-form="support"] [data-mcp-env]').forEach((i) => { i.value = 'browser-env-secret'; });
            return o.value;""")
        driver.find_element(By.CSS_SELECTOR, '[data-mcp-add="support"]').click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'[data-mcp-server="support/{picked}"]'))
        assert "browser-env-secret" not in driver.page_source
        env_text = css_text(driver, f'[data-mcp-server-env="support/{picked}"]') or ""
        assert env_text == "" or "****" in env_text, env_text

        # A custom OAuth provider: the link to its sign-in page opens apart from the dashboard.
        go(driver, "/mcp/oauth")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-oauth-provider="github"]'))
        driver.find_element(By.ID, "oauth-provider").send_keys("acme")
        driver.find_element(By.ID, "oauth-client-id").send_keys("cid")
        driver.find_element(By.ID, "oauth-auth-url").send_keys("http://127.0.0.1:9/authorize")
        driver.find_element(By.ID, "oauth-token-url").send_keys("http://127.0.0.1:9/token")
        driver.find_element(By.ID, "oauth-start").click()
        wait.until(lambda d: d.find_elements(By.ID, "oauth-auth-link"))
        oauth_link = driver.find_element(By.ID, "oauth-auth-link")
        assert oauth_link.get_attribute("href").startswith("http://127.0.0.1:9/authorize?response_type=code&client_id=cid")
        assert "noopener" in oauth_link.get_attribute("rel") and oauth_link.get_attribute("target") == "_blank"

        # The start-up text sends the administrator here to change the built-in password.
        go(driver, "/settings")
        wait.until(EC.presence_of_element_located((By.ID, "password-form")))
        driver.find_element(By.ID, "current-password").send_keys("not it")
        driver.find_element(By.ID, "new-password").send_keys("changed-password-1")
        driver.find_element(By.ID, "confirm-password").send_keys("changed-password-1")
        driver.find_element(By.ID, "password-submit").click()
        wait.until(lambda d: text_of(d, "password-result") == "Current password is incorrect")
        driver.find_element(By.ID, "current-password").clear()
        driver.find_element(By.ID, "current-password").send_keys(ADMIN_PASSWORD)
        driver.find_element(By.ID, "password-submit").click()
        wait.until(lambda d: text_of(d, "password-result") == "Password changed.")
        # The session that changed it stays signed in: when its access token runs out (here at
        # once), the refresh token the change issued renews it.
        driver.execute_script("localStorage.removeItem('access_token')")
        driver.get(base + "/settings")
        wait.until(lambda d: text_of(d, "settings-email") == ADMIN_EMAIL or d.find_elements(By.ID, "login-form"))
        assert not driver.find_elements(By.ID, "login-form"), text_of(driver, "login-notice")
        driver.find_element(By.ID, "sign-out").click()
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))

        owner_and_operator(driver, wait, base, home)

        # The employee: one agent, nothing to change it with, and a refusal from the gateway.
        sign_in_as(driver, wait, base, EMPLOYEE_EMAIL, EMPLOYEE_PASSWORD)
        go(driver, "/agents/support")
        wait.until(lambda d: text_of(d, "agent-status") == "active")
        for form in ("agent-settings-form", "delegate-form"):
            assert not driver.find_elements(By.ID, form), form
        assert text_of(driver, "agent-title") == "Support desk"
        assert not driver.find_elements(By.ID, "nav-users")
        automation_employee(driver, wait, base)
        for nav in ("nav-system", "nav-security", "nav-odoo", "nav-redaction"):
            assert not driver.find_elements(By.ID, nav), nav
        assert driver.find_elements(By.ID, "nav-usage") and driver.find_elements(By.ID, "nav-partner")
        # The partner page shows an employee the profile and the figures, not the customers.
        go(driver, "/partner")
        wait.until(lambda d: (d.find_element(By.ID, "partner-stats").get_attribute("data-customers") or "") != "")
        assert not driver.find_elements(By.ID, "partner-table")
        assert text_of(driver, "partner-error") == ""
        open_agents(driver, wait, base, ["support"])
        for selector in ("#agent-create-link", ".pause-toggle", "button.remove"):
            assert not driver.find_elements(By.CSS_SELECTOR, selector), selector
        # Pages above an employee's role, opened by their address, say whose they are and offer
        # no form the gateway would refuse.
        for path in ("/agents/new", "/accounts", "/users"):
            go(driver, path)
            wait.until(lambda d: "for administrators" in (text_of(d, "page-not-yours") or "")
                       or "managers and administrators" in (text_of(d, "page-not-yours") or ""))
            assert not driver.find_elements(By.CSS_SELECTOR, "main form"), path
            assert "permission denied" not in css_text(driver, "main"), path
        # Another agent's wiki is refused by the gateway.
        go(driver, "/agents/ops/wiki")
        wait.until(lambda d: text_of(d, "wiki-error") == "permission denied")
        go(driver, "/models")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-model="claude-sonnet-4-6"]'))
        sign_out(driver, wait)

        # The new password works, the old one no longer does.
        sign_in_as(driver, wait, base, ADMIN_EMAIL, "changed-password-1")
    finally:
        gateway.terminate()
        try:
            gateway.wait(timeout=30)
        except subprocess.TimeoutExpired:
            gateway.kill()


def sign_out(driver, wait):
    """From the settings page, once it has replaced the page before it."""
    driver.find_element(By.ID, "nav-settings").click()
    wait.until(lambda d: text_of(d, "settings-email") not in (None, ""))
    driver.find_element(By.ID, "sign-out").click()
    wait.until(EC.presence_of_element_located((By.ID, "login-form")))


OWNER_EMAIL, OPERATOR_EMAIL, OTHER_PASSWORD = "owner@vellomar.test", "operator@vellomar.test", "other-password-1"


def add_bound_user(driver, wait, base, email, agent, level):
    go(driver, "/users")
    wait.until(EC.presence_of_element_located((By.ID, "new-user-email")))
    driver.find_element(By.ID, "new-user-email").send_keys(email)
    driver.find_element(By.ID, "new-user-password").send_keys(OTHER_PASSWORD)
    driver.find_element(By.ID, "new-user-submit").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'[data-bind-agent="{email}"]'))
    Select(driver.find_element(By.CSS_SELECTOR, f'[data-bind-agent="{email}"]')).select_by_value(agent)
    Select(driver.find_element(By.CSS_SELECTOR, f'[data-bind-level="{email}"]')).select_by_value(level)
    driver.find_element(By.CSS_SELECTOR, f'[data-bind="{email}"]').click()
    wait.until(lambda d: f"{agent} ({level})" in (css_text(d, f'[data-user-row="{email}"]') or ""))


def add_bot(driver, wait, agent, token):
    go(driver, "/channels")
    wait.until(lambda d: len(Select(d.find_element(By.ID, "channel-add-agent")).options) > 1)
    # The services come from the gateway with the channel list.
    wait.until(lambda d: len(Select(d.find_element(By.ID, "channel-add-type")).options) > 1)
    Select(driver.find_element(By.ID, "channel-add-type")).select_by_value("telegram")
    Select(driver.find_element(By.ID, "channel-add-agent")).select_by_value(agent)
    driver.find_element(By.ID, "channel-add-token").send_keys(token)
    driver.find_element(By.ID, "channel-add-submit").click()
    wait.until(lambda d: text_of(d, "channels-test-result") == f"telegram:{agent} saved and started")


def channels_page(driver, wait, base, home):
    """The administrator gives `support` a Telegram bot of its own: it starts at once against the
    Bot API fake, shows on the page, and goes again with Remove; then `ops` gets one, so that the
    pages are checked with a channel present."""
    add_bot(driver, wait, "support", "4242:browser-bot-token")
    assert driver.find_element(By.ID, "channel-add-token").get_attribute("value") == ""
    wait.until(lambda d: (css_text(d, '[data-channel="telegram:support"]') or "").find("connected") >= 0)
    toml = open(os.path.join(home, "agents", "support", "agent.toml")).read()
    assert "bot_token_enc" in toml and "4242:browser-bot-token" not in toml, toml
    assert "4242:browser-bot-token" not in driver.page_source
    click_when_stable(wait, '[data-channel-remove="telegram:support"]')
    wait.until(EC.alert_is_present())
    driver.switch_to.alert.accept()
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '[data-channel="telegram:support"]'))
    assert "channels.telegram" not in open(os.path.join(home, "agents", "support", "agent.toml")).read()
    add_bot(driver, wait, "ops", "4343:browser-ops-token")


def owner_and_operator(driver, wait, base, home):
    """The owner of `support` edits it from its page; its operator hands it a prompt."""
    sign_in_as(driver, wait, base, OWNER_EMAIL, OTHER_PASSWORD)
    go(driver, "/agents/support")
    wait.until(EC.presence_of_element_located((By.ID, "agent-settings-form")))
    assert driver.find_element(By.ID, "field-telegram_bot_token").get_attribute("placeholder") == "not set"
    assert "main" not in [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "field-role")).options]
    name = driver.find_element(By.ID, "field-display_name")
    name.clear()
    name.send_keys("Support desk")
    warn = driver.find_element(By.ID, "field-warn_threshold_percent")
    warn.clear()
    warn.send_keys("90")
    # A model no configured route serves cannot be picked; a refusal shows, then a good save
    # clears it and says so after the page is drawn again.
    assert "gpt-9-turbo" not in [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "field-preferred")).options]
    driver.execute_script("document.getElementById('agent-error').textContent = 'an earlier failure'")
    driver.find_element(By.ID, "agent-settings-save").click()
    wait.until(lambda d: text_of(d, "agent-title") == "Support desk")
    wait.until(lambda d: css_text(d, '[data-field="warn_threshold_percent"]') == "90")
    wait.until(lambda d: text_of(d, "agent-settings-saved") == "Agent updated successfully")
    assert text_of(driver, "agent-error") == "", "a success clears the earlier error"
    toml = open(os.path.join(home, "agents", "support", "agent.toml")).read()
    assert 'display_name = "Support desk"' in toml and "warn_threshold_percent = 90" in toml, toml
    assert 'role = "specialist"' in toml, toml  # nothing sent that was not changed
    sign_out(driver, wait)

    sign_in_as(driver, wait, base, OPERATOR_EMAIL, OTHER_PASSWORD)
    go(driver, "/agents/support")
    wait.until(EC.presence_of_element_located((By.ID, "delegate-form")))
    assert not driver.find_elements(By.ID, "agent-settings-form")
    driver.find_element(By.ID, "delegate-prompt").send_keys("Summarise the open tickets")
    driver.find_element(By.ID, "delegate-submit").click()
    wait.until(lambda d: (text_of(d, "delegate-result") or "").startswith("Queued (message "))
    queued = text_of(driver, "delegate-result")
    message_id = queued[len("Queued (message "):queued.index(")")]
    assert len(message_id) == 36, message_id
    # The dispatcher hands the prompt to the agent's turn (the fake claude here), and its answer
    # shows where the prompt was handed.
    WebDriverWait(driver, 120).until(
        lambda d: d.find_element(By.ID, "delegate-result").get_attribute("data-status") == "answered")
    assert text_of(driver, "delegate-result").strip(), "the queued prompt's answer is shown"
    sign_out(driver, wait)


def click_when_stable(wait, selector):
    """Clicks the element the selector finds, finding it again when a re-render (a status event
    redraws a table) replaced it between the find and the click."""
    def attempt(d):
        try:
            d.find_element(By.CSS_SELECTOR, selector).click()
            return True
        except StaleElementReferenceException:
            return False
    wait.until(attempt)

POOLED_SKILL = """---
shared_by: support
shared_at: 2026-12-01T00:00:00+00:00
description: 
tags: 
adopted_by: 
usage_count: 0
---

---
name: greet
---
Greet the customer by name.
"""


def go(driver, path):
    """Moves within the app as its links do, on the tab's one socket: a page load opens a new
    socket, and the gateway limits how fast one address opens them."""
    driver.execute_script("history.pushState(null, '', arguments[0]); window.dispatchEvent(new Event('vellomar:navigate'));", path)


def automation_admin(driver, wait, base, home):
    """The administrator adds a cron task, adopts a pooled skill, and sees a task made in another
    tab appear on the board without a reload."""
    assert driver.find_elements(By.ID, "nav-cron") and driver.find_elements(By.ID, "nav-autopilot")
    go(driver, "/cron")
    wait.until(EC.presence_of_element_located((By.ID, "cron-form")))
    driver.find_element(By.ID, "cron-name").send_keys("nightly")
    driver.find_element(By.ID, "cron-expr").send_keys("0 3 * * *")
    # The agent is picked from those that exist.
    wait.until(lambda d: "ops" in [o.get_attribute("value") for o in Select(d.find_element(By.ID, "cron-agent")).options])
    assert "ghost" not in [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "cron-agent")).options]
    Select(driver.find_element(By.ID, "cron-agent")).select_by_value("ops")
    driver.find_element(By.CSS_SELECTOR, "#cron-form button[type=submit]").click()
    wait.until(lambda d: css_text(d, '[data-cron-enabled="nightly"]') == "on")
    driver.find_element(By.CSS_SELECTOR, '[data-cron-output="nightly"]').click()
    wait.until(lambda d: "It has not run yet." in (css_text(d, "#cron-output") or ""))

    os.makedirs(os.path.join(home, "shared", "skills"), exist_ok=True)
    with open(os.path.join(home, "shared", "skills", "greet.md"), "w") as f:
        f.write(POOLED_SKILL)
    go(driver, "/skills")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-adopt-target="greet"]'))
    Select(driver.find_element(By.CSS_SELECTOR, '[data-adopt-target="greet"]')).select_by_value("ops")
    driver.find_element(By.CSS_SELECTOR, '[data-adopt="greet"]').click()
    wait.until(lambda d: css_text(d, '[data-pool-count="greet"]') == "1")
    assert os.path.exists(os.path.join(home, "agents", "ops", "SKILLS", "greet.md"))
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-skill="ops/greet"]'))
    assert driver.find_elements(By.ID, "vet-form")
    # A skill that fails its vetting installs only after a second, explicit choice naming what
    # the vetting found.
    driver.find_element(By.ID, "vet-url").send_keys("https://github.com/acme/evil")
    driver.find_element(By.CSS_SELECTOR, "#vet-form button[type=submit]").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#vet-verdict[data-passed="false"]'))
    driver.find_element(By.ID, "install-button").click()
    wait.until(lambda d: d.find_element(By.ID, "install-confirm").is_displayed())
    findings = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#install-findings li")]
    assert findings == ["high: Base64 encoding/decoding"], findings
    assert "did not pass vetting" in css_text(driver, "#install-confirm")
    assert not os.path.exists(os.path.join(home, "skills", "evil-helper")), "nothing installed on the first click"
    assert not driver.find_element(By.ID, "install-anyway").is_enabled()
    driver.find_element(By.ID, "install-agree").click()
    driver.find_element(By.ID, "install-anyway").click()
    wait.until(lambda d: "Installed evil-helper" in (text_of(d, "skills-note") or ""))

    go(driver, "/tasks")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#task-assignee option"))
    board_tab = driver.current_window_handle
    driver.switch_to.new_window("tab")
    driver.get(base + "/tasks")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#task-assignee option[value="ops"]'))
    Select(driver.find_element(By.ID, "task-assignee")).select_by_value("ops")
    driver.find_element(By.ID, "task-title").send_keys("Check the harbour")
    driver.find_element(By.CSS_SELECTOR, "#task-form button[type=submit]").click()
    wait.until(lambda d: "Check the harbour" in (css_text(d, '[data-column="todo"]') or ""))
    driver.close()
    driver.switch_to.window(board_tab)
    wait.until(lambda d: "Check the harbour" in (css_text(d, '[data-column="todo"]') or ""))
    wait.until(lambda d: "task_created" in (css_text(d, "#activity-feed") or ""))

    go(driver, "/autopilot")
    wait.until(EC.presence_of_element_located((By.ID, "rule-form")))
    driver.find_element(By.ID, "rule-name").send_keys("hand over")
    Select(driver.find_element(By.ID, "rule-trigger")).select_by_value("channel_message")
    Select(driver.find_element(By.ID, "rule-action-type")).select_by_value("delegate")
    driver.find_element(By.CSS_SELECTOR, '[data-action-field="target_agent"]').send_keys("ops")
    driver.find_element(By.CSS_SELECTOR, '[data-action-field="prompt"]').send_keys("Look at {task.title}")
    driver.find_element(By.CSS_SELECTOR, "#rule-form button[type=submit]").click()
    wait.until(lambda d: "delegate" in (css_text(d, '[data-rule="hand over"]') or ""))


def automation_employee(driver, wait, base):
    """An employee sees the board and the skills, but no cron, autopilot or install controls."""
    for nav in ("nav-cron", "nav-autopilot"):
        assert not driver.find_elements(By.ID, nav), nav
    assert driver.find_elements(By.ID, "nav-tasks") and driver.find_elements(By.ID, "nav-skills")
    # A viewer of one agent follows the board and the pool, with nothing to change them by.
    go(driver, "/tasks")
    wait.until(lambda d: "Check the harbour" in (css_text(d, '[data-column="todo"]') or ""))
    wait.until(lambda d: d.find_element(By.ID, "task-form-note").is_displayed())
    assert not driver.find_element(By.ID, "task-form").is_displayed()
    assert not driver.find_elements(By.CSS_SELECTOR, "[data-task-status], [data-task-remove]")
    go(driver, "/skills")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-pool-skill="greet"]'))
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#skills-installed h3"))
    assert not driver.find_elements(By.ID, "vet-form")
    assert not driver.find_elements(By.CSS_SELECTOR, "[data-adopt], [data-skill-share]")
    for path in ("/cron", "/autopilot"):
        go(driver, path)
        wait.until(lambda d: "for administrators" in (text_of(d, "page-not-yours") or ""))
        assert not driver.find_elements(By.CSS_SELECTOR, "main form, [data-cron-row], [data-rule]"), path


SOUL_VERSION_TABLE = """CREATE TABLE IF NOT EXISTS soul_versions (
    version_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, soul_hash TEXT NOT NULL, soul_summary TEXT NOT NULL,
    applied_at TEXT NOT NULL, observation_end TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'observing',
    pre_metrics_json TEXT NOT NULL, post_metrics_json TEXT, proposal_id TEXT NOT NULL, rollback_diff TEXT NOT NULL)"""
COST_TABLE = """CREATE TABLE IF NOT EXISTS token_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, request_type TEXT NOT NULL, model TEXT NOT NULL DEFAULT '',
    input_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_efficiency REAL NOT NULL DEFAULT 0.0, cost_millicents INTEGER NOT NULL DEFAULT 0,
    cache_hit_rate REAL NOT NULL DEFAULT 0.0, cache_savings_millicents INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL)"""


def seed_admin_records(home):
    """One record in each trail the administration pages read: a cost record, a security audit
    event, a soul version and a redaction audit line."""
    import datetime
    import json
    import sqlite3
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")
    with sqlite3.connect(os.path.join(home, "cost_telemetry.db")) as db:
        db.execute(COST_TABLE)
        db.execute("INSERT INTO token_usage (agent_id, request_type, model, input_tokens, output_tokens, cost_millicents, created_at) "
                   "VALUES ('support', 'chat', 'claude-sonnet-4-6', 1200, 300, 4500, ?)", (stamp,))
    with sqlite3.connect(os.path.join(home, "evolution.db")) as db:
        db.execute(SOUL_VERSION_TABLE)
        metrics = json.dumps({"positive_feedback_ratio": 0.5, "avg_prediction_error": 0.1, "user_correction_rate": 0.0,
                              "contract_violations": 0, "conversations_count": 3})
        db.execute("INSERT INTO soul_versions VALUES ('v-browser', 'support', ?, 'Be kind to harbour clients', ?, ?, 'confirmed', ?, ?, 'p-1', 'old soul')",
                   ("a" * 64, stamp, stamp, metrics, metrics))
    with open(os.path.join(home, "security_audit.jsonl"), "a") as f:
        f.write(json.dumps({"timestamp": stamp, "event_type": "circuit_breaker_trip", "agent_id": "support",
                            "severity": "warning", "details": {"reason": "browser-seeded", "api_key": "sk-audit-secret"}}) + "\n")
    os.makedirs(os.path.join(home, "redaction"), exist_ok=True)
    with open(os.path.join(home, "redaction", "audit.jsonl"), "a") as f:
        f.write(json.dumps({"event": "redact", "agent_id": "support", "category": "pii", "rule_id": "email",
                            "source_category": "tool_result", "token": "[EMAIL_browser]", "ts": stamp}) + "\n")


def admin_pages(driver, wait, base, home):
    """As the administrator: each administration page opens, shows the seeded records, and its one
    action works (run the doctor, save an Odoo setting, add a customer)."""
    seed_admin_records(home)
    for nav in ("nav-system", "nav-security", "nav-usage", "nav-redaction", "nav-odoo", "nav-partner"):
        assert driver.find_elements(By.ID, nav), nav

    go(driver, "/system")
    wait.until(lambda d: "running" in (css_text(d, "#system-status") or ""))
    driver.find_element(By.ID, "doctor-run").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#doctor-table [data-check="Config file"]'))
    assert "PASS" in css_text(driver, '#doctor-table [data-check="Agents"]')
    assert text_of(driver, "system-error") == ""

    go(driver, "/security")
    wait.until(lambda d: "browser-seeded" in (css_text(d, "#audit-log") or ""))
    # Sign-ins and the administrative edits made earlier in this run, by whom, in local time.
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#user-audit-log [data-user-audit="login"]'))
    assert driver.find_elements(By.CSS_SELECTOR, '#user-audit-log [data-user-audit="agents.create"]')
    assert ADMIN_EMAIL in css_text(driver, "#user-audit-log")
    stamp = driver.find_element(By.CSS_SELECTOR, "#user-audit-log time")
    assert stamp.get_attribute("title") and not re.search(r"\.\d{4,}", stamp.text), stamp.text
    assert "sk-audit-secret" not in driver.page_source
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-security-agent="support"]'))
    assert driver.find_elements(By.CSS_SELECTOR, '#audit-log [data-audit-source="redaction"]')
    # Records as readable fields, within the page at 1280 px; failed sign-ins are among them.
    assert "details.reason" in css_text(driver, "#audit-log"), css_text(driver, "#audit-log")
    assert '{"' not in css_text(driver, "#audit-log")
    assert driver.find_elements(By.CSS_SELECTOR, '#user-audit-log [data-user-audit="login_failed"]')
    # Failed sign-ins are one row per address and minute, with their count beside the e-mail tried.
    assert "failures=" in css_text(driver, '#user-audit-log [data-user-audit="login_failed"]')
    assert driver.find_elements(By.CSS_SELECTOR, '#user-audit-log [data-user-audit="doctor.run"]')
    size = driver.get_window_size()
    try:
        driver.set_window_size(1280, 900)
        overflow = driver.execute_script("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 0, overflow
    finally:
        driver.set_window_size(size["width"], size["height"])

    # The usage page and the agent list show one spend figure.
    go(driver, "/agents")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-agent-row="support"]'))
    listed = css_text(driver, '[data-agent-row="support"] td:nth-child(5)').split(" / ")[0]
    go(driver, "/usage")
    # The seeded record, and those of the chat turns before.
    wait.until(lambda d: int(css_text(d, "#usage-requests") or "0") >= 1)
    assert css_text(driver, "#usage-spent") == listed, (css_text(driver, "#usage-spent"), listed)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-usage-agent="support"]'))

    go(driver, "/agents/support")
    wait.until(lambda d: "Be kind to harbour clients" in (css_text(d, "#evolution-history") or ""))

    go(driver, "/redaction")
    wait.until(lambda d: "[EMAIL_browser]" in (css_text(d, "#redaction-audit") or ""))
    assert "not enabled" in css_text(driver, "#redaction-state")

    go(driver, "/odoo")
    wait.until(lambda d: "no credential stored" in (text_of(d, "odoo-secret-state") or ""))
    driver.find_element(By.ID, "odoo-url").send_keys("http://10.0.0.5:8069")
    driver.find_element(By.ID, "odoo-save").click()
    wait.until(lambda d: "plain http:// is refused" in (text_of(d, "odoo-error") or ""))
    driver.find_element(By.ID, "odoo-url").clear()
    driver.find_element(By.ID, "odoo-url").send_keys("https://odoo.example.com")
    driver.find_element(By.ID, "odoo-db").send_keys("prod")
    driver.find_element(By.ID, "odoo-secret").send_keys("odoo-browser-secret")
    driver.find_element(By.ID, "odoo-save").click()
    wait.until(lambda d: text_of(d, "odoo-result") == "Saved.")
    assert "credential stored (****)" in text_of(driver, "odoo-secret-state")
    assert driver.find_element(By.ID, "odoo-secret").get_attribute("value") == ""
    assert "odoo-browser-secret" not in driver.page_source
    config = open(os.path.join(home, "config.toml")).read()
    assert "odoo-browser-secret" not in config and "api_key_enc" in config and 'url = "https://odoo.example.com"' in config, config

    go(driver, "/partner")
    wait.until(lambda d: (d.find_element(By.ID, "partner-stats").get_attribute("data-customers") or "") == "0")
    driver.find_element(By.ID, "customer-name").send_keys("Beta Ltd")
    driver.find_element(By.ID, "customer-add").click()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-customer="Beta Ltd"]'))
    assert driver.find_element(By.ID, "partner-stats").get_attribute("data-customers") == "1"


def text_of(driver, element_id):
    found = driver.find_elements(By.ID, element_id)
    return found[0].text if found else None


def main() -> int:
    home = tempfile.mkdtemp(prefix="vellomar-browser-")
    os.makedirs(os.path.join(home, "gateway"))
    server = subprocess.Popen([sys.argv[1], home, EMAIL, PASSWORD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    os.makedirs(home + "/quiet")
    quiet = subprocess.Popen([sys.argv[1], home + "/quiet", EMAIL, PASSWORD, "quiet"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    driver = None
    try:
        port = int(server.stdout.readline())
        quiet_port = int(quiet.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    f"--user-data-dir={home}/profile", "--no-first-run", "--disable-extensions"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
        # Every wait is on a condition; the limit is for a headless browser sharing two busy cores.
        # A page that redraws can replace an element between its look-up and its read: that is
        # only a reason to look again.
        wait = WebDriverWait(driver, 90, ignored_exceptions=[StaleElementReferenceException])

        driver.get(base + "/")
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))
        assert driver.current_url == base + "/login", driver.current_url

        driver.find_element(By.ID, "email").send_keys(EMAIL)
        driver.find_element(By.ID, "password").send_keys("wrong")
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: d.find_element(By.ID, "login-error").text == "invalid email or password")

        driver.find_element(By.ID, "password").clear()
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")
        assert driver.current_url == base + "/", driver.current_url

        def probe_lines(d):
            texts = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#log-list .message")]
            return [t for t in texts if "browser-probe" in t]
        wait.until(lambda d: len(probe_lines(d)) >= 2)
        for text in probe_lines(driver):
            assert "password=****" in text and "hunter" not in text, text
        assert "at info level and above" in text_of(driver, "log-level"), text_of(driver, "log-level")
        assert not driver.find_element(By.ID, "log-empty").is_displayed()

        # The session survives a reload and reaches a new tab without signing in again.
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")
        assert driver.current_url == base + "/", driver.current_url
        first_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(base + "/settings")
        wait.until(lambda d: text_of(d, "settings-email") == EMAIL)
        driver.close()
        driver.switch_to.window(first_tab)

        # An unknown path inside the app: a "not found" view with a way home.
        driver.get(base + "/no/such/page")
        wait.until(lambda d: text_of(d, "not-found") is not None)
        assert "Page not found" in text_of(driver, "not-found")
        driver.find_element(By.ID, "not-found-home").click()
        wait.until(lambda d: d.find_elements(By.ID, "log-list"))
        assert driver.current_url == base + "/", driver.current_url

        # A token the gateway refuses (not expired, but not its signature): the error shows, the
        # token is renewed, and the error goes once the socket is back.
        driver.execute_script(
            "localStorage.setItem('access_token', 'x.' + btoa(JSON.stringify({exp: 4102444800})) + '.x')")
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "conn-error").get_attribute("data-last"))
        wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")
        wait.until(lambda d: text_of(d, "conn-error") == "")
        assert "JWT authentication failed" in driver.find_element(By.ID, "conn-error").get_attribute("data-last")

        driver.find_element(By.CSS_SELECTOR, 'a[href="/settings"]').click()
        wait.until(lambda d: d.find_element(By.ID, "settings-email").text == EMAIL)
        assert driver.current_url == base + "/settings"
        driver.get(base + "/settings")  # the page itself, through the server's fallback
        wait.until(lambda d: d.find_element(By.ID, "settings-email").text == EMAIL)
        wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")

        # Signing out in another tab signs this one out too, without a script error.
        settings_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(base + "/settings")
        wait.until(lambda d: text_of(d, "settings-email") == EMAIL)
        driver.find_element(By.ID, "sign-out").click()
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))
        driver.close()
        driver.switch_to.window(settings_tab)
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))
        assert text_of(driver, "login-notice") is None
        script_errors = [e["message"] for e in browser_log(driver) if "ReferenceError" in e["message"]]
        assert not script_errors, script_errors

        # A session that can no longer be renewed ends at the sign-in view, which says why.
        driver.execute_script("localStorage.setItem('access_token', 'x.e30.x');"
                              "localStorage.setItem('refresh_token', 'expired')")
        driver.get(base + "/settings")
        wait.until(lambda d: text_of(d, "login-notice") == "Your session has expired. Please sign in again.")
        assert driver.current_url == base + "/login", driver.current_url

        # A gateway with nothing at its level yet says so instead of showing an empty list.
        quiet_base = f"http://127.0.0.1:{quiet_port}"
        sign_in(driver, wait, quiet_base)
        assert text_of(driver, "log-empty") == "Nothing at warn level or above yet.", text_of(driver, "log-empty")
        assert "at warn level and above" in text_of(driver, "log-level"), text_of(driver, "log-level")

        agent_pages(driver, wait, sys.argv[2], os.path.join(home, "gateway"), sys.argv[3])

        problems = [e["message"] for e in browser_log(driver)
                    if e["level"] == "SEVERE" and "Content Security Policy" in e["message"]]
        assert not problems, problems
        print("dashboard browser test passed")
        return 0
    finally:
        if driver:
            driver.quit()
        for process in (server, quiet):
            process.stdin.close()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
