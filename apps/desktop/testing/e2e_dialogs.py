"""Where the dialogs and menus open, end to end, inside the private session of
session.py, on the notebook of fuller_notebook.py, in the light theme at the
window the program opens with, in the dark theme at 1021x650 and in the
light one at 900x600, the smallest window of the wide layout:

- each dialog a person opens from a page ("Notebooks", "Delete ..." opened
  from it, "Export note", the map's "Topic", "Connect to" and "Move branch
  under", "Export unencrypted audio?", "Recovery key", and in the settings'
  integrations "Connect Hermes", "Manage Hermes" and "Folder automation")
  opens centred over the page, beside the sidebar and under the title bar,
  inside the window with its margin of 24 px where the window has room for
  it, and shows no sideways scroll bar;
- the settings' first chip shows whole at the start of its row;
- "Connect to" and "Move branch under" are at least 280 px wide;
- the last choice of the recording's "Process on", the online provider,
  opens its setup page, which shows its settings;
- the notebook picker's menu is 220 px wide, a notebook's name of 139
  characters drawn in it on two lines, taken with the keys, and the note's
  "All sections" menu opens inside the window;
- while the picker's menu shows, its entries are read over the bus: each
  notebook's by its whole name and its count, the chosen entry alone
  checked, before and after the long name's is chosen.

    /usr/bin/python3 e2e_dialogs.py ZELVAN_APP NOTEBOOK_PROBE

With ZELVAN_E2E_SCREENSHOTS set to a folder, each dialog is photographed
there.
"""

import os
import subprocess
import sys

import pyatspi

from covered_controls import main_window, shown_part
from e2e_fuller_notebook import (TOPIC_CHOICES, checked_in, choose_in_menu, click_in_view, dialog_named,
                                 filled_notebook, open_note, open_section, shown_popup, shown_window_ids,
                                 shown_windows)
from e2e_popups import opened_list
from e2e_record_play import (BUTTONS, Failure, act, extents, find, nodes, press, process_on, run_script, showing,
                             shows, wait_for, xdotool)
from fuller_notebook import NOTEBOOKS

# The runs: the theme and the window.
RUNS = (("light", (1280, 720)), ("dark", (1021, 650)), ("light", (900, 600)))
# The room a dialog keeps from the window's edges where it has room for it.
MARGIN = 24
# How far a dialog's middle may lie from where it belongs: the rounding of
# halves and of the bus's extents.
SLACK = 2
# A simple dialog's least width.
SIMPLE_DIALOG_WIDTH = 280
# The first of the settings' chips.
FIRST_CHIP = "Account & sync"
# The title of the online provider's setup page.
PROVIDER_SETUP = "OpenAI-compatible API"
# The title of the recovery key's dialog.
RECOVERY_KEY = "Keep this recovery key private"
# The width of the notebook picker's menu.
PICKER_MENU_WIDTH = 220
# Hermes's settings, in the run's own home folder: a client the program can
# connect.
HERMES_SETTINGS = "mcp_servers:\n  other:\n    command: other\n"
# What the access dialog shows once it has loaded the notes.
ACCESS_LOADED = "Choose the notes this assistant can read."
CONNECTED = "Connection saved. Restart Hermes or use /reload-mcp, and keep quadrel open."
# The last notebook's name, which the menu draws on two lines, and its
# entry in the menu: after "All notebooks", "Unfiled" and seven notebooks.
LONG_NOTEBOOK = ("Zones of the long planning sessions, the budget and the roadmap " * 3)[:139]
LONG_NOTEBOOK_ENTRY = 9


def screenshot(name):
    folder = os.environ.get("ZELVAN_E2E_SCREENSHOTS")
    if folder:
        # ImageMagick reads a "?" in a file name as a pattern.
        subprocess.run(["import", "-window", "root", os.path.join(folder, name.replace("?", "") + ".png")], check=True)


def children(node):
    try:
        return [node.getChildAtIndex(index) for index in range(node.childCount)]
    except Exception:
        return []


def page_frame(app):
    """The extents of the pages beside the sidebar and under the title bar:
    the tallest part of the body, which starts past the sidebar's 1 px
    divider, the leftmost of the dividers as high as most of the window
    (a page may split itself by one too)."""
    window = main_window(app)
    frame = extents(window)
    found = []
    for node in nodes(window, visible_only=True):
        boxes = []
        for part in children(node):
            try:
                boxes.append((part, extents(part)))
            except Exception:
                continue
        for _, line in boxes:
            if line[2] != 1 or line[3] <= frame[3] // 2:
                continue
            for body, box in boxes:
                if box[0] == line[0] + 1 and box[1] == line[1] and box[2] > 0:
                    found.append((line[0], body, box))
    if not found:
        raise Failure("no sidebar's divider and body in the window")
    _, body, box = min(found, key=lambda candidate: candidate[0])
    # The pages take the body's height but for the player strip under them.
    parts = [extents(child) for child in children(body) if showing(child)]
    tallest = max(parts, key=lambda part: part[3], default=box)
    return tallest if tallest[2] == box[2] and tallest[3] > 0 else box


def expected_start(page_start, page_length, length, window_start, window_length):
    """Where a dialog `length` long starts along one axis: centred over the
    page, then moved within the window's margin where it has room for it."""
    margin = MARGIN if length <= window_length - 2 * MARGIN else max(0, (window_length - length) // 2)
    wanted = page_start + (page_length - length) // 2
    return min(max(wanted, window_start + margin), max(window_start + margin, window_start + window_length - margin -
                                                        length))


def sideways_scroll_bars(dialog):
    found = []
    for node in nodes(dialog, visible_only=True):
        try:
            if (node.getRole() == pyatspi.ROLE_SCROLL_BAR and showing(node) and
                    node.getState().contains(pyatspi.STATE_HORIZONTAL)):
                found.append(extents(node))
        except Exception:
            continue
    return found


def check_placed(app, title, label, least_width=0):
    """The dialog `title` lies centred over the page, inside the window with
    its margin, with no sideways scroll bar; its extents."""
    dialog = wait_for(lambda: dialog_named(app, title), f'no "{title}" dialog')
    screenshot(f"{label}-{title}")
    frame, page = extents(main_window(app)), page_frame(app)
    box = extents(dialog)
    expected = (expected_start(page[0], page[2], box[2], frame[0], frame[2]),
                expected_start(page[1], page[3], box[3], frame[1], frame[3]))
    if abs(box[0] - expected[0]) > SLACK or abs(box[1] - expected[1]) > SLACK:
        raise Failure(f'"{title}" at {box} is not centred over the page at {page} in the window at {frame}: '
                      f"it belongs at {expected}")
    if box[2] > frame[2] or box[3] > frame[3]:
        raise Failure(f'"{title}" at {box} is larger than the window at {frame}')
    bars = sideways_scroll_bars(dialog)
    if bars:
        raise Failure(f'"{title}" at {box} scrolls sideways: its bars at {bars}')
    if box[2] < least_width:
        raise Failure(f'"{title}" is {box[2]} px wide, less than {least_width}')
    return dialog


def closed(app, title, shown, how):
    """Waits until the dialog has left the tree and its window the display:
    the display unmaps it in its own time, and a menu opened next is found
    as one window more than were shown before it."""
    wait_for(lambda: dialog_named(app, title) is None, f'"{title}" did not close on {how}')
    wait_for(lambda: shown_windows(app) < shown, f'the window of "{title}" still shown after {how}')


def close_dialog(app, title, button):
    shown = shown_windows(app)
    press(wait_for(lambda: dialog_named(app, title), f'no "{title}" dialog'), button)
    closed(app, title, shown, f'"{button}"')


def escape_dialog(app, title):
    shown = shown_windows(app)
    xdotool("key", "Escape")
    closed(app, title, shown, "Escape")


def menu_geometry(app, before):
    """The place and size of the menu shown last, as the display has it
    (most menus are not in the accessibility tree while they show)."""
    shown = wait_for(lambda: (lambda ids: ids if len(ids) > before else None)(shown_window_ids(app)),
                     "no menu shown")
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", shown[-1]], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def open_menu(app, name):
    """The menu of the button `name`, opened with a click; its geometry."""
    before = shown_windows(app)
    click_in_view(app, lambda: wait_for(lambda: find(app, name, BUTTONS), f'no "{name}"'), name,
                  taken=lambda: shown_windows(app) > before)
    return menu_geometry(app, before)


def inside(box, frame):
    return (box[0] >= frame[0] and box[1] >= frame[1] and box[0] + box[2] <= frame[0] + frame[2] and
            box[1] + box[3] <= frame[1] + frame[3])


# The name of the notebook picker's menu: the picker's tooltip.
PICKER_MENU = "Filter by notebook"
# The entries of the picker's menu around its notebooks'.
PICKER_FIRST_ENTRIES = ["All notebooks", "Unfiled"]
PICKER_LAST_ENTRIES = ["New notebook", "Manage notebooks"]
MENU_ITEMS = (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM)


def check_picker_entries(app, counts, chosen, label):
    """The entries of the shown notebook picker's menu as a screen reader
    walks to them over the bus: each named by its whole text, a notebook's
    by its name and its count, the long name whole, and only the chosen one
    checked."""
    menu = wait_for(lambda: shown_popup(app, PICKER_MENU), f'no "{PICKER_MENU}" menu in the accessibility tree')
    entries = []
    for node in children(menu):
        try:
            if node.getRole() in MENU_ITEMS:
                entries.append((node.name, node.getState().contains(pyatspi.STATE_CHECKED)))
        except Exception:
            continue
    # The notebooks in the order the program lists them.
    names = [name for name, _ in entries]
    notebooks = sorted(names[len(PICKER_FIRST_ENTRIES):-len(PICKER_LAST_ENTRIES)])
    names = names[:len(PICKER_FIRST_ENTRIES)] + notebooks + names[-len(PICKER_LAST_ENTRIES):]
    wanted = PICKER_FIRST_ENTRIES + sorted(f"{name}  {count}" for name, count in counts.items()) + PICKER_LAST_ENTRIES
    if names != wanted:
        raise Failure(f"{label}: the notebook picker's menu lists {names} over the bus, not {wanted}")
    checked = [name for name, on in entries if on]
    if checked != [chosen]:
        raise Failure(f'{label}: the notebook picker\'s menu has {checked} checked over the bus, not "{chosen}"')


def check_library_dialogs(app, filled, label):
    """"Notebooks", "Delete ..." opened from it, and the picker's menu, its
    entries read over the bus."""
    counts = filled["notebook_counts"]
    long_entry = f"{LONG_NOTEBOOK}  {counts[LONG_NOTEBOOK]}"
    press(app, "Library")
    press(app, "Manage notebooks")
    notebooks = check_placed(app, "Notebooks", label)
    # The first notebook's menu: "Sharing", "Rename", "Delete notebook".
    manage = wait_for(lambda: next((node for node in nodes(notebooks, visible_only=True)
                                    if (node.name or "").startswith("Manage ") and showing(node)), None),
                      'no notebook\'s "Manage ..." in "Notebooks"')
    notebook = manage.name[len("Manage "):]
    choose_in_menu(app, lambda: find(notebooks, manage.name, BUTTONS), manage.name, 2)
    check_placed(app, f"Delete {notebook}?", label)
    close_dialog(app, f"Delete {notebook}?", "Cancel")
    close_dialog(app, "Notebooks", "Close")
    frame = extents(main_window(app))
    shown = shown_windows(app)
    menu = open_menu(app, "All notebooks")
    screenshot(f"{label}-notebook-picker-menu")
    check_picker_entries(app, counts, "All notebooks", label)
    xdotool("key", "Escape")
    if not inside(menu, frame):
        raise Failure(f"the notebook picker's menu at {menu} leaves the window at {frame}")
    if abs(menu[2] - PICKER_MENU_WIDTH) > SLACK:
        raise Failure(f"the notebook picker's menu is {menu[2]} px wide, not {PICKER_MENU_WIDTH}")
    # The long name's entry, taken with the keys, chooses its notebook; then
    # all notebooks again.
    choose_in_menu(app, lambda: find(app, "All notebooks", BUTTONS), "All notebooks", LONG_NOTEBOOK_ENTRY)
    wait_for(lambda: find(app, LONG_NOTEBOOK, BUTTONS), "the long name's entry did not choose its notebook")
    # Opened once the menu that chose it has left the display.
    wait_for(lambda: shown_windows(app) <= shown, "the notebook picker's menu did not close after its choice")
    open_menu(app, LONG_NOTEBOOK)
    screenshot(f"{label}-notebook-picker-menu-long-chosen")
    check_picker_entries(app, counts, long_entry, label)
    xdotool("key", "Escape")
    wait_for(lambda: shown_windows(app) <= shown, "the notebook picker's menu did not close on Escape")
    choose_in_menu(app, lambda: find(app, LONG_NOTEBOOK, BUTTONS), LONG_NOTEBOOK, 0)
    wait_for(lambda: find(app, "All notebooks", BUTTONS), '"All notebooks" was not chosen again')


def check_note_dialogs(app, filled, label):
    """"Export note", the map's "Topic" and its choices, and the note's
    "All sections" menu where the window is too narrow for every tab."""
    open_note(app, filled["map_note"])
    frame = extents(main_window(app))
    if find(app, "All sections", BUTTONS) is not None:
        menu = open_menu(app, "All sections")
        screenshot(f"{label}-all-sections")
        xdotool("key", "Escape")
        if not inside(menu, frame):
            raise Failure(f'the "All sections" menu at {menu} leaves the window at {frame}')
    press(app, "Export")
    check_placed(app, "Export note", label)
    escape_dialog(app, "Export note")
    open_section(app, "Mind map")
    for title, index in TOPIC_CHOICES:
        topic = wait_for(lambda: find(app, filled["topic"], BUTTONS), f'no topic "{filled["topic"]}"')
        topic.queryAction().doAction(0)
        dialog = check_placed(app, "Topic", label)
        choose_in_menu(app, lambda: find(dialog, "More actions", BUTTONS), "More actions", index)
        check_placed(app, title, label, SIMPLE_DIALOG_WIDTH)
        escape_dialog(app, title)


def check_recording_dialogs(app, filled, label):
    """The recording detail's "Export unencrypted audio?"."""
    open_note(app, filled["recording"])
    press(app, "Open recording")
    press(app, "Export audio")
    check_placed(app, "Export unencrypted audio?", label)
    close_dialog(app, "Export unencrypted audio?", "Cancel")
    # The last choice of "Process on", the online provider not set up,
    # opens its setup page, which shows its settings under its title.
    field = wait_for(lambda: process_on(app), 'no "Process on"')
    act(field)
    wait_for(lambda: opened_list(field), 'the "Process on" list did not open')
    xdotool("key", "End", "Return")
    page = wait_for(lambda: dialog_named(app, PROVIDER_SETUP), f'no "{PROVIDER_SETUP}" page after its choice')
    wait_for(lambda: find(page, "Notes processing"), f'no provider settings on "{PROVIDER_SETUP}"')
    screenshot(f"{label}-provider-setup")
    press(page, "Back")
    wait_for(lambda: dialog_named(app, PROVIDER_SETUP) is None, f'"{PROVIDER_SETUP}" did not close on "Back"')
    press(app, "Back to note")


def choose(app, name):
    """Chooses the sidebar's destination or the chip `name`."""
    wait_for(lambda: (lambda node: node is not None and act(node))(find(app, name, (pyatspi.ROLE_RADIO_BUTTON,))),
             f'no "{name}" to choose')


def check_settings_dialogs(app, label):
    """The settings' first chip, and the recovery key's dialog."""
    choose(app, "Settings")
    # The first chip shows whole at the start of its row, which scrolls
    # sideways where the page is narrow.
    first = wait_for(lambda: find(app, FIRST_CHIP, (pyatspi.ROLE_RADIO_BUTTON,)), f'no "{FIRST_CHIP}" chip')
    screenshot(f"{label}-settings")
    if shown_part(first) != extents(first):
        raise Failure(f'the chip "{FIRST_CHIP}" at {extents(first)} shows only {shown_part(first)}')
    choose(app, "Recovery")
    press(app, "Show recovery key")
    check_placed(app, RECOVERY_KEY, label)
    escape_dialog(app, RECOVERY_KEY)


def check_integration_dialogs(app, label):
    """The settings' integrations: "Connect Hermes", "Manage Hermes" over the
    connection it saved, and a new "Folder automation", each once it has
    loaded what it shows; the connection removed again for the next run."""
    choose(app, "Settings")
    choose(app, "Integrations")
    screenshot(f"{label}-integrations")
    press(app, "Connect Hermes")
    dialog = wait_for(lambda: dialog_named(app, "Connect Hermes"), 'no "Connect Hermes" dialog')
    wait_for(lambda: find(dialog, ACCESS_LOADED, contains=True), f'"Connect Hermes" never showed "{ACCESS_LOADED}"')
    check_placed(app, "Connect Hermes", label)
    press(dialog, "All current and future notes")
    press(dialog, "Connect")
    wait_for(lambda: dialog_named(app, "Connect Hermes") is None, '"Connect Hermes" did not close on "Connect"')
    shows(app, CONNECTED)
    press(app, "Manage access")
    dialog = wait_for(lambda: dialog_named(app, "Manage Hermes"), 'no "Manage Hermes" dialog')
    wait_for(lambda: find(dialog, ACCESS_LOADED, contains=True), f'"Manage Hermes" never showed "{ACCESS_LOADED}"')
    check_placed(app, "Manage Hermes", label)
    close_dialog(app, "Manage Hermes", "Cancel")
    press(app, "Disconnect")
    wait_for(lambda: find(app, "Connect Hermes", BUTTONS), '"Disconnect" did not offer "Connect Hermes" again')
    press(app, "Add folder automation")
    dialog = wait_for(lambda: dialog_named(app, "Folder automation"), 'no "Folder automation" dialog')
    wait_for(lambda: find(dialog, "Choose folder", BUTTONS), '"Folder automation" never showed its form')
    check_placed(app, "Folder automation", label)
    close_dialog(app, "Folder automation", "Cancel")


def run(program_path, probe_path, folder):
    env, filled = filled_notebook(program_path, probe_path, folder, (*NOTEBOOKS[:-1], LONG_NOTEBOOK))
    # A home folder of the run's own, whose Hermes settings list a server.
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(home, ".hermes"))
    with open(os.path.join(home, ".hermes", "config.yaml"), "w") as out:
        out.write(HERMES_SETTINGS)
    env = dict(env, HOME=home)
    env.pop("HERMES_HOME", None)
    for theme, size in RUNS:
        label = f"{theme}-{size[0]}x{size[1]}"
        checked_in(program_path, env, {"theme": theme}, size, label, [
            lambda app, window, label=label: check_settings_dialogs(app, label),
            lambda app, window, label=label: check_integration_dialogs(app, label),
            lambda app, window, label=label: check_library_dialogs(app, filled, label),
            lambda app, window, label=label: check_note_dialogs(app, filled, label),
            lambda app, window, label=label: check_recording_dialogs(app, filled, label),
        ])


if __name__ == "__main__":
    sys.exit(run_script("e2e_dialogs", "ZELVAN_APP NOTEBOOK_PROBE", run, sys.argv[1:]))
