#!/usr/bin/python3
"""Uses pages' forms in headless Chromium through WebDriver, as a user would.

    browser_form.py --session [watch:passwords] [search:TEXT]...

One browser serves request after request, each a line on the standard input: a JSON object
{"url": URL or "" to stay on the page shown, "steps": [STEP...]}. Steps: check:NAME=VALUE,
fill:NAME=VALUE, click:BUTTON-TEXT, back (the browser's Back button) and value:NAME. The answer is
the heading and the text of the page the browser shows afterwards, then a line "value of NAME: ..."
for each value step, or "browser_form: " and why a step failed; a line holding END (U+0004) alone
ends it. An empty line or the end of the input quits the browser, with a last answer.

With watch:passwords the browser's password manager is on (as in a user's own profile) and each
answer ends with "password prompt: offered", "none", "saving disabled" or "not watched" (from its
internals page, for every page so far); once the browser has quit, "remembered:" lists the form
values the profile kept (the user names of saved passwords and the form history). For each
search:TEXT, once the browser has quit, a line "profile files holding TEXT:" names every file of
the profile that holds TEXT in UTF-8 or UTF-16 (as sessions keep form state), or says "none".
"""
import glob
import json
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
END = "\x04"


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


def click(driver, text):
    buttons = [b for b in driver.find_elements(By.TAG_NAME, "button") if b.text.strip() == text]
    if not buttons:
        raise RuntimeError(f"no button {text!r} on {driver.current_url}")
    driver.execute_script(LEAVING_MARK)
    # While one document gives way to the next, the browser can answer with an error about either
    # of them (a node that "does not belong to the document"), even for a click that went
    # through: what counts is whether the next page arrives.
    click_error = None
    try:
        buttons[0].click()
    except WebDriverException as error:
        click_error = error
    try:
        WebDriverWait(driver, 20, ignored_exceptions=[WebDriverException]).until(
            lambda d: d.execute_script(ARRIVED))
    except WebDriverException:
        raise click_error or RuntimeError(f"no page came after {text!r}")


def back(driver):
    driver.execute_script(LEAVING_MARK)
    driver.back()
    # A page loaded anew has no mark. One the browser kept from before carries the mark its own
    # Save left on it: that is what it shows, if nothing loads it anew.
    try:
        WebDriverWait(driver, 10, ignored_exceptions=[WebDriverException]).until(
            lambda d: d.execute_script(ARRIVED))
    except WebDriverException:
        pass


def run(driver, url, steps):
    """The steps on the page at url (or the page shown); the lines they print."""
    if url:
        driver.get(url)
    values = []
    for step in steps:
        kind, _, argument = step.partition(":")
        name, _, value = argument.partition("=")
        if kind == "check":
            driver.find_element(By.CSS_SELECTOR, f'input[name="{name}"][value="{value}"]').click()
        elif kind == "fill":
            field = driver.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        elif kind == "click":
            click(driver, argument)
        elif step == "back":
            back(driver)
        elif kind == "value":
            values.append(f"value of {name}: "
                          + driver.find_element(By.NAME, name).get_property("value"))
        else:
            raise RuntimeError(f"unknown step {step!r}")
    return [driver.find_element(By.TAG_NAME, "h1").text,
            driver.find_element(By.TAG_NAME, "body").text] + values


def prompt(driver, internals, page):
    """What the password manager decided on the forms so far."""
    driver.switch_to.window(internals)
    log = lambda: driver.find_element(By.TAG_NAME, "body").text
    # The decision on the form follows the next page's load.
    try:
        WebDriverWait(driver, 10).until(lambda d: "Decision:" in log())
    except WebDriverException:
        pass
    text = log()
    driver.switch_to.window(page)
    return "password prompt: " + (
        "not watched" if "PasswordManager::" not in text else
        "saving disabled" if "Saving disabled" in text else
        "offered" if "PENDING_PASSWORD_STATE" in text or "Decision: ASK" in text else
        "none")


def serve(options, requests, answer):
    """One browser for every request; answer(lines, failure) takes each outcome."""
    passwords = "watch:passwords" in options
    searched = [o.partition(":")[2] for o in options if o.startswith("search:")]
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
            page = driver.current_window_handle
            for url, steps in requests:
                try:
                    lines = run(driver, url, steps)
                    if internals:
                        lines.append(prompt(driver, internals, page))
                    answer(lines, None)
                except Exception as error:  # the caller reads the reason
                    answer([], error)
        finally:
            driver.quit()
        lines = []
        if internals:
            lines.append("remembered: " + ", ".join(remembered(profile)))
        for text in searched:
            lines.append(f"profile files holding {text}: "
                         + (", ".join(holding(profile, text)) or "none"))
        answer(lines, None)


def session(options):
    def requests():
        for line in sys.stdin:
            if not line.strip():
                return
            request = json.loads(line)
            yield request["url"], request["steps"]

    def answer(lines, failure):
        for line in lines:
            print(line)
        if failure:
            print(f"browser_form: {failure}")
        print(END, flush=True)

    serve(options, requests(), answer)


if __name__ == "__main__":
    if sys.argv[1:2] != ["--session"]:
        sys.exit(__doc__)
    session(sys.argv[2:])
