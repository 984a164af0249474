#!/usr/bin/env python3
"""Benchmark of qorma-log2csv on generated corpora of service logs
(gen_log_corpus.py writes them): four logs of 1 GiB in all, and one log of
1 GiB. The tool runs on one processor and on four (it scans on as many
threads as it may use), `wc -l` on one processor, as users run it, and an
awk script doing the same job on one. Files are read from the page cache
(read once before timing). The runs of a corpus take turns, their order
rotating, so that a change of load hits all of them; the medians of wall,
user and system time are printed, each run's ratio to the `wc -l` run of
its turn, the four-processor run's ratio to the one-processor run, and
peak memory at 1, 4 and 8 threads. Every CSV the tool writes must equal,
byte for byte, that of its run on one processor (one thread).

`wc -l` writes nothing, and the tool writes 70 MB of CSV into a new file
that it syncs before it renames it into place (each side's output of the
turn before is removed untimed first, and the corpus read into the page
cache again before each turn). So the turns also
time the tool with its rows going to standard output, there /dev/null
(the scan alone: the same reading as `wc -l`, and the rows made), and the
CSV's bytes written into a new file and synced alone (`dd conv=fsync`, on
the one-processor list): each file run's ratio to its scan plus that
write is its ratio to the bound the written CSV sets. With --base, an
earlier build of the tool writes its file on one processor in the same
turns, its CSV held to the same bytes, and the tool's user time is given
against it: the mean of the turns' user times over the mean of the
earlier build's (user time is counted by the clock's ticks, so one run's
moves by a tick; the means of many turns compare).

  log2csv_bench.py [--tool PATH] [--corpus DIR] [--mib M] [--runs N]
                   [--one CPU] [--four CPUS] [--eight CPUS] [--pick-idle]
                   [--block-every B[,B...]] [--layouts four,one] [--awk-runs N]
                   [--expect CSV] [--base TOOL] [--base-label TEXT]
                   [--out FILE] [--label TEXT]

--one, --four and --eight are taskset -c lists (default 0, 0-3 and 0-7);
--pick-idle takes instead, before each turn, the processors that were the
least busy in the last third of a second (a machine shared with others);
--block-every B writes corpora with a statistics block for one entry in B
(default 8; a list runs every layout at each); --expect names a CSV that the tool's from the four-log corpus
must equal byte for byte (that of an earlier build, say); --awk-runs 0
leaves the awk script out. The load average is printed before and after.

--out keeps the result as a table (bench/results/log2csv.txt is the kept
one, from which scripts/render_benchmarks.py draws the docs' figures): its
header names the build (the commit checked out, or --label), the date, the
processors and the load; a row per corpus and side with the medians of
wall, user and system time, the best wall time, the ratio to `wc -l` (the
median of the turns' ratios), the four-processor run's to the
one-processor run's, the file run's to its scan plus the CSV's write, the
one-processor file run's user time against the earlier build's
(vs_base_user), and peak memory; with --base the header names that build
(--base-label, else its path). Sides: tool_one, tool_four (and
tool_eight, peak memory alone), scan_one, scan_four (rows to /dev/null),
csv_write, wc, awk, base_one (the earlier build's file run). A value not
measured is "-".
"""
import argparse
import glob
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from run_all import git_head  # the build a kept table names

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"  # Debian package "time"
LAYOUTS = {"four": 4, "one": 1}  # logs per corpus


def run(command):
    """Wall, user and system time of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("failed (%d): %s" % (child.returncode, " ".join(command)))
    return elapsed, usage.ru_utime, usage.ru_stime


def peak_kib(command):
    """Peak resident memory of one run, through GNU time: a child of this
    process would count this process's own memory in its peak."""
    if not os.path.exists(GNU_TIME):
        return float("nan")
    result = subprocess.run([GNU_TIME, "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 24)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def cpu_times():
    """Busy and total ticks of each processor."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3] != " ":
                fields = line.split()
                ticks = [int(x) for x in fields[1:]]
                times[int(fields[0][3:])] = (sum(ticks) - ticks[3] - ticks[4], sum(ticks))
    return times


def idle_cpus(count):
    """The `count` processors the least busy over a third of a second, as a
    taskset -c list."""
    allowed = os.sched_getaffinity(0)
    before = cpu_times()
    time.sleep(0.33)
    after = cpu_times()
    busy = {c: (after[c][0] - before[c][0]) / max(1, after[c][1] - before[c][1]) for c in after if c in allowed}
    return ",".join(str(c) for c in sorted(sorted(busy, key=busy.get)[:count]))


def corpus_name(layout, mib, block_every):
    return "%d-logs-%d-MiB-block-every-%d" % (LAYOUTS[layout], mib, block_every)


def corpus(base, layout, mib, block_every):
    """The corpus' files, written first when missing or of another size."""
    files_wanted = LAYOUTS[layout]
    folder = os.path.join(base, corpus_name(layout, mib, block_every))
    files = sorted(glob.glob(os.path.join(folder, "corpus-*.log")))
    if len(files) != files_wanted or abs(sum(map(os.path.getsize, files)) - mib * 2 ** 20) > mib * 2 ** 16:
        for stale in files:
            os.remove(stale)
        print("writing a %d MiB corpus of %d logs to %s ..." % (mib, files_wanted, folder), flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_log_corpus.py"), folder, "--files",
                        str(files_wanted), "--mib", str(mib), "--block-every", str(block_every)],
                       check=True, stdout=subprocess.DEVNULL)
        files = sorted(glob.glob(os.path.join(folder, "corpus-*.log")))
    warm(files)
    return folder, files


def warm(files):
    """The files into the page cache (again: a page the system dropped
    would be read from the disk in a timed run)."""
    for path in files:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def cpu_count(cpus):
    """Processors in a taskset -c list."""
    count = 0
    for item in cpus.split(","):
        low, _, high = item.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def bench_corpus(args, layout, block_every, out, table):
    """Runs one corpus, prints its figures and adds its rows to `table`;
    True when every CSV was as expected."""
    folder, files = corpus(args.corpus, layout, args.mib, block_every)
    sizes = [os.path.getsize(p) for p in files]
    pattern = os.path.join(folder, "corpus-*.log")

    def tool(pin, csv):
        return pin + [args.tool, pattern, "-o=" + os.path.join(out, csv), "-p=g10"]

    def scan(pin):
        # Rows to standard output, which run() leaves on /dev/null.
        return pin + [args.tool, pattern, "-o=/dev/stdout", "-p=g10"]

    def pinned(cpus):
        return ["taskset", "-c", cpus]

    # The CSV the write alone copies: that of a run before the turns, and
    # what the run prints after it on standard output (the p2p total).
    total = subprocess.run(tool([], "written.csv"), check=True, stdout=subprocess.PIPE).stdout

    # Each side: its name, how many processors, and its command on them.
    sides = [("tool, %d cpu" % cpu_count(args.one), args.one, lambda cpus: tool(pinned(cpus), "one.csv")),
             ("tool, %d cpus" % cpu_count(args.four), args.four, lambda cpus: tool(pinned(cpus), "four.csv")),
             ("wc -l, %d cpu" % cpu_count(args.one), args.one, lambda cpus: pinned(cpus) + ["wc", "-l"] + files),
             ("scan, %d cpu" % cpu_count(args.one), args.one, lambda cpus: scan(pinned(cpus))),
             ("scan, %d cpus" % cpu_count(args.four), args.four, lambda cpus: scan(pinned(cpus))),
             ("CSV write alone", args.one,
              lambda cpus: pinned(cpus) + ["dd", "if=" + os.path.join(out, "written.csv"),
                                           "of=" + os.path.join(out, "dd.csv"), "bs=256K", "conv=fsync",
                                           "status=none"])]
    if args.awk_runs > 0:
        sides.append(("awk, %d cpu" % cpu_count(args.one), args.one,
                      lambda cpus: pinned(cpus) + [args.awk, "-v", "out=" + os.path.join(out, "awk.csv"), "-f",
                                                   os.path.join(HERE, "log2csv.awk")] + files))
    base = None
    if args.base:
        base = "earlier, %d cpu" % cpu_count(args.one)
        sides.append((base, args.one, lambda cpus: pinned(cpus) + [args.base, pattern, "-o=" + os.path.join(
            out, "base.csv"), "-p=g10"]))
    # What each side writes: removed before its run, untimed. Writing over
    # the last turn's file would time the freeing of its blocks too, which
    # a file system that discards freed blocks at once (ext4 mounted
    # "discard" without a journal) makes wait for the device in the
    # process that drops the old file: no side's own work, and none that
    # wc -l does.
    writes = {sides[0][0]: "one.csv", sides[1][0]: "four.csv", sides[5][0]: "dd.csv"}
    if args.awk_runs > 0:
        writes[sides[6][0]] = "awk.csv"
    if base:
        writes[base] = "base.csv"
    samples = {name: [] for name, _, _ in sides}
    loads = [load()]
    checks = set()
    for i in range(args.runs):
        turn = sides[i % len(sides):] + sides[:i % len(sides)]
        warm(files)
        for name, cpus, command in turn:
            if name.startswith("awk") and i >= args.awk_runs:
                continue
            if name in writes and os.path.exists(os.path.join(out, writes[name])):
                os.remove(os.path.join(out, writes[name]))
            if args.pick_idle:
                cpus = idle_cpus(cpu_count(cpus))
            samples[name].append(run(command(cpus)))
        # Every CSV of the tool equals that of its one-thread run.
        reference = digest(os.path.join(out, "one.csv"))
        checks.add(digest(os.path.join(out, "four.csv")) == reference)
    loads.append(load())
    reference = digest(os.path.join(out, "one.csv"))
    checks.add(digest(os.path.join(out, "written.csv")) == reference)
    # The scan's output: the file's rows, then the total, on one processor
    # and on four.
    with open(os.path.join(out, "one.csv"), "rb") as f:
        expected = hashlib.sha256(f.read() + total).hexdigest()
    for cpus in (args.one, args.four):
        with open(os.path.join(out, "scan.csv"), "wb") as rows:
            subprocess.run(scan(pinned(cpus)), check=True, stdout=rows)
        checks.add(digest(os.path.join(out, "scan.csv")) == expected)
    if args.awk_runs > 0:
        checks.add(digest(os.path.join(out, "awk.csv")) == reference)
    if base:
        checks.add(digest(os.path.join(out, "base.csv")) == reference)
    if args.expect and layout == "four":
        checks.add(digest(args.expect) == reference)

    # Peak memory at 1, 4 and 8 threads (as many as the processors given).
    peaks = []
    for cpus in (args.one, args.four, args.eight):
        peaks.append((cpu_count(cpus), peak_kib(tool(["taskset", "-c", cpus], "peak.csv"))))
        checks.add(digest(os.path.join(out, "peak.csv")) == reference)

    with open(os.path.join(out, "one.csv"), "rb") as f:
        rows = sum(chunk.count(b"\r\n") for chunk in iter(lambda: f.read(1 << 24), b"")) + 1
    print("\n%s: %d log%s, %.1f MiB, largest %.1f MiB, a block in %d entries, %d rows; CSV %s" % (
        layout, len(files), "s" if len(files) > 1 else "", sum(sizes) / 2 ** 20, max(sizes) / 2 ** 20,
        block_every, rows, "byte-identical in every run" if checks == {True} else "DIFFERS"))
    print("%d turns; load %s before, %s after; %s; medians" % (
        args.runs, loads[0], loads[1],
        "each run on the least busy processors" if args.pick_idle else "processors %s, %s" % (args.one, args.four)))
    print("%-16s %9s %9s %9s %9s %12s %12s" % ("", "wall s", "best s", "user s", "sys s", "wall / wc",
                                               "/ scan+write"))
    wc_name = sides[2][0]
    name_in_table = {sides[0][0]: "tool_one", sides[1][0]: "tool_four", sides[2][0]: "wc",
                     sides[3][0]: "scan_one", sides[4][0]: "scan_four", sides[5][0]: "csv_write"}
    if base:
        name_in_table[base] = "base_one"
    write = samples[sides[5][0]]
    # A file run against its scan (index + 3) plus the CSV's write, turn by turn.
    bound_of = {0: 3, 1: 4}

    def four_by_one(four, one):
        return statistics.median(f[0] / o[0] for f, o in zip(samples[sides[four][0]], samples[sides[one][0]]))

    def user_by_base(name):
        return statistics.mean(s[1] for s in samples[name]) / statistics.mean(b[1] for b in samples[base])

    for index, (name, _, _) in enumerate(sides):
        wall, user, system = zip(*samples[name])
        pairs = [s[0] / w[0] for s, w in zip(samples[name], samples[wc_name])]
        bound = None
        if index in bound_of:
            bound = statistics.median(s[0] / (c[0] + d[0]) for s, c, d in
                                      zip(samples[name], samples[sides[bound_of[index]][0]], write))
        print("%-16s %9.3f %9.3f %9.3f %9.3f %12s %12s" % (
            name, statistics.median(wall), min(wall), statistics.median(user), statistics.median(system),
            "%.2f" % statistics.median(pairs) if index not in (2, 5) else "-",
            "%.2f" % bound if bound is not None else "-"))
        table.append({"corpus": corpus_name(layout, args.mib, block_every),
                      "side": name_in_table.get(name, "awk"),
                      "wall_s": statistics.median(wall), "best_s": min(wall), "user_s": statistics.median(user),
                      "sys_s": statistics.median(system),
                      "vs_wc": statistics.median(pairs) if index not in (2, 5) else None,
                      "vs_one": four_by_one(index, index - 1) if index in (1, 4) else None,
                      "vs_bound": bound,
                      "vs_base_user": user_by_base(name) if base and index == 0 else None,
                      "peak_mib": peaks[index][1] / 1024 if index < 2 else None})
    table.append({"corpus": corpus_name(layout, args.mib, block_every), "side": "tool_eight",
                  "peak_mib": peaks[2][1] / 1024})
    print("%s / %s: %.2f, %s / %s: %.2f (medians of the turns' ratios)" % (
        sides[1][0], sides[0][0], four_by_one(1, 0), sides[4][0], sides[3][0], four_by_one(4, 3)))
    if base:
        print("%s / %s, user time: %.2f (means of the turns)" % (sides[0][0], base, user_by_base(sides[0][0])))
    print("peak memory: %s" % ", ".join("%.1f MiB at %d thread%s" % (kib / 1024, n, "s" if n > 1 else "")
                                         for n, kib in peaks))
    return checks == {True}


def write_table(path, args, table, date, loads, same):
    """The kept form of a run: a header, then one row per corpus and side."""
    columns = ["corpus", "side", "wall_s", "best_s", "user_s", "sys_s", "vs_wc", "vs_one", "vs_bound", "vs_base_user",
               "peak_mib"]

    def cell(row, column):
        value = row.get(column)
        if value is None:
            return "-"
        return value if isinstance(value, str) else "%.4g" % value

    cells = [columns] + [[cell(row, c) for c in columns] for row in table]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns))]
    where = ("each run on the least busy processors" if args.pick_idle else
             "tool_one and scan_one on %s, tool_four and scan_four on %s, wc, csv_write and awk on %s, "
             "peak memory at 8 threads on %s" % (args.one, args.four, args.one, args.eight))
    lines = ["# qorma-log2csv benchmark, bench/log2csv_bench.py",
             "# build %s" % (args.label or "of commit " + git_head()),
             "# date %s; %d turns, medians; %s" % (date, args.runs, where),
             "# load (1-minute average) %s over the run; %d cores" % (
                 "-".join("%.1f" % v for v in (min(loads), max(loads))), os.cpu_count()),
             "# CSV byte-identical in every run: %s" % ("yes" if same else "NO")]
    if args.base:
        lines.append("# earlier build (base_one): %s" % (args.base_label or args.base))
    lines.append("# " + "  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
    lines += ["  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip() for line in cells[1:]]
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "default", "tool", "qorma-log2csv"))
    parser.add_argument("--corpus", default=os.path.join(tempfile.gettempdir(), "qorma-log2csv-corpus"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--one", default="0", help="taskset -c list of the one-processor runs")
    parser.add_argument("--four", default="0-3", help="taskset -c list of the four-processor runs")
    parser.add_argument("--eight", default="0-7", help="taskset -c list of the peak memory at 8 threads")
    parser.add_argument("--pick-idle", action="store_true",
                        help="before each turn, the least busy processors instead of the lists")
    parser.add_argument("--block-every", default="8",
                        help="a statistics block for one entry in B; a comma list runs each")
    parser.add_argument("--layouts", default="four,one", help="corpora: four (4 logs), one (1 log)")
    parser.add_argument("--awk", default="awk")
    parser.add_argument("--awk-runs", type=int, default=None, help="default: half of --runs, at least 1")
    parser.add_argument("--expect", default=None, help="a CSV the tool's must equal byte for byte")
    parser.add_argument("--base", help="an earlier build of the tool, timed in the same turns")
    parser.add_argument("--base-label", help="what the kept table says of that build (default: its path)")
    parser.add_argument("--out", help="keep the result as a table in this file (bench/results/log2csv.txt)")
    parser.add_argument("--label", help="what the kept table says of the build (default: the commit checked out)")
    args = parser.parse_args()
    if args.awk_runs is None:
        args.awk_runs = max(1, args.runs // 2)
    if os.environ.get("VELK_LOG2CSV_TEST_SCAN"):
        sys.exit("VELK_LOG2CSV_TEST_SCAN is set: the tool would not plan its own scan")
    same = True
    table, loads = [], [os.getloadavg()[0]]
    date = time.strftime("%Y-%m-%d %H:%M")
    with tempfile.TemporaryDirectory() as out:
        for block_every in [int(b) for b in args.block_every.split(",")]:
            for layout in args.layouts.split(","):
                same = bench_corpus(args, layout, block_every, out, table) and same
                loads.append(os.getloadavg()[0])
    if args.out:
        write_table(args.out, args, table, date, loads, same)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
