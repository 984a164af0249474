#!/usr/bin/env python3
"""The public surface of libvelk.so, found from the installed headers.

    scripts/abi_surface.py check <include dir> <build dir> <libvelk.so>
    scripts/abi_surface.py map <include dir> <build dir> <velk.map>

<include dir> holds velk/, as `cmake --install` writes it; <build dir> is
the tree libvelk.so was built in. A symbol of the library's objects
(libvelk.a: the same objects as libvelk.so, before the version script makes
any of them local) is in the surface when its entity (the function,
variable or class it belongs to, a function's own static variables, local
classes and lambdas included) is declared in an installed header, and:
  - its name is outside Velk::IMPL: the public API, inline functions and
    template instances included (the library and a program then share the
    static variables of an inline function);
  - or it is in Velk::IMPL and a program built on the installed headers
    needs it from the library: a function or variable that code of an
    installed header (an inline function, a template, an initialiser)
    names, and the vtable, type information and special members of a class
    that such code constructs or holds by value, or that a class of an
    installed header derives from; or what the project's own programs that
    link libvelk.so take from it (PROGRAMS).
The headers are read by clang (its AST as JSON); nothing else is needed.

`check` compares the library's exported symbols with the surface, both ways,
and names every difference; `map` rewrites the version script's first node
(see cmake/velk.map) with the surface of this build.
"""
import collections
import json
import os
import re
import subprocess
import sys


def run(args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, check=True).stdout


def strip_args(text):
    """Velk::A<x>::f<y> -> Velk::A::f (template arguments dropped)."""
    out, depth = [], 0
    for c in text:
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
        elif depth == 0:
            out.append(c)
    return ''.join(out)


OPERATOR = re.compile(r'\boperator(\(\)|[^(]*)')


def entity_key(name):
    """The qualified name, without template arguments, with every operator named `operator`."""
    return strip_args(OPERATOR.sub('operator', name))


# --- The headers ---------------------------------------------------------------

class Headers:
    """What the installed headers declare (keys as entity_key gives them), and
    what their code needs."""

    SCOPES = {'NamespaceDecl', 'CXXRecordDecl', 'ClassTemplateSpecializationDecl',
              'ClassTemplatePartialSpecializationDecl'}
    RECORDS = {'CXXRecordDecl', 'ClassTemplateSpecializationDecl', 'ClassTemplatePartialSpecializationDecl'}
    MEMBERS = {'FunctionDecl', 'CXXMethodDecl', 'CXXConstructorDecl', 'CXXDestructorDecl', 'CXXConversionDecl',
               'VarDecl', 'FieldDecl', 'FunctionTemplateDecl', 'VarTemplateDecl', 'ClassTemplateDecl',
               'EnumDecl', 'TypedefDecl', 'TypeAliasDecl'}

    def __init__(self, include_dir):
        self.root = os.path.realpath(include_dir) + '/velk/'
        self.declared = {}                   # key -> installed header declaring it
        self.classes = {}                    # key of a class defined in a header -> header
        self.mangled = set()                 # mangled names of the headers' functions and variables
        self.bases = collections.defaultdict(set)   # class key -> its bases and by-value members (type names)
        self.ref_ids = set()                 # decls named by the headers' code
        self.used_types = set()              # (scope, type name) constructed or held by value in that code
        self.key_of_id = {}
        self.dependent_names = set()         # (scope, text) of names that depend on a template parameter
        self.dependent_members = set()       # member names of such expressions
        self.sources = {}
        self.file = ''
        headers = sorted(os.path.relpath(os.path.join(d, f), os.path.dirname(self.root.rstrip('/')))
                         for d, _, files in os.walk(self.root) for f in files if f.endswith('.h'))
        unit = ''.join(f'#include <{h}>\n' for h in headers)
        compiler = os.environ.get('VELK_CLANGXX', 'clang++')
        dump = run([compiler, '-std=c++20', '-fsyntax-only', '-I', os.path.dirname(self.root.rstrip('/')),
                    '-iquote', self.root, '-x', 'c++', '-', '-Xclang', '-ast-dump=json',
                    '-Xclang', '-ast-dump-filter=Velk'], unit)
        decoder, pos = json.JSONDecoder(), 0
        sys.setrecursionlimit(100000)
        while True:
            while pos < len(dump) and dump[pos].isspace():
                pos += 1
            if pos >= len(dump):
                break
            if dump.startswith('Dumping', pos):
                pos = dump.index('\n', pos)
                continue
            node, pos = decoder.raw_decode(dump, pos)
            self.walk(node, '', None)
        self.needed = {self.key_of_id[i] for i in self.ref_ids if i in self.key_of_id}
        for scope, text in self.dependent_names:
            name = entity_key(text.replace(' ', '')).lstrip(':')
            parts = scope.split('::') if scope else []
            while True:
                candidate = '::'.join(parts + [name])
                if candidate in self.declared:
                    self.needed.add(candidate)
                    break
                if not parts:
                    break
                parts.pop()
        for key in self.declared:
            owner, _, last = key.rpartition('::')
            if last in self.dependent_members and owner in self.classes:
                self.needed.add(key)

    def text(self, span):
        path, begin, end = span
        if path not in self.sources:
            with open(path, 'rb') as source:
                self.sources[path] = source.read()
        return self.sources[path][begin:end].decode(errors='replace')

    def location(self, loc):
        # clang writes a location's file only when it differs from the last
        # one written, so the walk follows the order of the dump.
        if not isinstance(loc, dict):
            return
        if 'spellingLoc' in loc:
            self.location(loc['spellingLoc'])
            self.location(loc['expansionLoc'])
        elif 'file' in loc:
            self.file = loc['file']

    def installed(self, path):
        return path.startswith(self.root)

    def walk(self, node, scope, body):
        """body: the header whose code (a function body or an initialiser) this is in, or None."""
        kind = node.get('kind')
        if 'loc' in node:
            self.location(node['loc'])
        where = self.file
        span = None
        if 'range' in node:
            self.location(node['range'].get('begin'))
            begin = (self.file, node['range'].get('begin', {}).get('offset'))
            self.location(node['range'].get('end'))
            end = node['range'].get('end', {})
            if begin[1] is not None and end.get('offset') is not None and begin[0] == self.file:
                span = (self.file, begin[1], end['offset'] + end.get('tokLen', 0))
        name = node.get('name')
        inner_scope = scope
        if (kind in self.SCOPES or kind in self.MEMBERS) and name:
            key = entity_key(f'{scope}::{name}' if scope else name)
            self.key_of_id[node['id']] = key
            header = self.installed(where)
            if kind in self.SCOPES:
                inner_scope = key
            if header and kind != 'NamespaceDecl' and (kind not in self.RECORDS or node.get('completeDefinition')):
                self.declared.setdefault(key, where)
                if kind in self.RECORDS and not node.get('isImplicit'):
                    self.classes.setdefault(key, where)
                    for base in node.get('bases', []):
                        self.bases[key].add((scope, base['type']['qualType']))
                if node.get('mangledName') and kind not in ('FieldDecl', 'ClassTemplateDecl'):
                    self.mangled.add(node['mangledName'])
            if header and kind == 'FieldDecl' and node.get('storageClass') != 'static':
                self.bases[scope].add((scope, node['type']['qualType']))
        if body:
            for field in ('referencedDecl', 'referencedMemberDecl', 'dtor'):
                ref = node.get(field)
                if ref:
                    self.ref_ids.add(ref['id'] if isinstance(ref, dict) else ref)
            for ref in node.get('lookups', []):
                self.ref_ids.add(ref['id'])
            # A name that depends on a template parameter is not looked up
            # until the template is instantiated: `ops<T>::Lock` by its text,
            # `x.Lock` by its member name alone.
            if kind == 'DependentScopeDeclRefExpr' and span:
                self.dependent_names.add((scope, self.text(span)))
            if kind == 'CXXDependentScopeMemberExpr':
                self.dependent_members.add(node.get('member', ''))
            if kind in ('CXXConstructExpr', 'CXXTemporaryObjectExpr', 'VarDecl', 'CXXNewExpr'):
                self.used_types.add((scope, node.get('type', {}).get('qualType', '')))
        for child in node.get('inner', []):
            if not isinstance(child, dict):
                continue
            code = body
            if self.installed(where) and (child.get('kind') in ('CompoundStmt', 'CXXTryStmt', 'CXXCtorInitializer')
                                          or kind in ('VarDecl', 'FieldDecl', 'CXXCtorInitializer')):
                code = where
            self.walk(child, inner_scope, code)

    def resolve(self, scope, type_name):
        """The classes of the headers a type names, by value only (a pointer or
        reference needs nothing of the library)."""
        if '*' in type_name or '&' in type_name:
            return set()
        found = set()
        for token in re.findall(r'[A-Za-z_][\w:]*', strip_args(type_name)):
            parts = scope.split('::') if scope else []
            while True:
                candidate = '::'.join(parts + [token])
                if candidate in self.classes:
                    found.add(candidate)
                    break
                if not parts:
                    break
                parts.pop()
        return found

    def needed_classes(self):
        """Classes whose vtable, type information and special members a program
        may need: those the headers' code constructs or holds by value, and,
        from every class of the headers, its bases and by-value members."""
        todo = set()
        for scope, type_name in self.used_types:
            todo |= self.resolve(scope, type_name)
        todo |= {key for key in self.classes if not is_impl(key)}
        seen = set()
        while todo:
            key = todo.pop()
            if key in seen:
                continue
            seen.add(key)
            for scope, type_name in self.bases.get(key, ()):
                todo |= self.resolve(scope, type_name) - seen
        return seen


def is_impl(key):
    return key.startswith('Velk::IMPL::') or '::IMPL::' in key


# --- The library's symbols -------------------------------------------------------

PREFIXES = re.compile(r'(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|'
                      r'guard variable for|reference temporary #\d+ for|TLS init function for|'
                      r'TLS wrapper function for|non-virtual thunk to|virtual thunk to|'
                      r'covariant return thunk to) (.*)')
CLASS_DATA = ('typeinfo name for', 'typeinfo for', 'vtable for', 'VTT for', 'construction vtable for')


def symbol_entity(demangled):
    """(key, is class data): the entity a symbol belongs to, e.g.
    'vtable for Velk::A<int>' -> ('Velk::A', True),
    'void Velk::f<int>(int)::x' -> ('Velk::f', False) (a static of f)."""
    match = PREFIXES.match(demangled)
    text = match.group(2) if match else demangled
    if match and match.group(1) == 'construction vtable for':
        text = text.split('-in-')[0]
    text = strip_args(OPERATOR.sub('operator', text))
    local = '(' in text  # the class data of a function's local class go with the function
    text = text.split('(')[0].strip().split(' ')[-1]
    text = text.split('::{')[0]
    return text, bool(match and match.group(1) in CLASS_DATA and not local)


class Symbol:
    def __init__(self, mangled, demangled):
        self.mangled, self.demangled = mangled, demangled
        self.key, self.class_data = symbol_entity(demangled)


def demangle(names):
    return run(['c++filt'], '\n'.join(names)).splitlines() if names else []


def object_symbols(archive):
    """The C++ symbols the library's objects define and give to other objects."""
    names = set()
    for line in run(['nm', '-g', '--defined-only', archive]).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2].startswith('_Z'):
            names.add(fields[2])
    names = sorted(names)
    return [Symbol(m, d) for m, d in zip(names, demangle(names))]


def exported_symbols(library):
    """name -> version node of every defined symbol in the dynamic table."""
    out = {}
    for line in run(['readelf', '--dyn-syms', '-W', library]).splitlines()[3:]:
        fields = line.split()
        if len(fields) >= 8 and fields[6] not in ('UND', 'ABS') and fields[4] != 'LOCAL':
            name, _, version = fields[7].partition('@')
            out[name] = version.lstrip('@')
    return out


# The project's programs that link libvelk.so, by the folders of their
# objects in the build tree: the tool, which the install check builds on the
# installed library, and the start-up test's shared form, which reads the
# module counters.
PROGRAMS = ('tool', 'tests/CMakeFiles/velk_startup_shared.dir')


def program_objects(build):
    objects = []
    for program in PROGRAMS:
        found = sorted(os.path.join(folder, name) for folder, _, names in os.walk(os.path.join(build, program))
                       for name in names if name.endswith('.o'))
        if not found:
            sys.exit(f'abi_surface: no objects in {build}/{program}: build it first (a build with the tests)')
        objects += found
    return objects


def undefined_symbols(objects):
    names = set()
    for line in run(['nm', '-u'] + objects).splitlines() if objects else []:
        fields = line.split()
        if len(fields) == 2 and fields[0] == 'U':
            names.add(fields[1])
    return names


def surface(headers, symbols, program_needs=frozenset()):
    """name -> why the symbol is in the surface, for the symbols that are."""
    classes = headers.needed_classes()
    out = {}
    for sym in symbols:
        key = sym.key
        if not key.startswith('Velk::'):
            continue
        owner, _, last = key.rpartition('::')
        special = owner in headers.classes and (last == owner.rpartition('::')[2]
                                                or last == '~' + owner.rpartition('::')[2] or last == 'operator')
        if sym.class_data:
            declared = key in headers.classes
        else:
            declared = sym.mangled in headers.mangled or key in headers.declared or special
        if not declared:
            continue
        if not is_impl(key):
            out[sym.mangled] = 'public'
        elif sym.class_data and key in classes:
            out[sym.mangled] = 'IMPL class of the headers\' code'
        elif special and owner in classes:
            out[sym.mangled] = 'IMPL class of the headers\' code'
        elif key in headers.needed:
            out[sym.mangled] = 'IMPL named by the headers\' code'
        elif sym.mangled in program_needs:
            out[sym.mangled] = 'IMPL called by the project\'s programs'
    return out


# --- The version script ------------------------------------------------------------

def source_names(key):
    return ''.join(f'{len(part)}{part}' for part in key.split('::'))


def patterns(key, is_class):
    """Globs over the mangled names of every symbol of an entity: its own
    (members, template instances), a class's data (type information,
    vtables, VTT, construction vtables) and thunks, guard variables and
    function statics, and the class data of local classes. The lengths in a mangled name keep a glob from
    matching a longer name."""
    p = source_names(key)
    if is_class:
        # Members qualified const, volatile, & or && carry K, V, R or O first.
        return [f'_ZN{p}*', f'_ZN[KVRO]{p}*', f'_ZNK[RO]{p}*', f'_ZT[ISTV]N{p}*', f'_ZTCN{p}*',
                f'_ZT[chv]*_N{p}*', f'_ZT[chv]*_NK{p}*', f'_ZGVN{p}*', f'_ZGVZN{p}*', f'_ZGVZNK{p}*',
                f'_ZZN{p}*', f'_ZZNK{p}*', f'_ZT[ISV]ZN{p}*', f'_ZT[ISV]ZNK{p}*']
    return [f'_ZN{p}*', f'_ZZN{p}*', f'_ZGVZN{p}*', f'_ZGVN{p}*', f'_ZT[HW]N{p}*', f'_ZT[ISV]ZN{p}*']


def group_of(headers, key):
    """The outermost class or function of the headers a key belongs to."""
    parts = key.split('::')
    for i in range(2, len(parts) + 1):
        prefix = '::'.join(parts[:i])
        if prefix in headers.classes or prefix in headers.declared:
            return prefix
    return key


def write_map(path, headers, symbols, public):
    """Rewrites the first node of the version script: one line of globs per
    entity all of whose symbols are public, the exact names of the others."""
    groups = collections.defaultdict(list)
    for sym in symbols:
        if sym.key.startswith('Velk::'):
            groups[group_of(headers, sym.key)].append(sym)
    lines = []
    for key in sorted(groups):
        members = groups[key]
        if not any(s.mangled in public for s in members):
            continue
        globs = patterns(key, key in headers.classes)
        matched = {s.mangled for s in symbols if any(glob_match(s.mangled, g) for g in globs)}
        if all(name in public for name in matched) and all(s.mangled in matched for s in members
                                                             if s.mangled in public):
            lines.append(f'    /* {key} */ ' + ' '.join(g + ';' for g in globs))
        else:
            for sym in sorted(members, key=lambda s: s.demangled):
                if sym.mangled in public:
                    lines.append(f'    {sym.mangled}; /* {sym.demangled} */')
    text = open(path).read()
    begin = text.index('  global:\n', text.index('VELK_1.0 {')) + len('  global:\n')
    end = text.index('  local:', begin)
    with open(path, 'w') as out:
        out.write(text[:begin] + '\n'.join(lines) + '\n' + text[end:])


_glob_cache = {}


def glob_match(name, glob):
    regex = _glob_cache.get(glob)
    if regex is None:
        import fnmatch
        regex = _glob_cache[glob] = re.compile(fnmatch.translate(glob))
    return regex.match(name) is not None


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ('check', 'map'):
        sys.exit(__doc__.split('\n\n')[1])
    mode, include_dir, build, target = sys.argv[1:5]
    headers = Headers(include_dir)
    symbols = object_symbols(os.path.join(build, 'libvelk.a'))
    public = surface(headers, symbols, undefined_symbols(program_objects(build)))
    if mode == 'map':
        write_map(target, headers, symbols, public)
        return
    exported = exported_symbols(target)
    names = {s.mangled: s for s in symbols}
    failed = False
    for name in sorted(set(exported) - set(public)):
        text = names[name].demangled if name in names else demangle([name])[0]
        print(f'exported outside the public surface: {text} ({name})')
        failed = True
    for name in sorted(set(public) - set(exported)):
        print(f'not exported, though an installed header declares it: {names[name].demangled} ({name})')
        failed = True
    counts = collections.Counter(public.values())
    print('surface: ' + ', '.join(f'{n} {why}' for why, n in sorted(counts.items())))
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
