#!/usr/bin/env python3
"""The Windows layer's console and keyboard in wine's console on a pseudo-terminal, as a table.

Each row starts grelmota_console_probe.exe under wine on a pseudo-terminal of the row's size,
types the row's keys when the probe has printed the marker they wait for, and compares the
probe's lines ("@..."). Wine's console turns the terminal's bytes into key events, so Ctrl+P
arrives as the character 16 and Ctrl+C as the console's control event. Wine's console reads
the keys from the terminal on standard input, so the watch of a console whose standard input is
redirected cannot be shown here; the Pause key, which a terminal does not send, the probe puts
into its console's input itself, as a keyboard makes it.
"""
from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time
from dataclasses import dataclass, field

WINE = os.environ.get("GRELMOTA_WINE", "wine64")
PROBE = os.environ["GRELMOTA_CONSOLE_PROBE"]
# More than the probe's own bound for the typed keys' arrival (kKeysArriveWithin).
TIMEOUT = 90


@dataclass
class Row:
    name: str
    step: str
    expected: list[str]
    columns: int = 80
    # (marker that the probe printed, bytes typed then)
    typed: list[tuple[str, bytes]] = field(default_factory=list)
    shown: bytes = b""  # bytes that the terminal must have shown


ROWS = [
    Row("console on 100 columns", "info", ["console=1 input=1 width=100 column=0"], columns=100),
    Row("console on 47 columns", "info", ["console=1 input=1 width=47 column=0"], columns=47),
    # A name from UTF-8 and a report from code page 437, in the terminal's character set; the
    # cursor stands behind their 18 characters.
    Row("names and reports shown", "show", ["", "column=18"],
        shown="Grüße Unzulässiger".encode()),
    Row("Ctrl+P taken, other keys left in order", "keys", ["ready", "requests=echo", "left=ab"],
        typed=[("ready", b"a\x10b")]),
    # The keys as a keyboard makes them, put into the console's input by the probe itself.
    Row("Pause key and Ctrl+P taken, other keys left", "inject",
        ["ready", "requests=pause,echo", "left=ab"]),
    Row("keys during a command are the interpreter's", "command",
        ["requests=", "left=a^Pb"]),
    Row("Ctrl+C is the break", "keys", ["ready", "requests=break", "left="],
        typed=[("ready", b"\x03")]),
    Row("key prompt: earlier keys emptied, one key taken", "prompt", ["ready", "waiting", "left=z"],
        typed=[("ready", b"q"), ("waiting", b"kz")]),
    # The pause ends at the next key pressed; keys typed before, and Shift, stay for the next
    # program.
    Row("pause: the next key ends it, earlier keys stay", "pause", ["ready", "waiting", "left=a"],
        typed=[("ready", b"a"), ("waiting", b"k")]),
    Row("key prompt: Ctrl+C is a key like any other", "prompt", ["ready", "waiting", "left="],
        typed=[("ready", b"q"), ("waiting", b"\x03")]),
]


def run_row(row: Row) -> str | None:
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(WINE, [WINE, PROBE, row.step], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, row.columns, 0, 0))
    shown = b""
    typed = list(row.typed)
    deadline = time.time() + TIMEOUT
    ended = False
    # The probe's end, not the terminal's, ends the row: a service that wine starts may keep
    # the terminal open.
    try:
        while True:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:  # the terminal has closed
                    data = b""
                shown += data
                ready = bool(data)
            while typed and f"@{typed[0][0]}\r".encode() in shown:
                time.sleep(0.2)
                os.write(fd, typed.pop(0)[1])
                # The next marker must come after these keys.
                shown = shown.replace(b"@", b"#")
            if ended and not ready:
                break
            if not ended and os.waitpid(pid, os.WNOHANG)[0] == pid:
                ended = True
            elif not ended and time.time() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return f"no end within {TIMEOUT} s; shown {shown!r}"
    finally:
        os.close(fd)
    text = shown.replace(b"#", b"@")
    lines = [line.decode(errors="replace") for line in re.findall(rb"@([^\r\x1b]*)\r", text)]
    if lines != row.expected:
        return f"expected {row.expected}, got {lines}"
    if row.shown and row.shown not in re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", text):
        return f"{row.shown!r} not shown in {text!r}"
    return None


def main() -> int:
    failures = 0
    for row in ROWS:
        start = time.time()
        problem = run_row(row)
        took = f" ({time.time() - start:.1f} s)"
        print(f"{'ok  ' if problem is None else 'FAIL'} {row.name}{took}" +
              (f": {problem}" if problem else ""))
        failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
