"""The program by the keyboard alone, inside the private session of
session.py, on the week's notebook of fuller_notebook.py, in the dark theme
at the smallest window and in the light one at the window it opens with.
The way to each place goes through the accessibility tree (a focus given,
a tab chosen, as a screen reader does); what is checked there is done with
keys only, and read back through the tree:

- the mind map: Tab from the map's toolbar lands on a topic, the arrows
  walk the topics, Alt+Right moves the focused one 32 px to the right (the
  stored position the map shows after its reload), and Tab goes on out;
- the export sheet: Space on "Transcript" ticks it and the focus stays on
  it; Tab walks the sheet with "Save file" after the content, through
  named controls only;
- "Edit task" saved with the keys: the focus goes back to the task's
  options, named by the new title;
- a transcript's passage found in Search and opened by Space has the
  focus on its turn;
- Control+Shift+R: the recording panel has the focus on its first control;
  Space on "Pause" leaves it on "Resume" and back; "Stop" leaves it on the
  saved view's first control, the note's title; in the note opened from
  there Space on "Play recording" leaves it on the shown play button;
- the export's file dialog shut by Escape gives the focus back to "Save
  file", and Enter on a content box saves; Space on "Hide note list" and
  on a task's box leaves the focus, and the last focus event, on the
  control named anew; the due-date calendar's table is named by its month,
  its days by their dates, and the arrows are heard on the day they reach;
  Control+Shift+R from the play button, then "Stop" and "Done": the focus
  is back on the play button.

    /usr/bin/python3 e2e_keyboard.py ZELVAN_APP NOTEBOOK_PROBE WINDOW
"""

import datetime
import re
import sys
import time

import pyatspi
from gi.repository import GLib

from e2e_fuller_notebook import (RUNS, checked_in, dialog_named, field_text, filled_notebook, focused, focused_name,
                                 grab_focus, grab_found, list_item, open_section, wait_focus)
from e2e_record_play import BUTTONS, Failure, extents, find, press, run_script, shown_controls, wait_for, xdotool

# How many Tabs a walk may take before it has gone round.
LONGEST_WALK = 60
# How long the recording runs before "Stop".
RECORDED_SECONDS = 8


def key(*names):
    xdotool("key", "--delay", "60", *names)
    time.sleep(0.3)


def focus_on(app, name, roles=BUTTONS):
    """Gives the focus to the control of that name. A menu or a page that
    closes as it is given may give the focus back to where it was: it is
    given again, as a person would."""
    for _ in range(3):
        node = wait_for(lambda: find(app, name, roles), f'no "{name}"')
        grab_focus(node, name)
        try:
            wait_for(lambda: focused_name(app) == name, f'the focus on "{name}"', seconds=5)
            return node
        except Failure:
            continue
    wait_focus(app, name, "given to it three times")
    return node


def in_canvas(node):
    """Whether the node is a topic of the map's canvas."""
    try:
        parent = node.parent
        return parent is not None and parent.name == "Mind map" and node.getRole() == pyatspi.ROLE_PUSH_BUTTON
    except Exception:
        return False


def focused_topic(app, holds=lambda node: True):
    """The topic of the map that has the focus, where `holds` holds of it.
    Looked up once for both: a redraw of the map takes the focus from a
    topic for a moment, between two looks, and may destroy the topic found."""
    node = focused(app)
    try:
        return node if node is not None and in_canvas(node) and holds(node) else None
    except (NotImplementedError, GLib.GError):
        return None


def open_note_by_keys(app, title):
    """Opens a note of the library: the focus on its row, then Enter."""
    press(app, "Library")
    row = list_item(app, title)
    notes = row.parent
    grab_focus(notes, "Notes")

    def current_row():
        for index in range(notes.childCount):
            child = notes.getChildAtIndex(index)
            try:
                if child.getRole() == pyatspi.ROLE_LIST_ITEM and child.getState().contains(pyatspi.STATE_FOCUSED):
                    return child.name or ""
            except Exception:
                continue
        return ""
    for _ in range(LONGEST_WALK):
        if current_row().startswith(title):
            break
        key("Down")
    else:
        raise Failure(f'the arrows never reached the row "{title}"')
    key("Return")
    wait_for(lambda: find(app, title, contains=True, roles=(pyatspi.ROLE_LABEL,)), f'the note "{title}" did not open')


def check_map(app, filled):
    open_note_by_keys(app, filled["map_note"])
    open_section(app, "Mind map")
    wait_for(lambda: find(app, filled["topic"], BUTTONS), f'no topic "{filled["topic"]}"')
    # The docked transcript leaves the map under 600 wide, the narrow
    # layout where topics are not nudged: it goes away first.
    hide = find(app, "Hide transcript", BUTTONS)
    if hide is not None:
        grab_focus(hide, "Hide transcript")
        key("space")
        wait_for(lambda: find(app, "Hide transcript", BUTTONS) is None, '"Hide transcript" did not hide it')
    # A map under 600 wide is the narrow layout: the sidebar folds away to
    # give it room, as a person at a small window does.
    canvas = wait_for(lambda: find(app, "Mind map", (pyatspi.ROLE_IMAGE, pyatspi.ROLE_CANVAS, pyatspi.ROLE_UNKNOWN,
                                                     pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL)), "no map canvas")
    if extents(canvas)[2] < 600 + 40 and find(app, "Collapse sidebar", BUTTONS) is not None:
        focus_on(app, "Collapse sidebar")
        key("space")
        wait_for(lambda: find(app, "Collapse sidebar", BUTTONS) is None, '"Collapse sidebar" did not fold it')
    focus_on(app, "Scroll to selected topic")
    walked = []
    for _ in range(LONGEST_WALK):
        key("Tab")
        walked.append(focused_name(app))
        first = focused_topic(app)
        if first is not None:
            break
    else:
        raise Failure(f"Tab never reached a topic of the map; it went through {walked}")
    first_name = first.name
    key("Right")
    moved = wait_for(lambda: focused_topic(app, lambda node: node.name != first_name),
                     f'Right from the topic "{first_name}" moved the focus to no other topic')
    name = moved.name
    before = extents(moved)
    key("alt+Right")
    try:
        wait_for(lambda: focused_topic(app, lambda node: node.name == name and extents(node)[0] == before[0] + 32),
                 f'Alt+Right moved "{name}" 32 to the right')
    except Failure as failure:
        now = focused_topic(app)
        canvas = now.parent if now else None
        raise Failure(f"{failure}; it stands at {extents(now) if now else None}, from {before}, "
                      f"the focus on {focused_name(app)}, the map at {extents(canvas) if canvas else None}") from None
    key("Left")
    wait_for(lambda: focused_topic(app, lambda node: node.name != name),
             f'Left from "{name}" moved the focus to no other topic')
    key("Tab")
    wait_for(lambda: focused_topic(app) is None and focused(app) is not None, "Tab did not leave the map's topics")


def check_export(app, filled):
    focus_on(app, "Export")
    key("space")
    sheet = wait_for(lambda: dialog_named(app, "Export note"), 'no "Export note" dialog')
    box = wait_for(lambda: find(sheet, "Transcript", (pyatspi.ROLE_CHECK_BOX,)), 'no "Transcript" box')
    grab_focus(box, "Transcript")
    wait_focus(app, "Transcript", "given to the box")
    key("space")
    wait_for(lambda: find(sheet, "Transcript", (pyatspi.ROLE_CHECK_BOX,)).getState().contains(pyatspi.STATE_CHECKED),
             '"Transcript" ticked by Space')
    time.sleep(0.5)
    wait_focus(app, "Transcript", "after Space ticked it")
    focus_on(sheet, "Close export")
    walked = []
    for _ in range(LONGEST_WALK):
        key("Tab")
        name = focused_name(app)
        walked.append(name)
        if name == "Save file":
            break
    else:
        raise Failure(f'Tab never reached "Save file"; it went through {walked}')
    unnamed = [name for name in walked if name.startswith("(an unnamed")]
    if unnamed or "Transcript" not in walked or walked.index("Transcript") > walked.index("Save file"):
        raise Failure(f'Tab from "Close export" went through {walked}')
    key("Escape")
    wait_for(lambda: dialog_named(app, "Export note") is None, "Escape did not close the export sheet")


def check_edit_task(app, filled):
    press(app, "Tasks")
    options = f'Task options: {filled["task"]}'
    # The board makes the cards a column shows as it scrolls: the task is
    # found by its word, as a person finds one among many.
    find_field = "Find tasks, owners or dates"
    field = wait_for(lambda: find(app, find_field, (pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT)), f'no "{find_field}" field')
    grab_focus(field, find_field)
    wait_focus(app, find_field, "given to the field")
    xdotool("type", "--delay", "20", filled["task_word"])

    def to_options():
        # A menu button offers no focus of its own to a screen reader: Tab
        # comes to it from the task's box before it.
        focus_on(app, f'Complete {filled["task"]}')
        key("Tab")
        wait_focus(app, options, "one Tab after the task's box")
    to_options()
    key("space")
    dialog = None
    for _ in range(2):
        # A menu opened by the keys has its first entry, "Edit task", chosen.
        key("Return")
        try:
            dialog = wait_for(lambda: dialog_named(app, "Edit task"), 'no "Edit task" dialog', 10)
            break
        except Failure:
            key("Escape")
            to_options()
            key("space")
    if dialog is None:
        raise Failure(f'"Edit task" never opened from "{options}"')
    wait_for(lambda: focused(dialog) is not None, 'no focus in the "Edit task" dialog')
    xdotool("type", "--delay", "20", " today")
    focus_on(dialog, "Save")
    key("space")
    wait_for(lambda: dialog_named(app, "Edit task") is None, 'the "Edit task" dialog did not close')
    wait_focus(app, f'Task options: {filled["task"]} today', 'after "Edit task" was saved')


def check_search_hit(app):
    """A transcript's passage found in Search and opened by Space: the focus
    is on that passage's turn, shown, named by its first words."""
    words = "Segment 150"
    press(app, "Search")
    field = wait_for(lambda: find(app, "Search your notes", (pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT)),
                     'no "Search your notes" field')
    grab_focus(field, "Search your notes")
    wait_focus(app, "Search your notes", "given to the field")
    xdotool("type", "--delay", "20", words)
    key("Return")
    # The index still at work may find more, and the list is made anew.
    grab_found(lambda: find(app, words, (pyatspi.ROLE_LIST_ITEM,), contains=True), f'the hit of "{words}"')
    key("space")

    def on_passage():
        node = focused(app)
        # A turn's button: its time, then its first words.
        return (node is not None and node.getState().contains(pyatspi.STATE_SHOWING) and
                re.match(r"\d\d:\d\d(:\d\d)? " + words + ":", node.name or "") is not None)
    try:
        wait_for(on_passage, f'the focus on the opened passage "{words}"')
    except Failure as failure:
        raise Failure(f"{failure}; it is on {focused_name(app)}") from None


def check_recording_panel(app):
    # Each key, and where the focus is to be after it.
    steps = [("ctrl+shift+r", "Collapse to pill"), ("Tab", "Pause"), ("space", "Resume"), ("space", "Pause"),
             ("Tab", "Marker"), ("Tab", "Stop")]
    after = "the start"
    for pressed, name in steps:
        key(pressed)
        wait_focus(app, name, f"after {pressed} from {after}")
        after = name
    # Seconds of sound, so that its playback below lasts beyond the looks
    # through the tree, which take a second or more on a loaded machine.
    time.sleep(RECORDED_SECONDS)
    key("space")

    def saved():
        node = focused(app)
        if node is None or not node.name or node.name in ("Stop", "Saving…", "Quick recording menu"):
            return None
        return node if node.getState().contains(pyatspi.STATE_SHOWING) else None
    try:
        wait_for(saved, 'the focus on a named, shown control after "Stop"')
    except Failure as failure:
        raise Failure(f"{failure}; it is on {focused_name(app)}; shown: {shown_controls(app)}") from None
    # The saved view's first control, the note's title, has it.
    wait_focus(app, "Note title", 'after "Stop"')
    # The note opened from there plays: the focus stays on the play button,
    # shown, as it turns into the pause button and back. Until that note
    # shows (a second or more on a loaded machine), the note open before it
    # is shown with a play button of its own recording.
    title = field_text(app, "Note title").strip()
    focus_on(app, "Open note")
    key("space")
    wait_for(lambda: find(app, title, contains=True, roles=(pyatspi.ROLE_LABEL,)), f'the note "{title}" did not open')
    focus_on(app, "Play recording")
    for pressed, name in (("space", "Pause playback"), ("space", "Play recording")):
        key(pressed)
        try:
            wait_for(lambda: focused_name(app) == name and focused(app).getState().contains(pyatspi.STATE_SHOWING),
                     f'the focus on a shown "{name}" after {pressed}')
        except Failure as failure:
            raise Failure(f"{failure}; it is on {focused_name(app)}; shown: {shown_controls(app)}") from None


def check_done_gives_focus_back(app):
    """Control+Shift+R from the play button, the recording stopped, then
    "Done" of the saved recording: the focus is back on the play button."""
    wait_focus(app, "Play recording", "before the second recording")
    key("ctrl+shift+r")
    wait_focus(app, "Collapse to pill", "after Control+Shift+R")
    time.sleep(2)
    focus_on(app, "Stop")
    key("space")
    wait_focus(app, "Note title", 'after "Stop"')
    focus_on(app, "Done")
    key("space")
    wait_for(lambda: find(app, "Done", BUTTONS) is None, '"Done" did not close the saved recording')
    wait_focus(app, "Play recording", 'after "Done"')


class FocusHeard:
    """The controls that the program's focus events name, in the order
    they came: noted as they come, read after, as a screen reader speaks
    them."""
    EVENT = "object:state-changed:focused"

    def __init__(self):
        self.sources = []
        pyatspi.Registry.registerEventListener(self._heard, self.EVENT)

    def _heard(self, event):
        if event.detail1 == 1:
            self.sources.append(event.source)

    def last(self):
        """The name of the control of the last focus event, or None."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + 1
        while context.pending() and time.monotonic() < deadline:
            context.iteration(False)
        for source in reversed(self.sources):
            try:
                return source.name or f"(an unnamed {source.getRoleName()})"
            except Exception:
                continue
        return None

    def wait_last(self, name, after):
        try:
            wait_for(lambda: self.last() == name, f'the last focus event naming "{name}" {after}', seconds=10)
        except Failure as failure:
            raise Failure(f"{failure}; it named {self.last()}") from None

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._heard, self.EVENT)


def keeps_focus(app, pressed, name, after=None):
    """Space on the control `pressed`, given the focus: the focus, and the
    last focus event, on `name`."""
    heard = FocusHeard()
    try:
        focus_on(app, pressed, BUTTONS)
        key(after or "space")
        wait_focus(app, name, f"after {after or 'Space'} on \"{pressed}\"")
        heard.wait_last(name, f"after {after or 'Space'} on \"{pressed}\"")
    finally:
        heard.close()


def check_note_list_toggle(app):
    """Space on "Hide note list" and back: the focus stays on the toggle."""
    keeps_focus(app, "Hide note list", "Show note list")
    keeps_focus(app, "Show note list", "Hide note list")


def check_export_keys(app):
    """The export sheet's file dialog shut by Escape gives the focus back to
    "Save file"; Enter on a content box saves, as in a dialog."""
    focus_on(app, "Export")
    key("space")
    sheet = wait_for(lambda: dialog_named(app, "Export note"), 'no "Export note" dialog')
    title = "Save exported note"
    focus_on(sheet, "Save file")
    key("space")
    wait_for(lambda: dialog_named(app, title), f'"Save file" opened no "{title}" dialog')
    key("Escape")
    wait_for(lambda: dialog_named(app, title) is None, f'Escape did not shut "{title}"')
    wait_focus(app, "Save file", f'after Escape in "{title}"')
    box = wait_for(lambda: find(sheet, "Transcript", (pyatspi.ROLE_CHECK_BOX,)), 'no "Transcript" box')
    grab_focus(box, "Transcript")
    wait_focus(app, "Transcript", "given to the box")
    key("Return")
    wait_for(lambda: dialog_named(app, title), f'Enter on "Transcript" opened no "{title}" dialog')
    key("Escape")
    wait_for(lambda: dialog_named(app, title) is None, f'Escape did not shut "{title}"')
    wait_focus(app, "Transcript", f'after Escape in "{title}" opened by Enter')
    key("Escape")
    wait_for(lambda: dialog_named(app, "Export note") is None, "Escape did not close the export sheet")


def check_board_space(app, filled):
    """Space on a card's box moves the card to the column of its status:
    the focus goes with it, to the box named anew, and back."""
    title = f'{filled["task"]} today'
    keeps_focus(app, f"Complete {title}", f"Reopen {title}")
    keeps_focus(app, f"Reopen {title}", f"Complete {title}")


def day_name(day):
    """A day as the calendar's cells are named: weekday, month, day, year."""
    return f"{day:%A}, {day:%B} {day.day}, {day.year}"


def check_calendar(app, filled):
    """"Choose due date" of "Edit task": the days' table is named by the
    month it shows, each day by its whole date, the chosen one selected;
    the arrows are heard on the day they reach, and Page Down renames the
    table by the next month."""
    options = f'Task options: {filled["task"]} today'
    # A menu button offers no focus of its own to a screen reader: Tab
    # comes to it from the task's box before it.
    focus_on(app, f'Complete {filled["task"]} today')
    key("Tab")
    wait_focus(app, options, "one Tab after the task's box")
    # Return opens the menu with its first entry, "Edit task", chosen, and
    # Return takes it.
    key("Return")
    key("Return")
    editor = wait_for(lambda: dialog_named(app, "Edit task"), f'Return, Return on "{options}" opened no "Edit task"')
    check_due_date_picker(app, editor)


def check_due_date_picker(app, editor):
    """"Choose due date" of the "Edit task" dialog `editor`, shut after."""
    focus_on(editor, "Choose due date")
    key("space")
    picker = wait_for(lambda: dialog_named(app, "Choose due date"), 'no "Choose due date" dialog')
    today = datetime.date.today()
    table = wait_for(lambda: find(picker, f"{today:%B} {today.year}", (pyatspi.ROLE_TABLE,)),
                     f'no table named "{today:%B} {today.year}" in "Choose due date"')
    names = [table.getChildAtIndex(index).name for index in range(table.childCount)]
    days = names[7:]
    if len(days) != 42 or any(not re.match(r"\w+, \w+ \d+, \d{4}$", name or "") for name in days):
        raise Failure(f"the calendar's days are named {days}")
    selected = [table.getChildAtIndex(index).name for index in range(table.childCount)
                if table.getChildAtIndex(index).getState().contains(pyatspi.STATE_SELECTED)]
    if selected != [day_name(today)]:
        raise Failure(f"the calendar's selected day is {selected}, not {day_name(today)}")
    heard = FocusHeard()
    try:
        grab_focus(table, "the days' table")
        reached = today
        for pressed, days in (("Right", 1), ("Down", 7)):
            key(pressed)
            reached += datetime.timedelta(days=days)
            heard.wait_last(day_name(reached), f"after {pressed} in the calendar")
        key("Next")
        month = reached.replace(day=1) + datetime.timedelta(days=32)
        wait_for(lambda: find(picker, f"{month:%B} {month.year}", (pyatspi.ROLE_TABLE,)),
                 f'Page Down showed no table named "{month:%B} {month.year}"')
    finally:
        heard.close()
    key("Escape")
    wait_for(lambda: dialog_named(app, "Choose due date") is None, 'Escape did not shut "Choose due date"')
    key("Escape")
    wait_for(lambda: dialog_named(app, "Edit task") is None, 'Escape did not shut "Edit task"')


def run_in(program_path, env, theme, size, filled):
    checked_in(program_path, env, {"theme": theme}, size, f"{theme}, {size[0]}x{size[1]}", [
        lambda app, window: check_map(app, filled),
        lambda app, window: check_export(app, filled),
        lambda app, window: check_export_keys(app),
        lambda app, window: check_note_list_toggle(app),
        lambda app, window: check_edit_task(app, filled),
        lambda app, window: check_calendar(app, filled),
        lambda app, window: check_board_space(app, filled),
        lambda app, window: check_search_hit(app),
        lambda app, window: check_recording_panel(app),
        lambda app, window: check_done_gives_focus_back(app),
    ])


def run(program_path, probe_path, window, folder):
    if window not in RUNS:
        raise Failure(f"no window {window!r}: one of {', '.join(RUNS)}")
    env, filled = filled_notebook(program_path, probe_path, folder)
    theme, size = RUNS[window]
    run_in(program_path, env, theme, size, filled)


if __name__ == "__main__":
    sys.exit(run_script("e2e_keyboard", "ZELVAN_APP NOTEBOOK_PROBE WINDOW", run, sys.argv[1:]))
