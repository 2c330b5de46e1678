"""Connecting Hermes from the settings, end to end, inside the private
session of session.py: the program, with a home folder of its own whose
Hermes settings already list another server, creates its notebook, opens
Settings > Integrations and connects Hermes with all notes and their
transcripts. The run passes when the panel shows the saved connection,
Hermes's settings start the bridge program beside the program with the
grant's profile, and that bridge, started as Hermes starts it, lists the
grant's tools through the program's endpoint.

    /usr/bin/python3 e2e_assistant_connect.py ZELVAN_APP
"""

import json
import os
import subprocess
import sys

import yaml

from e2e_record_play import BUTTONS, Failure, application, click, close_by_signal, find, press, run_script, shows, \
    wait_for

OTHER_SERVER = "# mine\nmcp_servers:\n  other:\n    command: other\nmodel: x\n"
SAVED = "Connection saved. Restart Hermes or use /reload-mcp, and keep quadrel open."


def ask_bridge(bridge, number, method, params):
    bridge.stdin.write(json.dumps({"jsonrpc": "2.0", "id": number, "method": method, "params": params}) + "\n")
    bridge.stdin.flush()
    line = bridge.stdout.readline()
    if not line:
        raise Failure(f"the bridge ended without answering {method}")
    return json.loads(line)


def list_tools(entry):
    bridge = subprocess.Popen([entry["command"], *entry["args"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        started = ask_bridge(bridge, 0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                       "clientInfo": {"name": "e2e", "version": "1"}})
        if "result" not in started:
            raise Failure(f"the bridge did not start: {started}")
        bridge.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
        listed = ask_bridge(bridge, 1, "tools/list", {})
        if "result" not in listed:
            raise Failure(f"the bridge listed no tools: {listed}")
        return [tool["name"] for tool in listed["result"]["tools"]]
    finally:
        bridge.kill()
        bridge.wait()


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
    program = subprocess.Popen([program_path], env=env)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
        press(app, "Create my private notebook")
        press(app, "Set up later")
        press(app, "Record now, continue setup later")
        shows(app, "Local notebook")

        # Sidebar entries and section chips open on a click.
        click(wait_for(lambda: find(app, "Settings", BUTTONS), 'no "Settings" entry'))
        click(wait_for(lambda: find(app, "Integrations", BUTTONS), 'no "Integrations" section'))
        press(app, "Connect Hermes")
        shows(app, "Choose the notes this assistant can read.", contains=True)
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
            if not json.load(stored)["endpoint"].startswith("http://127.0.0.1:"):
                raise Failure("the profile names no endpoint")
        tools = list_tools(entry)
        if "read_note" not in tools:
            raise Failure(f"the bridge lists {tools}")
        close_by_signal(program)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


if __name__ == "__main__":
    sys.exit(run_script("e2e_assistant_connect", "ZELVAN_APP", run, sys.argv[1:]))
