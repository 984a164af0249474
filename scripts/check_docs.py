#!/usr/bin/env python3
"""Fails when the docs quote a benchmark figure the kept runs do not hold,
or the kept runs are older than the benchmark programs they cover. Needs
no build: run from anywhere in the repository (CI runs it before building).

  check_docs.py

It fails, naming the page, line and figure or the table and program:
  - when a page (README.md, docs/*.md) quotes a ratio ("1.4x", "0.8-0.85x")
    outside the parts scripts/render_benchmarks.py writes: a figure typed
    by hand;
  - when a generated part of docs/benchmarks.md or docs/limits.md differs
    from what the script would write now from the kept runs, or picks a
    figure they do not hold;
  - when docs/benchmarks.svg was not drawn from the kept runs as they are;
  - when a rule's wording in bench/rules.txt is not on docs/limits.md;
  - when a kept run (bench/results/after.txt, bench/results/log2csv.txt)
    names no commit of this repository as its build, or is older than a
    program it covers: a commit its build does not contain has changed the
    program's sources (bench/<layer>/<name>_bench.cpp and the bench/
    headers it includes, for the tool bench/log2csv_bench.py, its corpus
    writer and awk script). "Older" is in git's terms, so it holds on a
    fresh clone.
  - when a page quotes a figure of the kept CI run ("<!-- ci NAME -->41<!--
    /ci -->") that bench/results/ci.txt does not hold, or that file names
    no commit of this repository.
Fix a stale figure by running the benchmark again (docs/benchmarks.md
says how) and then scripts/render_benchmarks.py; a CI figure by renewing
bench/results/ci.txt from a whole run (docs/building.md says how).
"""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render_benchmarks as render  # noqa: E402

ROOT = render.ROOT
# A ratio as the docs write one: "1.4x", "0.8-0.85x", "2x".
RATIO = re.compile(r"(?<![\w.])\d+(?:\.\d+)?(?:-\d+(?:\.\d+)?)?x(?!\w)")
CODE_SPAN = re.compile(r"`[^`\n]*`")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
TOOL_SOURCES = ["bench/log2csv_bench.py", "bench/gen_log_corpus.py", "bench/log2csv.awk"]
# The kept CI run, and a figure of it as a page quotes one.
CI_RUN = "bench/results/ci.txt"
CI_FIGURE = re.compile(r"<!-- ci (?P<name>[\w-]+) -->(?P<text>.*?)<!-- /ci -->", re.S)


def pages():
    return ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))


def read(relative):
    with open(render.path(relative)) as f:
        return f.read()


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


# --- Figures on the pages -------------------------------------------------------------------------

def typed_ratios(page, text):
    """Ratios outside the generated parts."""
    blank = lambda match: re.sub(r"[^\n]", " ", match.group(0))  # keeps offsets and lines
    bare = render.FIGURE.sub(blank, render.BLOCK.sub(blank, text))
    bare = CODE_SPAN.sub(blank, FENCE.sub(blank, bare))  # code: `0x`, a hex prefix
    return ["%s:%d: %s is typed by hand: a ratio comes from the kept runs through "
            "scripts/render_benchmarks.py (<!-- fig ... -->)" % (page, line_of(text, m.start()), m.group(0))
            for m in RATIO.finditer(bare)]


def stale_parts(runs, page, text):
    """Generated parts that differ from what the script would write."""
    problems = []
    try:
        render.render_page(runs, text, page)
    except render.Failure as failure:
        return [str(failure)]
    for match in render.FIGURE.finditer(text):
        fresh = render.figure(runs, match.group("spec"))
        if match.group("text") != fresh:
            problems.append("%s:%d: quotes %s where the kept runs hold %s (fig %s)" % (
                page, line_of(text, match.start()), match.group("text") or "nothing", fresh, match.group("spec")))
    for match in render.BLOCK.finditer(text):
        name = match.group("name")
        fresh = render.BLOCKS[name](runs)
        if match.group("text") != fresh:
            old, new = match.group("text").splitlines(), fresh.splitlines()
            at = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b), min(len(old), len(new)))
            problems.append("%s:%d: the generated part '%s' differs from the kept runs: %r where they give %r" % (
                page, line_of(text, match.start()) + 1 + at, name,
                old[at] if at < len(old) else "(nothing)", new[at] if at < len(new) else "(nothing)"))
    return problems


def stale_picture(runs):
    want = render.expected_stamp(runs)
    try:
        svg = read(render.PICTURE)
    except OSError:
        return ["%s is missing: run scripts/render_benchmarks.py" % render.PICTURE]
    if want not in svg:
        return ["%s was not drawn from the kept runs as they are: run scripts/render_benchmarks.py"
                % render.PICTURE]
    return []


def missing_wordings(runs):
    limits = " ".join(render.FIGURE.sub(" ", read("docs/limits.md")).split())
    problems = []
    for name, wording in runs.rules.items():
        at = 0
        for piece in (" ".join(p.split()) for p in wording.split("...")):
            found = limits.find(piece, at) if piece else at
            if found < 0:
                problems.append("%s: the wording of rule %s is not on docs/limits.md: %s" % (
                    render.RULES, name, piece))
                break
            at = found + len(piece)
    return problems


def ci_figures():
    """The kept CI run's figures by name."""
    figures = {}
    with open(render.path(CI_RUN)) as f:
        for line in f:
            name, _, value = line.strip().partition(" ")
            if name and not name.startswith("#"):
                figures[name] = value.strip()
    return figures


def stale_ci_figures():
    """CI figures the pages quote otherwise than the kept run holds them."""
    try:
        figures = ci_figures()
    except OSError:
        return ["%s is missing: the docs' CI figures come from it" % CI_RUN]
    problems = []
    for page in pages():
        text = read(page)
        for match in CI_FIGURE.finditer(text):
            want = figures.get(match.group("name"))
            if want is None:
                problems.append("%s:%d: quotes the CI figure %s, which %s does not hold" % (
                    page, line_of(text, match.start()), match.group("name"), CI_RUN))
            elif match.group("text") != want:
                problems.append("%s:%d: quotes %s where %s holds %s (ci %s)" % (
                    page, line_of(text, match.start()), match.group("text") or "nothing", CI_RUN, want,
                    match.group("name")))
    if git("rev-parse", "--verify", "--quiet", "HEAD")[0] == 0:
        commit = figures.get("commit", "")
        if not commit or git("rev-parse", "--verify", "--quiet", commit + "^{commit}")[0] != 0:
            problems.append("%s: its commit (%s) is none of this repository's" % (CI_RUN, commit or "none"))
    return problems


# --- The age of the kept runs ---------------------------------------------------------------------

def git(*args):
    result = subprocess.run(["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    return result.returncode, result.stdout.strip()


def build_commit(table, header):
    """The commit a kept run names as its build."""
    line = render.header_value(header, "build")
    for token in re.findall(r"\b[0-9a-f]{7,40}\b", line):
        code, full = git("rev-parse", "--verify", "--quiet", token + "^{commit}")
        if code == 0:
            return token, full
    return None, None


def bench_headers(source, seen):
    """The bench/ headers a source includes, and theirs."""
    folder = os.path.dirname(source)
    with open(render.path(source), errors="replace") as f:
        text = f.read()
    for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
        for candidate in (os.path.join(folder, name), os.path.join("bench", name)):
            candidate = os.path.normpath(candidate)
            if candidate.startswith("bench" + os.sep) and os.path.isfile(render.path(candidate)):
                if candidate not in seen:
                    seen.add(candidate)
                    bench_headers(candidate, seen)
                break
    return seen


def program_sources(program, layers):
    if program == "log2csv":
        return [s for s in TOOL_SOURCES if os.path.isfile(render.path(s))]
    layer = layers.get(program)
    if layer is None:
        return None
    source = os.path.join("bench", layer, program + ".cpp")
    return [source] + sorted(bench_headers(source, set()))


def stale_tables(runs):
    code, _ = git("rev-parse", "--verify", "--quiet", "HEAD")
    if code != 0:
        print("check_docs: not a git checkout: the age of the kept runs is not checked", file=sys.stderr)
        return []
    problems = []
    for table, header, programs in (
            (render.KEPT_TABLE, runs.header, sorted({row["program"] for row in runs.rows})),
            (render.KEPT_TOOL, runs.tool_header, ["log2csv"])):
        token, commit = build_commit(table, header)
        if commit is None:
            problems.append("%s: its build (%s) names no commit of this repository" % (
                table, render.header_value(header, "build")))
            continue
        for program in programs:
            sources = program_sources(program, runs.program_layer)
            if sources is None:
                problems.append("%s: covers %s, which is no benchmark program any more" % (table, program))
                continue
            for source in sources:
                # A source changed and changed back since the build is as the build had it.
                same, _ = git("diff", "--quiet", commit, "HEAD", "--", source)
                if same == 0:
                    continue
                code, log = git("log", "--format=%h %s", commit + "..HEAD", "--", source)
                if code == 0 and log:
                    changes = log.splitlines()
                    problems.append("%s (build %s) is older than %s: %s changed since in %s%s" % (
                        table, token, program, source, changes[0],
                        "" if len(changes) == 1 else " and %d more commits" % (len(changes) - 1)))
    return problems


def main():
    try:
        runs = render.KeptRuns()
    except (OSError, render.Failure) as failure:
        sys.exit("check_docs: %s" % failure)
    problems = []
    for page in pages():
        text = read(page)
        problems += typed_ratios(page, text)
        if page in render.PAGES:
            problems += stale_parts(runs, page, text)
    problems += stale_picture(runs)
    problems += missing_wordings(runs)
    problems += stale_tables(runs)
    problems += stale_ci_figures()
    for problem in problems:
        print("check_docs: " + problem, file=sys.stderr)
    if problems:
        print("check_docs: %d problem%s; docs/benchmarks.md says how to renew the figures"
              % (len(problems), "" if len(problems) == 1 else "s"), file=sys.stderr)
        return 1
    print("check_docs: every figure of the docs is the kept runs', and they are as new as the programs they cover")
    return 0


if __name__ == "__main__":
    sys.exit(main())
