#!/usr/bin/env python3
"""Writes every benchmark figure of the docs from the kept runs: the
generated parts of docs/benchmarks.md and docs/limits.md, and the picture
docs/benchmarks.svg (drawn by gnuplot).

  render_benchmarks.py [--no-picture]

The kept runs are bench/results/after.txt (bench/run_all.py --out) and
bench/results/log2csv.txt (bench/log2csv_bench.py --out). After a new run
of either, run this script and commit what it changed; scripts/check_docs.py
fails while a page or the picture differs from what it would write.

A page holds two kinds of generated text, and nothing else in it is a
measured figure:
  - a block between "<!-- generated: NAME -->" and "<!-- end: NAME -->",
    each on a line of its own (NAME is one of BLOCKS below);
  - a figure in prose, "<!-- fig SPEC -->1.23x<!-- /fig -->", where SPEC
    picks rows of a kept run and the script writes their value, or the
    range of their values ("0.41-0.58x"):
      PROGRAM CASE PEER          ratios of bench/results/after.txt
      log2csv CORPUS SIDE COLUMN a column of bench/results/log2csv.txt
                                 (vs_wc, vs_one: ratios; *_s: seconds;
                                 peak_mib: MiB)
      goal ...                   the goal of the rows the rest picks
    CASE, PEER, CORPUS and SIDE are shell-style patterns, and "a|b" takes
    either. A SPEC that picks no row fails.
"""
import argparse
import fnmatch
import hashlib
import importlib.util
import math
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEPT_TABLE = "bench/results/after.txt"
KEPT_TOOL = "bench/results/log2csv.txt"
RULES = "bench/rules.txt"
PAGES = ["docs/benchmarks.md", "docs/limits.md"]
PICTURE = "docs/benchmarks.svg"

# The tool's goals against `wc -l` on the same logs: its time on one
# processor, half of it on four, and on four 0.4 of its own one-processor
# time.
# The scan (rows to /dev/null) against `wc -l`, which writes nothing, within
# 3% as the library's cases; a run that writes its CSV file against its scan
# plus that file's write and sync alone, within 3% (the bound the written
# CSV sets).
TOOL_GOALS = {("scan_one", "vs_wc"): 1.03, ("scan_four", "vs_wc"): 0.5, ("scan_four", "vs_one"): 0.4,
              ("tool_one", "vs_bound"): 1.03, ("tool_four", "vs_bound"): 1.03}

STATUS_COLOURS = {"met": "#2e8b57", "bound": "#e69f00", "over": "#d62728"}
GROUP_GAP = 6        # room between two layers in the picture, in cases
GROUP_MIN_WIDTH = 24  # the least room a layer gets, in cases
STATUS_TITLES = {"met": "met", "bound": "bound by a rule", "over": "over its goal"}

FIGURE = re.compile(r"<!-- fig (?P<spec>[^>]*?) -->(?P<text>.*?)<!-- /fig -->")
BLOCK = re.compile(r"^<!-- generated: (?P<name>[a-z-]+) -->\n(?P<text>.*?)^<!-- end: (?P=name) -->$",
                   re.M | re.S)


def path(relative):
    return os.path.join(ROOT, relative)


def run_all_module():
    """bench/run_all.py, for its reader of kept tables."""
    spec = importlib.util.spec_from_file_location("run_all", path("bench/run_all.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Failure(Exception):
    pass


# --- The kept runs -----------------------------------------------------------------------------

def header_value(header, key):
    for line in header:
        if line.startswith(key + " "):
            return line[len(key) + 1:]
    return "?"


class KeptRuns:
    def __init__(self):
        run_all = run_all_module()
        rows, header = run_all.read_table(path(KEPT_TABLE))
        self.rows = list(rows.values())
        self.header = header
        self.tool_rows, self.tool_header = self.read_tool(path(KEPT_TOOL))
        self.layers = layer_order()
        self.program_layer = program_layers()
        self.rules = read_rules()

    @staticmethod
    def read_tool(file):
        header, rows, columns = [], [], None
        with open(file) as f:
            for line in f:
                if line.startswith("#"):
                    text = line[1:].strip()
                    if text.startswith("corpus "):
                        columns = text.split()
                    else:
                        header.append(text)
                    continue
                if line.strip() and columns:
                    rows.append(dict(zip(columns, line.split())))
        if columns is None:
            raise Failure("%s: no column line" % KEPT_TOOL)
        return rows, header

    def cases(self):
        """Rows that are library cases (no reference ratio, no error)."""
        return [row for row in self.rows if row["status"] in STATUS_COLOURS]

    def tool_cases(self):
        """The tool's ratios with their goals and status: (corpus, side,
        column, ratio, goal, status)."""
        found = []
        for row in self.tool_rows:
            for (side, column), goal in TOOL_GOALS.items():
                if row["side"] == side and number(row.get(column, "-")) == number(row.get(column, "-")):
                    ratio = number(row[column])
                    held = "bound" if column == "vs_bound" else "met"
                    found.append((row["corpus"], side, column, ratio, goal, held if ratio <= goal else "over"))
        return found


def layer_order():
    order = []
    with open(path("lib/LAYERS")) as f:
        for line in f:
            match = re.match(r"^([a-z]+):", line)
            if match and match.group(1) != "startup":
                order.append(match.group(1))
    return order


def program_layers():
    """Each benchmark program's layer: the folder of bench/ its source is in."""
    layers = {}
    for folder in sorted(os.listdir(path("bench"))):
        full = path(os.path.join("bench", folder))
        if os.path.isdir(full):
            for name in os.listdir(full):
                if name.endswith("_bench.cpp"):
                    layers[name[:-4]] = folder
    return layers


def read_rules():
    wording = {}
    with open(path(RULES)) as f:
        for line in f:
            if line.startswith("rule "):
                name, _, text = line[5:].partition("|")
                wording[name.strip()] = text.strip()
    return wording


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return float("nan")


# --- Figures in prose ----------------------------------------------------------------------------

def matches(value, pattern):
    return any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def show(value, unit):
    if unit == "x":
        if value >= 10:
            return "%.0f" % value
        if value >= 0.1:
            return "%.2f" % value
        return "%.2g" % value
    if unit == " s":
        return "%.3f" % value if value < 1 else "%.2f" % value
    return "%.1f" % value


def spread_text(values, unit):
    low, high = show(min(values), unit), show(max(values), unit)
    return (low if low == high else "%s-%s" % (low, high)) + unit


def figure(runs, spec):
    """The text a figure SPEC stands for."""
    words = spec.split()
    goal = words[:1] == ["goal"]
    if goal:
        words = words[1:]
    if words[:1] == ["log2csv"]:
        if len(words) != 4:
            raise Failure("fig %s: log2csv takes CORPUS SIDE COLUMN" % spec)
        corpus, side, column = words[1:]
        picked = [row for row in runs.tool_rows if matches(row["corpus"], corpus) and matches(row["side"], side)]
        if goal:
            values = [TOOL_GOALS[(row["side"], column)] for row in picked if (row["side"], column) in TOOL_GOALS]
        else:
            values = [number(row.get(column)) for row in picked]
        unit = "x" if column.startswith("vs_") else " s" if column.endswith("_s") else " MiB"
        source = KEPT_TOOL
    else:
        if len(words) != 3:
            raise Failure("fig %s: takes PROGRAM CASE PEER, or log2csv CORPUS SIDE COLUMN" % spec)
        program, case, peer = words
        picked = [row for row in runs.rows
                  if matches(row["program"], program) and matches(row["case"], case) and matches(row["peer"], peer)]
        values = [number(row["goal"] if goal else row["ratio"]) for row in picked]
        unit = "x"
        source = KEPT_TABLE
    values = [v for v in values if v == v]
    if not values:
        raise Failure("fig %s: %s holds no such figure" % (spec, source))
    return spread_text(values, unit)


# --- Generated blocks ---------------------------------------------------------------------------

def kept_runs_block(runs):
    counts = header_value(runs.header, "rows:")
    return "\n".join([
        "- `%s`: build %s; %s; load %s; %s. Rows: %s." % (
            KEPT_TABLE, header_value(runs.header, "build"), header_value(runs.header, "date"),
            header_value(runs.header, "load (1-minute average)"),
            header_value(runs.header, "run time").split(":")[0].strip() + " in all", counts),
        "- `%s`: build %s; %s; load %s." % (
            KEPT_TOOL, header_value(runs.tool_header, "build"), header_value(runs.tool_header, "date"),
            header_value(runs.tool_header, "load (1-minute average)")),
    ]) + "\n"


def counts_of(rows):
    counts = {status: 0 for status in STATUS_COLOURS}
    for row in rows:
        counts[row["status"]] += 1
    return counts


def picture_caption_block(runs):
    counts = counts_of(runs.cases())
    tool = runs.tool_cases()
    tool_counts = {s: sum(1 for case in tool if case[5] == s) for s in ("met", "bound", "over")}
    return ("Each dot is one case: the library's time over its peer's, on a log scale (below 1 the library "
            "is faster), grouped by layer from the bottom up, coloured by status: %d met, %d bound by a rule, "
            "%d over their goal, and for the tool %d met, %d bound and %d over (its scan's ratios to `wc -l` and "
            "to its own one-processor scan, and its file runs' to their scan plus the CSV's write, against "
            "their goals). Ratios printed for reference only (a rule alone, two peers, a scaling) are left "
            "out.\n" % (counts["met"], counts["bound"], counts["over"], tool_counts["met"], tool_counts["bound"],
                       tool_counts["over"]))


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def layers_block(runs):
    rows = []
    for layer in runs.layers:
        if layer == "tool":
            continue
        programs = sorted(p for p, l in runs.program_layer.items() if l == layer)
        cases = [row for row in runs.cases() if row["program"] in programs]
        if not cases:
            continue
        counts = counts_of(cases)
        ratios = [number(row["ratio"]) for row in cases]
        rows.append(["`%s`" % layer, ", ".join("`%s`" % p for p in programs if any(r["program"] == p for r in cases)),
                     str(counts["met"]), str(counts["bound"]), str(counts["over"]),
                     show(min(ratios), "x") + "x", show(statistics.median(ratios), "x") + "x",
                     show(max(ratios), "x") + "x"])
    return table(["layer", "programs", "met", "bound", "over", "lowest", "median", "highest"], rows)


def status_block(runs, status):
    rows = []
    for row in runs.cases():
        if row["status"] == status:
            cells = ["`%s`" % row["program"], "`%s`" % row["case"], "`%s`" % row["peer"],
                     show(number(row["ratio"]), "x") + "x", row["goal"]]
            if status == "bound":
                cells.append("`%s`" % row["rule"])
            rows.append(cells)
    header = ["program", "case", "peer", "ratio", "goal"] + (["rule"] if status == "bound" else [])
    return table(header, rows)


def tool_block(runs):
    corpora = []
    for row in runs.tool_rows:
        if row["corpus"] not in corpora:
            corpora.append(row["corpus"])
    out = []
    for corpus in corpora:
        sides = {row["side"]: row for row in runs.tool_rows if row["corpus"] == corpus}

        def cell(side, column, unit):
            value = number(sides.get(side, {}).get(column))
            return show(value, unit) + unit if value == value else "-"

        logs, _, rest = corpus.partition("-logs-")
        mib, _, every = rest.partition("-MiB-block-every-")
        out.append(["%s log%s, %s MiB, a block in %s entries" % (logs, "" if logs == "1" else "s", mib, every),
                    cell("scan_one", "vs_wc", "x"), cell("scan_four", "vs_wc", "x"),
                    cell("scan_four", "vs_one", "x"),
                    cell("tool_one", "vs_bound", "x"), cell("tool_four", "vs_bound", "x"),
                    cell("tool_one", "vs_wc", "x") + ", " + cell("tool_four", "vs_wc", "x"),
                    " / ".join(cell(side, "wall_s", " s")
                               for side in ("scan_one", "scan_four", "tool_one", "tool_four", "csv_write", "wc")),
                    ", ".join(cell(side, "peak_mib", " MiB").replace(" MiB", "")
                              for side in ("tool_one", "tool_four", "tool_eight")) + " MiB"])
    goals = "goals: %sx, %sx and %sx; %sx" % tuple(show(TOOL_GOALS[key], "x") for key in (
        ("scan_one", "vs_wc"), ("scan_four", "vs_wc"), ("scan_four", "vs_one"), ("tool_one", "vs_bound")))
    return table(["corpus", "scan, one processor / `wc -l`", "scan, four / `wc -l`", "scan, four / one",
                  "file, one / (scan + CSV write)", "file, four / (scan + CSV write)", "file, one and four / `wc -l`",
                  "wall time: scan one, four; file one, four; CSV write; `wc -l`",
                  "peak memory at 1, 4, 8 threads"], out) + \
        "\nThe medians of the turns (%s). The scan sends the rows to /dev/null; a file run writes them into a new " \
        "file that it syncs and renames over the output, whose write and sync alone (`dd conv=fsync` of the " \
        "same bytes) is the CSV write.\n" % goals


def rules_block(runs):
    bound = {}
    for row in runs.cases():
        if row["rule"] in runs.rules:
            bound.setdefault(row["rule"], []).append(row)
    lines = []
    for name in runs.rules:
        rows = bound.get(name, [])
        over = [row for row in rows if row["status"] == "bound"]
        programs = sorted({row["program"] for row in rows})
        lines.append("- `%s` (%s): %d case%s, %d of them over the goal. %s" % (
            name, ", ".join("`%s`" % p for p in programs) or "no case in the table", len(rows),
            "" if len(rows) == 1 else "s", len(over), runs.rules[name]))
    return "\n".join(lines) + "\n"


BLOCKS = {
    "kept-runs": kept_runs_block,
    "picture-caption": picture_caption_block,
    "layers": layers_block,
    "over": lambda runs: status_block(runs, "over"),
    "bound": lambda runs: status_block(runs, "bound"),
    "tool": tool_block,
    "rules": rules_block,
}


# --- Pages -------------------------------------------------------------------------------------

def render_page(runs, text, page):
    """The page with its generated parts written anew; raises Failure
    naming the line of a figure or block it cannot write."""
    def line_of(offset):
        return text.count("\n", 0, offset) + 1

    def block(match):
        name = match.group("name")
        if name not in BLOCKS:
            raise Failure("%s:%d: no generated part named %s" % (page, line_of(match.start()), name))
        return "<!-- generated: %s -->\n%s<!-- end: %s -->" % (name, BLOCKS[name](runs), name)

    def fig(match):
        try:
            return "<!-- fig %s -->%s<!-- /fig -->" % (match.group("spec"), figure(runs, match.group("spec")))
        except Failure as failure:
            raise Failure("%s:%d: %s" % (page, line_of(match.start()), failure))

    # Figures first: each stays on its line, so the blocks' lines hold too.
    text = FIGURE.sub(fig, text)
    return BLOCK.sub(block, text)


# --- The picture ---------------------------------------------------------------------------------

def picture_script(runs, output):
    """The gnuplot script (with its data) that draws the picture."""
    points = {status: [] for status in STATUS_COLOURS}
    labels, separators = [], []
    x = 0.0
    for layer in runs.layers:
        if layer == "tool":
            group = [(case[5], case[3]) for case in runs.tool_cases()]
        else:
            programs = sorted(p for p, l in runs.program_layer.items() if l == layer)
            group = [(row["status"], number(row["ratio"])) for program in programs
                     for row in runs.cases() if row["program"] == program]
        if not group:
            continue
        if labels:
            separators.append(x + GROUP_GAP / 2)
            x += GROUP_GAP
        # A small layer still gets room for its name.
        width = max(len(group), GROUP_MIN_WIDTH)
        step = width / len(group)
        for index, (status, ratio) in enumerate(group):
            points[status].append((x + step * (index + 0.5), ratio))
        labels.append(("%s (%d)" % (layer, len(group)), x + width / 2))
        x += width
    all_ratios = [r for values in points.values() for _, r in values]
    low = min(-1, math.floor(math.log10(min(all_ratios))))
    high = max(1, math.ceil(math.log10(max(all_ratios))))
    ytics = ", ".join("'%s' %g" % ("%g" % 10 ** k if -3 <= k <= 3 else "10^{%d}" % k, 10 ** k)
                      for k in range(low, high + 1))
    lines = [
        "set terminal svg size 1100,560 fixed enhanced font 'DejaVu Sans,12' background rgb 'white'",
        "set output '%s'" % output,
        "set logscale y",
        "set yrange [%g:%g]" % (10 ** low, 10 ** high),
        "set xrange [0:%g]" % x,
        "set ylabel 'ratio (log scale; below 1 the library is faster)'",
        "set ytics (%s) nomirror" % ytics,
        "set grid ytics lc rgb '#dddddd'",
        "set xtics (%s) rotate by 30 right nomirror scale 0" % ", ".join("'%s' %g" % label for label in labels),
        "set key outside top center horizontal",
        "set border 3",
        "set bmargin 6",
    ]
    for at in separators:
        lines.append("set arrow from %g,%g to %g,%g nohead lc rgb '#bbbbbb' dt 3" % (at, 10 ** low, at, 10 ** high))
    plots = []
    for status, values in points.items():
        name = "$%s" % status
        lines.append("%s << EOD" % name)
        lines += ["%.2f %.4g" % point for point in values] or ["-1 1"]
        lines.append("EOD")
        plots.append("%s using 1:2 with points pt 7 ps 0.5 lc rgb '%s' title '%s (%d)'" % (
            name, STATUS_COLOURS[status], STATUS_TITLES[status], len(values)))
    plots.append("1 with lines lc rgb '#444444' dt 2 title 'same time as the peer'")
    lines.append("plot " + ", \\\n     ".join(plots))
    return "\n".join(lines) + "\n"


def picture_digest(script):
    return hashlib.sha256(script.encode()).hexdigest()[:16]


def picture_stamp(script):
    return "<!-- drawn by scripts/render_benchmarks.py from the kept runs; data %s -->" % picture_digest(script)


def draw_picture(runs):
    script = picture_script(runs, path(PICTURE) + ".tmp")
    stamp = picture_stamp(script.replace(path(PICTURE) + ".tmp", PICTURE))
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Failure("gnuplot failed (scripts/setup.sh installs it): %s" % error)
    with open(path(PICTURE) + ".tmp") as f:
        svg = f.read()
    # The stamp after the XML declaration: scripts/check_docs.py compares
    # it with the data of the kept runs, without gnuplot.
    head, newline, rest = svg.partition("\n")
    with open(path(PICTURE) + ".tmp", "w") as f:
        f.write(head + newline + stamp + "\n" + rest)
    os.replace(path(PICTURE) + ".tmp", path(PICTURE))


def expected_stamp(runs):
    return picture_stamp(picture_script(runs, PICTURE))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-picture", action="store_true", help="leave docs/benchmarks.svg as it is")
    args = parser.parse_args()
    try:
        runs = KeptRuns()
        pages = {}
        for page in PAGES:  # all of them first: a failure writes none
            with open(path(page)) as f:
                text = f.read()
            pages[page] = (text, render_page(runs, text, page))
        for page, (text, fresh) in pages.items():
            if fresh != text:
                with open(path(page), "w") as f:
                    f.write(fresh)
                print("wrote %s" % page)
        if not args.no_picture:
            draw_picture(runs)
            print("drew %s" % PICTURE)
    except Failure as failure:
        sys.exit("render_benchmarks: %s" % failure)


if __name__ == "__main__":
    main()
