"""The desktop program at rest with a notebook's overview shown and with a
recording's note open, and while the recording plays: its share of one
core on a notebook of many notes beside one of a few, inside the private
session of session.py.

    /usr/bin/python3 apps/desktop/testing/session.py -- /usr/bin/python3 \
        bench/desktop/note_at_rest_cpu.py ZELVAN_APP NOTEBOOK_PROBE \
        [--notes 10 5000] [--seconds 60] [--perf SECONDS]

For each count of notes: creates the notebook through the program
(first-run flow skipped), closes it, and fills it through the probe with
the key from the keyring: the notes, one recording with a transcript for
every hundred of them (at least one), and last the recording that is
opened, ten minutes long with a transcript of 200 segments, all of them
filed in one notebook; then builds the word index, as a notebook used for
a while has it. Starts the program again, chooses that notebook in the
library's picker, lets its overview settle and measures the program's
share of a core from /proc/PID/stat for SECONDS with nothing touched; then
opens the recording's note from the library, lets it settle and measures
as long again, presses "Play recording" and measures once more while it
plays. The figures of every notebook are printed side by side at the end.
After each measurement it says whether the overview's controls, or the
transcript's first turn, are still the accessible objects they were when
the measurement began; it fails when it finds no overview or no
transcript turn to look at. With --perf SECONDS it records a profile of
the largest notebook (`perf record --call-graph dwarf`) with the overview
shown into note_at_rest_cpu.overview.perf.data, with the note open into
note_at_rest_cpu.perf.data and while it plays into
note_at_rest_cpu.playing.perf.data.
Meant for a Release or RelWithDebInfo tree built with -DZELVAN_TESTS=ON.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "desktop", "testing"))
sys.path.insert(0, HERE)
from e2e_fuller_notebook import choose_in_menu, defunct, first_turn, open_note  # noqa: E402
from e2e_record_play import (BUTTONS, Failure, application, check_probe, close_by_signal, find,  # noqa: E402
                             keyring_entry, press, shown_controls, shows, wait_for)
from idle_cpu import START_SECONDS, build_index, create_notebook, profile, share  # noqa: E402

NOW_MS = 1_700_000_000_000
OPENED_TITLE = "Quarterly planning call"
NOTEBOOK = "Customers"
# The notebook's place in the picker's menu: after "All notebooks" and
# "Unfiled".
NOTEBOOK_ENTRY = 2
# The overview's controls that are drawn with its page.
OVERVIEW_CONTROLS = ("Back to library", "Create notebook overview", "Automatically update when a note is generated")
# Time for a page to be drawn and its first loads to end.
SETTLE_SECONDS = 10
# The most changes of notebook membership one command takes.
ASSIGNED_AT_ONCE = 256


def document_id(made):
    return made.get("id") or made["document"]["id"]


def recording(ask, title, now_ms, seconds, segments):
    """A finished recording with a transcript; its note's id."""
    made = ask({"op": "create", "title": title, "now_ms": now_ms})["capture"]["recording_id"]
    ask({"op": "gap", "id": made, "start_ns": 0, "duration_ns": seconds * 1_000_000_000})
    ask({"op": "finish", "id": made})
    step = seconds * 1000 // segments
    ask({"op": "set_transcript", "id": made, "model_id": "asr", "now_ms": now_ms, "user_edit": False,
         "segments": [{"start_ms": index * step, "end_ms": index * step + step - 200,
                       "text": f"Segment {index}: we went through the roadmap and the budget once more."}
                      for index in range(segments)]})
    return document_id(ask({"op": "documents", "command": {"op": "for_recording", "recording_id": made}}))


def fill_notebook(probe_path, root, key, notes):
    recordings = max(1, notes // 100)

    def fill(ask):
        started = time.monotonic()
        filed = []
        for index in range(notes - recordings - 1):
            note = document_id(ask({"op": "documents", "command": {"op": "create", "title": f"Note {index}",
                                                                   "now_ms": NOW_MS + index * 60_000}}))
            ask({"op": "documents", "command": {"op": "add_text", "id": note, "now_ms": NOW_MS + index * 60_000 + 1,
                                                "text": f"What we said in meeting {index}: the budget and the plan."}})
            filed.append(note)
        for index in range(recordings):
            filed.append(recording(ask, f"Meeting {index}", NOW_MS + notes * 60_000 + index, 60, 20))
        opened = recording(ask, OPENED_TITLE, NOW_MS + 2 * notes * 60_000, 600, 200)
        notebook = ask({"op": "notebooks", "command": {"action": "create", "name": NOTEBOOK, "now_ms": NOW_MS}})["id"]
        # Filed in batches, the opened recording last: each filing is the
        # note's latest change, and the latest comes first in the library.
        batches = [filed[first:first + ASSIGNED_AT_ONCE] for first in range(0, len(filed), ASSIGNED_AT_ONCE)]
        for index, batch in enumerate(batches + [[opened]]):
            ask({"op": "notebooks", "command": {
                "action": "assign", "notebook_id": notebook, "now_ms": NOW_MS + 3 * notes * 60_000 + index,
                "changes": [{"document_id": note, "before": None} for note in batch]}})
        # The word index built, as a notebook used for a while has it.
        build_index(ask)
        print(f"{notes} notes made, filed and indexed in {time.monotonic() - started:.0f} s", flush=True)

    check_probe(probe_path, root, key, fill)


def overview_controls(app):
    """The overview's controls by name; fails when one is not shown."""
    found = {name: find(app, name, BUTTONS) for name in OVERVIEW_CONTROLS}
    missing = [name for name, node in found.items() if node is None]
    if missing:
        raise Failure(f"no notebook overview: {missing} not shown; shown: {shown_controls(app)}")
    return found


def overview_kept(app, first):
    """Whether the overview's controls are the ones seen at first."""
    for name, node in first.items():
        if defunct(node) or find(app, name, BUTTONS) != node:
            return f'its "{name}" made again'
    return "its controls kept"


def transcript_turn(app):
    """The transcript's first turn; fails when it is not shown."""
    turn = first_turn(app)
    if turn is None:
        raise Failure(f"no transcript turn in the open note; shown: {shown_controls(app)}")
    return turn


def turn_kept(app, turn):
    """Whether the transcript's first turn is the one seen at first."""
    return "its first turn kept" if not defunct(turn) and first_turn(app) == turn else "its first turn made again"


def show_overview(app):
    """Chooses the notebook in the library's picker, as a person does."""
    press(app, "Library")
    choose_in_menu(app, lambda: find(app, "All notebooks", BUTTONS), "All notebooks", NOTEBOOK_ENTRY)
    wait_for(lambda: find(app, NOTEBOOK, BUTTONS) and find(app, "Back to library", BUTTONS),
             f'the overview of "{NOTEBOOK}" after choosing it', START_SECONDS)


def measured(program, seconds, what, kept):
    """The share of a core over `seconds`, printed with `kept()`."""
    used = share(program.pid, seconds)
    print(f"  {what}: {used[0]:.2f}% of a core ({used[1]}); {kept()}", flush=True)
    return used[0]


def measure(program_path, env, seconds, perf_seconds):
    program = subprocess.Popen([program_path], env=env)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree", START_SECONDS)
        shows(app, "Local notebook", seconds=START_SECONDS)

        show_overview(app)
        time.sleep(SETTLE_SECONDS)
        controls = overview_controls(app)
        overview = measured(program, seconds, "overview at rest", lambda: overview_kept(app, controls))
        if perf_seconds:
            profile(program.pid, perf_seconds, "note_at_rest_cpu.overview.perf.data")

        open_note(app, OPENED_TITLE)
        time.sleep(SETTLE_SECONDS)
        turn = transcript_turn(app)
        rest = measured(program, seconds, "note at rest", lambda: turn_kept(app, turn))
        if perf_seconds:
            profile(program.pid, perf_seconds, "note_at_rest_cpu.perf.data")

        press(app, "Play recording")
        wait_for(lambda: find(app, "Pause playback", BUTTONS), '"Pause playback" after "Play recording"')
        playing = measured(program, seconds, "playing", lambda: turn_kept(app, turn))
        if perf_seconds:
            profile(program.pid, perf_seconds, "note_at_rest_cpu.playing.perf.data")
        del app
        close_by_signal(program)
        return overview, rest, playing
    finally:
        if program.poll() is None:
            program.kill()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("probe")
    parser.add_argument("--notes", type=int, nargs="+", default=[10, 5_000])
    parser.add_argument("--seconds", type=int, default=60, help="each measurement's length")
    parser.add_argument("--perf", type=int, default=0, metavar="SECONDS", help="profile the largest notebook too")
    arguments = parser.parse_args(argv)
    figures = []
    for notes in arguments.notes:
        print(f"{notes} notes:", flush=True)
        with tempfile.TemporaryDirectory(prefix="zelvan-rest-") as folder:
            data_home = os.path.join(folder, "data")
            os.makedirs(data_home)
            env = dict(os.environ, XDG_DATA_HOME=data_home)
            try:
                create_notebook(arguments.program, env)
                fill_notebook(arguments.probe, os.path.join(data_home, "zelvan", "vault"),
                              keyring_entry("zelvan.vault.key.v1"), notes)
                largest = notes == max(arguments.notes)
                figures.append((notes, *measure(arguments.program, env, arguments.seconds,
                                                arguments.perf if largest else 0)))
            except Failure as failure:
                print(f"note_at_rest_cpu: {failure}", file=sys.stderr)
                return 1
    print(f"{'notes':>8} {'overview':>10} {'note':>10} {'playing':>10}")
    for notes, overview, rest, playing in figures:
        print(f"{notes:>8} {overview:>9.2f}% {rest:>9.2f}% {playing:>9.2f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
