"""A recording killed with SIGKILL keeps the audio it had saved, end to end,
inside the private session of session.py: create the notebook and skip the
first-run flow, record from the test microphone until the program shows a
few seconds of saved audio, kill the program; start it again on the same
data folder, where it reopens the notebook and lists the recording, whose
note's player plays at least the audio shown as saved; close it, and read
the notebook back with the probe and the key from the keyring: the
recording failed as interrupted, holding that audio.

    /usr/bin/python3 e2e_killed_recording.py ZELVAN_APP NOTEBOOK_PROBE
"""

import os
import re
import signal
import subprocess
import sys

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_record_play import (FIND_SECONDS, RATE, Failure, application, capture_end_ns, check_probe,
                             check_rendered_tone, click, close_by_signal, find, keyring_entry, listed_notes,
                             new_notebook, press, run_script, shows, wait_for, write_tone)
from start_stress import SANITIZER_MARKS

# The saved audio the program shows before it is killed.
SAVED_SECONDS = 3
SAVED = re.compile(r"Saved audio (\d+):(\d\d)")
LENGTH = re.compile(r" of (\d+):(\d\d)$")


def shown_seconds(node, attribute, pattern):
    """The minutes and seconds that `pattern` finds in the node's name or
    description, as seconds; None while the node or the time is not shown."""
    try:
        text = getattr(node, attribute) if node is not None else None
    except Exception:
        return None
    match = pattern.search(text or "")
    return int(match.group(1)) * 60 + int(match.group(2)) if match else None


def at_least(seconds, least):
    return seconds if seconds is not None and seconds >= least else None


def saved_seconds(app):
    return shown_seconds(find(app, "Saved audio ", contains=True), "name", SAVED)


def playable_seconds(app):
    """The length of the recording that the note's player shows."""
    return shown_seconds(find(app, "Playback position", (pyatspi.ROLE_SLIDER,)), "description", LENGTH)


def start(program_path, env, errors):
    program = subprocess.Popen([program_path], env=env, stderr=errors)
    return program, wait_for(lambda: application(program.pid), "the program's accessibility tree")


def run(program_path, probe_path, folder):
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    env = dict(os.environ, XDG_DATA_HOME=data_home)
    feed = os.path.join(folder, "tone-microphone.wav")
    write_tone(feed, 120)
    errors_path = os.path.join(folder, "reopened.err")
    text = ""
    started = []
    try:
        # 1. A new notebook, the first-run flow skipped, and a recording
        # from the microphone until it shows some seconds of saved audio.
        program, app = start(program_path, env, None)
        started.append(program)
        new_notebook(app)
        feeder = subprocess.Popen(["pacat", "--playback", "--device=micfeed", "--file-format=wav", feed])
        started.append(feeder)
        press(app, "Record")
        press(app, "Start recording")
        shows(app, "Recording")
        shown = wait_for(lambda: at_least(saved_seconds(app), SAVED_SECONDS),
                         f"no {SAVED_SECONDS} s of saved audio shown", FIND_SECONDS * 2)

        # 2. Killed while it records: what it showed as saved had been
        # acknowledged by then.
        os.kill(program.pid, signal.SIGKILL)
        if program.wait() != -signal.SIGKILL:
            raise Failure(f"the recording program ended with {program.returncode}, not by the kill")

        # 3. Started again on the same data folder, it reopens the notebook
        # and lists the recording; its note plays at least the saved audio.
        with open(errors_path, "w") as errors:
            program, app = start(program_path, env, errors)
            started.append(program)
            shows(app, "Local notebook")
            item = wait_for(lambda: find(app, "Audio note", (pyatspi.ROLE_LIST_ITEM,), contains=True),
                            "no recording listed in the library")
            click(item)
            played = []

            def plays_long_enough():
                played.append(playable_seconds(app))
                return at_least(played[-1], shown)
            try:
                wait_for(plays_long_enough, "the recording's note did not open")
            except Failure as failure:
                if played[-1] is None:
                    raise
                raise Failure(f"the reopened recording plays for {played[-1]} s, less than the {shown} s of saved "
                              "audio shown before the kill") from failure
            close_by_signal(program)
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.kill()
                process.wait()
        if os.path.exists(errors_path):
            with open(errors_path, errors="replace") as source:
                text = source.read()
            sys.stderr.write(text)
    marks = [mark for mark in SANITIZER_MARKS if mark in text]
    if marks:
        raise Failure(f"the reopened program wrote a sanitizer report ({', '.join(marks)})")

    # 4. The notebook holds the recording, failed as interrupted, with at
    # least the saved audio shown before the kill.
    check_recording(probe_path, os.path.join(data_home, "zelvan", "vault"), keyring_entry("zelvan.vault.key.v1"),
                    shown)


def check_recording(probe_path, root, key, shown):
    def check(ask):
        notes = listed_notes(ask)
        if len(notes) != 1:
            raise Failure(f"the notebook lists {len(notes)} notes: {[n.get('title') for n in notes]}")
        note = notes[0]
        capture = note["capture"]
        state = (capture.get("state"), note.get("processing"), note.get("last_error_code"), note.get("capture_journal"))
        if state != ("failed", "failed", "process_interrupted", False):
            raise Failure(f"the recording is (state, processing, error, journal) {state}")
        segments = capture.get("committed_segments", [])
        sequences = [s["sequence_number"] for s in segments]
        if sequences != list(range(len(segments))):
            raise Failure(f"the recording's parts are numbered {sequences}")
        audio_ns = sum(s["duration_ns"] for s in segments)
        end_ns = capture_end_ns(capture)
        if end_ns < shown * 1e9 or audio_ns < shown * 1e9:
            raise Failure(f"the recording holds {audio_ns / 1e9:.2f} s of audio ending at {end_ns / 1e9:.2f} s: "
                          f"less than the {shown} s shown as saved before the kill")
        check_rendered_tone(ask, capture["recording_id"], shown * RATE)

    check_probe(probe_path, root, key, check)


if __name__ == "__main__":
    sys.exit(run_script("e2e_killed_recording", "ZELVAN_APP NOTEBOOK_PROBE", run, sys.argv[1:]))
