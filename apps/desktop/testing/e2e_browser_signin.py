"""Signing in through the system browser, end to end, inside the private
session of session.py: the program with the real connectivity library and
a loopback account service (fake_account_service) creates its notebook,
opens the devices page and starts "Sign in"; the system browser is a
BROWSER script that receives the authorize address, checks that it returns
to 127.0.0.1, and follows the redirect the account website would send. The
run passes when the program shows the account signed in and the notebook
root holds the saved account session.

    /usr/bin/python3 e2e_browser_signin.py ZELVAN_APP FAKE_ACCOUNT_SERVICE
"""

import os
import subprocess
import sys
import textwrap

import pyatspi

from e2e_record_play import (BUTTONS, Failure, act, application, close_by_signal, find, new_notebook, nodes, press,
                             run_script, shown_controls, showing, wait_for)

WEBSITE = "https://www.acct.test"
SIGN_IN_SECONDS = 60

# The user's browser: it records the address it was given, and answers the
# sign-in page with the website's redirect to the return address (a code
# of token length, "e2e-code-" and forty times the letter of the device
# the account service enrolls for it).
BROWSER_SCRIPT = textwrap.dedent("""\
    #!/usr/bin/python3
    import sys, urllib.parse, urllib.request
    folder = sys.argv[0].rsplit("/", 1)[0]
    address = sys.argv[1]
    with open(folder + "/opened.txt", "a") as out:
        out.write(address + "\\n")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
    back = query["redirect_uri"][0] + "?" + urllib.parse.urlencode({"state": query["state"][0], "code": "e2e-code-" + "LETTER" * 40})
    with urllib.request.urlopen(back, timeout=10) as answer:
        status = answer.status
    with open(folder + "/answered.txt", "w") as out:
        out.write(str(status) + "\\n")
    """)


def read_lines(path):
    try:
        with open(path) as source:
            return [line.strip() for line in source if line.strip()]
    except FileNotFoundError:
        return []


def shown_texts(app):
    """The shown labels, for a failure's message."""
    texts = []
    for node in nodes(app):
        try:
            if node.getRole() == pyatspi.ROLE_LABEL and node.name and showing(node):
                texts.append(repr(node.name))
        except Exception:
            continue
    return ", ".join(texts[:60])


def saved_session(data_home):
    for folder, _, files in os.walk(data_home):
        if "account-session.enc" in files:
            return os.path.join(folder, "account-session.enc")
    return None


def start_service(service_path, folder, log=None):
    """The account service, and the port it reports; its log of requests
    goes to `log` when given."""
    certificate = os.path.join(folder, "account-ca.pem")
    service = subprocess.Popen([service_path, certificate], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                               text=True)
    port = int(service.stdout.readline().strip() or "0")
    if port <= 0:
        stop_service(service)
        raise Failure("the account service did not start")
    return service, port, certificate


def stop_service(service):
    """Ends the service by closing its input, else by its process id."""
    if service.poll() is None:
        service.stdin.close()
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()


def start_program(program_path, folder, port, certificate, started, letter="c", extra=None):
    """The program with a notebook root and a browser of its own in
    `folder`, which the account service enrolls as the device of `letter`,
    and the `extra` environment: its process, added to `started` at once,
    and its accessibility tree."""
    data_home = os.path.join(folder, "data")
    os.makedirs(data_home)
    browser = os.path.join(folder, "browser")
    with open(browser, "w") as out:
        out.write(BROWSER_SCRIPT.replace("LETTER", letter))
    os.chmod(browser, 0o755)
    env = dict(os.environ, XDG_DATA_HOME=data_home, BROWSER=browser,
               QUADREL_ACCOUNT_SERVICE_URL=f"https://127.0.0.1:{port}/",
               QUADREL_ACCOUNT_WEBSITE_URL=WEBSITE,
               QUADREL_ACCOUNT_CERTIFICATE_FILE=certificate, **(extra or {}))
    program = subprocess.Popen([program_path], env=env)
    started.append(program)
    return program, wait_for(lambda: application(program.pid), "the program's accessibility tree")


def sign_in(app, folder, another_account=False):
    """Creates the notebook, and signs in from the devices page through the
    browser until the account shows signed in and its session is saved.
    With `another_account`, the keyring of the session already binds its
    first workspace to an account other than this one: the sign-in opens a
    new workspace for this account, where the devices page is opened
    again."""
    new_notebook(app)

    # A sidebar entry is a checkable button: its accessible action toggles
    # it, which opens its page as a click does.
    press(app, "Devices & Privacy")
    press(app, "Sign in")

    # Whether the press started a sign-in: its "Cancel sign-in" is shown
    # while it runs.
    started = []

    def browser_opened():
        if not started and find(app, "Cancel sign-in", BUTTONS) is not None:
            started.append(True)
        return read_lines(os.path.join(folder, "opened.txt"))
    try:
        opened = wait_for(browser_opened, "the browser was not opened", SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure} ({'after' if started else 'and no'} sign-in seen under way); "
                      f"shown: {shown_texts(app)}; controls: {shown_controls(app)}") from None
    if len(opened) != 1 or not opened[0].startswith(WEBSITE + "/authorize?"):
        raise Failure(f"the browser was given {opened}")
    if "redirect_uri=http%3A%2F%2F127.0.0.1%3A" not in opened[0]:
        raise Failure(f"the sign-in does not return to 127.0.0.1: {opened[0]}")
    answered = wait_for(lambda: read_lines(os.path.join(folder, "answered.txt")), "the return was not answered")
    if answered != ["200"]:
        raise Failure(f"the return was answered {answered}")

    def signed_in():
        shown = find(app, "Signed in", contains=True)
        if shown is None and another_account and find(app, "Sign in") is None:
            entry = find(app, "Devices & Privacy")
            if entry is not None and not entry.getState().contains(pyatspi.STATE_CHECKED):
                act(entry)
        return shown
    try:
        wait_for(signed_in, 'no "Signed in" shown', SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}") from None
    wait_for(lambda: find(app, "Manage account"), 'no "Manage account" once signed in')
    wait_for(lambda: saved_session(os.path.join(folder, "data")), "no saved account session in the notebook root",
             SIGN_IN_SECONDS)


def stop_programs(started):
    """Ends by their process ids the programs still running."""
    for program in reversed(started):
        if program.poll() is None:
            program.kill()
            program.wait()


def run(program_path, service_path, folder):
    service, port, certificate = start_service(service_path, folder)
    started = []
    try:
        program, app = start_program(program_path, os.path.join(folder, "device"), port, certificate, started)
        sign_in(app, os.path.join(folder, "device"))
        close_by_signal(program)
    finally:
        stop_programs(started)
        stop_service(service)


if __name__ == "__main__":
    sys.exit(run_script("e2e_browser_signin", "ZELVAN_APP FAKE_ACCOUNT_SERVICE", run, sys.argv[1:]))
