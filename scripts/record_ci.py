#!/usr/bin/env python3
"""Records a whole CI run's figures: writes bench/results/ci.txt and the
figures the docs quote between "<!-- ci NAME -->" and "<!-- /ci -->"
marks, which scripts/check_docs.py holds to that file.

  record_ci.py CLONE LOG START END

CLONE is the clean clone the run was made in (`taskset -c 0,1 bash
.ci/run` there, finished and passed), LOG its whole output, START and END
the run's start and end (seconds since the epoch, as `date +%s` gives
them). The commit is the clone's HEAD.

A workflow ends when its tests end: ctest's last write of its
Testing/Temporary/LastTest.log. The default workflow counts from the run's
start (the set-up and the checks before it take seconds), each other one
from the end of the one before, and the install check from the end of the
last workflow to END. The tests' seconds are ctest's "Total Test time
(real)" lines of LOG, one a workflow, in the order the run makes them.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CI_RUN = os.path.join(ROOT, "bench", "results", "ci.txt")
DOCS = os.path.join(ROOT, "docs")
WORKFLOWS = [("default", "default"), ("asan", "asan"), ("asan-gcc", "asan_gcc"), ("tsan", "tsan")]
TESTS_SHOWN = ["default", "asan", "tsan"]  # the workflows whose tests' seconds the docs give
MARK = re.compile(r"(<!-- ci (?P<name>[a-z_]+) -->)(?P<text>.*?)(<!-- /ci -->)")

HEADER = """\
# The last whole CI run kept: `taskset -c 0,1 bash .ci/run` on a clean
# clone, the packages already installed, the other cores idle. Each line
# is a name and its figure; docs/building.md quotes them between
# "<!-- ci NAME -->" marks, and scripts/check_docs.py fails when a quoted
# figure differs from this file or the commit is none of the repository's.
# Written by scripts/record_ci.py from the run's clone and log: run it
# after such a run, never edit by hand.
"""


def figures(clone, log, start, end):
    ends = []
    for preset, _ in WORKFLOWS:
        path = os.path.join(clone, "build", preset, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(path):
            sys.exit("record_ci: %s is missing: the run did not reach the %s tests" % (path, preset))
        ends.append(os.path.getmtime(path))
    with open(log, errors="replace") as f:
        tests = [float(s) for s in re.findall(r"Total Test time \(real\) =\s*([0-9.]+) sec", f.read())]
    if len(tests) != len(WORKFLOWS):
        sys.exit("record_ci: %s holds %d test totals, not %d" % (log, len(tests), len(WORKFLOWS)))
    commit = subprocess.run(["git", "-C", clone, "rev-parse", "--short=7", "HEAD"], capture_output=True,
                            text=True, check=True).stdout.strip()
    out = [("commit", commit), ("total_min", "%d" % round((end - start) / 60)), ("total_s", "%d" % (end - start))]
    begin = start
    for (preset, name), stop, seconds in zip(WORKFLOWS, ends, tests):
        out.append((name + "_min", "%.1f" % ((stop - begin) / 60)))
        if preset in TESTS_SHOWN:
            out.append((name + "_tests_s", "%d" % round(seconds)))
        begin = stop
    out.append(("install_min", "%.1f" % ((end - begin) / 60)))
    return out


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    clone, log = sys.argv[1], sys.argv[2]
    start, end = int(sys.argv[3]), int(sys.argv[4])
    values = figures(clone, log, start, end)
    with open(CI_RUN, "w") as f:
        f.write(HEADER)
        for name, value in values:
            f.write("%s %s\n" % (name, value))
    by_name = dict(values)
    for page in sorted(os.listdir(DOCS)):
        if not page.endswith(".md"):
            continue
        path = os.path.join(DOCS, page)
        with open(path) as f:
            text = f.read()
        new = MARK.sub(lambda m: m.group(1) + by_name.get(m.group("name"), m.group("text")) + m.group(4), text)
        if new != text:
            with open(path, "w") as f:
                f.write(new)
    for name, value in values:
        print("%s %s" % (name, value))


if __name__ == "__main__":
    main()
