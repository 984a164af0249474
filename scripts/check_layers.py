#!/usr/bin/env python3
"""Holds the library to the layer order declared in lib/LAYERS.

  check_layers.py                   every #include "<folder>/..." of lib/ and tool/
                                    against the table, and docs/layers.dot against
                                    what the table draws
  check_layers.py --objects DIR     also every name an object under DIR (the
                                    library's objects, DIR/<folder>/*.o) leaves
                                    to another: it must be defined in its own
                                    layer or one it may include
  check_layers.py --write-dot       rewrites docs/layers.dot from the table

Exits 1 on the first kind of fault found, naming the file, the line and the
rule; 0 when everything keeps the order.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = os.path.join(ROOT, 'lib', 'LAYERS')
DOT = os.path.join(ROOT, 'docs', 'layers.dot')
SOURCE_SUFFIXES = ('.h', '.cpp', '.tpp', '.inc', '.c')
INCLUDE = re.compile(r'\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*"')


class Table:
    def __init__(self):
        self.order = []      # folders, bottom up
        self.deps = {}       # folder -> folders it may include, as declared
        self.about = {}      # folder -> what it is for
        self.line = {}       # folder -> line of its declaration
        self.seams = []      # (installer, folder, what, header, line)
        self.startup = set()


def fail(messages):
    for message in messages:
        print(message, file=sys.stderr)
    sys.exit(1)


def read_table():
    table = Table()
    errors = []
    for number, raw in enumerate(open(LAYERS, encoding='utf-8'), 1):
        text = raw.split('#', 1)[0].strip()
        if not text:
            continue
        where = 'lib/LAYERS:%d' % number
        if text.startswith('startup:'):
            table.startup.update(text[len('startup:'):].split())
            continue
        if text.startswith('seam '):
            match = re.match(r'seam\s+(\w+)\s*->\s*(\w+)\s*:\s*(.*?)\s*\|\s*(\S+)$', text)
            if not match:
                errors.append('%s: a seam is "seam <installer> -> <folder>: <what> | <header>"' % where)
                continue
            table.seams.append(match.groups() + (where,))
            continue
        match = re.match(r'(\w+)\s*:\s*([\w\s]*?)\s*\|\s*(.*)$', text)
        if not match:
            errors.append('%s: a layer is "<folder>: <folders it may include> | <what it is for>"' % where)
            continue
        folder, deps, about = match.group(1), match.group(2).split(), match.group(3)
        if folder in table.deps:
            errors.append('%s: %s is declared twice' % (where, folder))
        for dep in deps:
            if dep not in table.deps:
                errors.append('%s: %s may include only folders declared above it, and %s is not' % (where, folder, dep))
        table.order.append(folder)
        table.deps[folder] = deps
        table.about[folder] = about
        table.line[folder] = number
    for installer, folder, _, header, where in table.seams:
        for name in (installer, folder):
            if name not in table.deps:
                errors.append('%s: %s is no declared layer' % (where, name))
        if installer in table.deps and folder in table.deps and \
                table.order.index(installer) <= table.order.index(folder):
            errors.append('%s: a seam is filled by a layer above the one that calls it, and %s is not above %s'
                          % (where, installer, folder))
        if not os.path.isfile(os.path.join(ROOT, 'lib', header)):
            errors.append('%s: the seam\'s header lib/%s does not exist' % (where, header))
    folders = sorted(entry for entry in os.listdir(os.path.join(ROOT, 'lib'))
                     if os.path.isdir(os.path.join(ROOT, 'lib', entry)))
    for folder in folders:
        if folder not in table.deps:
            errors.append('lib/%s/: a folder lib/LAYERS does not declare' % folder)
    for folder in table.order:
        if folder != 'tool' and folder not in folders:
            errors.append('lib/LAYERS:%d: %s is declared but lib/%s/ does not exist' % (table.line[folder], folder, folder))
    if errors:
        fail(errors)
    return table


def sources():
    for top in ('lib', 'tool'):
        for directory, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(directory, name)
                    relative = os.path.relpath(path, ROOT)
                    parts = relative.split(os.sep)
                    yield relative, ('tool' if parts[0] == 'tool' else parts[1])


def check_includes(table):
    errors = []
    used = {folder: set() for folder in table.order}
    for relative, folder in sources():
        allowed = set(table.deps.get(folder, ())) | {folder}
        for number, line in enumerate(open(os.path.join(ROOT, relative), encoding='utf-8', errors='replace'), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in table.deps:
                continue
            target = match.group(1)
            if target in allowed:
                used[folder].add(target)
                continue
            may = ', '.join(table.deps.get(folder, ())) or 'no other folder'
            errors.append('%s:%d: includes "%s/...", but %s may include %s (lib/LAYERS:%d)'
                          % (relative, number, target, folder, may, table.line.get(folder, 0)))
    for folder in table.order:
        for dep in table.deps[folder]:
            if dep not in used[folder]:
                errors.append('lib/LAYERS:%d: %s may include %s, but none of its files does: drop it from the table'
                              % (table.line[folder], folder, dep))
    return errors


def closure(table, folder):
    seen, stack = set(), [folder]
    while stack:
        for dep in table.deps[stack.pop()]:
            if dep not in seen:
                seen.add(dep)
                stack.append(dep)
    return seen | {folder}


def symbols(paths):
    """{path: (defined, undefined)} mangled names of object files, from one
    run of nm."""
    out = subprocess.run(['nm', '-A', '--format=posix'] + paths, check=True, capture_output=True, text=True).stdout
    table = {path: (set(), set()) for path in paths}
    for line in out.splitlines():
        # "<path>: <name> <kind> [<value> <size>]"
        path, _, rest = line.partition(': ')
        fields = rest.split()
        if path not in table or len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == 'U':
            table[path][1].add(name)
        elif kind not in ('N', 'n', 'a'):
            table[path][0].add(name)
    return table


def demangle(names):
    out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True).stdout
    return out.splitlines()


def check_objects(table, directory):
    """Each name an object leaves undefined is defined by the library's
    objects only in its own layer or one below it that it may reach."""
    objects = {}
    for folder in table.order:
        base = os.path.join(directory, folder)
        if not os.path.isdir(base):
            continue
        for current, _, files in os.walk(base):
            for name in sorted(files):
                # Only the objects of sources that exist: a build folder
                # keeps the objects of sources since moved or removed.
                source = os.path.join(ROOT, 'lib', os.path.relpath(os.path.join(current, name[:-2]), directory))
                if name.endswith('.o') and os.path.isfile(source):
                    objects[os.path.join(current, name)] = folder
    if not objects:
        return ['%s: no objects of the library there (build it first)' % directory]
    defined_by = {}
    undefined = {}
    for path, (defined, missing) in symbols(sorted(objects)).items():
        folder = objects[path]
        for name in defined:
            defined_by.setdefault(name, set()).add(folder)
        undefined[path] = missing
    # The module counters, by their mangled names (Velk::<name>(...)).
    counter = re.compile(r'^_ZN4Velk\d+(%s)E' % '|'.join(map(re.escape, sorted(table.startup))))
    startup = {name for name in defined_by if counter.match(name)}
    errors = []
    for path, missing in sorted(undefined.items()):
        folder = objects[path]
        reach = closure(table, folder)
        bad = sorted(name for name in missing
                     if name in defined_by and not (defined_by[name] & reach) and name not in startup)
        for name, plain in zip(bad, demangle(bad)):
            errors.append('%s: uses %s, defined in %s, which %s may not reach (lib/LAYERS:%d)'
                          % (os.path.relpath(path, directory), plain, ', '.join(sorted(defined_by[name])),
                             folder, table.line[folder]))
    return errors


def dot_text(table):
    lines = [
        '// Generated by scripts/check_layers.py --write-dot from lib/LAYERS: the',
        '// folders of lib/ as layers, bottom up, an arrow for each folder a layer',
        '// may include unless a path through another arrow implies it, and a',
        '// dashed arrow for each call up through a seam that the higher layer',
        '// fills in at start-up. Rendered to docs/layers.svg by',
        '// scripts/render_architecture.sh.',
        'digraph velk {',
        '  rankdir=TB;',
        '  node [shape=box, fontname="Helvetica", fontsize=11];',
        '  edge [fontname="Helvetica", fontsize=9, color="#555555"];',
        '',
    ]
    for folder in table.order:
        style = ', style=bold' if folder == 'tool' else ''
        lines.append('  %s [label="%s\\n%s"%s];' % (folder, folder, table.about[folder].replace('"', '\\"'), style))
    lines.append('')
    for folder in table.order:
        for dep in table.deps[folder]:
            # An arrow that another one's path implies is left out.
            if not any(dep in closure(table, other) for other in table.deps[folder] if other != dep):
                lines.append('  %s -> %s;' % (folder, dep))
    lines.append('')
    for installer, folder, what, _, _ in table.seams:
        # Drawn as the call goes: from the layer that calls through the
        # seam up to the one that filled it in.
        lines.append('  %s -> %s [style=dashed, color="#1f5fbf", fontcolor="#1f5fbf", label="%s", constraint=false];'
                     % (folder, installer, what.replace('"', '\\"')))
    lines.append('}')
    return '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--objects', metavar='DIR', help="the library's object folder (lib/CMakeFiles/velk.dir)")
    parser.add_argument('--write-dot', action='store_true', help='rewrite docs/layers.dot from the table')
    args = parser.parse_args()

    table = read_table()
    if args.write_dot:
        with open(DOT, 'w', encoding='utf-8') as out:
            out.write(dot_text(table))
        print('docs/layers.dot written')
    errors = check_includes(table)
    if not args.write_dot and open(DOT, encoding='utf-8').read() != dot_text(table):
        errors.append('docs/layers.dot: not what lib/LAYERS draws (scripts/check_layers.py --write-dot, '
                      'then scripts/render_architecture.sh)')
    if args.objects and not errors:
        errors = check_objects(table, args.objects)
    if errors:
        fail(errors)
    what = 'includes' + (' and objects' if args.objects else '')
    print('check_layers: the %s keep the order of lib/LAYERS (%d layers)' % (what, len(table.order)))


if __name__ == '__main__':
    main()
