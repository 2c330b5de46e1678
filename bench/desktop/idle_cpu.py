"""The desktop program at rest on a notebook of many notes: its share of one
core, a minute at a time, inside the private session of session.py.

    /usr/bin/python3 apps/desktop/testing/session.py -- /usr/bin/python3 \
        bench/desktop/idle_cpu.py ZELVAN_APP NOTEBOOK_PROBE [NOTES] [MINUTES]

Creates the notebook through the program (first-run flow skipped), closes
it, adds NOTES finished recordings (10,000 by default) through the probe with
the key from the keyring, and, with --indexed, builds the word index there
too, so that the program starts on a notebook whose index is complete.
Starts the program again and, once its home shows, prints for each of
MINUTES minutes (3 by default) the program's share of a core from
/proc/PID/stat and its busiest threads. With --perf SECONDS it then records
a profile with `perf record --call-graph dwarf` into idle_cpu.perf.data.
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
from e2e_record_play import (Failure, application, check_probe, close_by_signal, keyring_entry, press, shows,  # noqa: E402
                             wait_for)

TICKS = os.sysconf("SC_CLK_TCK")
# Notebook creation and the first start of a large notebook may be slow.
START_SECONDS = 180
RESOURCES = {"total_memory_bytes": 17179869184, "available_memory_bytes": 8589934592,
             "low_memory_threshold_bytes": 0, "low_memory": False, "thermal_pressure": "nominal",
             "processor_count": 8}


def ticks(stat_path):
    with open(stat_path) as stat:
        raw = stat.read()
    fields = raw.rsplit(")", 1)[1].split()
    return raw[raw.index("(") + 1:raw.rindex(")")], int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            found[tid] = ticks(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass
    return found


def create_notebook(program_path, env):
    program = subprocess.Popen([program_path], env=env)
    app = wait_for(lambda: application(program.pid), "the program's accessibility tree")
    press(app, "Create my private notebook")
    shows(app, "Set up later", seconds=START_SECONDS)
    press(app, "Set up later")
    press(app, "Record now, continue setup later")
    shows(app, "Local notebook")
    close_by_signal(program)


def build_index(ask):
    """Builds the notebook's word index through the probe's `ask`; the
    number of steps it took."""
    steps = 0
    while True:
        answer = ask({"op": "search", "command": {"action": "step", "resources": RESOURCES}})
        steps += 1
        if not answer.get("status", answer).get("building"):
            return steps


def share(pid, seconds):
    """The program's share of a core over `seconds`, in per cent, and its
    three busiest threads with theirs."""
    before, at, threads = ticks(f"/proc/{pid}/stat")[1], time.monotonic(), thread_ticks(pid)
    time.sleep(seconds)
    after, end, later = ticks(f"/proc/{pid}/stat")[1], time.monotonic(), thread_ticks(pid)
    busiest = sorted(((later[t][1] - threads.get(t, ("", 0))[1], later[t][0]) for t in later), reverse=True)
    named = ", ".join(f"{name} {100.0 * used / TICKS / (end - at):.2f}%" for used, name in busiest[:3])
    return 100.0 * (after - before) / TICKS / (end - at), named


def profile(pid, seconds, output):
    """A profile of the program for `seconds` into `output`."""
    subprocess.run(["perf", "record", "--call-graph", "dwarf,16384", "-e", "cpu-clock", "-F", "299", "-p", str(pid),
                    "-o", output, "--", "sleep", str(seconds)], check=True)


def fill_notebook(probe_path, root, key, notes, indexed):
    def fill(ask):
        started = time.monotonic()
        for i in range(notes):
            made = ask({"op": "create", "title": f"Meeting {i}", "now_ms": 1_700_000_000_000 + i * 60_000})
            ask({"op": "finish", "id": made["capture"]["recording_id"]})
        print(f"{notes} notes made in {time.monotonic() - started:.0f} s", flush=True)
        if indexed:
            started = time.monotonic()
            steps = build_index(ask)
            print(f"word index built in {steps} steps, {time.monotonic() - started:.0f} s", flush=True)

    check_probe(probe_path, root, key, fill)


def measure(program_path, env, minutes, perf_seconds):
    program = subprocess.Popen([program_path], env=env)
    try:
        app = wait_for(lambda: application(program.pid), "the program's accessibility tree", START_SECONDS)
        shows(app, "Local notebook", seconds=START_SECONDS)
        del app
        for minute in range(minutes):
            used, named = share(program.pid, 60)
            print(f"minute {minute + 1}: {used:.2f}% of a core ({named})", flush=True)
        if perf_seconds:
            profile(program.pid, perf_seconds, "idle_cpu.perf.data")
        close_by_signal(program)
    finally:
        if program.poll() is None:
            program.kill()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("probe")
    parser.add_argument("notes", type=int, nargs="?", default=10_000)
    parser.add_argument("minutes", type=int, nargs="?", default=3)
    parser.add_argument("--indexed", action="store_true", help="build the word index before the program starts")
    parser.add_argument("--perf", type=int, default=0, metavar="SECONDS", help="then record a profile")
    arguments = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="zelvan-idle-") as folder:
        data_home = os.path.join(folder, "data")
        os.makedirs(data_home)
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        try:
            create_notebook(arguments.program, env)
            fill_notebook(arguments.probe, os.path.join(data_home, "zelvan", "vault"),
                          keyring_entry("zelvan.vault.key.v1"), arguments.notes, arguments.indexed)
            measure(arguments.program, env, arguments.minutes, arguments.perf)
        except Failure as failure:
            print(f"idle_cpu: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
