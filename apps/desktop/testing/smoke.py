"""Starts the desktop program in the session and finds its window through
the accessibility tree; then a termination signal must end it with 0.

    /usr/bin/python3 smoke.py PROGRAM
"""

import signal
import subprocess
import sys
import time

import pyatspi

FIND_SECONDS = 10
EXIT_SECONDS = 30


def find_frame(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None:
            continue
        for child_index in range(application.childCount):
            child = application.getChildAtIndex(child_index)
            if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == title:
                return child
    return None


def main(argv):
    program = subprocess.Popen([argv[0]])
    try:
        deadline = time.monotonic() + FIND_SECONDS
        frame = None
        while frame is None and time.monotonic() < deadline and program.poll() is None:
            frame = find_frame("quadrel")
            if frame is None:
                time.sleep(0.2)
        if frame is None:
            print(f"smoke: no frame \"quadrel\" within {FIND_SECONDS} s", file=sys.stderr)
            return 1
        program.send_signal(signal.SIGTERM)
        code = program.wait(EXIT_SECONDS)
        if code != 0:
            print(f"smoke: the program ended with {code} after SIGTERM", file=sys.stderr)
            return 1
        return 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
