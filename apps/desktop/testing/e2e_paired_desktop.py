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
introduction that both programs claim at the service, and the laptop
shows the notes the desktop's model wrote.

    /usr/bin/python3 e2e_paired_desktop.py ZELVAN_APP FAKE_ACCOUNT_SERVICE SCRIPTED_NOTES_MODEL
"""

import hashlib
import json
import os
import subprocess
import sys

import pyatspi

from e2e_browser_signin import (SIGN_IN_SECONDS, shown_texts, sign_in, start_program, start_service, stop_programs,
                                stop_service)
from e2e_record_play import (BUTTONS, Failure, click, close_by_signal, find, nodes, press, run_script, shown_controls,
                             showing, shows, wait_for)

# The account service's letters of the two devices.
LAPTOP = "c"
DESKTOP = "d"
# The desktop model a runtime folder ships and the program installs on its own.
DEFAULT_MODEL = "qwen3.5-4b"
MODEL_SECONDS = 120
# The note's text, and the summary in the scripted model's notes.
NOTE_TEXT = "The launch moves to May. Dana sends the plan."
SUMMARY = "The launch moves to May."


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
            button.queryAction().doAction(0)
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


def process_on(app):
    """The shown "Process on" field: the combo box beside that label (its
    own name is the current choice)."""
    for node in nodes(app):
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


def desktop_choice(field):
    for node in nodes(field):
        try:
            if (node.name or "").startswith("Desktop AI \u00b7 ") and node.getState().contains(pyatspi.STATE_ENABLED):
                return node
        except Exception:
            continue
    return None


def choose_desktop(app):
    """Chooses the desktop in the models settings' "Process on" once it is
    offered there (the field's list opens on a click, the item is clicked),
    and saves the choice."""
    click(wait_for(lambda: find(app, "Settings", BUTTONS), 'no "Settings" entry'))
    click(wait_for(lambda: find(app, "Models", BUTTONS), 'no "Models" settings'))
    try:
        field = wait_for(lambda: process_on(app), 'no "Process on" field')
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
    try:
        wait_for(lambda: desktop_choice(field), 'no usable "Desktop AI" choice', MODEL_SECONDS)
    except Failure as failure:
        names = [node.name for node in nodes(field) if node.name]
        raise Failure(f"{failure}; offered: {names}") from None
    click(field)
    click(wait_for(lambda: (lambda node: node if node is not None and showing(node) else None)(desktop_choice(field)),
                   'the "Desktop AI" choice not shown'))
    wait_for(lambda: (field.name or "").startswith("Desktop AI"), "the desktop not chosen")
    press(app, "Save processing choice")


def to_front(program):
    """Raises the program's windows over the other program's, which lie at
    the same place: clicks go to the window on top."""
    windows = subprocess.run(["xdotool", "search", "--pid", str(program.pid)], stdout=subprocess.PIPE,
                             text=True).stdout.split()
    for window in windows:
        subprocess.run(["xdotool", "windowraise", window], stderr=subprocess.DEVNULL)


def write_note(app):
    """A new note holding one text block."""
    click(wait_for(lambda: find(app, "New note", BUTTONS), 'no "New note"'))
    press(app, "Text")
    try:
        editor = wait_for(lambda: find(app, "Add text", (pyatspi.ROLE_TEXT, pyatspi.ROLE_PARAGRAPH, pyatspi.ROLE_ENTRY)),
                          "no text field to add the text")
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_controls(app)}") from None
    editor.queryEditableText().setTextContents(NOTE_TEXT)
    press(app, "Save")
    shows(app, NOTE_TEXT, contains=True)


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


def run(program_path, service_path, writer_path, folder):
    log_path = os.path.join(folder, "service.log")
    log = open(log_path, "w")
    service, port, certificate = start_service(service_path, folder, log)
    started = []
    try:
        devices = {}
        runtime = desktop_runtime(program_path, writer_path, folder)
        for letter, name in ((DESKTOP, "desktop"), (LAPTOP, "laptop")):
            place = os.path.join(folder, name)
            extra = {"QUADREL_DESKTOP_AI_ROOT": runtime} if letter == DESKTOP else None
            program, app = start_program(program_path, place, port, certificate, started, letter, extra)
            sign_in(app, place)
            tell_port(service, letter, program.pid)
            devices[letter] = (program, app)

        allow_sharing(devices[LAPTOP][1], "the desktop")
        allow_sharing(devices[DESKTOP][1], "the laptop")
        laptop = devices[LAPTOP][1]
        to_front(devices[LAPTOP][0])
        choose_desktop(laptop)
        click(wait_for(lambda: find(laptop, "Library", BUTTONS), 'no "Library" entry'))
        write_note(laptop)
        press(laptop, "Generate notes")
        wait_for(lambda: claimed_by_both(log_path), "no introduction claimed by both programs", MODEL_SECONDS)
        try:
            wait_for(lambda: find(laptop, SUMMARY), "no notes from the desktop", MODEL_SECONDS)
        except Failure as failure:
            raise Failure(f"{failure}; shown: {shown_texts(laptop)}") from None
        # The desktop stops its model server as it closes.
        for letter in (LAPTOP, DESKTOP):
            close_by_signal(devices[letter][0])
    finally:
        stop_programs(started)
        stop_service(service)
        log.close()


if __name__ == "__main__":
    sys.exit(run_script("e2e_paired_desktop", "ZELVAN_APP FAKE_ACCOUNT_SERVICE SCRIPTED_NOTES_MODEL", run, sys.argv[1:]))
