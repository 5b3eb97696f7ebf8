"""One run of the application under WebKitWebDriver, and the page helpers
the journey's steps share.

The driver is started on a loopback port with the test's environment (a
fresh HOME, the scripted dialog answers); it starts the application through
run_app.py, which keeps the application's process id and exit status.
"""
import os
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

HERE = os.path.dirname(os.path.abspath(__file__))
PRODUCT = "VorlaneStudio"

# A command to a page whose web process has just died can stay unanswered
# for ever; no command of the journey waits on the page nearly this long, so
# a step fails with a reason instead of holding the run until its time-out.
RemoteConnection.set_timeout(120)


class JourneyError(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise JourneyError(message)


def text(element):
    """An element's text as the page holds it (not as styles show it, which
    may change its case)."""
    return element.get_attribute("textContent")


def wait_for(what, probe, timeout=20.0, interval=0.05):
    """Polls `probe` until it answers something truthy and returns that;
    fails with `what` after `timeout` seconds. Stale elements count as not yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except (StaleElementReferenceException, WebDriverException) as e:
            last_error = e
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error.msg if hasattr(last_error, 'msg') else last_error})" if last_error else ""
            raise JourneyError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


def xpath_text(text):
    """An XPath string literal for any text (quotes of both kinds allowed)."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


class AppSession:
    """The application as the driver started it, with the page's helpers."""

    def __init__(self, app, record_dir, env, driver_binary="WebKitWebDriver"):
        self.record_dir = record_dir
        os.makedirs(record_dir, exist_ok=True)
        for stale in ("app.pid", "app.exit"):
            path = os.path.join(record_dir, stale)
            if os.path.exists(path):
                os.remove(path)
        options = Options()
        options.binary_location = os.path.join(HERE, "run_app.py")
        for arg in (record_dir, app, "--automation"):
            options.add_argument(arg)
        self._start_driver(options, driver_binary, [], "driver.log", env)

    def _start_driver(self, options, driver_binary, extra_args, log_name, env=None):
        # The driver matches this against the name the application announces.
        options.set_capability("browserName", PRODUCT)
        self.service = Service(executable_path=driver_binary, env=env, service_args=["--host=127.0.0.1", *extra_args],
                               log_path=os.path.join(self.record_dir, log_name))
        self.service.start()
        try:
            self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        except Exception:
            self.service.stop()
            raise

    # ----- the process -----

    def app_pid(self):
        with open(os.path.join(self.record_dir, "app.pid")) as f:
            return int(f.read())

    def exit_status(self, timeout=15.0):
        path = os.path.join(self.record_dir, "app.exit")
        wait_for("the application to exit", lambda: os.path.exists(path), timeout, 0.05)
        with open(path) as f:
            return int(f.read())

    def log_size(self):
        try:
            return os.path.getsize(os.path.join(self.record_dir, "app.log"))
        except OSError:
            return 0

    def log_since(self, offset):
        try:
            with open(os.path.join(self.record_dir, "app.log"), "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def close_window(self):
        """Closes the window through the driver, as the user closes it."""
        try:
            self.driver.close()
        except WebDriverException:
            pass  # the session ends with the window

    def stop(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        self.service.stop()

    # ----- the page -----

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def one(self, css, timeout=20.0):
        return wait_for(f"an element {css}", lambda: self._first_displayed(self.all(css)), timeout)

    def gone(self, css, timeout=20.0):
        wait_for(f"no element {css}", lambda: not self.all(css), timeout)

    def button(self, label, timeout=20.0, exact=True):
        test = f"normalize-space(.)={xpath_text(' '.join(label.split()))}" if exact else f"contains(., {xpath_text(label)})"
        xpath = f"//button[{test}]"
        return wait_for(f"a button {label!r}",
                        lambda: self._first_displayed(self.driver.find_elements(By.XPATH, xpath)), timeout)

    def enabled_button(self, label, timeout=20.0, exact=True):
        wait_for(f"button {label!r} to be enabled", lambda: self.button(label, timeout, exact).is_enabled(), timeout)
        return self.button(label, timeout, exact)

    def click(self, label, timeout=20.0, exact=True):
        self.press(self.enabled_button(label, timeout, exact))

    def press(self, element):
        """Clicks `element` in the middle of the view, clear of the sticky top bar."""
        self.into_view(element)
        element.click()

    def text_of(self, css):
        return text(self.one(css))

    def wait_text(self, css, predicate, what, timeout=20.0):
        def probe():
            for el in self.all(css):
                if predicate(text(el)):
                    return text(el)
            return None
        return wait_for(what, probe, timeout)

    def banner_error(self):
        errors = self.all(".banner-error .banner-text")
        return text(errors[0]) if errors else None

    def rect(self, element):
        return self.js("const r = arguments[0].getBoundingClientRect();"
                       "return {left: r.left, top: r.top, width: r.width, height: r.height};", element)

    def drag(self, start, end, steps=6):
        """A pointer drag between two viewport points (CSS pixels, whole numbers)."""
        builder = ActionBuilder(self.driver)
        pointer = builder.pointer_action
        pointer.move_to_location(int(start[0]), int(start[1]))
        pointer.pointer_down()
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i / steps
            y = start[1] + (end[1] - start[1]) * i / steps
            pointer.move_to_location(int(round(x)), int(round(y)))
        pointer.pointer_up()
        builder.perform()

    def click_at(self, point):
        builder = ActionBuilder(self.driver)
        builder.pointer_action.move_to_location(int(point[0]), int(point[1]))
        builder.pointer_action.click()
        builder.perform()

    def double_click(self, element):
        """Two quick primary clicks in the middle of `element`, as an impatient user gives."""
        self.into_view(element)
        r = self.rect(element)
        builder = ActionBuilder(self.driver)
        builder.pointer_action.move_to_location(int(r["left"] + r["width"] / 2), int(r["top"] + r["height"] / 2))
        builder.pointer_action.click()
        builder.pointer_action.click()
        builder.perform()

    def into_view(self, element):
        self.js("arguments[0].scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});", element)

    def keys(self, element, *keys):
        """Keys typed into `element` (scrolled into view and focused first)."""
        element.send_keys(*keys)

    # Off where the web view draws without the GPU: it then never answers one.
    screenshots = True

    def screenshot(self, path):
        if not self.screenshots:
            return
        try:
            self.driver.save_screenshot(path)
        except Exception:
            pass

    # Records every text an element matching `css` shows from now on, so a
    # step can tell afterwards how a progress label moved between two polls.
    def watch_texts(self, name, css):
        self.js(
            """
            const [name, css] = arguments;
            window.__journey = window.__journey || {};
            const seen = window.__journey[name] = [];
            const note = () => document.querySelectorAll(css).forEach((el) => {
              const t = el.textContent;
              if (seen[seen.length - 1] !== t) seen.push(t);
            });
            new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
            note();
            """, name, css)

    def watched(self, name):
        return self.js("return (window.__journey && window.__journey[arguments[0]]) || [];", name)

    @staticmethod
    def _first_displayed(elements):
        for el in elements:
            if el.is_displayed():
                return el
        return None


def inspector_target(pid):
    """The address on which the driver reaches the application `pid` (the
    driver hands it over in the application's environment)."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"WEBKIT_INSPECTOR_SERVER="):
                return entry.split(b"=", 1)[1].decode()
    raise JourneyError(f"the application {pid} has no inspector address")


class AttachedSession(AppSession):
    """A second driver session on the application that `launched` started. A
    driver ends its session when the page's process dies, while the
    application itself runs on; this one is attached to the running
    application. The first driver stays, since the application ends with it."""

    def __init__(self, launched, driver_binary="WebKitWebDriver"):
        self.record_dir = launched.record_dir
        self.launcher = launched
        target = inspector_target(launched.app_pid())
        self._start_driver(Options(), driver_binary, [f"--target={target}"], "driver-attached.log")

    def stop(self):
        super().stop()
        self.launcher.stop()
