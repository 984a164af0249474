#!/usr/bin/env python3
"""Benchmark of qorma-log2csv on a generated corpus of service logs (four
files, 1 GiB by default; gen_log_corpus.py writes it), against `wc -l` on
the same files and against log2csv.awk doing the same job. Files are read
from the page cache (read once before timing). The tool and `wc -l` run in
pairs, their order alternating, so that a change of load hits both; the
medians of wall, user and system time are printed, with the ratios side
by side and the tool's peak memory.

  log2csv_bench.py [--tool PATH] [--corpus DIR] [--mib M] [--runs N]
                   [--cpus LIST] [--awk-runs N] [--expect CSV]

--cpus pins every timed run to those processors (taskset -c); --expect
names a CSV that the tool's must equal byte for byte (that of an earlier
build, say); --awk-runs 0 leaves the awk script out.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"  # Debian package "time"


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


def summary(name, command, samples):
    wall, user, system = zip(*samples)
    return {"name": name, "wall": wall, "median": statistics.median(wall), "best": min(wall),
            "user": statistics.median(user), "sys": statistics.median(system), "rss": peak_kib(command)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "default", "tool", "qorma-log2csv"))
    parser.add_argument("--corpus", default=os.path.join(tempfile.gettempdir(), "qorma-log2csv-corpus"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--awk", default="awk")
    parser.add_argument("--awk-runs", type=int, default=None, help="default: half of --runs, at least 1")
    parser.add_argument("--cpus", default=None, help="taskset -c list for the timed runs, e.g. 4,5")
    parser.add_argument("--expect", default=None, help="a CSV the tool's must equal byte for byte")
    args = parser.parse_args()
    awk_runs = max(1, args.runs // 2) if args.awk_runs is None else args.awk_runs
    pin = ["taskset", "-c", args.cpus] if args.cpus else []

    files = sorted(glob.glob(os.path.join(args.corpus, "corpus-*.log")))
    if len(files) != 4 or abs(sum(map(os.path.getsize, files)) - args.mib * 2 ** 20) > args.mib * 2 ** 16:
        for stale in files:
            os.remove(stale)
        print("writing a %d MiB corpus to %s ..." % (args.mib, args.corpus), flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_log_corpus.py"), args.corpus,
                        "--files", "4", "--mib", str(args.mib)], check=True, stdout=subprocess.DEVNULL)
        files = sorted(glob.glob(os.path.join(args.corpus, "corpus-*.log")))
    for path in files:  # into the page cache
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
    sizes = [os.path.getsize(p) for p in files]

    with tempfile.TemporaryDirectory() as out:
        tool_csv, awk_csv = os.path.join(out, "tool.csv"), os.path.join(out, "awk.csv")
        tool = pin + [args.tool, os.path.join(args.corpus, "corpus-*.log"), "-o=" + tool_csv, "-p=g10"]
        wc = pin + ["wc", "-l"] + files
        awk = pin + [args.awk, "-v", "out=" + awk_csv, "-f", os.path.join(HERE, "log2csv.awk")] + files
        awk_name = os.path.basename(os.path.realpath(shutil.which(args.awk) or args.awk))
        tool_samples, wc_samples = [], []
        for i in range(args.runs):
            if i % 2:
                wc_samples.append(run(wc))
                tool_samples.append(run(tool))
            else:
                tool_samples.append(run(tool))
                wc_samples.append(run(wc))
        results = [summary("qorma-log2csv", tool, tool_samples), summary("wc -l", wc, wc_samples)]
        if awk_runs > 0:
            results.append(summary("awk (%s)" % awk_name, awk, [run(awk) for _ in range(awk_runs)]))
        with open(tool_csv, "rb") as a:
            rows = a.read()
        checks = []
        if awk_runs > 0:
            with open(awk_csv, "rb") as b:
                checks.append("awk's CSV " + ("the same" if rows == b.read() else "DIFFERS"))
        if args.expect:
            with open(args.expect, "rb") as b:
                checks.append("%s %s" % (args.expect, "the same" if rows == b.read() else "DIFFERS"))

    tool_r, wc_r = results[0], results[1]
    print("corpus: %d files, %.1f MiB, largest %.1f MiB, %d rows (%s)" % (
        len(files), sum(sizes) / 2 ** 20, max(sizes) / 2 ** 20, rows.count(b"\r\n") + 1 if rows else 0,
        ", ".join(checks) or "not compared"))
    print("%d paired runs%s; medians" % (args.runs, " on cpus " + args.cpus if args.cpus else ""))
    print("%-16s %9s %9s %9s %9s %10s" % ("", "wall s", "best s", "user s", "sys s", "peak MiB"))
    for r in results:
        print("%-16s %9.3f %9.3f %9.3f %9.3f %10.1f" % (r["name"], r["median"], r["best"], r["user"], r["sys"],
                                                        r["rss"] / 1024))
    paired = statistics.median(t / w for t, w in zip(tool_r["wall"], wc_r["wall"]))
    print("tool / wc -l:   %.2f (median of the pairs' ratios; goal <= 1.3), user %.3f s vs %.3f s, "
          "sys %.3f s vs %.3f s" % (paired, tool_r["user"], wc_r["user"], tool_r["sys"], wc_r["sys"]))
    if awk_runs > 0:
        print("awk / tool:     %.1f (medians)" % (results[2]["median"] / tool_r["median"]))
    print("peak memory:    tool %.1f MiB, %.3f x the largest file" % (tool_r["rss"] / 1024,
                                                                    tool_r["rss"] * 1024 / max(sizes)))


if __name__ == "__main__":
    main()
