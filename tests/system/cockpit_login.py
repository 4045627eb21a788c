"""Run inside the system test's machine (test_cockpit.py sends it on
standard input): logs in to the machine's own Cockpit (cockpit.socket on
port 9090) as a person with a password, through Cockpit's login page, opens
the enrolment modules page from the shell's menu, waits until the page has
asked the service what the person may do, and prints what it shows as JSON.

  python3 - USER PASSWORD   (the password on the command line: a test user's)

Standard library and Debian's python3-selenium only.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

CONSOLE = "https://127.0.0.1:9090"
FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         # The machine's certificate is the self-signed one Cockpit made on
         # its first start.
         "--ignore-certificate-errors", "--window-size=1280,1000")
SHOWN = ("access", "module-title", "verify", "enrol", "users-note")


def wait(check: Callable[[], Any], what: str, timeout: float = 20) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except Exception:  # not there yet
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            raise SystemExit(f"cockpit_login: {what}")
        time.sleep(0.1)


def log_in_and_read(driver: Any, user: str, password: str) -> dict[str, Any]:
    driver.get(CONSOLE + "/")
    wait(lambda: driver.find_element("id", "login-user-input").is_displayed(), "no login page")
    driver.find_element("id", "login-user-input").send_keys(user)
    driver.find_element("id", "login-password-input").send_keys(password)
    driver.find_element("id", "login-button").click()
    # The shell, with the page's menu entry.
    wait(lambda: "Enrolment modules" in driver.find_element("tag name", "body").text,
         "no menu entry after logging in: " + driver.find_element("tag name", "body").text)
    driver.get(CONSOLE + "/enrolink")
    frame = wait(lambda: driver.find_element("css selector", "iframe[name='cockpit1:localhost/enrolink']"),
                 "the shell shows no enrolment page")
    driver.switch_to.frame(frame)

    def text(element_id: str) -> str:
        return str(driver.find_element("id", element_id).text)

    wait(lambda: not text("access").startswith("Asking") and text("module-title")
         and not text("users-note").startswith("Reading"), "the page did not start")
    shown: dict[str, Any] = {name: text(name) for name in SHOWN}
    shown["verify"] = driver.find_element("id", "verify").is_enabled()
    shown["enrol"] = driver.find_element("id", "enrol").is_enabled()
    return shown


def main() -> None:
    user, password = sys.argv[1:3]
    options: Any = webdriver.ChromeOptions()
    profile = tempfile.mkdtemp(prefix="cockpit-login-")
    for flag in (*FLAGS, f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)
    try:
        print(json.dumps(log_in_and_read(driver, user, password), ensure_ascii=False))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
