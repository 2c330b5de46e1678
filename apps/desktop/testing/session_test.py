"""Checks of the desktop test session: the command's exit code comes back,
the services answer inside it, and a process left behind fails the run and
is ended.

    /usr/bin/python3 session_test.py
"""

import os
import subprocess
import sys
import tempfile

SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "session.py")


def run_session(script, *options):
    return subprocess.run(["/usr/bin/python3", SESSION, *options, "--", "/bin/sh", "-c", script],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


# A program that writes one byte past the block malloc gave it and frees
# it, which the C library's own malloc lets pass.
OVERRUN = ("import ctypes; libc = ctypes.CDLL(None); libc.malloc.restype = ctypes.c_void_p; "
           "libc.free.argtypes = [ctypes.c_void_p]; block = libc.malloc(24); "
           "ctypes.memset(block, 0x41, 25); libc.free(block)")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


def main():
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    # The command runs with every service reachable, and its code comes back.
    services = run_session(
        'pactl info | grep -q "Default Source: testmic" && '
        'pactl info | grep -q "Default Sink: speaker" && '
        'printf secret | secret-tool store --label=check service session-test key k && '
        'test "$(secret-tool lookup service session-test key k)" = secret && '
        'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus '
        'org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q true && '
        'test -n "$DISPLAY" && test "$QT_ACCESSIBILITY" = 1 && exit 7')
    check(services.returncode == 7, f"the services answer inside the session: {services.returncode} {services.stderr}")

    # A process that outlives the command fails the run and is ended.
    with tempfile.TemporaryDirectory() as folder:
        pid_file = os.path.join(folder, "pid")
        left = run_session(f"sleep 300 </dev/null >/dev/null 2>&1 & echo $! > {pid_file}")
        check(left.returncode == 1, f"a process left behind fails the run: {left.returncode}")
        check("left behind" in left.stderr, "the process left behind is named")
        with open(pid_file) as f:
            pid = int(f.read())
        check(not alive(pid), "the process left behind is ended")

    # Under the heap checks a bad free ends the program that made it; the
    # same program passes without them.
    for options, code in (((), 0), (("--heap-check",), 134)):
        overrun = run_session(f'/usr/bin/python3 -c "{OVERRUN}"; exit $?', *options)
        check(overrun.returncode == code, f"an overrun freed with {options or 'no options'}: "
              f"{overrun.returncode}, not {code} {overrun.stderr}")

    for failure in failures:
        print(f"session_test: FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
