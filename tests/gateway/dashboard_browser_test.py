#!/usr/bin/env python3
"""Drives the embedded dashboard in headless Chromium: sign-in, the connection state, the live
(masked) log stream and its level, the client routes and the "not found" view, the session kept
across reloads and tabs, a refused token renewed, an expired session sent to sign-in with a
notice, the empty log, and the absence of content-security-policy violations.
Usage: dashboard_browser_test.py <dashboard_server executable>. Exits 77 (skipped) without a
browser."""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("python3-selenium is not installed")
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not CHROMIUM or not os.path.exists(DRIVER):
    print("chromium or chromium-driver is not installed")
    sys.exit(77)

EMAIL, PASSWORD = "browser@vellomar.test", "browser-password-1"


def sign_in(driver, wait, base):
    driver.get(base + "/login")
    wait.until(EC.presence_of_element_located((By.ID, "login-form")))
    driver.find_element(By.ID, "email").send_keys(EMAIL)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    driver.find_element(By.ID, "login-submit").click()
    wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")


def text_of(driver, element_id):
    found = driver.find_elements(By.ID, element_id)
    return found[0].text if found else None


def main() -> int:
    home = tempfile.mkdtemp(prefix="vellomar-browser-")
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
        wait = WebDriverWait(driver, 20)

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

        driver.find_element(By.ID, "sign-out").click()
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))
        assert text_of(driver, "login-notice") is None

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

        problems = [e["message"] for e in driver.get_log("browser")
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
