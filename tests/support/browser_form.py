#!/usr/bin/python3
"""Submits a form of a page in headless Chromium through WebDriver, as a user would.

    browser_form.py URL [watch:passwords] [search:TEXT] [check:NAME=VALUE] [fill:NAME=VALUE]
                    click:BUTTON-TEXT

Prints the heading and the text of the page the browser shows afterwards; exits 1 when a step
fails (its reason on stderr). With watch:passwords first, the browser's password manager is on
(as in a user's own profile) and two lines follow: "password prompt: offered", "none", "saving
disabled" or "not watched" (from its internals page), and "remembered:" with the form values the
profile kept (the user names of saved passwords and the form history). With search:TEXT, once the
browser has quit, a line "profile files holding it:" names every file of the profile that holds
TEXT in UTF-8 or UTF-16 (as sessions keep form state), or says "none".
"""
import glob
import os
import sqlite3
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# Set on the page a button sends away: the next page has no such mark.
LEAVING_MARK = "window.ondrelLeaving = true"
ARRIVED = "return window.ondrelLeaving === undefined && document.readyState === 'complete'"


def browser(profile, passwords):
    options = webdriver.ChromeOptions()
    if passwords:
        options.add_experimental_option(
            "prefs", {"credentials_enable_service": True,
                      "profile.password_manager_enabled": True})
        # Under automation the password manager saves nothing and so never asks.
        options.add_experimental_option("excludeSwitches", ["enable-automation"])
    options.binary_location = "/usr/bin/chromium"
    # A fresh profile on a machine without network: nothing to fetch, sync or update.
    for switch in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile):
        options.add_argument(switch)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def remembered(profile):
    values = []
    for name, query in (("Login Data", "select username_value from logins"),
                        ("Web Data", "select value from autofill")):
        for path in glob.glob(f"{profile}/*/{name}"):
            connection = sqlite3.connect(path)
            values += [str(row[0]) for row in connection.execute(query)]
            connection.close()
    return values


def holding(profile, text):
    forms = [text.encode("utf-8"), text.encode("utf-16-le")]
    found = []
    for folder, _, names in os.walk(profile):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as file:
                    content = file.read()
            except OSError:
                continue
            if any(form in content for form in forms):
                found.append(os.path.relpath(path, profile))
    return sorted(found)


def main(url, steps):
    passwords = steps[:1] == ["watch:passwords"]
    steps = steps[1:] if passwords else steps
    searched = steps[0].partition(":")[2] if steps[:1] and steps[0].startswith("search:") else None
    steps = steps[1:] if searched is not None else steps
    with tempfile.TemporaryDirectory(prefix="ondrel-browser.") as profile:
        driver = browser(profile, passwords)
        internals = None
        try:
            driver.set_page_load_timeout(20)
            if passwords:
                # It logs only while it is open: a tab of its own beside the page.
                driver.get("chrome://password-manager-internals")
                internals = driver.current_window_handle
                driver.switch_to.new_window("tab")
            driver.get(url)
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
                    driver.execute_script(LEAVING_MARK)
                    # While one document gives way to the next, the browser can answer with an
                    # error about either of them (a node that "does not belong to the
                    # document"), even for a click that went through: what counts is whether
                    # the next page arrives.
                    click_error = None
                    try:
                        buttons[0].click()
                    except WebDriverException as error:
                        click_error = error
                    try:
                        WebDriverWait(driver, 20, ignored_exceptions=[WebDriverException]).until(
                            lambda d: d.execute_script(ARRIVED))
                    except WebDriverException:
                        raise click_error or RuntimeError(f"no page came after {argument!r}")
                else:
                    raise RuntimeError(f"unknown step {step!r}")
            print(driver.find_element(By.TAG_NAME, "h1").text)
            print(driver.find_element(By.TAG_NAME, "body").text)
            if internals:
                driver.switch_to.window(internals)
                log = lambda: driver.find_element(By.TAG_NAME, "body").text
                # The decision on the form follows the next page's load.
                try:
                    WebDriverWait(driver, 10).until(lambda d: "Decision:" in log())
                except WebDriverException:
                    pass
                text = log()
                print("password prompt: " + (
                    "not watched" if "PasswordManager::" not in text else
                    "saving disabled" if "Saving disabled" in text else
                    "offered" if "PENDING_PASSWORD_STATE" in text or "Decision: ASK" in text else
                    "none"))
        finally:
            driver.quit()
        if internals:
            print("remembered: " + ", ".join(remembered(profile)))
        if searched:
            print("profile files holding it: " + (", ".join(holding(profile, searched)) or "none"))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2:])
    except Exception as error:  # the caller reads the reason
        print(f"browser_form: {error}", file=sys.stderr)
        sys.exit(1)
