#!/usr/bin/env python3
"""Benchmark of qorma-log2csv on a generated corpus of service logs (four
files, 1 GiB by default; gen_log_corpus.py writes it), against `wc -l` on
the same files and against log2csv.awk doing the same job. Files are read
from the page cache (read once before timing). Prints the times, the
ratios side by side and the tool's peak memory against the largest file.

  log2csv_bench.py [--tool PATH] [--corpus DIR] [--mib M] [--runs N]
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
    """Wall time of one run."""
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("failed (%d): %s" % (result.returncode, " ".join(command)))
    return elapsed


def peak_kib(command):
    """Peak resident memory of one run, through GNU time: a child of this
    process would count this process's own memory in its peak."""
    if not os.path.exists(GNU_TIME):
        return float("nan")
    result = subprocess.run([GNU_TIME, "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])


def measure(name, command, runs):
    times = [run(command) for _ in range(runs)]
    return {"name": name, "best": min(times), "median": statistics.median(times), "rss": peak_kib(command)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "default", "tool", "qorma-log2csv"))
    parser.add_argument("--corpus", default=os.path.join(tempfile.gettempdir(), "qorma-log2csv-corpus"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--awk", default="awk")
    args = parser.parse_args()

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
        tool = [args.tool, os.path.join(args.corpus, "corpus-*.log"), "-o=" + tool_csv, "-p=g10"]
        awk = [args.awk, "-v", "out=" + awk_csv, "-f", os.path.join(HERE, "log2csv.awk")] + files
        awk_name = os.path.basename(os.path.realpath(shutil.which(args.awk) or args.awk))
        results = [measure("qorma-log2csv", tool, args.runs),
                   measure("wc -l", ["wc", "-l"] + files, args.runs),
                   measure("awk (%s)" % awk_name, awk, max(1, args.runs // 2))]
        with open(tool_csv, "rb") as a, open(awk_csv, "rb") as b:
            rows = a.read()
            same = rows == b.read()

    tool_r, wc_r, awk_r = results
    print("corpus: %d files, %.1f MiB, largest %.1f MiB, %d rows (awk's CSV %s)" % (
        len(files), sum(sizes) / 2 ** 20, max(sizes) / 2 ** 20, rows.count(b"\r\n") + 1 if rows else 0,
        "the same" if same else "DIFFERS"))
    print("%-16s %10s %10s %12s" % ("", "best s", "median s", "peak MiB"))
    for r in results:
        print("%-16s %10.3f %10.3f %12.1f" % (r["name"], r["best"], r["median"], r["rss"] / 1024))
    print("ratios (best):  tool / wc -l = %.2f (goal <= 6)   awk / tool = %.2f (goal >= 10)" % (
        tool_r["best"] / wc_r["best"], awk_r["best"] / tool_r["best"]))
    print("peak memory:    tool = %.2f x the largest file (goal <= 1.3)" % (
        tool_r["rss"] * 1024 / max(sizes)))


if __name__ == "__main__":
    main()
