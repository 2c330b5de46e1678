"""Connecting Hermes from the settings, end to end, inside the private
session of session.py: the program, with a home folder of its own whose
Hermes settings already list another server, creates its notebook, opens
Settings > Integrations and connects Hermes with all notes and their
transcripts, its dialog, once it has loaded, a margin inside the window
(at the window the program opens with). The run passes when the panel shows the saved connection,
Hermes's settings start the bridge program beside the program with the
grant's profile, and that bridge, started as Hermes starts it, lists the
grant's tools through the program's endpoint.

Then, with the program's open-file limit at 1,024, the endpoint holds
against any local program: 1,100 connections held open are closed by the
program (those beyond its connection cap at once, the others when their
head's time is up) and leave it alive, its panel's "Check connections"
still answering; requests with made-up tokens declaring a body they never
send are refused at once while the bridge's call answers; twenty requests
without a token, each closed with a reset, leave it alive; a head sent a
byte a second is closed before its end.

    /usr/bin/python3 e2e_assistant_connect.py ZELVAN_APP
"""

import json
import os
import resource
import secrets
import select
import socket
import struct
import subprocess
import sys
import urllib.parse

import pyatspi
import yaml

from covered_controls import main_window
from e2e_record_play import BUTTONS, Failure, application, click, close_by_signal, enabled_button, extents, \
    find, new_notebook, press, run_script, shows, wait_for

# The room a dialog keeps from its window's edges where the window has
# room for it.
DIALOG_MARGIN = 24
OTHER_SERVER = "# mine\nmcp_servers:\n  other:\n    command: other\nmodel: x\n"
SAVED = "Connection saved. Restart Hermes or use /reload-mcp, and keep quadrel open."
# The common open-file limit, and more connections than it allows.
OPEN_FILES = 1024
HELD = 1100
# Connections a holder opens: many holders at once open them faster than
# the head's time lets them go, so that only the connection cap keeps the
# program within its files.
HOLDER_SHARE = 100
MADE_UP = 12
# Requests without a token, each closed with a reset once its head is sent.
RESETS = 20
# The socket wait only a hang reaches.
HANG_SECONDS = 60


class Bridge:
    """The bridge program started as Hermes starts it, initialized."""

    def __init__(self, entry):
        self.process = subprocess.Popen([entry["command"], *entry["args"]], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.asked = 0
        started = None
        try:
            started = self.ask("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                              "clientInfo": {"name": "e2e", "version": "1"}})
        finally:
            if not started or "result" not in started:
                self.stop()
        if "result" not in started:
            raise Failure(f"the bridge did not start: {started}")
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")

    def ask(self, method, params):
        self.asked += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.asked, "method": method,
                                             "params": params}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise Failure(f"the bridge ended without answering {method}")
        return json.loads(line)

    def tools(self):
        listed = self.ask("tools/list", {})
        if "result" not in listed:
            raise Failure(f"the bridge listed no tools: {listed}")
        return [tool["name"] for tool in listed["result"]["tools"]]

    def search(self):
        """A search through the bridge, which must answer with a result."""
        called = self.ask("tools/call", {"name": "search_notes", "arguments": {"query": "plan"}})
        if "result" not in called or called["result"].get("isError"):
            raise Failure(f"the bridge's search failed: {called}")

    def stop(self):
        self.process.kill()
        self.process.wait()


def at_most_open_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(OPEN_FILES, hard), hard))


def closed(connection):
    """What the peer sent before it closed the connection (with an end or a
    reset), waited for up to the limit only a hang reaches."""
    connection.settimeout(HANG_SECONDS)
    answer = b""
    try:
        while True:
            part = connection.recv(4096)
            if not part:
                return answer
            answer += part
    except ConnectionResetError:
        return answer
    except socket.timeout:
        raise Failure(f"a connection was still open after {HANG_SECONDS} s") from None


def trickled(connection, data):
    """How many bytes of `data`, sent a byte a second, went before the peer
    answered or closed the connection."""
    for count in range(len(data)):
        try:
            connection.sendall(data[count:count + 1])
        except (BrokenPipeError, ConnectionResetError):
            return count
        if select.select([connection], [], [], 1)[0]:
            return count + 1
    return len(data)


def hold(host, port, count):
    """A holder: opens `count` connections and says so, then waits until the
    program has closed every one and says so."""
    held = [socket.create_connection((host, int(port)), timeout=HANG_SECONDS) for _ in range(int(count))]
    print("held", flush=True)
    for connection in held:
        closed(connection)
    print("closed", flush=True)


def start_holders(address, started):
    """Processes holding HELD connections between them, added to
    `started`, once they hold them all."""
    for share in range(0, HELD, HOLDER_SHARE):
        started.append(subprocess.Popen([sys.executable, __file__, "--hold", address[0], str(address[1]),
                                         str(min(HOLDER_SHARE, HELD - share))], stdout=subprocess.PIPE, text=True))
    for holder in started:
        if holder.stdout.readline() != "held\n":
            raise Failure("a holder could not open its connections")


def hold_out(app, program, entry, endpoint):
    address = (endpoint.hostname, endpoint.port)
    bridge = Bridge(entry)
    held = []
    try:
        start_holders(address, held)
        descriptors = len(os.listdir(f"/proc/{program.pid}/fd"))
        if descriptors >= OPEN_FILES:
            raise Failure(f"the program holds {descriptors} files, all it may open")
        # Answered while the connections are held, with its result or as
        # the desktop being unavailable.
        if "result" not in bridge.ask("tools/call", {"name": "search_notes", "arguments": {"query": "plan"}}):
            raise Failure("the bridge's call was not answered under held connections")
        press(app, "Check connections")
        enabled_button(app, "Check connections")
        shows(app, "Configured")
        for holder in held:
            if holder.stdout.readline() != "closed\n" or holder.wait() != 0:
                raise Failure("the program left held connections open")
        if program.poll() is not None:
            raise Failure(f"the program ended with {program.returncode} under {HELD} held connections")

        # Made-up tokens, each declaring a body it never sends.
        made_up = []
        for _ in range(MADE_UP):
            connection = socket.create_connection(address, timeout=HANG_SECONDS)
            connection.sendall(f"POST {endpoint.path or '/'} HTTP/1.1\r\nHost: {endpoint.netloc}\r\n"
                               f"Authorization: Bearer {secrets.token_urlsafe(32)}\r\n"
                               "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{".encode())
            made_up.append(connection)
        bridge.search()
        for connection in made_up:
            answer = closed(connection)
            connection.close()
            if not answer.startswith(b"HTTP/1.1 403"):
                raise Failure(f"a made-up token was answered {answer[:80]!r}")

        # Requests without a token, each ended by a reset (SO_LINGER 0) as
        # soon as its head is out: the refusal meets a connection already
        # gone, and the program stays up.
        for _ in range(RESETS):
            connection = socket.create_connection(address, timeout=HANG_SECONDS)
            connection.sendall(f"GET / HTTP/1.1\r\nHost: {endpoint.netloc}\r\n\r\n".encode())
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
        bridge.search()
        if program.poll() is not None:
            raise Failure(f"the program ended with {program.returncode} after requests closed by a reset")

        # A head a byte a second, far longer than the head's time.
        head = f"POST {endpoint.path or '/'} HTTP/1.1\r\nHost: {endpoint.netloc}\r\nX-Slow: ".encode() + \
            b"x" * HANG_SECONDS + b"\r\n\r\n"
        trickle = socket.create_connection(address, timeout=HANG_SECONDS)
        if trickled(trickle, head) == len(head):
            raise Failure("a head sent a byte a second was read to its end")
        closed(trickle)
        trickle.close()
        bridge.search()
        if program.poll() is not None:
            raise Failure(f"the program ended with {program.returncode}")
    finally:
        for holder in held:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        bridge.stop()


def dialog_margin_fault(app, title):
    """Where the dialog `title` comes nearer the window's edges than its
    margin, in a direction the window has room for one; None when it keeps
    inside."""
    window = extents(main_window(app))
    dialog = find(app, title, (pyatspi.ROLE_DIALOG,))
    if dialog is None:
        return f'no dialog "{title}"'
    box = extents(dialog)
    across = DIALOG_MARGIN if box[2] <= window[2] - 2 * DIALOG_MARGIN else 0
    down = DIALOG_MARGIN if box[3] <= window[3] - 2 * DIALOG_MARGIN else 0
    if (box[0] >= window[0] + across and box[1] >= window[1] + down and
            box[0] + box[2] <= window[0] + window[2] - across and box[1] + box[3] <= window[1] + window[3] - down):
        return None
    return f'the dialog "{title}" at {box} keeps no margin of {DIALOG_MARGIN} px inside the window at {window}'


def run(program_path, folder):
    data_home = os.path.join(folder, "data")
    home = os.path.join(folder, "home")
    os.makedirs(data_home)
    os.makedirs(os.path.join(home, ".hermes"))
    config = os.path.join(home, ".hermes", "config.yaml")
    with open(config, "w") as out:
        out.write(OTHER_SERVER)
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=home)
    env.pop("HERMES_HOME", None)
    program = subprocess.Popen([program_path], env=env, preexec_fn=at_most_open_files)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        new_notebook(app)

        # Sidebar entries and section chips open on a click.
        click(wait_for(lambda: find(app, "Settings", BUTTONS), 'no "Settings" entry'))
        click(wait_for(lambda: find(app, "Integrations", BUTTONS), 'no "Integrations" section'))
        press(app, "Connect Hermes")
        shows(app, "Choose the notes this assistant can read.", contains=True)
        try:
            wait_for(lambda: dialog_margin_fault(app, "Connect Hermes") is None, "the dialog's margin", seconds=5)
        except Failure:
            raise Failure(dialog_margin_fault(app, "Connect Hermes")) from None
        press(app, "All current and future notes")
        press(app, "Include transcripts")
        press(app, "Connect")
        shows(app, SAVED)
        shows(app, "Configured")

        with open(config) as stored:
            servers = yaml.safe_load(stored)["mcp_servers"]
        if set(servers) != {"other", "quadrel"}:
            raise Failure(f"Hermes lists {sorted(servers)}")
        entry = servers["quadrel"]
        bridge = os.path.join(os.path.dirname(os.path.realpath(program_path)), "quadrel_mcp")
        if entry["command"] != bridge:
            raise Failure(f"the entry starts {entry['command']}, not {bridge}")
        profiles = os.path.join(data_home, "zelvan", "vault", "assistant-profiles")
        if len(entry["args"]) != 2 or entry["args"][0] != "--profile" or \
                os.path.dirname(entry["args"][1]) != profiles:
            raise Failure(f"the entry's arguments are {entry['args']}")
        with open(entry["args"][1]) as stored:
            endpoint = json.load(stored)["endpoint"]
        if not endpoint.startswith("http://127.0.0.1:"):
            raise Failure("the profile names no endpoint")
        bridge = Bridge(entry)
        try:
            tools = bridge.tools()
        finally:
            bridge.stop()
        if "read_note" not in tools:
            raise Failure(f"the bridge lists {tools}")
        hold_out(app, program, entry, urllib.parse.urlsplit(endpoint))
        close_by_signal(program)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--hold"]:
        sys.exit(hold(*sys.argv[2:]))
    sys.exit(run_script("e2e_assistant_connect", "ZELVAN_APP", run, sys.argv[1:]))
