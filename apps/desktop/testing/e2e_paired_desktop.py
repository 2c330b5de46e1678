"""Two programs of one account on one machine, end to end, inside the
private session of session.py: a desktop sharing its models and a laptop
that sends its note generation there. Both sign in through their own
browser at the loopback account service (fake_account_service), which is
told the port each program's peer endpoint is bound to; each allows sharing
with the other from its devices page, and the laptop chooses the desktop
as where it processes.

    /usr/bin/python3 e2e_paired_desktop.py ZELVAN_APP FAKE_ACCOUNT_SERVICE
"""

import os
import sys

import pyatspi

from e2e_browser_signin import (SIGN_IN_SECONDS, shown_texts, sign_in, start_program, start_service, stop_programs,
                                stop_service)
from e2e_record_play import BUTTONS, Failure, find, nodes, run_script, showing, wait_for

# The account service's letters of the two devices.
LAPTOP = "c"
DESKTOP = "d"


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


def run(program_path, service_path, folder):
    service, port, certificate = start_service(service_path, folder)
    started = []
    try:
        devices = {}
        for letter, name in ((DESKTOP, "desktop"), (LAPTOP, "laptop")):
            place = os.path.join(folder, name)
            program, app = start_program(program_path, place, port, certificate, started, letter)
            sign_in(app, place)
            tell_port(service, letter, program.pid)
            devices[letter] = (program, app)

        allow_sharing(devices[LAPTOP][1], "the desktop")
        allow_sharing(devices[DESKTOP][1], "the laptop")
    finally:
        stop_programs(started)
        stop_service(service)


if __name__ == "__main__":
    sys.exit(run_script("e2e_paired_desktop", "ZELVAN_APP FAKE_ACCOUNT_SERVICE", run, sys.argv[1:]))
