"""The desktop program with a recording's note open, at rest and while the
recording plays: its share of one core on a notebook of many notes beside
one of a few, inside the private session of session.py.

    /usr/bin/python3 apps/desktop/testing/session.py -- /usr/bin/python3 \
        bench/desktop/note_at_rest_cpu.py ZELVAN_APP NOTEBOOK_PROBE \
        [--notes 10 5000] [--seconds 60] [--perf SECONDS]

For each count of notes: creates the notebook through the program
(first-run flow skipped), closes it, and fills it through the probe with
the key from the keyring: the notes, one recording with a transcript for
every hundred of them (at least one), and last the recording that is
opened, ten minutes long with a transcript of 200 segments; then builds
the word index, as a notebook used for a while has it. Starts the
program again, opens that note from the library, lets it settle, then
measures the program's share of a core from /proc/PID/stat for SECONDS
with nothing touched, presses "Play recording" and measures as long again
while it plays. The figures of every notebook are printed side by side at
the end. With --perf SECONDS it records a profile of the largest notebook
at rest (`perf record --call-graph dwarf`) into note_at_rest_cpu.perf.data,
and another while it plays into note_at_rest_cpu.playing.perf.data. After
each measurement it says whether the transcript's first turn is still the
accessible object it was when the measurements began.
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
from e2e_fuller_notebook import TURN, defunct, open_note, present  # noqa: E402
from e2e_record_play import (BUTTONS, Failure, application, check_probe, close_by_signal, find,  # noqa: E402
                             keyring_entry, press, shows, wait_for)
from idle_cpu import START_SECONDS, build_index, create_notebook, profile, share  # noqa: E402

NOW_MS = 1_700_000_000_000
OPENED_TITLE = "Quarterly planning call"
# Time for the note's page to be drawn and its first loads to end.
SETTLE_SECONDS = 10


def recording(ask, title, now_ms, seconds, segments):
    made = ask({"op": "create", "title": title, "now_ms": now_ms})["capture"]["recording_id"]
    ask({"op": "gap", "id": made, "start_ns": 0, "duration_ns": seconds * 1_000_000_000})
    ask({"op": "finish", "id": made})
    step = seconds * 1000 // segments
    ask({"op": "set_transcript", "id": made, "model_id": "asr", "now_ms": now_ms, "user_edit": False,
         "segments": [{"start_ms": index * step, "end_ms": index * step + step - 200,
                       "text": f"Segment {index}: we went through the roadmap and the budget once more."}
                      for index in range(segments)]})


def fill_notebook(probe_path, root, key, notes):
    recordings = max(1, notes // 100)

    def fill(ask):
        started = time.monotonic()
        for index in range(notes - recordings - 1):
            made = ask({"op": "documents", "command": {"op": "create", "title": f"Note {index}",
                                                      "now_ms": NOW_MS + index * 60_000}})
            note = made.get("id") or made["document"]["id"]
            ask({"op": "documents", "command": {"op": "add_text", "id": note, "now_ms": NOW_MS + index * 60_000 + 1,
                                                "text": f"What we said in meeting {index}: the budget and the plan."}})
        for index in range(recordings):
            recording(ask, f"Meeting {index}", NOW_MS + notes * 60_000 + index, 60, 20)
        recording(ask, OPENED_TITLE, NOW_MS + 2 * notes * 60_000, 600, 200)
        # The word index built, as a notebook used for a while has it.
        build_index(ask)
        print(f"{notes} notes made and indexed in {time.monotonic() - started:.0f} s", flush=True)

    check_probe(probe_path, root, key, fill)


def measure(program_path, env, seconds, perf_seconds):
    program = subprocess.Popen([program_path], env=env)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree", START_SECONDS)
        shows(app, "Local notebook", seconds=START_SECONDS)
        open_note(app, OPENED_TITLE)
        time.sleep(SETTLE_SECONDS)
        turn = present(app, TURN, BUTTONS, ends=True)

        def kept():
            """Whether the transcript's first turn is the one seen at first."""
            if turn is None:
                return "no transcript turn seen"
            again = present(app, TURN, BUTTONS, ends=True)
            return "its first turn kept" if not defunct(turn) and again == turn else "its first turn made again"
        rest = share(program.pid, seconds)
        print(f"  at rest: {rest[0]:.2f}% of a core ({rest[1]}); {kept()}", flush=True)
        if perf_seconds:
            profile(program.pid, perf_seconds, "note_at_rest_cpu.perf.data")
        press(app, "Play recording")
        wait_for(lambda: find(app, "Pause playback", BUTTONS), '"Pause playback" after "Play recording"')
        playing = share(program.pid, seconds)
        print(f"  playing: {playing[0]:.2f}% of a core ({playing[1]}); {kept()}", flush=True)
        if perf_seconds:
            profile(program.pid, perf_seconds, "note_at_rest_cpu.playing.perf.data")
        del app
        close_by_signal(program)
        return rest[0], playing[0]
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
    print(f"{'notes':>8} {'at rest':>10} {'playing':>10}")
    for notes, rest, playing in figures:
        print(f"{notes:>8} {rest:>9.2f}% {playing:>9.2f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
