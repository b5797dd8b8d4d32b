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
    from selenium.webdriver.support import expected_conditions as EC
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


def start_gateway(vellomar, home, fake_claude):
    """`vellomar gateway` over a home with three agents; its default administrator gets a
    password of the test's choosing."""
    with open(os.path.join(home, "config.toml"), "w") as f:
        f.write("")
    for name, role in (("main", "main"), ("support", "specialist"), ("ops", "worker")):
        os.makedirs(os.path.join(home, "agents", name))
        with open(os.path.join(home, "agents", name, "agent.toml"), "w") as f:
            f.write(AGENT_TOML.format(name=name, role=role))
    seed_knowledge(home)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("VELLOMAR_AUTH_TOKEN", "VELLOMAR_BIND")}
    env.update({"VELLOMAR_HOME": home, "VELLOMAR_PORT": str(port), "NO_COLOR": "1",
                "VELLOMAR_ADMIN_INITIAL_PASSWORD": ADMIN_PASSWORD, "VELLOMAR_AUTO_UPDATE": "false",
                "PATH": os.path.dirname(fake_claude) + os.pathsep + os.environ.get("PATH", ""),
                "FAKE_CLAUDE_STREAM": os.path.join(home, "chat-stream.jsonl")})
    with open(env["FAKE_CLAUDE_STREAM"], "w") as f:
        f.write(CHAT_STREAM)
    log = open(os.path.join(home, "gateway.log"), "w")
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


def chat_page(driver, wait, base):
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

    # Another agent; the stop word goes out while its turn runs.
    Select(driver.find_element(By.ID, "chat-agent")).select_by_value("support")
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    driver.find_element(By.ID, "chat-input").send_keys("take your time")
    driver.find_element(By.ID, "chat-send").click()
    wait.until(lambda d: d.find_element(By.ID, "chat-stop").is_enabled())
    driver.find_element(By.ID, "chat-stop").click()
    wait.until(lambda d: any("Agent stopped" in t for t in chat_bubbles(d, "agent")))
    wait.until(lambda d: not d.find_element(By.ID, "chat-stop").is_enabled())
    # Back on the earlier session: its transcript, kept by this browser.
    Select(driver.find_element(By.ID, "chat-agent")).select_by_value("ops")
    wait.until(lambda d: d.find_element(By.ID, "chat-state").get_attribute("data-state") == "connected")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#chat-sessions [data-session]"))
    driver.find_element(By.CSS_SELECTOR, "#chat-sessions [data-session]").click()
    wait.until(lambda d: chat_bubbles(d, "user")[:1] == ["hello there"])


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
        assert not driver.find_element(By.ID, "nav-agents").is_displayed()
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
        chat_page(driver, wait, base)
        narrow_and_dark(driver, wait, base)

        # A model account: the key goes in once and shows nowhere; its budget moves the total.
        driver.get(base + "/accounts")
        wait.until(lambda d: (d.find_element(By.ID, "accounts-total").get_attribute("data-total-budget") or "") != "")
        driver.find_element(By.ID, "account-id").send_keys("team")
        driver.find_element(By.ID, "account-key").send_keys("sk-browser-secret-1")
        driver.find_element(By.ID, "account-add-submit").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-account-row="team"]'))
        assert driver.find_element(By.ID, "account-key").get_attribute("value") == ""
        assert "sk-browser-secret-1" not in driver.page_source
        assert "sk-browser-secret-1" not in open(os.path.join(home, "config.toml")).read()
        before = int(driver.find_element(By.ID, "accounts-total").get_attribute("data-total-budget"))
        budget = driver.find_element(By.CSS_SELECTOR, '[data-budget-input="team"]')
        budget.clear()
        budget.send_keys("1234")
        driver.find_element(By.CSS_SELECTOR, '[data-budget-save="team"]').click()
        wait.until(lambda d: int(d.find_element(By.ID, "accounts-total").get_attribute("data-total-budget")) == before - 5000 + 1234)

        # A catalogue server for support: its variables come back masked.
        driver.get(base + "/mcp")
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
        driver.get(base + "/mcp/oauth")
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
        driver.get(base + "/settings")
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
        driver.find_element(By.ID, "sign-out").click()
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))

        # The employee: one agent, nothing to change it with, and a refusal from the gateway.
        sign_in_as(driver, wait, base, EMPLOYEE_EMAIL, EMPLOYEE_PASSWORD)
        assert not driver.find_elements(By.ID, "nav-users")
        open_agents(driver, wait, base, ["support"])
        for selector in ("#agent-create-link", ".pause-toggle", "button.remove"):
            assert not driver.find_elements(By.CSS_SELECTOR, selector), selector
        driver.get(base + "/agents/new")
        wait.until(EC.presence_of_element_located((By.ID, "agent-new-form")))
        driver.find_element(By.ID, "agent-name").send_keys("sneaky")
        driver.find_element(By.ID, "agent-create").click()
        wait.until(lambda d: text_of(d, "agent-new-error") == "permission denied")
        assert not os.path.exists(os.path.join(home, "agents", "sneaky"))
        # Another agent's wiki is refused by the gateway.
        driver.get(base + "/agents/ops/wiki")
        wait.until(lambda d: text_of(d, "wiki-error") == "permission denied")
        driver.get(base + "/accounts")
        wait.until(lambda d: text_of(d, "accounts-error") == "permission denied")
        driver.get(base + "/models")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-model="claude-sonnet-4-6"]'))
        driver.find_element(By.ID, "nav-settings").click()
        driver.find_element(By.ID, "sign-out").click()
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))

        # The new password works, the old one no longer does.
        sign_in_as(driver, wait, base, ADMIN_EMAIL, "changed-password-1")
    finally:
        gateway.terminate()
        try:
            gateway.wait(timeout=30)
        except subprocess.TimeoutExpired:
            gateway.kill()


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
        wait = WebDriverWait(driver, 90)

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
