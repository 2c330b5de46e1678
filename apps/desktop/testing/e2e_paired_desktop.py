"""Two programs of one account on one machine, end to end, inside the
private session of session.py: a desktop sharing its model and a laptop
that sends its note generation there. The desktop's runtime folder is the
program's own with the engine's scripted model (written by
SCRIPTED_NOTES_MODEL) shipped as its default model. Both sign in through
their own browser at the loopback account service (fake_account_service),
which is told the port each program's peer endpoint is bound to; each
allows sharing with the other from its devices page, and the laptop
chooses the desktop as where it processes. Generating a new note's notes
on the laptop then opens processing on the desktop through an
introduction that both programs claim at the service, the laptop tells
its progress and shows the notes the desktop's model wrote. The desktop
reaches its engine through the logging engine (LOGGED_NOTEBOOK), whose log
gives the order of the hosted job's engine calls once both programs have
closed; the laptop's notebook is then read with NOTEBOOK_PROBE and its key
from the keyring.

    /usr/bin/python3 e2e_paired_desktop.py ZELVAN_APP FAKE_ACCOUNT_SERVICE SCRIPTED_NOTES_MODEL \
        LOGGED_NOTEBOOK NOTEBOOK_PROBE
"""

import faulthandler
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

from e2e_browser_signin import (SIGN_IN_SECONDS, shown_texts, sign_in, start_program, start_service, stop_programs,
                                stop_service)
from e2e_record_play import (BUTTONS, FIND_SECONDS, Failure, TimeUp, act, check_probe, click, close_by_signal, find,
                             keyring_entry, nodes, press, process_on, run_script, shown_controls, showing, shows,
                             wait_for)

# The account service's letters of the two devices.
LAPTOP = "c"
DESKTOP = "d"
# The desktop model a runtime folder ships and the program installs on its own.
DEFAULT_MODEL = "qwen3.5-4b"
MODEL_SECONDS = 120
# The note's text, and the summary in the scripted model's notes.
NOTE_TEXT = "The launch moves to May. Dana sends the plan."
SUMMARY = "The launch moves to May."
# The laptop's progress line while the desktop writes the notes.
PROGRESS = "Desktop notes: 1/1"
# The whole run gives up before its test's time limit (360 s) so that it
# still tells where it was and closes both programs.
RUN_SECONDS = 330


class Steps:
    """The run's steps, each told under the run's `name` with the seconds
    since the start, so that a failing run shows how far it came and how
    long each step took; the run fails once `seconds` have passed."""

    def __init__(self, name="e2e_paired_desktop", seconds=RUN_SECONDS):
        self.name = name
        self.seconds = seconds
        self.start = time.monotonic()
        self.last = "the start"
        signal.signal(signal.SIGALRM, self._expired)
        signal.alarm(seconds)
        # Where the run stands, should it be held where the limit cannot
        # be raised (in a call that does not come back to Python).
        faulthandler.dump_traceback_later(seconds + 5, repeat=True)

    def done(self, what):
        self.last = what
        print(f"{self.name}: {time.monotonic() - self.start:6.1f} s: {what}", file=sys.stderr, flush=True)

    def _expired(self, *_):
        # Raised inside a callback of the accessibility registry, the
        # limit is printed there and lost: it comes again a second later
        # until it reaches the run.
        signal.alarm(1)
        raise TimeUp(f"the run took longer than {self.seconds} s; the last step done: {self.last}")

    def close(self):
        signal.alarm(0)
        faulthandler.cancel_dump_traceback_later()


def desktop_runtime(program_path, writer_path, folder):
    """A runtime folder of the program's own variants whose manifest ships
    the scripted model as the default desktop model."""
    root = os.path.join(folder, "desktop_ai")
    models = os.path.join(root, "models", DEFAULT_MODEL)
    os.makedirs(models)
    shipped = os.path.join(os.path.dirname(os.path.realpath(program_path)), "desktop_ai")
    with open(os.path.join(shipped, "manifest.json")) as source:
        manifest = json.load(source)
    for variant in manifest["runtime"]["variants"]:
        for key in ("probe", "server"):
            if key in variant:
                place = os.path.join(root, variant[key])
                os.makedirs(os.path.dirname(place), exist_ok=True)
                if not os.path.exists(place):
                    os.symlink(os.path.join(shipped, variant[key]), place)
    # The default model comes with an image projector, which the model
    # server only needs to find: a second copy of the model stands in.
    files = []
    for name, role in (("notes.gguf", "model"), ("mmproj-notes.gguf", "projector")):
        path = os.path.join(models, name)
        subprocess.run([writer_path, path], check=True)
        with open(path, "rb") as source:
            digest = hashlib.sha256(source.read()).hexdigest()
        files.append({"file": name, "sha256": digest, "bytes": os.path.getsize(path), "role": role})
    manifest["models"] = [{"id": DEFAULT_MODEL, "label": "Scripted notes", "files": files}]
    with open(os.path.join(root, "manifest.json"), "w") as out:
        json.dump(manifest, out)
    return root


def socket_inodes(pid):
    inodes = set()
    folder = f"/proc/{pid}/fd"
    for entry in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, entry))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def peer_ports(pid):
    """The ports of the process's UDP sockets bound to every address and
    connected to none: its peer endpoint's."""
    owned = socket_inodes(pid)
    ports = set()
    for table, unbound in (("udp", "00000000"), ("udp6", "0" * 32)):
        try:
            with open(f"/proc/{pid}/net/{table}") as source:
                rows = source.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            address, port = local.split(":")
            if inode in owned and address == unbound and remote.split(":")[1] == "0000":
                ports.add(int(port, 16))
    return sorted(ports)


def tell_port(service, letter, pid):
    ports = wait_for(lambda: peer_ports(pid), f"no peer endpoint of the device {letter!r}")
    if len(ports) != 1:
        raise Failure(f"the device {letter!r} has the peer ports {ports}")
    service.stdin.write(f"port {letter} {ports[0]}\n")
    service.stdin.flush()


def asking(app, title):
    """The shown window of the program whose title starts with `title`."""
    for index in range(app.childCount):
        try:
            window = app.getChildAtIndex(index)
            if window is not None and (window.name or "").startswith(title) and showing(window):
                return window
        except Exception:
            continue
    return None


def enabled(root, name):
    button = find(root, name, BUTTONS)
    if button is not None and button.getState().contains(pyatspi.STATE_ENABLED):
        return button
    return None


def allow_sharing(app, other):
    """Allows sharing with the other device from its card on the devices
    page, confirmed in the dialog that asks. The cards are drawn anew with
    each change of the device list, so a press may meet a card just gone:
    it is pressed again until the dialog shows."""
    def asked():
        dialog = asking(app, "Allow sharing with ")
        if dialog is not None:
            return dialog
        button = enabled(app, "Allow sharing")
        if button is not None:
            act(button)
        return None
    try:
        dialog = wait_for(asked, f"no dialog asking to allow sharing with {other}", SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}") from None
    wait_for(lambda: enabled(dialog, "Allow sharing"), "no confirming button in the dialog").queryAction().doAction(0)
    try:
        wait_for(lambda: find(app, "Stop sharing with this device", BUTTONS), f"sharing with {other} not allowed",
                 SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}") from None


def desktop_choice(field):
    for node in nodes(field):
        try:
            if (node.name or "").startswith("Desktop AI \u00b7 ") and node.getState().contains(pyatspi.STATE_ENABLED):
                return node
        except Exception:
            continue
    return None


def choose_desktop(app, program):
    """Chooses the desktop in the models settings' "Process on" once it is
    offered there (the field's list opens on a click, the item is clicked),
    and saves the choice."""
    # The sidebar entry and the section's chip are checkable: their
    # accessible action toggles them, which opens their page as a click does.
    press(app, "Settings")
    press(app, "Models")
    try:
        field = wait_for(lambda: process_on(app), 'no "Process on" field')
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
    try:
        wait_for(lambda: desktop_choice(field), 'no usable "Desktop AI" choice', MODEL_SECONDS)
    except Failure as failure:
        names = [node.name for node in nodes(field) if node.name]
        raise Failure(f"{failure}; offered: {names}") from None
    click_on_top(app, program, field)
    # The list opens in a window of its own over every other.
    click(wait_for(lambda: (lambda node: node if node is not None and showing(node) else None)(desktop_choice(field)),
                   'the "Desktop AI" choice not shown'))
    wait_for(lambda: (field.name or "").startswith("Desktop AI"), "the desktop not chosen")
    press(app, "Save processing choice")
    # The choice is saved once the settings say so; the laptop's processing
    # stays on the device until then.
    try:
        shows(app, "Notes use the selected desktop.", seconds=SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}") from None


def translate_on_request(app):
    """Turns off the automatic translations in the language settings: they
    would run on the desktop too, where the scripted model, which answers
    every prompt with notes, ends a translation only at its output limit."""
    # The section's chip reads "&" as a mnemonic, which its name then lacks.
    def chip():
        for node in nodes(app):
            try:
                if node.getRole() in BUTTONS and (node.name or "").replace("&", "").split() == [
                        "Language", "translation"] and showing(node):
                    return node
            except Exception:
                continue
        return None
    act(wait_for(chip, 'no "Language & translation" settings'))
    switch = wait_for(lambda: find(app, "Translate automatically on this device", BUTTONS),
                      "no switch for automatic translations")
    if switch.getState().contains(pyatspi.STATE_CHECKED):
        switch.queryAction().doAction(0)
    wait_for(lambda: not switch.getState().contains(pyatspi.STATE_CHECKED), "automatic translations not turned off")


def to_front(program):
    """Raises the program's windows over the other program's, which lie at
    the same place: clicks go to the window on top."""
    windows = subprocess.run(["xdotool", "search", "--pid", str(program.pid)], stdout=subprocess.PIPE,
                             text=True).stdout.split()
    for window in windows:
        subprocess.run(["xdotool", "windowraise", window], stderr=subprocess.DEVNULL)


def click_on_top(app, program, node):
    """A press of the mouse at the middle of the node, for a control whose
    accessible actions do not do what a click does (a list of choices):
    its program's windows are raised first, since the other program's lie
    at the same place and a window it opened meanwhile would take the
    click, and the middle must lie inside one of its program's windows."""
    to_front(program)
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    middle = (box.x + box.width // 2, box.y + box.height // 2)
    for index in range(app.childCount):
        try:
            window = app.getChildAtIndex(index)
            if window is None or not showing(window):
                continue
            frame = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except Exception:
            continue
        if frame.x <= middle[0] < frame.x + frame.width and frame.y <= middle[1] < frame.y + frame.height:
            click(node)
            return
    raise Failure(f"{node.name!r} lies at {middle}, outside the windows of its program")


def gone(node):
    """Whether the control is gone: a redraw destroyed it."""
    try:
        return node.getState().contains(pyatspi.STATE_DEFUNCT)
    except Exception:
        return True


def press_until(app, name, effect, what, seconds=FIND_SECONDS):
    """Presses the enabled button `name` until `effect` answers, and answers
    that. An accessible press clicks the button a moment later, and the
    note's page is drawn anew with each change of its state: a press whose
    button a redraw destroyed before the click came is lost, and the new
    button is pressed (never while the first lives, whose click may still
    come)."""
    pressed = press(app, name)

    def landed():
        nonlocal pressed
        if not gone(pressed):
            return effect()
        found = effect()
        if found:
            return found
        button = enabled(app, name)
        if button is not None and act(button):
            pressed = button
        return None
    try:
        return wait_for(landed, what, seconds)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_controls(app)}") from None


def write_note(app):
    """A new note holding one text block."""
    press(app, "New note")
    editor = press_until(
        app, "Text", lambda: find(app, "Add text", (pyatspi.ROLE_TEXT, pyatspi.ROLE_PARAGRAPH, pyatspi.ROLE_ENTRY)),
        "no text field to add the text")
    editor.queryEditableText().setTextContents(NOTE_TEXT)
    press(app, "Save")
    shows(app, NOTE_TEXT, contains=True)


class NameChanges:
    """Whether a program's control took on one of the `wanted` accessible
    names, as the program's accessibility bridge announces each change: a
    progress line may show for less time than a look through the tree
    takes. Listening starts before the programs do, so that each bridge
    sends these events from its start; the announcements are taken in
    whenever the run looks (`pump`).

    An announcement carries the control, not its name, so each is read back
    with a call to the program; the accessibility library hands this script
    the next announcements while it waits for that answer. Those are only
    noted, and read once the call before them is answered: read at once,
    each inside the wait of the one before, they nested without end while
    the programs announced faster than they answered, and the run stood
    still in its callbacks, where not even its time limit reaches it."""
    EVENT = "object:property-change:accessible-name"
    PUMP_SECONDS = 1

    def __init__(self, wanted):
        self.wanted = set(wanted)
        self.heard_by = {}
        self.waiting = {}
        self.reading = False
        pyatspi.Registry.registerEventListener(self._heard, self.EVENT)

    def _heard(self, event):
        self.waiting[event.source] = None
        if not self.reading:
            self._read(time.monotonic() + self.PUMP_SECONDS)

    def _read(self, deadline):
        """Reads the names of the controls announced, each once, until none
        waits or the deadline passes; those left wait for the next look."""
        self.reading = True
        try:
            while self.waiting and time.monotonic() < deadline:
                source = next(iter(self.waiting))
                del self.waiting[source]
                try:
                    name = source.name
                    if name in self.wanted:
                        self.heard_by.setdefault(source.get_process_id(), set()).add(name)
                except Exception:
                    continue
        finally:
            self.reading = False

    def pump(self):
        """Takes in the announcements waiting, for at most a second."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + self.PUMP_SECONDS
        while context.pending() and time.monotonic() < deadline:
            context.iteration(False)
        self._read(deadline)

    def heard(self, pid, name):
        self.pump()
        return name in self.heard_by.get(pid, set())

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._heard, self.EVENT)


def hosted_jobs(log_path):
    """The "desktop_job" engine calls in the logging engine's log: the
    actions before the first job starts (an "incoming" one with the
    action of the request it passes on, as "incoming submit"), and each
    hosted job's offer (the model of the submission it runs) and own calls
    from its "start" on, as (action, command) pairs."""
    before, jobs, offer = [], [], None
    with open(log_path) as source:
        for line in source:
            entry = json.loads(line)
            if entry.get("fn") != "call":
                continue
            command = json.loads(entry["text"])
            if command.get("op") != "desktop_job":
                continue
            inner = command.get("command") or {}
            action = inner.get("action")
            if action == "start":
                jobs.append((offer, []))
            if action == "incoming":
                request = inner.get("command") or {}
                if request.get("action") == "submit":
                    offer = (request.get("input") or {}).get("model_id")
                if not jobs:
                    before.append(f"incoming {request.get('action')}")
                continue
            if not jobs:
                before.append(action)
            else:
                jobs[-1][1].append((action, inner))
    return before, jobs


def check_hosted_jobs(log_path):
    """The desktop's engine took the laptop's first submission before
    anything else, and then only its reads until the job started: a job
    the desktop cannot start at once stays queued, and a read of it starts
    it once the desktop is free. Each job it hosted then started, stored
    its drafts and ended: "audio_end", then "pause" with its reason. The
    one job whose last draft holds the notes finished: its reason is
    "cancelled". Answers that job's offer."""
    before, jobs = hosted_jobs(log_path)
    shapes = [[action if action != "pause" else f"pause {inner.get('reason')}" for action, inner in job]
              for _, job in jobs]
    if before[:1] != ["incoming submit"] or any(action != "incoming read" for action in before[1:]) or not jobs:
        raise Failure(f"the desktop's engine was called {before} before its jobs {shapes}")
    for (_, job), shape in zip(jobs, shapes):
        drafts = [action for action, _ in job[1:-2]]
        if not drafts or any(action != "checkpoint" for action in drafts) or [a for a, _ in job[-2:]] != [
                "audio_end", "pause"]:
            raise Failure(f"a job the desktop hosted was called {shape}")
    finished = [(offer, shape) for (offer, job), shape in zip(jobs, shapes)
                if job[-3][1].get("complete") is True and SUMMARY in job[-3][1].get("raw", "")]
    if len(finished) != 1 or finished[0][1][-1] != "pause cancelled":
        raise Failure(f"the desktop's jobs ended {shapes}")
    return finished[0][0]


def laptop_notebook(data_home):
    """The root of the laptop's one notebook and the keyring entry of its
    key: "zelvan.vault.key.v1", with ".<workspace>" for an account's."""
    roots = [folder for folder, _, files in os.walk(data_home) if "notebook.sqlite3" in files]
    if len(roots) != 1:
        raise Failure(f"the laptop has the notebooks {roots}")
    parts = os.path.relpath(roots[0], os.path.join(data_home, "zelvan")).split(os.sep)
    entry = "zelvan.vault.key.v1" if parts == ["vault"] else "zelvan.vault.key.v1." + parts[1]
    return roots[0], entry


def check_generation_job(probe_path, data_home, offer):
    """The laptop's note holds one generation job under the desktop's model
    reference ("desktop/" + account, device, endpoint and offer ids), with
    a complete attempt holding the desktop's text."""
    root, entry = laptop_notebook(data_home)

    def check(ask):
        notes = ask({"op": "documents", "command": {"op": "list", "query": ""}})
        if isinstance(notes, dict):
            notes = notes.get("documents", notes.get("notes", []))
        written = [note for note in notes if note.get("id")]
        if len(written) != 1:
            raise Failure(f"the laptop lists the notes {notes}")
        jobs = ask({"op": "generation_job", "command": {"action": "list_document", "document_id": written[0]["id"]}})
        if isinstance(jobs, dict):
            jobs = jobs.get("jobs", [])
        if len(jobs) != 1:
            raise Failure(f"the laptop's note has the generation jobs {jobs}")
        job = ask({"op": "generation_job", "command": {"action": "get", "job_id": jobs[0]["id"]}})
        model = job.get("model_id", "")
        ids = model[len("desktop/"):-len("/" + offer)].split("/")
        if not model.startswith("desktop/") or not model.endswith("/" + offer) or len(ids) != 3 or not all(ids):
            raise Failure(f"the laptop's generation job runs on {model!r}")
        texts = [attempt.get("raw", "") for attempt in job.get("attempts", []) if attempt.get("complete")]
        if len(texts) != 1 or SUMMARY not in texts[0]:
            raise Failure(f"the laptop's generation job holds {job.get('attempts')}")

    check_probe(probe_path, root, keyring_entry(entry), check)


def generate(app, changes, pid):
    """Presses the note's "Generate notes" once it is offered, until the
    generation runs (the button says "Processing…", the progress line
    showed) or has written the notes."""
    def running():
        return changes.heard(pid, PROGRESS) or find(app, "Processing\u2026", BUTTONS) or find(app, SUMMARY)
    try:
        press_until(app, "Generate notes", running, "the generation did not start", MODEL_SECONDS)
    except Failure as failure:
        offered = []
        for node in nodes(app):
            try:
                if node.getRole() in BUTTONS and ("Generat" in (node.name or "") or "Process" in (node.name or "")):
                    state = node.getState()
                    offered.append(f"{node.name!r} showing={state.contains(pyatspi.STATE_SHOWING)} "
                                   f"enabled={state.contains(pyatspi.STATE_ENABLED)}")
            except Exception:
                continue
        raise Failure(f"{failure}; offered: {offered}; shown: {shown_texts(app)}") from None


def claimed_by_both(log_path):
    """Whether the service's log shows one introduction claimed twice: by
    the program that asked for it and by the one it was announced to."""
    claims = {}
    with open(log_path) as source:
        for line in source:
            words = line.split()
            if len(words) == 5 and words[3] == "POST" and words[4].endswith("/claim"):
                claims[words[4]] = claims.get(words[4], 0) + 1
    return any(count >= 2 for count in claims.values())


def run(program_path, service_path, writer_path, logged_engine_path, probe_path, folder):
    log_path = os.path.join(folder, "service.log")
    engine_log = os.path.join(folder, "desktop-engine.log")
    log = open(log_path, "w")
    service, port, certificate = start_service(service_path, folder, log)
    changes = NameChanges([PROGRESS])
    started = []
    steps = Steps()
    try:
        devices = {}
        runtime = desktop_runtime(program_path, writer_path, folder)
        for letter, name in ((DESKTOP, "desktop"), (LAPTOP, "laptop")):
            place = os.path.join(folder, name)
            extra = None
            if letter == DESKTOP:
                extra = {"QUADREL_DESKTOP_AI_ROOT": runtime, "ZELVAN_NOTEBOOK_LIBRARY": logged_engine_path,
                         "ZELVAN_NOTEBOOK_LOG": engine_log}
            program, app = start_program(program_path, place, port, certificate, started, letter, extra)
            steps.done(f"the {name} started")
            sign_in(app, place)
            tell_port(service, letter, program.pid)
            devices[letter] = (program, app)
            steps.done(f"the {name} signed in")

        allow_sharing(devices[LAPTOP][1], "the desktop")
        allow_sharing(devices[DESKTOP][1], "the laptop")
        steps.done("sharing allowed both ways")
        laptop = devices[LAPTOP][1]
        choose_desktop(laptop, devices[LAPTOP][0])
        translate_on_request(laptop)
        steps.done("the desktop chosen, translations on request")
        press(laptop, "Library")
        write_note(laptop)
        steps.done("the note written")
        generate(laptop, changes, devices[LAPTOP][0].pid)
        steps.done("the generation started")
        wait_for(lambda: claimed_by_both(log_path), "no introduction claimed by both programs", MODEL_SECONDS)
        steps.done("the introduction claimed by both")
        try:
            wait_for(lambda: changes.pump() or find(laptop, SUMMARY), "no notes from the desktop", MODEL_SECONDS)
        except Failure as failure:
            raise Failure(f"{failure}; shown: {shown_texts(laptop)}") from None
        steps.done("the notes shown")
        if not changes.heard(devices[LAPTOP][0].pid, PROGRESS):
            raise Failure(f'no "{PROGRESS}" on the laptop')
        # The desktop stops its model server as it closes.
        for letter in (LAPTOP, DESKTOP):
            close_by_signal(devices[letter][0])
        steps.done("both programs closed")
    finally:
        steps.close()
        changes.close()
        stop_programs(started)
        stop_service(service)
        log.close()
    offer = check_hosted_jobs(engine_log)
    check_generation_job(probe_path, os.path.join(folder, "laptop", "data"), offer)


if __name__ == "__main__":
    sys.exit(run_script("e2e_paired_desktop",
                        "ZELVAN_APP FAKE_ACCOUNT_SERVICE SCRIPTED_NOTES_MODEL LOGGED_NOTEBOOK NOTEBOOK_PROBE", run, sys.argv[1:]))
