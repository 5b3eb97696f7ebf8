#!/usr/bin/python3
"""The whole journey of a new user, in the real window: the built
application with its embedded interface, driven through WebKitWebDriver on a
virtual display, from a generated gameplay capture to three probed montages,
a close while a render runs and a resumed session.

    journey.py --app build/vorlanestudio --capture build/journey/capture.mp4 --out DIR

Run it under a display (ctest wraps it in xvfb-run). Each step prints its
time; a failed step leaves a screenshot and the page's console of that step
in DIR, and the run stops there (every later step builds on the earlier ones).
"""
import argparse
import math
import signal
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from io import BytesIO
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The test runs from the source tree, which its runs leave as they found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_plan as plan  # noqa: E402
import frame_marker  # noqa: E402
import media  # noqa: E402
from PIL import Image  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from session import AppSession, AttachedSession, JourneyError, check, text, wait_for, xpath_text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TIME_TOLERANCE = 0.5  # seconds, for kill times, seeks and landed frames
DURATION_TOLERANCE = 0.1  # seconds, for the montages' lengths
PROFILE_NAME = "journey feed"


class LocalServer:
    """An HTTP server on a loopback port of its own that answers every GET
    with `body` and notes the paths asked for in `hits`: another local
    origin, which the window must never reach."""

    def __init__(self, body, content_type, headers=()):
        hits = self.hits = []

        class Answer(BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class Journey:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.root = tempfile.mkdtemp(prefix="vls-journey-")
        self.home = os.path.join(self.root, "home")
        self.workspace = os.path.join(self.home, "Desktop", "VorlaneStudio")
        self.montage = os.path.join(self.root, "exports", "montage.mp4")
        os.makedirs(os.path.dirname(self.montage))
        os.makedirs(os.path.join(self.root, "tmp"))
        os.makedirs(self.home)
        with open(os.path.splitext(args.capture)[0] + ".json") as f:
            self.name_ink = json.load(f)["name_ink"]
        self.session = None
        self.metrics = {}
        self.step_log_offset = 0
        self.events = []  # as the scan wrote them into project.json
        self.export_clips = []  # the timeline's clips the exports render

    # ----- running -----

    def env(self):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "TMPDIR": os.path.join(self.root, "tmp"),
            "VLS_TEST_OPEN_DIALOG": os.path.abspath(self.args.capture),
            "VLS_TEST_SAVE_DIALOG": self.montage,
            "VLS_WEBVIEW_CONSOLE": "1",
            # A virtual display has no sound card: audio sinks that cannot
            # open a device stall every player, so the players get the
            # discarding sink that paces itself by the clock instead.
            "GST_PLUGIN_FEATURE_RANK": "openalsink:NONE,pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE",
            # A virtual display has only software OpenGL, where the window
            # draws without the GPU; in that mode this web view never answers
            # a driver's screenshot, which every step takes.
            "VLS_HARDWARE_ACCELERATION": "on",
        })
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env.pop(name, None)
        return env

    def open_app(self, record, open_dialog=None, extra_env=None):
        """Starts the window; `open_dialog` is the path its open dialog answers
        (the journey's capture when not given)."""
        env = self.env()
        if open_dialog is not None:
            env["VLS_TEST_OPEN_DIALOG"] = open_dialog
        env.update(extra_env or {})
        self.session = AppSession(os.path.abspath(self.args.app), os.path.join(self.out, record), env)
        self.step_log_offset = 0

    def run(self):
        steps = [
            ("start", self.step_start),
            ("import", self.step_import),
            ("calibrate", self.step_calibrate),
            ("scan", self.step_scan),
            ("review", self.step_review),
            ("export", self.step_export),
            ("safety", self.step_safety),
            ("content-policy", self.step_content_policy),
            ("minimum-size", self.step_minimum_size),
            ("page-crash", self.step_page_crash),
            ("close-and-resume", self.step_close_and_resume),
            ("second-video", self.step_second_video),
            ("missing-temp", self.step_missing_temp),
            ("odd-sized-video", self.step_odd_sized_video),
            ("frame-shown", self.step_frame_shown),
            ("no-home", self.step_no_home),
        ]
        if self.args.steps:
            # For working on some steps alone; those that follow others need them.
            wanted = self.args.steps.split(",")
            steps = [step for step in steps if step[0] in wanted]
        started = time.monotonic()
        failed = None
        passed = 0
        for number, (name, step) in enumerate(steps, 1):
            for attempt in (1, 2):
                t0 = time.monotonic()
                self.mark_step(number, name)
                try:
                    step()
                    passed += 1
                    print(f"PASS {number} {name} ({time.monotonic() - t0:.1f} s)", flush=True)
                    self.save_evidence(number, name, page=False)
                    break
                except Exception as e:  # a failed step stops the journey
                    crashed = self.page_crashed_on_its_own(name)
                    verdict = "RETRY" if crashed and attempt == 1 else "FAIL"
                    print(f"{verdict} {number} {name} ({time.monotonic() - t0:.1f} s): {e}", flush=True)
                    traceback.print_exc()
                    self.save_evidence(number, name, page=True)
                    if verdict == "RETRY":
                        # The software renderer of the virtual display has
                        # been seen to crash the page now and then; the
                        # window then loads it again, which a step that
                        # starts its own window can simply start over.
                        print(f"  the page's web process crashed during {name}; the step starts again once", flush=True)
                        self.metrics.setdefault("steps_retried_after_a_page_crash", []).append(name)
                        continue
                    failed = name
                    break
            if failed is not None:
                break
        self.metrics["journey_seconds"] = round(time.monotonic() - started, 1)
        with open(os.path.join(self.out, "metrics.json"), "w") as f:
            json.dump(self.metrics, f, indent=2)
        print("metrics:", json.dumps(self.metrics), flush=True)
        if self.session:
            self.session.stop()
        leftover = media.processes_naming(self.root)
        for pid, _line in leftover:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if failed is None:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print(f"the run's files are kept in {self.root}", flush=True)
        print(f"journey: {passed} of {len(steps)} steps passed" + ("" if failed is None else f", failed at {failed}"), flush=True)
        return 0 if failed is None else 1

    def calibrate_in_a_new_window(self, record, video, size, what):
        """Closes the window of the steps before, opens `video` (whose chips
        begin with `size`) in a new one and goes on to Calibrate."""
        if self.session is not None:
            self.session.close_window()
            self.session.exit_status(timeout=15)
            self.session.stop()
            self.session = None
        self.open_app(record, open_dialog=video)
        s = self.session
        s.click("Open gameplay video")
        s.wait_text(".chip-key", lambda t: t.startswith(size), f"{what}'s chips", 20)
        s.click("Prepare for editing")
        self.wait_title("Calibrate", timeout=120)
        return s

    # Steps that start a window of their own, so a second attempt begins
    # from nothing; the other steps go on from what the ones before left.
    STARTS_ITS_OWN_WINDOW = ("odd-sized-video", "frame-shown")

    def page_crashed_on_its_own(self, name):
        """True when the page's web process crashed during step `name`, which
        neither kills it itself nor needs what earlier steps left."""
        if name not in self.STARTS_ITS_OWN_WINDOW or not self.session:
            return False
        return "the interface's web process crashed" in self.session.log_since(self.step_log_offset)

    def mark_step(self, number, name):
        """Starts the step's slice of the application's output (the page's
        console among it) with a line of the page's own console."""
        if not self.session:
            return
        self.step_log_offset = self.session.log_size()
        try:
            self.session.js("console.log(arguments[0]);", f"journey step {number}: {name}")
        except Exception:
            pass

    def save_evidence(self, number, name, page):
        """The window as the step left it and the page's console during the
        step; for a failed step also the page itself."""
        if not self.session:
            return
        base = os.path.join(self.out, f"{number:02d}-{name}")
        self.session.screenshot(base + ".png")
        console = self.session.log_since(self.step_log_offset)
        with open(base + "-console.txt", "w") as f:
            f.write(console)
        reloaded = console.count("the player stood still") + console.count("the player jumped to its end")
        if reloaded:
            self.metrics.setdefault("frozen_players_reloaded", {})[name] = reloaded
        if page:
            try:
                with open(base + "-page.html", "w") as f:
                    f.write(self.session.driver.page_source)
            except Exception:
                pass

    # ----- shared look-ups -----

    def no_error(self, where):
        error = self.session.banner_error()
        check(error is None, f"{where}: the error banner shows {error!r}")

    def title(self):
        return self.session.text_of(".card-title")

    def wait_title(self, start, timeout=20.0):
        return self.session.wait_text(".card-title", lambda t: t.startswith(start), f"the screen {start!r}",
                                      timeout)

    def readout(self, title):
        for block in self.session.all(".readout"):
            if text(block.find_element("css selector", ".readout-title")) == title:
                values = [text(v) for v in block.find_elements("css selector", ".readout-value")]
                return None if values[0] == "\u2014" else tuple(int(v) for v in values)
        return None

    def project_file(self):
        with open(os.path.join(self.workspace, "project.json")) as f:
            return json.load(f)

    def video_state(self, css):
        # As JSON text: a duration that is not yet known (NaN) or unbounded
        # (Infinity) is a number the driver cannot hand back; JSON makes it null.
        state = self.session.js(
            "const v = document.querySelector(arguments[0]); if (!v) return null;"
            "return JSON.stringify({t: v.currentTime, paused: v.paused, ended: v.ended, ready: v.readyState,"
            " seeking: v.seeking, w: v.videoWidth, h: v.videoHeight, d: v.duration, error: v.error && v.error.code});",
            css)
        return json.loads(state) if state else None

    def focused(self):
        """The focused element as the page sees it: its tag, its text and
        whether it is the body (where focus falls when it rests on nothing)."""
        return self.session.js(
            "const a = document.activeElement;"
            "return {body: !a || a === document.body, tag: a ? a.tagName : null,"
            " text: a ? (a.getAttribute('aria-label') || a.textContent || '').trim() : null};")

    def check_focus_on(self, where, label):
        focus = wait_for(f"the focus after {where}", lambda: (lambda f: f if not f["body"] else None)(self.focused()), 5)
        check(focus["text"] == label, f"after {where} the focus is on {focus}, not on {label!r}")

    def shift_tab(self):
        """Shift+Tab as the keyboard gives it, through the driver's key actions."""
        ActionChains(self.session.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()

    def check_shift_tab_stays_in(self, dialog_css, first_label, what):
        """From the dialog's first control, Shift+Tab goes on inside the dialog."""
        s = self.session
        wait_for(f"the {what}'s first control to take focus", lambda: self.focused()["text"] == first_label, 5)
        for press in range(3):
            self.shift_tab()
            time.sleep(0.2)
            inside = s.js("const d = document.querySelector(arguments[0]);"
                          "return !!d && d.contains(document.activeElement) && document.activeElement !== d;",
                          dialog_css)
            check(inside, f"Shift+Tab {press + 1} from the {what}'s first control went to {self.focused()}")

    def pointer_points(self, element, natural, box, accept):
        """Whole viewport points for a drag over `element` that draws about
        `box` (in the element's own pixels) and whose box, as the page maps
        pointer positions to pixels, passes `accept(x, y, w, h)`."""
        self.session.into_view(element)
        r = self.session.rect(element)
        a, b = self.to_client(element, natural, box)
        sx, sy = natural[0] / r["width"], natural[1] / r["height"]

        def pixel(v, scale, limit):
            return math.floor(min(max(v * scale, 0), limit) + 0.5)

        near = sorted(((dx, dy) for dx in range(-6, 7) for dy in range(-6, 7)), key=lambda d: abs(d[0]) + abs(d[1]))
        for ds in near:
            start = (round(a[0]) + ds[0], round(a[1]) + ds[1])
            for de in near:
                end = (round(b[0]) + de[0], round(b[1]) + de[1])
                x = pixel(start[0] - r["left"], sx, natural[0])
                y = pixel(start[1] - r["top"], sy, natural[1])
                w = pixel(end[0] - r["left"], sx, natural[0]) - x
                h = pixel(end[1] - r["top"], sy, natural[1]) - y
                if accept(x, y, w, h):
                    return start, end
        raise JourneyError(f"no pointer positions near {box} draw an acceptable box over {r}")

    def settled(self, read, timeout=5.0):
        """The value `read` answers once it is set and the same twice running."""
        last = [None]

        def probe():
            value = read()
            stable = value is not None and value == last[0]
            last[0] = value
            return value if stable else None
        return wait_for("the read-out to settle", probe, timeout, 0.15)

    def to_client(self, element, natural, box):
        """A box in an element's own pixels (`natural` size) as two viewport points."""
        r = self.session.rect(element)
        sx, sy = r["width"] / natural[0], r["height"] / natural[1]
        x, y, w, h = box
        return (r["left"] + x * sx, r["top"] + y * sy), (r["left"] + (x + w) * sx, r["top"] + (y + h) * sy)

    def paced_ffmpeg(self):
        """An ffmpeg for the application that is the real one, except that
        while the file `self.paced` exists the scan's decoder reads the video
        at its own pace, as the scan of a long recording takes its time."""
        self.paced = os.path.join(self.root, "paced-scan")
        path = os.path.join(self.root, "tools", "ffmpeg")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"case \" $* \" in *\" -vf fps=\"*crop=*) [ -e '{self.paced}' ] && exec /usr/bin/ffmpeg -re \"$@\" ;; esac\n"
                    "exec /usr/bin/ffmpeg \"$@\"\n")
        os.chmod(path, 0o755)
        return path

    # ----- 1. start -----

    def step_start(self):
        t0 = time.monotonic()
        self.open_app("run-1", extra_env={"FFMPEG_PATH": self.paced_ffmpeg()})
        self.session.one(".topbar .brand", timeout=30)
        first_element = time.monotonic() - t0
        self.session.button("Open gameplay video")
        paint = self.session.js(
            "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
            "return p ? p.startTime : null;")
        self.metrics["launch_to_first_element_s"] = round(first_element, 2)
        self.metrics["first_contentful_paint_ms"] = paint
        print(f"  launch to first element: {first_element:.2f} s; first contentful paint: {paint} ms")
        check(first_element < 30, f"the first element took {first_element:.1f} s")
        d = self.session.driver
        check(d.title == "VorlaneStudio", f"page title {d.title!r}")
        check(d.current_url.startswith("app://localhost/"), f"the window shows {d.current_url}")
        labels = [text(e) for e in self.session.all(".stepper .step-label")]
        check(labels == ["Import", "Calibrate", "Scan", "Review & Export"], f"stepper {labels}")
        active = [text(e) for e in self.session.all(".stepper .step[aria-current='step'] .step-label")]
        check(active == ["Import"], f"active step {active}")
        footer = wait_for("the workspace in the footer", lambda: [e.get_attribute("title") for e in self.session.all(".footer-path")
                                                                  if e.get_attribute("title") == self.workspace], 20)[0]
        check(os.path.isdir(self.workspace), f"prepare_workspace made no folder at {footer}")
        self.no_error("start")

    # ----- 2. import -----

    def step_import(self):
        s = self.session
        s.click("Open gameplay video")
        chip = s.wait_text(".chip-key", lambda t: "x" in t, "the probe's chips")
        check(chip == f"{plan.WIDTH}x{plan.HEIGHT} \u00b7 {int(plan.DURATION)} s \u00b7 {plan.FPS}fps", f"key chip {chip!r}")
        chips = [text(e) for e in s.all(".chips .chip")]
        check("h264" in chips and "audio" in chips, f"chips {chips}")
        shown = s.one(".import-file")
        check(shown.get_attribute("textContent") == os.path.basename(self.args.capture)
              and shown.get_attribute("title") == os.path.abspath(self.args.capture),
              f"the chosen file shows as {shown.get_attribute('textContent')!r} ({shown.get_attribute('title')!r})")
        s.button("Choose a different video")
        # The pick button was disabled while the probe ran: the keyboard goes on at the next control.
        self.check_focus_on("the probe", "Prepare for editing")
        s.watch_texts("proxy", ".progress-label")
        # No key typed into the terminal that started the application may
        # reach a tool, and what a tool starts ends with it: each reads the
        # null device and leads a process group of its own.
        with ToolWatch(s.app_pid()) as tools:
            s.click("Prepare for editing")
            self.wait_title("Calibrate", timeout=180)
        check(tools.seen, "no tool of the proxy was seen running")
        for pid, (stdin, group) in tools.seen.items():
            check(stdin == "/dev/null" and group == pid,
                  f"the tool {pid} reads {stdin} in process group {group}")
        self.check_focus_on("the proxy", "\u25b6")
        labels = s.watched("proxy")
        self.metrics["proxy_progress_labels"] = len(labels)
        percents = [int(t.split("%")[0]) for t in labels if "%" in t]
        check(len(set(percents)) >= 3, f"the proxy's progress did not move: {labels}")
        check(percents == sorted(percents), f"the proxy's progress went back: {percents}")
        check(any(0 < p < 100 for p in percents), f"no progress between 0 and 100 %: {percents}")
        check(any(t.endswith("- libx264") or " - " in t for t in labels), f"no encoder in the label: {labels}")
        proxy = os.path.join(self.workspace, "_proxy.mp4")
        info = media.probe(proxy)
        check((info["width"], info["height"]) == (plan.WIDTH, plan.HEIGHT), f"proxy {info}")
        self.metrics["proxy_bytes"] = os.path.getsize(proxy)
        self.no_error("import")

    # ----- 3. calibrate -----

    def step_calibrate(self):
        s = self.session
        video_css = ".picker video"
        wait_for("the proxy's metadata", lambda: (self.video_state(video_css) or {}).get("w"), 20)

        # Playback runs on past 5 s without stalling.
        s.press(s.one(".transport-play"))
        started = time.monotonic()
        last_t, last_advance = -1.0, time.monotonic()
        while True:
            state = self.video_state(video_css)
            if state["t"] > last_t + 0.01:
                last_t, last_advance = state["t"], time.monotonic()
            if state["t"] > 5.5:
                break
            # A loaded machine may hold a frame for a while; a player cut off
            # from its data never moves again.
            check(time.monotonic() - last_advance < 6.0,
                  f"playback stalled at {state['t']:.2f} s: {state}")
            check(time.monotonic() - started < 30, f"playback too slow: {state}")
            time.sleep(0.2)
        self.metrics["played_past_5s_in_s"] = round(time.monotonic() - started, 1)
        s.press(s.one(".transport-play"))
        wait_for("the player to pause", lambda: self.video_state(video_css)["paused"], 5)
        check(text(s.one(".transport-play")) == "\u25b6", "the play button after the pause")

        seek = s.one("input.transport-seek")
        s.into_view(seek)
        r = s.rect(seek)

        def seek_to(second, lowest, highest, when):
            """Clicks the seek slider at `second`; the player must land where the
            slider went and then show that moment's frame. Answers the figures."""
            s.click_at((r["left"] + r["width"] * second / plan.DURATION, r["top"] + r["height"] / 2))
            target = float(seek.get_attribute("value"))
            check(lowest < target < highest, f"{when}the seek slider went to {target}")
            wait_for(f"{when}the seek to finish", lambda: (lambda v: not v["seeking"] and v["ready"] >= 2)(
                self.video_state(video_css)), 15)
            landed = self.video_state(video_css)["t"]
            check(abs(landed - target) <= TIME_TOLERANCE, f"{when}asked for {target:.2f} s, the player is at {landed:.2f} s")
            # A loaded machine may paint the new frame a while after the seek has
            # finished: wait for it, and name the frame last seen if it never comes.
            seen = []

            def frame_at_target():
                seen.append(media.marker_second(s.driver.get_screenshot_as_png(), s.rect(s.one(video_css))))
                return seen[-1] is not None and abs(seen[-1] - target) <= TIME_TOLERANCE

            try:
                wait_for(f"{when}the frame at the seek target", frame_at_target, 10)
            except JourneyError:
                last = next((t for t in reversed(seen) if t is not None), None)
                raise JourneyError(f"{when}asked for {target:.2f} s, the frame shows "
                                   + (f"{last:.2f} s" if last is not None else "no marker"))
            return {"target": target, "landed": landed, "frame_shows": round(seen[-1], 2)}

        # A seek near the end lands where asked and shows that moment's frame.
        self.metrics["seek"] = seek_to(24.0, 22.5, plan.DURATION - 0.5, "")

        # Played to its end, the player still seeks: the slider lands, the
        # picture follows, and the time it reports is the frame it shows.
        s.press(s.one(".transport-play"))
        wait_for("the player to play to its end", lambda: (lambda v: v["paused"] and v["t"] > plan.DURATION - 0.5)(
            self.video_state(video_css)), 20)
        time.sleep(1.0)
        self.metrics["seek_after_end"] = seek_to(23.2, 22.6, 24.5, "after the end, ")

        # A feed area with an odd width and height, drawn with the pointer.
        canvas = s.one("[data-testid='area-canvas']")
        start, end = self.pointer_points(s.one(video_css), (plan.WIDTH, plan.HEIGHT), plan.feed_area(),
                                         lambda x, y, w, h: w % 2 == 1 and h % 2 == 1)
        s.drag(start, end)
        area = self.settled(lambda: self.readout("Scan area (proxy px)"))
        check(area is not None, "no area after the drag")
        check(area[2] % 2 == 1 and area[3] % 2 == 1, f"could not draw an area with odd sides: {area}")
        for slot in (0, 1):
            nx, ny, nw, nh = plan.name_box(self.name_ink, slot)
            check(area[0] <= nx and area[1] <= ny and area[0] + area[2] >= nx + nw and area[1] + area[3] >= ny + nh,
                  f"the area {area} misses the name in row {slot}")

        # The strip is exactly the area, taken from the paused frame, at the
        # moment the picture shows.
        # (The drawn area dims the picture, so the frame's marker is read
        # before it: the seek after the end left that frame on screen.)
        at = self.video_state(video_css)["t"]
        shows = self.metrics["seek_after_end"]["frame_shows"]
        check(abs(shows - at) <= TIME_TOLERANCE, f"the capture is taken at {at:.2f} s of a frame that shows {shows} s")
        s.click("Capture this frame", exact=False)
        strip = s.one("img.strip-img")
        natural = wait_for("the strip image", lambda: s.js(
            "const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;",
            strip), 15)
        check(tuple(natural) == area[2:], f"the strip is {natural[0]}x{natural[1]} for an area of {area[2]}x{area[3]}")
        reference = os.path.join(self.root, "reference-strip.png")
        media.exact_crop(os.path.join(self.workspace, "_proxy.mp4"), at, area, reference)
        difference = media.mean_difference(os.path.join(self.workspace, "_scancrop.png"), reference)
        self.metrics["strip_mean_difference"] = round(difference, 3)
        check(difference < 2.0, f"the strip differs from the frame's own pixels by {difference:.2f} on average")

        # The name box around the player's name in the row shown at that moment.
        row = 1  # the player's last kill, 22.5 s to the end, is in row 1
        nx, ny, nw, nh = plan.name_box(self.name_ink, row)
        name_in_strip = (nx - area[0], ny - area[1], nw, nh)
        # As a hand draws it, the box starts an odd number of pixels into the
        # strip, between the positions of the detector's grid.
        start, end = self.pointer_points(s.one("img.strip-img"), area[2:], name_in_strip,
                                         lambda x, y, w, h: x % 2 == 1 and y % 2 == 1)
        s.drag(start, end)
        template = self.settled(lambda: self.readout("Name template (proxy px)"))
        check(all(abs(got - want) <= 3 for got, want in zip(template, (nx, ny, nw, nh))),
              f"the name box {template} is not around the name at {(nx, ny, nw, nh)}")
        s.click("Use this name")
        s.button("\u2713 Update name box", timeout=15)
        thumb = s.one("img.thumb-img")
        thumb_size = wait_for("the template thumbnail", lambda: s.js(
            "const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;",
            thumb), 10)
        check(tuple(thumb_size) == template[2:], f"the template is {thumb_size} for a name box of {template[2:]}")
        self.metrics["area"], self.metrics["template"], self.metrics["capture_at"] = area, template, at

        # Every detector setting stays at its default: edge matching, the
        # fingerprint tracker and the default candidate floor.
        check(s.button("Edge / outline \u2726").get_attribute("aria-pressed") == "true",
              "edge matching is not the default")
        check(s.one(".check-row input[type='checkbox']").is_selected(), "the fingerprint is not on by default")
        self.wait_field_value("Candidate floor", "0.400")

        # Save the calibration as a profile, disturb it, load it again.
        s.one(".profile-input").send_keys(PROFILE_NAME)
        s.click("Save")
        entry = wait_for("the saved profile", lambda: [e for e in s.all(".profile-entry")
                                                       if text(e.find_element("css selector", ".profile-name")) == PROFILE_NAME], 10)[0]
        meta = text(entry.find_element("css selector", ".profile-meta"))
        check(meta == "4fps \u00b7 0.40", f"profile entry reads {meta!r}")
        s.click("\u2190 Feed area")
        canvas = s.one("[data-testid='area-canvas']")
        s.into_view(canvas)
        r = s.rect(canvas)
        s.click_at((r["left"] + 20, r["top"] + r["height"] - 20))  # a click clears the area
        wait_for("the area to clear", lambda: self.readout("Scan area (proxy px)") is None, 5)
        s.click("Standard")
        s.press(s.one(".check-row input[type='checkbox']"))
        s.keys(s.one(".options-group input.slider"), Keys.END)
        self.wait_field_value("Candidate floor", "0.750")
        s.press(entry)
        wait_for("the profile's area", lambda: self.readout("Scan area (proxy px)") == area, 5)
        self.wait_field_value("Candidate floor", "0.400")
        edge = s.button("Edge / outline \u2726")
        check(edge.get_attribute("aria-pressed") == "true", "the profile did not bring back the matching mode")
        check(s.one(".check-row input[type='checkbox']").is_selected(), "the profile did not turn the fingerprint on")
        s.one("img.thumb-img")

        # The change-video dialog keeps the keyboard, also Shift+Tab.
        s.click("Change video\u2026")
        s.one(".dialog")
        self.check_shift_tab_stays_in(".dialog", "Cancel", "change-video dialog")
        s.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        s.gone(".dialog", 5)
        check(self.title().startswith("Calibrate"), "closing the change-video dialog left Calibrate")
        self.no_error("calibrate")

    def wait_field_value(self, name, value):
        def probe():
            for field in self.session.all(".field"):
                names = field.find_elements("css selector", ".field-name")
                if names and text(names[0]) == name:
                    return text(field.find_element("css selector", ".field-value")) == value
            return False
        wait_for(f"{name} to read {value}", probe, 5)

    # ----- 4. scan -----

    def step_scan(self):
        s = self.session
        s.click("Scan for kills  \u2192")
        self.wait_title("Scanning for kills", 10)
        s.click("Cancel")
        self.wait_title("Calibrate", 10)
        self.no_error("cancelled scan")
        wait_for("the cancelled scan's tools to end", lambda: not tool_children(s.app_pid()), 10)
        review = [e for e in s.all(".stepper .step") if "Review" in text(e)][0]
        check(review.get_attribute("aria-disabled") == "true", "a cancelled scan unlocked Review")

        s.watch_texts("frames", ".scan-count")
        s.watch_texts("scan-percent", ".progress-label")
        started = time.monotonic()
        s.click("Scan for kills  \u2192")
        self.wait_title("Found", 120)
        self.metrics["scan_s"] = round(time.monotonic() - started, 1)
        frames = [int("".join(c for c in t if c.isdigit()) or 0) for t in s.watched("frames")]
        check(len(set(frames)) >= 3 and frames == sorted(frames), f"the scan's frame count did not move: {frames}")
        self.no_error("scan")

        events = self.project_file()["events"]
        self.metrics["events"] = [(round(e["t"], 2), round(e["confidence"], 4)) for e in events]
        for kill in plan.player_kill_times():
            near = [e for e in events if abs(e["t"] - kill) <= TIME_TOLERANCE]
            check(len(near) == 1, f"the kill at {kill} s was found {len(near)} times: {self.metrics['events']}")
        # A line also holds its victim's name, and other players' lines may
        # reach the floor; still, one line is at most one event.
        for line in plan.other_line_times():
            near = [e for e in events if abs(e["t"] - line) <= TIME_TOLERANCE]
            check(len(near) <= 1, f"the line at {line} s gave {len(near)} events: {self.metrics['events']}")
        player = [e for e in events if self.is_player_kill(e)]
        others = [e for e in events if not self.is_player_kill(e)]
        for e in others:
            check(any(abs(e["t"] - t) <= TIME_TOLERANCE for t in plan.other_line_times()),
                  f"an event at {e['t']} s matches no line of the feed")
        weakest = min(e["confidence"] for e in player)
        strongest_other = max((e["confidence"] for e in others), default=0.0)
        check(strongest_other < weakest,
              f"another name's line scores {strongest_other} against the player's weakest {weakest}")
        self.events = events

    @staticmethod
    def is_player_kill(event):
        return any(abs(event["t"] - t) <= TIME_TOLERANCE for t in plan.player_kill_times())

    # ----- 5. review -----

    def shown_rows(self):
        return [(text(r.find_element("css selector", ".event-time")), r) for r in self.session.all(".event-row")]

    def choose_sensitivity(self):
        """Raises the sensitivity step by step until only the player's kills show."""
        s = self.session
        player = len(plan.player_kill_times())
        slider = s.one("input[aria-label='Match sensitivity']")
        s.keys(slider, Keys.HOME)
        presses = 0
        while len(self.shown_rows()) > player:
            check(presses < 200, "no sensitivity shows only the player's kills")
            s.keys(slider, Keys.ARROW_RIGHT)
            presses += 1
        return float(s.one("input[aria-label='Match sensitivity']").get_attribute("value"))

    def step_review(self):
        s = self.session
        total = len(self.events)
        player_times = plan.player_kill_times()
        title = self.title()
        check(title == f"Found {total} kills", f"title {title!r}")

        chosen = self.choose_sensitivity()
        rows = self.shown_rows()
        check([t for t, _ in rows] == [f"0:{int(t):02d}" for t in player_times],
              f"rows at sensitivity {chosen}: {[t for t, _ in rows]}")
        if total > len(player_times):
            check(self.title() == f"Found {len(player_times)} kills of {total}", f"title {self.title()!r}")
        slider = s.one("input[aria-label='Match sensitivity']")
        s.keys(slider, Keys.END)
        top = float(slider.get_attribute("value"))
        above = sum(1 for e in self.events if e["confidence"] >= top)
        check(above < total, f"the highest sensitivity {top} still shows every kill")
        wait_for(f"only the kills at or above {top}", lambda: len(self.shown_rows()) == above, 5)
        help_text = [text(e) for e in s.all(".help") if "shown." in text(e)][0]
        check(help_text.endswith(f"{above} of {total} shown."), f"help {help_text!r}")
        check(self.title() == f"Found {above} kills of {total}", f"title at the highest sensitivity {self.title()!r}")
        self.choose_sensitivity()
        self.metrics["sensitivity"] = chosen

        # The preview of the last kill plays and loops, also at the video's end.
        rows = self.shown_rows()
        s.press(rows[-1][1])
        head = text(s.one(".preview-head"))
        clips_before = self.clip_times()
        self.check_shift_tab_stays_in(".preview-box", "Close preview", "kill preview")
        check(self.clip_times() == clips_before, "keys in the preview changed the timeline behind it")
        check(head.startswith(f"Kill #{len(rows)} \u00b7 0:{int(player_times[-1]):02d} \u00b7"), f"preview head {head!r}")
        loops, last, started = 0, None, time.monotonic()
        first_seen = None
        while loops < 2:
            v = self.video_state(".preview-box video")
            if v and v["ready"] >= 2 and first_seen is None and v["t"] > 0:
                first_seen = v["t"]
            if last is not None and v and v["t"] < last - 2.0:
                loops += 1
            last = v["t"] if v else last
            check(time.monotonic() - started < 40, f"the preview looped {loops} times in 40 s: {v}")
            time.sleep(0.2)
        time.sleep(1.0)
        v = self.video_state(".preview-box video")
        check(not v["paused"], f"the preview stopped after its loops: {v}")
        start = max(0.0, player_times[-1] - 4)
        check(start - TIME_TOLERANCE <= v["t"] <= plan.DURATION, f"the preview plays at {v['t']:.2f} s")
        self.metrics["preview_two_loops_s"] = round(time.monotonic() - started, 1)
        s.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        s.gone(".preview-box", 5)

        # The timeline: the recipe's clips, then a nudge, a reset and a removal.
        self.wait_timeline_player()
        clips = self.expected_clips()
        head = text(s.one("[data-testid='timeline-head']"))
        check(head.startswith(f"{len(clips)} clips \u00b7 "), f"timeline head {head!r}")
        check(self.clip_times() == [self.clock_span(a, b) for a, b in clips], f"clips {self.clip_times()}")
        s.press(self.clip_button(1, "Trim clip start later"))
        nudged = [clips[0], (clips[1][0] + 0.5, clips[1][1])]
        wait_for("the nudged clip", lambda: self.clip_times() == [self.clock_span(a, b) for a, b in nudged], 5)
        s.press(self.clip_button(1, "Reset to detected bounds"))
        wait_for("the reset clip", lambda: self.clip_times() == [self.clock_span(a, b) for a, b in clips], 5)
        s.press(self.clip_button(0, "Remove clip"))
        wait_for("the removal", lambda: self.clip_times() == [self.clock_span(*clips[1])], 5)
        head = text(s.one("[data-testid='timeline-head']"))
        check(head.startswith("1 clip \u00b7 "), f"timeline head after the removal {head!r}")

        # Coming back to Review builds the list afresh from the recipe.
        s.click("Re-calibrate")
        self.wait_title("Calibrate")
        s.press([e for e in s.all(".stepper .step") if "Review" in text(e)][0])
        self.wait_title("Found")
        self.choose_sensitivity()
        wait_for("the rebuilt timeline", lambda: self.clip_times() == [self.clock_span(a, b) for a, b in clips], 5)
        self.wait_timeline_player()
        # The export renders the edited list: the last clip starts later.
        s.press(self.clip_button(1, "Trim clip start later"))
        self.export_clips = [clips[0], (clips[1][0] + 0.5, clips[1][1])]
        wait_for("the kept nudge",
                 lambda: self.clip_times() == [self.clock_span(a, b) for a, b in self.export_clips], 5)
        self.no_error("review")

    def wait_timeline_player(self):
        """Waits until the timeline's player knows its frame size: until then
        it is drawn small, and its growth moves the clip buttons under the pointer."""
        wait_for("the timeline player's frame size",
                 lambda: (self.video_state("[data-testid='timeline-player']") or {}).get("w"), 20)
        time.sleep(0.3)  # one layout pass after the size change

    def expected_clips(self):
        """The recipe's clips for the player's kills with the default rules:
        a window of 6 s before and 3 s after each kill inside the video,
        windows less than 4 s apart merged (the journey's kills need no more)."""
        windows = sorted((max(0.0, e["t"] - 6), min(plan.DURATION, e["t"] + 3))
                         for e in self.events if self.is_player_kill(e))
        merged = [list(windows[0])]
        for a, b in windows[1:]:
            if a - merged[-1][1] < 4:
                merged[-1][1] = max(merged[-1][1], b)
            else:
                merged.append([a, b])
        return [tuple(m) for m in merged]

    @staticmethod
    def clock_span(a, b):
        return f"{int(a) // 60}:{int(a) % 60:02d}\u2013{int(b) // 60}:{int(b) % 60:02d}"

    def clip_times(self):
        return [text(r.find_elements("css selector", ".mono")[1]) for r in self.session.all("[data-testid='clip-row']")]

    def clip_button(self, index, title):
        return self.session.all("[data-testid='clip-row']")[index].find_element("css selector", f"[title='{title}']")

    # ----- 6. export -----

    def pill(self, label):
        return self.session.button(label)

    def export(self, expect_size, expect_duration, label, double_click=False):
        s = self.session
        if os.path.exists(self.montage):
            os.remove(self.montage)
        started = time.monotonic()
        if double_click:
            # The second click lands while the save dialog or the render is
            # under way: it must start nothing (a second render in the same
            # work folder would be refused and show in the banner).
            s.double_click(s.enabled_button("Export montage"))
        else:
            s.click("Export montage")
        wait_for(f"the {label} export", lambda: s.banner_error() or any(
            text(e) == "Montage exported" for e in s.all(".card-title")), 240)
        self.no_error(f"{label} export")
        self.check_focus_on(f"the {label} export", "Reveal file")
        self.metrics.setdefault("exports_s", {})[label] = round(time.monotonic() - started, 1)
        shown = [text(e) for e in s.driver.find_elements("xpath", f"//*[@title={xpath_text(self.montage)}]")]
        check(shown == [self.montage], f"the success view shows {shown!r} for {self.montage}")
        info = media.probe(self.montage)
        self.metrics.setdefault("montages", {})[label] = info
        check(info["vcodec"] == "h264" and info["acodec"] == "aac", f"{label}: codecs {info}")
        check((info["width"], info["height"]) == expect_size, f"{label}: frame {info}")
        check(abs(info["duration"] - expect_duration) <= DURATION_TOLERANCE,
              f"{label}: {info['duration']:.3f} s for clips of {expect_duration:.3f} s")
        s.click("\u2190 Adjust & re-export")
        self.wait_title("Found")

    def step_export(self):
        s = self.session
        total = sum(b - a for a, b in self.export_clips)
        # Every output choice as a new project has it.
        check(self.pill("Landscape 16:9 (YouTube)").get_attribute("aria-pressed") == "true", "default format")
        check(self.pill("None (hard cut)").get_attribute("aria-pressed") == "true", "default transition")
        self.export((1920, 1080), total, "defaults: landscape, no transition", double_click=True)
        s.click("Vertical 9:16 (Shorts)")
        s.click("Fade")
        self.export((1080, 1920), total, "vertical with fade")
        s.click("Landscape 16:9 (YouTube)")
        s.click("Crossfade")
        fade = float(self.project_file()["transitionDur"])
        self.export((1920, 1080), total - fade * (len(self.export_clips) - 1), "landscape with crossfade")

    # ----- 7. safety -----

    def step_safety(self):
        s = self.session
        with LocalServer(b"<html><body><h1>elsewhere</h1></body></html>", "text/html") as elsewhere:
            url = f"{elsewhere.origin}/elsewhere.html"
            s.js("window.location.href = arguments[0];", url)
            s.js("const a = document.createElement('a'); a.href = arguments[0]; a.textContent = 'away';"
                 "document.body.appendChild(a); a.click(); a.remove();", url + "?link")
            time.sleep(2.0)
            self.check_interface_in_place("a navigation")
            check(not elsewhere.hits, f"the web view fetched {elsewhere.hits} from another address")

        self.drop_file(self.args.capture)
        time.sleep(2.0)
        self.check_interface_in_place("a dropped file")

    def check_interface_in_place(self, after):
        s = self.session
        url = s.driver.current_url
        check(url.startswith("app://localhost/"), f"after {after} the window shows {url}")
        check(s.all(".stepper") and self.title().startswith("Found"), f"after {after} the interface is gone")
        check(len(self.clip_times()) == len(self.export_clips), f"after {after} the timeline lost its clips")

    def drop_file(self, path):
        """Drags `path` from another window onto the web view and drops it there,
        with the real pointer of the display."""
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drop_source.py"), os.path.abspath(path),
                                   "1300", "100"], stdout=subprocess.PIPE, text=True)
        try:
            check(source.stdout.readline().strip() == "ready", "the drop source did not come up")
            time.sleep(0.3)
            subprocess.run(["xdotool", "mousemove", "1380", "150", "mousedown", "1",
                            "sleep", "0.2", "mousemove", "1360", "160", "sleep", "0.2",
                            "mousemove", "900", "300", "sleep", "0.2", "mousemove", "550", "400", "sleep", "0.3",
                            "mousemove", "560", "410", "sleep", "0.3", "mouseup", "1"], check=True, timeout=20)
            words = []
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and "end" not in words:
                line = source.stdout.readline()
                if not line:
                    break
                words.append(line.strip())
            self.metrics["drop_source_said"] = words
            check("end" in words, f"the drag never ended: {words}")
        finally:
            source.terminate()
            source.wait(timeout=10)

    # ----- the page's content-security policy, seen in the real window -----

    def step_content_policy(self):
        s = self.session
        with LocalServer(b"window.__journeyForeignScriptRan = true;", "text/javascript",
                         [("Access-Control-Allow-Origin", "*")]) as other:
            origin = other.origin
            # A script from another local origin, an inline script, and
            # fetches to that origin and to the window's own stream server
            # (admitted for video only).
            verdict = s.driver.execute_async_script(
                """
                const [origin, done] = arguments;
                const seen = [];
                document.addEventListener('securitypolicyviolation',
                  (e) => seen.push(e.effectiveDirective || e.violatedDirective));
                const script = document.createElement('script');
                const loaded = new Promise((resolve) => {
                  script.onload = () => resolve('loaded');
                  script.onerror = () => resolve('refused');
                });
                script.src = origin + '/foreign.js';
                document.head.appendChild(script);
                const inline = document.createElement('script');
                inline.textContent = 'window.__journeyInlineScriptRan = true;';
                document.head.appendChild(inline);
                const attempt = (url) => fetch(url).then((r) => 'answered ' + r.status, () => 'refused');
                const streamUrl = window.__VLS_BRIDGE__.convertFileSrc('/nothing.mp4', 'stream');
                Promise.all([loaded, attempt(origin + '/data.json'), attempt(streamUrl)]).then(([s, f, st]) =>
                  setTimeout(() => done({script: s, fetch: f, stream: st, streamUrl,
                                         ran: window.__journeyForeignScriptRan === true,
                                         inline: window.__journeyInlineScriptRan === true, seen}), 300));
                """, origin)
        hits = other.hits
        self.metrics["content_policy"] = verdict
        check(verdict["streamUrl"].startswith("http://127.0.0.1:"), f"the stream base is {verdict['streamUrl']}")
        check(verdict["script"] == "refused" and not verdict["ran"], f"a script from {origin} ran: {verdict}")
        check(not verdict["inline"], f"an inline script ran: {verdict}")
        check(verdict["fetch"] == "refused", f"a fetch to {origin} went through: {verdict}")
        check(verdict["stream"] == "refused", f"a fetch to the stream server went through: {verdict}")
        check(not hits, f"the page reached {origin}: {hits}")
        # The refusals are the policy's, not a failed connection's.
        check(any(d.startswith("script-src") for d in verdict["seen"]), f"no script-src violation: {verdict['seen']}")
        check("connect-src" in verdict["seen"], f"no connect-src violation: {verdict['seen']}")
        self.check_interface_in_place("the refused loads")
        self.no_error("content policy")

    # ----- the window keeps its minimum size -----

    def step_minimum_size(self):
        s = self.session
        before = s.driver.get_window_size()
        inner = lambda: s.js("return [window.innerWidth, window.innerHeight];")
        try:
            s.driver.set_window_size(600, 400)
            time.sleep(1.0)
            size = s.driver.get_window_size()
            self.metrics["window_after_shrink"] = {"window": size, "page": inner()}
            check(size["width"] >= 900 and size["height"] >= 640, f"the window shrank to {size}")
            # Resized by another program, as a window manager passes on a drag.
            window_id = wait_for("the window's X id", lambda: subprocess.run(
                ["xdotool", "search", "--pid", str(s.app_pid()), "--name", "VorlaneStudio"],
                capture_output=True, text=True).stdout.split(), 5)[0]
            subprocess.run(["xdotool", "windowsize", window_id, "500", "300"], check=True, timeout=10)
            time.sleep(1.0)
            width, height = inner()
            self.metrics["page_after_outside_shrink"] = [width, height]
            check(width >= 900 and height >= 640, f"the page is {width}x{height} after a resize to 500x300")
        finally:
            s.driver.set_window_size(before["width"], before["height"])
            time.sleep(0.5)
        self.check_interface_in_place("the resizes")

    # ----- the page's process dies and the interface comes back -----

    def web_processes(self, app_pid):
        return [pid for pid, line in media.processes_naming("WebKitWebProcess") if parent_of(pid) == app_pid]

    def step_page_crash(self):
        """The page's process dies during a scan: the window loads the
        interface again, which offers the saved project; the dead page's
        scan ends with it, and a new scan's count is its own."""
        s = self.session
        saved = self.project_file()
        app_pid = s.app_pid()
        s.click("Re-calibrate")
        self.wait_title("Calibrate")
        open(self.paced, "w").close()
        s.click("Scan for kills  \u2192")
        self.wait_title("Scanning for kills", 10)
        wait_for("the paced scan to count frames", lambda: int("".join(
            c for c in s.text_of(".scan-count") if c.isdigit()) or 0) > 0, 30)
        scan_tools = [pid for pid, _stdin, _group in tool_children(app_pid)]
        check(scan_tools, "the scan runs no tool")
        pages = self.web_processes(app_pid)
        check(pages, "the window runs no web process")
        offset = s.log_size()
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        logged = "the interface's web process crashed; reloading the interface"
        wait_for("the window to say why the page went", lambda: logged in s.log_since(offset), 15)
        # The paced scan had some 20 s to go: it ends with its page.
        wait_for("the dead page's scan to end", lambda: not [p for p in scan_tools if os.path.exists(f"/proc/{p}")], 8)
        scan_ended = time.monotonic() - killed
        os.remove(self.paced)
        fresh = wait_for("a new web process", lambda: [p for p in self.web_processes(app_pid) if p not in pages], 15)
        # The driver has ended its session with the page's process; the
        # window runs on, and a new session is attached to it.
        self.session = s = AttachedSession(s)
        check(s.app_pid() == app_pid, "the application was started again")
        banner = s.wait_text(".banner-resume .banner-text", lambda t: t.startswith("Resume"),
                             "the interface with its resume offer", 30)
        check(banner == f"Resume last session \u2014 {len(saved['events'])} kills detected.", f"resume banner {banner!r}")
        check(s.driver.current_url.startswith("app://localhost/"), f"the window shows {s.driver.current_url}")
        answer = s.driver.execute_async_script(
            "const [path, done] = arguments;"
            "window.__VLS_BRIDGE__.invoke('path_exists', {path}).then((v) => done({ok: v}), (e) => done({err: String(e)}));",
            self.workspace)
        check(answer == {"ok": True}, f"path_exists after the reload answered {answer}")
        s.click("Resume \u2192")
        self.wait_title("Found")

        # Scanned again, the count is the new scan's alone, and no tool of
        # the old one runs beside it.
        s.click("Re-calibrate")
        self.wait_title("Calibrate")
        s.watch_texts("frames-after-crash", ".scan-count")
        with ToolWatch(app_pid) as tools:
            s.click("Scan for kills  \u2192")
            self.wait_title("Found", 120)
        frames = [int("".join(c for c in t if c.isdigit()) or 0) for t in s.watched("frames-after-crash")]
        check(frames == sorted(frames), f"the new scan's count went back: {frames}")
        check(tools.seen and not set(tools.seen) & set(scan_tools),
              f"the dead page's tools {scan_tools} ran beside the new scan's {sorted(tools.seen)}")
        errors = [line for line in s.log_since(offset).splitlines() if "TypeError" in line]
        check(not errors, f"the reloaded page heard what was meant for the dead one: {errors[:3]}")
        self.metrics["page_crash"] = {"killed": pages, "new": fresh, "scan_tools": scan_tools,
                                      "old_scan_ended_after_s": round(scan_ended, 2), "frames_after": frames}
        check(len(self.project_file()["events"]) == len(saved["events"]), "the new scan found other kills")
        self.no_error("page crash")

    # ----- 8. close while rendering, then resume -----

    def step_close_and_resume(self):
        s = self.session
        saved = self.project_file()
        s.click("Export montage")
        s.button("Rendering\u2026", timeout=10)
        s.wait_text(".progress-label", lambda t: t.startswith("Rendering clip"), "the render's progress", 10)
        tools = wait_for("the render's ffmpeg", lambda: [p for p in media.processes_naming(self.root)
                                                        if "ffmpeg" in p[1].split(" ")[0]], 20)
        self.metrics["ffmpeg_while_rendering"] = len(tools)
        folder, temp_prefix = os.path.dirname(self.montage), "." + os.path.basename(self.montage) + ".tmp-"

        def montage_temporaries():
            return [n for n in os.listdir(folder) if n.startswith(temp_prefix)]
        check(montage_temporaries(), "no temporary of the montage while it renders")
        app_pid = s.app_pid()
        s.close_window()
        code = s.exit_status(timeout=15)
        s.stop()
        self.session = None
        check(code == 0, f"closing while rendering ended the application with {code}")
        check(not os.path.exists(f"/proc/{app_pid}"), "the application is still running")
        deadline = time.monotonic() + 3
        while media.processes_naming(self.root) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = media.processes_naming(self.root)
        check(not left, f"left running after the close: {left}")
        check(not montage_temporaries(), f"left beside the montage after the close: {montage_temporaries()}")

        self.open_app("run-2")
        s = self.session
        banner = s.wait_text(".banner-resume .banner-text", lambda t: t.startswith("Resume"), "the resume offer", 20)
        count = len(saved["events"])
        check(banner == f"Resume last session \u2014 {count} kills detected.", f"resume banner {banner!r}")
        s.click("Resume \u2192")
        self.wait_title("Found")
        active = [text(e) for e in s.all(".stepper .step[aria-current='step'] .step-label")]
        check(active == ["Review & Export"], f"active step after resuming {active}")
        check(self.title() == f"Found {count} kills", f"title after resuming {self.title()!r}")
        check(self.pill("Landscape 16:9 (YouTube)").get_attribute("aria-pressed") == "true", "format after resuming")
        check(self.pill("Crossfade").get_attribute("aria-pressed") == "true", "transition after resuming")
        self.wait_field_value("Transition length", f"{saved['transitionDur']:.2f}s")
        self.wait_field_value("Match sensitivity", f"{saved['threshold']:.3f}")
        self.wait_field_value("Lead-in", f"{saved['rules']['pre']:.1f}s")
        self.no_error("resume")

    # ----- 9. a second video of another size -----

    def make_phone_video(self, path, seconds=6):
        """A 9:16 phone recording: its proxy is 608x1080, the even width
        nearest to its shape."""
        subprocess.run(["ffmpeg", "-v", "error", "-y",
                        "-f", "lavfi", "-i", f"testsrc2=size=1080x1920:rate=30:duration={seconds}",
                        "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-shortest", path], check=True, timeout=120)

    def locked(self, label):
        step = [e for e in self.session.all(".stepper .step") if label in text(e)][0]
        return step.get_attribute("aria-disabled") == "true"

    def in_view_unscrolled(self, element):
        """True when `element` lies wholly in the stage's visible part (between
        the top bar and the footer) with the stage scrolled to its top."""
        r = self.session.rect(element)
        stage = self.session.rect(self.session.one(".stage"))
        scrolled = self.session.js("return document.querySelector('.stage').scrollTop;")
        return scrolled == 0 and r["top"] >= stage["top"] and r["top"] + r["height"] <= stage["top"] + stage["height"]

    def step_second_video(self):
        """A resumed project with kills, then another video of the same game:
        the calibration and the options carry over to it, the old video's
        kills do not."""
        phone = os.path.join(self.root, "videos", "phone clip.mp4")
        os.makedirs(os.path.dirname(phone), exist_ok=True)
        self.make_phone_video(phone)
        saved = self.project_file()
        self.session.close_window()
        self.session.exit_status(timeout=15)
        self.session.stop()
        self.session = None

        self.open_app("run-3", open_dialog=phone)
        s = self.session
        s.wait_text(".banner-resume .banner-text", lambda t: t.startswith("Resume"), "the resume offer", 20)
        s.click("Resume \u2192")
        self.wait_title("Found")
        check(not self.locked("Review"), "the resumed project has no kills")

        # The journey scanned with the default options: change one, so that
        # keeping it across the pick differs from resetting it.
        s.press([e for e in s.all(".stepper .step") if "Calibrate" in text(e)][0])
        self.wait_title("Calibrate")
        s.click("Standard")
        wait_for("the matching mode in the saved project",
                 lambda: not self.project_file()["edge"] and not self.project_file()["binarize"], 10)

        s.press([e for e in s.all(".stepper .step") if "Import" in text(e)][0])
        self.wait_title("Import")
        s.click("Choose a different video")
        chip = s.wait_text(".chip-key", lambda t: t.startswith("1080x1920"), "the phone video's chips", 20)
        check(self.locked("Review"), f"Review stays open with the old video's kills after picking {chip!r}")
        check(self.locked("Calibrate") and self.locked("Scan"), "Calibrate or Scan open before the new proxy exists")
        s.click("Prepare for editing")
        self.wait_title("Calibrate", timeout=120)
        self.no_error("the second video's proxy")

        # Calibrate goes on with the calibration made on the first video: its
        # area, its name template, and a scan that can start at once.
        roi = saved["roi"]
        kept = (roi["x"], roi["y"], roi["w"], roi["h"])
        area = self.readout("Scan area (proxy px)")
        check(area == kept, f"the area after the pick is {area}, not the calibrated {kept}")
        s.one(".thumb-box img[alt='Name template']", timeout=10)
        check(s.button("Scan for kills  \u2192").is_enabled(), "Scan for kills is disabled with the kept calibration")
        # The detector options are the user's and stay.
        self.wait_field_value("Candidate floor", f"{saved['threshold']:.3f}")
        check(s.button("Standard").get_attribute("aria-pressed") == "true", "the matching mode was not kept")
        s.press([e for e in s.all(".stepper .step") if "Review" in text(e)][0])
        banner = wait_for("the lock message", lambda: s.banner_error(), 5)
        check(banner == "Run a scan first, then Review & Export will be available.", f"Review refused with {banner!r}")
        check(self.title().startswith("Calibrate"), "a click on Review left Calibrate")
        s.press(s.one(".banner-error .banner-dismiss"))
        s.gone(".banner-error", 5)

        # The tall picker fits the window with its transport and capture button.
        video_css = ".picker video"
        wait_for("the phone proxy's metadata", lambda: (self.video_state(video_css) or {}).get("w"), 20)
        proxy = media.probe(os.path.join(self.workspace, "_proxy.mp4"))
        shown = self.video_state(video_css)
        self.metrics["phone_proxy"] = {"probed": [proxy["width"], proxy["height"]], "player": [shown["w"], shown["h"]]}
        s.js("document.querySelector('.stage').scrollTop = 0;")
        time.sleep(0.3)
        for what in (s.one(".transport"), s.button("Capture this frame  \u2192"), s.button("Scan for kills  \u2192")):
            check(self.in_view_unscrolled(what), f"{text(what)[:30]!r} lies outside the window: {s.rect(what)}")

        # A box drawn near the right edge is measured on the frame ffmpeg crops
        # (the probed width), which the player must show as it is.
        video = s.one(video_css)
        r = s.rect(video)
        start = (int(r["left"] + r["width"] / 2), int(r["top"] + 20))
        end = (int(r["left"] + r["width"] - 1), int(r["top"] + 80))

        def mapped(frame_width, frame_height):
            def pixel(v, scale, limit):
                return math.floor(min(max(v * scale, 0), limit) + 0.5)
            sx, sy = frame_width / r["width"], frame_height / r["height"]
            x, y = pixel(start[0] - r["left"], sx, frame_width), pixel(start[1] - r["top"], sy, frame_height)
            return (x, y, pixel(end[0] - r["left"], sx, frame_width) - x, pixel(end[1] - r["top"], sy, frame_height) - y)
        want = mapped(proxy["width"], proxy["height"])
        s.drag(start, end)
        area = self.settled(lambda: self.readout("Scan area (proxy px)"))
        check(area == want, f"the box is {area}, {want} on the proxy's {proxy['width']}x{proxy['height']} frame"
                            f" (the player shows {shown['w']}x{shown['h']}, which gives {mapped(shown['w'], shown['h'])})")
        self.no_error("second video")


    # ----- a temporary folder that is gone -----

    def step_missing_temp(self):
        """A TMPDIR naming a folder that does not exist: the window opens all
        the same, answers the page's commands, serves the workspace's images
        and closes with 0."""
        self.session.close_window()
        self.session.exit_status(timeout=15)
        self.session.stop()
        self.session = None
        env = self.env()
        env["TMPDIR"] = os.path.join(self.root, "tmp-gone")
        check(not os.path.exists(env["TMPDIR"]), "the missing temporary folder exists")
        self.session = AppSession(os.path.abspath(self.args.app), os.path.join(self.out, "run-5"), env)
        self.step_log_offset = 0
        s = self.session
        s.wait_text(".banner-resume .banner-text", lambda t: t.startswith("Resume"), "the resume offer", 30)
        s.click("Resume \u2192")
        self.wait_title("Found")
        s.press([e for e in s.all(".stepper .step") if "Calibrate" in text(e)][0])
        self.wait_title("Calibrate")
        thumb = ".thumb-box img[alt='Name template']"
        s.one(thumb, timeout=10)
        loaded = wait_for("the name template through the asset scheme",
                          lambda: s.js("const i = document.querySelector(arguments[0]);"
                                       "return i && i.complete && i.naturalWidth > 0;", thumb), 10)
        check(loaded, "the name template image did not load")
        self.no_error("missing temporary folder")
        s.close_window()
        code = s.exit_status(timeout=15)
        check(code == 0, f"closing the window ended the application with {code}")
        s.stop()
        self.session = None

    # ----- a capture of odd size -----

    def step_odd_sized_video(self):
        """A screen capture of odd width and height, in 4:4:4: its proxy
        plays and captures like any other."""
        odd = os.path.join(self.root, "videos", "capture 1279x719.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=1279x719:rate=30:duration=6,format=yuv444p",
                        "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                        "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", odd],
                       check=True, timeout=120)
        source = media.probe(odd)
        check((source["width"], source["height"]) == (1279, 719), f"the odd capture is {source}")
        s = self.calibrate_in_a_new_window("run-odd", odd, "1279x719", "the odd capture")
        self.no_error("the odd capture's proxy")
        proxy = media.probe(os.path.join(self.workspace, "_proxy.mp4"))
        video_css = ".picker video"
        state = wait_for("the odd proxy's metadata", lambda: (lambda v: v if v and v.get("w") else None)(
            self.video_state(video_css)), 20)
        self.metrics["odd_proxy"] = {"probed": [proxy["width"], proxy["height"]], "player": [state["w"], state["h"]]}
        check((state["w"], state["h"]) == (proxy["width"], proxy["height"]) == (1278, 718),
              f"the player shows {state['w']}x{state['h']} of a {proxy['width']}x{proxy['height']} proxy")

        # It plays: the time moves and the page still answers.
        s.press(s.one(".transport-play"))
        wait_for("the odd proxy to play past 1.5 s", lambda: self.video_state(video_css)["t"] > 1.5, 20)
        s.press(s.one(".transport-play"))
        wait_for("the player to pause", lambda: self.video_state(video_css)["paused"], 5)

        # A box and a capture: the strip is the box's size.
        video = s.one(video_css)
        s.into_view(video)
        r = s.rect(video)
        s.drag((int(r["left"] + r["width"] * 0.6), int(r["top"] + r["height"] * 0.1)),
               (int(r["left"] + r["width"] * 0.9), int(r["top"] + r["height"] * 0.3)))
        area = self.settled(lambda: self.readout("Scan area (proxy px)"))
        check(area is not None, "no area drawn on the odd proxy")
        s.click("Capture this frame", exact=False)
        strip = s.one("img.strip-img", timeout=30)
        natural = wait_for("the odd proxy's strip", lambda: s.js(
            "const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;",
            strip), 15)
        check(tuple(natural) == area[2:], f"the strip is {natural} for an area of {area}")
        self.no_error("odd-sized video")

    # ----- the frame on the screen is the frame captured -----

    def shown_frame(self, video_css):
        """The number of the frame the player shows, once two screenshots in a
        row agree on it (a loaded machine may paint a landed seek late)."""
        s = self.session
        last = [None]

        def probe():
            number = frame_marker.shown_frame(Image.open(BytesIO(s.driver.get_screenshot_as_png())),
                                              s.rect(s.one(video_css)))
            stable = number is not None and number == last[0]
            last[0] = number
            return (number,) if stable else None
        return wait_for("the frame shown to settle", probe, 15, 0.2)[0]

    def open_numbered(self, record, path, what):
        """Opens a numbered capture in a new window on Calibrate and draws the
        feed area around its numbers; answers the proxy's length as the player
        reports it, and the area."""
        s = self.calibrate_in_a_new_window(record, path, f"{frame_marker.WIDTH}x{frame_marker.HEIGHT}", what)
        video_css = ".picker video"
        state = wait_for(f"{what}: the proxy's metadata", lambda: (lambda v: v if v and v.get("w") and v.get("d") else None)(
            self.video_state(video_css)), 20)
        bx, by, bw, bh = frame_marker.code_box()
        start, end = self.pointer_points(s.one(video_css), (frame_marker.WIDTH, frame_marker.HEIGHT), (bx, by, bw, bh),
                                         lambda x, y, w, h: x <= bx and y <= by and x + w >= bx + bw and y + h >= by + bh)
        s.drag(start, end)
        area = self.settled(lambda: self.readout("Scan area (proxy px)"))
        check(area is not None, f"{what}: no area drawn around the frame numbers")
        return state["d"], area

    @staticmethod
    def last_capture_frame(duration):
        """The last frame of the proxy a capture takes: two frames before the
        end the player reports (which may lie past the last picture)."""
        return math.floor((duration - 2 / frame_marker.FPS) * frame_marker.FPS + 1e-3)

    def click_slider(self, fraction):
        """A click on the seek slider at `fraction` of its width; answers the slider."""
        s = self.session
        # Where the slider is now: the name step moves the page.
        seek = s.one("input.transport-seek")
        s.into_view(seek)
        r = s.rect(seek)
        s.click_at((r["left"] + r["width"] * fraction, r["top"] + r["height"] / 2))
        return seek

    def capture_numbered(self, how, area, shown=None, name=False, number_of=lambda index: index):
        """Captures; the strip and the player's time must be the frame
        `shown` (read from the screen when not given), and so must the name
        cut with `name`. `number_of` gives the number that the proxy's
        picture of an index shows (the index itself for a capture at the
        proxy's rate)."""
        s = self.session
        video_css = ".picker video"
        wait_for(f"{how}: the player to rest", lambda: (lambda v: v["paused"] and not v["seeking"])(
            self.video_state(video_css)), 15)

        def named_by_time():
            return number_of(math.floor(self.video_state(video_css)["t"] * frame_marker.FPS + 1e-3))
        if shown is None:
            shown = self.shown_frame(video_css)
            # Before the capture, the time the player reports names the frame on the screen.
            before = named_by_time()
            check(before == shown, f"{how}: the screen shows frame {shown}, the player's time names frame {before}")
        s.click("Capture this frame", exact=False)
        strip = s.one("img.strip-img", timeout=30)
        wait_for(f"{how}: the strip", lambda: s.js(
            "const i = arguments[0]; return i.complete && i.naturalWidth > 0;", strip), 15)
        captured = frame_marker.strip_frame(os.path.join(self.workspace, "_scancrop.png"), area)
        # The player stays on the frame it captured.
        time_names = named_by_time()
        named = None
        if name:
            # The name box: the numbers, drawn on the strip.
            code = (frame_marker.CODE_X - area[0] - 4, frame_marker.CODE_Y - area[1] - 4,
                    frame_marker.BITS * frame_marker.BLOCK + 8, 2 * frame_marker.BLOCK + 8)
            a, b = self.pointer_points(strip, area[2:], code, lambda x, y, w, h: x >= 0 and y >= 0
                                       and x <= code[0] + 4 and y <= code[1] + 4 and x + w >= code[0] + code[2] - 4
                                       and y + h >= code[1] + code[3] - 4)
            s.drag(a, b)
            template = self.settled(lambda: self.readout("Name template (proxy px)"))
            s.click("Use this name")
            s.button("\u2713 Update name box", timeout=15)
            with Image.open(os.path.join(self.workspace, "_template.png")) as image:
                named = frame_marker.frame_number(image, -template[0], -template[1])
        self.metrics.setdefault("frames_captured", []).append(
            {"how": how, "shown": shown, "time_names": time_names, "strip": captured, "name": named})
        check(captured == shown and named in (None, shown) and time_names == shown,
              f"{how}: the screen shows frame {shown}, the player's time then names frame {time_names},"
              f" the strip is frame {captured} and the name is cut from frame {named}")
        s.click("\u2190 Feed area")
        return shown

    def step_frame_shown(self):
        """On a capture whose every frame shows its number: however the player
        came to rest (paused with the transport, the slider, its keys, played
        to its end, loaded again at its end), the strip captured is the frame
        on the screen, the time the player reports names that frame, and the
        name is cut from that same frame. Then on a capture at 60 fps, whose
        proxy holds a picture past the last frame a capture takes, the End
        key on the slider shows that last frame and captures it."""
        frames = self.args.frames or os.path.join(self.root, "videos", "frames.mp4")
        if not os.path.exists(frames):
            frame_marker.write(frames)
        duration, area = self.open_numbered("run-frames", frames, "the numbered capture")
        s = self.session
        video_css = ".picker video"
        last_frame = self.last_capture_frame(duration)
        self.metrics["frames_captured"] = []

        play = s.one(".transport-play")
        for seconds in (0.7, 0.9, 1.1):
            s.press(play)
            time.sleep(seconds)
            s.press(play)
            time.sleep(1.0)
            self.capture_numbered(f"played {seconds} s and paused with \u25b6", area, name=seconds == 0.9)

        self.click_slider(0.45)
        self.capture_numbered("a click on the slider", area)
        s.keys(s.one("input.transport-seek"), Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        self.capture_numbered("three presses of the right arrow on the slider", area)

        # Played to its end, the player is loaded again at the last frame a
        # capture takes; captured at once, while it loads, it is that frame.
        self.click_slider(0.9)
        wait_for("the seek near the end", lambda: not self.video_state(video_css)["seeking"], 15)
        s.press(play)
        wait_for("the player to play to its end", lambda: (lambda v: v["ended"] or (v["paused"] and v["t"] > duration - 0.2))(
            self.video_state(video_css)), 20)
        self.capture_numbered("captured at once at the end", area, shown=last_frame, name=True)
        back = self.shown_frame(video_css)
        check(back == last_frame, f"back on the feed area, the player shows frame {back} after a capture of frame {last_frame}")
        s.press(play)
        wait_for("the player to play to its end again", lambda: (lambda v: v["ended"] or (v["paused"] and v["t"] > duration - 0.2))(
            self.video_state(video_css)), 20)
        time.sleep(1.0)
        self.capture_numbered("a second after the end", area)
        self.no_error("frame shown")
        self.end_key_at_60_fps()

    def end_key_at_60_fps(self):
        """An 8 s capture at 60 fps gives a proxy of 242 pictures (8.067 s)
        whose sound ends at 8 s: the End key puts the slider inside the last
        picture, past the last frame a capture takes. The player must land on
        that frame, and never show the first one meanwhile."""
        fast = self.args.frames_60 or os.path.join(self.root, "videos", "frames-60.mp4")
        if not os.path.exists(fast):
            frame_marker.write(fast, 8, fps=60)
        duration, area = self.open_numbered("run-frames-60", fast, "the 60 fps numbered capture")
        s = self.session
        video_css = ".picker video"
        numbers = frame_marker.numbers_in(os.path.join(self.workspace, "_proxy.mp4"))
        last = self.last_capture_frame(duration)
        self.metrics["end_key_at_60_fps"] = {"duration": duration, "pictures": len(numbers), "last_capture_frame": last,
                                             "ends": []}
        check(len(numbers) > last + 1 and None not in numbers,
              f"the 60 fps proxy holds {len(numbers)} pictures for {duration} s: none past frame {last}, or one without its number")

        def number_of(index):
            return numbers[index] if 0 <= index < len(numbers) else None
        for n, fraction in enumerate((0.3, 0.6, 0.85)):
            seek = self.click_slider(fraction)
            wait_for("the seek before End", lambda: not self.video_state(video_css)["seeking"], 15)
            before = self.shown_frame(video_css)
            s.keys(seek, Keys.END)
            # Every picture on the screen from the key on, until it rests.
            seen = []
            t0 = time.monotonic()
            while time.monotonic() - t0 < 2.5 or self.video_state(video_css)["seeking"]:
                check(time.monotonic() - t0 < 20, "the End key's seek did not land in 20 s")
                seen.append(frame_marker.shown_frame(Image.open(BytesIO(s.driver.get_screenshot_as_png())),
                                                     s.rect(s.one(video_css))))
            rest = self.video_state(video_css)["t"]
            shown = self.capture_numbered("the End key on the slider", area, name=n == 1, number_of=number_of)
            self.metrics["end_key_at_60_fps"]["ends"].append({"from": before, "seen": sorted(set(seen) - {None}),
                                                              "rests_at": rest, "shown": shown})
            check(0 not in seen, f"after the End key from frame {before} the player showed frame 0: {seen}")
            check(shown == numbers[last], f"the End key shows frame {shown}, not the last frame a capture takes,"
                  f" {numbers[last]} (picture {last} of {len(numbers)})")
        self.no_error("the End key at 60 fps")

    # ----- without any home variable -----

    def step_no_home(self):
        """The window opens all the same, and the interface says why it has
        no workspace in its error banner, in prepare_workspace's words. This
        run keeps the drawing path the window chooses for this machine (the
        other runs force the GPU path for their screenshots), so the page is
        also seen to come up and answer in the default one."""
        if self.session is not None:
            self.session.stop()
        self.session = None
        env = self.env()
        for name in ("HOME", "USERPROFILE", "VLS_HARDWARE_ACCELERATION"):
            env.pop(name, None)
        self.session = AppSession(os.path.abspath(self.args.app), os.path.join(self.out, "run-4"), env)
        self.session.screenshots = False
        self.step_log_offset = 0
        s = self.session
        s.one(".topbar .brand", timeout=30)
        error = wait_for("the start-up failure in the banner", s.banner_error, 20)
        check(error == "could not determine home directory", f"the banner shows {error!r}")
        footer = s.text_of(".footer-path")
        check(footer == "preparing\u2026", f"the footer shows {footer!r}")
        s.button("Open gameplay video")


def tool_children(app_pid):
    """(pid, what its standard input is, its process group) of each ffmpeg
    or ffprobe that the application runs now."""
    found = []
    for pid, line in media.processes_naming("ff"):
        if parent_of(pid) != app_pid or not line.split(" ")[0].endswith(("ffmpeg", "ffprobe")):
            continue
        try:
            found.append((pid, os.readlink(f"/proc/{pid}/fd/0"), os.getpgid(pid)))
        except OSError:
            continue  # it ended meanwhile
    return found


class ToolWatch:
    """Samples the application's tools on a thread of its own while a job runs."""

    def __init__(self, app_pid):
        self.app_pid = app_pid
        self.seen = {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.done.wait(0.05):
            for pid, stdin, group in tool_children(self.app_pid):
                self.seen[pid] = (stdin, group)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--capture", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--frames", help="a capture written by frame_marker.py (written into the run's folder if not given)")
    parser.add_argument("--frames-60", help="an 8 s capture at 60 fps written by frame_marker.py (likewise)")
    parser.add_argument("--steps", help="the names of the steps to run, comma-separated (all when not given)")
    return Journey(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
