#!/usr/bin/env python3
"""Drives the embedded dashboard in headless Chromium: sign-in, the connection state, the live
(masked) log stream, the client routes and the absence of content-security-policy violations.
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


def main() -> int:
    home = tempfile.mkdtemp(prefix="vellomar-browser-")
    server = subprocess.Popen([sys.argv[1], home, EMAIL, PASSWORD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    driver = None
    try:
        port = int(server.stdout.readline())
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

        driver.find_element(By.CSS_SELECTOR, 'a[href="/settings"]').click()
        wait.until(lambda d: d.find_element(By.ID, "settings-email").text == EMAIL)
        assert driver.current_url == base + "/settings"
        driver.get(base + "/settings")  # the page itself, through the server's fallback
        wait.until(lambda d: d.find_element(By.ID, "settings-email").text == EMAIL)
        wait.until(lambda d: d.find_element(By.ID, "conn-state").get_attribute("data-state") == "connected")

        driver.find_element(By.ID, "sign-out").click()
        wait.until(EC.presence_of_element_located((By.ID, "login-form")))

        problems = [e["message"] for e in driver.get_log("browser")
                    if e["level"] == "SEVERE" and "Content Security Policy" in e["message"]]
        assert not problems, problems
        print("dashboard browser test passed")
        return 0
    finally:
        if driver:
            driver.quit()
        server.stdin.close()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
