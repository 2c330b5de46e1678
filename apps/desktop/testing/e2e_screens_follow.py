"""The week's notebook of fuller_notebook.py, end to end inside the private
session of session.py, in the light theme at 1280x720 or the dark one at
1021x650: what a screen shows follows each change without reopening it.

- "Load models" brings its result into view, where the person looks;
- "Review saved versions" lists the saved versions without a press, asking
  the notebook again while it still prepares them;
- the recording detail's "Rename note" keeps the page where it was, the
  heading in view, and the quick recording menu, opened with the keys,
  shows the new title under "LAST NOTE" over the bus, also after a
  restart;
- the refused "Paste attachment" leaves the note where it was scrolled to,
  with "Paste attachment" in view;
- the documents workspace's notice is whole with "Dismiss" on a wide
  window, and cut with "Details" under 600 wide, when the window goes so
  narrow;
- with a notebook chosen in the library and its overview open, a new
  recording filed into it from the saved panel ("Notebook: Unfiled") shows
  in the library's list and count and in the overview's count within 2 s,
  before "Done"; then a note added with "Add existing notes" shows in the
  overview's count, its "Notes" tab and its "not generated yet" line within
  2 s, without reopening it;
- a note with no recording of its own, open while a recording runs and
  ends, keeps the objects a screen reader reads on its page: only its
  controls' states change;
- Tab goes round Search with a query's hits listed (the hits a list
  entered once) and Devices & Privacy, and Shift+Tab back, as
  tab_rounds.py checks them.

    /usr/bin/python3 e2e_screens_follow.py ZELVAN_APP NOTEBOOK_PROBE WINDOW
"""

import os
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

from covered_controls import shown_part
from e2e_fuller_notebook import (PASTE_REFUSED, RUNS, checked_in, choose_provider_api, defunct, dialog_named,
                                 filled_notebook, open_note, scrolled_into_page, shown_popup, shown_windows,
                                 type_into)
from e2e_keyboard import focus_on, key
from e2e_record_play import (BUTTONS, Failure, act, click, enabled_button, extents, find, move_pointer, nodes, press,
                             run_script, shown_controls, showing, shows, wait_for, xdotool)
import fuller_notebook

LOADING_MODELS = "Loading models\u2026"
# What "Load models" may answer from an address where nothing listens.
UNREACHABLE = "http://127.0.0.1:9/v1"
PREPARING = "Checking the latest saved changes. Refresh to continue."
SAVED_VERSIONS_SHOWN = ("No conflicting edits to review.", "No earlier saved versions yet.")
RENAMED = "Weekly review renamed"
QUICK_MENU = "Quick recording menu"
LAST_NOTE = "LAST NOTE"
# The time a list or count has to follow a change.
FOLLOW_SECONDS = 2


def in_view(node):
    """Whether the node's middle shows inside everything around it."""
    box = extents(node)
    part = shown_part(node)
    middle = (box[0] + box[2] // 2, box[1] + box[3] // 2)
    return (part[2] > 0 and part[3] > 0 and part[0] <= middle[0] <= part[0] + part[2]
            and part[1] <= middle[1] <= part[1] + part[3])


# The roles of a line of text: a label, or a notification where it tells
# what an action did.
TEXT_ROLES = (pyatspi.ROLE_LABEL, pyatspi.ROLE_NOTIFICATION)


def labels(app):
    """The names of the shown lines of text."""
    found = set()
    for node in app_nodes(app):
        try:
            if node.getRole() in TEXT_ROLES and node.name:
                found.add(node.name)
        except Exception:
            continue
    return found


def app_nodes(app):
    return nodes(app, visible_only=True)


def check_load_models(app):
    """"Load models" against an address where nothing listens: its answer,
    shown under "Test connection", comes into view."""
    press(app, "Settings")
    press(app, "Models")
    choose_provider_api(app)
    type_into(app, "API base URL", UNREACHABLE)
    load = scrolled_into_page(app, lambda: wait_for(lambda: find(app, "Load models", BUTTONS), 'no "Load models"'),
                              "Load models")
    before = labels(app)
    click(load)

    def answer():
        for node in app_nodes(app):
            try:
                if (node.getRole() in TEXT_ROLES and node.name and node.name not in before
                        and node.name != LOADING_MODELS):
                    return node
            except Exception:
                continue
        return None
    line = wait_for(answer, 'no answer of "Load models"', seconds=30)
    time.sleep(0.5)
    shot("load-models")
    try:
        wait_for(lambda: in_view(line), "", seconds=FOLLOW_SECONDS)
    except Failure:
        raise Failure(f'the answer of "Load models", "{line.name}", at {extents(line)}, is out of view '
                      f"(shown part {shown_part(line)})") from None


def check_saved_versions(app):
    """"Review saved versions" lists them without a press of "Refresh
    versions"."""
    press(app, "Settings")
    press(app, "Recovery")
    press(app, "Review saved versions")
    seen_preparing = []

    def listed():
        if find(app, PREPARING) is not None:
            seen_preparing.append(True)
        return any(find(app, text) is not None for text in SAVED_VERSIONS_SHOWN)
    wait_for(listed, "the saved versions listed without a press", seconds=180)
    shot("saved-versions")
    if seen_preparing:
        raise Failure(f'"{PREPARING}" was shown on the way')
    press(app, "Back")


def check_rename_keeps_place(app, filled):
    """The recording's detail: a control low on the page focused by a click,
    the page scrolled back to its top with the wheel, then "Rename note"
    saved: the heading and Play stay where they were."""
    open_note(app, filled["recording"])
    press(app, "Open recording")
    wait_for(lambda: find(app, "Back to note", BUTTONS), "the recording's detail")
    low = scrolled_into_page(app, lambda: wait_for(lambda: find(app, "Identify speakers", BUTTONS),
                                                   'no "Identify speakers"'), "Identify speakers")
    low.queryComponent().grabFocus()
    time.sleep(0.5)
    # Back to the top with the wheel, the focus left below.
    box = extents(low)
    move_pointer(box[0] + box[2] // 2, box[1])
    for _ in range(30):
        xdotool("click", "4")
    time.sleep(0.5)
    heading = wait_for(lambda: find(app, filled["recording"], (pyatspi.ROLE_LABEL,)), "the recording's heading")
    if not in_view(heading):
        raise Failure("the heading is out of view after the wheel")
    top = extents(heading)[1]
    press(app, "Rename note")
    dialog = wait_for(lambda: dialog_named(app, "Note title"), 'no "Note title" dialog')
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", RENAMED)
    click(wait_for(lambda: find(dialog, "Save", BUTTONS), 'no "Save" in "Note title"'))
    wait_for(lambda: dialog_named(app, "Note title") is None, 'the "Note title" dialog did not close')
    renamed = wait_for(lambda: find(app, RENAMED, (pyatspi.ROLE_LABEL,)), "the renamed heading",
                       seconds=FOLLOW_SECONDS + 3)
    time.sleep(1.5)
    renamed = wait_for(lambda: find(app, RENAMED, (pyatspi.ROLE_LABEL,)), "the renamed heading")
    shot("renamed")
    if not in_view(renamed) or abs(extents(renamed)[1] - top) > 4:
        raise Failure(f"after the rename the heading moved from {top} to {extents(renamed)[1]} "
                      f"(in view: {in_view(renamed)})")
    check_last_note(app, RENAMED, "after the rename")


def named_in(root):
    """The names of the shown nodes under `root`, in the order a screen
    reader walks them."""
    found = []
    for node in nodes(root, visible_only=True):
        try:
            if node is not root and node.name and showing(node):
                found.append(node.name)
        except Exception:
            continue
    return found


def check_last_note(app, title, when):
    """The quick recording menu, opened with the keys from its button in
    the title bar: over the bus it holds "LAST NOTE" and, right after it,
    the last recording's note under `title` as a button; Escape shuts it."""
    shown = shown_windows(app)
    focus_on(app, QUICK_MENU)
    key("space")
    wait_for(lambda: shown_windows(app) > shown, f"{when}: Space on the quick recording menu's button opened nothing")
    time.sleep(0.5)
    shot(f"quick-menu-{when}")
    menu = wait_for(lambda: shown_popup(app, QUICK_MENU), f'{when}: no "{QUICK_MENU}" in the accessibility tree')
    names = []

    def read():
        names[:] = named_in(menu)
        note = find(menu, title, BUTTONS)
        return (LAST_NOTE in names and note is not None and names.index(LAST_NOTE) + 1 < len(names)
                and names[names.index(LAST_NOTE) + 1] == title)
    try:
        wait_for(read, "", seconds=FOLLOW_SECONDS + 3)
    except Failure:
        tree = [(node.getRoleName(), node.name, showing(node)) for node in nodes(menu)]
        raise Failure(f'{when}: the quick recording menu reads {names} over the bus, not "{LAST_NOTE}" '
                      f'and the button "{title}"; under it: {tree}') from None
    key("Escape")
    wait_for(lambda: shown_popup(app, QUICK_MENU) is None and shown_windows(app) <= shown,
             f"{when}: the quick recording menu did not shut on Escape")


def shot(name):
    """A screenshot of the screen into the folder ZELVAN_E2E_SHOTS names,
    when it names one: what the run saw, for a person to look at."""
    folder = os.environ.get("ZELVAN_E2E_SHOTS")
    if folder:
        subprocess.run(["import", "-window", "root", os.path.join(folder, name + ".png")], check=False)


def shot_on_failure(name, check, app, window):
    try:
        check(app, window)
    except Failure:
        shot(f"{name}-failed")
        raise


def check_paste_keeps_place(app, filled):
    """A note scrolled down a little: the refused "Paste attachment" leaves
    it there, the button in view."""
    open_note(app, filled["map_note"])
    paste = scrolled_into_page(app, lambda: wait_for(lambda: find(app, "Paste attachment", BUTTONS),
                                                     'no "Paste attachment"'), "Paste attachment")
    act(paste)
    try:
        shows(app, PASTE_REFUSED)
    finally:
        shot("paste")
    time.sleep(1.5)
    paste = wait_for(lambda: find(app, "Paste attachment", BUTTONS), 'no "Paste attachment"')
    shot("paste")
    if not in_view(paste):
        raise Failure(f'"Paste attachment" at {extents(paste)} is out of view after the refused paste '
                      f"(shown part {shown_part(paste)})")


def text_of(node):
    """The text a text field holds; empty without a field."""
    if node is None:
        return ""
    text = node.queryText()
    return text.getText(0, text.characterCount)


def window_width(window):
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True,
                              stdout=subprocess.PIPE, text=True).stdout
    return int(next(line for line in geometry.splitlines() if line.startswith("WIDTH=")).split("=")[1])


def check_notice_details(app, window, size, filled):
    """The refused paste's notice, whole with "Dismiss" alone on a wide
    window; asked for 560 wide, the window goes as narrow as its content
    lets it: under 600 the notice is cut and offers "Details", whose dialog
    shows it whole and closes with "Close", and "Dismiss" takes it away."""
    open_note(app, filled["map_note"])
    press(app, "Paste attachment")
    shows(app, PASTE_REFUSED)
    if find(app, "Details", BUTTONS) is not None:
        raise Failure(f'"Details" offered at {size[0]} wide')
    xdotool("windowsize", "--sync", window, "560", str(size[1]))
    try:
        time.sleep(1)
        shot("notice-narrow")
        width = window_width(window)
        if width >= 600:
            # The window keeps a width of its content's: the notice is wide.
            time.sleep(1)
            if find(app, "Details", BUTTONS) is not None:
                raise Failure(f'"Details" offered at {width} wide')
            press(app, "Dismiss")
            return
        details = wait_for(lambda: find(app, "Details", BUTTONS), f'no "Details" at {width} wide')
        act(details)
        dialog = wait_for(lambda: dialog_named(app, "Details"), 'no "Details" dialog')
        shot("details-narrow")
        wait_for(lambda: PASTE_REFUSED in text_of(find(dialog, "Message details")),
                 "the whole message in the details")
        press(dialog, "Close")
        wait_for(lambda: dialog_named(app, "Details") is None, 'the "Details" dialog did not close')
        shows(app, PASTE_REFUSED, contains=True)
        press(app, "Dismiss")
        wait_for(lambda: find(app, PASTE_REFUSED) is None, "the notice gone after \"Dismiss\"")
    finally:
        xdotool("windowsize", "--sync", window, str(size[0]), str(size[1]))
        time.sleep(1)


# The notebook the library chooses for the filing and adding checks, and
# the note added to it from another notebook.
FILED_NOTEBOOK = "Clients"
# How long the work begun by choosing a notebook takes to end.
AT_REST_SECONDS = 5
COUNT_LINE = re.compile(r"^(\d+) notes?( · .*)?$")


def notes_in(name):
    """The number of notes a count line names, or None."""
    match = COUNT_LINE.match(name or "")
    return int(match.group(1)) if match else None


def count_lines(app):
    """The library's count line and the open overview's, told apart by
    where they stand: the library's lies over the "Notes" list's column,
    the overview's right of it. Each is (number, name) or None."""
    notes = find(app, "Notes", (pyatspi.ROLE_LIST,))
    if notes is None:
        return None, None
    try:
        column = extents(notes)
    except (NotImplementedError, GLib.GError):
        # The list was made anew between the look and the question.
        return None, None
    library = overview = None
    for node in app_nodes(app):
        try:
            if node.getRole() != pyatspi.ROLE_LABEL or notes_in(node.name) is None or not showing(node):
                continue
            box = extents(node)
        except Exception:
            continue
        if box[0] < column[0] + column[2]:
            library = (notes_in(node.name), node.name)
        else:
            overview = (notes_in(node.name), node.name)
    return library, overview


def library_rows(app):
    """The names of the rows of the library's "Notes" list."""
    notes = find(app, "Notes", (pyatspi.ROLE_LIST,))
    if notes is None:
        return []
    return [node.name for node in nodes(notes) if node.getRole() == pyatspi.ROLE_LIST_ITEM]


def open_notebook_overview(app, name):
    """Chooses the notebook `name` in the library's "Notebooks" list and
    opens its overview; answers the overview's count of notes."""
    press(app, "Library")
    notebooks = wait_for(lambda: find(app, "Notebooks", (pyatspi.ROLE_LIST,)), 'no "Notebooks" list')
    row = wait_for(lambda: next((node for node in nodes(notebooks) if node.getRole() == pyatspi.ROLE_LIST_ITEM
                                 and node.name == name), None), f'no notebook row "{name}"')
    click(row)
    press(app, "Notebook overview")
    wait_for(lambda: find(app, "NOTEBOOK", (pyatspi.ROLE_LABEL,)), f'the overview of "{name}" did not open')
    counts = wait_for(lambda: (lambda lines: lines if lines[0] and lines[1] and lines[0][0] == lines[1][0]
                               else None)(count_lines(app)),
                      f'the library and the overview of "{name}" count its notes alike')
    return counts[0][0]


def choose_tab(app, name):
    """Chooses the overview's tab `name`."""
    act(wait_for(lambda: find(app, name, (pyatspi.ROLE_PAGE_TAB,)), f'no tab "{name}"'))


def follows(what, check):
    """`check` holds within FOLLOW_SECONDS, without a press: what it last
    saw goes into the failure."""
    seen = []

    def held():
        result, shown = check()
        seen[:] = [shown]
        return result
    try:
        wait_for(held, "", seconds=FOLLOW_SECONDS)
    except Failure:
        shot("follows-failed")
        raise Failure(f"{what} within {FOLLOW_SECONDS} s: {seen[0] if seen else 'nothing seen'}") from None


def check_recording_filed(app):
    """A notebook chosen and its overview open; a recording, stopped, then
    filed into that notebook from the saved panel's "Notebook: Unfiled":
    within 2 s, before "Done", the library lists it, and the library's
    count and the overview's count have grown by one."""
    before = open_notebook_overview(app, FILED_NOTEBOOK)
    press(app, "Record")
    press(app, "Start recording")
    stop = enabled_button(app, "Stop")
    time.sleep(2)
    click(stop)
    unfiled = wait_for(lambda: find(app, "Notebook: Unfiled", BUTTONS), 'no "Notebook: Unfiled" in the saved panel',
                       seconds=30)
    act(unfiled)
    dialog = wait_for(lambda: dialog_named(app, "Move to notebook"), 'no "Move to notebook" dialog')
    act(wait_for(lambda: find(dialog, FILED_NOTEBOOK, BUTTONS), f'no "{FILED_NOTEBOOK}" in "Move to notebook"'))
    wait_for(lambda: dialog_named(app, "Move to notebook") is None, 'the "Move to notebook" dialog did not close')
    wait_for(lambda: find(app, f"Notebook: {FILED_NOTEBOOK}", BUTTONS), f'no "Notebook: {FILED_NOTEBOOK}" after the move')

    def filed():
        library, overview = count_lines(app)
        rows = library_rows(app)
        grown = (library and overview and library[0] == before + 1 and overview[0] == before + 1
                 and any(row.startswith("Audio note") for row in rows))
        return grown, f"library {library}, overview {overview}, rows {rows[:8]}"
    follows(f'the recording filed into "{FILED_NOTEBOOK}" ({before} notes before) in its list and counts', filed)
    shot("recording-filed")
    press(app, "Done")


def check_existing_notes_added(app):
    """The overview of a notebook open; a note of another notebook added
    with "Add existing notes": within 2 s the overview counts it, lists it
    in its "Notes" tab and counts it among the notes not generated yet."""
    before = open_notebook_overview(app, FILED_NOTEBOOK)
    choose_tab(app, "Overview")

    def omissions():
        for node in app_nodes(app):
            try:
                match = re.match(r"^(\d+) notes not generated yet", node.name or "")
            except Exception:
                continue
            if match:
                return int(match.group(1))
        return None
    omitted = wait_for(lambda: omissions(), 'no "not generated yet" line in the overview')
    # The program at rest, as a person finds it who reads the overview
    # first: the work begun as the notebook was chosen (its translation
    # tried) has ended, and nothing but the addition reads it again.
    time.sleep(AT_REST_SECONDS)
    press(app, "Add existing notes")
    dialog = wait_for(lambda: dialog_named(app, f"Add notes to {FILED_NOTEBOOK}"),
                      f'no "Add notes to {FILED_NOTEBOOK}" dialog')
    added = fuller_notebook.MAP_NOTE
    act(wait_for(lambda: find(dialog, added, (pyatspi.ROLE_CHECK_BOX,)), f'no "{added}" to add'))
    press(dialog, "Add 1 note")
    wait_for(lambda: dialog_named(app, f"Add notes to {FILED_NOTEBOOK}") is None, 'the "Add notes" dialog did not close')

    def counted():
        library, overview = count_lines(app)
        line = omissions()
        return (overview and overview[0] == before + 1 and line == omitted + 1,
                f'overview {overview}, library {library}, "not generated yet" {line} (was {omitted})')
    follows(f'the note added to "{FILED_NOTEBOOK}" ({before} notes before) in the overview\'s counts', counted)
    choose_tab(app, "Notes")

    def listed():
        shown = [node.name for node in app_nodes(app) if node.getRole() == pyatspi.ROLE_PUSH_BUTTON
                 and node.name == added]
        return bool(shown), f"shown: {shown_controls(app)[:40]}"
    follows(f'"{added}" in the overview\'s "Notes" tab', listed)
    shot("notes-added")


# The controls of an open note's page, each drawn once with the page.
NOTE_PAGE_CONTROLS = ("Rename note", "Note options", "Export", "Text", "Image", "Paste attachment", "File",
                      "Edit text")
# How long after the saved state shows the page is watched.
AFTER_SAVED_SECONDS = 3


def check_note_kept_through_recording(app, filled):
    """The map's note open, a recording started and stopped from the
    recording panel: the note's controls found before "Stop" are the same
    objects over the bus once the saved state shows and a while after."""
    open_note(app, filled["map_note"])
    press(app, "Record")
    press(app, "Start recording")
    stop = enabled_button(app, "Stop")
    time.sleep(2)
    page = [(name, find(app, name, BUTTONS)) for name in NOTE_PAGE_CONTROLS]
    page = [(name, node) for name, node in page if node is not None]
    if len(page) < 4:
        raise Failure(f"the note's controls not found: {shown_controls(app)}")
    click(stop)
    shows(app, "Saved", contains=True)
    time.sleep(AFTER_SAVED_SECONDS)
    gone = [name for name, node in page if defunct(node)]
    shot("note-kept")
    press(app, "Done")
    if gone:
        raise Failure(f'the note "{filled["map_note"]}" was drawn anew as the recording ended: '
                      f'{", ".join(gone)} gone')


def run(program_path, probe_path, window, folder):
    env, filled = filled_notebook(program_path, probe_path, folder)
    if window not in RUNS:
        raise Failure(f"no window {window!r}: one of {', '.join(RUNS)}")
    theme, size = RUNS[window]
    label = f"{theme}, {size[0]}x{size[1]}"
    # The renamed note is the last one recorded until the later checks
    # record again: the quick menu reads its title before and after a
    # restart, the title read from the notebook.
    checked_in(program_path, env, {"theme": theme}, size, label,
               [lambda app, window: shot_on_failure(
                   "rename", lambda app, window: check_rename_keeps_place(app, filled), app, window)])
    checks = [
        ("last-note", lambda app, window: check_last_note(app, RENAMED, "after a restart")),
        ("paste", lambda app, window: check_paste_keeps_place(app, filled)),
        ("notice", lambda app, window: check_notice_details(app, window, size, filled)),
        ("load-models", lambda app, window: check_load_models(app)),
        ("saved-versions", lambda app, window: check_saved_versions(app)),
        ("notes-added", lambda app, window: check_existing_notes_added(app)),
        ("recording-filed", lambda app, window: check_recording_filed(app)),
        ("note-kept", lambda app, window: check_note_kept_through_recording(app, filled)),
        ("rounds", lambda app, window: check_rounds(app)),
    ]
    checked_in(program_path, env, {"theme": theme}, size, f"{label}, restarted",
               [lambda app, window, name=name, check=check: shot_on_failure(name, check, app, window)
                for name, check in checks])


# A word of every segment of the recording: Search lists many hits.
ROUND_QUERY = "roadmap"


def check_rounds(app):
    """Tab round Search with a query's hits listed, and Devices & Privacy,
    and Shift+Tab back (tab_rounds.py), each from its first control."""
    # Imported here: the rounds use the keyboard run's keys and listener.
    from tab_rounds import check_tab_round
    press(app, "Search")
    type_into(app, "Search your notes", ROUND_QUERY)
    key("Return")
    wait_for(lambda: find(app, ROUND_QUERY, (pyatspi.ROLE_LIST_ITEM,), contains=True), f'no hit of "{ROUND_QUERY}"')
    check_tab_round(app, "Search with its hits", "Search your notes", roles=(pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT))
    press(app, "Devices & Privacy")
    check_tab_round(app, "Devices & Privacy", "Sign in")


if __name__ == "__main__":
    sys.exit(run_script("e2e_screens_follow", "ZELVAN_APP NOTEBOOK_PROBE WINDOW", run, sys.argv[1:]))
