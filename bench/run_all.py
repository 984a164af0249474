#!/usr/bin/env python3
"""Runs every benchmark program of build/<preset>/bench/, pinned, and prints
one table of the library's ratios to its peers: program, case, peer, ratio
(median of the repetitions), its spread over them, the goal, the status
and the rule of docs/limits.md that bounds the case (bench/rules.txt).

  run_all.py [--preset P | --bench-dir DIR | --from-raw DIR] [--cpus CORE]
             [--thread-cpus LIST] [--repetitions N] [--only REGEX]
             [--skip REGEX] [--out FILE] [--raw DIR] [--label TEXT] [--list]
  run_all.py --compare BEFORE AFTER
  run_all.py --restate TABLE [--out FILE]

Every program runs under `taskset -c`: the single-threaded ones on one core
(--cpus; by default the idlest core this process may use, measured over a
second), the multi-threaded lock, thread, log and registry programs on a set
of cores (--thread-cpus; by default the four idlest). Each runs with
--benchmark_repetitions (3) and writes its results as JSON beside its
console output in the raw folder; a program that runs past 3 minutes that
way has a shorter --benchmark_min_time here (MIN_TIME).

A ratio is the library's time over its peer's (below 1: the library is
faster). Rows come from what the programs print:
  - the ratio lines of bench::RatioReporter ("ours / theirs = r": the
    ratio of the medians; peer is the other benchmark's name);
  - the ratio counters of the paired and in-turns cases ("ratio", "vs_*",
    "*_vs_*"; peer is the counter's name), the median of the repetitions;
  - search_bench's table of ratios;
  - the pairs rules.txt names for programs that print no ratio for them
    (the ratio of the two benchmarks' medians).
Spread is (largest - smallest) / median of the ratio over the repetitions,
in percent. The goal is 1.03 (a case counts as met within 3% of its peer),
1.2 for contended locks and logging (rules.txt says which); status is
"met" within the goal, "bound" over it where a rule of docs/limits.md bounds the
case, "over" otherwise, "info" for a ratio printed for reference (a rule
alone, two peers, a scaling) and "error" where the program failed.

--out writes the table to a file as well; --raw keeps each program's
console and JSON output (default build/<preset>/bench_results), from
which --from-raw makes the table again without running. --compare reads
two tables (before, after) and tells which cases got slower by more than
the noise (3%, or the two runs' mean spread where larger), which met their
goal, and which are left over it; rules.txt's "same" lines pair cases
renamed in between; it exits with 1 when a case got slower. --restate classifies a kept table again after
rules.txt changed.
"""
import argparse
import fnmatch
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RULES = os.path.join(HERE, "rules.txt")

# Programs whose cases run several threads: pinned to --thread-cpus.
THREADED = {"lock_bench", "rw_lock_bench", "event_bench", "thread_bench", "async_log_bench", "registry_bench"}

# Minimum time per benchmark (seconds) for the programs that run past 3
# minutes with --benchmark_repetitions=3 at the library's default (0.5 s).
# registry_text_bench's unbuffered INI import runs a fixed single
# iteration of 40-100 s per repetition, which no minimum time shortens.
MIN_TIME = {"lock_bench": 0.25, "registry_text_bench": 0.2, "search_bench": 0.3, "textconv_bench": 0.2}

DEFAULT_GOAL = 1.03
RATIO_COUNTER = re.compile(r"^(ratio|vs_.+|.+_vs_.+)$")
RATIO_LINE = re.compile(r"^(\S+)\s+/\s+(\S+)\s+=\s+(\S+)\s*$")
COLUMNS = ["program", "case", "peer", "ratio", "spread%", "goal", "status", "rule"]


# --- Cores and load ------------------------------------------------------------------------

def cpu_times():
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                values = [int(v) for v in fields]
                times[int(name[3:])] = (values[3] + values[4], sum(values))  # idle + iowait, all
    return times


def idlest_cores(count, seconds=1.0):
    """The `count` cores this process may use that were idlest over `seconds`."""
    allowed = sorted(os.sched_getaffinity(0))
    before = cpu_times()
    time.sleep(seconds)
    after = cpu_times()

    def idle(core):
        total = after[core][1] - before[core][1]
        return (after[core][0] - before[core][0]) / total if total else 0.0

    ranked = sorted(allowed, key=lambda core: -idle(core))
    return ranked[:count], {core: idle(core) for core in allowed}


def load():
    with open("/proc/loadavg") as loadavg:
        return float(loadavg.read().split()[0])


# --- Rules ---------------------------------------------------------------------------------

class Rules:
    """bench/rules.txt: the rules of docs/limits.md, the cases they bound, the goals
    other than 1.03, the ratios that are no library case, and renamed cases."""

    def __init__(self, path):
        self.wording, self.bound, self.goals, self.info, self.same = {}, [], [], [], {}
        self.pairs = []
        with open(path) as rules:
            for number, raw in enumerate(rules, 1):
                line = raw.strip()
                if not line or line.startswith("#"):
                    continue
                kind, _, rest = line.partition(" ")
                if kind == "rule":
                    name, _, text = rest.partition("|")
                    self.wording[name.strip()] = text.strip()
                    continue
                fields = rest.split()
                if kind in ("bound", "goal", "info") and len(fields) == 4:
                    target = {"bound": self.bound, "goal": self.goals, "info": self.info}[kind]
                    target.append((tuple(fields[:3]), fields[3]))
                elif kind == "pair" and len(fields) == 3:
                    self.pairs.append(tuple(fields))
                elif kind == "same" and len(fields) == 6:
                    self.same[tuple(fields[:3])] = tuple(fields[3:])
                else:
                    sys.exit("%s:%d: cannot read: %s" % (path, number, line))
        for _, name in self.bound:
            if name not in self.wording:
                sys.exit("%s: rule %s bounds a case but has no wording" % (path, name))

    @staticmethod
    def _find(table, key):
        for patterns, value in table:
            if all(fnmatch.fnmatchcase(k, p) for k, p in zip(key, patterns)):
                return value
        return None

    def classify(self, key):
        """(goal, rule, kind of reference ratio or None) of a row."""
        goal = self._find(self.goals, key)
        return float(goal) if goal else DEFAULT_GOAL, self._find(self.bound, key), self._find(self.info, key)


# --- Reading a program's output ------------------------------------------------------------

def name(text):
    return re.sub(r"\s+", "_", text.strip())


def spread(values):
    values = [v for v in values if v == v and v > 0]
    if len(values) < 2:
        return float("nan")
    return (max(values) - min(values)) / statistics.median(values) * 100


def benchmark_runs(json_path):
    """Per run name: the repetitions' entries and the median's (or the one
    run's) entry."""
    try:
        with open(json_path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    runs = {}
    for entry in data.get("benchmarks", []):
        run = runs.setdefault(entry.get("run_name", entry["name"]), {"reps": [], "median": None, "error": None})
        if entry.get("error_occurred"):
            run["error"] = entry.get("error_message", "error")
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                run["median"] = entry
        else:
            run["reps"].append(entry)
    for run in runs.values():
        if run["median"] is None and run["reps"]:
            run["median"] = run["reps"][0]
    return runs


def shown_time(entry):
    """The time RatioReporter keeps: the library's side of a timed pair."""
    if "velk_ms" in entry:
        return entry["velk_ms"]
    return entry.get("real_time", float("nan"))


def rows_of(program, console, runs, pairs=()):
    """(case, peer, ratio, spread) of every ratio the program printed, and
    of the pairs (ours, theirs) that rules.txt names for a program that
    prints none for them: the ratio of the medians."""
    rows = []
    seen = set()

    def add(case, peer, ratio, spread_value):
        key = (case, peer)
        if key not in seen:
            seen.add(key)
            rows.append((case, peer, ratio, spread_value))

    lines = re.sub(r"\x1b\[[0-9;]*m", "", console).splitlines()
    # search_bench's table: a heading "Velk / peer" and the peers' line, then
    # one row per case, a label and a ratio per column ("-": not run).
    for at, line in enumerate(lines):
        if not line.startswith("Velk / peer"):
            continue
        columns = line.split()[3:]
        peers = lines[at + 1].split() if at + 1 < len(lines) else []
        for row in lines[at + 2:]:
            tokens = row.split()
            values = []
            while tokens and re.fullmatch(r"-|[0-9.]+|nan|inf", tokens[-1]):
                values.insert(0, tokens.pop())
            if not tokens or not values:
                break
            label = " ".join(tokens)
            for column, value in enumerate(values):
                if value == "-":
                    continue
                if len(values) == 1 and " / " in label:
                    case, peer = (name(part) for part in label.rsplit(" / ", 1))
                else:
                    case = name(label) + "/" + (columns[column] if column < len(columns) else str(column))
                    peer = peers[column] if column < len(peers) else "peer"
                add(case, peer, float(value), float("nan"))
    # RatioReporter's lines: the ratio of the medians, spread from the
    # repetitions paired in order.
    for line in lines:
        match = RATIO_LINE.match(line)
        if not match or line.startswith("Velk / peer"):
            continue
        ours, theirs, value = match.groups()
        try:
            ratio = float(value)
        except ValueError:
            continue
        a, b = runs.get(ours), runs.get(theirs)
        reps = []
        if a and b:
            reps = [shown_time(x) / shown_time(y) for x, y in zip(a["reps"], b["reps"]) if shown_time(y) > 0]
        add(ours, theirs, ratio, spread(reps))
    # The ratio counters of paired and in-turns cases.
    for run_name, run in runs.items():
        median = run["median"]
        if median is None:
            continue
        for counter, value in median.items():
            if RATIO_COUNTER.match(counter) and isinstance(value, (int, float)):
                add(run_name, counter, float(value), spread([rep.get(counter, float("nan")) for rep in run["reps"]]))
    for ours, theirs in pairs:
        a, b = runs.get(ours), runs.get(theirs)
        if a and b and a["median"] and b["median"] and shown_time(b["median"]) > 0:
            reps = [shown_time(x) / shown_time(y) for x, y in zip(a["reps"], b["reps"]) if shown_time(y) > 0]
            add(ours, theirs, shown_time(a["median"]) / shown_time(b["median"]), spread(reps))
    for run_name, run in runs.items():
        if run["error"]:
            add(run_name, "-", float("nan"), float("nan"))
    return rows


# --- Running ---------------------------------------------------------------------------------

def programs(bench_dir):
    found = []
    for entry in sorted(os.listdir(bench_dir)):
        path = os.path.join(bench_dir, entry)
        if entry.endswith("_bench") and os.path.isfile(path) and os.access(path, os.X_OK):
            found.append(entry)
    return found


def run_program(program, path, cpus, repetitions, raw):
    json_path = os.path.join(raw, program + ".json")
    command = ["taskset", "-c", cpus, path, "--benchmark_repetitions=%d" % repetitions, "--benchmark_color=false",
               "--benchmark_out=" + json_path, "--benchmark_out_format=json"]
    if program in MIN_TIME:
        command.append("--benchmark_min_time=%g" % MIN_TIME[program])
    with open(os.path.join(raw, program + ".cmd"), "w") as f:
        f.write(" ".join(shlex.quote(part) for part in command) + "\n")
    load_before = load()
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", cwd=raw)
    seconds = time.monotonic() - start
    with open(os.path.join(raw, program + ".txt"), "w") as f:
        f.write(result.stdout)
    run = {"code": result.returncode, "seconds": seconds, "load": [load_before, load()], "cpus": cpus,
           "date": time.strftime("%Y-%m-%d %H:%M")}
    with open(os.path.join(raw, program + ".run"), "w") as f:
        json.dump(run, f)
    return run, result.stdout, benchmark_runs(json_path)


def load_program(program, raw):
    """What run_program kept of an earlier run."""
    with open(os.path.join(raw, program + ".txt")) as f:
        console = f.read()
    try:
        with open(os.path.join(raw, program + ".run")) as f:
            run = json.load(f)
    except (OSError, ValueError):
        run = {"code": 0, "seconds": float("nan"), "load": [], "cpus": "?"}
    return run, console, benchmark_runs(os.path.join(raw, program + ".json"))


def table_lines(rows, header):
    cells = [COLUMNS] + [[row[c] for c in COLUMNS] for row in rows]
    widths = [max(len(cell[i]) for cell in cells) for i in range(len(COLUMNS))]
    out = ["# " + line for line in header]
    out.append("# " + "  ".join(c.ljust(w) for c, w in zip(COLUMNS, widths)).rstrip())
    for cell in cells[1:]:
        out.append("  ".join(c.ljust(w) for c, w in zip(cell, widths)).rstrip())
    return out


def make_row(rules, program, case, peer, ratio, spread_value):
    goal, rule, info = rules.classify((program, case, peer))
    if ratio != ratio:
        status = "error"
    elif info:
        status = "info"
    elif ratio <= goal:
        status = "met"
    else:
        status = "bound" if rule else "over"
    return {"program": program, "case": case, "peer": peer,
            "ratio": "nan" if ratio != ratio else "%.4g" % ratio,
            "spread%": "-" if spread_value != spread_value else "%.1f" % spread_value,
            "goal": "%g" % goal, "status": status, "rule": "(%s)" % info if info else (rule or "-")}


def git_head():
    try:
        head = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip() or "?"
        # A build of changed sources is no build of that commit: say so.
        sources = ["lib", "tool", "bench", ":(exclude)bench/results"]
        changed = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--"] + sources,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if changed else "")
    except OSError:
        return "?"


def run_all(args):
    rules = Rules(RULES)
    bench_dir = args.bench_dir or os.path.join(ROOT, "build", args.preset, "bench")
    if args.from_raw:
        found = sorted(name[:-4] for name in os.listdir(args.from_raw) if name.endswith("_bench.txt"))
    elif os.path.isdir(bench_dir):
        found = programs(bench_dir)
    else:
        sys.exit("no benchmark folder %s: build the %s preset first" % (bench_dir, args.preset))
    chosen = [p for p in found
              if (not args.only or re.search(args.only, p)) and not (args.skip and re.search(args.skip, p))]
    if args.list:
        for program in chosen:
            print(program, "(threaded)" if program in THREADED else "", MIN_TIME.get(program, ""))
        return
    log = sys.stderr
    if args.from_raw:
        raw = os.path.abspath(args.from_raw)
        cpus = thread_cpus = "?"
    else:
        idlest, idle = idlest_cores(4)
        cpus = args.cpus if args.cpus is not None else str(idlest[0])
        thread_cpus = args.thread_cpus or ",".join(str(c) for c in sorted(idlest))
        raw = os.path.abspath(args.raw or os.path.join(os.path.dirname(bench_dir), "bench_results"))
        os.makedirs(raw, exist_ok=True)
        print("cores idle over 1 s: %s; single-threaded programs on %s, threaded ones on %s; raw output in %s"
              % (" ".join("%d:%.0f%%" % (c, 100 * idle[c]) for c in sorted(idle)), cpus, thread_cpus, raw),
              file=log)
    rows, durations, loads = [], [], []
    started = time.monotonic()
    date = time.strftime("%Y-%m-%d %H:%M")
    for program in chosen:
        on = thread_cpus if program in THREADED else cpus
        print("%-24s on %-8s ..." % (program, on), end="", flush=True, file=log)
        if args.from_raw:
            run, console, runs = load_program(program, raw)
            date = min(date, run.get("date", date))
            if program in THREADED:
                thread_cpus = run["cpus"]
            else:
                cpus = run["cpus"]
        else:
            run, console, runs = run_program(program, os.path.join(bench_dir, program), on, args.repetitions, raw)
        code, seconds, load_pair = run["code"], run["seconds"], run["load"]
        durations.append((program, seconds))
        loads.extend(load_pair)
        found = rows_of(program, console, runs, [(o, t) for p, o, t in rules.pairs if p == program])
        print(" %4.0f s, %3d ratios, load %s%s" % (seconds, len(found), "-".join("%.1f" % v for v in load_pair),
                                                 "" if code == 0 else ", exit %d" % code), file=log)
        if code != 0:
            found.append(("(exit %d)" % code, "-", float("nan"), float("nan")))
        rows.extend(make_row(rules, program, *row) for row in found)
    total = sum(seconds for _, seconds in durations) if args.from_raw else time.monotonic() - started
    counts = {}
    for row in rows:
        counts[row["status"]] = counts.get(row["status"], 0) + 1
    header = [
        "Velk benchmark table, bench/run_all.py",
        "build %s" % (args.label or "of commit " + git_head()),
        "date %s; %d repetitions; single-threaded programs on core %s, threaded ones on %s"
        % (date, args.repetitions, cpus, thread_cpus),
        "load (1-minute average) %.1f-%.1f over the run; %d cores" % (min(loads, default=0), max(loads, default=0),
                                                                      os.cpu_count()),
        "run time %.0f s: %s" % (total, ", ".join("%s %.0f" % d for d in durations)),
        "rows: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())),
    ]
    text = finish(rows, header, rules)
    sys.stdout.write(text)
    if args.out:
        write(args.out, text)


def finish(rows, header, rules):
    lines = table_lines(rows, header)
    used = sorted({row["rule"] for row in rows if row["rule"] in rules.wording})
    if used:
        lines.append("#")
        lines.append("# rules (docs/limits.md):")
        lines.extend("#   %s: %s" % (rule, rules.wording[rule]) for rule in used)
    return "\n".join(lines) + "\n"


def write(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# --- Comparing two tables ----------------------------------------------------------------------

def read_table(path):
    rows, header = {}, []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                header.append(line[2:].rstrip() if line.startswith("# ") else line[1:].rstrip())
                continue
            fields = line.split()
            if len(fields) != len(COLUMNS):
                continue
            row = dict(zip(COLUMNS, fields))
            rows[(row["program"], row["case"], row["peer"])] = row
    return rows, header


def number(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")


def percent(text):
    value = number(text)
    return value if value == value else 0.0


def compare(before_path, after_path):
    rules = Rules(RULES)
    before, _ = read_table(before_path)
    after, _ = read_table(after_path)
    # Cases renamed since: their new key.
    renamed = {key: rules.same.get(key, key) for key in before}
    slower, met, left, bound, faster = [], [], [], [], []
    matched = set()
    for key, old in before.items():
        new_key = renamed[key]
        new = after.get(new_key)
        if new is None:
            continue
        matched.add(new_key)
        if new["status"] in ("info", "error") or old["status"] in ("info", "error"):
            continue
        a, b = number(old["ratio"]), number(new["ratio"])
        noise = max(3.0, (percent(old["spread%"]) + percent(new["spread%"])) / 2) / 100
        line = "%-20s %-56s %-22s %8.4g -> %8.4g  (goal %s, noise %.0f%%)%s" % (
            key[0], key[1], key[2], a, b, new["goal"], noise * 100,
            "" if new_key == key else "  [now %s %s]" % new_key[1:])
        if b > a * (1 + noise):
            slower.append(line)
        elif b < a / (1 + noise):
            faster.append(line)
        if new["status"] == "met":
            if old["status"] != "met":
                met.append(line)
        elif new["status"] == "bound":
            bound.append(line + "  rule " + new["rule"])
        else:
            left.append(line)
    # Programs the after table has not run at all are no renamed cases.
    ran = {key[0] for key in after}
    only_before = [k for k in before if renamed[k] not in after and renamed[k][0] in ran]
    missing = sorted({key[0] for key in before} - ran)
    only_after = [k for k in after if k not in matched]
    total_after = [r for r in after.values() if r["status"] not in ("info", "error")]
    print("%s -> %s: %d cases matched; after: %d met, %d bound by a rule, %d over their goal"
          % (before_path, after_path, len(matched), sum(r["status"] == "met" for r in total_after),
             sum(r["status"] == "bound" for r in total_after), sum(r["status"] == "over" for r in total_after)))
    for title, lines in (("Slower by more than the noise", slower), ("Newly within the goal", met),
                         ("Faster by more than the noise", faster), ("Over the goal, bound by a rule", bound),
                         ("Over the goal, no rule", left)):
        print("\n%s (%d):" % (title, len(lines)))
        for line in lines:
            print("  " + line)
    if missing:
        print("\nPrograms not in %s: %s" % (after_path, " ".join(missing)))
    for title, keys in (("Only before (renamed? add a 'same' line to bench/rules.txt)", only_before),
                        ("Only after", only_after)):
        if keys:
            print("\n%s (%d):" % (title, len(keys)))
            for key in keys:
                print("  %-20s %-56s %s" % key)
    return 1 if slower else 0


def restate(path):
    """The table again with the goals, statuses and rules of rules.txt as it
    is now."""
    rules = Rules(RULES)
    rows, header = read_table(path)
    header = [line for line in header if line and not line.startswith(("program ", "rules (", "  "))]
    while header and header[-1] == "":
        header.pop()
    fresh = []
    for (program, case, peer), row in rows.items():
        new = make_row(rules, program, case, peer, number(row["ratio"]), number(row["spread%"]))
        fresh.append(new)
    counts = {}
    for row in fresh:
        counts[row["status"]] = counts.get(row["status"], 0) + 1
    header = [line if not line.startswith("rows: ") else "rows: " + ", ".join("%s %d" % kv for kv in sorted(counts.items()))
              for line in header]
    return finish(fresh, header, rules)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--preset", default="default", help="build/<preset>/bench (default: default)")
    parser.add_argument("--bench-dir", help="the folder of the benchmark programs, instead of the preset's")
    parser.add_argument("--cpus", help="the core of the single-threaded programs (default: the idlest)")
    parser.add_argument("--thread-cpus", help="the cores of the threaded programs (default: the four idlest)")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--only", help="run only the programs whose names match this regular expression")
    parser.add_argument("--skip", help="leave out the programs whose names match this regular expression")
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--raw", help="folder of each program's console and JSON output "
                                      "(default: build/<preset>/bench_results)")
    parser.add_argument("--from-raw", metavar="DIR",
                        help="make the table from the raw output of an earlier run instead of running")
    parser.add_argument("--label", help="what the header says of the build (default: the commit checked out)")
    parser.add_argument("--list", action="store_true", help="list the programs that would run")
    parser.add_argument("--restate", metavar="TABLE",
                        help="classify a table's rows again by rules.txt as it is now (rewrites it, or --out)")
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"), help="compare two tables")
    args = parser.parse_args()
    if args.restate:
        text = restate(args.restate)
        sys.stdout.write(text)
        write(args.out or args.restate, text)
        return
    if args.compare:
        sys.exit(compare(*args.compare))
    run_all(args)


if __name__ == "__main__":
    main()
