"""The program by the keyboard alone, inside the private session of
session.py, on the week's notebook of fuller_notebook.py, in the dark theme
at the smallest window and in the light one at the window it opens with.
The way to each place goes through the accessibility tree (a focus given,
a tab chosen, as a screen reader does); what is checked there is done with
keys only, and read back through the tree:

- the mind map: Tab from the map's toolbar lands on a topic, the arrows
  walk the topics as in a tree (Right to the first subtopic, Left to the
  parent, Up and Down to the topics beside), Alt+Right moves the focused
  one 32 px to the right (the stored position the map shows after its
  reload), and Tab goes on out;
- the export sheet: Space on "Transcript" ticks it and the focus stays on
  it; Tab walks the sheet with "Save file" after the content, through
  named controls only;
- "Edit task" saved with the keys: the focus goes back to the task's
  options, named by the new title;
- a transcript's passage found in Search and opened by Space has the
  focus on its turn; Home and End in a task's menu choose its first and
  last entry; the recording's transcript is a list of its segments that
  Tab enters once and Down moves along, each row's controls heard by the
  segment's time and text, no two alike;
- a screen reader hears the map's topic that has the keyboard, not the
  canvas: the last control told over the bus as taking the focus is the
  topic after Tab onto the map and after "Edit topic", "Move branch under"
  and "Connect to" are saved, each told once, with the focus on the topic;
  a subtopic's subtopic archived from its topic dialog leaves the focus on
  its parent, told once; a topic dragged with the mouse onto its subtopic
  keeps the keyboard, no topic dialog taking it, and Right goes on to a
  subtopic; a file chosen in "Add files" from a note's "File" gives it
  back to "File", and the recording detail's "Rename note" saved with the
  keys to "Rename note", each told once;
- no focus out of sight: each control Tab reaches in the Library (from the
  bottom of its scrolled upper part round to its top) and on Search (from
  the last of many hits, the list scrolled to its end, round to the first)
  is told inside the window; Space on a recording's "Play recording" keeps
  the focus on that button, shown; Page Down, Page Up, End and Home leave
  the focus inside the window in the Library's notes, Search's results and
  the recording's transcript;
- Escape out of a note row's menu (Shift+F10, the menu key), "Sort",
  "Task options" and a topic's "More actions" tells the bus the opener;
- Control+Shift+R: the recording panel has the focus on its first control;
  Space on "Pause" leaves it on "Resume" and back; "Stop" leaves it on the
  saved view's first control, the note's title; the bus hears each of
  these once, on that control; in the note opened from
  there Space on "Play recording" leaves it on the shown play button;
- the export's file dialog shut by Escape gives the focus back to "Save
  file", and Enter on a content box saves; Space on "Hide note list" and
  on a task's box leaves the focus, and the last focus event, on the
  control named anew; the due-date calendar's table is named by its month,
  its days by their dates, and the arrows are heard on the day they reach;
  Control+Shift+R from the play button, then "Stop" and "Done": the focus
  is back on the play button, each told once; the switches of Devices &
  Privacy and of Settings are told at the extents they are drawn in;
- End, Home and Page Down on a turn of a note's transcript move the
  keyboard with the view, to the last and the first turn, told once;
- each message of the table NOTICE_TABLE, shown after its action, and the
  board's "Moved … to …" after a move from a card's menu, comes over the
  bus as a notification;
- Tab round a note's page, its mind map, the recording's detail (its walk
  cut at DETAIL_ROUND presses) and the Library with a notebook chosen, and
  Shift+Tab back, as tab_rounds.py checks them.

    /usr/bin/python3 e2e_keyboard.py ZELVAN_APP NOTEBOOK_PROBE WINDOW
"""

import datetime
import os
import re
import sys
import time

import pyatspi
from gi.repository import GLib

import fuller_notebook
from covered_controls import main_window
from e2e_fuller_notebook import (PASTE_REFUSED, RUNS, checked_in, choose_in_menu, click_in_view, dialog_named,
                                 field_text, filled_notebook, focused, focused_name, grab_focus, grab_found, list_item,
                                 open_note, open_section, outside, shown_windows, type_into, wait_focus)
from e2e_record_play import (BUTTONS, Failure, extents, find, move_pointer, nodes, press, run_script, shown_controls,
                             showing, wait_for, xdotool)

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
        try:
            node = wait_for(lambda: find(app, name, roles), f'no "{name}"')
        except Failure as failure:
            raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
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


def current_row(app):
    """The name of the row of the "Notes" list that has the focus, or "".
    The list is looked for anew each time: a reload of the library while
    the keys are pressed may replace the one found before."""
    try:
        notes = find(app, "Notes", (pyatspi.ROLE_LIST,))
        for index in range(notes.childCount if notes is not None else 0):
            child = notes.getChildAtIndex(index)
            try:
                if child.getRole() == pyatspi.ROLE_LIST_ITEM and child.getState().contains(pyatspi.STATE_FOCUSED):
                    return child.name or ""
            except Exception:
                continue
    except Exception:  # destroyed while it was read
        pass
    return ""


def open_note_by_keys(app, title):
    """Opens a note of the library: the focus on its row, then Enter."""
    press(app, "Library")
    list_item(app, title)
    grab_found(lambda: find(app, "Notes", (pyatspi.ROLE_LIST,)), "Notes")
    for _ in range(LONGEST_WALK):
        if current_row(app).startswith(title):
            break
        key("Down")
    else:
        raise Failure(f'the arrows never reached the row "{title}"')
    key("Return")
    wait_for(lambda: find(app, title, contains=True, roles=(pyatspi.ROLE_LABEL,)), f'the note "{title}" did not open')


def tab_onto_topic(app):
    """Tab from "Scroll to selected topic" until a topic of the map has the
    focus; that topic."""
    focus_on(app, "Scroll to selected topic")
    walked = []
    for _ in range(LONGEST_WALK):
        key("Tab")
        walked.append(focused_name(app))
        topic = focused_topic(app)
        if topic is not None:
            return topic
    raise Failure(f"Tab never reached a topic of the map; it went through {walked}")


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
    first_name = tab_onto_topic(app).name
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


def check_map_arrows(app):
    """The plain arrows go among the map's topics as in a tree: Right to the
    first subtopic, Left to the parent, Up and Down to the topics beside of
    the same parent, and nowhere before the first or past the last of them
    nor above the root. The map's root has three subtopics, each with three
    of its own (fuller_notebook.py)."""
    subtopics = {"Roadmap": {"Quarterly budget", "Topic 1", "Topic 2"},
                 "Quarterly budget": {"Topic 3", "Topic 4", "Topic 5"},
                 "Topic 1": {"Topic 6", "Topic 7", "Topic 8"},
                 "Topic 2": {"Topic 9", "Topic 10", "Topic 11"}}

    def arrow(pressed, among=None):
        """Presses the arrow: the focus goes to a topic of `among`, or, with
        none, stays where it is. The topic it is on after."""
        before = focused_topic(app).name
        key(pressed)
        if among is None:
            time.sleep(0.5)
            now = focused_topic(app)
            if now is None or now.name != before:
                raise Failure(f'{pressed} from the topic "{before}" moved the focus to {focused_name(app)}')
            return before
        try:
            return wait_for(lambda: focused_topic(app, lambda node: node.name in among),
                            f'{pressed} from "{before}" to one of {sorted(among)}').name
        except Failure as failure:
            raise Failure(f"{failure}; it is on {focused_name(app)}") from None
    root = tab_onto_topic(app).name
    if root != "Roadmap":
        raise Failure(f'Tab onto the map focused "{root}", not its root "Roadmap"')
    arrow("Left")
    arrow("Up")
    first = arrow("Right", subtopics[root])
    second = arrow("Down", subtopics[root] - {first})
    arrow("Down", subtopics[root] - {first, second})
    arrow("Down")
    arrow("Up", {second})
    arrow("Up", {first})
    arrow("Up")
    arrow("Right", subtopics[first])
    arrow("Left", {first})
    arrow("Left", {root})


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
    # A menu opened by the keys has its first entry, "Edit task", chosen, and
    # says so: Return takes the entry told.
    told = FocusTold()
    try:
        key("space")
        told.wait_last("Edit task", f'as the menu of "{options}" opened by Space')
    finally:
        told.close()
    key("Return")
    dialog = wait_for(lambda: dialog_named(app, "Edit task"), f'Return on the told "Edit task" of "{options}" '
                      'opened no "Edit task" dialog', 10)
    wait_for(lambda: focused(dialog) is not None, 'no focus in the "Edit task" dialog')
    xdotool("type", "--delay", "20", " today")
    focus_on(dialog, "Save")
    told = FocusTold()
    try:
        told_once(app, told, "space", f'Task options: {filled["task"]} today', 'on "Save" of "Edit task"')
    finally:
        told.close()
    wait_for(lambda: dialog_named(app, "Edit task") is None, 'the "Edit task" dialog did not close')


def check_search_hit(app):
    """A transcript's passage found in Search and opened by Space: the focus
    is on that passage's turn, shown, named by its time and described by
    its whole text."""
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
    told = FocusTold()
    told.start()
    key("space")

    def on_passage():
        node = focused(app)
        # A turn's button: named by its time, the turn's text whole in its
        # description.
        return (node is not None and node.getState().contains(pyatspi.STATE_SHOWING) and
                re.fullmatch(r"\d\d:\d\d(:\d\d)?", node.name or "") is not None and
                (node.description or "").endswith(f"{words}: we went through the roadmap and the budget once more."))
    try:
        wait_for(on_passage, f'the focus on the opened passage "{words}"')
        heard, passage = told.names(), focused_name(app)
        if heard != [passage]:
            raise Failure(f'Space on the hit of "{words}": the bus was told of the focus on {heard}, '
                          f'not once on "{passage}"')
    except Failure as failure:
        raise Failure(f"{failure}; it is on {focused_name(app)}") from None
    finally:
        told.close()


def check_recording_panel(app):
    # Each key, and where the focus is to be after it.
    # The bus hears each once, on that control.
    steps = [("ctrl+shift+r", "Collapse to pill"), ("Tab", "Pause"), ("space", "Resume"), ("space", "Pause"),
             ("Tab", "Marker"), ("Tab", "Stop")]
    after = "the start"
    told = FocusTold()
    try:
        for pressed, name in steps:
            told_once(app, told, pressed, name, f"from {after}")
            after = name
        # Seconds of sound, so that its playback below lasts beyond the looks
        # through the tree, which take a second or more on a loaded machine.
        time.sleep(RECORDED_SECONDS)
        told_once(app, told, "space", "Note title", 'on "Stop"')
    finally:
        told.close()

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


class FocusTold:
    """What the program tells over the accessibility bus as taking the
    keyboard focus, as a screen reader hears it. An announcement carries
    the control: it is noted as it comes, and only the last one is read,
    once the run looks (a read inside the callback would wait for the
    program while further announcements come, see e2e_paired_desktop)."""
    EVENT = "object:state-changed:focused"
    PUMP_SECONDS = 1

    # How long the bus stays quiet once an action is done before what it
    # told is read.
    QUIET_SECONDS = 1.5

    # How long the bus stays quiet before what is told from then on is
    # taken as the next action's: the program tells a control's focus once
    # it has stayed a moment, so the one given just before may come late.
    SETTLED_SECONDS = 1

    def __init__(self):
        self.heard = []
        self.told = []
        self.latest = None
        pyatspi.Registry.registerEventListener(self._heard, self.EVENT)

    def _heard(self, event):
        if event.detail1:
            self.heard.append(event.source)
            self.told.append(event.source)

    def pump(self, seconds):
        """Takes in what the bus tells for `seconds`."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while context.pending():
                context.iteration(False)
            if time.monotonic() >= deadline:
                return
            time.sleep(0.05)

    def start(self):
        """Forgets what was told so far, once the bus is quiet."""
        heard = None
        while heard != len(self.told):
            heard = len(self.told)
            self.pump(self.SETTLED_SECONDS)
        self.told = []

    def names(self):
        """The names of the controls told since `start`, once the bus is
        quiet; None for one gone since."""
        self.pump(self.QUIET_SECONDS)
        found = []
        for source in self.told:
            try:
                found.append(source.name)
            except Exception:
                found.append(None)
        return found

    def last(self):
        """The control told last so far: its name, role and extents, or
        None while none was told; (None, None, None) once it is gone."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + self.PUMP_SECONDS
        while context.pending() and time.monotonic() < deadline:
            context.iteration(False)
        if self.heard:
            self.latest = self.heard[-1]
            self.heard = []
        if self.latest is None:
            return None
        try:
            return self.latest.name, self.latest.getRole(), extents(self.latest)
        except Exception:
            return None, None, None

    def wait_last(self, name, after):
        """Waits until the control told last is named `name`."""
        try:
            wait_for(lambda: (self.last() or (None,))[0] == name, f'the last focus event naming "{name}" {after}',
                     seconds=10)
        except Failure as failure:
            raise Failure(f"{failure}; it named {self.last()}") from None

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._heard, self.EVENT)


def told_once(app, told, pressed, name, after):
    """Presses the key `pressed`: the focus ends on `name`, and the bus is
    told of the focus once, on it, with no control on the way."""
    told.start()
    key(pressed)
    wait_focus(app, name, f"after {pressed} {after}")
    heard = told.names()
    if heard != [name]:
        raise Failure(f'{pressed} {after}: the bus was told of the focus on {heard}, not once on "{name}"')


def escape_told(app, told, opener, opening, what):
    """The key `opening` on the focused control `opener` opens its menu,
    and Escape shuts it: the bus is told of the focus on the opener again."""
    before = shown_windows(app)
    key(opening)
    wait_for(lambda: shown_windows(app) > before, f"{opening} on {what} opened no menu")
    told.start()
    key("Escape")
    wait_for(lambda: shown_windows(app) <= before, f"Escape did not shut the menu of {what}")
    heard = told.names()
    if not heard or heard[-1] != opener:
        raise Failure(f'Escape out of the menu of {what}: the bus was told of {heard}, not of "{opener}"')


def check_menus_escape(app):
    """A note row's menu (Shift+F10, the menu key) and "Sort", each shut by
    Escape: the bus hears the control that has the focus again (as after
    "Task options" in check_calendar and a topic's "More actions" in
    check_map_focus_told)."""
    told = FocusTold()
    try:
        press(app, "Library")
        grab_found(lambda: find(app, "Notes", (pyatspi.ROLE_LIST,)), "Notes")
        key("Down")
        try:
            row = wait_for(lambda: current_row(app), 'a row of "Notes" focused')
        except Failure as failure:
            raise Failure(f"{failure}; the focus is on {focused_name(app)!r}") from None
        for opening in ("shift+F10", "Menu"):
            escape_told(app, told, row, opening, f'the row "{row}"')
        # A menu button offers no focus of its own to a screen reader: it
        # is the last stop before the list.
        key("shift+Tab")
        wait_focus(app, "Sort", 'one Shift+Tab from "Notes"')
        escape_told(app, told, "Sort", "space", '"Sort"')
    finally:
        told.close()


def pages_in_view(app, what):
    """Page Down, Page Up, End and Home on the focused control: after each
    the focused control lies inside the window."""
    frame = window_frame(app)
    for pressed in ("Next", "Next", "Prior", "End", "Home"):
        key(pressed)
        time.sleep(0.3)
        try:
            wait_for(lambda: (lambda node: node is not None and not outside(extents(node), frame))(focused(app)),
                     f"{what}: the focus inside the window at {frame} after {pressed}")
        except Failure as failure:
            node = focused(app)
            raise Failure(f"{failure}; it is on {focused_name(app)} at {extents(node) if node else None}") from None


def told_topic(app, told, name, after):
    """The last control told as focused is the topic `name`, inside the
    window, and stays it."""
    frame = window_frame(app)

    def on_topic():
        last = told.last()
        return (last is not None and last[0] == name and last[1] == pyatspi.ROLE_PUSH_BUTTON and
                not outside(last[2], frame))
    try:
        wait_for(on_topic, f'the topic "{name}" told last as focused inside the window {after}')
        time.sleep(0.5)
        if not on_topic():
            raise Failure(f'the topic "{name}" told as focused {after}, and then another')
    except Failure as failure:
        raise Failure(f"{failure}; the last told is {told.last()}, the window at {frame}") from None


def saved_topic_choice(app, told, topic, menu_index, title):
    """Space on the focused topic opens its dialog; the menu entry at
    `menu_index` of "More actions" opens the choice `title`, whose first
    option is chosen with Space: the focus is back on the topic, told
    once."""
    key("space")
    dialog = wait_for(lambda: dialog_named(app, "Topic"), f'no "Topic" dialog for "{topic}"')
    choose_in_menu(app, lambda: find(dialog, "More actions", BUTTONS), "More actions", menu_index)
    choice = wait_for(lambda: dialog_named(app, title), f'no "{title}" dialog')
    options = [node for node in nodes(choice) if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name]
    if not options:
        raise Failure(f'"{title}" offers no topic')
    grab_focus(options[0], options[0].name)
    wait_focus(app, options[0].name, f'given to the first option of "{title}"')
    told_once(app, told, "space", topic, f'on the first option of "{title}"')
    wait_for(lambda: dialog_named(app, title) is None, f'"{title}" did not close on Space')


def check_map_focus_told(app, filled):
    """Tab onto a topic, and the topic's "Edit topic", "Move branch under"
    and "Connect to" saved by the keys: each time the topic that has the
    focus is the control told last as taking it."""
    told = FocusTold()
    try:
        topic = tab_onto_topic(app).name
        told_topic(app, told, topic, "after Tab onto the map")
        key("space")
        dialog = wait_for(lambda: dialog_named(app, "Topic"), f'no "Topic" dialog for "{topic}"')
        focus_on(dialog, "More actions")
        escape_told(app, told, "More actions", "space", f'"More actions" of "{topic}"')
        focus_on(dialog, "Edit topic")
        key("space")
        editor = wait_for(lambda: dialog_named(app, "Edit topic"), 'no "Edit topic" dialog')
        wait_for(lambda: focused(editor) is not None, 'no focus in the "Edit topic" dialog')
        xdotool("type", "--delay", "20", " again")
        topic += " again"
        focus_on(editor, "Save")
        told_once(app, told, "space", topic, 'on "Save" of "Edit topic"')
        wait_for(lambda: dialog_named(app, "Edit topic") is None, 'the "Edit topic" dialog did not close')
        told_topic(app, told, topic, 'after "Edit topic" was saved')
        for index, title in ((2, "Move branch under"), (3, "Connect to")):
            saved_topic_choice(app, told, topic, index, title)
            told_topic(app, told, topic, f'after "{title}"')
    finally:
        told.close()


def check_archive_told(app):
    """A subtopic's subtopic archived from its topic dialog's "More actions"
    (its last entry, taken by End and Return): the focus goes to its parent,
    told once."""
    told = FocusTold()
    try:
        tab_onto_topic(app)
        key("Right")
        parent = wait_for(lambda: focused_topic(app, lambda node: node.name != "Roadmap"),
                          "Right from the root moved the focus to no subtopic").name
        key("Right")
        leaf = wait_for(lambda: focused_topic(app, lambda node: node.name != parent),
                        f'Right from "{parent}" moved the focus to none of its subtopics').name
        key("space")
        dialog = wait_for(lambda: dialog_named(app, "Topic"), f'no "Topic" dialog for "{leaf}"')
        before = shown_windows(app)
        click_in_view(app, lambda: find(dialog, "More actions", BUTTONS), "More actions",
                      taken=lambda: shown_windows(app) > before)
        key("End")
        told_once(app, told, "Return", parent, f'on "Archive branch" of "{leaf}"')
        wait_for(lambda: find(app, leaf, BUTTONS) is None, f'"{leaf}" still shown after "Archive branch"')
        told_topic(app, told, parent, f'after "{leaf}" was archived')
    finally:
        told.close()


def check_map_drag(app):
    """The topic Tab lands on dragged with the mouse onto its first
    subtopic, the pointer left resting there past the hover's delay: the
    keyboard stays on the dragged topic, which no topic dialog takes from
    it, and Right goes to a subtopic as in a tree."""
    dragged = tab_onto_topic(app).name
    key("Right")
    child = wait_for(lambda: focused_topic(app, lambda node: node.name != dragged),
                     f'Right from "{dragged}" moved the focus to no subtopic').name
    key("Left")
    wait_for(lambda: focused_topic(app, lambda node: node.name == dragged), f'Left from "{child}" back to "{dragged}"')
    frame = window_frame(app)
    start, end = (extents(wait_for(lambda: find(app, name, BUTTONS), f'no topic "{name}"'))
                  for name in (dragged, child))
    if outside(start, frame) or outside(end, frame):
        raise Failure(f'"{dragged}" at {start} and "{child}" at {end} are not both inside the window at {frame}')
    move_pointer(start[0] + start[2] // 2, start[1] + start[3] // 2)
    xdotool("mousedown", "1")
    for step in range(1, 11):
        move_pointer(start[0] + start[2] // 2 + (end[0] + end[2] // 2 - start[0] - start[2] // 2) * step // 10,
                     start[1] + start[3] // 2 + (end[1] + end[3] // 2 - start[1] - start[3] // 2) * step // 10)
    xdotool("mouseup", "1")
    try:
        time.sleep(1.5)
        if dialog_named(app, "Topic") is not None:
            raise Failure(f'a "Topic" dialog opened after "{dragged}" was dropped onto "{child}"')
        wait_focus(app, dragged, f'after "{dragged}" was dropped onto "{child}"')
    finally:
        # Off the map: the arrows may scroll it, and a topic brought under a
        # resting pointer opens as hovered.
        move_pointer(frame[0] + 4, frame[1] + frame[3] - 4)
    key("Right")
    wait_for(lambda: focused_topic(app, lambda node: node.name != dragged),
             f'Right from the dropped "{dragged}" moved the focus to no subtopic; it is on {focused_name(app)}')


def check_add_files_told(app, filled, folder):
    """"File" on a note's attachments, a file chosen in "Add files" with
    the keys: the focus is back on "File", told once."""
    added = os.path.join(folder, "added by the keys.txt")
    with open(added, "w") as out:
        out.write("A file added with the keys.\n")
    open_note(app, filled["map_note"])
    open_section(app, "Attachments")
    focus_on(app, "File")
    key("space")
    dialog = wait_for(lambda: dialog_named(app, "Add files"), 'no "Add files" dialog on "File"')
    wait_for(lambda: focused(dialog) is not None, 'no focus in the "Add files" dialog')
    xdotool("type", "--delay", "20", added)
    told = FocusTold()
    try:
        told_once(app, told, "Return", "File", 'in "Add files"')
    finally:
        told.close()
    wait_for(lambda: find(app, os.path.basename(added), contains=True), "the added file's card")


def check_rename_told(app, filled):
    """The recording detail's "Rename note" saved with the keys: the focus
    is back on "Rename note", told once."""
    open_note(app, filled["recording"])
    press(app, "Open recording")
    wait_for(lambda: find(app, "Back to note", BUTTONS), "the recording's detail")
    focus_on(app, "Rename note")
    key("space")
    dialog = wait_for(lambda: dialog_named(app, "Note title"), 'no "Note title" dialog on "Rename note"')
    wait_for(lambda: focused(dialog) is not None, 'no focus in the "Note title" dialog')

    def retitle(title):
        key("ctrl+a")
        xdotool("type", "--delay", "20", title)
        focus_on(dialog, "Save")
    retitle(filled["recording"] + " again")
    told = FocusTold()
    try:
        told_once(app, told, "space", "Rename note", 'on "Save" of "Note title"')
    finally:
        told.close()
    wait_for(lambda: dialog_named(app, "Note title") is None, 'the "Note title" dialog did not close')
    # Its title back, for the checks after this one.
    key("space")
    dialog = wait_for(lambda: dialog_named(app, "Note title"), 'no "Note title" dialog on "Rename note"')
    retitle(filled["recording"])
    key("space")
    wait_for(lambda: dialog_named(app, "Note title") is None, 'the "Note title" dialog did not close')
    wait_for(lambda: find(app, filled["recording"], (pyatspi.ROLE_LABEL,)), "the recording's title back")
    press(app, "Back to note")


def window_frame(app):
    return extents(main_window(app))


def walk_in_view(app, told, start, last, what, roles=BUTTONS):
    """Tab from the control `start` until the control `last` is told as
    focused; each control told on the way lies inside the window."""
    focus_on(app, start, roles)
    frame = window_frame(app)
    walked = []
    for _ in range(LONGEST_WALK):
        key("Tab")
        name, role, box = wait_for(told.last, "a control told as focused after Tab")
        walked.append(name)
        if box is not None and outside(box, frame):
            raise Failure(f'{what}: Tab from "{start}" focused "{name}" at {box}, outside the window at {frame}; '
                          f'it went through {walked}')
        if name == last:
            return
    raise Failure(f'{what}: Tab from "{start}" never reached "{last}"; it went through {walked}')


def check_focus_in_view(app, filled):
    """The Library's and Search's Tab rounds stay in view, and Space on a
    recording's "Play recording" keeps the focus on it."""
    told = FocusTold()
    try:
        press(app, "Library")
        # Tab along the filters at the bottom of the Library's upper part
        # scrolls it down.
        walk_in_view(app, told, "Search note titles", "Trash", "Library", (pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT))
        # Tab enters the upper part at its top from the control before it,
        # the part scrolled down by the wheel as a reader leaves it.
        focus_on(app, "Refresh library")
        key("shift+Tab")
        before = wait_for(lambda: (lambda last: last and last[0] != "Refresh library" and last[0])(told.last()),
                          'a control before "Refresh library"')
        box = extents(wait_for(lambda: find(app, "Refresh library", BUTTONS), 'no "Refresh library"'))
        move_pointer(box[0] + box[2] // 2, box[1] + box[3] // 2)
        for _ in range(5):
            xdotool("click", "5")
        time.sleep(0.3)
        key("Tab")
        frame = window_frame(app)
        try:
            wait_for(lambda: (lambda last: last and last[0] == "Refresh library" and not outside(last[2], frame))(
                told.last()), f'"Refresh library" told inside the window at {frame} after Tab from "{before}"')
        except Failure as failure:
            raise Failure(f"Library: {failure}; the last told is {told.last()}") from None
        notes = wait_for(lambda: find(app, "Notes", (pyatspi.ROLE_LIST,)), 'no "Notes" list')
        grab_focus(notes, "Notes")
        pages_in_view(app, "the Library's notes")
        # A row's menu button: Tab from its row.
        grab_focus(notes, "Notes")
        key("Tab")
        wait_for(lambda: focused_name(app).startswith("Organize "), 'Tab from the notes list onto a row\'s "Organize"')
        pages_in_view(app, "a row's menu button in the Library's notes")

        press(app, "Search")
        type_into(app, "Search your notes", "Follow up")
        key("Return")

        def hits():
            found = [node for node in nodes(app, visible_only=True) if node.getRole() == pyatspi.ROLE_LIST_ITEM and
                     (node.name or "").endswith("Follow up on item 29")]
            return found[-1] if found else None
        last_hit = wait_for(hits, 'the hit of "Follow up on item 29"').name
        # From the last hit, the list at its end, as a reader leaves it: Tab
        # round the page comes back into the list at that hit; Home then
        # reaches the first.
        walk_in_view(app, told, last_hit, last_hit, "Search", (pyatspi.ROLE_LIST_ITEM,))
        pages_in_view(app, "Search's results")

        open_note(app, filled["recording"])
        press(app, "Open recording")
        focus_on(app, "Play recording")
        frame = window_frame(app)
        for pressed, name in (("space", "Pause"), ("space", "Play recording")):
            key(pressed)
            try:
                wait_for(lambda: focused_name(app) == name and not outside(extents(focused(app)), frame),
                         f'the focus on a shown "{name}" after {pressed}')
            except Failure as failure:
                raise Failure(f"{failure}; it is on {focused_name(app)}, the last told {told.last()}") from None
        focus_on(app, "Correct segment at 00:00")
        pages_in_view(app, "the recording's transcript")
        press(app, "Back to note")
    finally:
        told.close()


def list_around(node):
    """The list item holding `node` and the list holding that item, or
    (None, None), also for a node gone."""
    try:
        row = node
        while row is not None and row.getRole() != pyatspi.ROLE_LIST_ITEM:
            row = row.parent
        return (row, row.parent) if row is not None else (None, None)
    except (NotImplementedError, GLib.GError):
        return None, None


def inside(node, root):
    """Whether the node is `root` or under it; false for a gone node."""
    try:
        while node is not None and node != root:
            node = node.parent
    except Exception:
        return False
    return node is not None


def check_list_entered_once(app, start, rows, walk, down, what):
    """The control `start` is in a list of `rows` list items, at its first
    place; Tab from it passes the names `walk` (the rest of its row's
    controls) and then leaves the list, Shift+Tab comes back to the row's
    last control, and Down there goes to the name `down`, the same control
    of the next row. Each stop read over the bus."""
    node = focus_on(app, start)
    row, items = list_around(node)
    if items is None or items.getRole() != pyatspi.ROLE_LIST or items.childCount != rows:
        raise Failure(f'{what}: "{start}" is in no list of {rows} items: '
                      f'{items and (items.getRoleName(), items.childCount)}')
    if row.getIndexInParent() != 0:
        raise Failure(f'{what}: the row of "{start}" is told at place {row.getIndexInParent()}')
    for name in walk:
        key("Tab")
        wait_focus(app, name, f"{what}: Tab along the first row")
    key("Tab")
    wait_for(lambda: focused_name(app) not in (walk[-1], "(nothing focused)"), f"{what}: Tab out of the list")
    if inside(focused(app), items):
        raise Failure(f'{what}: Tab from the first row\'s last control stayed in the list, on "{focused_name(app)}"')
    key("shift+Tab")
    wait_focus(app, walk[-1], f"{what}: Shift+Tab back into the list")
    key("Down")
    wait_focus(app, down, f'{what}: Down on "{walk[-1]}"')
    reached = list_around(focused(app))[0]
    if reached is None or reached.getIndexInParent() != 1:
        raise Failure(f'{what}: Down reached "{down}" at place {reached and reached.getIndexInParent()}')


def check_transcript_rows(app, filled):
    """The recording's transcript is one list of its segments, which Tab
    enters once: Tab from the first row's time goes to its "Correct
    segment" and then out of the list, and Down goes to the next row's;
    each row's time button and "Correct segment" say which segment they
    are for, by its time in the name and its whole text in the
    description, and no two are heard alike."""
    open_note(app, filled["recording"])
    press(app, "Open recording")
    check_list_entered_once(app, "00:00", filled["segments"], ["Correct segment at 00:00"],
                            "Correct segment at 00:03", "the recording's transcript")
    heard = []
    for name in ("00:00", "Correct segment at 00:00", "00:03", "Correct segment at 00:03"):
        node = wait_for(lambda: find(app, name, BUTTONS), f'no "{name}"')
        heard.append((node.name or "", node.description or ""))
    said = "we went through the roadmap and the budget once more."
    expected = []
    for index in range(2):
        time_shown = f"00:{index * 3:02d}"
        text = f"Segment {index}: {said}"
        expected += [(time_shown, f"Play from {time_shown}: {text}"), (f"Correct segment at {time_shown}", text)]
    if heard != expected or len(set(heard)) != len(heard):
        raise Failure(f"the recording's transcript rows are heard as {heard}")
    press(app, "Back to note")


def check_note_transcript_keys(app, filled):
    """In the transcript of the recording's note (200 turns, 3 s apart):
    End, Home and Page Down on a turn's time button move the keyboard with
    the view, End to the last turn and Home to the first, each told once,
    on a button in view."""
    open_note(app, filled["recording"])
    if find(app, "00:00", BUTTONS) is None:
        press(app, "Show transcript")
    focus_on(app, "00:00")
    told = FocusTold()
    try:
        for pressed, name in (("End", "09:57"), ("Home", "00:00")):
            told_once(app, told, pressed, name, 'on a turn of the note\'s transcript')
            if not showing(focused(app)):
                raise Failure(f'{pressed} left the focus on "{name}" out of view')
        told.start()
        key("Page_Down")
        wait_for(lambda: focused_name(app) not in ("00:00", "(nothing focused)"),
                 "the focus moved on by Page Down in the note's transcript")
        node = focused(app)
        if told.names() != [node.name] or not showing(node):
            raise Failure(f'Page Down left the focus on "{node.name}", in view: {showing(node)}, told: {told.names()}')
    finally:
        told.close()


def focus_task_options(app, filled):
    """Gives the focus to the filled task's menu button and returns its name.
    A menu button offers no focus of its own to a screen reader: Tab comes
    to it from the task's box before it."""
    options = f'Task options: {filled["task"]} today'
    focus_on(app, f'Complete {filled["task"]} today')
    key("Tab")
    wait_focus(app, options, "one Tab after the task's box")
    return options


def check_menu_ends(app, filled):
    """Home and End in a task's menu, opened by the keys, choose its first
    and its last entry, each told over the bus as the entry with the focus;
    Escape shuts it."""
    options = focus_task_options(app, filled)
    heard = FocusTold()
    try:
        key("space")
        heard.wait_last("Edit task", f'after Space on "{options}"')
        for pressed, entry in (("End", "Archive task"), ("Home", "Edit task"), ("End", "Archive task")):
            key(pressed)
            heard.wait_last(entry, f'after {pressed} in the menu of "{options}"')
    finally:
        heard.close()
    key("Escape")
    wait_focus(app, options, "after Escape in its menu")


def check_switch_extents(app):
    """The on/off switches of Devices & Privacy and of Settings tell the bus
    the extents they are drawn in, 52 by 32."""
    for destinations, name in ((["Devices & Privacy"], "Sync with my devices"),
                               (["Settings", "Appearance"], "Compact spacing")):
        for destination in destinations:
            press(app, destination)
        where = " › ".join(destinations)
        switch = wait_for(lambda: find(app, name, (pyatspi.ROLE_CHECK_BOX,)), f'no switch "{name}" in {where}')
        if tuple(extents(switch)[2:]) != (52, 32):
            raise Failure(f'the switch "{name}" of {where} is told at {extents(switch)}, not 52 by 32')


def check_done_gives_focus_back(app):
    """Control+Shift+R from the play button, the recording stopped, its
    title saved with Return (told as a notice), and again with "Save title"
    (told the same, the focus on the title), then "Done" of the saved
    recording: the focus is back on the play button."""
    wait_focus(app, "Play recording", "before the second recording")
    told = FocusTold()
    try:
        told_once(app, told, "ctrl+shift+r", "Collapse to pill", 'from "Play recording"')
        time.sleep(2)
        focus_on(app, "Stop")
        told_once(app, told, "space", "Note title", 'on "Stop"')
        # A title saved with Return is told as a notice, the focus left on it.
        notices = NoticesShown()
        try:
            xdotool("type", "--delay", "20", " again")
            key("Return")
            notices.wait_for("Title saved", "after Return in the saved recording's title")
        finally:
            notices.close()
        wait_focus(app, "Note title", "after its title was saved")
        # "Save title" pressed: told the same, the focus on the title it
        # saved, never passed on out of the panel while it saves.
        xdotool("type", "--delay", "20", " once more")
        notices = NoticesShown()
        try:
            focus_on(app, "Save title")
            key("space")
            notices.wait_for("Title saved", 'after "Save title"')
        finally:
            notices.close()
        wait_focus(app, "Note title", 'after "Save title"')
        focus_on(app, "Done")
        told_once(app, told, "space", "Play recording", 'on "Done"')
        wait_for(lambda: find(app, "Done", BUTTONS) is None, '"Done" did not close the saved recording')
    finally:
        told.close()


def keeps_focus(app, pressed, name, after=None):
    """Space on the control `pressed`, given the focus: the focus, and the
    last focus event, on `name`."""
    heard = FocusTold()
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


class NoticesShown:
    """The notices the program shows over the accessibility bus, the
    notifications a screen reader reads as they show: their names, noted as
    they come."""
    EVENT = "object:state-changed:showing"

    def __init__(self):
        self.shown = []
        pyatspi.Registry.registerEventListener(self._heard, self.EVENT)

    def _heard(self, event):
        try:
            if event.detail1 and event.source.getRole() == pyatspi.ROLE_NOTIFICATION:
                self.shown.append(event.source.name)
        except Exception:
            pass

    @staticmethod
    def pump_bus():
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def wait_for(self, name, after):
        def heard():
            self.pump_bus()
            return name in self.shown
        try:
            wait_for(heard, f'the notice "{name}" {after}', seconds=10)
        except Failure as failure:
            raise Failure(f"{failure}; the notices shown: {self.shown}") from None

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._heard, self.EVENT)


def check_board_space(app, filled):
    """Space on a card's box moves the card to the column of its status:
    the focus goes with it, to the box named anew, and back; each time a
    notice tells the task and its column."""
    title = f'{filled["task"]} today'
    notices = NoticesShown()
    try:
        keeps_focus(app, f"Complete {title}", f"Reopen {title}")
        notices.wait_for(f"Completed “{title}”, in Done", f'after Space on "Complete {title}"')
        keeps_focus(app, f"Reopen {title}", f"Complete {title}")
        notices.wait_for(f"Reopened “{title}”, in To do", f'after Space on "Reopen {title}"')
    finally:
        notices.close()


# The messages the program shows after an action, each with the action:
# every one is told over the bus as a notification as it shows.
NOTICE_TABLE = [
    ('"Paste attachment" with nothing to paste', PASTE_REFUSED),
    ('"Save" in an empty "New topic"', "Enter a topic."),
    ('"Save" in an empty "New task"', "Enter a task."),
]


def refused_in_dialog(app, opener, title):
    """Presses `opener`, then "Save" in the empty dialog `title`, which
    stays open; then its "Cancel"."""
    def run():
        press(app, opener)
        dialog = wait_for(lambda: dialog_named(app, title), f'no "{title}" dialog')
        press(dialog, "Save")

        def cancel():
            press(dialog, "Cancel")
            wait_for(lambda: dialog_named(app, title) is None, f'"Cancel" did not shut "{title}"')
        return cancel
    return run


def check_notices(app, filled):
    """Each row of NOTICE_TABLE: its action, then its message heard over
    the bus as a notification."""
    def paste():
        open_note(app, filled["map_note"])
        press(app, "Paste attachment")
        return lambda: press(app, "Dismiss")

    def topic():
        open_section(app, "Mind map")
        return refused_in_dialog(app, "Topic", "New topic")()

    def task():
        press(app, "Tasks")
        return refused_in_dialog(app, "Task", "New task")()
    for (action, message), run in zip(NOTICE_TABLE, (paste, topic, task)):
        notices = NoticesShown()
        try:
            after = run()
            notices.wait_for(message, f"after {action}")
        finally:
            notices.close()
        after()
    # A card moved from its menu, opened with the mouse, to the third entry
    # (the first column after its own, of "To do", "In progress", "Done"):
    # "Moved “…” to …".
    options = wait_for(lambda: find(app, "Task options: ", BUTTONS, contains=True), "no card's menu").name
    title = options[len("Task options: "):]
    notices = NoticesShown()
    try:
        choose_in_menu(app, lambda: find(app, options, BUTTONS), options, 2)

        def moved():
            notices.pump_bus()
            return any(name.startswith(f"Moved “{title}” to ") for name in notices.shown)
        try:
            wait_for(moved, f'the notice "Moved “{title}” to …" after a move from the card\'s menu')
        except Failure as failure:
            raise Failure(f"{failure}; the notices shown: {notices.shown}") from None
    finally:
        notices.close()


def day_name(day):
    """A day as the calendar's cells are named: weekday, month, day, year."""
    return f"{day:%A}, {day:%B} {day.day}, {day.year}"


def check_calendar(app, filled):
    """"Choose due date" of "Edit task": the days' table is named by the
    month it shows, each day by its whole date, the chosen one selected;
    the arrows are heard on the day they reach, and Page Down renames the
    table by the next month."""
    options = focus_task_options(app, filled)
    # Escape out of its menu tells the bus the button again.
    told = FocusTold()
    try:
        escape_told(app, told, options, "Return", f'"{options}"')
    finally:
        told.close()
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
    heard = FocusTold()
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


# The most presses of a round on the recording's detail, a page of more
# stops than a round takes in the run's time: the walk is cut there.
DETAIL_ROUND = 60


def check_rounds(app, filled):
    """Tab round the pages a person reaches in the fuller notebook and
    Shift+Tab back (tab_rounds.py), each from its first control: a note's
    page, its mind map, the recording's detail and the Library with a
    notebook chosen (last: its round leaves the Library's parts scrolled)."""
    # Imported here: the rounds use this run's keys and what it is told.
    from tab_rounds import check_tab_round
    open_note(app, filled["map_note"])
    check_tab_round(app, "a note's page", "Rename note")
    open_section(app, "Mind map")
    wait_for(lambda: find(app, filled["topic"], BUTTONS), f'no topic "{filled["topic"]}"')
    check_tab_round(app, "a note's mind map", "Rename note")
    open_note(app, filled["recording"])
    press(app, "Open recording")
    check_tab_round(app, "the recording's detail", "Back to note", longest=DETAIL_ROUND)
    press(app, "Back to note")
    press(app, "Library")
    choose_in_menu(app, lambda: find(app, "All notebooks", BUTTONS), "All notebooks", 2)
    wait_for(lambda: find(app, "All notebooks", BUTTONS) is None, "no notebook chosen in the Library")
    check_tab_round(app, "the Library with a notebook chosen", "Refresh library")
    choose_in_menu(app, lambda: chosen_notebook(app), "the chosen notebook", 0)
    wait_for(lambda: find(app, "All notebooks", BUTTONS), '"All notebooks" was not chosen again')


def chosen_notebook(app):
    """The Library's notebook picker while it shows a notebook, or None."""
    for name in fuller_notebook.NOTEBOOKS:
        node = find(app, name, BUTTONS)
        if node is not None:
            return node
    return None


def run_in(program_path, env, theme, size, filled, folder):
    checked_in(program_path, env, {"theme": theme}, size, f"{theme}, {size[0]}x{size[1]}", [
        lambda app, window: check_map(app, filled),
        lambda app, window: check_map_arrows(app),
        lambda app, window: check_map_focus_told(app, filled),
        lambda app, window: check_archive_told(app),
        lambda app, window: check_map_drag(app),
        lambda app, window: check_add_files_told(app, filled, folder),
        lambda app, window: check_rename_told(app, filled),
        lambda app, window: check_export(app, filled),
        lambda app, window: check_export_keys(app),
        lambda app, window: check_note_list_toggle(app),
        lambda app, window: check_edit_task(app, filled),
        lambda app, window: check_calendar(app, filled),
        lambda app, window: check_board_space(app, filled),
        lambda app, window: check_menu_ends(app, filled),
        lambda app, window: check_search_hit(app),
        lambda app, window: check_focus_in_view(app, filled),
        lambda app, window: check_menus_escape(app),
        lambda app, window: check_notices(app, filled),
        lambda app, window: check_transcript_rows(app, filled),
        lambda app, window: check_note_transcript_keys(app, filled),
        # Before the recording panel's checks add notes above the recording's.
        lambda app, window: check_rounds(app, filled),
        lambda app, window: check_recording_panel(app),
        lambda app, window: check_done_gives_focus_back(app),
        lambda app, window: check_switch_extents(app),
    ])


def run(program_path, probe_path, window, folder):
    if window not in RUNS:
        raise Failure(f"no window {window!r}: one of {', '.join(RUNS)}")
    env, filled = filled_notebook(program_path, probe_path, folder)
    theme, size = RUNS[window]
    run_in(program_path, env, theme, size, filled, folder)


if __name__ == "__main__":
    sys.exit(run_script("e2e_keyboard", "ZELVAN_APP NOTEBOOK_PROBE WINDOW", run, sys.argv[1:]))
