"""Shared pieces of the fault suites: the binaries, the report texts, a model of the comment
filter, fixtures that make and remove their own setup, and one checked run of grelmota.

Standard library only; run as root (mounts, loop devices, device nodes, other users).
"""

from __future__ import annotations

import array
import atexit
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("GRELMOTA_SOURCE_DIR", HERE.parent.parent))
RUN_TIMEOUT = 60  # seconds for one child process; only ever reached by a hang
BLOCK = 256 * 1024  # what the file layer reads and writes at once
SKIP_CODE = 77  # CTest reports an entry that exits so as skipped


class SetupError(Exception):
    """A setup step failed: the row fails, it is never skipped."""


class CheckFailed(Exception):
    pass


def fail(text: str) -> None:
    raise CheckFailed(text)


# ---- the binaries ---------------------------------------------------------------------------


def _required_path(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        raise SetupError(f"{variable} is not set (the suite runs from CTest)")
    return Path(value)


# The programs and the fault library, by variable, and where each copy goes. The twin keeps
# its name (the fault library acts in the program named grelmota) in a folder of its own, with
# a copy of the interpreter beside it.
PROGRAMS = {"GRELMOTA": "grelmota", "GRELMOTA_COMMAND": "grelmota-command",
            "GRELMOTA_TWIN": "twin/grelmota",
            "GRELMOTA_COMMAND_DYNAMIC": "grelmota-command-dynamic",
            "GRELMOTA_FAULT_LIB": "libgrelmota_fault_inject.so"}


def use_reachable_copies() -> None:
    """Points the variables in PROGRAMS at copies side by side in a folder of mode 0755 under
    the temporary folder, so that rows run as another user reach them whatever the modes of the
    build folder; the copies go when this process ends. Rows that run in child processes
    inherit the variables."""
    wait_for_interpreter()
    folder = Path(tempfile.mkdtemp(prefix="grelmota-faults-programs-"))
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    (folder / "twin").mkdir(mode=0o755)
    interpreter = _required_path("GRELMOTA_COMMAND").resolve()
    for variable, name in [*PROGRAMS.items(), ("", "twin/grelmota-command")]:
        source = _required_path(variable).resolve() if variable else interpreter
        if not source.is_file():
            raise SetupError(f"{source} is missing")
        shutil.copy2(source, folder / name)
        os.chmod(folder / name, 0o755)
        if variable:
            os.environ[variable] = str(folder / name)


def grelmota() -> Path:
    path = _required_path("GRELMOTA")
    if not os.access(path, os.X_OK):
        raise SetupError(f"{path} is not an executable")
    return path


def twin() -> Path:
    """grelmota's twin: the same objects linked dynamically, so that a preloaded library reaches
    its calls; the interpreter is beside it as it is beside grelmota."""
    path = _required_path("GRELMOTA_TWIN")
    if not os.access(path, os.X_OK):
        raise SetupError(f"{path} is not an executable")
    return path


def fault_library() -> Path:
    path = _required_path("GRELMOTA_FAULT_LIB")
    if not path.is_file():
        raise SetupError(f"{path} is missing")
    return path


def wait_for_interpreter(limit: float = 30.0) -> Path:
    """The interpreter that grelmota finds beside itself; it may still be being linked."""
    path = _required_path("GRELMOTA_COMMAND")
    deadline = time.monotonic() + limit
    while not os.access(path, os.X_OK):
        if time.monotonic() > deadline:
            raise SetupError(f"{path} did not appear")
        time.sleep(0.5)
    if path.parent.resolve() != grelmota().parent.resolve():
        raise SetupError(f"{path} is not beside {grelmota()}: grelmota would not find it")
    return path


def sanitized() -> bool:
    """Whether grelmota carries AddressSanitizer, whose shadow memory rules out --as limits."""
    if os.environ.get("GRELMOTA_SANITIZED", "").upper() in ("1", "ON", "TRUE", "YES"):
        return True
    return b"__asan_init" in grelmota().read_bytes()


# ---- the report texts ------------------------------------------------------------------------

TAIL = b" in Zeile Keine Zeilennummer in Modul GRELMOTA an Adresse "
LOCATION_FORM = re.compile(rb"[0-9A-F]{4}:[0-9A-F]{4}")

# Failure messages in code page 437 (0x84 a-umlaut, 0x81 u-umlaut).
ILLEGAL_CALL = b"Unzul\x84ssiger Funktionsaufruf"
NO_MEMORY = b"Speicherkapazit\x84t reicht nicht aus"
NO_TEXT_SPACE = b"Platz f\x81r Zeichenkette nicht ausreichend"
DEVICE_FAULT = b"Ger\x84tefehler"
FILE_NOT_FOUND = b"Datei nicht gefunden"
DEVICE_IO = b"Ger\x84te-E/A-Fehler"
DISK_FULL = b"Diskette/Festplatte voll"
TOO_MANY_FILES = b"Zu viele Dateien"
NO_DEVICE = b"Ger\x84t nicht verf\x81gbar"
NO_ACCESS = b"Zugriff nicht gestattet"
NOT_READY = b"Diskette nicht bereit"
MEDIUM = b"Datentr\x84gerfehler"
PATH_FILE = b"Pfad-/Datei-Zugriffsfehler"
NO_PATH = b"Pfad nicht gefunden"
MESSAGES = (ILLEGAL_CALL, NO_MEMORY, NO_TEXT_SPACE, DEVICE_FAULT, FILE_NOT_FOUND, DEVICE_IO,
            DISK_FULL, TOO_MANY_FILES, NO_DEVICE, NO_ACCESS, NOT_READY, MEDIUM, PATH_FILE, NO_PATH)

BANNER_START = b"\r\nGRELMOTA - Kommentar aus HTML Code entfernen.\r\n"
SUMMARY_END = b" Bytes.\r\nDiese wurden entfernt.\r\n"


def stop_locations() -> dict[str, bytes]:
    """The stop location of each place, read from the program's own table."""
    source = (SOURCE_DIR / "src" / "run_services.cpp").read_text()
    table = dict(re.findall(r'\{StopPlace::(\w+), "([0-9A-F]{4}:[0-9A-F]{4})"\}', source))
    if len(table) < 20:
        raise SetupError("could not read the table of stop locations in src/run_services.cpp")
    return {place: location.encode() for place, location in table.items()}


LOCATIONS: dict[str, bytes] = {}


def location(place: str) -> bytes:
    if not LOCATIONS:
        LOCATIONS.update(stop_locations())
    if place not in LOCATIONS:
        raise SetupError(f"no stop location for {place}")
    return LOCATIONS[place]


def report_line(message: bytes, place: str) -> bytes:
    return message + TAIL + location(place)


# ---- the comment filter, step by step --------------------------------------------------------


@dataclass
class Filtered:
    output: bytes
    comments: int
    removed: int
    after_step: array.array  # after_step[p - 1]: output length after step p


def reference_filter(data: bytes) -> Filtered:
    """Four slots, the depth, and one write per step from slot 4, exactly as the filter is
    defined; slow and plain."""
    out = bytearray()
    after = array.array("Q")
    s1 = s2 = s3 = s4 = -1
    depth = start = comments = removed = 0
    for p, byte in enumerate(data, 1):
        s4, s3, s2, s1 = s3, s2, s1, byte
        if depth > 0 and s3 == 0x2D and s2 == 0x2D and s1 == 0x3E:
            depth -= 1
            s1 = s2 = s3 = s4 = -1
            if depth == 0:
                comments += 1
                removed += p - start + 1
        if s4 == 0x3C and s3 == 0x21 and s2 == 0x2D and s1 == 0x2D:
            if depth == 0:
                start = p - 3
            depth += 1
        if depth == 0 and s4 >= 0:
            out.append(s4)
        after.append(len(out))
    if depth == 0:
        out.extend(s for s in (s3, s2, s1) if s >= 0)
    return Filtered(bytes(out), comments, removed, after)


def small_page() -> bytes:
    """A few KB of page with ordinary, nested, multi-line and unclosed-looking comments."""
    lines = [b"<html><head><title>Seite</title><!-- head note --></head>", b"<body>"]
    for i in range(60):
        lines.append(b"<p>Absatz %d mit Text &amp; mehr Text.</p>" % i)
        if i % 7 == 0:
            lines.append(b"<!-- Kommentar %d\r\n ueber zwei Zeilen -->" % i)
        if i % 13 == 0:
            lines.append(b"<!-- aussen <!-- innen --> noch aussen -->")
        if i % 11 == 0:
            lines.append(b"<!- kein Kommentar -> und -- auch nicht -->")
    lines.append(b"\x00\x1a\x80\xff</body></html>")
    return b"\r\n".join(lines) + b"\r\n"


def big_page(size: int = 1_100_000, seed: int = 20060515) -> bytes:
    """About `size` bytes of page: several read blocks and several whole write blocks of
    output, with comments that span block boundaries."""
    rng = random.Random(seed)
    words = [b"grelmota", b"Text", b"<b>fett</b>", b"&lt;", b"-", b"--", b"->", b"<!-",
             b"<a href=\"x\">", b"\r\n", b"\x00", b"\xe4\xf6\xfc", b">"]
    parts: list[bytes] = []
    total = 0
    while total < size:
        roll = rng.random()
        if roll < 0.05:
            body = bytes(rng.choice(b"abc -<!>\r\n") for _ in range(rng.randint(0, 600)))
            body = b"x" + body.replace(b"-->", b"- >").replace(b"<!--", b"<!- -") + b"x"
            piece = b"<!--" + body + b"-->"
        elif roll < 0.06:
            piece = b"<!-- a <!-- b --> c -->"
        else:
            piece = b" ".join(rng.choice(words) for _ in range(rng.randint(5, 40)))
        parts.append(piece)
        total += len(piece) + 2
    data = b"\r\n".join(parts)[:size]
    # A comment across the second block boundary, so that a read fault there splits it.
    cut = 2 * BLOCK - 10
    return data[:cut] + b"<!--across the boundary-->" + data[cut + 26:]


# ---- fixtures --------------------------------------------------------------------------------


def run_tool(*command: str, timeout: float = 30, **kwargs) -> subprocess.CompletedProcess:
    """A setup tool; its failure fails the row."""
    try:
        done = subprocess.run(command, capture_output=True, timeout=timeout, **kwargs)
    except FileNotFoundError as error:
        raise SetupError(f"setup tool missing: {command[0]}") from error
    except subprocess.TimeoutExpired as error:
        raise SetupError(f"setup step timed out: {' '.join(command)}") from error
    if done.returncode != 0:
        raise SetupError(f"{' '.join(command)}: {done.stderr.decode(errors='replace').strip()}")
    return done


NOBODY = 65534
AS_NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")

LOCK_HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX if sys.argv[2] == "write" else fcntl.LOCK_SH)
print("locked", flush=True)
sys.stdin.read()
"""

LEASE_HOLDER = """
import fcntl, os, signal, sys
signal.signal(signal.SIGIO, signal.SIG_IGN)  # the notice that another open waits for it
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, getattr(fcntl, "F_SETLEASE", 1024),
            fcntl.F_WRLCK if sys.argv[2] == "write" else fcntl.F_RDLCK)
print("leased", flush=True)
sys.stdin.read()
"""


class Fixture:
    """A scratch folder `dir` in which grelmota runs, and everything a row sets up around it.
    Every step registers its own undoing; `close` undoes them in reverse order."""

    def __init__(self) -> None:
        self.root = Path(tempfile.mkdtemp(prefix="grelmota-faults-"))
        os.chmod(self.root, 0o755)  # other users run in it too
        self.dir = self.root / "run"
        self.dir.mkdir()
        self.log = self.root / "fault.log"
        self._undo: list[Callable[[], None]] = []
        self._children: list[subprocess.Popen] = []
        self.initial: dict[str, bytes | None] = {}

    def close(self) -> None:
        problems = []
        for undo in reversed(self._undo):
            try:
                undo()
            except Exception as error:  # keep undoing the rest
                problems.append(str(error))
        for child in self._children:
            if child.poll() is None:
                child.kill()
                child.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)
        if problems:
            raise SetupError("clean-up: " + "; ".join(problems))

    def path(self, name: str) -> Path:
        return self.dir / name

    # files

    def write(self, name: str, data: bytes, mode: int | None = None) -> Path:
        path = self.path(name)
        path.write_bytes(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def populate(self, files: dict[str, bytes]) -> None:
        for name, data in files.items():
            self.write(name, data)

    def remember(self, *names: str) -> None:
        """Records what the named files hold now, for checks of "unchanged"."""
        for name in names:
            path = self.path(name)
            self.initial[name] = path.read_bytes() if path.is_file() else None

    # mounts, all inside the row's private mount namespace

    def mount(self, target: Path, *arguments: str) -> None:
        run_tool("mount", *arguments, str(target))
        self._undo.append(lambda: run_tool("umount", "-l", str(target)))

    def tmpfs(self, options: str, target: Path | None = None) -> None:
        self.mount(target or self.dir, "-t", "tmpfs", "-o", options, "tmpfs")

    def remount_read_only(self, target: Path | None = None) -> None:
        run_tool("mount", "-o", "remount,ro,bind", str(target or self.dir))

    def bind_read_only(self, target: Path) -> None:
        self.mount(target, "--bind", str(target))
        run_tool("mount", "-o", "remount,ro,bind", str(target))

    def ext4(self, megabytes: int = 16) -> None:
        """Makes `dir` an ext4 file system on a loop device, where chattr works everywhere."""
        image = self.root / "ext4.img"
        with open(image, "wb") as handle:
            handle.truncate(megabytes << 20)
        run_tool("mkfs.ext4", "-q", "-F", str(image))
        self.mount(self.dir, "-o", "loop", str(image))
        os.chmod(self.dir, 0o755)

    def immutable(self, name: str) -> None:
        path = self.path(name)
        run_tool("chattr", "+i", str(path))
        self._undo.append(lambda: run_tool("chattr", "-i", str(path)))

    # other processes

    def hold_lock(self, name: str, kind: str) -> None:
        """Another process holds a record lock (fcntl) on the file until the row ends."""
        self._hold(LOCK_HOLDER, name, kind, b"locked\n")

    def _hold(self, script: str, name: str, kind: str, ready: bytes) -> None:
        child = subprocess.Popen([sys.executable, "-c", script, str(self.path(name)), kind],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self._children.append(child)
        line = child.stdout.readline()
        if line != ready:
            raise SetupError(f"holder: {child.stderr.read().decode(errors='replace')}")
        self._undo.append(lambda: (child.stdin.close(), child.wait(timeout=10)))

    def hold_lease(self, name: str, kind: str) -> None:
        """Another process holds a lease (fcntl F_SETLEASE) on the file until the row ends: an
        open that conflicts with it would wait for the holder to give it up."""
        self._hold(LEASE_HOLDER, name, kind, b"leased\n")

    def run_as_program(self, name: str) -> None:
        """The file is a program that is running: Linux refuses to open it for writing."""
        path = self.path(name)
        shutil.copyfile("/bin/sleep", path)
        os.chmod(path, 0o755)
        child = subprocess.Popen([str(path), "120"], stdin=subprocess.DEVNULL)
        self._children.append(child)
        deadline = time.monotonic() + 10
        while True:
            try:
                if os.readlink(f"/proc/{child.pid}/exe") == str(path):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SetupError("the program did not start")
            time.sleep(0.01)

    def device_without_driver(self, name: str) -> None:
        """A character device node whose major number no driver has registered."""
        listed = Path("/proc/devices").read_text().split("Block devices:")[0]
        taken = {int(word) for word in re.findall(r"^\s*(\d+)\s", listed, re.M)}
        free = [major for major in (*range(60, 64), *range(120, 128), *range(240, 255))
                if major not in taken]
        if not free:
            raise SetupError("no unused character major number")
        os.mknod(self.path(name), stat.S_IFCHR | 0o666, os.makedev(free[0], 0))


# ---- one run ---------------------------------------------------------------------------------


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    returncode: int
    timed_out: bool
    hits: list[str] = field(default_factory=list)
    log: list[str] = field(default_factory=list)

    def describe(self) -> str:
        text = self.stdout[-400:].decode("latin-1").replace("\r", "\\r").replace("\n", "\\n\n  ")
        return (f"exit {self.returncode}{' (timed out)' if self.timed_out else ''}, "
                f"stderr {self.stderr[-300:]!r}, fault log {self.log}, stdout ends:\n  {text}")


def child_environment(extra: dict[str, str] | None = None) -> dict[str, str]:
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    for name in ("UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


def run_grelmota(fx: Fixture, args: tuple[str, ...] = ("page",), *, cwd: Path | None = None,
                 prefix: tuple[str, ...] = (), fault: str | None = None,
                 fault_program: str = "grelmota", env: dict[str, str] | None = None,
                 shell: str | None = None, timeout: float = RUN_TIMEOUT,
                 signals_at_hits: tuple[int, ...] = (), signal_to: str = "program") -> Run:
    """Runs grelmota with standard input and output redirected, in its own process group;
    `prefix` is a wrapper command (prlimit, setpriv), `shell` a sh -c script that execs
    "$0" "$@" = grelmota and its arguments. With `signals_at_hits`, the k-th of those signals
    goes to grelmota once it waits in the k-th call that met a fault of mode=block; with
    `signal_to` "interpreter" the call is the interpreter's, in grelmota's child, and the
    signal goes to it alone, with "group" to the whole process group, as a terminal's keys
    send it."""
    extra = dict(env or {})
    if fault is not None:
        fx.log.unlink(missing_ok=True)
        extra.update(LD_PRELOAD=str(fault_library()), GRELMOTA_FAULT=fault,
                     GRELMOTA_FAULT_PROGRAM=fault_program, GRELMOTA_FAULT_LOG=str(fx.log))
    # A preloaded library reaches only a dynamically linked program: the twin.
    command = [str(twin() if fault is not None else grelmota()), *args]
    if shell is not None:
        command = ["sh", "-c", shell, *command]
    command = [*prefix, *command]
    child = subprocess.Popen(command, cwd=cwd or fx.dir, env=child_environment(extra),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    timed_out = False
    _signal_at_hits(fx, child, signals_at_hits, signal_to)
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(child.pid, signal.SIGKILL)
        stdout, stderr = child.communicate()
    log = fx.log.read_text().splitlines() if fault is not None and fx.log.exists() else []
    run = Run(stdout, stderr, child.returncode, timed_out, [l for l in log if l.startswith("hit")],
              log)
    if fault is not None and "active" not in log:
        fail(f"the fault library did not take effect in {fault_program}: {run.describe()}")
    if any(line.startswith("bad") for line in log):
        fail(f"the fault library could not read its fault: {log}")
    return run


READ_SYSCALL = {"x86_64": 0, "aarch64": 63}.get(os.uname().machine)


def _waits_in_the_fault(pid: int) -> bool:
    """Whether the process sleeps in the read of a pipe by which the library blocks a call."""
    try:
        words = Path(f"/proc/{pid}/syscall").read_text().split()
        if len(words) < 2 or int(words[0]) != READ_SYSCALL:
            return False
        fd = int(words[1], 16)
        return fd > 2 and os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")
    except (OSError, ValueError):
        return False


def _hits(fx: Fixture) -> int:
    return sum(line.startswith("hit ") for line in fx.log.read_text().splitlines()) \
        if fx.log.exists() else 0


def _children(pid: int) -> list[int]:
    try:
        return [int(word) for word in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (OSError, ValueError):
        return []


def _waiting(child: subprocess.Popen, signal_to: str) -> int | None:
    """The process of the run that waits in a blocked call: grelmota, or for the interpreter
    grelmota's child."""
    candidates = [child.pid] if signal_to == "program" else _children(child.pid)
    return next((pid for pid in candidates if _waits_in_the_fault(pid)), None)


def _signal_at_hits(fx: Fixture, child: subprocess.Popen, numbers: tuple[int, ...],
                    signal_to: str) -> None:
    """Sends the k-th signal once the run waits in the k-th call that met its fault."""
    if READ_SYSCALL is None:
        raise SetupError(f"no read system call number known for {os.uname().machine}")
    for k, number in enumerate(numbers, 1):
        deadline = time.monotonic() + RUN_TIMEOUT
        # A signal before the call waits would be taken at the next look instead.
        while _hits(fx) < k or (waiting := _waiting(child, signal_to)) is None:
            if child.poll() is not None:
                if k == 1:
                    return  # ended without meeting the fault: the row's checks tell
                fail(f"the run ended after {k - 1} of the signals {numbers}")
            if time.monotonic() > deadline:
                raise SetupError(f"the run never waited in blocked call {k}")
            time.sleep(0.01)
        if signal_to == "group":
            os.killpg(child.pid, number)
        else:
            os.kill(waiting, number)


# ---- checks ----------------------------------------------------------------------------------


def check_clean_end(run: Run) -> None:
    """Every end of a run: exit status 0, nothing on standard error, no hang, no signal."""
    if run.timed_out:
        fail("the run hung: " + run.describe())
    if run.returncode != 0:
        fail("exit status is not 0: " + run.describe())
    if run.stderr:
        fail("something went to standard error: " + run.describe())


def last_line(stdout: bytes) -> bytes:
    if not stdout.endswith(b"\r\n"):
        fail(f"standard output does not end with a line end: {stdout[-200:]!r}")
    return stdout[:-2].rsplit(b"\r\n", 1)[-1]


def parse_report(line: bytes) -> tuple[bytes, bytes] | None:
    """(message, location) of a report line, or None when the line is none."""
    if TAIL not in line:
        return None
    message, _, where = line.rpartition(TAIL)
    if not LOCATION_FORM.fullmatch(where):
        return None
    return message, where


def ending(run: Run) -> tuple[str, bytes, bytes]:
    """How a cleanly ended run ended: ("normal", b"", b""), ("report", message, location) or
    ("stop", b"STOP", location)."""
    check_clean_end(run)
    if run.stdout.endswith(SUMMARY_END):
        return "normal", b"", b""
    parsed = parse_report(last_line(run.stdout))
    if parsed is None:
        fail("the run ended with neither a summary nor a report line: " + run.describe())
    message, where = parsed
    if message == b"STOP":
        return "stop", message, where
    if message not in MESSAGES:
        fail(f"unknown message {message!r}: " + run.describe())
    if where not in set(LOCATIONS.values()) | set(stop_locations().values()):
        fail(f"stop location {where!r} is in no place of the table: " + run.describe())
    return "report", message, where


def check_summary(run: Run, result: Filtered) -> None:
    """The dots and the summary of a normal end, with the line ends that the fit rule puts
    among them left out; the banner's last line ends in ")", so the dots count exactly."""
    wanted = (b"." * result.comments + b"Es gab %d Kommentar(e) mit %d Bytes.Diese wurden "
              b"entfernt." % (result.comments, result.removed))
    text = run.stdout.replace(b"\r\n", b"")
    if not text.endswith(wanted) or text[-len(wanted) - 1:-len(wanted)] == b".":
        fail(f"the dots and summary are not {wanted!r}: " + run.describe())
