#!/usr/bin/python3
"""The browser that WebKitWebDriver starts for the journey: runs the
application with the driver's arguments and environment and keeps what the
driver cannot tell the test, the application's process id and exit status.

    run_app.py RECORD_DIR APP [ARGS...]

RECORD_DIR/app.pid holds the application's process id while it runs,
RECORD_DIR/app.exit its exit status once it has ended (a negative number for
a signal); its standard output and error go to RECORD_DIR/app.log. The
application is told to end with this process (the driver kills the browser it
started when its session ends), so no run outlives the test.
"""
import ctypes
import os
import signal
import subprocess
import sys

PR_SET_PDEATHSIG = 1


def end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def main(argv):
    record, command = argv[1], argv[2:]
    with open(os.path.join(record, "app.log"), "ab", buffering=0) as log:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 preexec_fn=end_with_parent)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: child.send_signal(number))
    with open(os.path.join(record, "app.pid"), "w") as f:
        f.write(str(child.pid))
    code = child.wait()
    with open(os.path.join(record, "app.exit.partial"), "w") as f:
        f.write(str(code))
    os.replace(os.path.join(record, "app.exit.partial"), os.path.join(record, "app.exit"))
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
