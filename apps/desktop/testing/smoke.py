"""Starts the desktop program in the session and finds its window through
the accessibility tree; asks every node of the window for the child one
past its last, as a reader does whose count of children went stale, which
must leave the program running; then a termination signal must end it
with 0.

    /usr/bin/python3 smoke.py PROGRAM
"""

import signal
import subprocess
import sys
import time

import pyatspi

FIND_SECONDS = 10
EXIT_SECONDS = 30
NODE_LIMIT = 5000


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


def ask_past_the_ends(frame):
    """Asks each node under `frame` for the child one past its last. The
    screen may still be growing, so a child there is no fault; only that the
    program goes on answering."""
    queue = [frame]
    seen = 0
    while queue and seen < NODE_LIMIT:
        node = queue.pop(0)
        seen += 1
        try:
            count = node.childCount
            children = [node.getChildAtIndex(index) for index in range(count)]
            node.getChildAtIndex(count)
        except Exception:
            continue
        queue.extend(child for child in children if child is not None)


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
        ask_past_the_ends(frame)
        if program.poll() is not None:
            print(f"smoke: the program ended with {program.returncode} when asked for children past the end",
                  file=sys.stderr)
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
