"""Starts the desktop program many times in a row inside the private session
of session.py, each start watched through the accessibility tree, and
prints a table of what each start did. A tool for measuring how steady the
start is, not a test of the test command.

    /usr/bin/python3 start_stress.py ZELVAN_APP [--starts N] [--modes MODES]
        [--cores CORES] [--no-load]

Each start is either a first start (a data folder of its own, the keyring
without the program's entries: the notebook is created and the first-run
flow skipped) or a reopening of the last first start's notebook: two
reopenings after each first start, and a first start again when the last one
made no notebook. The keyring answers in one of three ways, taken in turn
from MODES (comma-separated, all three by default) so that each meets first
starts and reopenings:

- "at-once": the keyring runs throughout;
- "late": the keyring daemon is stopped (SIGSTOP) as soon as the program has
  started and resumed (SIGCONT) 8 s later;
- "never": the keyring daemon is stopped until the program shows that the
  secure key storage could not be opened; it resumes after that start.

While the keyring is stopped the program's accessibility tree is walked
again and again: it has to stay readable, each look taking less than
LONGEST_LOOK_SECONDS (a longer one means the main thread stood still).
Throughout each start a walker reads the whole tree on every look, with
listeners of the tree's change events registered, as a screen reader would.
Two busy loops ("yes"), each pinned to one of CORES (0,1 by default), load
the machine; the program runs on the same cores.

Each start checks: the program reached the home screen ("at-once", "late")
or the storage failure ("never"); the tree was readable while the keyring
was stopped; the window measured 1280x720 at the home screen; the program
ended with 0 on SIGTERM and wrote no sanitizer report. The program's error
output of a failed start is kept under the folder printed at the end. The
run stops, failed, when the session's keyring daemon has ended, and prints
the daemon's last messages.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION = os.path.join(HERE, "session.py")
INNER = "ZELVAN_START_STRESS_INNER"
MODES = ("at-once", "late", "never")
LATE_SECONDS = 8
# A start that takes this long is counted as frozen.
START_SECONDS = 120
EXIT_SECONDS = 30
HOME_TEXT = "Local notebook"
# The failure of the start when the keyring never answers, and that of
# "Create my private notebook" when it is pressed in the moment between the
# start's failure showing and the next look.
STORAGE_FAILURES = ("Secure key storage could not be opened. Your existing vault was not replaced.",
                    "Could not open this notebook. Check the backup and recovery key.")
WINDOW = (1280, 720)
# A look through the tree while the keyring waits that takes longer than
# this means that the program's main thread stood still meanwhile.
LONGEST_LOOK_SECONDS = 5
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "AddressSanitizer:DEADLYSIGNAL")
EVENTS = ("object:children-changed", "object:state-changed", "object:property-change", "object:bounds-changed",
          "focus:", "window:")


def arguments(argv):
    parser = argparse.ArgumentParser(description="Starts the desktop program many times in a row.")
    parser.add_argument("program")
    parser.add_argument("--starts", type=int, default=12)
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--no-load", action="store_true", help="no busy loops")
    parser.add_argument("--keep", help="folder for the error output of failed starts")
    options = parser.parse_args(argv)
    options.modes = options.modes.split(",")
    if any(mode not in MODES for mode in options.modes):
        parser.error(f"modes are {', '.join(MODES)}")
    return options


# --- Outside the session: start it with this script inside ---

def outer(argv):
    environment = dict(os.environ, **{INNER: "1"})
    return subprocess.run([sys.executable, SESSION, "--", sys.executable, os.path.abspath(__file__), *argv],
                          env=environment).returncode


# --- Inside the session ---

def inner(options):
    import pyatspi
    from gi.repository import GLib
    sys.path.insert(0, HERE)
    from e2e_record_play import act, application, find, nodes, showing

    class Walker:
        """Reads the program's whole tree on each look and takes in the
        tree's change events, as a screen reader would."""

        def __init__(self):
            for event in EVENTS:
                pyatspi.Registry.registerEventListener(self._heard, event)

        def _heard(self, event):
            try:
                event.source.name
            except Exception:
                pass

        def pump(self):
            context = GLib.MainContext.default()
            deadline = time.monotonic() + 0.2
            while context.pending() and time.monotonic() < deadline:
                context.iteration(False)

        def walk(self, app):
            """The number of nodes read beside the application's own: 0
            when the program did not answer."""
            self.pump()
            count = 0
            for node in nodes(app):
                try:
                    node.name
                    node.getRole()
                    node.getState()
                except Exception:
                    continue
                count += 1
            return count - 1

        def close(self):
            for event in EVENTS:
                pyatspi.Registry.deregisterEventListener(self._heard, event)

    def keyring_pid():
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
            stdout=subprocess.PIPE, text=True, check=True).stdout.split()
        return int(reply[-1])

    def keyring_answers():
        """Asks the keyring a question of the Secret Service: an answer
        means that it has handled every call queued before it."""
        return subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--reply-timeout=10000", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Service",
             "string:Collections"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def keyring_gone(pid):
        """Why the session's keyring can no longer serve the run, or None."""
        try:
            owner = keyring_pid()
        except subprocess.CalledProcessError:
            owner = None
        if owner == pid:
            return None
        log = os.environ.get("ZELVAN_SESSION_KEYRING_LOG")
        tail = ""
        if log and os.path.exists(log):
            with open(log, errors="replace") as messages:
                tail = "".join(messages.readlines()[-20:])
        now = f"pid {owner}, a daemon of D-Bus's own with the program's keyring locked" if owner else "none"
        return f"the session's keyring daemon (pid {pid}) has ended; the secrets service now: {now}\n{tail}"

    def window_size(app):
        for index in range(app.childCount):
            try:
                window = app.getChildAtIndex(index)
                if window is not None and window.getRole() == pyatspi.ROLE_FRAME and showing(window):
                    box = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    return box.width, box.height
            except Exception:
                continue
        return None

    def press_shown(app, name):
        """Presses the button if it is shown and enabled; never waits for it."""
        button = find(app, name, (pyatspi.ROLE_PUSH_BUTTON,))
        return button is not None and button.getState().contains(pyatspi.STATE_ENABLED) and act(button)

    keep = options.keep or tempfile.mkdtemp(prefix="zelvan-start-stress-")
    os.makedirs(keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zelvan-start-stress-run-")
    keyring = keyring_pid()
    cores = options.cores.split(",")
    loads = []
    if not options.no_load:
        for core in cores:
            loads.append(subprocess.Popen(["taskset", "-c", core, "yes"], stdout=subprocess.DEVNULL))
    walker = Walker()
    rows = []
    reopen_home = None
    try:
        for number in range(options.starts):
            # A start against another keyring than the session's unlocked
            # one would measure that keyring, not the program.
            gone = keyring_gone(keyring)
            if gone:
                print(f"start_stress: before start {number + 1}: {gone}", file=sys.stderr, flush=True)
                rows.append({"start": number + 1, "kind": "-", "mode": "-", "reached": "keyring gone", "seconds": 0.0,
                             "ok": False, "crashed": False, "wrong window": False, "unread": False, "still": False})
                break
            # Each mode meets first starts and reopenings alike.
            mode = options.modes[(number + number // 3) % len(options.modes)]
            first = number % 3 == 0 or reopen_home is None or not notebook_in(reopen_home)
            if first:
                reopen_home = os.path.join(work, f"data-{number}")
                os.makedirs(reopen_home)
                subprocess.run(["secret-tool", "clear", "server", "zelvan"], stderr=subprocess.DEVNULL)
            row = {"start": number + 1, "kind": "first" if first else "reopen", "mode": mode, "reached": "-",
                   "seconds": 0.0, "tree while waiting": "-", "longest look": "-", "window": "-", "exit": "-",
                   "sanitizer": "-"}
            rows.append(row)
            errors_path = os.path.join(work, f"start-{number + 1}.err")
            errors = open(errors_path, "w")
            environment = dict(os.environ, XDG_DATA_HOME=reopen_home)
            began = time.monotonic()
            program = subprocess.Popen(["taskset", "-c", options.cores, options.program], env=environment,
                                       stdout=subprocess.DEVNULL, stderr=errors)
            stopped = mode in ("late", "never")
            resume = None
            if stopped:
                os.kill(keyring, signal.SIGSTOP)
            if mode == "late":
                # On a timer of its own: a look may wait on the program
                # as long as the program waits on the keyring.
                resume = threading.Timer(LATE_SECONDS, os.kill, (keyring, signal.SIGCONT))
                resume.start()
            waiting_reads = []
            longest_look = 0.0
            pressed = set()
            try:
                app = None
                goals = STORAGE_FAILURES if mode == "never" else (HOME_TEXT,)
                while time.monotonic() - began < START_SECONDS and program.poll() is None:
                    if resume is not None and stopped and not resume.is_alive():
                        stopped = False
                    if app is None:
                        app = application(program.pid)
                        if app is None:
                            time.sleep(0.1)
                            continue
                    looked = time.monotonic()
                    read = walker.walk(app)
                    if stopped:
                        waiting_reads.append(read)
                        longest_look = max(longest_look, time.monotonic() - looked)
                    if any(find(app, goal) is not None for goal in goals):
                        row["reached"] = "failure shown" if mode == "never" else "home"
                        break
                    if first:
                        # Each once, as a person would: pressing "Create my
                        # private notebook" again after the storage failure
                        # would take that failure away and wait once more.
                        for name in ("Create my private notebook", "Set up later", "Record now, continue setup later"):
                            if name not in pressed and press_shown(app, name):
                                pressed.add(name)
                    time.sleep(0.1)
                else:
                    row["reached"] = "ended" if program.poll() is not None else "frozen"
                row["seconds"] = time.monotonic() - began
                if waiting_reads:
                    answered = sum(1 for read in waiting_reads if read)
                    row["tree while waiting"] = f"{answered}/{len(waiting_reads)}"
                    row["longest look"] = f"{longest_look:.1f}"
                if row["reached"] == "home":
                    # The window has settled once the tree answered after the home showed.
                    walker.walk(app)
                    size = window_size(app)
                    row["window"] = "x".join(map(str, size)) if size else "?"
            finally:
                if resume is not None:
                    resume.cancel()
                    resume.join()
                if stopped:
                    os.kill(keyring, signal.SIGCONT)
                # The keyring answers the program's calls queued while it was
                # stopped before the program ends: gnome-keyring-daemon
                # handling a call of a client already gone fails its
                # assertions and can end.
                keyring_answers()
                if program.poll() is None:
                    program.send_signal(signal.SIGTERM)
                try:
                    code = program.wait(EXIT_SECONDS)
                except subprocess.TimeoutExpired:
                    program.kill()
                    code = f"killed ({program.wait()})"
                errors.close()
            row["exit"] = str(code)
            with open(errors_path, errors="replace") as source:
                text = source.read()
            marks = [mark for mark in SANITIZER_MARKS if mark in text]
            row["sanitizer"] = ", ".join(marks) if marks else "none"
            row["crashed"] = code != 0 or bool(marks)
            row["wrong window"] = row["window"] not in ("-", "x".join(map(str, WINDOW)))
            row["unread"] = not all(waiting_reads)
            row["still"] = longest_look >= LONGEST_LOOK_SECONDS
            row["ok"] = (row["reached"] == ("failure shown" if mode == "never" else "home") and not row["crashed"]
                         and not row["wrong window"] and not row["unread"] and not row["still"])
            if not row["ok"]:
                shutil.copy(errors_path, os.path.join(keep, os.path.basename(errors_path)))
            print(f"start_stress: start {row['start']}: {row['kind']} {row['mode']}: {row['reached']} in "
                  f"{row['seconds']:.1f} s, tree {row['tree while waiting']} (longest look {row['longest look']} s), "
                  f"window {row['window']}, exit {row['exit']}, sanitizer {row['sanitizer']}", file=sys.stderr, flush=True)
    finally:
        walker.close()
        for load in loads:
            load.kill()
            load.wait()
        shutil.rmtree(work, ignore_errors=True)
    report(rows, keep)
    return 0 if all(row["ok"] for row in rows) else 1


def notebook_in(data_home):
    return any("notebook.sqlite3" in files for _, _, files in os.walk(data_home))


def report(rows, keep):
    columns = ("start", "kind", "mode", "reached", "seconds", "tree while waiting", "longest look", "window", "exit",
               "sanitizer", "ok")
    cells = [[f"{row[c]:.1f}" if c == "seconds" else str(row.get(c)) for c in columns] for row in rows]
    widths = [max(len(c), *(len(line[i]) for line in cells)) for i, c in enumerate(columns)]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths)))
    for line in cells:
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)))
    print()
    print("mode      starts  well  crashed  frozen  wrong window  tree unread  stood still")
    for mode in MODES:
        of_mode = [row for row in rows if row["mode"] == mode]
        if not of_mode:
            continue
        counts = [sum(1 for row in of_mode if row[key]) for key in ("ok", "crashed", "wrong window", "unread", "still")]
        frozen = sum(1 for row in of_mode if row["reached"] == "frozen")
        well, crashed, window, unread, still = counts
        print(f"{mode:<8}  {len(of_mode):>6}  {well:>4}  {crashed:>7}  {frozen:>6}  {window:>12}  {unread:>11}  "
              f"{still:>11}")
    if not all(row["ok"] for row in rows):
        print(f"\nthe error output of the failed starts is in {keep}")


if __name__ == "__main__":
    if os.environ.get(INNER):
        sys.exit(inner(arguments(sys.argv[1:])))
    arguments(sys.argv[1:])
    sys.exit(outer(sys.argv[1:]))
