#!/usr/bin/env python3
"""grelmota and its twin (the program the injected rows run) are one build but the link.

- The link: grelmota is linked statically (no program interpreter, no dynamic section), the
  twin dynamically against the C library. In a sanitizer build both are dynamic; that part is
  then left out, saying so.
- The same objects: every function of the program's own code has the same size in both, which
  the same sources compiled with other flags would not give.
- The same behaviour: on the same runs both write the same console bytes and the same files.

Exits 0 when all holds, 1 with the reasons otherwise.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import child_environment, grelmota, sanitized, twin, wait_for_interpreter  # noqa: E402

problems: list[str] = []


def readelf(option: str, program: Path) -> str:
    return subprocess.run(["readelf", option, "-W", str(program)], capture_output=True,
                          text=True, check=True).stdout


def check_link(shipped: Path, dynamic: Path) -> None:
    twin_headers, twin_dynamic = readelf("-l", dynamic), readelf("-d", dynamic)
    if "INTERP" not in twin_headers or "libc.so" not in twin_dynamic:
        problems.append(f"the twin is not linked dynamically against the C library:\n{twin_dynamic}")
    if sanitized():
        print("link: sanitizer build, where the shipped program is dynamic too; not compared")
        return
    headers, section = readelf("-l", shipped), readelf("-d", shipped)
    if "INTERP" in headers or "NEEDED" in section:
        problems.append(f"the shipped program needs the dynamic loader:\n{section}")
    else:
        print("link: grelmota static, its twin dynamic (libc.so)")


def own_functions(program: Path) -> dict[str, int]:
    """Sizes of the functions of the program's own namespace and of main."""
    listing = subprocess.run(["nm", "-C", "-S", "--defined-only", str(program)],
                             capture_output=True, text=True, check=True).stdout
    sizes = {}
    for line in listing.splitlines():
        match = re.match(r"[0-9a-f]+ ([0-9a-f]+) [tTwW] (.*)$", line)
        if match and (match.group(2).startswith("grelmota::") or match.group(2) == "main"):
            sizes[match.group(2)] = int(match.group(1), 16)
    return sizes


def check_objects(shipped: Path, dynamic: Path) -> None:
    a, b = own_functions(shipped), own_functions(dynamic)
    if len(a) < 50:
        problems.append(f"only {len(a)} functions of the program found in {shipped}")
        return
    differ = sorted(name for name in a.keys() | b.keys() if a.get(name) != b.get(name))
    if differ:
        problems.append("functions that differ between the two: " + ", ".join(differ[:10]))
    else:
        print(f"objects: {len(a)} functions of the program, each the same size in both")


PAGE = (b"<html>\r\n<!-- a comment -->text<!-- <!-- nested --> -->\r\n"
        + b"x<!--y-->" * 300 + b"\x00\x1a\xff end\r\n")
RUNS = (
    ("a page", ("page",), {"page.htm": PAGE}),
    ("an empty page", ("empty",), {"empty.htm": b""}),
    ("a missing page", ("missing",), {}),
    ("no name", (), {}),
)


def run_in_folder(program: Path, args: tuple[str, ...], files: dict[str, bytes]) -> tuple:
    folder = Path(tempfile.mkdtemp(prefix="grelmota-twin-"))
    try:
        for name, content in files.items():
            (folder / name).write_bytes(content)
        done = subprocess.run([str(program), *args], cwd=folder, env=child_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        left = {p.name: p.read_bytes() for p in sorted(folder.iterdir())}
        return done.returncode, done.stdout, done.stderr, left
    finally:
        shutil.rmtree(folder)


def check_runs(shipped: Path, dynamic: Path) -> None:
    before = len(problems)
    for what, args, files in RUNS:
        a, b = run_in_folder(shipped, args, files), run_in_folder(dynamic, args, files)
        if a != b:
            problems.append(f"{what}: the runs differ:\n  grelmota {a!r:.300}\n  twin {b!r:.300}")
        elif not a[1]:
            problems.append(f"{what}: no console output at all")
    if len(problems) == before:
        print(f"runs: {len(RUNS)} runs give the same console bytes, files and status")


def main() -> int:
    shipped, dynamic = grelmota(), twin()
    wait_for_interpreter()
    if not (dynamic.parent / "grelmota-command").exists():
        problems.append(f"no interpreter beside the twin in {dynamic.parent}")
    check_link(shipped, dynamic)
    check_objects(shipped, dynamic)
    check_runs(shipped, dynamic)
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
