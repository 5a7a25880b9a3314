#!/usr/bin/env python3
"""Drives the WebSocket server's "/test" page in headless Chromium.

Usage: browser_check.py http://127.0.0.1:PORT/test

Clicks Open, sends a request and reads the OPEN, SEND and RESPONSE lines; sends markup and checks
that it shows as text; closes and opens again. Exits 0 when the page behaves, 1 with the reason
when it does not, and 77 when Chromium, its driver or Selenium is not installed (the Debian
packages chromium, chromium-driver and python3-selenium).
"""

import os
import shutil
import sys
import tempfile

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
WAIT_SECONDS = 60  # an upper bound on a condition that is polled, not a pause

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    print(f"browser check skipped: python3-selenium is not installed ({e})")
    sys.exit(SKIP)

for path, package in ((CHROMIUM, "chromium"), (DRIVER, "chromium-driver")):
    if not os.access(path, os.X_OK):
        print(f"browser check skipped: {path} missing (Debian package {package})")
        sys.exit(SKIP)


def lines(driver):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#output > div")]


def wait_for(driver, what, test):
    try:
        WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.05).until(lambda d: test(lines(d)))
    except Exception:
        print(f"page never showed {what}; its lines: {lines(driver)}")
        sys.exit(1)


def main():
    url = sys.argv[1]
    profile = tempfile.mkdtemp(prefix="browser_check_")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", f"--user-data-dir={profile}"):
        options.add_argument(arg)
    # The driver is named so that Selenium never looks for one elsewhere.
    driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    try:
        driver.get(url)
        if driver.find_elements(By.CSS_SELECTOR, "input[type=submit], button[type=submit]"):
            print("page has a submit button")
            return 1
        driver.find_element(By.ID, "open").click()
        wait_for(driver, "OPEN", lambda ls: ls == ["OPEN"])

        request = '{"id":7,"method":"ov_syncing","params":[]}'
        box = driver.find_element(By.ID, "input")
        box.clear()
        box.send_keys(request)
        driver.find_element(By.ID, "send").click()
        wait_for(driver, "SEND and RESPONSE",
                 lambda ls: len(ls) >= 3 and ls[1] == "SEND: " + request
                 and ls[2].startswith("RESPONSE: "))
        reply = lines(driver)[2][len("RESPONSE: "):]
        for part in ('"id":7', '"result":false', '"status":"success"'):
            if part not in reply:
                print(f"reply {reply!r} lacks {part}")
                return 1

        box.clear()
        box.send_keys("<b>x</b>")
        driver.find_element(By.ID, "send").click()
        wait_for(driver, "the markup's SEND line and its RESPONSE",
                 lambda ls: len(ls) >= 5 and ls[3] == "SEND: <b>x</b>"
                 and ls[4].startswith("RESPONSE: "))
        if driver.find_elements(By.CSS_SELECTOR, "#output b"):
            print("sent markup became an element")
            return 1

        driver.find_element(By.ID, "close").click()
        wait_for(driver, "CLOSE", lambda ls: len(ls) >= 6 and ls[5] == "CLOSE")
        driver.find_element(By.ID, "open").click()
        wait_for(driver, "OPEN after CLOSE", lambda ls: len(ls) >= 7 and ls[6] == "OPEN")
        print("browser check passed:", lines(driver))
        return 0
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
