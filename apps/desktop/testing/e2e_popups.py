"""A drop-down's list as a person sees it, in the light theme and then the
dark one: the recording panel's "Process on" opens, by a press of the
mouse, a list that shows each of its entries whole, on the surface and in
the frame of the theme's menus (read from a screenshot of the screen).

    /usr/bin/python3 e2e_popups.py ZELVAN_APP
"""

import os
import subprocess
import sys
import time

import pyatspi

from e2e_record_play import (Failure, click, extents, find, nodes, press, process_on, program_on_new_notebook,
                             run_script, showing, wait_for, xdotool)

# The theme's menu surface and frame, light and dark.
MENU_INKS = {"light": ((238, 227, 209), (214, 204, 187)), "dark": ((43, 39, 34), (73, 66, 55))}


def opened_list(field):
    """The field's list and its entries once the list shows."""
    for node in nodes(field):
        try:
            if node.getRole() == pyatspi.ROLE_LIST and showing(node) and extents(node)[3] > 0:
                entries = [node.getChildAtIndex(i) for i in range(node.childCount)]
                return node, [entry for entry in entries if entry is not None]
        except Exception:
            continue
    return None


def pixel(screenshot, x, y):
    text = subprocess.run(["convert", screenshot, "-format", f"%[pixel:p{{{x},{y}}}]", "info:"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()
    return tuple(int(part) for part in text[text.index("(") + 1:text.index(")")].split(",")[:3])


def check_list(app, folder, theme):
    field = wait_for(lambda: process_on(app), 'no "Process on" field')
    click(field)
    shown, entries = wait_for(lambda: opened_list(field), 'the "Process on" list did not open')
    if len(entries) < 2:
        raise Failure(f'the "Process on" list holds {len(entries)} entries')
    # The list's place settles once it is drawn.
    time.sleep(0.5)
    left, top, width, height = extents(shown)
    for entry in entries:
        x, y, w, h = extents(entry)
        if y < top or y + h > top + height:
            raise Failure(f'in the {theme} theme, "{entry.name}" lies at {y}-{y + h}, '
                          f"cut by its list at {top}-{top + height}")
    screenshot = os.path.join(folder, f"list-{theme}.png")
    subprocess.run(["import", "-window", "root", screenshot], check=True)
    surface, frame = MENU_INKS[theme]
    # The frame at the list's left edge, halfway down; the surface in the
    # room above its first entry.
    seen = {"frame": pixel(screenshot, left, top + height // 2),
            "surface": pixel(screenshot, left + width // 2, top + 3)}
    wanted = {"frame": frame, "surface": surface}
    if seen != wanted:
        raise Failure(f"in the {theme} theme, the list's frame and surface are {seen}, not the menus' {wanted}")
    xdotool("key", "Escape")
    wait_for(lambda: not showing(shown), 'the "Process on" list did not close')


def run(program_path, folder):
    with program_on_new_notebook(program_path, folder) as (_, app):
        press(app, "Record")
        check_list(app, folder, "light")
        # The appearance switch's menu opens on a press of the mouse.
        click(wait_for(lambda: find(app, "Appearance: light, dark or system"), "no appearance switch"))
        time.sleep(0.5)
        dark = find(app, "Dark")
        if dark is not None:
            dark.queryAction().doAction(0)
        else:
            xdotool("key", "Down", "Down", "Return")
        time.sleep(1)
        check_list(app, folder, "dark")


if __name__ == "__main__":
    sys.exit(run_script("e2e_popups", "ZELVAN_APP", run, sys.argv[1:]))
