"""The desktop program started while the session's keyring does not
answer, inside the private session of session.py: its window is read
through the accessibility tree and shows the opening state while the
keyring is stopped; once the keyring goes on, the gate offers to create
the notebook, creates it with its key in the keyring, and the program
ends well.

    /usr/bin/python3 e2e_keyring_pause.py ZELVAN_APP
"""

import os
import signal
import subprocess
import sys

from e2e_record_play import Failure, application, close_by_signal, press, run_script, shows, wait_for

# Shorter than the program's answer limit, so that the keyring answers in
# the end; longer than a look through the window's tree.
PAUSE_SECONDS = 8


def keyring_pid():
    """The process that owns the Secret Service name on the session bus."""
    reply = subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
        check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return int(reply[-1])


def stored_key():
    return subprocess.run(["secret-tool", "lookup", "server", "zelvan", "user", "zelvan.vault.key.v1"],
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def run(program_path, folder):
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    keyring = keyring_pid()
    os.kill(keyring, signal.SIGSTOP)
    program = None
    try:
        program = subprocess.Popen([program_path], env=dict(os.environ, XDG_DATA_HOME=data_home))
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        shows(app, "Opening your notebook", seconds=PAUSE_SECONDS)
        os.kill(keyring, signal.SIGCONT)
        keyring = None
        shows(app, "Your notes stay on your devices")
        press(app, "Create my private notebook")
        # The notebook is open once the first-run flow shows.
        shows(app, "Set up later")
        if len(stored_key()) != 44:
            raise Failure("no notebook key in the keyring")
        if program.poll() is not None:
            raise Failure(f"the program ended with {program.returncode}")
        close_by_signal(program)
        program = None
    finally:
        if keyring is not None:
            os.kill(keyring, signal.SIGCONT)
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()


if __name__ == "__main__":
    sys.exit(run_script("e2e_keyring_pause", "ZELVAN_APP", run, sys.argv[1:]))
