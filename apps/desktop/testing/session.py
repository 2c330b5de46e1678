"""A private desktop session for end-to-end tests of the desktop program.

    /usr/bin/python3 session.py [--heap-check] -- COMMAND [ARGUMENTS...]

Starts, each on private sockets in a temporary folder: a virtual display
(Xvfb), a D-Bus session bus, the accessibility bus, a sound server
(PulseAudio with the null sinks "speaker" and "micfeed" and the source
"testmic" remapped from "micfeed.monitor", both the defaults, kept running by
a stream of silence) and an unlocked keyring (gnome-keyring, secrets only).
Runs COMMAND with the session's addresses in its environment, then stops
every service by its process id in reverse order. Exits with COMMAND's exit
code, or 1 when a service fails to start or a process of the session is left
behind.

With --heap-check, COMMAND and every program it starts run under the C
library's heap checks (its debugging malloc, preloaded): a block freed twice
or a free of a pointer malloc never gave ends the program at once, and
freed and new blocks are filled with a pattern, so that a read of a freed
block reads garbage instead of what it held. Programs built with
AddressSanitizer keep their own allocator. The session's services run
without them.
"""

import ctypes
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time

STARTUP_SECONDS = 15
STOP_SECONDS = 5
LEFT_SECONDS = 2
PR_SET_CHILD_SUBREAPER = 36


class SessionError(Exception):
    pass


def wait_until(check, what, seconds=STARTUP_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise SessionError(f"{what} did not start within {seconds} s")


def descendants():
    """Process ids whose parent is this process (orphans come here too)."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me and fields[0] != "Z":
            found.append(int(entry))
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def command_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


class Session:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zelvan-session-")
        self.env = dict(os.environ)
        self.started = []  # (name, pid), in starting order
        self.popens = {}

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def start(self, name, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.started.append((name, process.pid))
        self.popens[process.pid] = process
        return process

    def alive(self, pid):
        process = self.popens.get(pid)
        if process is not None:
            return process.poll() is None
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        reap()
        return pid in descendants()

    def prepare(self):
        for folder in ("home", "runtime", "config", "data", "cache", "pulse"):
            os.mkdir(self.path(folder), 0o700)
        unset = ("WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER",
                 "AT_SPI_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "XAUTHORITY", "SESSION_MANAGER")
        for key in unset:
            self.env.pop(key, None)
        self.env.update({
            "HOME": self.path("home"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "PULSE_RUNTIME_PATH": self.path("pulse"),
            "NO_AT_BRIDGE": "0",
        })

    def start_display(self):
        cookie = secrets.token_hex(16)
        server_auth = self.path("xserver.auth")
        client_auth = self.path("xclient.auth")
        for auth in (server_auth, client_auth):
            open(auth, "wb").close()
        # The server reads its cookie whatever display number the entry names.
        subprocess.run(["xauth", "-q", "-f", server_auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, env=self.env)
        read_end, write_end = os.pipe()
        self.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                            "-nolisten", "tcp", "-auth", server_auth, "-noreset"],
                   pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + STARTUP_SECONDS
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            raise SessionError("Xvfb did not report its display")
        display = ":" + number.strip().decode()
        subprocess.run(["xauth", "-q", "-f", client_auth, "add", display, "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, env=self.env)
        self.env["DISPLAY"] = display
        self.env["XAUTHORITY"] = client_auth
        self.env["QT_QPA_PLATFORM"] = "xcb"

    def start_bus(self):
        # The daemon forks; the pid it prints is the one that stays.
        output = subprocess.run(["dbus-daemon", "--session", "--fork", "--nosyslog",
                                 "--print-address=1", "--print-pid=1"],
                                check=True, env=self.env, stdout=subprocess.PIPE, text=True,
                                timeout=STARTUP_SECONDS).stdout.split()
        if len(output) < 2 or not output[1].isdigit():
            raise SessionError("dbus-daemon did not report its address and pid")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = output[0]
        self.started.append(("dbus-daemon", int(output[1])))

    def bus_has(self, name):
        result = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return result.returncode == 0 and "true" in result.stdout

    def start_accessibility(self):
        launcher = "/usr/libexec/at-spi-bus-launcher"
        self.start("at-spi-bus-launcher", [launcher, "--launch-immediately"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.bus_has("org.a11y.Bus"), "the accessibility bus")
        self.env["QT_ACCESSIBILITY"] = "1"
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    def pactl(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def start_sound(self):
        socket = self.path("pulse", "native")
        self.env["PULSE_SERVER"] = "unix:" + socket
        self.start("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
            "--disallow-exit", "--log-target=stderr", "--log-level=error",
            "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
            "-L", "module-null-sink sink_name=speaker",
            "-L", "module-null-sink sink_name=micfeed",
            "-L", "module-remap-source source_name=testmic master=micfeed.monitor",
        ], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(socket) and self.pactl("info"), "pulseaudio")
        if not (self.pactl("set-default-sink", "speaker") and self.pactl("set-default-source", "testmic")):
            raise SessionError("pulseaudio did not take the default devices")
        self.start("pacat", ["pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                             "--channels=1", "--device=micfeed", "/dev/zero"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_keyring(self):
        password = secrets.token_hex(16)
        # Its messages are kept for a run that finds the daemon gone
        # (ZELVAN_SESSION_KEYRING_LOG names the file).
        log = self.path("keyring.log")
        self.env["ZELVAN_SESSION_KEYRING_LOG"] = log
        with open(log, "w") as messages:
            keyring = self.start("gnome-keyring-daemon",
                                 ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=messages)
        keyring.stdin.write(password.encode())
        keyring.stdin.close()
        wait_until(lambda: self.bus_has("org.freedesktop.secrets"), "gnome-keyring-daemon")

    def stop(self):
        """Stops every service in reverse order; answers the processes left behind."""
        for name, pid in reversed(self.started):
            if not self.alive(pid):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + STOP_SECONDS
            while self.alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.alive(pid):
                os.kill(pid, signal.SIGKILL)
            process = self.popens.get(pid)
            if process is not None:
                process.wait()
        # What the services started themselves ends with them.
        deadline = time.monotonic() + LEFT_SECONDS
        while True:
            reap()
            left = descendants()
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for pid in left:
            print(f"session: process {pid} was left behind: {command_name(pid)}", file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap()
        subprocess.run(["rm", "-rf", self.folder])
        return left


# The C library's debugging malloc and its settings: every check on, and
# blocks filled with a pattern as they are freed and given out.
HEAP_CHECK_LIBRARY = "libc_malloc_debug.so.0"
HEAP_CHECK_TUNABLES = "glibc.malloc.check=3:glibc.malloc.perturb=165"


def heap_checked(env):
    """`env` with the heap checks added to what it preloads and tunes."""
    checked = dict(env)
    checked["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), HEAP_CHECK_LIBRARY]))
    checked["GLIBC_TUNABLES"] = ":".join(filter(None, [env.get("GLIBC_TUNABLES"), HEAP_CHECK_TUNABLES]))
    return checked


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1 or argv[:argv.index("--")] not in ([], ["--heap-check"]):
        print(__doc__, file=sys.stderr)
        return 2
    heap_check = argv[0] == "--heap-check"
    command = argv[argv.index("--") + 1:]
    # Orphans of the session's services come to this process, so that none escapes.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    session = Session()
    code = 1
    try:
        session.prepare()
        session.start_display()
        session.start_bus()
        session.start_accessibility()
        session.start_sound()
        session.start_keyring()
        code = subprocess.run(command, env=heap_checked(session.env) if heap_check else session.env).returncode
    except (SessionError, subprocess.SubprocessError, OSError) as error:
        print(f"session: {error}", file=sys.stderr)
        code = 1
    finally:
        if session.stop():
            code = 1
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
