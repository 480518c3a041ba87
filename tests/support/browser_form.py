#!/usr/bin/python3
"""Submits a form of a page in headless Chromium through WebDriver, as a user would.

    browser_form.py URL [check:NAME=VALUE] [fill:NAME=VALUE] click:BUTTON-TEXT

Prints the heading and the text of the page the browser shows afterwards; exits 1 when a step
fails (its reason on stderr).
"""
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # A fresh profile on a machine without network: nothing to fetch, sync or update.
    for switch in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile):
        options.add_argument(switch)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main(url, steps):
    with tempfile.TemporaryDirectory(prefix="ondrel-browser.") as profile:
        driver = browser(profile)
        try:
            driver.set_page_load_timeout(20)
            driver.get(url)
            before = driver.find_element(By.TAG_NAME, "html")
            for step in steps:
                kind, _, argument = step.partition(":")
                if kind == "check":
                    name, _, value = argument.partition("=")
                    driver.find_element(
                        By.CSS_SELECTOR, f'input[name="{name}"][value="{value}"]').click()
                elif kind == "fill":
                    name, _, value = argument.partition("=")
                    field = driver.find_element(By.NAME, name)
                    field.clear()
                    field.send_keys(value)
                elif kind == "click":
                    buttons = [b for b in driver.find_elements(By.TAG_NAME, "button")
                               if b.text.strip() == argument]
                    if not buttons:
                        raise RuntimeError(f"no button {argument!r} on {driver.current_url}")
                    buttons[0].click()
                    WebDriverWait(driver, 20).until(expected_conditions.staleness_of(before))
                else:
                    raise RuntimeError(f"unknown step {step!r}")
            print(driver.find_element(By.TAG_NAME, "h1").text)
            print(driver.find_element(By.TAG_NAME, "body").text)
        finally:
            driver.quit()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2:])
    except Exception as error:  # the caller reads the reason
        print(f"browser_form: {error}", file=sys.stderr)
        sys.exit(1)
