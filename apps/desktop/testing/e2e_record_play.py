"""The main road of the desktop program, end to end, inside the private
session of session.py: create the notebook and skip the first-run flow,
record three seconds from the test microphone with the recording shortcut
as soon as the home screen shows, find the recording in the library, play
it, rename it, import a WAV through the file dialog, find the note on the
search page, switch to the dark theme, see no light panel left on the
library and the tasks board and no enabled control under another there,
and close the window; then
read the notebook back with the probe and the key from the keyring.
After the import, a second recording opened from the recording panel's
"Open note" shows its detail at its top, and a click on its "Play
recording" plays it.

    /usr/bin/python3 e2e_record_play.py ZELVAN_APP NOTEBOOK_PROBE

The program is started as scripts/run starts it (no arguments), with a data
folder of its own, and driven through the accessibility tree and xdotool.
"""

import array
import contextlib
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import wave

import pyatspi
from gi.repository import GLib

from covered_controls import BUTTONS, covered_controls, extents, main_window

RATE = 16000
TONE_HZ = 440
FIND_SECONDS = 30
# A wait gives up only after this many looks too: one look through a large
# accessibility tree of a loaded program under the sanitizers may take many
# seconds.
LEAST_LOOKS = 3
EXIT_SECONDS = 30
DARK_SIDEBAR = (37, 34, 30)
# How long a question to the program over the bus waits for its answer:
# the library's own 800 ms, which a loaded program under the sanitizers
# passes now and then while it lays out a page ("Did not receive a reply"
# from a read of a heading's frame, on two cores beside two busy loops),
# up to the 3 s the bus's registry gives a key event.
pyatspi.setTimeout(3000, 15000)


class Failure(Exception):
    pass


class TimeUp(BaseException):
    """A run's own time limit. Not an Exception, so that a step that
    tolerates a failing accessibility call (a node gone while it is read)
    never takes the limit for one and goes on past it."""


def write_tone(path, seconds):
    samples = array.array("h", (int(9000 * math.sin(2 * math.pi * TONE_HZ * i / RATE))
                                for i in range(int(RATE * seconds))))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(samples.tobytes())


def tone_frequency(samples, rate):
    """The frequency of a steady tone from its rising zero crossings."""
    loud = [s for s in samples if abs(s) > 500]
    if len(loud) < rate // 4:
        return 0.0
    start = next(i for i, s in enumerate(samples) if abs(s) > 500)
    end = len(samples) - next(i for i, s in enumerate(reversed(samples)) if abs(s) > 500)
    crossings = [i for i in range(start + 1, end) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def wav_samples(path):
    with wave.open(path, "rb") as source:
        if source.getsampwidth() != 2:
            raise Failure(f"{path}: not 16-bit PCM")
        data = array.array("h", source.readframes(source.getnframes()))
        return source.getframerate(), source.getnchannels(), data


def wait_for(check, what, seconds=FIND_SECONDS):
    """The first true answer of `check`, asked every 0.2 s; a Failure once
    `seconds` have passed and `check` has been asked LEAST_LOOKS times."""
    deadline = time.monotonic() + seconds
    looks = 0
    while looks < LEAST_LOOKS or time.monotonic() < deadline:
        found = check()
        looks += 1
        if found:
            return found
        time.sleep(0.2)
    raise Failure(f"{what} within {seconds} s")


# --- The accessibility tree ---

def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def nodes(root, limit=20000, visible_only=False):
    """The nodes under `root` and itself, breadth first; with
    `visible_only`, none under a node that is not visible (a hidden
    widget's children are hidden too), which spares a look for a shown
    control the hidden pages, each node of them costing several calls."""
    queue = [root]
    seen = 0
    while queue and seen < limit:
        node = queue.pop(0)
        seen += 1
        yield node
        try:
            count = node.childCount
            if count and visible_only and node is not root and not node.getState().contains(pyatspi.STATE_VISIBLE):
                continue
        except Exception:
            continue
        for index in range(min(count, 2000)):
            try:
                child = node.getChildAtIndex(index)
            except Exception:
                child = None
            if child is not None:
                queue.append(child)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find(root, name, roles=None, contains=False):
    for node in nodes(root, visible_only=True):
        try:
            label = node.name or ""
            if not (name in label if contains else label == name) or (roles and node.getRole() not in roles):
                continue
        except Exception:
            continue
        if showing(node):
            return node
    return None


def shown_controls(app):
    """The shown named controls, for a failure's message."""
    found = []
    for node in nodes(app):
        try:
            if node.getRole() in BUTTONS and node.name and showing(node):
                found.append(f"{node.getRoleName()} {node.name!r}")
        except Exception:
            continue
    return ", ".join(found[:80])


def enabled_button(app, name):
    """The enabled button of that name, once it is shown."""
    def enabled():
        node = find(app, name, BUTTONS)
        if node is not None and node.getState().contains(pyatspi.STATE_ENABLED):
            return node
        return None
    try:
        return wait_for(enabled, f'no enabled button "{name}"')
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_controls(app)}") from None


def act(node):
    """Runs the node's first action; False when the node was gone by then
    (a redraw destroyed it), and the action with it."""
    try:
        node.queryAction().doAction(0)
        return True
    except (NotImplementedError, GLib.GError) as error:
        # A node destroyed before the query has no interfaces left: pyatspi
        # then raises NotImplementedError rather than a D-Bus error. A reply
        # that does not come in time is of an action that runs: the program,
        # on a loaded machine, answers once what it does is done.
        return isinstance(error, GLib.GError) and "Did not receive a reply" in str(error)


def press(app, name):
    """Runs the first action of the enabled button; a button that a redraw
    destroyed between the look and the press is looked for anew."""
    for _ in range(LEAST_LOOKS):
        button = enabled_button(app, name)
        if act(button):
            return button
    raise Failure(f'the button "{name}" was gone each time it was pressed')


def shows(app, text, contains=False, seconds=FIND_SECONDS):
    return wait_for(lambda: find(app, text, contains=contains), f'no "{text}" shown', seconds)


def new_notebook(app):
    """Creates the notebook and skips the first-run flow, up to the home."""
    press(app, "Create my private notebook")
    press(app, "Set up later")
    press(app, "Record now, continue setup later")
    shows(app, "Local notebook")


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True)


def process_on(app):
    """The shown "Process on" field: the combo box beside that label (its
    own name is the current choice)."""
    for node in nodes(app, visible_only=True):
        try:
            if node.getRole() != pyatspi.ROLE_COMBO_BOX or not showing(node):
                continue
            parent = node.parent
            labels = [parent.getChildAtIndex(i) for i in range(parent.childCount)]
            if any(label is not None and label.name == "Process on" for label in labels):
                return node
        except Exception:
            continue
    return None


@contextlib.contextmanager
def program_on_new_notebook(program_path, folder):
    """The program started as scripts/run starts it, with a data folder of
    its own under `folder`, on a notebook it creates past the first-run
    flow: the program and its accessibility tree for the block, after which
    it is ended by signal; killed if the block fails."""
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    program = subprocess.Popen([program_path], env=dict(os.environ, XDG_DATA_HOME=data_home))
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        new_notebook(app)
        yield program, app
        close_by_signal(program)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def pointer_at():
    """Where the pointer is on the screen: x and y."""
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], check=True, stdout=subprocess.PIPE,
                           text=True).stdout.split()
    place = dict(line.split("=", 1) for line in where if "=" in line)
    return int(place["X"]), int(place["Y"])


def move_pointer(x, y):
    """Moves the pointer to (x, y) and waits until it is there. xdotool's own
    wait (--sync) waits for the pointer to leave the place it is at, so that a
    move to that very place stalls for the whole of its wait, 15 s each time
    (a fault of the xdotool that Debian 12 carries): such a move is none."""
    if pointer_at() != (x, y):
        xdotool("mousemove", "--sync", str(x), str(y))


def click(node):
    """A press of the mouse at the middle of the node."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    move_pointer(box.x + box.width // 2, box.y + box.height // 2)
    xdotool("click", "1")


def detail_top_faults(app):
    """Where the recording detail's top is not in view: its "Rename note"
    and "Play recording" each whole inside the window and below the
    translation bar's "Original" (which a notebook without a translation
    model shows over every recording). A node that a redraw destroyed
    between the look and the query is looked for again."""
    for _ in range(5):
        try:
            return top_faults(app)
        except (NotImplementedError, GLib.GError):
            time.sleep(0.2)
    return top_faults(app)


def top_faults(app):
    """detail_top_faults, looked at once."""
    frame = extents(main_window(app))
    chip = find(app, "Original", BUTTONS)
    below = extents(chip)[1] + extents(chip)[3] if chip is not None else frame[1]
    faults = []
    for name in ("Rename note", "Play recording"):
        node = find(app, name, BUTTONS)
        if node is None:
            faults.append(f'no "{name}" shown')
            continue
        x, y, width, height = extents(node)
        if y < below or x < frame[0] or y + height > frame[1] + frame[3] or x + width > frame[0] + frame[2]:
            faults.append(f'"{name}" lies at {x},{y} {width}x{height}, not below the translation bar at {below} '
                          f"inside the window at {frame}")
    return faults


def check_detail_top(app, seconds=2):
    """The recording detail just opened shows its top, and still does
    `seconds` later, after its parts have read the notebook and redrawn."""
    wait_for(lambda: find(app, "Original", BUTTONS), "no translation bar over the recording detail")
    faults = []

    def at_top():
        faults[:] = detail_top_faults(app)
        return not faults
    try:
        wait_for(at_top, "the recording detail at its top")
    except Failure as failure:
        raise Failure(f"{failure}: {'; '.join(faults)}") from None
    time.sleep(seconds)
    faults = detail_top_faults(app)
    if faults:
        raise Failure(f"the recording detail left its top: {'; '.join(faults)}")


def light_panels(screenshot):
    """The places of the screenshot where a block of 48 by 48 pixels is one
    light grey that the dark theme's text (239, 230, 214) cannot be read on:
    a panel left in the style's light default."""
    size = subprocess.run(["identify", "-format", "%w %h", screenshot], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    pixels = subprocess.run(["convert", screenshot, "-depth", "8", "rgb:-"], check=True,
                            stdout=subprocess.PIPE).stdout

    def luminance(rgb):
        def linear(value):
            value /= 255
            return value / 12.92 if value <= 0.04045 else ((value + 0.055) / 1.055) ** 2.4
        return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2])
    text = luminance((239, 230, 214))

    found = []
    for top in range(0, height - 48, 16):
        for left in range(0, width - 48, 16):
            first = 3 * (top * width + left)
            colour = tuple(pixels[first:first + 3])
            if max(colour) - min(colour) >= 48 or luminance(colour) < 0.25:
                continue
            if (text + 0.05) / (luminance(colour) + 0.05) >= 4.5:
                continue
            row = bytes(colour) * 48
            if all(pixels[3 * ((top + y) * width + left):3 * ((top + y) * width + left + 48)] == row
                   for y in range(48)):
                found.append((left, top, colour))
    return found


def close_by_signal(program):
    """Ends the program as its window's closing would (no window manager
    here: by signal), and checks that it ended well."""
    program.send_signal(signal.SIGTERM)
    code = program.wait(EXIT_SECONDS)
    if code != 0:
        raise Failure(f"the program ended with {code}")


def run_script(name, usage, run, argv):
    """Runs `run` with the arguments and a temporary folder; a Failure is
    reported under `name` and ends the script with 1."""
    if len(argv) != len(usage.split()):
        print(f"usage: {name}.py {usage}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zelvan-e2e-") as folder:
        try:
            run(*argv, folder)
        except (Failure, TimeUp) as failure:
            print(f"{name}: {failure}", file=sys.stderr)
            return 1
    return 0


def record_by_keys(app, window):
    """Two seconds and more of the test microphone, started with the
    recording shortcut and stopped with "Stop" once the saved audio grows;
    the longest the recording may have lasted, in seconds."""
    # The Stop button is found while the recording runs: walking the
    # accessibility tree of a busy machine after it stretched the
    # recording.
    started_at = time.monotonic()
    xdotool("key", "--window", window, "ctrl+shift+r")
    shows(app, "Recording")
    stop = enabled_button(app, "Stop")
    # Three seconds from when the saved audio first grows: the first
    # recording after the start opens the audio device, which a loaded
    # machine does late.
    def saved_audio_grows():
        for node in nodes(app, visible_only=True):
            try:
                saved = re.fullmatch(r"Saved audio (\d+:\d\d)", node.name or "")
            except Exception:
                continue
            if saved and showing(node):
                return saved.group(1) != "00:00"
        return False
    wait_for(saved_audio_grows, "no saved audio growing")
    flowing = time.monotonic()
    time.sleep(max(0.0, flowing + 2 - time.monotonic()))
    stop.queryAction().doAction(0)
    # On a loaded machine the press reaches the program late: the
    # recording may last as long as the keys took to start and stop it.
    longest_s = max(4.0, time.monotonic() - started_at + 0.5)
    return longest_s


def check_heard(app, folder, play):
    """What `play` starts reaches the speaker as the test tone."""
    heard = os.path.join(folder, "heard.wav")
    recorder = subprocess.Popen(["parecord", "--device=speaker.monitor", "--channels=1", f"--rate={RATE}",
                                 "--format=s16le", "--file-format=wav", heard])
    try:
        time.sleep(0.5)
        play()
        time.sleep(3)
    finally:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(10)
    rate, _, samples = wav_samples(heard)
    frequency = tone_frequency(samples, rate)
    if abs(frequency - TONE_HZ) > 5:
        raise Failure(f"the speaker played {frequency:.1f} Hz, not {TONE_HZ} Hz")


# --- The run ---

def run(program_path, probe_path, folder):
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    env = dict(os.environ, XDG_DATA_HOME=data_home)
    tone = os.path.join(folder, "tone-import.wav")
    write_tone(tone, 2)
    feed = os.path.join(folder, "tone-microphone.wav")
    write_tone(feed, 240)
    started = []
    program = subprocess.Popen([program_path], env=env)
    started.append(program)
    feeder = None
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")

        # 1. A new notebook, the first-run flow skipped.
        new_notebook(app)

        # 2. Three seconds from the microphone, started by the keys right
        # after the home screen appears, before anything in it was pressed
        # or focused.
        feeder = subprocess.Popen(["pacat", "--playback", "--device=micfeed", "--file-format=wav", feed])
        started.append(feeder)
        time.sleep(0.5)
        window = subprocess.run(["xdotool", "search", "--pid", str(program.pid), "--name", "quadrel"],
                                check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        xdotool("windowfocus", "--sync", window[0])
        longest_s = record_by_keys(app, window[0])
        shows(app, "Saved", contains=True)
        press(app, "Open note")

        # The row shows the whole seconds recorded: at least two, at most as
        # many as the keys took to start and stop the recording.
        lengths = [f"00:{seconds:02d} · Audio saved" for seconds in range(2, math.ceil(longest_s) + 1)]
        rows_seen = []

        def selected_row():
            rows_seen.clear()
            for node in nodes(app):
                try:
                    if node.getRole() != pyatspi.ROLE_LIST_ITEM or not showing(node):
                        continue
                    name = node.name or ""
                    selected = node.getState().contains(pyatspi.STATE_SELECTED)
                except Exception:
                    continue
                rows_seen.append(name + (" (selected)" if selected else ""))
                if selected and any(length in name for length in lengths):
                    return node
            return None
        try:
            wait_for(selected_row, f'no selected row "{lengths[0]}" to "{lengths[-1]}"')
        except Failure as failure:
            raise Failure(f"{failure}; rows shown: {rows_seen}") from None

        # 3. Playback reaches the speaker.
        check_heard(app, folder, lambda: press(app, "Play recording"))

        # 4. Rename the recording's note: "Open note" chose it in the notes
        # list, and the dialog its "Rename note" opens renames it (the
        # capture surface's editor of the saved recording has a title field
        # too).
        def recording_note():
            for node in nodes(app):
                try:
                    if (node.getRole() == pyatspi.ROLE_LIST_ITEM and (node.name or "").startswith("Audio note")
                            and node.parent.name == "Notes" and showing(node)):
                        return node
                except Exception:
                    continue
            return None
        item = wait_for(recording_note, 'no "Audio note" in the notes list')
        wait_for(lambda: item.getState().contains(pyatspi.STATE_SELECTED),
                 '"Open note" did not choose the recording\'s note')
        press(app, "Rename note")
        dialog = wait_for(lambda: find(app, "", (pyatspi.ROLE_DIALOG,), contains=True), "no rename dialog")
        field = wait_for(lambda: find(dialog, "Note title", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)),
                         'no "Note title" field in the rename dialog')
        editable = field.queryEditableText()
        editable.setTextContents("Team sync")
        press(dialog, "Save")
        shows(app, "Team sync")
        # The row's menu button is in the accessibility tree, by its name.
        organize = wait_for(lambda: find(app, "Organize Team sync", BUTTONS), 'no button "Organize Team sync"')
        # At the window the program opens with, the notes list shows its
        # rows whole: each row's menu inside the list, its first row at the
        # list's top.
        size = subprocess.run(["xdotool", "getwindowgeometry", window[0]], check=True, stdout=subprocess.PIPE,
                              text=True).stdout
        if "1280x720" not in size:
            raise Failure(f"the window is not 1280x720: {size.strip()}")
        notes = wait_for(lambda: find(app, "Notes", (pyatspi.ROLE_LIST,)), 'no "Notes" list')
        inside = notes.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        for button in [node for node in nodes(notes) if node.name.startswith("Organize ") and showing(node)]:
            box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if box.x + box.width > inside.x + inside.width or box.x < inside.x:
                raise Failure(f'"{button.name}" lies at {box.x}-{box.x + box.width}, '
                              f"outside the list at {inside.x}-{inside.x + inside.width}")
        first = next(node for node in nodes(notes) if node.getRole() == pyatspi.ROLE_LIST_ITEM)
        top = first.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y
        # (The list's frame, if any, lies between the two.)
        if not inside.y <= top <= inside.y + 2:
            raise Failure(f"the notes list's first row starts at {top}, the list at {inside.y}")

        # 5. The recording panel at that window: whichever source is chosen,
        # its start and its import show whole inside the window (a source
        # the machine cannot record is left out). Then a WAV imported
        # through Qt's file dialog.
        press(app, "Record")
        placed = re.search(r"Position: (\d+),(\d+)", size)
        left, top = int(placed.group(1)), int(placed.group(2))
        for source in ("Microphone & computer", "Computer audio", "Microphone"):
            chip = find(app, source, BUTTONS)
            if chip is None or not chip.getState().contains(pyatspi.STATE_ENABLED):
                continue
            act(chip)
            time.sleep(0.5)
            for name in ("Start recording", "Import WAV recording"):
                action = enabled_button(app, name)
                box = action.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if box.x < left or box.y < top or box.x + box.width > left + 1280 or box.y + box.height > top + 720:
                    raise Failure(f'with "{source}", "{name}" lies at {box.x},{box.y} {box.width}x{box.height}, '
                                  f"outside the window at {left},{top} 1280x720")
        press(app, "Import WAV recording")
        dialog = wait_for(lambda: find(app, "", (pyatspi.ROLE_DIALOG,), contains=True), "no file dialog")
        time.sleep(0.5)
        xdotool("type", "--delay", "20", tone)
        xdotool("key", "Return")
        wait_for(lambda: not showing(dialog), "the file dialog did not close")
        shows(app, "tone-import", contains=True)

        # 5b. After the import's note, another recording, opened from the
        # panel's "Open note": its detail opens at its top, below its
        # translation bar, and a click where "Play recording" is reported
        # plays it.
        second_s = record_by_keys(app, window[0])
        shows(app, "Saved", contains=True)
        press(app, "Open note")
        check_detail_top(app)
        check_heard(app, folder, lambda: click(enabled_button(app, "Play recording")))

        # 6. The search page finds the note by a word of its new title,
        # typed as a person types it.
        click(enabled_button(app, "Search"))
        field = wait_for(lambda: find(app, "Search your notes", (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)),
                         'no "Search your notes" field')
        field.queryComponent().grabFocus()
        xdotool("type", "--delay", "20", "team")
        # Each hit is a row of the results list.
        wait_for(lambda: find(app, "Team sync, ", (pyatspi.ROLE_LIST_ITEM,), contains=True),
                 'searching "team" did not list "Team sync"')

        # 7. The dark theme.
        # The switch's menu opens on a press of the mouse; its second entry
        # is "Dark".
        click(wait_for(lambda: find(app, "Appearance: light, dark or system", BUTTONS), "no appearance switch"))
        time.sleep(0.5)
        dark = find(app, "Dark")
        if dark is not None:
            dark.queryAction().doAction(0)
        else:
            xdotool("key", "Down", "Down", "Return")
        time.sleep(1)
        screenshot = os.path.join(folder, "screen.png")
        sidebar = wait_for(lambda: find(app, "Local notebook"), "no sidebar")
        left, top, _, height = extents(sidebar)
        x, y = left + 4, top + height + 12
        subprocess.run(["import", "-window", "root", screenshot], check=True)
        pixel = subprocess.run(["convert", screenshot, "-format", f"%[pixel:p{{{x},{y}}}]", "info:"],
                               check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        rgb = tuple(int(part) for part in pixel[pixel.index("(") + 1:pixel.index(")")].split(",")[:3])
        if rgb != DARK_SIDEBAR:
            raise Failure(f"the sidebar at {x},{y} is {rgb}, not {DARK_SIDEBAR}")
        # No panel is left light, and no enabled control lies under another:
        # the library with the note, the tasks board.
        for destination in ("Library", "Tasks"):
            press(app, destination)
            time.sleep(1)
            subprocess.run(["import", "-window", "root", screenshot], check=True)
            light = light_panels(screenshot)
            if light:
                raise Failure(f"the dark {destination} page shows light panels at {light[:5]}")
            covered = covered_controls(app)
            if covered:
                raise Failure(f"on the dark {destination} page: {'; '.join(covered)}")
        root = os.path.join(data_home, "zelvan", "vault")
        with open(os.path.join(root, "appearance.json")) as stored:
            if json.load(stored).get("theme") != "dark":
                raise Failure("appearance.json does not hold the dark theme")

        # 8. The window closes (no window manager: by signal).
        close_by_signal(program)
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.kill()
                process.wait()

    # The keyring and the notebook afterwards.
    key = keyring_entry("zelvan.vault.key.v1")
    if len(key) != 44:
        raise Failure(f"the keyring's key has {len(key)} characters")
    index = keyring_entry("zelvan.account.workspaces.v1")
    if json.loads(index) != {"active": "legacy", "accounts": {}}:
        raise Failure(f"the workspace index is {index}")
    check_notebook(probe_path, os.path.join(data_home, "zelvan", "vault"), key, os.path.basename(tone),
                   [longest_s, second_s])


def keyring_entry(name):
    """The program's keyring entry of that name."""
    return subprocess.run(["secret-tool", "lookup", "server", "zelvan", "user", name],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def check_probe(probe_path, root, key, check):
    """Opens the notebook under `root` with `key` in the probe and calls
    `check` with the function that asks the probe an engine command and
    answers its data; the probe must end well."""
    probe = subprocess.Popen([probe_path, root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        probe.stdin.write(key + "\n")
        probe.stdin.flush()

        def ask(command):
            probe.stdin.write(json.dumps(command) + "\n")
            probe.stdin.flush()
            reply = json.loads(probe.stdout.readline() or "{}")
            if not reply.get("ok"):
                raise Failure(f"{command} failed: {reply}")
            return reply.get("data")

        check(ask)
    finally:
        probe.stdin.close()
        if probe.wait(30) != 0:
            raise Failure(f"the probe ended with {probe.returncode}")


def listed_notes(ask):
    """The notebook's notes, as the probe's list answers them."""
    notes = ask({"op": "list", "query": ""})
    return notes.get("notes", []) if isinstance(notes, dict) else notes


def capture_end_ns(capture):
    """Where the capture's last part or gap ends on its clock."""
    return max((s["monotonic_start_ns"] + s["duration_ns"]
                for s in capture.get("committed_segments", []) + capture.get("gaps", [])), default=0)


def check_rendered_tone(ask, recording_id, least_samples=0):
    """The recording rendered by the engine: 16 kHz mono, at least
    `least_samples` long, holding the test tone."""
    rendered = ask({"op": "audio", "command": {"action": "render", "id": recording_id}})
    rate, channels, samples = wav_samples(rendered["path"])
    if rate != RATE or channels != 1 or len(samples) < least_samples:
        raise Failure(f"the render is {len(samples)} samples at {rate} Hz with {channels} channels")
    frequency = tone_frequency(samples, rate)
    if abs(frequency - TONE_HZ) > 5:
        raise Failure(f"the recording holds {frequency:.1f} Hz, not {TONE_HZ} Hz")


def check_notebook(probe_path, root, key, import_name, longest_s):
    """The notebook holds the import and the recordings, each ready and
    holding the tone: the first renamed "Team sync", and each at least two
    seconds long and at most as long as `longest_s` says for it."""
    def check(ask):
        notes = listed_notes(ask)
        if len(notes) != 1 + len(longest_s):
            raise Failure(f"the notebook lists {len(notes)} notes")
        recorded = [n for n in notes if n.get("capture", {}).get("capture_source", "microphone") == "microphone"
                    and import_name not in n.get("title", "")]
        imported = [n for n in notes if import_name.rsplit(".", 1)[0] in n.get("title", "")]
        if len(recorded) != len(longest_s) or len(imported) != 1:
            raise Failure(f"expected {len(longest_s)} recorded notes and one imported: "
                          f"{[n.get('title') for n in notes]}")
        titled = []
        for note in recorded:
            capture = note["capture"]
            if capture.get("state") != "ready":
                raise Failure(f"the recording is {capture.get('state')}")
            recording_id = capture["recording_id"]
            document = ask({"op": "documents", "command": {"op": "for_recording", "recording_id": recording_id}})
            titled.append(((document.get("document") or document).get("title"), capture))
            check_rendered_tone(ask, recording_id)
        # The renamed first recording, then the others.
        titled.sort(key=lambda entry: entry[0] != "Team sync")
        if titled[0][0] != "Team sync":
            raise Failure(f"no recording's document is titled 'Team sync': {[title for title, _ in titled]}")
        for (title, capture), longest in zip(titled, longest_s):
            end_ns = capture_end_ns(capture)
            if not 2_000_000_000 <= end_ns <= longest * 1e9:
                raise Failure(f"the recording {title!r} lasts {end_ns / 1e9:.2f} s")

    check_probe(probe_path, root, key, check)


if __name__ == "__main__":
    sys.exit(run_script("e2e_record_play", "ZELVAN_APP NOTEBOOK_PROBE", run, sys.argv[1:]))
