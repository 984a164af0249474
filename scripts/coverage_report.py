#!/usr/bin/env python3
"""The coverage build's report (VELK_COVERAGE, `cmake --workflow --preset coverage`).

  coverage_report.py --source SRC --profiles DIR --clear
      empties DIR (the profiles of a test run), which every process of the
      run, whatever its user, may then write into
  coverage_report.py --source SRC --profiles DIR --profdata LLVM-PROFDATA
                     --cov LLVM-COV --out OUT (--programs LIST | PROGRAM...)
      merges the profiles of DIR into DIR/coverage.profdata and reports on
      the files of SRC/lib and SRC/tool, measured in every PROGRAM (the
      suites link the library's objects, the tool its own and the
      library's; LIST names them one a line): OUT/table.txt, lines,
      functions and branches per folder (lib/ whole, tool/, each
      lib/<layer>), also printed; OUT/html, the annotated sources;
      OUT/uncalled.txt, the functions no process ran, by file and line

A function is counted once however many programs carry it, and covered
when any process ran it.
"""
import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile


def clear(profiles):
    shutil.rmtree(profiles, ignore_errors=True)
    os.makedirs(profiles)
    # A child that a test runs as another user writes here too.
    os.chmod(profiles, stat.S_IRWXU | stat.S_IRWXG | stat.S_IRWXO | stat.S_ISVTX)


def merge(args):
    """The profiles of DIR merged into DIR/coverage.profdata, the raw ones
    removed (a run leaves gigabytes); a second report on the same run uses
    the merged file."""
    profdata = os.path.join(args.profiles, 'coverage.profdata')
    raw = sorted(os.path.join(args.profiles, name) for name in os.listdir(args.profiles)
                 if name.endswith('.profraw'))
    if not raw:
        if os.path.exists(profdata):
            return profdata, None, []
        sys.exit('coverage_report: no profiles in %s: run the tests first' % args.profiles)
    with tempfile.NamedTemporaryFile('w', suffix='.txt') as listing:
        listing.write('\n'.join(raw) + '\n')
        listing.flush()
        # A profile cut short (its process killed while writing) is left
        # out and named, not a failure of the whole report.
        done = subprocess.run([args.profdata, 'merge', '-sparse', '-failure-mode=all', '-f', listing.name,
                               '-o', profdata], stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit('coverage_report: llvm-profdata merge failed:\n' + done.stderr)
    for name in raw:
        os.remove(name)
    skipped = [line for line in done.stderr.splitlines() if line.strip()]
    return profdata, len(raw), skipped


def cov_command(args, what, profdata, programs):
    command = [args.cov, what, '-instr-profile=' + profdata, programs[0]]
    for program in programs[1:]:
        command += ['-object', program]
    return command


def sources(args):
    return [os.path.join(args.source, 'lib'), os.path.join(args.source, 'tool')]


def folder_of(path, source):
    """'lib/<layer>' or 'tool' for a file of the report, None otherwise."""
    relative = os.path.relpath(path, source).split(os.sep)
    if relative[0] == 'tool':
        return 'tool'
    if relative[0] == 'lib' and len(relative) > 2:
        return 'lib/' + relative[1]
    return None


METRICS = ('lines', 'functions', 'branches')


def table(files, source, profiles, skipped):
    totals = {}

    def add(scope, summary):
        entry = totals.setdefault(scope, {m: [0, 0] for m in METRICS})
        for metric in METRICS:
            entry[metric][0] += summary[metric]['covered']
            entry[metric][1] += summary[metric]['count']

    for item in files:
        folder = folder_of(item['filename'], source)
        if folder is None:
            continue
        add(folder, item['summary'])
        if folder.startswith('lib/'):
            add('lib/', item['summary'])

    def layers():
        order = []
        for raw in open(os.path.join(source, 'lib', 'LAYERS'), encoding='utf-8'):
            text = raw.split('#', 1)[0].strip()
            if text and ':' in text and not text.startswith(('seam ', 'startup:')):
                order.append('lib/' + text.split(':', 1)[0].strip())
        return order

    scopes = ['lib/', 'tool'] + [s for s in layers() if s in totals]
    scopes += sorted(s for s in totals if s not in scopes)
    rows = [('scope', 'lines', 'functions', 'branches')]
    for scope in scopes:
        if scope not in totals:
            continue
        cells = [scope + ('/' if scope == 'tool' else '')]
        for metric in METRICS:
            covered, count = totals[scope][metric]
            percent = 100.0 * covered / count if count else 100.0
            cells.append('%.1f%% (%d/%d)' % (percent, covered, count))
        rows.append(tuple(cells))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]

    def line(row):
        return '| ' + ' | '.join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + ' |'

    text = [line(rows[0]), '|' + '|'.join('-' * (w + 2) for w in widths) + '|']
    text += [line(row) for row in rows[1:]]
    text.append('')
    merged = 'the profiles merged before' if profiles is None else '%d profiles merged' % profiles
    if skipped:
        merged += ', %d left out as unreadable' % len(skipped)
    text.append('%s; lines, functions and branches of lib/ and tool/ '
                '(the test suites\' own files are not counted)' % merged)
    return '\n'.join(text) + '\n'


def demangled(names):
    done = subprocess.run(['c++filt'], input='\n'.join(names), stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        return names
    return done.stdout.split('\n')[:len(names)]


def uncalled(functions, source):
    """Functions no process ran, as "file:line: name" by file and line. A
    template's instantiations count once: run when any of them ran."""
    found = {}
    for function in functions:
        if not function['filenames'] or not function['regions']:
            continue
        filename = function['filenames'][0]
        if folder_of(filename, source) is None:
            continue
        key = (os.path.relpath(filename, source), function['regions'][0][0])
        name = function['name']
        # A file-local function's name leads with its file: "<file>:<name>".
        if not name.startswith('_Z') and ':' in name:
            name = name.split(':', 1)[1]
        entry = found.setdefault(key, [False, name])
        entry[0] = entry[0] or function['count'] > 0
    keys = sorted(key for key, (ran, _) in found.items() if not ran)
    names = demangled([found[key][1] for key in keys])
    return ['%s:%d: %s' % (key[0], key[1], name) for key, name in zip(keys, names)]


def report(args):
    os.makedirs(args.out, exist_ok=True)
    listed = list(args.programs)
    if args.programs_list:
        listed += [line.strip() for line in open(args.programs_list, encoding='utf-8') if line.strip()]
    programs = [p for p in listed if os.path.exists(p)]
    if not programs:
        sys.exit('coverage_report: no program built')
    profdata, count, skipped = merge(args)
    for line in skipped:
        print('coverage_report: ' + line, file=sys.stderr)

    exported = subprocess.run(cov_command(args, 'export', profdata, programs) + ['-skip-expansions']
                              + sources(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if exported.returncode != 0:
        sys.exit('coverage_report: llvm-cov export failed:\n' + exported.stderr)
    data = json.loads(exported.stdout)['data'][0]

    text = table(data['files'], args.source, count, skipped)
    with open(os.path.join(args.out, 'table.txt'), 'w', encoding='utf-8') as out:
        out.write(text)
    with open(os.path.join(args.out, 'uncalled.txt'), 'w', encoding='utf-8') as out:
        out.write('\n'.join(uncalled(data['functions'], args.source)) + '\n')

    html = os.path.join(args.out, 'html')
    shutil.rmtree(html, ignore_errors=True)
    shown = subprocess.run(cov_command(args, 'show', profdata, programs) +
                           ['-format=html', '-output-dir=' + html, '-show-branches=count',
                            '-show-line-counts-or-regions', '-show-instantiations=false',
                            '-Xdemangler=c++filt', '-project-title=Velk'] + sources(args),
                           stderr=subprocess.PIPE, text=True)
    if shown.returncode != 0:
        sys.exit('coverage_report: llvm-cov show failed:\n' + shown.stderr)

    print(text, end='')
    print('Report: %s (open index.html), the table in %s, the functions no test ran in %s'
          % (html, os.path.join(args.out, 'table.txt'), os.path.join(args.out, 'uncalled.txt')))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--source', required=True)
    parser.add_argument('--profiles', required=True)
    parser.add_argument('--clear', action='store_true')
    parser.add_argument('--profdata')
    parser.add_argument('--cov')
    parser.add_argument('--out')
    parser.add_argument('--programs', dest='programs_list')
    parser.add_argument('programs', nargs='*')
    args = parser.parse_args()
    args.source = os.path.realpath(args.source)
    if args.clear:
        clear(args.profiles)
    elif not (args.profdata and args.cov and args.out):
        parser.error('a report needs --profdata, --cov and --out')
    else:
        report(args)


if __name__ == '__main__':
    main()
