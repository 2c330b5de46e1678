"""Checks how a Qt test parts its rows among its shards (zelvan_qt_test's
SHARDS): together the shards hold every data row of the whole test once,
and each holds one row of each test function that has rows, so that no
shard runs longer than one row of each.

Usage: qt_test_shards.py <shards> <program> [arguments...]
"""
import collections
import os
import subprocess
import sys


def rows(command, shards=None, index=None):
    """The data rows the test lists, as (function, tag)."""
    environment = dict(os.environ)
    for name in ("ZELVAN_QT_TEST_SHARDS", "ZELVAN_QT_TEST_SHARD_INDEX"):
        environment.pop(name, None)
    if shards is not None:
        environment.update(ZELVAN_QT_TEST_SHARDS=str(shards), ZELVAN_QT_TEST_SHARD_INDEX=str(index))
    done = subprocess.run(command + ["-datatags"], env=environment, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} -datatags failed ({done.returncode}):\n{done.stderr}")
    listed = [line.split(" ", 2) for line in done.stdout.splitlines()]
    return [(words[1], words[2]) for words in listed if len(words) == 3]


def main():
    shards, command = int(sys.argv[1]), sys.argv[2:]
    whole = rows(command)
    functions = {function for function, _ in whole}
    faults = []
    held = collections.Counter()
    for index in range(shards):
        part = rows(command, shards, index)
        held.update(part)
        per_function = collections.Counter(function for function, _ in part)
        if any(per_function[function] != 1 for function in functions):
            faults.append(f"shard {index + 1} of {shards} holds {sorted(part)}, not one row of each of {sorted(functions)}")
    for row in whole:
        if held[row] != 1:
            faults.append(f"{row} is in {held[row]} shards")
    for row in set(held) - set(whole):
        faults.append(f"{row} is in a shard but not in the whole test")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
