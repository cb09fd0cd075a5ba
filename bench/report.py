#!/usr/bin/env python3
"""Turns the figures bench/run gathered into one markdown table and the figure checks.

    report.py RESULTS_DIR ELAPSED_SECONDS QUICK [LOAD_NOTE]
    report.py --valid HYPERFINE_JSON     exit status 1 when a median is not positive
    report.py --pivot RESULTS_DIR        the same figures as two compact tables (one row per
                                         page), as the README shows them
    report.py --svg RESULTS_DIR OUT.svg...   the same figures as a picture: per kind of page,
                                         the time of each command over the page size, log scales

Reads RESULTS_DIR/rows.tsv (one line per page and command: status and peak memory), the
hyperfine exports RESULTS_DIR/json/PAGE.json (or PAGE.r1.json, PAGE.r2.json, ... of a page
measured in rounds, whose times are taken together) and RESULTS_DIR/loads.tsv (how each
page's call ran and the load average at its start and end); prints the table, the loads and
the checks, writes them to RESULTS_DIR/latest.md, and the run's one-line description to
RESULTS_DIR/header.txt, which the picture takes as its caption. The picture needs matplotlib
(Debian: python3-matplotlib).
"""

import csv
import datetime
import json
import math
import os
import platform
import statistics
import subprocess
import sys

FORK_FLOOR = "static: 2 × fork"
BASELINES = {"cp", "cat > copy", "C: 2 × /bin/true", "static: 2 × static true", FORK_FLOOR}
ALONE, PORTABLE = "grelmota (filter alone)", "grelmota (filter alone, portable scan)"
OWN = {"grelmota", ALONE, PORTABLE}
MIB = 1024 * 1024


def load(results):
    rows = []
    with open(os.path.join(results, "rows.tsv"), newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            row["bytes"] = int(row["bytes"])
            row["median"] = None
            row["runs"] = 0
            row["mem_kb"] = int(row["mem_kb"]) if row["mem_kb"] else None
            rows.append(row)
    medians = {}
    for page in {r["page"] for r in rows}:
        # One export of the page's call, or one of each round (PAGE.r1.json, ...): the times of
        # every round together, so that a slow spell of the machine falls on every command.
        folder = os.path.join(results, "json")
        paths = [os.path.join(folder, page + ".json")]
        if not os.path.exists(paths[0]):
            prefix = page + ".r"
            paths = sorted(os.path.join(folder, name) for name in os.listdir(folder)
                           if name.startswith(prefix) and name.endswith(".json"))
        times = {}
        for path in paths:
            with open(path, encoding="utf-8") as f:
                for result in json.load(f)["results"]:
                    if result["median"] > 0:
                        times.setdefault(result["command"], []).extend(result["times"])
                    else:
                        times.setdefault(result["command"], [])
        for command, pooled in times.items():
            medians[(page, command)] = (statistics.median(pooled) if pooled else 0, len(pooled))
    for row in rows:
        found = medians.get((row["page"], row["name"]))
        if found and found[0] > 0:
            row["median"], row["runs"] = found
        elif found:
            # hyperfine subtracts the shell's start, measured once per call; a burst of load
            # while it measured leaves nothing of a command that is not much slower.
            row["status"], row["note"] = "failed", "no valid timing (≤ 0 after the shell correction)"
        elif row["status"] == "ok":
            row["status"], row["note"] = "failed", "no timing (hyperfine failed)"
    return rows


def loads(results):
    """(page, call, load average at the start, at the end) of each page's hyperfine call."""
    path = os.path.join(results, "loads.tsv")
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return [(r["page"], r["call"], r["load_start"], r["load_end"])
                for r in csv.DictReader(f, delimiter="\t")]


def load_table(entries):
    if not entries:
        return []
    lines = ["| page | hyperfine call | load average (1, 5, 15 min) at its start | at its end |",
             "| --- | --- | --- | --- |"]
    for page, call, start, end in entries:
        base, _, round_note = call.partition(", ")
        how = "`-N`, no shell" if base == "-N" else "through `sh`, its start subtracted"
        if round_note:
            how += ", " + round_note
        lines.append(f"| {page} | {how} | {start} | {end} |")
    return lines


def valid_export(path):
    """True when a hyperfine export has a positive median for every command."""
    with open(path, encoding="utf-8") as f:
        return all(result["median"] > 0 for result in json.load(f)["results"])


def seconds(x):
    return f"{x:.4g}" if x >= 0.001 else f"{x:.3g}"


def rate(row):
    mbs = row["bytes"] / 1e6 / row["median"]
    return f"{mbs:.0f}" if mbs >= 100 else f"{mbs:.3g}"


def table(rows):
    by_page = {}
    for row in rows:
        by_page.setdefault(row["page"], []).append(row)
    lines = [
        "| page | tool | median s | MB/s | × cp | peak MiB | runs |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for page, page_rows in by_page.items():
        cp = next((r["median"] for r in page_rows if r["name"] == "cp" and r["median"]), None)
        for row in page_rows:
            name = f"**{row['name']}**" if row["name"] in OWN else row["name"]
            if row["median"] is None:
                lines.append(f"| {page} | {name} | {row['note']} | | | | |")
                continue
            times_cp = f"{row['median'] / cp:.2f}" if cp else "–"
            mem = f"{row['mem_kb'] / 1024:.1f}" if row["mem_kb"] is not None else "–"
            lines.append(
                f"| {page} | {name} | {seconds(row['median'])} | {rate(row)} | {times_cp} "
                f"| {mem} | {row['runs']} |"
            )
    return lines


def checks(rows):
    def median(page, name):
        for row in rows:
            if row["page"] == page and row["name"] == name and row["median"]:
                return row["median"]
        return None

    pages = sorted({(r["kind"], r["size"], r["page"], r["bytes"]) for r in rows},
                   key=lambda p: (p[3], p[0]))
    out = []

    def against(g, other):
        """grelmota's time `g` as a multiple of `other`, and both in milliseconds."""
        return f"{g / other:.2f} × ({seconds(g * 1000)} ms against {seconds(other * 1000)} ms)"

    def report(ok, text):
        out.append(f"- {'n/a ' if ok is None else 'PASS' if ok else 'FAIL'}  {text}")

    g, c = median("typical-100MB", "grelmota"), median("typical-100MB", "cp")
    if g and c:
        report(g <= 2.5 * c, f"whole run on typical-100MB ≤ 2.5 × cp: {g / c:.2f} × cp "
               f"({seconds(g)} s against {seconds(c)} s)")
    else:
        report(None, "whole run on typical-100MB ≤ 2.5 × cp: typical-100MB not measured")

    g, c = median("dense-100MB", "grelmota"), median("dense-100MB", "cp")
    if g and c:
        report(g <= 2.0 * c, f"whole run on dense-100MB ≤ 2.0 × cp: {g / c:.2f} × cp "
               f"({seconds(g)} s against {seconds(c)} s)")
    else:
        report(None, "whole run on dense-100MB ≤ 2.0 × cp: dense-100MB not measured")

    # The default row scans with AVX2 where the processor has it; the other row is held to the
    # portable scan.
    avx2 = has_avx2()
    dense_big = [p for p in pages if p[0] == "dense" and p[3] >= 100_000_000]
    for kind, size, page, nbytes in dense_big:
        cat = median(page, "cat > copy")
        for name, bound, what in ((PORTABLE, 1.2, "portable scan"), (ALONE, 1.1, "AVX2 scan")):
            f = median(page, name)
            text = f"filter alone on {page} with the {what} ≤ {bound} × cat > copy"
            if name == ALONE and not avx2:
                report(None, f"{text}: the processor has no AVX2")
            elif f and cat:
                report(f <= bound * cat, f"{text}: {f / cat:.2f} × ({seconds(f)} s against "
                       f"{seconds(cat)} s)")
            else:
                report(None, f"{text}: not measured")
    if not dense_big:
        report(None, "filter alone on dense pages of 100 MB or more against cat > copy: none "
               "measured")

    big = [p for p in pages if p[0] == "typical" and p[3] >= 100_000_000]
    measured = False
    for kind, size, page, nbytes in big:
        f, cat = median(page, "grelmota (filter alone)"), median(page, "cat > copy")
        if not f:
            continue
        measured = True
        mbs = nbytes / 1e6 / f
        report(mbs >= 1000, f"filter alone on {page} ≥ 1 GB/s: {mbs:.0f} MB/s")
        if cat:
            report(f <= 1.4 * cat, f"filter alone on {page} ≤ 1.4 × cat > copy: {f / cat:.2f} ×")
    if not measured:
        report(None, "filter alone ≥ 1 GB/s and ≤ 1.4 × cat > copy: no typical page of "
               "100 MB or more measured")

    # Typical pages of 10 KB to 200 KB, what most pages are: the whole run against Perl's
    # one-liner, and the 10 KB run against the floor of one static start and two forks.
    typical_small = [p for p in pages if p[0] == "typical" and p[1] in ("10KB", "50KB", "200KB")]
    for kind, size, page, nbytes in typical_small:
        g, perl = median(page, "grelmota"), median(page, "perl")
        text = f"whole run on {page} ≤ 0.8 × Perl's time"
        if g and perl:
            report(g <= 0.8 * perl, f"{text}: {against(g, perl)}")
        else:
            report(None, f"{text}: not measured")
    g, floor = median("typical-10KB", "grelmota"), median("typical-10KB", FORK_FLOOR)
    text = f"whole run on typical-10KB ≤ 1.3 × {FORK_FLOOR}"
    if g and floor:
        report(g <= 1.3 * floor, f"{text}: {against(g, floor)}")
    else:
        report(None, f"{text}: not measured")

    small = [p for p in pages if p[1] == "10KB"]
    for kind, size, page, nbytes in small:
        g = median(page, "grelmota")
        if not g:
            continue
        for floor_name, bound in (("C: 2 × /bin/true", 1.5), ("static: 2 × static true", 1.15)):
            floor = median(page, floor_name)
            if floor:
                report(g <= bound * floor,
                       f"whole run on {page} ≤ {bound} × {floor_name}: {against(g, floor)}")
        perl = median(page, "perl")
        if perl:
            report(g < perl, f"whole run on {page} below Perl's time: {against(g, perl)}")
        else:
            report(None, f"whole run on {page} below Perl's time: perl not measured")
        peers = [(r["median"], r["name"]) for r in rows if r["page"] == page and r["median"]
                 and r["name"] not in BASELINES | OWN | {"perl"}]
        if peers:
            fastest, who = min(peers)
            report(g < fastest, f"whole run on {page} below every other peer: "
                   f"{seconds(g * 1000)} ms, fastest {who} {seconds(fastest * 1000)} ms")
    if not any(median(p[2], "grelmota") for p in small):
        report(None, "10 KB whole run against the floor and the peers: grelmota not measured "
               "on a 10KB page")

    mems = [(r["mem_kb"], r["page"], r["name"]) for r in rows
            if r["name"] in OWN and r["mem_kb"] is not None]
    if mems:
        kb, page, name = max(mems)
        report(kb <= 4 * 1024, f"grelmota peak memory ≤ 4 MiB on every page: at most "
               f"{kb / 1024:.1f} MiB ({name}, {page})")
    else:
        report(None, "grelmota peak memory ≤ 4 MiB: grelmota not measured")

    scaled = False
    for kind in sorted({p[0] for p in pages}):
        small_t, big_t = median(f"{kind}-100MB", "grelmota"), median(f"{kind}-1GB", "grelmota")
        if small_t and big_t:
            scaled = True
            report(big_t <= 11 * small_t, f"time(1 GB) ≤ 11 × time(100 MB) on {kind}: "
                   f"{big_t / small_t:.2f} × ({seconds(big_t)} s against {seconds(small_t)} s)")
    if not scaled:
        report(None, "time(1 GB) ≤ 11 × time(100 MB): needs both sizes of one kind")
    return out


def has_avx2():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            return any(line.startswith("flags") and " avx2" in line for line in f)
    except OSError:
        return False


def machine():
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                             "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    return (f"{datetime.datetime.now():%Y-%m-%d %H:%M}, commit {commit or '?'}, "
            f"{os.cpu_count()} cores, Linux {platform.release()}")


SHORT = {"grelmota (filter alone)": "filter alone",
         "grelmota (filter alone, portable scan)": "filter alone, portable",
         "C: 2 × /bin/true": "2 × /bin/true", "static: 2 × static true": "static floor",
         FORK_FLOOR: "fork floor",
         "html-minifier-terser": "h-m-terser", "@minify-html/node": "minify-html"}


def pivot(rows):
    """Times as one row per page and one column per command, then the ratios the checks use."""
    def ms(x):
        return f"{x * 1000:.2f} ms" if x < 0.1 else f"{x:.3f} s"

    names = list(dict.fromkeys(r["name"] for r in rows if r["median"]))
    pages = list(dict.fromkeys(r["page"] for r in rows))
    cell = {(r["page"], r["name"]): r for r in rows}
    lines = ["| page | " + " | ".join(SHORT.get(n, n) for n in names) + " |",
             "| --- |" + " ---: |" * len(names)]
    for page in pages:
        row = [ms(cell[(page, n)]["median"]) if cell.get((page, n)) and cell[(page, n)]["median"]
               else "–" for n in names]
        lines.append(f"| {page} | " + " | ".join(row) + " |")

    def ratio(page, a, b):
        x, y = cell.get((page, a)), cell.get((page, b))
        if x and y and x["median"] and y["median"]:
            return f"{x['median'] / y['median']:.2f}"
        return "–"
    lines += ["", "| page | grelmota × cp | filter alone × cat > copy | portable × cat > copy "
              "| grelmota × fork floor | grelmota × static floor | grelmota × perl | peak MiB |",
              "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for page in pages:
        small = page.endswith(("-10KB", "-50KB", "-200KB"))
        mem = max(((cell[(page, n)]["mem_kb"] or 0) for n in OWN if (page, n) in cell),
                  default=0)
        lines.append(f"| {page} | {ratio(page, 'grelmota', 'cp')} "
                     f"| {ratio(page, ALONE, 'cat > copy')} | {ratio(page, PORTABLE, 'cat > copy')} "
                     f"| {ratio(page, 'grelmota', FORK_FLOOR) if small else '–'} "
                     f"| {ratio(page, 'grelmota', 'static: 2 × static true') if small else '–'} "
                     f"| {ratio(page, 'grelmota', 'perl')} | {mem / 1024:.1f} |")
    return lines


# --- The picture ---------------------------------------------------------------------------
# One panel per kind of page; in each, the median time of every command over the page size,
# both on log scales. grelmota's rows are red, the peers coloured, and the baselines (cp, the
# read-and-write copy and the process-start floors) grey reference lines. Each line is an SVG
# group whose id is series_id(name, kind), so that a test can find its points again.

KIND_TITLES = {"typical": "typical pages (about 5 % comments)",
               "dense": "dense pages (about 50 % comments)",
               "none": "pages without comments"}
# Left out of the picture: the portable scan lies on the filter alone's line, and the wine row
# is measured on one page only.
NOT_DRAWN = {PORTABLE}
LEGEND = {"grelmota": "grelmota (whole run)", ALONE: "grelmota, filter alone",
          "cat > copy": "cat page > copy", "C: 2 × /bin/true": "floor: 2 × /bin/true",
          "static: 2 × static true": "floor: 2 × static true"}
PEER_STYLES = [("#1f77b4", "s"), ("#2ca02c", "^"), ("#9467bd", "D"), ("#8c564b", "v"),
               ("#e377c2", "P"), ("#17becf", "X"), ("#bcbd22", "<"), ("#ff7f0e", ">")]
BASELINE_STYLES = {"cp": ("#000000", "--"), "cat > copy": ("#777777", "--")}
FLOOR_STYLES = [("#555555", ":"), ("#999999", "-."), ("#333333", (0, (1, 3)))]


FIGURES_NOTE = "median seconds per page size in bytes, by kind of page and command: "


def series_id(name, kind):
    """The SVG id of one command's line in one kind's panel: letters and digits only."""
    slug = "".join(c if c.isascii() and c.isalnum() else "-" for c in name.lower())
    return "series-" + "-".join(part for part in slug.split("-") if part) + "-" + kind


def drawn_series(rows):
    """{kind: {name: [(bytes, size, median), ...]}} for every command drawn, smallest page
    first; a page without a valid median gives no point."""
    out = {}
    for row in rows:
        if row["median"] is None or row["name"] in NOT_DRAWN or row["name"].startswith("wine:"):
            continue
        out.setdefault(row["kind"], {}).setdefault(row["name"], []).append(
            (row["bytes"], row["size"], row["median"]))
    for by_name in out.values():
        for points in by_name.values():
            points.sort()
    return out


def series_style(name, peers, floors):
    if name == "grelmota":
        return dict(color="#d62728", linewidth=2.6, marker="o", markersize=6, zorder=5)
    if name in OWN:
        return dict(color="#d62728", linewidth=1.4, linestyle="--", marker="o", markersize=5,
                    markerfacecolor="white", zorder=4)
    if name in BASELINES:
        color, style = BASELINE_STYLES.get(name) or FLOOR_STYLES[floors.index(name) %
                                                                 len(FLOOR_STYLES)]
        return dict(color=color, linewidth=1.3, linestyle=style, marker=".", markersize=5,
                    zorder=2)
    color, marker = PEER_STYLES[peers.index(name) % len(PEER_STYLES)]
    return dict(color=color, linewidth=1.2, marker=marker, markersize=5, zorder=3)


def time_text(x, _position=None):
    if x >= 1:
        return f"{x:g} s"
    if x >= 0.001:
        return f"{x * 1000:g} ms"
    return f"{x * 1e6:g} µs"


def size_text(size):
    """"10KB" as the axis shows it: "10 KB"."""
    digits = size.rstrip("KMGB")
    return f"{digits} {size[len(digits):]}" if digits else size


def draw(rows, paths, caption):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    # Text stays text (readable and searchable in a browser); the output is the same bytes for
    # the same figures.
    plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "grelmota-speed",
                         "font.family": "sans-serif", "font.size": 10})
    series = drawn_series(rows)
    kinds = [k for k in KIND_TITLES if k in series] + sorted(set(series) - set(KIND_TITLES))
    if not kinds:
        raise SystemExit("report.py: no timed page to draw")
    names = [n for n in dict.fromkeys(r["name"] for r in rows)
             if any(n in series[k] for k in kinds)]
    peers = [n for n in names if n not in OWN and n not in BASELINES]
    floors = [n for n in names if n in BASELINES and n not in BASELINE_STYLES]
    sizes = sorted({(b, s) for k in kinds for pts in series[k].values() for b, s, _ in pts})
    times = [t for k in kinds for pts in series[k].values() for _, _, t in pts]
    # Whole decades, so that the time axis is labelled at both ends.
    low, high = (10.0 ** math.floor(math.log10(min(times))),
                 10.0 ** math.ceil(math.log10(max(times))))

    fig, axes = plt.subplots(1, len(kinds), figsize=(4.3 * len(kinds) + 0.6, 5.4),
                             sharey=True, squeeze=False)
    handles = {}
    for ax, kind in zip(axes[0], kinds):
        for name in names:
            points = series[kind].get(name)
            if not points:
                continue
            (line,) = ax.plot([p[0] for p in points], [p[2] for p in points],
                              label=LEGEND.get(name, name),
                              **series_style(name, peers, floors))
            line.set_gid(series_id(name, kind))
            handles.setdefault(name, line)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks([b for b, _ in sizes])
        ax.set_xticklabels([size_text(s) for _, s in sizes])
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_xlim(sizes[0][0] / 2.5, sizes[-1][0] * 2.5)
        ax.set_ylim(low, high)
        ax.yaxis.set_major_formatter(FuncFormatter(time_text))
        ax.grid(True, which="major", color="#dddddd", linewidth=0.8)
        ax.set_title(KIND_TITLES.get(kind, kind), fontsize=10.5)
        ax.set_xlabel("page size")
    axes[0][0].set_ylabel("median time of one run (warm cache)")
    fig.legend([handles[n] for n in names if n in handles],
               [LEGEND.get(n, n) for n in names if n in handles],
               loc="lower center", ncol=min(5, len(handles)), frameon=False, fontsize=9)
    fig.suptitle("grelmota against the tools users pick instead, and the copy and start floors",
                 fontsize=12)
    fig.text(0.5, 0.905, caption, ha="center", fontsize=8, color="#555555", wrap=True)
    rows_of_legend = -(-len(handles) // min(5, len(handles)))
    fig.subplots_adjust(left=0.07, right=0.99, top=0.84, bottom=0.14 + 0.045 * rows_of_legend,
                        wspace=0.06)
    # The figures drawn go into the picture's description, so that a test can check each line
    # against them.
    figures = {kind: {name: [[b, t] for b, _, t in points]
                      for name, points in series[kind].items()} for kind in kinds}
    for path in paths:
        fig.savefig(path, format="svg",
                    metadata={"Date": None, "Description": FIGURES_NOTE + json.dumps(figures)})
    plt.close(fig)


def header(results):
    try:
        with open(os.path.join(results, "header.txt"), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    if sys.argv[1] == "--valid":
        sys.exit(0 if valid_export(sys.argv[2]) else 1)
    if sys.argv[1] == "--pivot":
        print("\n".join(pivot(load(sys.argv[2])) + [""] + load_table(loads(sys.argv[2]))))
        return
    if sys.argv[1] == "--svg":
        results = sys.argv[2]
        draw(load(results), sys.argv[3:], header(results))
        return
    results, elapsed, quick = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    load_note = f" Machine load: {sys.argv[4]}." if len(sys.argv) > 4 else ""
    rows = load(results)
    lines = table(rows)
    calls = load_table(loads(results))
    check_lines = checks(rows)
    note = " (quick run: 3 runs each, figures are rough)" if quick else ""
    run_line = f"{machine()}; the run took {elapsed // 60} min {elapsed % 60} s{note}.{load_note}"
    with open(os.path.join(results, "header.txt"), "w", encoding="utf-8") as f:
        f.write(run_line + "\n")
    text = "\n".join(
        ["# grelmota benchmark", "", run_line, "",
         "Median of hyperfine's runs (warm cache); MB/s = 10^6 bytes a second; × cp = time "
         "over cp's on the same page; peak MiB = maximum resident set size of one extra run "
         "under /usr/bin/time -v.", ""]
        + lines + (["", "## Load", ""] + calls if calls else [])
        + ["", "## Figure checks", ""] + check_lines)
    print(text)
    with open(os.path.join(results, "latest.md"), "w", encoding="utf-8") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
