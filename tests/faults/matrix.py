#!/usr/bin/env python3
"""The fault matrix: grelmota run against conditions that the system itself produces (full and
read-only file systems, too few inodes or handles, other users, locks, removed folders, device
nodes, memory limits, a broken interpreter entry) and against faults that an LD_PRELOAD library
injects where no setup gives the condition (medium errors, write faults, short writes).

Every row is one fixture, one run and its checks: exit status 0, nothing on standard error,
the last line of standard output (the report line, the stop line or the summary), and what
grelmota.out, the work file, the companion file and the input hold afterwards.

    matrix.py [--group system|injected] [--jobs N] [ROW ...]   runs rows, each in a child
    matrix.py --row NAME                                        one row, in this process

Each row runs in its own private mount namespace (unshare -m), so that nothing it mounts is
seen outside it, and undoes its own setup.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import signal
import socket
import subprocess
import sys
from dataclasses import dataclass, field
from functools import lru_cache
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    AS_NOBODY, BANNER_START, BLOCK, DEVICE_FAULT, DEVICE_IO, DISK_FULL, FILE_NOT_FOUND,
    ILLEGAL_CALL, MEDIUM, NO_ACCESS, NO_DEVICE, NO_MEMORY, NO_PATH, NOT_READY, PATH_FILE,
    SKIP_CODE, TOO_MANY_FILES, CheckFailed, Fixture, Run, SetupError, big_page,
    check_clean_end, check_summary, ending, fail, reference_filter, report_line, run_grelmota,
    sanitized, small_page, use_reachable_copies, wait_for_interpreter)

WORK, OUT, COMPANION, INPUT = "grelmota.inp", "grelmota.out", "grelmota.DBM", "page.htm"
OLD_OUTPUT = b"output of an earlier run\r\n" * 80
STALE = b"<p>left by an earlier run</p><!-- stale note -->\r\n" * 40
MISSING_LINE = b"Datei PAGE.htm existiert nicht.\r\n"
BREAK_TEXT = b"*Unterbrochen*"


@lru_cache(maxsize=None)
def page(kind: str) -> bytes:
    return {"small": small_page(), "big": big_page(), "64k": big_page(64 * 1024, 7),
            "600k": big_page(600 * 1024, 8), "empty": b""}[kind]


@lru_cache(maxsize=None)
def filtered(data: bytes):
    return reference_filter(data)


# ---- what a row expects --------------------------------------------------------------------


@dataclass(frozen=True)
class Report:
    """The run ends with the report line of `message` at the stop location of `place`;
    `after` must stand right before it (with the report's own leading line end)."""
    message: bytes
    place: str
    after: bytes = b""


@dataclass(frozen=True)
class Stop:
    place: str
    after: bytes = b""


@dataclass(frozen=True)
class Break:
    """The run ends as a keyboard break: "*Unterbrochen*" ends standard output."""


@dataclass(frozen=True)
class Normal:
    """The summary, with the dots and counts of the filtered work file."""


# States of a file afterwards.
ABSENT, UNCHANGED, WHOLE, EMPTY = "absent", "unchanged", "whole", "empty"


@dataclass(frozen=True)
class Prefix:
    """A prefix of the whole output: `length` bytes, or the output after step `after_step`
    of the filter, or (neither given) any prefix that is neither empty nor whole."""
    length: int | None = None
    after_step: int | None = None


@dataclass
class Row:
    name: str
    setup: Callable[[Fixture], None]
    expect: Report | Stop | Break | Normal
    out: object
    work: object
    companion: object = None  # None: not looked at
    group: str = "system"
    run: dict = field(default_factory=dict)  # arguments of run_grelmota
    fixture_page: str = "small"
    filtered_file: str = INPUT  # whose content a whole output is the filtered form of
    extra: Callable[[Fixture, Run], None] | None = None
    custom: Callable[[Fixture], None] | None = None  # a row that makes its own runs
    plain_only: str | None = None  # why the row cannot run in a sanitizer build
    xfail: str | None = None  # the program bug the row shows


# ---- setups ----------------------------------------------------------------------------------


def files(fx: Fixture, kind: str | None = None, *, old_output: bool = True,
          **more: bytes) -> None:
    """The input (the row's page), an output of an earlier run, and `more` files by name."""
    fx.write(INPUT, page(kind or fx.kind))
    if old_output:
        fx.write(OUT, OLD_OUTPUT)
    for name, data in more.items():
        fx.write(name, data)


def defaults(fx: Fixture) -> None:
    files(fx)


def missing_input(fx: Fixture) -> None:
    fx.write(OUT, OLD_OUTPUT)


def with_files(kind: str | None = None, *, old_output: bool = True, **more: bytes):
    return lambda fx: files(fx, kind, old_output=old_output, **more)


def tmpfs_sized(kind: str, output_share: float):
    """A tmpfs that holds the input and its copy and `output_share` of the output."""
    def setup(fx: Fixture) -> None:
        pages = lambda n: -(-n // 4096)  # noqa: E731
        data = page(kind)
        room = pages(len(data)) * 2 + int(pages(len(filtered(data).output)) * output_share)
        fx.tmpfs(f"size={room * 4}k,mode=755")
        files(fx, kind, old_output=False)
    return setup


def tmpfs_inodes(count: int):
    """A tmpfs with `count` inodes: its root folder takes one, every file one more."""
    def setup(fx: Fixture) -> None:
        fx.tmpfs(f"size=1m,nr_inodes={count},mode=755")
        files(fx, old_output=False)
    return setup


def read_only_folder(stale_work_file: bool):
    def setup(fx: Fixture) -> None:
        fx.tmpfs("size=1m,mode=755")
        files(fx, old_output=not stale_work_file, **({WORK: STALE} if stale_work_file else {}))
        fx.remount_read_only()
    return setup


def bind_read_only(name: str, **more: bytes):
    def setup(fx: Fixture) -> None:
        files(fx, **more)
        fx.bind_read_only(fx.path(name))
    return setup


def as_nobody(folder_mode: int, modes: dict[str, int] | None = None, **more: bytes):
    """Files owned by root in a folder of `folder_mode`; the run drops to user nobody."""
    def setup(fx: Fixture) -> None:
        files(fx, old_output=OUT in (modes or {}), **more)
        for name, mode in (modes or {}).items():
            os.chmod(fx.path(name), mode)
        os.chmod(fx.dir, folder_mode)
    return setup


def on_ext4_immutable(name: str, **more: bytes):
    def setup(fx: Fixture) -> None:
        fx.ext4()
        files(fx, **more)
        fx.immutable(name)
    return setup


def folder_named(name: str):
    def setup(fx: Fixture) -> None:
        files(fx, old_output=name != OUT)
        fx.path(name).mkdir()
        (fx.path(name) / "inside").write_bytes(b"x")
    return setup


def symlink(name: str, target: str):
    def setup(fx: Fixture) -> None:
        files(fx, old_output=name != OUT)
        os.symlink(target, fx.path(name))
    return setup


def no_handles_for_output(fx: Fixture) -> None:
    # A work file that an interpreter doing nothing (/bin/true, exit status 0) leaves as if
    # copied: with five handles the reservation of the folder and the work file take the two
    # beside the standard ones, and none is left for the output.
    files(fx, **{WORK: STALE})


def locked(name: str, kind: str, **more: bytes):
    def setup(fx: Fixture) -> None:
        files(fx, **more)
        fx.hold_lock(name, kind)
    return setup


def locked_work_file(kind: str):
    """A stale work file of root's in a sticky folder: the start removal and the copy, run as
    nobody, cannot replace it, and another process holds a lock on it."""
    def setup(fx: Fixture) -> None:
        files(fx, old_output=False, **{WORK: STALE})
        os.chmod(fx.path(WORK), 0o666)
        os.chmod(fx.dir, 0o1777)
        fx.hold_lock(WORK, kind)
    return setup


def leased(name: str, kind: str, **more: bytes):
    def setup(fx: Fixture) -> None:
        files(fx, **more)
        fx.hold_lease(name, kind)
    return setup


def fifo(name: str, reader: bool = False):
    """A FIFO under a fixed name; with `reader`, a process holds it open for reading."""
    def setup(fx: Fixture) -> None:
        files(fx, old_output=name != OUT)
        os.mkfifo(fx.path(name))
        if reader:
            fd = os.open(fx.path(name), os.O_RDONLY | os.O_NONBLOCK)
            fx._undo.append(lambda: os.close(fd))
    return setup


def socket_named(name: str):
    def setup(fx: Fixture) -> None:
        files(fx, old_output=name != OUT)
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listening.bind(str(fx.path(name)))
        listening.listen()
        fx._undo.append(listening.close)
    return setup


def size_limit_lifted_for_the_interpreter(fx: Fixture) -> None:
    """The input, and an interpreter that lifts the soft file-size limit for its copy, so
    that only the program's own writes meet it; it notes the signals it was started with
    ignored."""
    files(fx)
    script = fx.root / "interpreter"
    script.write_text(f"""#!/bin/sh
grep '^SigIgn:' /proc/$$/status > "{fx.root}/ignored"
ulimit -f unlimited
exec "{os.environ["GRELMOTA_COMMAND"]}" "$@"
""")
    os.chmod(script, 0o755)


def running_program_as_output(fx: Fixture) -> None:
    files(fx, old_output=False)
    fx.run_as_program(OUT)


def removed_folder(fx: Fixture) -> None:
    files(fx, old_output=False)
    fx.path("gone").mkdir()


def device_node(name: str):
    def setup(fx: Fixture) -> None:
        files(fx, old_output=name != OUT)
        fx.device_without_driver(name)
    return setup


def comspec(kind: str):
    def setup(fx: Fixture) -> None:
        files(fx, **{WORK: STALE})
        target = fx.root / "interpreter"
        if kind == "folder":
            target.mkdir()
        else:
            target.write_bytes(b"not a program\n")
            os.chmod(target, 0o644 if kind == "not-executable" else 0o755)
    return setup


COMSPEC = lambda fx: str(fx.root / "interpreter")  # noqa: E731
# The filter runs on the work file that the row made: the interpreter does nothing.
NO_INTERPRETER = lambda fx: "/bin/true"  # noqa: E731


# ---- extra checks ----------------------------------------------------------------------------


def file_system_full(fx: Fixture, run: Run) -> None:
    status = os.statvfs(fx.dir)
    if status.f_bavail != 0:
        fail(f"the file system still has {status.f_bavail} blocks free: the output does not "
             "hold all that the system accepted")


def no_copy_left(fx: Fixture, run: Run) -> None:
    left = [p.name for p in fx.dir.iterdir() if p.name.startswith(".grelmota-copy")]
    if left:
        fail(f"the interpreter left its temporary copy: {left}")


def interpreter_started_with_default_dispositions(fx: Fixture, run: Run) -> None:
    """SIGXFSZ and SIGPIPE, which the program ignores, reach the interpreter as they reached
    the program: in their default disposition."""
    lines = (fx.root / "ignored").read_text().split()
    ignored = int(lines[-1], 16)
    for number in (signal.SIGXFSZ, signal.SIGPIPE):
        if ignored & 1 << (number - 1):
            fail(f"the interpreter was started with {number.name} ignored")


def still_a_link_to(target: str):
    def check(fx: Fixture, run: Run) -> None:
        if os.readlink(fx.path(OUT)) != target:
            fail("the link was replaced")
    return check


# ---- memory limits ---------------------------------------------------------------------------

def memory_scan(fx: Fixture) -> list[tuple[int, Run]]:
    """Runs grelmota under address-space limits from the smallest at which the program is
    loaded at all (below it the loader or the C library's start gives up before any code of
    the program runs)
    up to one at which the run ends normally, in steps of 16 KiB."""
    files(fx)

    def attempt(limit: int) -> Run:
        for name in (WORK, OUT, COMPANION):
            fx.path(name).unlink(missing_ok=True)
        return run_grelmota(fx, prefix=("prlimit", f"--as={limit}"))

    def loaded(run: Run) -> bool:
        # The program itself always exits 0. Nothing printed and 127 is the dynamic loader
        # giving up; nothing printed and SIGSEGV is the C library's own start-up in a static
        # program failing to get memory, before any code of the program runs.
        return not (run.returncode in (127, -signal.SIGSEGV) and not run.stdout)

    limit = 1 << 20
    while not loaded(attempt(limit)):
        limit += 256 << 10
        if limit > 256 << 20:
            raise SetupError("grelmota does not start under any address-space limit")
    limit -= 256 << 10
    runs = []
    for _ in range(400):
        run = attempt(limit)
        if runs or loaded(run):
            runs.append((limit, run))
        if run.stdout.endswith(b"Diese wurden entfernt.\r\n"):
            return runs
        limit += 16 << 10
    raise SetupError("no address-space limit let the run end normally")


def memory_report(fx: Fixture) -> None:
    runs = memory_scan(fx)
    reports = []
    for limit, run in runs:
        if run.stdout.rstrip(b"\r\n").rsplit(b"\r\n", 1)[-1].startswith(NO_MEMORY):
            ending(run)
            reports.append(limit)
    if not reports:
        fail("no limit gave the report of too little memory")


def memory_never_crashes(fx: Fixture) -> None:
    for limit, run in memory_scan(fx):
        try:
            ending(run)
        except CheckFailed as error:
            fail(f"with --as={limit}: {error}")


# ---- the rows --------------------------------------------------------------------------------

FOUR_HANDLES = ("the sanitizer runtime checks each new dynamic type through a pipe of its own, "
                "which five handles leave no room for: it reports a false type error; the "
                "injected EMFILE and ENFILE rows cover the condition in the sanitizer build")
PLAIN_ONLY = ("prlimit --as cannot limit a sanitizer build: its shadow memory alone reserves "
              "terabytes of address space")


def rows() -> list[Row]:
    r = []
    add = r.append
    S = "system"
    I = "injected"  # noqa: E741

    # Full disks: the output keeps exactly what the file system took.
    add(Row("disk full at the closing write", tmpfs_sized("64k", 0.5),
            Report(DISK_FULL, "filterOutputClose"), Prefix(), WHOLE, ABSENT,
            fixture_page="64k", extra=file_system_full))
    add(Row("disk full at a whole-block write", tmpfs_sized("600k", 0.3),
            Report(DISK_FULL, "filterAppend"), Prefix(), WHOLE, ABSENT,
            fixture_page="600k", extra=file_system_full))
    add(Row("output is a link to /dev/full", symlink(OUT, "/dev/full"),
            Report(DISK_FULL, "filterOutputClose"), UNCHANGED, WHOLE, ABSENT,
            extra=still_a_link_to("/dev/full")))
    # A file-size limit is a full disk for the file that meets it; the interpreter lifts its
    # soft limit, so that only the program's writes meet it.
    add(Row("file-size limit at the closing write", size_limit_lifted_for_the_interpreter,
            Report(DISK_FULL, "filterOutputClose"), Prefix(length=1000), WHOLE, ABSENT,
            run=dict(prefix=("prlimit", "--fsize=1000:unlimited"), env=COMSPEC)))
    add(Row("file-size limit at a whole-block write", size_limit_lifted_for_the_interpreter,
            Report(DISK_FULL, "filterAppend"), Prefix(length=300_000), WHOLE, ABSENT,
            run=dict(prefix=("prlimit", "--fsize=300000:unlimited"), env=COMSPEC),
            fixture_page="big", extra=interpreter_started_with_default_dispositions))
    # Too few inodes: the interpreter's temporary copy, the work file, the output and the
    # companion file each need one; the root folder of the tmpfs takes the first.
    add(Row("no inode for the copy or the work file", tmpfs_inodes(2),
            Report(TOO_MANY_FILES, "stagingWorkFileCreate"), ABSENT, ABSENT, ABSENT,
            extra=no_copy_left))
    add(Row("no inode for the output", tmpfs_inodes(3),
            Report(TOO_MANY_FILES, "filterOutputOpen"), ABSENT, WHOLE, ABSENT))
    add(Row("no inode for the companion file", tmpfs_inodes(4),
            Report(TOO_MANY_FILES, "companionCreate"), WHOLE, WHOLE, ABSENT))
    # Read-only mounts: write-protected.
    add(Row("read-only current folder, no work file", read_only_folder(False),
            Report(NO_ACCESS, "stagingWorkFileCreate"), UNCHANGED, ABSENT, ABSENT))
    add(Row("read-only current folder, stale work file is not filtered", read_only_folder(True),
            Stop("missingInputStop", MISSING_LINE + b"\r\n"), ABSENT, UNCHANGED, ABSENT))
    add(Row("output on a read-only bind mount", bind_read_only(OUT),
            Report(NO_ACCESS, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("companion file on a read-only bind mount opens for reading",
            bind_read_only(COMPANION, **{COMPANION: b"kept"}), Normal(), WHOLE, WHOLE, UNCHANGED))
    # Access denied to user nobody.
    add(Row("read-only output of another user", as_nobody(0o777, {OUT: 0o444}),
            Report(PATH_FILE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT,
            run=dict(prefix=AS_NOBODY)))
    add(Row("folder not writable: no work file can be made", as_nobody(0o555),
            Report(PATH_FILE, "stagingWorkFileCreate"), ABSENT, ABSENT, ABSENT,
            run=dict(prefix=AS_NOBODY)))
    add(Row("stale work file that no access opens", as_nobody(0o555, {WORK: 0}, **{WORK: STALE}),
            Report(PATH_FILE, "stagingWorkFileOpen"), ABSENT, UNCHANGED, ABSENT,
            run=dict(prefix=AS_NOBODY)))
    add(Row("companion file that no access opens",
            as_nobody(0o777, {COMPANION: 0}, **{COMPANION: b"kept"}),
            Report(PATH_FILE, "companionOpen"), WHOLE, WHOLE, UNCHANGED,
            run=dict(prefix=AS_NOBODY)))
    add(Row("stale read-only work file in a sticky folder is not filtered",
            as_nobody(0o1777, {WORK: 0o444}, **{WORK: STALE}),
            Stop("missingInputStop", MISSING_LINE + b"\r\n"), ABSENT, UNCHANGED, ABSENT,
            run=dict(prefix=AS_NOBODY)))
    add(Row("unreadable input is reported missing",
            as_nobody(0o777, {INPUT: 0, OUT: 0o666}), Stop("missingInputStop", MISSING_LINE + b"\r\n"),
            UNCHANGED, ABSENT, ABSENT, run=dict(prefix=AS_NOBODY)))
    # Immutable files (ext4 on a loop device).
    add(Row("immutable output", on_ext4_immutable(OUT),
            Report(PATH_FILE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("immutable stale work file is not filtered", on_ext4_immutable(WORK, **{WORK: STALE}),
            Stop("missingInputStop", MISSING_LINE + b"\r\n"), UNCHANGED, UNCHANGED, ABSENT))
    add(Row("immutable empty work file cannot be deleted", on_ext4_immutable(WORK, **{WORK: b""}),
            Report(PATH_FILE, "stagingWorkFileDelete", MISSING_LINE), UNCHANGED, UNCHANGED, ABSENT))
    # Names taken by other kinds of files.
    add(Row("folder named grelmota.out", folder_named(OUT),
            Report(PATH_FILE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("folder named grelmota.inp", folder_named(WORK),
            Report(PATH_FILE, "stagingWorkFileOpen"), UNCHANGED, UNCHANGED, ABSENT))
    add(Row("folder named grelmota.DBM", folder_named(COMPANION),
            Report(PATH_FILE, "companionOpen"), WHOLE, WHOLE, UNCHANGED))
    add(Row("output is a link to itself", symlink(OUT, OUT),
            Report(PATH_FILE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("output is a link into a missing folder", symlink(OUT, "missing/out"),
            Report(NO_PATH, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("companion file is a link into a missing folder", symlink(COMPANION, "missing/dbm"),
            Report(NO_PATH, "companionCreate"), WHOLE, WHOLE, UNCHANGED))
    add(Row("device node without a driver as output", device_node(OUT),
            Report(NO_DEVICE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("device node without a driver as companion file", device_node(COMPANION),
            Report(NO_DEVICE, "companionOpen"), WHOLE, WHOLE, UNCHANGED))
    # FIFOs and sockets are refused at once, never waited for; a device that takes writes is
    # a file like any other.
    add(Row("FIFO without a reader as output", fifo(OUT),
            Report(PATH_FILE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("FIFO with a reader as output", fifo(OUT, reader=True),
            Report(PATH_FILE, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("FIFO as work file", fifo(WORK), Report(PATH_FILE, "stagingWorkFileOpen"),
            UNCHANGED, UNCHANGED, ABSENT, run=dict(env=NO_INTERPRETER)))
    add(Row("FIFO as companion file", fifo(COMPANION), Report(PATH_FILE, "companionOpen"),
            WHOLE, WHOLE, UNCHANGED))
    add(Row("socket as output", socket_named(OUT), Report(PATH_FILE, "filterOutputOpen"),
            UNCHANGED, WHOLE, ABSENT))
    add(Row("socket as companion file", socket_named(COMPANION),
            Report(PATH_FILE, "companionOpen"), WHOLE, WHOLE, UNCHANGED))
    add(Row("output is a link to /dev/null: the run ends normally", symlink(OUT, "/dev/null"),
            Normal(), UNCHANGED, WHOLE, EMPTY, extra=still_a_link_to("/dev/null")))
    # One file under two names: the output is never the file the run reads.
    add(Row("output is a link to the work file", symlink(OUT, WORK),
            Report(NO_ACCESS, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT,
            extra=still_a_link_to(WORK)))
    # Handles, locks and programs of other processes.
    add(Row("five handles: none left for the output", no_handles_for_output,
            Report(TOO_MANY_FILES, "filterOutputOpen"), UNCHANGED, UNCHANGED, ABSENT,
            run=dict(prefix=("prlimit", "--nofile=5:5"), env=lambda fx: "/bin/true"),
            plain_only=FOUR_HANDLES))
    add(Row("write lock on the output", locked(OUT, "write"),
            Report(NO_ACCESS, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("read lock on the output", locked(OUT, "read"),
            Report(NO_ACCESS, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("write lock on the work file", locked_work_file("write"),
            Report(NO_ACCESS, "stagingWorkFileOpen"), ABSENT, UNCHANGED, ABSENT,
            run=dict(prefix=AS_NOBODY)))
    add(Row("read lock on the work file: read-only access is granted", locked_work_file("read"),
            Stop("missingInputStop", MISSING_LINE + b"\r\n"), ABSENT, UNCHANGED, ABSENT,
            run=dict(prefix=AS_NOBODY)))
    add(Row("write lock on the companion file", locked(COMPANION, "write", **{COMPANION: b"kept"}),
            Report(NO_ACCESS, "companionOpen"), WHOLE, WHOLE, UNCHANGED))
    add(Row("output is a running program", running_program_as_output,
            Report(NO_ACCESS, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    # A lease would hold the open until its holder gives it up (45 s by default).
    add(Row("lease of another process on the output", leased(OUT, "write"),
            Report(NO_ACCESS, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT))
    add(Row("read lease on the companion file: read-only access is granted",
            leased(COMPANION, "read", **{COMPANION: b"kept"}), Normal(), WHOLE, WHOLE,
            UNCHANGED))
    # Drives that are not there.
    add(Row("current folder removed before the start", removed_folder,
            Report(NO_DEVICE, "stagingWorkFileOpen"), ABSENT, ABSENT, ABSENT,
            run=dict(shell='cd gone && rmdir ../gone && exec "$0" "$@"')))
    # The interpreter.
    add(Row("COMSPEC names a file that is not executable", comspec("not-executable"),
            Report(ILLEGAL_CALL, "interpreterStart"), UNCHANGED, UNCHANGED, ABSENT,
            run=dict(env=COMSPEC)))
    add(Row("COMSPEC names a folder", comspec("folder"),
            Report(ILLEGAL_CALL, "interpreterStart"), UNCHANGED, UNCHANGED, ABSENT,
            run=dict(env=COMSPEC)))
    add(Row("COMSPEC names a script without an interpreter line", comspec("executable"),
            Report(ILLEGAL_CALL, "interpreterStart"), UNCHANGED, UNCHANGED, ABSENT,
            run=dict(env=COMSPEC)))
    add(Row("name too long for the copy command", with_files(**{WORK: STALE}),
            Report(ILLEGAL_CALL, "commandTooLong"), UNCHANGED, ABSENT, ABSENT,
            run=dict(args=("n" * 98,))))
    # Memory.
    add(Row("memory limit: a buffer allocation reports too little memory", defaults,
            Normal(), None, None, custom=memory_report, plain_only=PLAIN_ONLY))
    add(Row("memory limit: every limit ends with a report", defaults, Normal(), None, None,
            custom=memory_never_crashes, plain_only=PLAIN_ONLY))
    # A small stack: the interpreter's start needs no room on it (the child is a fork, with
    # the program's stack as it is).
    add(Row("stack limit of 64 KiB: a whole run", defaults, Normal(), WHOLE, WHOLE,
            run=dict(prefix=("prlimit", "--stack=65536"))))

    # ---- injected faults ----
    def fault(text: str, program: str = "grelmota") -> dict:
        return dict(fault=text, fault_program=program)

    add(Row("not ready at the work file", defaults, Report(NOT_READY, "stagingWorkFileOpen"),
            UNCHANGED, WHOLE, ABSENT, I, fault("op=open,file=grelmota.inp,errno=ENOMEDIUM")))
    add(Row("medium unreadable at the first read", defaults, Report(MEDIUM, "filterRead"),
            EMPTY, WHOLE, ABSENT, I, fault("op=read,file=grelmota.inp,errno=EMEDIUMTYPE")))
    add(Row("hardware error at the second read keeps the first block's output", defaults,
            Report(DEVICE_IO, "filterRead"), Prefix(after_step=BLOCK), WHOLE, ABSENT, I,
            fault("op=read,file=grelmota.inp,nth=2,errno=EIO"), fixture_page="big"))
    add(Row("hardware error at the third read: the comment across the block end is withheld",
            defaults, Report(DEVICE_IO, "filterRead"), Prefix(after_step=2 * BLOCK), WHOLE, ABSENT,
            I, fault("op=read,file=grelmota.inp,nth=3,errno=EIO"), fixture_page="big"))
    add(Row("hardware error opening the companion file", defaults,
            Report(DEVICE_IO, "companionOpen"), WHOLE, WHOLE, ABSENT, I,
            fault("op=open,file=grelmota.DBM,errno=EIO")))
    add(Row("write fault at the second block", defaults, Report(DEVICE_FAULT, "filterAppend"),
            Prefix(length=BLOCK), WHOLE, ABSENT, I,
            fault("op=write,file=grelmota.out,nth=2,errno=EIO"), fixture_page="big"))
    add(Row("write fault at the closing write", defaults, Report(DEVICE_FAULT, "filterOutputClose"),
            EMPTY, WHOLE, ABSENT, I, fault("op=write,file=grelmota.out,errno=EIO")))
    add(Row("quota exceeded at the third block", defaults, Report(DISK_FULL, "filterAppend"),
            Prefix(length=2 * BLOCK), WHOLE, ABSENT, I,
            fault("op=write,file=grelmota.out,nth=3,errno=EDQUOT"), fixture_page="big"))
    add(Row("short write, then a full disk: the accepted bytes stay", defaults,
            Report(DISK_FULL, "filterOutputClose"), Prefix(length=1000), WHOLE, ABSENT, I,
            fault("op=write,file=grelmota.out,mode=short,keep=1000;"
                  "op=write,file=grelmota.out,nth=2,mode=from,errno=ENOSPC")))
    add(Row("a write that stores nothing", defaults, Report(DISK_FULL, "filterOutputClose"),
            EMPTY, WHOLE, ABSENT, I, fault("op=write,file=grelmota.out,mode=short,keep=0")))
    add(Row("short write, then room again: the rest is written", defaults, Normal(), WHOLE,
            WHOLE, EMPTY, I, fault("op=write,file=grelmota.out,mode=short,keep=1000"),
            fixture_page="big"))
    add(Row("short reads", defaults, Normal(), WHOLE, WHOLE, EMPTY, I,
            fault("op=read,file=grelmota.inp,mode=short,keep=777;"
                  "op=read,file=grelmota.inp,nth=3,mode=short,keep=1"), fixture_page="big"))
    add(Row("interrupted read and write are retried", defaults, Normal(), WHOLE, WHOLE, EMPTY, I,
            fault("op=read,file=grelmota.inp,nth=2,errno=EINTR;"
                  "op=write,file=grelmota.out,nth=2,errno=EINTR"), fixture_page="big"))
    add(Row("no free handle system-wide for the output", defaults,
            Report(TOO_MANY_FILES, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=open,file=grelmota.out,errno=ENFILE")))
    add(Row("no free handle for the work file", defaults, Report(PATH_FILE, "stagingWorkFileOpen"),
            UNCHANGED, WHOLE, ABSENT, I, fault("op=open,file=grelmota.inp,errno=EMFILE")))
    add(Row("no free handle for the companion file", defaults, Report(PATH_FILE, "companionOpen"),
            WHOLE, WHOLE, ABSENT, I, fault("op=open,file=grelmota.DBM,errno=EMFILE")))
    add(Row("no directory entry for the output", defaults,
            Report(TOO_MANY_FILES, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=open,file=grelmota.out,errno=ENOSPC")))
    add(Row("path not found at the work file", defaults, Report(NO_PATH, "stagingWorkFileOpen"),
            UNCHANGED, WHOLE, ABSENT, I, fault("op=open,file=grelmota.inp,errno=ENOTDIR")))
    add(Row("drive absent at the work file", defaults, Report(NO_DEVICE, "filterWorkFileOpen"),
            UNCHANGED, WHOLE, ABSENT, I, fault("op=open,file=grelmota.inp,nth=2,errno=ENODEV")))
    add(Row("too little memory at the output open", defaults,
            Report(NO_MEMORY, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=open,file=grelmota.out,errno=ENOMEM")))
    add(Row("write-protected companion file", defaults, Report(NO_ACCESS, "companionOpen"),
            WHOLE, WHOLE, ABSENT, I, fault("op=open,file=grelmota.DBM,mode=from,errno=EROFS")))
    add(Row("sharing violation at every access to the work file", defaults,
            Report(NO_ACCESS, "stagingWorkFileOpen"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=open,file=grelmota.inp,mode=from,errno=ETXTBSY")))
    add(Row("one refused access falls back to the next", defaults, Normal(), WHOLE, WHOLE, EMPTY,
            I, fault("op=open,file=grelmota.inp,errno=EACCES")))
    add(Row("an unknown error is access denied", defaults, Report(PATH_FILE, "filterOutputOpen"),
            UNCHANGED, WHOLE, ABSENT, I, fault("op=open,file=grelmota.out,errno=EOVERFLOW")))
    add(Row("the deletion of the empty work file finds no file", with_files("empty"),
            Report(FILE_NOT_FOUND, "stagingWorkFileDelete", MISSING_LINE), UNCHANGED, EMPTY,
            ABSENT, I, fault("op=unlink,file=grelmota.inp,errno=ENOENT"), fixture_page="empty"))
    add(Row("hardware error deleting the empty work file", with_files("empty"),
            Report(DEVICE_IO, "stagingWorkFileDelete", MISSING_LINE), UNCHANGED, EMPTY, ABSENT,
            I, fault("op=unlink,file=grelmota.inp,errno=EIO"), fixture_page="empty"))
    add(Row("hardware error creating the work file for a missing input", missing_input,
            Report(DEVICE_IO, "stagingWorkFileCreate"), UNCHANGED, ABSENT, ABSENT, I,
            fault("op=open,file=grelmota.inp,nth=2,errno=EIO")))
    add(Row("hardware error measuring the work file", defaults,
            Report(DEVICE_IO, "stagingWorkFileLength"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=fstat,file=grelmota.inp,mode=from,errno=EIO")))
    add(Row("write fault closing the work file after staging", defaults,
            Report(DEVICE_FAULT, "stagingWorkFileClose"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=close,file=grelmota.inp,errno=EIO")))
    add(Row("write fault closing the work file after filtering: the output is written whole",
            defaults, Report(DEVICE_FAULT, "filterWorkFileClose"), WHOLE, WHOLE, ABSENT, I,
            fault("op=close,file=grelmota.inp,nth=2,errno=EIO")))
    add(Row("write fault closing the output", defaults, Report(DEVICE_FAULT, "filterOutputClose"),
            WHOLE, WHOLE, ABSENT, I, fault("op=close,file=grelmota.out,errno=EIO")))
    add(Row("write fault closing the companion file", with_files(**{COMPANION: b"kept"}),
            Report(DEVICE_FAULT, "companionClose"), WHOLE, WHOLE, UNCHANGED, I,
            fault("op=close,file=grelmota.DBM,errno=EIO")))
    add(Row("write fault emptying the earlier output", defaults,
            Report(DEVICE_FAULT, "filterOutputOpen"), UNCHANGED, WHOLE, ABSENT, I,
            fault("op=ftruncate,file=grelmota.out,errno=EIO")))
    add(Row("a failed lock probe takes the file as unlocked", defaults, Normal(), WHOLE, WHOLE,
            EMPTY, I, fault("op=fcntl,file=grelmota.out,mode=from,errno=EIO")))
    # A call that waits (mode=block) until a signal comes: Ctrl+C ends the run as a break at
    # that place; any other request lets the call be made again.
    def blocked(text: str, *signals: int, mode: str = "block") -> dict:
        return dict(fault(f"{text},mode={mode}"), signals_at_hits=signals or (signal.SIGINT,))

    add(Row("break while opening the work file waits", defaults, Break(), UNCHANGED, WHOLE,
            ABSENT, I, blocked("op=open,file=grelmota.inp")))
    add(Row("break while a read of the work file waits", defaults, Break(), EMPTY, WHOLE,
            ABSENT, I, blocked("op=read,file=grelmota.inp")))
    add(Row("break while emptying the earlier output waits: it stays untouched", defaults,
            Break(), UNCHANGED, WHOLE, ABSENT, I, blocked("op=ftruncate,file=grelmota.out")))
    add(Row("break while a write of the output waits: the blocks before it stay", defaults,
            Break(), Prefix(length=BLOCK), WHOLE, ABSENT, I,
            blocked("op=write,file=grelmota.out,nth=2"), fixture_page="big"))
    add(Row("break while closing the output waits: the close is done, the next look breaks",
            defaults, Break(), WHOLE, WHOLE, ABSENT, I, blocked("op=close,file=grelmota.out")))
    add(Row("break while opening the companion file waits", defaults, Break(), WHOLE, WHOLE,
            ABSENT, I, blocked("op=open,file=grelmota.DBM")))
    add(Row("break while deleting the empty work file waits", with_files("empty"), Break(),
            UNCHANGED, EMPTY, ABSENT, I, blocked("op=unlink,file=grelmota.inp"),
            fixture_page="empty"))
    add(Row("echo request while a write waits: the write is made again", defaults, Normal(),
            WHOLE, WHOLE, EMPTY, I, blocked("op=write,file=grelmota.out", signal.SIGQUIT)))
    add(Row("pause request while a read waits: the read is made again", defaults, Normal(),
            WHOLE, WHOLE, EMPTY, I, blocked("op=read,file=grelmota.inp", signal.SIGTSTP)))
    # Every read waits: a break after a pause request only ends that pause, as at a look, so
    # the read waits on until the next break.
    add(Row("pause, then two breaks while reads wait: the second break ends the run", defaults,
            Break(), EMPTY, WHOLE, ABSENT, I,
            blocked("op=read,file=grelmota.inp", signal.SIGTSTP, signal.SIGINT, signal.SIGINT,
                    mode="block-from")))
    add(Row("the interpreter cannot read the input: nothing is staged", defaults,
            Stop("missingInputStop", MISSING_LINE + b"\r\n"), UNCHANGED, ABSENT, ABSENT, I,
            dict(fault("op=read,file=page.htm,mode=from,errno=EIO", "grelmota-command-dynamic"),
                 env={"COMSPEC": os.environ["GRELMOTA_COMMAND_DYNAMIC"]}),
            extra=no_copy_left))
    # Where the environment names no interpreter, the project's own runs in grelmota's forked
    # child, which takes the name grelmota-command: the faults reach its calls there. Its new
    # file has no name until it is complete ("./" opened with O_TMPFILE), so "*" names it.
    def in_interpreter(text: str, *signals: int, to: str = "interpreter") -> dict:
        options = fault(text, "grelmota-command")
        if signals:
            options.update(signals_at_hits=signals, signal_to=to)
        return options

    nothing_staged = Stop("missingInputStop", MISSING_LINE + b"\r\n")
    add(Row("the forked interpreter cannot read the input: nothing is staged", defaults,
            nothing_staged, UNCHANGED, ABSENT, ABSENT, I,
            in_interpreter("op=read,file=page.htm,mode=from,errno=EIO"), extra=no_copy_left))
    add(Row("the forked interpreter's copy meets a full disk: nothing is staged", defaults,
            nothing_staged, UNCHANGED, ABSENT, ABSENT, I,
            in_interpreter("op=write,file=*,mode=from,errno=ENOSPC"), extra=no_copy_left))
    add(Row("the forked interpreter cannot delete the stale work file: its copy replaces it",
            with_files(**{WORK: STALE}), Normal(), WHOLE, WHOLE, EMPTY, I,
            in_interpreter("op=unlink,file=grelmota.inp,mode=from,errno=EACCES"),
            extra=no_copy_left))
    # Signals that end the forked interpreter while a call of its copy waits: Ctrl+C, which
    # reaches the whole group while the program ignores it for the command, and signals sent
    # to the interpreter alone. Each ends the copy, which leaves nothing behind.
    add(Row("Ctrl+C while the forked interpreter's read of the input waits", defaults,
            nothing_staged, UNCHANGED, ABSENT, ABSENT, I,
            in_interpreter("op=read,file=page.htm,mode=block", signal.SIGINT, to="group"),
            extra=no_copy_left))
    for sent in (signal.SIGTERM, signal.SIGKILL):
        add(Row(f"{sent.name} to the forked interpreter while its write waits", defaults,
                nothing_staged, UNCHANGED, ABSENT, ABSENT, I,
                in_interpreter("op=write,file=*,mode=block", sent), extra=no_copy_left))
    return r


def environment_of(row: Row, fx: Fixture) -> dict:
    options = dict(row.run)
    if callable(options.get("env")):
        options["env"] = {"COMSPEC": options["env"](fx)}
    return options


# ---- checking one row ------------------------------------------------------------------------


def snapshot(path: Path) -> tuple:
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return ("absent",)
    except OSError as error:  # e.g. the current folder is gone
        return ("unreadable", error.errno)
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("folder", sorted(os.listdir(path)))
    if not os.path.isfile(path):
        return ("special", status.st_mode, status.st_rdev)
    return ("file", path.read_bytes())


def check_state(fx: Fixture, name: str, state, whole: bytes, what: str) -> None:
    if state is None:
        return
    now = snapshot(fx.path(name))
    short = lambda s: s if s[0] != "file" else ("file", f"{len(s[1])} bytes", s[1][:60])  # noqa: E731
    if state == ABSENT:
        ok = now == ("absent",)
    elif state == UNCHANGED:
        ok = now == fx.initial[name]
    elif state == WHOLE:
        ok = now == ("file", whole)
    elif state == EMPTY:
        ok = now == ("file", b"")
    elif isinstance(state, Prefix):
        ok = now[0] == "file" and whole.startswith(now[1])
        if ok and state.length is not None:
            ok = len(now[1]) == state.length
        elif ok and state.after_step is not None:
            expected = filtered(whole_input(fx)).after_step[state.after_step - 1]
            ok = len(now[1]) == expected
            state = f"prefix of {expected} bytes (the output after step {state.after_step})"
        elif ok:
            ok = 0 < len(now[1]) < len(whole)
    else:
        raise AssertionError(state)
    if not ok:
        fail(f"{what} {name} should be {state}, is {short(now)} "
             f"(whole: {len(whole)} bytes, before the run: {short(fx.initial[name])})")


def whole_input(fx: Fixture) -> bytes:
    return fx.whole_input


def check_row(row: Row, fx: Fixture, run: Run) -> None:
    expect = row.expect
    if isinstance(expect, Break):
        check_clean_end(run)
    else:
        how, message, where = ending(run)
    if not run.stdout.startswith(BANNER_START):
        fail("the banner is missing: " + run.describe())
    if isinstance(expect, Break):
        if not run.stdout.endswith(BREAK_TEXT):
            fail("expected the break: " + run.describe())
    elif isinstance(expect, Normal):
        if how != "normal":
            fail("expected the normal end: " + run.describe())
        check_summary(run, filtered(fx.whole_input))
    else:
        text = b"STOP" if isinstance(expect, Stop) else expect.message
        wanted = expect.after + b"\r\n" + report_line(text, expect.place) + b"\r\n"
        if not run.stdout.endswith(wanted):
            fail(f"expected the run to end with {wanted!r}: " + run.describe())
    whole_output = filtered(fx.whole_input).output
    check_state(fx, OUT, row.out, whole_output, "output")
    check_state(fx, WORK, row.work, page(row.fixture_page), "work file")
    check_state(fx, COMPANION, row.companion, b"", "companion file")
    if fx.initial[INPUT] is not None and fx.path(INPUT).exists():
        check_state(fx, INPUT, UNCHANGED, b"", "input")
    if row.extra:
        row.extra(fx, run)


def run_row(row: Row) -> str:
    """Runs one row here; returns PASS, XFAIL, SKIP or XPASS, raises on a failure."""
    if row.plain_only and sanitized():
        return "SKIP " + row.plain_only
    wait_for_interpreter()
    fx = Fixture()
    fx.kind = row.fixture_page
    try:
        try:
            if row.custom:
                row.custom(fx)
            else:
                row.setup(fx)
                fx.initial = {name: snapshot(fx.path(name)) for name in (INPUT, WORK, OUT, COMPANION)}
                source = fx.initial[row.filtered_file]
                fx.whole_input = source[1] if source[0] == "file" else b""
                run = run_grelmota(fx, **environment_of(row, fx))
                check_row(row, fx, run)
        finally:
            fx.close()
    except CheckFailed as error:
        if row.xfail:
            return f"XFAIL {row.xfail}\n    ({error})"
        raise
    return f"XPASS (remove the mark: {row.xfail})" if row.xfail else "PASS"


# ---- driver ----------------------------------------------------------------------------------


def child(name: str) -> int:
    row = next((row for row in rows() if row.name == name), None)
    if row is None:
        print(f"FAIL no row named {name!r}")
        return 1
    try:
        print(run_row(row))
        return 0
    except (CheckFailed, SetupError) as error:
        print(f"FAIL {error}")
        return 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--group", choices=("system", "injected"))
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--row", help="run one row in this process")
    parser.add_argument("names", nargs="*")
    options = parser.parse_args()
    if options.row:
        return child(options.row)
    if os.geteuid() != 0:
        print("SKIPPED: needs root (mounts, loop devices, other users)")
        return SKIP_CODE
    try:
        use_reachable_copies()
    except SetupError as error:
        print(f"FAIL {error}")
        return 1
    chosen = [row for row in rows() if (not options.group or row.group == options.group)
              and (not options.names or row.name in options.names)]

    def spawn(row: Row) -> tuple[Row, int, str]:
        command = ["unshare", "-m", "--propagation", "private", sys.executable,
                   str(Path(__file__).resolve()), "--row", row.name]
        try:
            done = subprocess.run(command, capture_output=True, timeout=900)
        except subprocess.TimeoutExpired:
            return row, 1, "FAIL the row did not finish in 900 s"
        except FileNotFoundError:
            return row, 1, "FAIL setup tool missing: unshare"
        text = done.stdout.decode(errors="replace").strip()
        if done.stderr:
            text += "\n    stderr of the row: " + done.stderr.decode(errors="replace").strip()
        return row, done.returncode, text or f"FAIL the row exited {done.returncode} silently"

    failed = passed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for row, code, text in pool.map(spawn, chosen):
            print(f"[{row.group}] {row.name}: {text}", flush=True)
            if code != 0 or not text.startswith(("PASS", "XFAIL", "XPASS", "SKIP")):
                failed += 1
            elif text.startswith("SKIP"):
                skipped += 1
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
