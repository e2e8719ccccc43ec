#!/usr/bin/env python3
"""Drives the gateway's page in a real headless Chromium (Debian's chromium
and chromium-driver through python3-selenium), for http_browser_test.

Usage: browser_test.py URL USER PASSWORD ARTIFACT_DIR [--https CERTIFICATE]

Talks to the C++ test on its standard streams: prints "STEP name" when the
test should check or change something at the boards and waits for one line,
"OK" or "SKIP", before going on. A step that starts a timed event names the
moment it began in seconds of CLOCK_MONOTONIC ("STEP offline 1234.5"), the
clock of the test's steady_clock. Exits 0 when every step passed.
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--window-size=820,1300"]
GARDEN = "article[aria-label='Board Garden']"
DOOR = "article[aria-label='Board Hall'] button.momentary"
# The page's next switching request leaves 0.7 s late, as on a connection
# slower than the next one.
HOLD_BACK_FIRST_SWITCH = """
  const send = window.fetch;
  let first = true;
  window.fetch = (url, options) => {
    if (first && String(url).includes('/relays/')) {
      first = false;
      return new Promise((resolve) => setTimeout(resolve, 700)).then(() => send(url, options));
    }
    return send(url, options);
  };
"""


def step(name):
    print("STEP", name, flush=True)
    answer = sys.stdin.readline().strip()
    if answer not in ("OK", "SKIP"):
        raise SystemExit(f"step {name}: the test answered {answer!r}")
    return answer


def main():
    url, user, password, artifacts = sys.argv[1:5]
    os.makedirs(artifacts, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in FLAGS + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    # The page rebuilds its boards on a snapshot or a server event, so an
    # element found a moment ago may be gone; the wait then looks again.
    wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])

    def switch(relay):
        return driver.find_element(By.CSS_SELECTOR, f"{GARDEN} li:nth-child({relay + 1}) button[role=switch]")

    def checked(relay, value):
        return lambda d: switch(relay).get_attribute("aria-checked") == value and switch(relay).is_enabled()

    def door():
        return driver.find_element(By.CSS_SELECTOR, DOOR)

    def usable():
        wait.until(lambda d: door().is_enabled())

    def offline(value):
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.emulateNetworkConditions",
                               {"offline": value, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

    try:
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        driver.find_element(By.ID, "user").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.ID, "login-button").click()
        wait.until(lambda d: d.find_element(By.ID, "status").text == "Live")
        wait.until(checked(1, "false"))
        assert switch(1).get_attribute("aria-label") == "Relay 2", switch(1).get_attribute("aria-label")

        switch(1).click()
        wait.until(checked(1, "true"))
        step("clicked")

        # The click's last change under the relay, and the board's history,
        # once the server keeps one; otherwise the history says it has none.
        history = step("history")
        summary = driver.find_element(By.CSS_SELECTOR, f"{GARDEN} details.history summary")
        summary.click()
        items = lambda: [e.text for e in driver.find_elements(By.CSS_SELECTOR, f"{GARDEN} details.history li")]
        if history == "OK":
            last = lambda: driver.find_element(By.CSS_SELECTOR, f"{GARDEN} .relays li:nth-child(2) .last-change").text
            wait.until(lambda d: last().startswith("on ") and last().endswith(", http:op"))
            wait.until(lambda d: any(t.endswith(" on, http:op") for t in items()))
            driver.save_screenshot(os.path.join(artifacts, "gateway-page-history.png"))
        else:
            wait.until(lambda d: "This server keeps no history" in items())
        summary.click()

        # The next run of the schedule on Garden's relay 7, once the server
        # runs schedules; otherwise nothing under the relay.
        scheduled = lambda: driver.find_element(By.CSS_SELECTOR, f"{GARDEN} li:nth-child(8) .next-run").text
        if step("schedule") == "OK":
            wait.until(lambda d: re.fullmatch(r"next: new-year (\d{4}-\d\d-\d\d )?\d\d:\d\d", scheduled()))
            driver.save_screenshot(os.path.join(artifacts, "gateway-page-schedule.png"))
        else:
            assert scheduled() == "", scheduled()

        step("board-change")
        wait.until(checked(2, "true"))
        assert not driver.find_element(By.ID, "login").is_displayed()
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.path.join(artifacts, "gateway-page.png"))

        # By keyboard: focus the switch and press Space.
        switch(1).send_keys(Keys.SPACE)
        wait.until(checked(1, "false"))
        step("keyboard")

        # "On for" a few seconds (a tenth of a minute): the countdown appears,
        # runs down in the page, and goes once the server has switched back.
        if step("on-for") == "OK":
            row = f"{GARDEN} li:nth-child(6)"
            minutes = driver.find_element(By.CSS_SELECTOR, f"{row} input.for-minutes")
            minutes.clear()
            minutes.send_keys("0.1")
            driver.find_element(By.CSS_SELECTOR, f"{row} button.on-for").click()
            countdown = lambda: driver.find_element(By.CSS_SELECTOR, f"{row} .countdown")
            wait.until(checked(5, "true"))
            wait.until(lambda d: countdown().is_displayed() and countdown().text.startswith("off in 0:0"))
            first = countdown().text
            wait.until(lambda d: countdown().text != first and countdown().text.startswith("off in 0:0"))
            later = countdown().text
            assert later < first, (first, later)  # same width: "off in 0:0s"
            driver.save_screenshot(os.path.join(artifacts, "gateway-page-countdown.png"))
            wait.until(checked(5, "false"))
            wait.until(lambda d: not countdown().is_displayed())
            step("on-for-done")

        # A momentary relay: a Press button, held while the pointer is down.
        assert door().get_attribute("aria-label") == "Press Door", door().get_attribute("aria-label")
        door().click()
        step("pressed")

        # A quick tap whose press the network holds back: the release must
        # not overtake it, or the door opener stays on.
        driver.execute_script(HOLD_BACK_FIRST_SWITCH)
        ActionChains(driver).click_and_hold(door()).release().perform()
        step("tapped")

        # Held, then the network goes: the page can no longer let go, the
        # server's lease must.
        ActionChains(driver).click_and_hold(door()).perform()
        step("holding")
        lost = time.monotonic()
        offline(True)
        step(f"offline {lost:.6f}")
        offline(False)
        ActionChains(driver).reset_actions()
        usable()

        # Held in a second tab, which is then closed.
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "status").text == "Live")
        usable()
        ActionChains(driver).click_and_hold(door()).perform()
        step("holding")
        closed = time.monotonic()
        driver.close()
        step(f"closed {closed:.6f}")
        driver.switch_to.window(first)
        ActionChains(driver).reset_actions()
        usable()

        step("unplug")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, GARDEN).get_attribute("data-available") == "false")
        badge = driver.find_element(By.CSS_SELECTOR, f"{GARDEN} h3 .badge").text
        assert badge == "gone", badge
        assert not switch(1).is_enabled()
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.path.join(artifacts, "gateway-page-gone.png"))
        print("DONE", flush=True)
    except Exception:
        driver.save_screenshot(os.path.join(artifacts, "gateway-page-failure.png"))
        print("page status:", driver.find_element(By.ID, "status").text, file=sys.stderr)
        raise
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def trust_only(certificate):
    """Chromium flags that trust the test's own certificate, by its public
    key, and nothing else beyond the system's own CAs."""
    public = subprocess.run(["openssl", "x509", "-in", certificate, "-pubkey", "-noout"],
                            capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         capture_output=True, check=True).stdout
    pin = base64.b64encode(hashlib.sha256(der).digest()).decode()
    return ["--ignore-certificate-errors-spki-list=" + pin]


def https_main():
    """browser_test.py URL USER PASSWORD ARTIFACT_DIR --https CERTIFICATE:
    logs in over HTTPS, checks the cookie is Secure and switches once."""
    url, user, password, artifacts = sys.argv[1:5]
    certificate = sys.argv[sys.argv.index("--https") + 1]
    os.makedirs(artifacts, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="kestrova-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in FLAGS + trust_only(certificate) + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])

    def switch(relay):
        return driver.find_element(By.CSS_SELECTOR, f"{GARDEN} li:nth-child({relay + 1}) button[role=switch]")

    try:
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        assert driver.execute_script("return location.protocol") == "https:", driver.current_url
        driver.find_element(By.ID, "user").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.ID, "login-button").click()
        wait.until(lambda d: d.find_element(By.ID, "status").text == "Live")
        cookies = [c for c in driver.get_cookies() if c["name"] == "kestrova_session"]
        assert cookies and cookies[0]["secure"] and cookies[0]["httpOnly"], cookies
        wait.until(lambda d: switch(1).get_attribute("aria-checked") == "false" and switch(1).is_enabled())
        switch(1).click()
        wait.until(lambda d: switch(1).get_attribute("aria-checked") == "true")
        step("clicked")
        driver.save_screenshot(os.path.join(artifacts, "gateway-page-https.png"))
        print("DONE", flush=True)
    except Exception:
        driver.save_screenshot(os.path.join(artifacts, "gateway-page-https-failure.png"))
        raise
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    if "--https" in sys.argv:
        https_main()
    else:
        main()
