#!/usr/bin/env python3
"""The Windows layer's file operations on real files under wine, as a table.

Each row sets up a scratch folder from the Linux side (a mount, another user, another
program's hold, a handle limit), runs grelmota_file_probe.exe there under wine with the row's
steps, and compares the condition of every step. Rows that mount need root and the private
mount namespace that tests/windows/run makes (GRELMOTA_PRIVATE_MOUNTS=1), so that the wine
server sees the mounts; rows of an ordinary user run as uid 65534 with its own prefix
(GRELMOTA_NOBODY_PREFIX) when the tests run as root, since wine lets root write anywhere.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

WINE = os.environ.get("GRELMOTA_WINE", "wine64")
PROBE = os.environ["GRELMOTA_FILE_PROBE"]
ROOT = os.geteuid() == 0
MOUNTS = ROOT and os.environ.get("GRELMOTA_PRIVATE_MOUNTS") == "1"
NOBODY_PREFIX = os.environ.get("GRELMOTA_NOBODY_PREFIX")
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
TIMEOUT = 60


class Scratch:
    """The row's folder and what was done around it, undone in reverse order."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="grelmota-winfiles-"))
        os.chmod(self.dir, 0o755)
        self.cwd = self.dir
        self.undo: list[Callable[[], None]] = []
        self.holders: list[subprocess.Popen] = []

    def close(self) -> None:
        for holder in self.holders:
            if holder.stdin:
                holder.stdin.close()
            try:
                holder.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                holder.kill()
        for undo in reversed(self.undo):
            undo()
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name: str, data: bytes = b"<p>page</p>", mode: int = 0o644) -> None:
        path = self.dir / name
        path.write_bytes(data)
        os.chmod(path, mode)

    def tmpfs(self, options: str) -> None:
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(self.dir)], check=True)
        self.undo.append(lambda: subprocess.run(["umount", "-l", str(self.dir)], check=False))


def wine_command(steps: list[str], as_nobody: bool, prefix: list[str]) -> tuple[list[str], dict]:
    env = dict(os.environ)
    command = prefix + [WINE, PROBE] + steps
    if as_nobody and ROOT:
        env["WINEPREFIX"] = NOBODY_PREFIX or ""
        env["HOME"] = str(Path(NOBODY_PREFIX or "/").parent)
        command = AS_NOBODY + command
    return command, env


def held(name: str, step: str = "hold") -> Callable[[Scratch], None]:
    """Another program keeps `name` open without sharing, or another run reserves the folder
    ("holdfolder")."""

    def setup(scratch: Scratch) -> None:
        command, env = wine_command([step, name], False, [])
        holder = subprocess.Popen(command, cwd=scratch.dir, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        scratch.holders.append(holder)
        line = holder.stdout.readline().strip()
        if line != "held":
            raise RuntimeError(f"the other program could not hold {name}: {line!r}")

    return setup


def killed_holder(scratch: Scratch) -> None:
    """The run that reserved the folder ends without giving the reservation back."""
    holder = scratch.holders.pop()
    holder.kill()
    holder.wait(timeout=TIMEOUT)


def through_link(scratch: Scratch) -> None:
    """The row's steps run in the folder reached through a symbolic link."""
    link = Path(tempfile.mkdtemp(prefix="grelmota-winlink-")) / "link"
    link.symlink_to(scratch.dir)
    scratch.cwd = link
    scratch.undo.append(lambda: shutil.rmtree(link.parent, ignore_errors=True))


@dataclass
class Row:
    name: str
    steps: list[str]
    expected: list[str]
    setup: list[Callable[[Scratch], None]] = field(default_factory=list)
    as_nobody: bool = False
    mounts: bool = False
    prefix: list[str] = field(default_factory=list)
    # What the named files hold afterwards, as sizes, and their modes (wine shows a file
    # without write permission as read-only).
    sizes: dict[str, int] = field(default_factory=dict)
    modes: dict[str, int] = field(default_factory=dict)


def page(name: str, mode: int = 0o644, data: bytes = b"<p>page</p>") -> Callable[[Scratch], None]:
    return lambda scratch: scratch.file(name, data, mode)


def link(name: str, target: str, hard: bool = False) -> Callable[[Scratch], None]:
    """`name` as a symbolic link to `target`, or as a second name of its file."""
    def setup(scratch: Scratch) -> None:
        if hard:
            os.link(scratch.dir / target, scratch.dir / name)
        else:
            (scratch.dir / name).symlink_to(target)

    return setup


def owned_by_the_user(scratch: Scratch) -> None:
    """The folder and its files belong to the ordinary user that the row runs as, who may
    change their marks."""
    if ROOT:
        for entry in [scratch.dir, *scratch.dir.iterdir()]:
            os.chown(entry, 65534, 65534, follow_symlinks=False)


def folder(name: str, mode: int = 0o755) -> Callable[[Scratch], None]:
    def setup(scratch: Scratch) -> None:
        (scratch.dir / name).mkdir(mode=mode)
        os.chmod(scratch.dir / name, mode)

    return setup


def tmpfs(options: str) -> Callable[[Scratch], None]:
    return lambda scratch: scratch.tmpfs(options + ",mode=777")


ROWS = [
    Row("missing file and folder",
        ["open", "missing.htm", "rw", "remove", "missing.htm", "open", "nofolder/x", "r",
         "create", "nofolder/x", "write", "nofolder/x", "10"],
        ["fileNotFound", "fileNotFound", "pathNotFound", "pathNotFound", "create:pathNotFound"]),
    Row("a folder of the file's name",
        ["open", "grelmota.inp", "rw", "create", "grelmota.inp", "write", "grelmota.inp", "10"],
        ["accessDenied", "accessDenied", "create:accessDenied"],
        setup=[folder("grelmota.inp")]),
    Row("read-only file, ordinary user",
        ["open", "grelmota.inp", "rw", "open", "grelmota.inp", "w", "open", "grelmota.inp", "r",
         "write", "grelmota.inp", "10"],
        ["accessDenied", "accessDenied", "none", "create:accessDenied"],
        setup=[page("grelmota.inp", 0o444)], as_nobody=True),
    # A copy may carry the page's read-only mark over to the work file; the layer takes it
    # away so that the interpreter's DEL can delete the file, and deletes such a file itself.
    # A file that the name only leads to, or that has other names, keeps its mark: it may be
    # the page.
    Row("read-only file made replaceable and deleted, ordinary user",
        ["replaceable", "grelmota.inp", "open", "grelmota.inp", "rw", "remove", "grelmota.out",
         "remove", "grelmota.out"],
        ["done", "none", "none", "fileNotFound"],
        setup=[page("grelmota.inp", 0o444), page("grelmota.out", 0o444), owned_by_the_user],
        as_nobody=True),
    Row("a link's file and a file of two names keep their read-only mark, ordinary user",
        ["replaceable", "grelmota.inp", "replaceable", "grelmota.DBM", "remove", "grelmota.DBM"],
        ["done", "done", "accessDenied"],
        setup=[page("page.htm", 0o444), page("other.htm", 0o444), link("grelmota.inp", "page.htm"),
               link("grelmota.DBM", "other.htm", hard=True), owned_by_the_user],
        as_nobody=True, modes={"page.htm": 0o444, "other.htm": 0o444}),
    # Wine reports a refused delete as done (it unlinks at the close and drops the error), and
    # it does not enforce another program's byte-range lock on reads and writes: the table of
    # codes holds both refusals.
    Row("folder without write access, ordinary user",
        ["create", "sub/grelmota.DBM", "write", "sub/grelmota.out", "10"],
        ["accessDenied", "create:accessDenied"],
        setup=[folder("sub"), page("sub/page"), lambda s: os.chmod(s.dir / "sub", 0o555)],
        as_nobody=True),
    Row("held without sharing by another program",
        ["open", "grelmota.inp", "r", "write", "grelmota.inp", "10", "remove", "grelmota.inp"],
        ["sharingViolation", "create:sharingViolation", "sharingViolation"],
        setup=[page("grelmota.inp"), held("grelmota.inp")],
        sizes={"grelmota.inp": len(b"<p>page</p>")}),
    # 64 KiB of room: a whole-block write and the closing write both meet the full disk, and
    # the file keeps every 512-byte append that fitted.
    Row("full disk at a whole-block write",
        ["write", "grelmota.out", "300000"], ["append:fewerBytesWritten"],
        setup=[tmpfs("size=64k")], mounts=True, sizes={"grelmota.out": 65536}),
    Row("full disk at the closing write",
        ["write", "grelmota.out", "100000"], ["close:fewerBytesWritten"],
        setup=[tmpfs("size=64k")], mounts=True, sizes={"grelmota.out": 65536}),
    # The root folder takes one inode of two; the second file finds no directory entry.
    Row("no inode left",
        ["create", "grelmota.DBM", "create", "grelmota.inp", "write", "grelmota.out", "10"],
        ["none", "noDirectoryEntry", "create:noDirectoryEntry"],
        setup=[tmpfs("size=1m,nr_inodes=2")], mounts=True),
    # Wine reports a read-only file system as access denied, where Windows says
    # write-protected; the table of codes holds the latter.
    Row("read-only mount",
        ["create", "grelmota.DBM", "write", "grelmota.out", "10", "open", "page", "rw",
         "open", "page", "r"],
        ["accessDenied", "create:accessDenied", "accessDenied", "none"],
        setup=[tmpfs("size=1m"), page("page"),
               lambda s: subprocess.run(["mount", "-o", "remount,ro", str(s.dir)], check=True)],
        mounts=True),
    # The folder's identity names the reservation: another name of the folder finds it held;
    # a run that ends however it ends gives it up.
    Row("folder reserved by another run, reached through a link",
        ["reserve", "."], ["busy"], setup=[held(".", "holdfolder"), through_link]),
    Row("reservation of a killed run is given up",
        ["reserve", "."], ["reserved"], setup=[held(".", "holdfolder"), killed_holder]),
    Row("too many handles",
        ["handles", "page", "open", "page", "r"], ["noFreeHandle", "none"],
        setup=[page("page")], prefix=["prlimit", "--nofile=100"]),
]


def run_row(row: Row) -> str | None:
    """None when the row holds, else what went wrong."""
    scratch = Scratch()
    try:
        for step in row.setup:
            step(scratch)
        command, env = wine_command(row.steps, row.as_nobody, row.prefix)
        done = subprocess.run(command, cwd=scratch.cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)
        got = done.stdout.split()
        if got != row.expected:
            return f"expected {row.expected}, got {got} {done.stderr.strip()}"
        for name, size in row.sizes.items():
            actual = (scratch.dir / name).stat().st_size
            if actual != size:
                return f"{name} holds {actual} bytes, expected {size}"
        for name, mode in row.modes.items():
            actual = (scratch.dir / name).stat().st_mode & 0o7777
            if actual != mode:
                return f"{name} has mode {actual:o}, expected {mode:o}"
        return None
    finally:
        scratch.close()


def main() -> int:
    failures = 0
    for row in ROWS:
        if row.mounts and not MOUNTS:
            print(f"SKIP {row.name}: needs root in the private mount namespace of tests/windows/run")
            continue
        if row.as_nobody and ROOT and not NOBODY_PREFIX:
            print(f"SKIP {row.name}: needs an ordinary user's wine prefix (tests/windows/run)")
            continue
        problem = run_row(row)
        print(f"{'ok  ' if problem is None else 'FAIL'} {row.name}" + (f": {problem}" if problem else ""))
        failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
