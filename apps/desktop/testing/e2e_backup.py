"""The encrypted backup, end to end, inside the private session of
session.py: create the notebook and skip the first-run flow, open Recovery
in the settings, export the encrypted backup through Qt's file dialog, and
see the file written and the message that says where it went shown in one
place, which its "Dismiss" takes away; at the program's first window, then
at a narrow one, where the settings are reached through "Me".

    /usr/bin/python3 e2e_backup.py ZELVAN_APP
"""

import os
import subprocess
import sys
import time

import pyatspi

from e2e_record_play import (BUTTONS, Failure, find, nodes, press, program_on_new_notebook, run_script, showing, shows,
                             wait_for, xdotool)

SAVED = "Encrypted backup saved to"


def shown_with(app, text):
    """The shown nodes whose name holds `text`, as role and name."""
    found = []
    for node in nodes(app, visible_only=True):
        try:
            if text in (node.name or "") and showing(node):
                found.append(f"{node.getRoleName()} {node.name!r}")
        except Exception:
            continue
    return found


def back_up(app, target):
    """Opens Recovery in the settings, exports the backup to `target` and
    checks where its message shows."""
    # The sidebar's "Settings", or the narrow window's "Me".
    press(app, "Settings" if find(app, "Settings", BUTTONS) is not None else "Me")
    recovery = wait_for(lambda: find(app, "Recovery", (pyatspi.ROLE_RADIO_BUTTON,)), 'no "Recovery" section')
    recovery.queryAction().doAction(0)
    press(app, "Export encrypted backup")
    dialog = wait_for(lambda: find(app, "", (pyatspi.ROLE_DIALOG,), contains=True), "no file dialog")
    time.sleep(0.5)
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", target)
    xdotool("key", "Return")
    wait_for(lambda: not showing(dialog), "the file dialog did not close")
    wait_for(lambda: os.path.exists(target), f"no backup at {target}")
    shows(app, f"{SAVED} {target}.")
    # A second place would have shown by now.
    time.sleep(2)
    places = shown_with(app, SAVED)
    if len(places) != 1:
        raise Failure(f"the backup's message shows in {len(places)} places: {places}")
    press(app, "Dismiss")
    wait_for(lambda: not shown_with(app, SAVED), "the message stayed after its Dismiss")


def run(program_path, folder):
    with program_on_new_notebook(program_path, folder) as (program, app):
        back_up(app, os.path.join(folder, "first.zip"))

        window = subprocess.run(["xdotool", "search", "--pid", str(program.pid), "--name", "quadrel"],
                                check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        xdotool("windowsize", "--sync", window[0], "480", "640")
        wait_for(lambda: find(app, "Me", BUTTONS), 'no "Me" at the narrow window')
        back_up(app, os.path.join(folder, "narrow.zip"))


if __name__ == "__main__":
    sys.exit(run_script("e2e_backup", "ZELVAN_APP", run, sys.argv[1:]))
