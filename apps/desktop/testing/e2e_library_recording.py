"""The library after a recording, end to end, inside the private session of
session.py: three notes written, NOTEBOOKS notebooks made through the
picker's dialog and "All notebooks" chosen again, then a recording of two
and a half seconds, "Done", and the library: the new recording's row is
the list's first, whole at the list's top, with the list's scroll bar at
its start.

    /usr/bin/python3 e2e_library_recording.py ZELVAN_APP NOTEBOOKS

The program is started as scripts/run starts it, with a data folder of its
own, and driven through the accessibility tree, the mouse and the keys.
"""

import os
import subprocess
import sys
import time

import pyatspi

from e2e_fuller_notebook import choose_in_menu
from e2e_record_play import (BUTTONS, Failure, application, click, close_by_signal, enabled_button, find,
                             new_notebook, nodes, press, run_script, showing, shows, wait_for, write_tone)


def notes_list(app):
    return wait_for(lambda: find(app, "Notes", (pyatspi.ROLE_LIST,)), 'no "Notes" list')


def rows(notes):
    return [node for node in nodes(notes) if node.getRole() == pyatspi.ROLE_LIST_ITEM]


def make_notebook(app, name):
    press(app, "New notebook")
    dialog = wait_for(lambda: find(app, "New notebook", (pyatspi.ROLE_DIALOG,)), 'no "New notebook" dialog')
    field = wait_for(lambda: find(dialog, "", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY), contains=True),
                     'no field in the "New notebook" dialog')
    field.queryEditableText().setTextContents(name)
    press(dialog, "Save")
    wait_for(lambda: not showing(dialog), 'the "New notebook" dialog did not close')
    # Chosen once the notebooks are listed again, which builds the library
    # anew: its buttons are pressed after that, as a person sees it first.
    wait_for(lambda: find(app, name, (pyatspi.ROLE_PUSH_BUTTON,)), f'no notebook picker showing "{name}"')


def run(program_path, notebooks, folder):
    notebooks = int(notebooks)
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    env = dict(os.environ, XDG_DATA_HOME=data_home)
    feed = os.path.join(folder, "tone-microphone.wav")
    write_tone(feed, 120)
    started = []
    program = subprocess.Popen([program_path], env=env)
    started.append(program)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        new_notebook(app)

        # Pressed with the mouse as a person presses them: each takes the
        # focus, which the program hands on as the button goes.
        # Three notes, written from the library.
        click(enabled_button(app, "Library"))
        for count in range(1, 4):
            click(enabled_button(app, "New note"))
            shows(app, f"{count} note" + ("s" if count > 1 else ""))

        # The notebooks, the last one chosen as its dialog chooses it, then
        # all notebooks again from the picker's menu.
        for number in range(notebooks):
            make_notebook(app, "Work meetings" if number == notebooks - 1 else f"Notebook {number + 1}")
        if notebooks:
            enabled_button(app, "Add existing notes")
            # The menu's first entry, once the menu shows.
            choose_in_menu(app, lambda: find(app, "Work meetings", (pyatspi.ROLE_PUSH_BUTTON,)), "Work meetings", 0)
            wait_for(lambda: find(app, "Add existing notes", BUTTONS) is None, '"All notebooks" was not chosen')
            shows(app, "3 notes")

        # Two and a half seconds recorded, "Done", and the library.
        feeder = subprocess.Popen(["pacat", "--playback", "--device=micfeed", "--file-format=wav", feed])
        started.append(feeder)
        click(enabled_button(app, "Record"))
        click(enabled_button(app, "Start recording"))
        stop = enabled_button(app, "Stop")
        time.sleep(2.5)
        click(stop)
        click(enabled_button(app, "Done"))
        click(enabled_button(app, "Library"))
        shows(app, "4 notes")
        # The list is placed once its rows are laid out.
        time.sleep(2)

        notes = notes_list(app)
        inside = notes.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        listed = rows(notes)
        first = listed[0]
        box = first.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        seen = [(node.name, node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y) for node in listed]
        if not first.name.startswith("Audio note"):
            raise Failure(f"the list's first row is {first.name!r}: {seen}")
        if not showing(first) or not inside.y <= box.y <= inside.y + 2:
            raise Failure(f"the recording's row starts at {box.y}, the list at {inside.y}: {seen}")
        close_by_signal(program)
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    sys.exit(run_script("e2e_library_recording", "ZELVAN_APP NOTEBOOKS", run, sys.argv[1:]))
