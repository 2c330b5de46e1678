"""A week's notebook, end to end, inside the private session of session.py:
the notebook is created through the program and filled through the probe
(fuller_notebook.py), then the program is started on it in the light theme
at the window it opens with and in the dark theme at the smallest window,
and used as a person would, through the accessibility tree and keys:

- a note opened shows its controls once: "Export" and "Open recording"
  found when it opens are the ones still shown a while later;
- "Paste attachment" with nothing on the clipboard says so, and pressed
  with the keyboard keeps it; the docked transcript's "Hide transcript"
  leaves the keyboard on the note's "Show transcript";
- a passage among a topic's related passages opens in place of the topic
  dialog, whose panel is no dialog of its own;
- "New note" puts the keyboard on the new note, "Add text" and "New task"
  give it back to what opened them once saved, and Tab reaches the search's
  task hit;
- the library, with each of its filters chosen, and again with the text at
  its largest size (130 %, stored in the appearance file before the start),
  keeps the sidebar's actions and the chosen filter inside the window, no
  shown control outside its parent and no enabled one under another;
- the map's "Move branch under" and "Connect to" lie inside the window, and
  their last topic is scrolled to and chosen; a topic added with "Topic"
  ends inside the window;
- a click on the player's groove plays from where it was clicked;
- after each paused preview, and after a click at 99.5 % of the groove
  (which shows the end or near it, never the start), each playback slider
  reads over the bus the position it shows, " of " and the length;
- "Open recording" from a recording's note opens its detail at its top,
  also after the detail was scrolled down, and on the first opening after
  a restart;
- in the detail of a recording with separated voices, which opens at its
  top, the original audio and a voice each play as a preview, and "Use" on
  a voice leaves the detail where it was scrolled to and the keyboard in
  the voice's row;
- after those previews and a click on the player's groove, Play and Pause
  of the detail and of the player strip in turns, two of the Pauses right
  after a step of the strip slider's key: each Pause holds the position and
  ends the program's audio output, and both buttons name the state; played
  to the end, both offer "Play recording" again, and Play then plays from
  the start;
- the back gesture from a note at a narrow window leaves the library
  shown;
- a recording collapsed to its pill, in this run's theme and in the other:
  the tasks board, the settings and the recording's note with its
  translation bar leave no enabled control under the pill or another;
  while it runs, a click on another note's row shows that note with its
  text within 2 s, its translation bar with no count of passages it has
  not read yet and no retry of a pause for the recording, and the text
  "Edit text" saves in it within 2 s; the
  stop of the recording leaves that note shown;
- the library's checks and the pill's again at 900x600, the smallest
  window of the wide layout, with every control a person presses the
  page's margin away from the window's right edge there as everywhere;
- the online provider set up in Settings with an address whose path holds
  an encoded blank and with a key, saved, and saved again unchanged after
  the section is opened anew: each time "Test connection" reaches the
  scripted chat server at the path as typed, with the key.

    /usr/bin/python3 e2e_fuller_notebook.py ZELVAN_APP NOTEBOOK_PROBE CHAT_SERVER WINDOW
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

import fuller_notebook
# The controls whose extents the layout checks compare with their parent's.
from covered_controls import CONTROLS, covered_controls, edge_controls, main_window, shown_part
from e2e_popups import opened_list
from e2e_record_play import (BUTTONS, EXIT_SECONDS, FIND_SECONDS, Failure, act, application, check_detail_top,
                             check_probe, click, close_by_signal, detail_top_faults, enabled_button, extents, find,
                             keyring_entry, move_pointer, nodes, pointer_at, press, process_on, run_script,
                             shown_controls, showing, shows, wait_for, xdotool)

PASTE_REFUSED = "No local image or file is on the clipboard. Paste text inside the note editor."
# The button of the recording's first transcript turn: named by its time,
# its words told in its description.
TURN = "00:00"
TURN_WORDS = "Play from 00:00: Segment 0: "
# How long after a note opened its controls must still be the same.
KEPT_SECONDS = 2
# The window each run sees, by the name its ctest entry gives it: the
# smallest in the dark theme, the first window in the light one.
RUNS = {"dark-1021x650": ("dark", (1021, 650)), "light-1280x720": ("light", (1280, 720))}
# The smallest window of the wide layout.
SMALLEST_WIDE = (900, 600)
# The text of the map's note, which a recording's note is left for while
# the recording runs.
OTHER_NOTE_TEXT = "The quarterly budget was agreed for the roadmap."
# The note's own first control, which a new note hands the keyboard to.
NEW_NOTE_FOCUS = "Rename note"


def create_notebook(program_path, env):
    program = subprocess.Popen([program_path], env=env)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        press(app, "Create my private notebook")
        press(app, "Set up later")
        press(app, "Record now, continue setup later")
        shows(app, "Local notebook")
        close_by_signal(program)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def defunct(node):
    try:
        return node.getState().contains(pyatspi.STATE_DEFUNCT)
    except Exception:
        return True


def present(app, name, roles, described=""):
    """The visible node of that name and role whose description starts with
    `described`, shown or scrolled out of its page's view, or None."""
    for node in nodes(app, visible_only=True):
        try:
            if (node.name == name and node.getRole() in roles and (node.description or "").startswith(described)
                    and node.getState().contains(pyatspi.STATE_VISIBLE)):
                return node
        except Exception:
            continue
    return None


def first_turn(app):
    """The button of the recording's first transcript turn, or None."""
    return present(app, TURN, BUTTONS, TURN_WORDS)


def focused(app):
    """The accessible that has the keyboard focus, or None."""
    for node in nodes(app, visible_only=True):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                return node
        except Exception:
            continue
    return None


def focused_name(app):
    node = focused(app)
    if node is None:
        return "(nothing focused)"
    try:
        return node.name or f"(an unnamed {node.getRoleName()})"
    except Exception:
        return "(gone)"


def wait_focus(app, name, after):
    try:
        wait_for(lambda: focused_name(app) == name, f'the focus on "{name}" {after}')
    except Failure as failure:
        raise Failure(f"{failure}; it is on {focused_name(app)}") from None


def dialog_named(app, name):
    return find(app, name, (pyatspi.ROLE_DIALOG,))


def shown_row(app, title, seen=None):
    """The shown row whose name starts with `title`, or None; the names of
    the rows looked at go into `seen`."""
    for node in nodes(app, visible_only=True):
        try:
            if node.getRole() != pyatspi.ROLE_LIST_ITEM or not showing(node):
                continue
            if seen is not None:
                seen.append(node.name)
            if (node.name or "").startswith(title):
                return node
        except Exception:
            continue
    return None


def list_item(app, title):
    seen = []

    def row():
        seen.clear()
        return shown_row(app, title, seen)
    try:
        return wait_for(row, f'no row "{title}"')
    except Failure as failure:
        raise Failure(f"{failure}; rows: {seen[:40]}") from None


def open_note(app, title):
    """Opens the note with a click on its row in the library, where the
    notes the runs open come first."""
    press(app, "Library")
    # A click that lands while the library is made again opens nothing: a
    # person clicks the row again.
    for _ in range(3):
        click_in_view(app, lambda: list_item(app, title), title)
        try:
            wait_for(lambda: find(app, title, contains=True, roles=(pyatspi.ROLE_LABEL,)), "", 10)
            return
        except Failure:
            continue
    raise Failure(f'the note "{title}" did not open after three clicks on its row; shown: {shown_controls(app)}')


def redraw_home(window, size):
    """A redraw of the home that changes nothing shown: the window a few
    pixels lower and back, as a person drags its edge."""
    for height in (size[1] - 8, size[1]):
        xdotool("windowsize", "--sync", window, str(size[0]), str(height))
        time.sleep(0.5)


def check_one_build(app, window, size, recording_note):
    """The controls found when the note opens are still the ones shown
    after the home's redraws."""
    open_note(app, recording_note)
    first = {name: wait_for(lambda name=name: find(app, name, BUTTONS), f'no "{name}"')
             for name in ("Export", "Open recording")}
    # The transcript's first turn, where the note shows its transcript: the
    # background translation of the other notes draws none of it again.
    turn = first_turn(app)
    if turn is not None:
        first[TURN] = turn
    redraw_home(window, size)
    time.sleep(KEPT_SECONDS)
    for name, node in first.items():
        again = find(app, name, BUTTONS) if name != TURN else first_turn(app)
        if defunct(node) or again is None or again != node:
            raise Failure(f'the note\'s "{name}" was made again after it opened')
    if turn is not None:
        check_turns_list(app, turn)


def check_turns_list(app, turn):
    """The docked transcript's turns are one list of all 200, the first turn
    its first item; Tab from the first turn's time leaves the list, and Down
    goes to the next turn's."""
    row = turn.parent
    while row is not None and row.getRole() != pyatspi.ROLE_LIST_ITEM:
        row = row.parent
    turns = row.parent if row is not None else None
    if turns is None or turns.getRole() != pyatspi.ROLE_LIST or turns.childCount != 200:
        raise Failure(f'the first turn is in no list of 200 turns: {turns and (turns.getRoleName(), turns.childCount)}')
    if row.getIndexInParent() != 0:
        raise Failure(f"the first turn is told at place {row.getIndexInParent()}")
    grab_focus(turn, TURN)
    wait_focus(app, TURN, "given to the first turn")
    xdotool("key", "Down")
    wait_focus(app, "00:03", f'after Down on "{TURN}"')
    xdotool("key", "Tab")
    wait_for(lambda: focused_name(app) not in ("00:03", "00:06"), "Tab out of the turns", seconds=5)
    try:
        inside = focused(app)
        while inside is not None and inside != turns:
            inside = inside.parent
    except Exception:
        inside = None
    if inside is not None:
        raise Failure(f'Tab from a turn stayed in the turns, on "{focused_name(app)}"')


def check_paste(app, window, size, note):
    """Right after a note opens, "Paste attachment" with nothing on the
    clipboard says so, through the home's redraws."""
    open_note(app, note)
    press(app, "Paste attachment")
    shows(app, PASTE_REFUSED)
    redraw_home(window, size)
    time.sleep(KEPT_SECONDS)
    if find(app, PASTE_REFUSED) is None:
        raise Failure("the refused paste's message went")
    press(app, "Dismiss")


# The entries of a note's menu in the wide layout.
NOTE_MENU = ["move", "rename", "star", "archive", "trash"]


def press_by_key(app, look, name):
    """Gives the control `look` finds the keyboard, as Tab to it would,
    and presses Space on it."""
    grab_found(look, name)
    wait_focus(app, name, "given to it")
    xdotool("key", "space")


def check_focus_after_actions(app, filled, size):
    """The keyboard after an action stays on the control pressed, or goes
    to the one in its place: "Paste attachment" refused (only text on the
    clipboard) keeps it; an entry of the note's menu opened with the mouse
    ("Move to trash", "Restore from trash") leaves it on the menu's button,
    a chip chosen by key on the chip; Tab and Shift+Tab in Settings ›
    Integrations go through its controls in order; the docked transcript's
    own "Hide transcript"
    (where the note is wide enough to dock it) gives it to the note's
    "Show transcript"."""
    open_note(app, filled["map_note"])
    press_by_key(app, lambda: find(app, "Paste attachment", BUTTONS), "Paste attachment")
    shows(app, PASTE_REFUSED)
    wait_focus(app, "Paste attachment", 'after "Paste attachment" was refused')
    press(app, "Dismiss")
    # "Move to trash" and "Restore from trash" from the note's menu, opened
    # with the mouse: the keyboard is on the menu's button after each, and
    # on a chip chosen by key.
    choose_in_menu(app, lambda: find(app, "Note options", BUTTONS), "Note options", NOTE_MENU.index("trash"))
    wait_for(lambda: shown_row(app, filled["map_note"]) is None, f'"{filled["map_note"]}" left in the library')
    wait_focus(app, "Note options", 'after "Move to trash"')
    press_by_key(app, lambda: find(app, "Trash", BUTTONS), "Trash")
    wait_focus(app, "Trash", 'after the "Trash" chip')
    click_in_view(app, lambda: list_item(app, filled["map_note"]), filled["map_note"])
    choose_in_menu(app, lambda: find(app, "Note options", BUTTONS), "Note options", NOTE_MENU.index("trash"))
    wait_for(lambda: shown_row(app, filled["map_note"]) is None, f'"{filled["map_note"]}" left the trash')
    wait_focus(app, "Note options", 'after "Restore from trash"')
    press_by_key(app, lambda: find(app, "All", BUTTONS), "All")
    wait_focus(app, "All", 'after the "All" chip')
    # Settings › Integrations, its panels drawn anew as the notebook tells
    # of changes: Tab and Shift+Tab from "Delivery history" go to the
    # controls beside it, and on through the page.
    press(app, "Settings")
    press(app, "Integrations")
    grab_found(lambda: find(app, "Delivery history", BUTTONS), "Delivery history")
    wait_focus(app, "Delivery history", "given to it")
    for key, name in (("Tab", "Refresh automations"), ("shift+Tab", "Delivery history"),
                      ("shift+Tab", "Add webhook automation"), ("shift+Tab", "Add folder automation"),
                      ("shift+Tab", "Check connections")):
        xdotool("key", key)
        wait_focus(app, name, f"after {key} in Settings › Integrations")
    open_note(app, filled["recording"])

    def panel_hide():
        # The panel's button lies right of the header's of the same name.
        found = []
        for node in nodes(app, visible_only=True):
            try:
                if node.name == "Hide transcript" and node.getRole() in BUTTONS and showing(node):
                    found.append((extents(node)[0], node))
            except Exception:
                continue
        return max(found, key=lambda item: item[0])[1] if len(found) == 2 else None
    try:
        wait_for(panel_hide, "", 5)
    except Failure:
        # The note docks its transcript at the first window, not at the
        # smallest one.
        if size[0] >= RUNS["light-1280x720"][1][0]:
            raise Failure(f"no docked transcript at {size[0]}x{size[1]}") from None
        return
    press_by_key(app, panel_hide, "Hide transcript")
    wait_focus(app, "Show transcript", 'after the docked transcript\'s "Hide transcript"')
    press(app, "Show transcript")


# A note's sections in the order of its tabs and of the "All sections"
# menu, in the wide layout and the narrow one.
WIDE_SECTIONS = ["Summary", "Action items", "Decisions", "Open questions", "Mind map", "My notes", "Attachments"]
NARROW_SECTIONS = ["Notes", "Transcript", "Mind map", "Files"]


def is_tooltip(window):
    """Whether the display's window is a tooltip (or is gone): one comes and
    goes as the pointer rests on a control, whatever was opened."""
    kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    return kind.returncode != 0 or "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind.stdout


def shown_window_ids(app):
    """The program's shown windows other than tooltips, as the display lists
    them (the last shown last)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.get_process_id()), ""],
                           stdout=subprocess.PIPE, text=True).stdout.split()
    return [window for window in found if not is_tooltip(window)]


def shown_windows(app):
    """How many windows of the program are shown, tooltips left out."""
    return len(shown_window_ids(app))


def shown_popup(app, name):
    """The popup `name` (a menu, the quick recording menu) among the
    program's windows on the bus while it shows, or None: a screen reader
    walks to its controls from there."""
    try:
        for index in range(app.childCount):
            child = app.getChildAtIndex(index)
            if child is not None and child.name == name and showing(child):
                return child
    except GLib.GError:
        pass
    return None


def choose_in_menu(app, look, what, index):
    """Opens the menu of the button `look` finds with the mouse and chooses
    its entry at `index` with the keys: a menu's entries are not in the
    accessibility tree while it shows. A button made anew or moved under the
    click (the note's header as the note loads) is clicked where it stands."""
    before = shown_windows(app)
    click_in_view(app, lambda: wait_for(look, f'no "{what}"'), what, taken=lambda: shown_windows(app) > before)
    xdotool("key", "--delay", "50", *(["Down"] * (index + 1)), "Return")


def open_section(app, name):
    """Opens a note's section as a person does: by its tab, or, where the
    row is too narrow to show that tab, through the "All sections" menu.
    The menu's entries are not in the accessibility tree while it shows,
    so it is opened with the mouse and its entry chosen with the keys."""
    def reachable():
        return find(app, name, (pyatspi.ROLE_PAGE_TAB,)) or find(app, "All sections", BUTTONS)
    way = wait_for(reachable, f'no "{name}" tab and no "All sections"')
    if way.name == name:
        way.queryAction().doAction(0)
        return
    sections = WIDE_SECTIONS if find(app, "Summary", (pyatspi.ROLE_PAGE_TAB,)) else NARROW_SECTIONS
    choose_in_menu(app, lambda: find(app, "All sections", BUTTONS), "All sections", sections.index(name))
    wait_for(lambda: find(app, name, (pyatspi.ROLE_PAGE_TAB,)), f'"{name}" chosen in "All sections" shows no tab')


def check_related_passage(app, filled):
    """Tab goes round the topic dialog's related passages in reading order,
    and a passage opens the "Source" dialog alone."""
    open_note(app, filled["map_note"])
    open_section(app, "Mind map")
    try:
        topic = wait_for(lambda: find(app, filled["topic"], BUTTONS), f'no topic "{filled["topic"]}"')
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
    topic.queryAction().doAction(0)
    dialog = wait_for(lambda: dialog_named(app, "Topic"), 'no "Topic" dialog')
    field = wait_for(lambda: find(dialog, "Search this note", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)),
                     'no "Search this note" in the topic dialog')
    above = field.parent
    while above is not None and above != dialog:
        if above.getRole() == pyatspi.ROLE_DIALOG:
            raise Failure(f'the related passages are a dialog "{above.name}" inside the topic dialog')
        above = above.parent
    passage = wait_for(lambda: find(dialog, "The quarterly budget was agreed", (pyatspi.ROLE_LIST_ITEM,),
                                    contains=True), "no related passage of the topic")
    # Tab in reading order: the search, its passages (one list, which Tab
    # enters once), "Close" last; and back.
    grab_found(lambda: find(dialog, "Search", BUTTONS), "Search")
    wait_focus(app, "Search", 'given to the topic dialog\'s "Search"')
    xdotool("key", "Tab")

    def on_passage():
        name = focused_name(app)
        return name if name.rsplit(", ", 1)[-1] in ("Transcript", "File", "Text") else None
    first = wait_for(on_passage, 'the focus on a passage after Tab from "Search"')
    after = ["Close"] if find(dialog, "More results", BUTTONS) is None else ["More results", "Close"]
    for name in after:
        xdotool("key", "Tab")
        wait_focus(app, name, "after Tab along the topic dialog")
    for name in reversed([first] + after[:-1]):
        xdotool("key", "shift+Tab")
        wait_focus(app, name, "after Shift+Tab along the topic dialog")
    passage.queryAction().doAction(0)
    wait_for(lambda: dialog_named(app, "Source"), 'no "Source" dialog')
    if dialog_named(app, "Topic") is not None:
        raise Failure('the "Topic" dialog stays open under the "Source" dialog')
    press(dialog_named(app, "Source"), "Close")
    wait_for(lambda: dialog_named(app, "Source") is None, 'the "Source" dialog did not close')


# The topic dialog's menu: where "Connect to topic" and "Move branch" stand,
# and the choice each opens; the move last, as it may take the topic out of
# the canvas's view.
TOPIC_CHOICES = (("Connect to", 3), ("Move branch under", 2))
ADDED_TOPIC = "Added this week"


def check_topic_choice(app, topic_name, title, index):
    """The topic's choice `title`, opened from its dialog's menu, lies inside
    the window; its last option, scrolled to with the wheel as a person
    does, is chosen."""
    topic = wait_for(lambda: find(app, topic_name, BUTTONS), f'no topic "{topic_name}"')
    topic.queryAction().doAction(0)
    dialog = wait_for(lambda: dialog_named(app, "Topic"), 'no "Topic" dialog')
    choose_in_menu(app, lambda: find(dialog, "More actions", BUTTONS), "More actions", index)
    choice = wait_for(lambda: dialog_named(app, title), f'no "{title}" dialog')
    frame, box = extents(main_window(app)), extents(choice)
    if outside(box, frame):
        raise Failure(f'"{title}" at {box} leaves the window at {frame}')
    options = [node for node in nodes(choice) if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name]
    # The topic's own branch is no place to move it to.
    if len(options) < 10:
        raise Failure(f'"{title}" offers {len(options)} topics of the map\'s 30')
    last = options[-1]
    name = last.name
    for _ in range(80):
        if not outside(extents(last), box):
            break
        move_pointer(box[0] + box[2] // 2, box[1] + box[3] // 2)
        xdotool("click", "5")
        time.sleep(0.1)
    else:
        raise Failure(f'"{name}", the last topic of "{title}", stays outside it however far it scrolls')
    click(last)
    wait_for(lambda: dialog_named(app, title) is None, f'"{title}" did not close on "{name}"')


def check_map(app, filled):
    """The choices of a topic of the 30-topic map, and a topic added."""
    open_note(app, filled["map_note"])
    open_section(app, "Mind map")
    for title, index in TOPIC_CHOICES:
        check_topic_choice(app, filled["topic"], title, index)
    press(app, "Topic")
    save_dialog(app, "New topic", ADDED_TOPIC)
    frame = extents(main_window(app))
    try:
        wait_for(lambda: (lambda pill: pill is not None and not outside(extents(pill), frame))(
            find(app, ADDED_TOPIC, BUTTONS)), f'the added topic "{ADDED_TOPIC}" inside the window')
    except Failure as failure:
        pill = find(app, ADDED_TOPIC, BUTTONS)
        raise Failure(f"{failure}; it lies at {extents(pill) if pill else None} in the window at {frame}") from None


def check_groove(app, filled):
    """A click at 90 % of the player's groove on the ten-minute recording's
    note plays from there, at once, not a page step further."""
    open_note(app, filled["recording"])
    slider = wait_for(lambda: find(app, "Playback position", (pyatspi.ROLE_SLIDER,)), 'no "Playback position"')
    value = slider.queryValue()
    box = extents(slider)
    move_pointer(box[0] + box[2] * 9 // 10, box[1] + box[3] // 2)
    xdotool("click", "1")
    least = value.maximumValue * 0.8
    try:
        wait_for(lambda: value.currentValue >= least, "the position at 80 % or more after a click at 90 %")
    except Failure as failure:
        raise Failure(f"{failure}; it is at {value.currentValue} of {value.maximumValue}") from None
    press(app, "Pause playback")


def check_previews(app, filled):
    """The original audio and the first voice of the separated recording
    each play as a preview from its detail: the preview's button turns to
    "Pause preview", which stops it."""
    # Found by its title, as a person finds a note lower in the list.
    press(app, "Library")
    field = wait_for(lambda: find(app, "Search note titles", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)),
                     'no "Search note titles"')
    click(field)
    xdotool("type", "--delay", "20", filled["voices"])
    open_note(app, filled["voices"])
    click(wait_for(lambda: find(app, "Search note titles", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)),
                   'no "Search note titles"'))
    xdotool("key", "ctrl+a", "BackSpace")
    press(app, "Open recording")
    check_detail_top(app)
    for variant in ("Original audio", "Voice 1"):
        press(app, f"Preview {variant}")
        try:
            wait_for(lambda: find(app, "Pause preview", BUTTONS), f'"Pause preview" after "Preview {variant}"')
        except Failure as failure:
            raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
        # Paused some way in, as a person listens before pausing.
        try:
            wait_for(lambda: min(positions(app)[0]) >= PREVIEW_MS or find(app, "Pause preview", BUTTONS) is None,
                     f"the preview of \"{variant}\" at {PREVIEW_MS} ms")
        except Failure as failure:
            raise Failure(f"{failure}; positions {positions(app)[0]}") from None
        press(app, "Pause preview")
        wait_for(lambda: find(app, "Pause preview", BUTTONS) is None, f'the preview of "{variant}" paused')
        check_readings(app, f'"Pause preview" of "{variant}"')
    check_use(app)
    press(app, "Back to note")
    wait_for(lambda: find(app, "Open recording", BUTTONS), 'the note again after "Back to note"')


# A recording time on screen, and how far from a slider its texts stand.
TIME = re.compile(r"[0-9]{2,}:[0-9]{2}")
NEAR = 200


def clock_text(ms):
    """A recording time as the program writes it: minutes, a colon and
    two-digit seconds."""
    return f"{ms // 60_000:02d}:{ms // 1000 % 60:02d}"


def check_readings(app, what):
    """Each playback slider shown reads over the bus what it shows: its
    value is the position its description names, " of " the length, and
    the position text beside it on its line is that position too."""
    def faults():
        found = []
        for slider in player_controls(app, "Playback position", (pyatspi.ROLE_SLIDER,)):
            value = int(slider.queryValue().currentValue)
            end = int(slider.queryValue().maximumValue)
            box = extents(slider)
            left, right = [], []
            for node in nodes(app, visible_only=True):
                try:
                    if node.getRole() != pyatspi.ROLE_LABEL or not TIME.fullmatch(node.name) or not showing(node):
                        continue
                    place = extents(node)
                except Exception:
                    continue
                if abs(place[1] + place[3] // 2 - (box[1] + box[3] // 2)) >= box[3]:
                    continue
                if box[0] - NEAR < place[0] + place[2] <= box[0]:
                    left.append((box[0] - place[0], node.name))
                elif box[0] + box[2] <= place[0] < box[0] + box[2] + NEAR:
                    right.append((place[0], node.name))
            # The strip's position stands left of its slider (its length
            # right of it); the detail's right of its slider.
            shown = min(left)[1] if left else min(right)[1] if right else None
            if slider.description != f"{clock_text(value)} of {clock_text(end)}" or shown != clock_text(value):
                found.append(f"value {value}, reads {slider.description!r}, shows {shown!r}")
        return found
    try:
        wait_for(lambda: not faults(), f"the sliders' readings after {what}", 5)
    except Failure as failure:
        raise Failure(f"{failure}: {faults()}") from None


# How far a preview plays before its Pause.
PREVIEW_MS = 1500
# How long a paused position is watched for not moving.
HOLD_SECONDS = 1.5


def player_controls(app, names, roles):
    """The shown controls of that name (or one of those names), the
    detail's first and the player strip's (at the window's foot) last."""
    names = (names,) if isinstance(names, str) else names
    found = []
    for node in nodes(app, visible_only=True):
        try:
            if node.name in names and node.getRole() in roles and showing(node):
                found.append((extents(node)[1], node))
        except Exception:
            continue
    return [node for _, node in sorted(found, key=lambda pair: pair[0])]


def positions(app):
    """The detail's and the strip's positions, in milliseconds, and the
    slider's end."""
    sliders = player_controls(app, "Playback position", (pyatspi.ROLE_SLIDER,))
    if len(sliders) != 2:
        raise Failure(f"{len(sliders)} playback sliders shown, not the detail's and the strip's")
    values = [slider.queryValue() for slider in sliders]
    return [int(value.currentValue) for value in values], int(values[-1].maximumValue)


def toggle_names(app):
    """The names of the detail's play button and of the strip's."""
    detail = player_controls(app, ("Pause", "Play recording"), BUTTONS)[:1]
    strip = player_controls(app, ("Pause playback", "Play recording"), BUTTONS)[-1:]
    return [node.name for node in detail + strip]


def plays_sound(app):
    """Whether the program has an output stream on the sound server."""
    pid = str(app.get_process_id())
    listed = subprocess.run(["pactl", "list", "sink-inputs"], check=True, stdout=subprocess.PIPE, text=True).stdout
    return f'application.process.id = "{pid}"' in listed


def wait_playing(app, beyond, what):
    """Both buttons offer the pause and the position runs past `beyond`."""
    try:
        wait_for(lambda: toggle_names(app) == ["Pause", "Pause playback"] and min(positions(app)[0]) > beyond,
                 f"playing past {beyond} ms after {what}")
    except Failure as failure:
        raise Failure(f"{failure}; buttons {toggle_names(app)}, positions {positions(app)[0]}") from None


def check_paused(app, what):
    """Both buttons offer Play, the position holds in both views and the
    program's output is gone; the position."""
    try:
        wait_for(lambda: toggle_names(app) == ["Play recording", "Play recording"] and not plays_sound(app),
                 f"paused after {what}")
    except Failure as failure:
        raise Failure(f"{failure}; buttons {toggle_names(app)}, output {plays_sound(app)}") from None
    held, _ = positions(app)
    time.sleep(HOLD_SECONDS)
    now, _ = positions(app)
    if held != now or held[0] != held[1] or plays_sound(app):
        raise Failure(f"after {what} the positions went from {held} to {now}, output {plays_sound(app)}")
    return held[0]


def step_and_pause(app, slider, key, pause):
    """A step of the slider's key and a Pause at once, before the step
    seeks."""
    slider.queryComponent().grabFocus()
    wait_for(lambda: slider.getState().contains(pyatspi.STATE_FOCUSED), "the keyboard on the strip's slider")
    xdotool("key", key)
    act(pause)


def check_pause_holds(app, filled):
    """In the detail of the recording the previews played, after a click
    on the strip's groove: Pause and Play of the detail and of the strip in
    turns, each Pause holding; then the end of the recording."""
    open_note(app, filled["voices"])
    press(app, "Open recording")
    wait_for(lambda: player_controls(app, "Play recording", BUTTONS), 'no "Play recording" in the detail')
    act(player_controls(app, "Play recording", BUTTONS)[0])
    wait_playing(app, -1, "the detail's Play")
    # While it plays, the speaker tools further down the detail stay as
    # they are: a position of the audio changes nothing they show.
    speakers = wait_for(lambda: present(app, "Identify speakers", BUTTONS), 'no "Identify speakers" in the detail')
    time.sleep(HOLD_SECONDS)
    if defunct(speakers) or present(app, "Identify speakers", BUTTONS) != speakers:
        raise Failure('the detail\'s "Identify speakers" was made again while the recording played')
    strip = player_controls(app, "Playback position", (pyatspi.ROLE_SLIDER,))[-1]
    box = extents(strip)
    move_pointer(box[0] + box[2] * 3 // 10, box[1] + box[3] // 2)
    xdotool("click", "1")
    _, end = positions(app)
    wait_playing(app, end // 5, "a click at 30 % of the groove")
    act(player_controls(app, "Pause", BUTTONS)[0])
    at = check_paused(app, '"Pause"')
    act(player_controls(app, "Play recording", BUTTONS)[-1])
    wait_playing(app, at, "the strip's Play")
    step_and_pause(app, strip, "Left", player_controls(app, "Pause playback", BUTTONS)[-1])
    at = check_paused(app, 'a step back and "Pause playback"')
    act(player_controls(app, "Play recording", BUTTONS)[0])
    wait_playing(app, at, "the detail's Play")
    step_and_pause(app, strip, "Right", player_controls(app, "Pause", BUTTONS)[0])
    check_paused(app, 'a step on and the second "Pause"')
    # A click on the groove's last pixels, paused: the end or close to it,
    # never the start.
    move_pointer(box[0] + box[2] * 995 // 1000, box[1] + box[3] // 2)
    xdotool("click", "1")
    try:
        wait_for(lambda: min(positions(app)[0]) > end * 95 // 100, "a position past 95 % after a click at 99.5 %")
    except Failure as failure:
        raise Failure(f"{failure}; positions {positions(app)[0]} of {end}") from None
    time.sleep(HOLD_SECONDS)
    if min(positions(app)[0]) <= end * 95 // 100:
        raise Failure(f"after a click at 99.5 % the positions went back to {positions(app)[0]} of {end}")
    check_readings(app, "a click at 99.5 % of the groove")
    # Played to its end from near it, both offer Play at once, and Play
    # plays it again from the start.
    move_pointer(box[0] + box[2] * 95 // 100, box[1] + box[3] // 2)
    xdotool("click", "1")
    wait_for(lambda: positions(app)[0] == [end, end], "the position at the end")
    names = toggle_names(app)
    if names != ["Play recording", "Play recording"]:
        raise Failure(f"at the end the buttons are {names}")
    act(player_controls(app, "Play recording", BUTTONS)[-1])
    try:
        wait_for(lambda: max(positions(app)[0]) < end // 2 and toggle_names(app) == ["Pause", "Pause playback"],
                 "Play at the end playing from the start")
    except Failure as failure:
        raise Failure(f"{failure}; buttons {toggle_names(app)}, positions {positions(app)[0]}") from None
    act(player_controls(app, "Pause playback", BUTTONS)[-1])
    check_paused(app, '"Pause playback" after the end')
    press(app, "Back to note")
    wait_for(lambda: find(app, "Open recording", BUTTONS), 'the note again after "Back to note"')


def described(app, name, description):
    """The shown button of that name and description, or None."""
    for node in nodes(app, visible_only=True):
        try:
            if (node.getRole() in BUTTONS and node.name == name and node.description == description
                    and showing(node)):
                return node
        except Exception:
            continue
    return None


def page_bar(app, control):
    """The vertical scroll bar of the scrolling page that holds `control`:
    the nearest one right of it."""
    x = extents(control)[0]

    def bar():
        beside = []
        for node in nodes(app, visible_only=True):
            try:
                if node.getRole() != pyatspi.ROLE_SCROLL_BAR or node.name != "Vertical scroll bar" or not showing(node):
                    continue
                left = extents(node)[0]
                if left > x:
                    beside.append((left, node))
            except Exception:
                continue
        return min(beside, key=lambda entry: entry[0])[1] if beside else None
    return wait_for(bar, "no scroll bar beside the control")


def scrolled_into_page(app, look, what):
    """Scrolls the wheel over the page of the node `look` finds, as a person
    does, until the node lies whole inside the page's shown part (beside
    its scroll bar, above what covers the page's foot); the node."""
    for _ in range(40):
        node = look()
        box, shown = extents(node), extents(page_bar(app, node))
        if box[1] >= shown[1] and box[1] + box[3] <= shown[1] + shown[3]:
            return node
        move_pointer(box[0] + box[2] // 2, shown[1] + shown[3] // 2)
        xdotool("click", "5" if box[1] + box[3] > shown[1] + shown[3] else "4")
        time.sleep(0.2)
    raise Failure(f'"{what}" stays outside its page however far the page scrolls')


def extents_anew(look):
    """The extents of the node `look` finds; a node that a redraw destroyed
    between the look and the query is looked for again."""
    for _ in range(5):
        try:
            return extents(look())
        except (NotImplementedError, GLib.GError):
            time.sleep(0.2)
    return extents(look())


def check_detail_opens_at_top(app, note=None):
    """"Open recording" from the recording's note `note` (else from the
    note shown), twice, with the detail scrolled down in between: each
    time the detail opens at its top."""
    if note is not None:
        open_note(app, note)
    for turn in range(2):
        press(app, "Open recording")
        check_detail_top(app)
        if turn == 0:
            x, y, width, height = extents_anew(lambda: enabled_button(app, "Play recording"))
            move_pointer(x + width // 2, y + height + 120)
            for _ in range(3):
                xdotool("click", "--repeat", "10", "5")
                if detail_top_faults(app):
                    break
            wait_for(lambda: detail_top_faults(app), "the recording detail scrolled down")
        press(app, "Back to note")
        wait_for(lambda: find(app, "Open recording", BUTTONS), 'the note again after "Back to note"')


def check_use(app):
    """"Use" on a track of the recording's detail scrolled to its tracks,
    clicked as a person clicks it: the detail stays where it was, the track
    shows in use inside the window, and the keyboard stays in its row."""
    def look():
        return wait_for(lambda: described(app, "Use", "Use Voice 1"), 'no "Use" of "Voice 1"')
    use = scrolled_into_page(app, look, '"Use" of "Voice 1"')
    # Then on down as a person reads on, as far as the track stays in view.
    for _ in range(10):
        bar = page_bar(app, use)
        value, shown = bar.queryValue().currentValue, extents(bar)
        box = extents(use)
        move_pointer(box[0] + box[2] // 2, shown[1] + shown[3] // 2)
        xdotool("click", "5")
        time.sleep(0.3)
        use = look()
        if extents(use)[1] < shown[1]:
            xdotool("click", "4")
            time.sleep(0.3)
            break
        if bar.queryValue().currentValue == value:
            break
    # The whole row in view, the voice's preview with its "Use": the
    # keyboard goes to the preview, which would be scrolled into view.
    scrolled_into_page(app, lambda: wait_for(lambda: find(app, "Preview Voice 1", BUTTONS), 'no "Preview Voice 1"'),
                       '"Preview Voice 1"')
    use = scrolled_into_page(app, look, '"Use" of "Voice 1"')
    before = page_bar(app, use).queryValue().currentValue
    if before <= 0:
        raise Failure(f'the detail is at {before} with its tracks in view, not scrolled to them')
    click(use)
    try:
        in_use = wait_for(lambda: described(app, "In use", "In use: Voice 1"), '"Voice 1" in use after its "Use"')
    except Failure as failure:
        choices = [f"{node.name!r} ({node.description})" for node in nodes(app, visible_only=True)
                   if node.getRole() in BUTTONS and node.name in ("Use", "In use") and showing(node)]
        raise Failure(f"{failure}; clicked at {pointer_at()} on {extents(use)}; the tracks: {choices}; "
                      f"focus on {focused_name(app)}") from None
    time.sleep(KEPT_SECONDS)
    bar = page_bar(app, in_use)
    after = bar.queryValue().currentValue
    if after != before:
        raise Failure(f'"Use" moved the detail from {before} to {after}')
    shown = extents(bar)
    box = extents(in_use)
    if box[1] < shown[1] or box[1] + box[3] > shown[1] + shown[3]:
        raise Failure(f'"In use" of "Voice 1" lies at {box}, outside its page\'s shown part at {shown}')
    try:
        wait_for(lambda: "push button Preview Voice 1" in focused_names(app),
                 'the focus on "Preview Voice 1" after "Use" on "Voice 1"')
    except Failure as failure:
        raise Failure(f"{failure}; it is on {focused_names(app)}") from None


def focused_names(app):
    """The names of the shown accessibles in the focused state: the
    library's current row says so of itself too, whichever control has the
    keyboard."""
    names = []
    for node in nodes(app, visible_only=True):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                names.append(f"{node.getRoleName()} {node.name}")
        except Exception:
            continue
    return names


def check_back(app, window, size, filled):
    """At a narrow window, the back gesture from a note shows the library,
    which stays shown: the note does not open again."""
    narrow = (900, 599)
    xdotool("windowsize", "--sync", window, str(narrow[0]), str(narrow[1]))
    def back():
        press(app, "Back to library")
        wait_for(lambda: find(app, "Back to library", BUTTONS) is None, 'the library after "Back to library"')
    try:
        # The note open before fills the window: the library is behind it.
        try:
            shown = wait_for(lambda: find(app, "Back to library", BUTTONS) or shown_row(app, ""),
                             "a note or the library at 900x599")
        except Failure as failure:
            raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
        if shown.name == "Back to library":
            back()
        title = filled["map_note"]
        click_in_view(app, lambda: list_item(app, title), title,
                      lambda: find(app, "Back to library", BUTTONS))
        back()
        try:
            list_item(app, "")
        except Failure as failure:
            raise Failure(f"{failure} after the back gesture; shown: {shown_controls(app)}") from None
        deadline = time.monotonic() + KEPT_SECONDS
        while time.monotonic() < deadline:
            if find(app, "Back to library", BUTTONS) is not None:
                raise Failure("the note opened again after the back gesture")
            time.sleep(0.1)
    finally:
        xdotool("windowsize", "--sync", window, str(size[0]), str(size[1]))


def middle_shown(box, around):
    """Whether the middle of `box`, where a click lands, lies inside
    `around`, the shown part of its list or page."""
    middle = box[1] + box[3] // 2
    return around[1] + 2 <= middle <= around[1] + around[3] - 2


def into_view(app, look, what):
    """Scrolls the wheel over the column of the node `look` finds, as a person
    does, until the node's middle, where a click lands, shows inside its
    list or page and the window; the node. The node is looked for anew each
    time, as a person looks again: a redraw may have made the column anew,
    and the node found before with it."""
    frame = extents(main_window(app))
    for _ in range(40):
        node = look()
        try:
            box = extents(node)
            around = shown_part(node.parent)
        except (NotImplementedError, GLib.GError):  # destroyed between the look and the query
            time.sleep(0.2)
            continue
        middle = box[1] + box[3] // 2
        if around[3] <= 0:
            # Its list or page lies out of view itself: the window's column.
            around = (box[0], frame[1] + frame[3] // 2, box[2], frame[3] // 2)
        elif middle_shown(box, around):
            return node
        move_pointer(around[0] + around[2] // 2, around[1] + around[3] // 2)
        xdotool("click", "5" if middle > around[1] + around[3] // 2 else "4")
        time.sleep(0.2)
    raise Failure(f'"{what}" stays outside the window however far its column scrolls')


def click_in_view(app, look, what, taken=None):
    """Clicks the node `look` finds once it lies inside the window; a node
    that a redraw destroyed before the click is looked for again. With
    `taken`, which tells whether the click did what it does: a click that
    did nothing because the node had moved from under the pointer (a bar
    above it grew, as the translation bar does when its translation fails)
    is made again where the node now stands, as a person does; one that
    did nothing on a node still in its place fails. A node that moved out
    of view between the look and the click (that bar growing under a loaded
    program) is brought into view again before the click."""
    for _ in range(3):
        try:
            node = into_view(app, look, what)
            place = extents(node)
            if not middle_shown(place, shown_part(node.parent)):
                continue
        except (NotImplementedError, GLib.GError):
            continue
        move_pointer(place[0] + place[2] // 2, place[1] + place[3] // 2)
        xdotool("click", "1")
        if taken is None:
            return
        try:
            wait_for(taken, f'nothing came of the click on "{what}"', seconds=10)
            return
        except Failure as failure:
            try:
                moved = extents(look()) != place
            except (NotImplementedError, GLib.GError):
                moved = True
            if not moved:
                raise Failure(f"{failure}; clicked at {pointer_at()} on {place}; shown: {shown_controls(app)}") from None
    raise Failure(f'"{what}" was made anew or moved under every click')


def save_dialog(app, title, text):
    """Types `text` into the dialog titled `title` and saves it."""
    dialog = wait_for(lambda: dialog_named(app, title), f'no "{title}" dialog')
    wait_for(lambda: focused(dialog) is not None, f'no focus in the "{title}" dialog')
    xdotool("type", "--delay", "20", text)
    click(wait_for(lambda: find(dialog, "Save", BUTTONS), f'no "Save" in the "{title}" dialog'))
    wait_for(lambda: dialog_named(app, title) is None, f'the "{title}" dialog did not close')


def check_focus(app, filled):
    # "New note" in the sidebar: the keyboard goes to the note it made.
    click(wait_for(lambda: find(app, "New note", BUTTONS), 'no "New note"'))
    wait_focus(app, NEW_NOTE_FOCUS, 'after "New note"')
    # "Add text" saved: back on "Text".
    click_in_view(app, lambda: wait_for(lambda: find(app, "Text", BUTTONS), 'no "Text"'), "Text",
                  lambda: dialog_named(app, "Add text"))
    save_dialog(app, "Add text", "A thought of the week")
    wait_focus(app, "Text", 'after "Add text" was saved')
    # "New task" saved: back on "Task".
    press(app, "Tasks")
    click(wait_for(lambda: find(app, "Task", BUTTONS), 'no "Task" on the tasks board'))
    save_dialog(app, "New task", "Book the review room")
    wait_focus(app, "Task", 'after "New task" was saved')
    # A card's link to its note opens the note with the keyboard on its tabs.
    link = wait_for(lambda: find(app, "From ", BUTTONS, contains=True), "no task card's link to its note").name
    press_by_key(app, lambda: find(app, link, BUTTONS), link)

    def on_tabs():
        node = focused(app)
        return node is not None and node.getRole() in (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST)
    try:
        wait_for(on_tabs, "the focus on the opened note's tabs after a task's link to its note")
    except Failure as failure:
        raise Failure(f"{failure}; it is on {focused_name(app)}") from None
    # The keys reach the task among the search's hits: Tab into the list,
    # Down along it.
    press(app, "Search")
    field = wait_for(lambda: find(app, "Search your notes", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)),
                     'no "Search your notes" field')
    click(field)
    xdotool("type", "--delay", "20", filled["task_word"])
    wait_for(lambda: find(app, filled["task"], (pyatspi.ROLE_LIST_ITEM,), contains=True), f'no hit "{filled["task"]}"')
    reached = []
    for _ in range(40):
        node = focused(app)
        xdotool("key", "Down" if node is not None and node.getRole() == pyatspi.ROLE_LIST_ITEM else "Tab")
        time.sleep(0.2)
        name = focused_name(app)
        reached.append(name)
        if filled["task"] in name:
            return
    raise Failure(f"Tab and Down never reached the task hit; they went through {reached}")


# The provider a person sets up: an address whose path holds an encoded
# blank, which the server must be asked at as typed, and a key.
PROVIDER_PATH = "/team%20a/v1"
PROVIDER_MODEL = "team-model"
PROVIDER_KEY = "sk-week-of-notes"
PROVIDER_SAVED = "Provider saved. Generate notes to use it."
PROVIDER_CONNECTED = "Connected. The provider answered a sample request."
# How long the program's own work through the provider may hold it.
PROVIDER_BUSY_SECONDS = 120
FIELDS = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT)


@contextlib.contextmanager
def chat_server(server_path, folder):
    """The scripted chat server, started for the block: its port and the
    function that reads the requests it has recorded; ended by its process
    id after the block."""
    record = os.path.join(folder, "chat-requests.jsonl")
    server = subprocess.Popen([server_path, record], stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().strip()
        if not port.isdigit():
            raise Failure(f"the chat server did not tell its port (it ended with {server.poll()})")

        def requests():
            with open(record) as lines:
                return [json.loads(line) for line in lines]
        yield int(port), requests
    finally:
        os.kill(server.pid, signal.SIGTERM)
        server.wait(EXIT_SECONDS)
        server.stdout.close()


def grab_focus(node, name):
    """Gives the node the keyboard focus, as a screen reader's focus
    command does."""
    if not node.queryComponent().grabFocus():
        raise Failure(f'"{name}" did not take the focus')


def grab_found(look, what):
    """Gives the node `look` finds the keyboard focus, as grab_focus does; a
    node a redraw destroyed before it took the focus is looked for again.
    The node."""
    def grabbed():
        node = look()
        try:
            return node if node is not None and node.queryComponent().grabFocus() else None
        except (NotImplementedError, GLib.GError):  # destroyed between the look and the grab
            return None
    return wait_for(grabbed, f'"{what}" taking the focus')


def field_text(app, name):
    text = wait_for(lambda: find(app, name, FIELDS), f'no field "{name}"').queryText()
    return text.getText(0, text.characterCount)


def type_into(app, name, text):
    """Gives the field of that name the keyboard, as a screen reader does,
    and types `text` over what it holds."""
    grab_focus(wait_for(lambda: find(app, name, FIELDS), f'no field "{name}"'), name)
    wait_focus(app, name, "given to the field")
    xdotool("key", "ctrl+a", "BackSpace")
    xdotool("type", "--delay", "20", text)


def test_reaches(app, requests, expected):
    """The sample request of "Test connection" reaches the server at the
    path `expected`, with the key in the authorization header. Other work
    of the program through the provider holds it meanwhile (one slow run
    saw dozens of other chat requests through the whole wait): the check is
    then refused, or its press lands as the button goes off, as a person
    would find. While the server is asked for more than the check, it is
    pressed again, as long as PROVIDER_BUSY_SECONDS."""
    first = len(requests())
    deadline = time.monotonic() + PROVIDER_BUSY_SECONDS
    while True:
        before = len(requests())
        press(app, "Test connection")
        try:
            shows(app, PROVIDER_CONNECTED)
            break
        except Failure as failure:
            if len(requests()) - before <= 1 or time.monotonic() > deadline:
                raise Failure(f"{failure}; the server saw {requests()[before:]}") from None
    seen = [(request["method"], request["path"], request["headers"].get("authorization"))
            for request in requests()[first:]]
    if not seen or any(request != ("POST", expected, f"Bearer {PROVIDER_KEY}") for request in seen):
        raise Failure(f'the server saw {seen} for "Test connection", not POST {expected} with the key')


def open_models_settings(app):
    """The models page of Settings made anew, as choosing another page and
    this one again makes it."""
    press(app, "Appearance")
    wait_for(lambda: find(app, "Save processing choice", BUTTONS) is None, 'the models page left for "Appearance"')
    press(app, "Models")
    wait_for(lambda: find(app, "Save processing choice", BUTTONS), 'no "Save processing choice" on "Models"')


def choose_provider_api(app):
    """The API chosen in "Process on": its last choice, its list opened by
    the field's action and the choice made with the keys."""
    chooser = wait_for(lambda: process_on(app), 'no "Process on" field')
    act(chooser)
    wait_for(lambda: opened_list(chooser), 'the "Process on" list did not open')
    xdotool("key", "End", "Return")
    wait_for(lambda: find(app, "API base URL", FIELDS), 'no "API base URL" after the API was chosen')


def check_provider(app, server_path, folder):
    """The online provider set up with an address that holds an encoded
    blank and a key, saved, and saved again unchanged from the section
    opened anew: the address is kept as typed, the chat path after it, and
    each "Test connection" reaches the server there with the key."""
    with chat_server(server_path, folder) as (port, requests):
        typed = f"http://127.0.0.1:{port}{PROVIDER_PATH}"
        stored = f"{typed}/chat/completions"
        expected = f"{PROVIDER_PATH}/chat/completions"
        press(app, "Settings")
        open_models_settings(app)
        choose_provider_api(app)
        # An edit of the address empties the key: the key after it. The
        # keys reach the program by the display, a press by the
        # accessibility bus: the model typed last is whole before the save
        # is pressed (the key field shows nothing of its text).
        type_into(app, "API base URL", typed)
        type_into(app, "API key (optional)", PROVIDER_KEY)
        type_into(app, "Model ID", PROVIDER_MODEL)
        wait_for(lambda: field_text(app, "Model ID") == PROVIDER_MODEL, f'"{PROVIDER_MODEL}" typed into "Model ID"')
        for attempt in ("first", "second"):
            press(app, "Save processing choice")
            shows(app, PROVIDER_SAVED)
            try:
                test_reaches(app, requests, expected)
            except Failure as failure:
                raise Failure(f"after the {attempt} save: {failure}") from None
            open_models_settings(app)
            shown = field_text(app, "API base URL")
            if shown != stored:
                raise Failure(f'after the {attempt} save "API base URL" shows {shown!r}, not {stored!r}')


# What scrolls its controls past its edges by design.
SCROLLING = (pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
             pyatspi.ROLE_SCROLL_PANE, pyatspi.ROLE_VIEWPORT, pyatspi.ROLE_PAGE_TAB_LIST)
# The library's filters.
CHIPS = ("All", "Starred", "Archived", "Trash")


def outside(box, frame):
    """Whether `box` leaves `frame` (both as extents), by more than a pixel
    of rounding."""
    return (box[0] < frame[0] - 1 or box[1] < frame[1] - 1 or box[0] + box[2] > frame[0] + frame[2] + 1 or
            box[1] + box[3] > frame[1] + frame[3] + 1)


def scrolls(node):
    """Whether `node` lies in a list, a table, a tree or a scrolling page,
    which moves it past its parent's edges."""
    above = node.parent
    while above is not None and above.getRole() != pyatspi.ROLE_APPLICATION:
        if above.getRole() in SCROLLING:
            return True
        above = above.parent
    return False


def layout_faults(app, main_actions):
    """The main actions not shown whole inside the window, the shown
    controls whose extents leave their parent's, the enabled controls
    under another shown control and the controls past the page's margin at
    the window's right edge, as the window shows now."""
    frame = extents(main_window(app))
    faults = []
    for name in main_actions:
        node = find(app, name, BUTTONS)
        if node is None:
            faults.append(f'its main action "{name}" is not shown')
        elif outside(extents(node), frame):
            faults.append(f'"{name}" lies at {extents(node)}, outside the window at {frame}')
    for node in nodes(app, visible_only=True):
        try:
            if node.getRole() not in CONTROLS or not showing(node):
                continue
            parent = node.parent
            if parent is None or parent.getRole() == pyatspi.ROLE_APPLICATION or scrolls(node):
                continue
            box, holder = extents(node), extents(parent)
            if box[2] > 0 and box[3] > 0 and outside(box, holder):
                faults.append(f'{node.getRoleName()} "{node.name}" at {box} leaves its '
                              f'{parent.getRoleName()} "{parent.name}" at {holder}')
        except Exception:
            continue
    return faults + covered_controls(app) + edge_controls(app)


def chosen(node):
    """Whether the toggle or choice `node` is on."""
    try:
        state = node.getState()
        return state.contains(pyatspi.STATE_CHECKED) or state.contains(pyatspi.STATE_PRESSED)
    except Exception:
        return False


def check_library(app):
    """The library, with its notebooks and a recording among its notes,
    keeps the sidebar's actions and the chosen filter in the window and
    every control inside its parent, with each filter chosen in turn."""
    press(app, "Library")
    list_item(app, "")
    sections = ["New note", "Record", "Library", "Tasks", "Search"]
    faults = [f"Library: {fault}" for fault in layout_faults(app, sections + ["All"])]
    for chip in CHIPS[1:] + CHIPS[:1]:
        act(wait_for(lambda chip=chip: find(app, chip, BUTTONS), f'no filter "{chip}"'))
        wait_for(lambda chip=chip: chosen(find(app, chip, BUTTONS)), f'the filter "{chip}" chosen')
        time.sleep(0.5)
        faults += [f"Library, filter {chip}: {fault}" for fault in layout_faults(app, sections + [chip])]
    if faults:
        raise Failure("; ".join(faults))


def shown_text(app, text):
    """A shown node that holds `text` in its name, other than a list's row."""
    for node in nodes(app, visible_only=True):
        try:
            if text in (node.name or "") and node.getRole() != pyatspi.ROLE_LIST_ITEM and showing(node):
                return node
        except Exception:
            continue
    return None


def note_shown(app, title, text):
    return find(app, title, contains=True, roles=(pyatspi.ROLE_LABEL,)) is not None and shown_text(app, text)


def note_left(app, title, text):
    """Whether the note with its title and text is gone, as two looks in a
    row agree: the page drawn anew while a look reads it (the end of a
    recording redraws the open note as its state and output come) is hidden
    before its new drawing shows, and the look sees neither."""
    return not note_shown(app, title, text) and not note_shown(app, title, text)


# What the translation of a scope says when foreground work stopped it: a
# pause that puts the scope back in line, never a failure to retry.
FOREGROUND_PAUSES = ("Translation paused for foreground work.", "Recording has priority.",
                     "Provider processing is paused by this device\u2019s privacy or recording settings. "
                     "Saved drafts are retained.",
                     "Provider processing cancelled. Saved drafts are retained.", "Another provider job is active.",
                     "Local processing cancelled. Saved progress is retained.", "Another model job is active.")
NOTHING_COUNTED = re.compile(r"^\d+/0 translated")


def translation_bar_faults(app):
    """What the shown translation bars say wrongly while a recording runs:
    a count of nothing (the scope's passages are read once the recording
    lets the notebook's background reads through), or a pause for the
    recording offered as a failure to retry."""
    faults = []
    for node in nodes(app, visible_only=True):
        try:
            role, name, description = node.getRole(), node.name or "", node.description or ""
        except Exception:
            continue
        if role == pyatspi.ROLE_LABEL and NOTHING_COUNTED.match(name):
            faults.append(f'"{name}"')
        if role == pyatspi.ROLE_PUSH_BUTTON and name == "Retry translation" and description in FOREGROUND_PAUSES:
            faults.append(f'"Retry translation" for "{description}"')
    return faults


def check_note_during_recording(app, title, text):
    """While a recording runs: a click on a note's row shows the note, its
    title and its text, within 2 s, and the text saved with "Edit text"
    shows within 2 s; its translation bar counts no passages it has not
    read and offers no retry of a pause for the recording. Answers the
    text saved."""
    press(app, "Library")
    click_in_view(app, lambda: list_item(app, title), title)
    wait_for(lambda: note_shown(app, title, text), f'the note "{title}" and its text after a click on its row',
             seconds=2)
    for _ in range(4):
        faults = translation_bar_faults(app)
        if faults:
            raise Failure(f'the note "{title}" opened during the recording: its translation bar shows '
                          f'{", ".join(faults)}')
        time.sleep(0.5)
    added = f" Written during the recording at {time.strftime('%H:%M:%S')}."
    press(app, "Edit text")
    dialog = wait_for(lambda: dialog_named(app, "Edit text"), 'no "Edit text" dialog')
    wait_for(lambda: focused(dialog) is not None, 'no focus in the "Edit text" dialog')
    xdotool("key", "ctrl+End")
    xdotool("type", "--delay", "20", added)
    click(wait_for(lambda: find(dialog, "Save", BUTTONS), 'no "Save" in the "Edit text" dialog'))
    wait_for(lambda: shown_text(app, added.strip()), "the text saved with \"Edit text\" in the note", seconds=2)
    return added.strip()


def check_pill(app, note, other):
    """A recording collapsed to its pill, which floats over the pages' top
    right corner: the recording's note `note` with its translation bar
    (opened before the recording), the tasks board and the settings keep
    their enabled controls clear of it, and of each other; the note `other`
    opens and shows what "Edit text" saves in it while the recording runs;
    the pill's "Stop recording" then ends the recording, which makes a note
    "Audio note" and the date, and leaves `other` shown."""
    open_note(app, note)
    enabled_button(app, "Translation details")
    press(app, "Record")
    press(app, "Start recording")
    press(app, "Collapse to pill")
    enabled_button(app, "Stop recording")
    faults = [f"The note, with the pill: {fault}" for fault in layout_faults(app, [])]
    for destination, shown in (("Tasks", "Add column"), ("Settings", "Appearance")):
        press(app, destination)
        enabled_button(app, shown)
        faults += [f"{destination}, with the pill: {fault}" for fault in layout_faults(app, [])]
    if faults:
        raise Failure("; ".join(faults))
    saved = check_note_during_recording(app, other, OTHER_NOTE_TEXT)
    act(wait_for(lambda: find(app, "Stop recording", BUTTONS), 'no "Stop recording"'))
    shows(app, "Saved", contains=True)
    # The end of the recording changes no page by itself.
    for _ in range(3):
        time.sleep(1)
        if note_left(app, other, saved):
            raise Failure(f'the note "{other}" left after "Stop recording"; shown: {shown_controls(app)}')


def start_in(program_path, env, appearance, size):
    """The program started in `appearance` (its stored appearance file),
    its window at `size` and focused; the program, its tree and its window."""
    with open(os.path.join(env["XDG_DATA_HOME"], "zelvan", "vault", "appearance.json"), "w") as stored:
        json.dump(appearance, stored)
    program = subprocess.Popen([program_path], env=env)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        shows(app, "Local notebook", seconds=3 * FIND_SECONDS)
        window = subprocess.run(["xdotool", "search", "--pid", str(program.pid), "--name", "quadrel"],
                                check=True, stdout=subprocess.PIPE, text=True).stdout.split()[0]
        xdotool("windowsize", "--sync", window, str(size[0]), str(size[1]))
        xdotool("windowfocus", "--sync", window)
    except BaseException:
        program.kill()
        program.wait()
        raise
    return program, app, window


def checked_in(program_path, env, settings, size, label, checks):
    """Starts the program with these settings at this size, runs each check
    on its tree and window, and closes it as a person does."""
    program, app, window = start_in(program_path, env, settings, size)
    try:
        for check in checks:
            check(app, window)
        close_by_signal(program)
    except Failure as failure:
        # A program that ended on its own (a crash) is what failed.
        ended = "" if program.poll() is None else f" (the program had ended with {program.returncode})"
        raise Failure(f"{label}: {failure}{ended}") from None
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def notebook_filled_by(program_path, probe_path, folder, fill):
    """A new notebook in `folder`, filled through the probe by `fill`: the
    program's environment."""
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    env = dict(os.environ, XDG_DATA_HOME=data_home)
    create_notebook(program_path, env)
    check_probe(probe_path, os.path.join(data_home, "zelvan", "vault"), keyring_entry("zelvan.vault.key.v1"), fill)
    return env


def filled_notebook(program_path, probe_path, folder, notebook_names=tuple(fuller_notebook.NOTEBOOKS)):
    """A new notebook filled through the probe, its notebooks named
    `notebook_names`: the program's environment and what the filling made."""
    filled = {}
    env = notebook_filled_by(program_path, probe_path, folder,
                             lambda ask: filled.update(fuller_notebook.fill(ask, notebook_names)))
    return env, filled


def run_in(program_path, server_path, env, theme, size, filled, folder):
    checked_in(program_path, env, {"theme": theme}, size, f"{theme}, {size[0]}x{size[1]}", [
        lambda app, window: check_library(app),
        lambda app, window: check_one_build(app, window, size, filled["recording"]),
        lambda app, window: check_paste(app, window, size, filled["map_note"]),
        lambda app, window: check_focus_after_actions(app, filled, size),
        lambda app, window: check_related_passage(app, filled),
        lambda app, window: check_map(app, filled),
        lambda app, window: check_groove(app, filled),
        lambda app, window: check_previews(app, filled),
        lambda app, window: check_detail_opens_at_top(app),
        lambda app, window: check_pause_holds(app, filled),
        lambda app, window: check_back(app, window, size, filled),
        lambda app, window: check_focus(app, filled),
        lambda app, window: check_provider(app, server_path, folder),
        lambda app, window: check_pill(app, filled["recording"], filled["map_note"]),
    ])
    # After a restart, in the other theme: the detail of the recording made
    # with the pill before, whose note heads the library now, opens at its
    # top; then the pill over that note.
    other = "light" if theme == "dark" else "dark"
    checked_in(program_path, env, {"theme": other}, size, f"{other}, {size[0]}x{size[1]}", [
        lambda app, window: check_detail_opens_at_top(app, "Audio note"),
        lambda app, window: check_pill(app, "Audio note", filled["map_note"]),
    ])


def run(program_path, probe_path, server_path, window, folder):
    env, filled = filled_notebook(program_path, probe_path, folder)
    if window not in RUNS:
        raise Failure(f"no window {window!r}: one of {', '.join(RUNS)}")
    theme, size = RUNS[window]
    run_in(program_path, server_path, env, theme, size, filled, folder)
    library_at_largest_text(program_path, env, theme, size)
    smallest_wide_window(program_path, env, theme, filled)


def smallest_wide_window(program_path, env, theme, filled):
    """The library's checks and the pill's at the smallest window of the
    wide layout, 900x600, over the note of the last recording."""
    checked_in(program_path, env, {"theme": theme}, SMALLEST_WIDE, f"{theme}, 900x600", [
        lambda app, window: check_library(app),
        lambda app, window: check_pill(app, "Audio note", filled["map_note"]),
    ])


def library_at_largest_text(program_path, env, theme, size):
    """The library's checks with the text at its largest size, 130 %."""
    checked_in(program_path, env, {"theme": theme, "scale": 1.3}, size,
               f"{theme}, {size[0]}x{size[1]}, text at 130 %", [lambda app, window: check_library(app)])


if __name__ == "__main__":
    sys.exit(run_script("e2e_fuller_notebook", "ZELVAN_APP NOTEBOOK_PROBE CHAT_SERVER WINDOW", run, sys.argv[1:]))
