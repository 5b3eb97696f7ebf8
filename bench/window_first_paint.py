#!/usr/bin/python3
"""First paint of the real window, with and without the GPU drawing path:
starts the application RUNS times per setting under WebKitWebDriver (as the
journey test does) and prints the median and range of the time from launch to
the interface's first element and of the page's first contentful paint.

    xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 bench/window_first_paint.py \\
        --app build/vorlanestudio [--runs 7] [--settings on,off]

The settings are values of VLS_HARDWARE_ACCELERATION ("auto" leaves it unset).
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "journey"))
from session import AppSession  # noqa: E402


def one_start(app, setting, root):
    home = tempfile.mkdtemp(prefix="home-", dir=root)
    env = dict(os.environ)
    env["HOME"] = home
    env.pop("VLS_HARDWARE_ACCELERATION", None)
    if setting != "auto":
        env["VLS_HARDWARE_ACCELERATION"] = setting
    started = time.monotonic()
    session = AppSession(app, os.path.join(root, "record"), env)
    try:
        session.one(".topbar .brand", timeout=30)
        first_element = time.monotonic() - started
        paint = session.js(
            "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
            "return p ? p.startTime : null;")
    finally:
        session.stop()
    return first_element * 1000.0, paint


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "no values"
    return f"median {statistics.median(values):7.1f} ms  (min {min(values):7.1f}, max {max(values):7.1f}, n={len(values)})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--settings", default="on,off")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="vls-first-paint-")
    try:
        settings = args.settings.split(",")
        results = {s: ([], []) for s in settings}
        # Interleaved, so that a change in the machine's load hits both alike.
        for _ in range(args.runs):
            for setting in settings:
                element, paint = one_start(os.path.abspath(args.app), setting, root)
                results[setting][0].append(element)
                results[setting][1].append(paint)
        for setting in settings:
            elements, paints = results[setting]
            print(f"VLS_HARDWARE_ACCELERATION={setting}")
            print(f"  launch to first element: {summary(elements)}")
            print(f"  first contentful paint:  {summary(paints)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
