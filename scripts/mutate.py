#!/usr/bin/env python3
"""Mutation testing of lib/ and tool/: small changes to the code, each built
and run against the tests that can reach it; a change no test notices is
printed. docs/building.md ("Mutation testing") says how to read the output.

  mutate.py --sample N --seed S [FOLDER...]   N changes drawn from the folders
                                              (lib and tool by default)
  mutate.py --base REV [--sample N]           the functions changed since REV
                                              (the working tree against REV)

Options: --list (show the changes, build nothing), --jobs J (compiles and
test processes at once; the processor count by default), --timeout SECONDS
(a batch of tests may take three times its unchanged time plus this, 60 by
default; past it the change counts as noticed), --keep-going (leave out the
tests that fail unchanged instead of stopping), --equivalent FILE (the
changes argued equivalent, scripts/mutate_equivalent.txt by default),
--build-dir DIR (build/mutate by default).

The changes: a comparison negated (< to >=, == to !=, ...), an if or while
condition negated, a statement dropped, an integer constant moved by one,
&& and || swapped, true and false swapped. Comments, strings, preprocessor
lines, static_assert, alignas, sizeof and generated files are left alone.

The user's files are never touched: the sources are copied into
<build-dir>/src and built in <build-dir>/build (the default preset's
compiler and build type, warnings not errors, no benchmarks). A change is
made in the copy; the objects that hold code of the changed lines are
compiled again by hand and the programs relinked, and afterwards the source,
objects and programs are put back byte for byte with their times, so ninja
never sees a change. An interrupted run puts them back at its next start.
"""
import argparse
import collections
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_SUFFIXES = (".cpp", ".h", ".tpp", ".inc", ".c")

# --------------------------------------------------------------------------
# Tokens

PUNCTUATORS = sorted(
    """>>= <<= <=> ... ->* -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: .* ##
    { } [ ] ( ) ; : ? . , + - * / % ^ & | ~ ! = < > #""".split(),
    key=len,
    reverse=True,
)
IDENT = re.compile(r"[A-Za-z_]\w*")
NUMBER = re.compile(r"\.?\d(?:'?[\w.]|[eEpP][+-])*")
STRING_PREFIX = re.compile(r"(?:u8|u|U|L)?R?\"")
CHAR_PREFIX = re.compile(r"(?:u8|u|U|L)?'")


class Tok:
    __slots__ = ("kind", "text", "start", "end", "line")

    def __init__(self, kind, text, start, end, line):
        self.kind, self.text, self.start, self.end, self.line = kind, text, start, end, line

    def __repr__(self):
        return "%s:%r@%d" % (self.kind, self.text, self.line)


def tokenize(text):
    """C++ tokens without comments and preprocessor lines; each with its
    1-based line."""
    toks = []
    i, n, line = 0, len(text), 1
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":
            i += 2
            line += 1
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            i = j
            continue
        if c == "#" and at_line_start:
            # A directive runs to the end of its line, continuations too.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                # A block comment that opens on the line and closes later.
                seg = text[i:k]
                if seg.count("/*") > seg.count("*/"):
                    j = k + 1
                    continue
                break
            line += text.count("\n", i, k)
            i = k
            continue
        at_line_start = False
        m = STRING_PREFIX.match(text, i)
        if m and (c == '"' or IDENT.match(text, i).end() >= m.end() - 1):
            j = m.end()
            if "R" in m.group(0):
                k = text.find("(", j)
                delim = ")" + text[j:k] + '"'
                e = text.find(delim, k)
                e = n if e < 0 else e + len(delim)
            else:
                e = j
                while e < n and text[e] != '"':
                    e += 2 if text[e] == "\\" else 1
                e += 1
            toks.append(Tok("str", text[i:e], i, e, line))
            line += text.count("\n", i, e)
            i = e
            continue
        m = CHAR_PREFIX.match(text, i)
        if m and (c == "'" or IDENT.match(text, i).end() >= m.end() - 1):
            e = m.end()
            while e < n and text[e] != "'":
                e += 2 if text[e] == "\\" else 1
            e += 1
            toks.append(Tok("chr", text[i:e], i, e, line))
            i = e
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            m = NUMBER.match(text, i)
            toks.append(Tok("num", m.group(0), i, m.end(), line))
            i = m.end()
            continue
        m = IDENT.match(text, i)
        if m:
            toks.append(Tok("id", m.group(0), i, m.end(), line))
            i = m.end()
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                toks.append(Tok("op", p, i, i + len(p), line))
                i += len(p)
                break
        else:
            toks.append(Tok("op", c, i, i + 1, line))
            i += 1
    return toks


# --------------------------------------------------------------------------
# Scopes: which tokens are code of a function (or of a constant's
# initialiser), and the name of each.

CLASS_KEYS = {"class", "struct", "union"}


def strip_template_prefix(decl, toks):
    """The declaration's tokens without leading template <...> clauses,
    attributes and access labels."""
    k = 0
    while k < len(decl):
        t = toks[decl[k]].text
        if t == "template" and k + 1 < len(decl) and toks[decl[k + 1]].text == "<":
            depth, k = 0, k + 1
            while k < len(decl):
                t = toks[decl[k]].text
                if t == "<":
                    depth += 1
                elif t == ">":
                    depth -= 1
                elif t == ">>":
                    depth -= 2
                k += 1
                if depth <= 0:
                    break
            continue
        if t in ("public", "private", "protected") and k + 1 < len(decl) and toks[decl[k + 1]].text == ":":
            k += 2
            continue
        break
    return decl[k:]


def top_level(decl, toks):
    """(index, text) of the declaration's tokens outside brackets."""
    depth = 0
    for k, i in enumerate(decl):
        t = toks[i].text
        if depth == 0:
            yield k, t
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1


def function_name(decl, toks, paren_k):
    k = paren_k - 1
    parts = []
    while k >= 0:
        t = toks[decl[k]]
        if t.kind == "id" or t.text in ("::", "~") or (parts and parts[-1] == "operator"):
            parts.append(t.text)
            k -= 1
            if t.kind == "id" and (k < 0 or toks[decl[k]].text not in ("::", "~")):
                break
        elif t.kind == "op" and k > 0 and toks[decl[k - 1]].text == "operator":
            parts.append(t.text)
            k -= 1
        else:
            break
    return "".join(reversed(parts)) or "?"


def classify(decl, toks):
    """('ns' | 'class' | 'enum' | 'func' | 'init', name) of a brace opened
    after these declaration tokens at namespace or class level."""
    decl = strip_template_prefix(decl, toks)
    if not decl:
        return "func", None
    words = [toks[i].text for i in decl]
    if words[0] == "namespace" or (words[0] == "extern" and len(words) == 2):
        return "ns", None
    tl = list(top_level(decl, toks))
    texts = [t for _, t in tl]
    if "enum" in texts:
        return "enum", None
    for k, t in tl:
        if t == "=":
            return "init", init_name(decl[:k], toks)
        if t == "(" and k > 0 and toks[decl[k - 1]].text in ("__attribute__", "alignas", "__declspec", "decltype"):
            continue
        if t == "(":
            if any(x in CLASS_KEYS for x in texts[: texts.index("(")]) and "operator" not in words:
                return "class", None
            return "func", function_name(decl, toks, k)
    if any(x in CLASS_KEYS for x in texts):
        return "class", None
    return "init", init_name(decl, toks)


def init_name(decl, toks):
    for i in reversed(decl):
        if toks[i].kind == "id":
            return toks[i].text
    return "?"


def open_bracket(decl, toks):
    depth = 0
    for i in decl:
        t = toks[i].text
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1
    return depth > 0


class Scope:
    __slots__ = ("name", "kind", "first_line", "last_line", "first_tok", "last_tok")

    def __init__(self, name, kind, first_tok, line):
        self.name, self.kind, self.first_tok, self.first_line = name, kind, first_tok, line
        self.last_tok, self.last_line = first_tok, line


def scopes_of(toks):
    """Marks each token with the scope of code it belongs to (None outside
    functions and initialisers); returns (marks, scopes)."""
    marks = [None] * len(toks)
    scopes = []
    stack = [("ns", None)]
    decl = []
    last_func = "?"
    depth = 0  # brace depth inside a code scope
    cur = None
    for i, t in enumerate(toks):
        if cur is not None:
            marks[i] = cur
            cur.last_tok, cur.last_line = i, t.line
            if t.text == "{":
                depth += 1
            elif t.text == "}":
                depth -= 1
                if depth == 0:
                    marks[i] = cur
                    cur = None
                    decl = []
            elif t.text == ";" and depth == 0:
                cur = None  # the end of "= value;"
                decl = []
            continue
        kind = stack[-1][0]
        if kind == "enum":
            if t.text == "}":
                stack.pop()
                decl = []
            continue
        if t.text == "{":
            what, name = classify(decl, toks)
            if what in ("func", "init"):
                name = name or last_func
                if what == "func":
                    last_func = name
                cur = Scope(name, what, i, t.line)
                scopes.append(cur)
                marks[i] = cur
                depth = 1
            else:
                stack.append((what, None))
                decl = []
        elif t.text == "}":
            if len(stack) > 1:
                stack.pop()
            decl = []
        elif t.text == ";":
            decl = []
        elif t.text == "=" and kind in ("ns", "class") and not open_bracket(decl, toks):
            tl = [x for _, x in top_level(decl, toks)]
            words = [toks[k].text for k in decl]
            if "(" not in tl and "using" not in words and "operator" not in words and "typedef" not in words:
                stripped = strip_template_prefix(decl, toks)
                if not stripped or toks[stripped[0]].text != "template":
                    cur = Scope(init_name(decl, toks), "init", i, t.line)
                    scopes.append(cur)
                    marks[i] = cur
                    depth = 0
                    continue
            decl.append(i)
        else:
            decl.append(i)
    return marks, scopes


# --------------------------------------------------------------------------
# Mutants

NEGATE = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}
# Calls whose arguments are no code that runs, or only a hint.
SKIP_CALLS = {"static_assert", "alignas", "sizeof", "alignof", "decltype", "assert", "__attribute__",
              "__builtin_expect", "__builtin_prefetch", "_Pragma", "asm", "__asm__", "noexcept",
              "offsetof", "__builtin_assume_aligned"}
# A dropped call of these changes no result.
QUIET_CALLS = re.compile(r"^(Log(Debug|Info|Notice|Warning)\w*|VELK_TRACE\w*)$")
KEYWORDS_NOT_STATEMENTS = set(
    """return if for while do switch case default else try catch const constexpr consteval constinit
    static auto using typedef unsigned signed int char bool long short float double void struct
    class enum union template typename goto co_return co_await co_yield asm volatile register
    thread_local namespace decltype sizeof extern inline friend virtual explicit mutable static_assert
    wchar_t char8_t char16_t char32_t new operator public private protected""".split())
TYPE_WORDS = {"auto", "const", "constexpr", "int", "char", "bool", "long", "short", "unsigned", "signed",
              "float", "double", "void", "size_t", "typename", "wchar_t"}


class Mutant:
    __slots__ = ("file", "scope", "line", "op", "edits", "key", "line_key", "text", "lines", "scope_lines")

    def describe(self):
        return "%s:%d %s" % (self.file, self.line, self.op)


def template_brackets(toks, lo, hi):
    """Indexes of < and > (and >>) in toks[lo:hi] that are template brackets."""
    marked = set()
    stop = {";", "{", "}", "&&", "||", "?", "==", "!="}
    for i in range(lo, hi):
        if toks[i].text != "<" or i in marked:
            continue
        prev = toks[i - 1] if i > 0 else None
        if prev is None or prev.kind != "id" or prev.text in ("return",):
            continue
        depth, paren, j = 1, 0, i + 1
        while j < hi and depth > 0:
            t = toks[j].text
            if t in stop:
                break
            if t == "(":
                paren += 1
            elif t == ")":
                paren -= 1
                if paren < 0:
                    break
            elif t == "<":
                depth += 1
            elif t == ">":
                depth -= 1
            elif t == ">>":
                depth -= 2
            j += 1
        if depth <= 0:
            after = toks[j].text if j < hi else ";"
            if after in ("(", "::", "{", ">", ">>", ",", ")", ";", "&", "*", "...", "[", "&&") or toks[j].kind == "id":
                marked.add(i)
                marked.add(j - 1)
                # The nested brackets inside are templates too.
                for k in range(i + 1, j - 1):
                    if toks[k].text in ("<", ">", ">>"):
                        marked.add(k)
    return marked


def skipped_ranges(toks, lo, hi):
    """Token indexes inside static_assert(...), sizeof(...), [[...]] and the like."""
    skip = set()
    i = lo
    while i < hi:
        t = toks[i]
        if t.kind == "id" and t.text in SKIP_CALLS and i + 1 < hi and toks[i + 1].text == "(":
            j, depth = i + 1, 0
            while j < hi:
                if toks[j].text == "(":
                    depth += 1
                elif toks[j].text == ")":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            skip.update(range(i, j + 1))
            i = j + 1
            continue
        if t.text == "[" and i + 1 < hi and toks[i + 1].text == "[":
            j = i + 2
            while j + 1 < hi and not (toks[j].text == "]" and toks[j + 1].text == "]"):
                j += 1
            skip.update(range(i, j + 2))
            i = j + 2
            continue
        i += 1
    return skip


def int_literal_moved(text, up):
    m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uUlLzZ]*)", text)
    if not m:
        return None
    body, suffix = m.group(1).replace("'", ""), m.group(2)
    if body[:2] in ("0x", "0X"):
        value, base = int(body, 16), 16
    elif body[:2] in ("0b", "0B"):
        value, base = int(body[2:], 2), 2
    elif len(body) > 1 and body[0] == "0":
        value, base = int(body, 8), 8
    else:
        value, base = int(body), 10
    value = value + 1 if (up or value == 0) else value - 1
    if base == 16:
        digits = "%x" % value
        if any(ch.isupper() for ch in body[2:]):
            digits = digits.upper()
        new = body[:2] + digits.rjust(len(body) - 2, "0")
    elif base == 2:
        new = body[:2] + bin(value)[2:]
    elif base == 8:
        new = "0" + oct(value)[2:] if value else "0"
    else:
        new = str(value)
    return new + suffix


def stable_hash(*parts):
    return hashlib.sha1("\x1f".join(str(p) for p in parts).encode()).hexdigest()


def mutants_of_file(path, rel):
    """Every candidate change of one file."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    toks = tokenize(text)
    marks, scopes = scopes_of(toks)
    by_line = collections.defaultdict(list)
    for i, t in enumerate(toks):
        by_line[t.line].append(i)
    line_norm = {ln: " ".join(toks[i].text for i in idx) for ln, idx in by_line.items()}
    # The same text on several lines of a scope: numbered in order.
    line_key = {}
    seen = collections.Counter()
    for ln in sorted(by_line):
        sc = marks[by_line[ln][0]] or marks[by_line[ln][-1]]
        if sc is None:
            continue
        k = (sc.name, line_norm[ln])
        line_key[ln] = (rel, sc.name, line_norm[ln], seen[k])
        seen[k] += 1
    lines = text.split("\n")
    out = []

    def add(i, op, edits, line=None):
        t = toks[i]
        ln = line or t.line
        if ln not in line_key:
            return
        sc = marks[i]
        occurrence = sum(1 for m in out if m.line_key == line_key[ln] and m.op == op)
        m = Mutant()
        m.file, m.scope, m.line, m.op, m.edits = rel, sc.name, ln, op, edits
        m.scope_lines = (sc.first_line, sc.last_line)
        m.line_key = line_key[ln]
        m.key = stable_hash(*line_key[ln], op, occurrence)[:12]
        out.append(m)

    for sc in scopes:
        lo, hi = sc.first_tok, sc.last_tok + 1
        tmpl = template_brackets(toks, lo, hi)
        skip = skipped_ranges(toks, lo, hi)
        for i in range(lo, hi):
            if i in skip or marks[i] is not sc:
                continue
            t = toks[i]
            prev = toks[i - 1] if i > 0 else None
            nxt = toks[i + 1] if i + 1 < len(toks) else None
            if t.text in NEGATE and i not in tmpl and not (prev and prev.text == "operator"):
                add(i, "%s -> %s" % (t.text, NEGATE[t.text]), [(t.start, t.end, NEGATE[t.text])])
            elif t.text in ("&&", "||"):
                if t.text == "&&":
                    if not prev or not (prev.kind in ("id", "num", "chr", "str") or prev.text in (")", "]")):
                        continue
                    if prev.text in TYPE_WORDS or (nxt and nxt.text in (")", ",", ">", "...", ";", "=", "{")):
                        continue
                new = "||" if t.text == "&&" else "&&"
                add(i, "%s -> %s" % (t.text, new), [(t.start, t.end, new)])
            elif t.text in ("true", "false"):
                new = "false" if t.text == "true" else "true"
                add(i, "%s -> %s" % (t.text, new), [(t.start, t.end, new)])
            elif t.kind == "num":
                if prev and prev.text == "[" and nxt and nxt.text == "]" and i >= 2 and toks[i - 2].kind == "id" \
                        and i >= 3 and (toks[i - 3].kind == "id" or toks[i - 3].text in ("*", "&", ">")):
                    continue  # an array's declared size
                if i in tmpl or (prev and prev.text in ("<", ",") and nxt and nxt.text in (">", ">>")):
                    continue
                up = int(stable_hash("up", *(line_key.get(t.line, ())), i - by_line[t.line][0]), 16) & 1
                new = int_literal_moved(t.text, up)
                if new is not None:
                    add(i, "%s -> %s" % (t.text, new), [(t.start, t.end, new)])
            elif t.text in ("if", "while") and nxt and nxt.text == "(" and (not prev or prev.text != "#"):
                # The condition, negated (after an init-statement's ';').
                j, depth, start, top_assign = i + 1, 0, i + 2, False
                while j < hi:
                    x = toks[j].text
                    if x in ("(", "[", "{"):
                        depth += 1
                    elif x in (")", "]", "}"):
                        depth -= 1
                        if depth == 0:
                            break
                    elif depth == 1 and x == ";":
                        start = j + 1
                    elif depth == 1 and x == "=":
                        top_assign = True
                    j += 1
                if j >= hi or top_assign or start >= j:
                    continue
                if toks[start].kind == "id" and toks[start].text in TYPE_WORDS:
                    continue
                a, b = toks[start].start, toks[j - 1].end
                add(i, "%s condition negated" % t.text, [(a, a, "!("), (b, b, ")")], line=toks[start].line)
        # Statements dropped.
        for i in range(lo + 1, hi):
            if marks[i] is not sc or i in skip:
                continue
            p = toks[i - 1].text
            if p not in (";", "{", "}", "else", "do") and not (p == ")" and opens_control(toks, i - 1)):
                continue
            if p == "}" and toks[i].text in ("else", "while", "catch", ")", ",", ";"):
                continue
            end = statement_end(toks, i, hi)
            if end is None or not droppable(toks, i, end):
                continue
            a, b = toks[i].start, toks[end].end
            add(i, "statement dropped", [(a, b, "{}" + "\n" * text.count("\n", a, b))])
    for m in out:
        m.text = text
        m.lines = lines
    return out


def opens_control(toks, close):
    """Whether the ')' at close ends an if/for/while/switch header."""
    depth, j = 0, close
    while j >= 0:
        x = toks[j].text
        if x == ")":
            depth += 1
        elif x == "(":
            depth -= 1
            if depth == 0:
                break
        j -= 1
    if j <= 0:
        return False
    before = toks[j - 1].text
    if before == "constexpr" and j >= 2:
        before = toks[j - 2].text
    return before in ("if", "for", "while", "switch")


def statement_end(toks, i, hi):
    depth = 0
    j = i
    while j < hi:
        x = toks[j].text
        if x in ("(", "[", "{"):
            depth += 1
        elif x in (")", "]", "}"):
            depth -= 1
            if depth < 0:
                return None
        elif x == ";" and depth == 0:
            return j
        j += 1
    return None


def droppable(toks, i, end):
    """An expression statement, break, continue or a plain return: a
    statement whose removal still compiles as a rule."""
    t = toks[i]
    words = [toks[k].text for k in range(i, end)]
    if t.text in ("break", "continue"):
        return end == i + 1
    if t.text == "return":
        return end == i + 1
    if t.text in ("throw", "delete"):
        return True
    if t.text in ("++", "--", "*", "::"):
        return True
    if t.kind != "id" or t.text in KEYWORDS_NOT_STATEMENTS:
        return False
    if t.text in SKIP_CALLS or QUIET_CALLS.match(t.text):
        return False
    # Past a qualified name: a call, a member access, an assignment.
    k = i + 1
    while k + 1 < end and toks[k].text == "::" and toks[k + 1].kind == "id":
        k += 2
    if k >= end:
        return False
    x = toks[k].text
    if x == "<":
        return False  # a template's declaration as likely as a call
    return x in ("(", ".", "->", "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "[", "++", "--")


def apply(m):
    text = m.text
    for a, b, new in sorted(m.edits, reverse=True):
        text = text[:a] + new + text[b:]
    return text


def changed_lines(m):
    a = min(e[0] for e in m.edits)
    b = max(e[1] for e in m.edits)
    first = m.text.count("\n", 0, a) + 1
    last = m.text.count("\n", 0, b) + 1
    return first, last


def show(m):
    first, last = changed_lines(m)
    new_lines = apply(m).split("\n")
    old = "\n".join("      - " + m.lines[k - 1].strip() for k in range(first, last + 1))
    new = "\n".join("      + " + new_lines[k - 1].strip() for k in range(first, last + 1))
    return old + "\n" + new


# --------------------------------------------------------------------------
# Choosing the changes

def is_generated(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        head = "".join(f.readline() for _ in range(6))
    return "Generated by" in head and "do not edit" in head


def source_files(root, folders):
    out = []
    for folder in folders:
        base = os.path.join(root, folder)
        if os.path.isfile(base):
            out.append(folder)
            continue
        for d, _, files in os.walk(base):
            for f in files:
                if f.endswith(SOURCE_SUFFIXES):
                    out.append(os.path.relpath(os.path.join(d, f), root))
    return sorted(set(out))


def choose(candidates, seed, count, lines=None):
    """One change per line, lines taken in the order of a seeded hash of
    their identity (file, function, text): a line's place does not depend on
    other lines, so a change elsewhere moves the sample only where it adds
    or removes a line. Returns every line's change in that order; the run
    takes them from the front."""
    per_line = collections.defaultdict(list)
    for m in candidates:
        if lines is not None and (m.file, m.line) not in lines:
            continue
        per_line[m.line_key].append(m)
    ranked = sorted(per_line, key=lambda k: stable_hash(seed, *k))
    return [min(per_line[k], key=lambda m: stable_hash(seed, m.key)) for k in ranked]


def diff_lines(root, base, folders):
    """(file, line) of the lines the working tree changed against base,
    each widened to the whole function or initialiser it falls in."""
    out = subprocess.run(["git", "-C", root, "diff", "-U0", "--no-color", "--no-ext-diff", base, "--"] + folders,
                         capture_output=True, text=True, check=True).stdout
    touched = collections.defaultdict(set)
    cur = None
    for line in out.split("\n"):
        if line.startswith("+++ "):
            cur = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and cur:
            m = re.match(r"@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@", line)
            start, count = int(m.group(1)), int(m.group(2) or 1)
            if count == 0:
                touched[cur].update((start, start + 1))
            else:
                touched[cur].update(range(start, start + count))
    new = subprocess.run(["git", "-C", root, "ls-files", "--others", "--exclude-standard", "--"] + folders,
                         capture_output=True, text=True, check=True).stdout.split()
    for f in new:
        touched[f].update(range(1, 1 << 30))
    return touched


# --------------------------------------------------------------------------
# The equivalents file

def read_equivalents(path):
    out = {}
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                sys.exit("%s:%d: expected '<file> <key> <reason>'" % (path, n))
            out[(parts[0], parts[1])] = parts[2]
    return out


# --------------------------------------------------------------------------
# The private copy and its build

class Workspace:
    def __init__(self, root, build_dir, jobs):
        self.root = root
        self.dir = os.path.abspath(os.path.join(root, build_dir))
        self.src = os.path.join(self.dir, "src")
        self.build = os.path.join(self.dir, "build")
        self.backup = os.path.join(self.dir, "backup")
        self.manifest = os.path.join(self.backup, "manifest.json")
        self.jobs = jobs
        self.lines_cache = {}

    # Whatever a run left changed is put back first.
    def restore(self):
        if not os.path.exists(self.manifest):
            return
        with open(self.manifest) as f:
            pairs = json.load(f)
        for orig, saved in pairs:
            if os.path.exists(saved):
                # Renamed into place: a program may still be running (a
                # child a test left behind).
                tmp = orig + ".mutate-tmp"
                shutil.copy2(saved, tmp)
                os.replace(tmp, orig)
        os.remove(self.manifest)
        shutil.rmtree(self.backup, ignore_errors=True)

    def save(self, paths):
        os.makedirs(self.backup, exist_ok=True)
        pairs = []
        for k, p in enumerate(paths):
            saved = os.path.join(self.backup, "%d_%s" % (k, os.path.basename(p)))
            shutil.copy2(p, saved)
            pairs.append((p, saved))
        tmp = self.manifest + ".tmp"
        with open(tmp, "w") as f:
            json.dump(pairs, f)
        os.replace(tmp, self.manifest)

    def sync(self):
        """The copy made equal to the user's tree (tracked and untracked
        files, not ignored ones); unchanged files keep their times."""
        files = subprocess.run(["git", "-C", self.root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               capture_output=True, check=True).stdout.decode().split("\0")
        keep = set()
        tree = hashlib.sha1()  # what the tests depend on (not the docs, nor this script)
        for rel in sorted(files):
            if not rel:
                continue
            src = os.path.join(self.root, rel)
            if not os.path.isfile(src) or os.path.islink(src):
                continue
            keep.add(rel)
            dst = os.path.join(self.src, rel)
            with open(src, "rb") as a:
                content = a.read()
            if not (rel.startswith(("docs/", "scripts/mutate")) or rel.endswith(".md")):
                tree.update(rel.encode() + b"\0" + hashlib.sha1(content).digest())
            if os.path.isfile(dst) and os.path.getsize(dst) == len(content):
                with open(dst, "rb") as b:
                    if b.read() == content:
                        continue
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
            shutil.copymode(src, dst)
        for d, _, names in os.walk(self.src):
            for name in names:
                rel = os.path.relpath(os.path.join(d, name), self.src)
                if rel not in keep:
                    os.remove(os.path.join(d, name))
        self.tree = tree.hexdigest()

    def configure_and_build(self):
        flags = "-O2 -g1 -DNDEBUG"  # the default preset's code; line tables only
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            run_checked(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++",
                         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=" + flags, "-DCMAKE_C_FLAGS_RELWITHDEBINFO=" + flags,
                         "-DVELK_WERROR=OFF", "-DVELK_BUILD_BENCH=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"])
        run_checked(["ninja", "-C", self.build, "-j", str(self.jobs)])
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            self.compile = {}
            for e in json.load(f):
                out = e.get("output") or re.search(r"-o (\S+)", e["command"]).group(1)
                self.compile[out] = (e["directory"], e["command"], os.path.normpath(e["file"]))
        self.by_source = collections.defaultdict(list)
        for out, (_, _, src) in self.compile.items():
            self.by_source[src].append(out)
        deps = subprocess.run(["ninja", "-C", self.build, "-t", "deps"], capture_output=True, text=True,
                              check=True).stdout
        self.dependents = collections.defaultdict(set)
        obj = None
        for line in deps.split("\n"):
            if line and not line.startswith(" "):
                obj = line.split(":")[0]
            elif line.strip() and obj:
                self.dependents[os.path.normpath(os.path.join(self.build, line.strip()))].add(obj)

    def program_inputs(self, exe):
        out = subprocess.run(["ninja", "-C", self.build, "-t", "query", exe], capture_output=True, text=True,
                             check=True).stdout
        inputs, in_inputs = [], False
        for line in out.split("\n"):
            s = line.strip()
            if s == "input: phony" or s.startswith("input:"):
                in_inputs = True
                continue
            if s.startswith("outputs:"):
                break
            if in_inputs and s and not s.startswith("|"):
                inputs.append(s)
        return set(x for x in inputs if x.endswith(".o"))

    def link_command(self, exe):
        cmds = subprocess.run(["ninja", "-C", self.build, "-t", "commands", exe], capture_output=True, text=True,
                              check=True).stdout.strip().split("\n")
        return cmds[-1]

    def code_lines(self, obj):
        """{source path: lines with code} of an object, from its line table."""
        if obj in self.lines_cache:
            return self.lines_cache[obj]
        out = subprocess.run(["readelf", "--debug-dump=decodedline", os.path.join(self.build, obj)],
                             capture_output=True, text=True, errors="replace").stdout
        table = collections.defaultdict(set)
        primary = self.compile.get(obj, (None, None, None))[2]
        cur = None
        for line in out.split("\n"):
            if not line or line.startswith(("Contents of", "File name", " ")):
                continue
            if line.endswith(":") and " " not in line.strip():
                name = line[:-1]
                if name.startswith("CU: "):
                    name = name[4:]
                cur = os.path.normpath(name) if os.path.isabs(name) else primary
                continue
            parts = line.split()
            if cur and len(parts) >= 3 and parts[1].isdigit():
                table[cur].add(int(parts[1]))
        self.lines_cache[obj] = table
        return table


def run_checked(cmd, **kw):
    print("+ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
    r = subprocess.run(cmd, **kw)
    if r.returncode:
        sys.exit("failed (%d): %s" % (r.returncode, " ".join(cmd)))


# --------------------------------------------------------------------------
# Tests: the ctest list, run as batches of a suite's tests in one process.

class Test:
    __slots__ = ("name", "exe", "env", "cwd", "gtest", "case", "command")


def ctest_list(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                         check=True).stdout
    tests = []
    for t in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        x = Test()
        x.name = t["name"]
        x.command = t["command"]
        x.exe = t["command"][0]
        x.env = tuple(sorted(props.get("ENVIRONMENT", [])))
        x.cwd = props.get("WORKING_DIRECTORY", build)
        f = [a for a in t["command"][1:] if a.startswith("--gtest_filter=")]
        x.gtest = bool(f)
        x.case = f[0].split("=", 1)[1] if f else None
        tests.append(x)
    return tests


class Batch:
    def __init__(self, exe, env, cwd, tests, command=None):
        self.exe, self.env, self.cwd, self.tests = exe, env, cwd, tests
        self.command = command
        self.expected = 0.0
        self.fail_fast = True

    def argv(self, report=None):
        if self.command:
            return list(self.command)
        # gtest reads a '-' as the start of the negative patterns: '?' there.
        names = ":".join(t.case.replace("-", "?") for t in self.tests)
        argv = [self.exe, "--gtest_filter=" + names, "--gtest_also_run_disabled_tests"]
        if self.fail_fast:
            argv.append("--gtest_fail_fast")
        if report:
            argv.append("--gtest_output=json:" + report)
        return argv

    def label(self):
        exe = os.path.basename(self.exe)
        form = [e.split("=", 1)[1] for e in self.env if e.startswith("VELK_TEST_CPU_FORM=")]
        return exe + ("[%s]" % form[0] if form else "")


def make_batches(tests, durations, jobs, per_job=2):
    groups = collections.OrderedDict()
    batches = []
    for t in tests:
        if not t.gtest:
            b = Batch(t.exe, t.env, t.cwd, [t], command=t.command)
            b.expected = durations.get(t.name, 1.0)
            batches.append(b)
            continue
        groups.setdefault((t.exe, t.env, t.cwd), []).append(t)
    total = sum(durations.get(t.name, 1.0) for t in tests)
    target = max(2.0, total / (per_job * jobs))
    for (exe, env, cwd), members in groups.items():
        members.sort(key=lambda t: -durations.get(t.name, 1.0))
        time_all = sum(durations.get(t.name, 1.0) for t in members)
        count = max(1, min(len(members), int(time_all / target + 0.999)))
        bins = [Batch(exe, env, cwd, []) for _ in range(count)]
        for t in members:
            b = min(bins, key=lambda b: b.expected)
            b.tests.append(t)
            b.expected += durations.get(t.name, 1.0)
        batches.extend(bins)
    batches.sort(key=lambda b: -b.expected)
    return batches


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run_batches(batches, jobs, timeout, logdir, stop_on_failure=True, reports=False):
    """Runs the batches, jobs at a time, longest first. Returns (failures,
    timed_out): the batches that failed, with the first failing test's name
    when the output names one."""
    pending = list(batches)
    running = {}
    failures = []
    timed_out = False
    os.makedirs(logdir, exist_ok=True)
    try:
        while pending or running:
            while pending and len(running) < jobs:
                b = pending.pop(0)
                log = tempfile.NamedTemporaryFile(dir=logdir, suffix=".log", delete=False)
                b.report = log.name[:-4] + ".json" if reports else None
                env = dict(os.environ)
                for e in b.env:
                    k, _, v = e.partition("=")
                    env[k] = v
                p = subprocess.Popen(b.argv(b.report), cwd=b.cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
                b.log = log.name
                log.close()
                running[p] = (b, time.monotonic(), 3 * b.expected + timeout)
            time.sleep(0.02)
            for p in list(running):
                b, started, limit = running[p]
                rc = p.poll()
                now = time.monotonic()
                if rc is None and now - started > limit:
                    kill_group(p)
                    rc = "timeout"
                if rc is None:
                    continue
                del running[p]
                b.elapsed = now - started
                if rc == 0:
                    continue
                b.failed = first_failure(b.log) or ("time-out" if rc == "timeout" else "exit %s" % rc)
                if rc == "timeout":
                    timed_out = True
                failures.append(b)
                if stop_on_failure:
                    return failures, timed_out
    finally:
        for p in list(running):
            kill_group(p)
    return failures, timed_out


def first_failure(log):
    try:
        with open(log, errors="replace") as f:
            for line in f:
                if line.startswith("[  FAILED  ] "):
                    name = line[13:].split()[0].rstrip(",")
                    if "." in name:
                        return name
    except OSError:
        pass
    return None


def read_report(path):
    """{test: (seconds, passed)} from gtest's JSON report."""
    out = {}
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return out
    for suite in data.get("testsuites", []):
        for t in suite.get("testsuite", []):
            name = "%s.%s" % (suite["name"], t["name"])
            secs = float(str(t.get("time", "0s")).rstrip("s") or 0)
            out[name] = (secs, not t.get("failures"))
    return out


# --------------------------------------------------------------------------
# Which tests can reach a file

def read_layers(root):
    deps, seams = {}, []
    with open(os.path.join(root, "lib", "LAYERS")) as f:
        for line in f:
            line = line.split("#")[0].strip()
            m = re.match(r"seam (\w+) -> (\w+):", line)
            if m:
                seams.append((m.group(1), m.group(2)))
                continue
            m = re.match(r"(\w+):\s*([\w ]*)\|", line)
            if m and m.group(1) != "startup":
                deps[m.group(1)] = m.group(2).split()
    # A seam's installer runs inside the folder it fills in.
    for installer, target in seams:
        deps.setdefault(target, []).append(installer)
    return deps


def users_of(folder, layers):
    """The folders whose code can run the folder's code: itself and every
    folder that includes it, directly or further up, or reaches it through
    a seam."""
    users = {folder}
    changed = True
    while changed:
        changed = False
        for f, ds in layers.items():
            if f not in users and users.intersection(ds):
                users.add(f)
                changed = True
    return users


FORM_CODE = re.compile(r'cpu_form\.h|CpuForm|CPU_FORM|_mm(256|512)?_\w+\(|target\("')


def folder_of(rel):
    parts = rel.split("/")
    return parts[1] if parts[0] == "lib" else parts[0]


# --------------------------------------------------------------------------
# One change: build and run

class Runner:
    def __init__(self, ws, tests, durations, args, layers):
        self.ws, self.tests, self.durations, self.args, self.layers = ws, tests, durations, args, layers
        self.suite_tests = collections.defaultdict(list)  # folder -> tests of its suite, every form
        self.other_tests = []
        for t in tests:
            m = re.match(r"velk_(\w+)_tests$", os.path.basename(t.exe))
            if m:
                self.suite_tests[m.group(1)].append(t)
            else:
                self.other_tests.append(t)
        self.helpers = [p for p in ("tool/qorma-log2csv", "tests/velk_child_probe")
                        if os.path.exists(os.path.join(ws.build, p))]
        self.inputs = {}
        self.links = {}

    def exe_rel(self, exe):
        return os.path.relpath(exe, self.ws.build)

    def objects_for(self, m):
        src = os.path.join(self.ws.src, m.file)
        first, last = changed_lines(m)
        direct = self.ws.by_source.get(os.path.normpath(src))
        deps = sorted(self.ws.dependents.get(os.path.normpath(src), ()))
        if direct:
            # With any object that includes the source file itself.
            return sorted(set(direct) | set(deps)), None
        # The function around the change: an object that inlined it may hold
        # none of the changed statement's own lines (a call inlined whole
        # leaves only the callee's lines), but it holds some of its others.
        lo, hi = m.scope_lines
        span = set(range(max(1, min(first - 1, lo)), max(last + 1, hi) + 1))
        holding = [o for o in deps if span & self.ws.code_lines(o).get(os.path.normpath(src), set())]
        if holding:
            return holding, None
        if len(deps) <= 24:
            return deps, None
        return [], "no program holds code of the line (compile-time only or unused)"

    def stages(self, m):
        folder = folder_of(m.file)
        forms = bool(FORM_CODE.search(m.text))
        own = [t for t in self.suite_tests.get(folder, []) if forms or not form_env(t)]
        rest = []
        for f in sorted(users_of(folder, self.layers)):
            rest.extend(t for t in self.suite_tests.get(f, []) if t not in own)
        rest.extend(t for t in self.other_tests if t.name == "startup")
        return [s for s in (own, rest) if s]

    def build(self, m, objects, exes):
        """Compiles the objects from the changed source and relinks the
        programs. Returns None or the failure."""
        procs = []
        pending = list(objects)
        while pending or procs:
            while pending and len(procs) < self.args.jobs:
                o = pending.pop(0)
                d, cmd, _ = self.ws.compile[o]
                procs.append(subprocess.Popen(cmd, shell=True, cwd=d, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True))
            time.sleep(0.02)
            for p in list(procs):
                if p.poll() is not None:
                    procs.remove(p)
                    if p.returncode:
                        for q in procs:
                            kill_group(q)
                        return "compile"
        for o in objects:
            stale = os.path.join(self.ws.build, o + ".d")
            if os.path.exists(stale):
                os.remove(stale)
        procs = [subprocess.Popen(self.link_command(e), shell=True, cwd=self.ws.build, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True) for e in exes]
        for p in procs:
            p.wait()
        if any(p.returncode for p in procs):
            return "link"
        return None

    def link_command(self, exe):
        if exe not in self.links:
            self.links[exe] = self.ws.link_command(exe)
        return self.links[exe]

    def programs_holding(self, objects, tests):
        exes = sorted(set(self.exe_rel(t.exe) for t in tests if t.gtest or t.name == "startup")) + self.helpers
        out = []
        for e in exes:
            if e not in self.inputs:
                self.inputs[e] = self.ws.program_inputs(e)
            if self.inputs[e] & set(objects) and e not in out:
                out.append(e)
        return out

    def run(self, m):
        """('killed'|'survived'|'build'|'nocode', detail, seconds)."""
        started = time.monotonic()
        objects, why = self.objects_for(m)
        if not objects:
            return "nocode", why, 0.0
        stages = self.stages(m)
        src = os.path.join(self.ws.src, m.file)
        all_tests = [t for s in stages for t in s]
        programs = self.programs_holding(objects, all_tests)
        self.ws.save([src] + [os.path.join(self.ws.build, o) for o in objects] +
                     [os.path.join(self.ws.build, e) for e in programs])
        try:
            with open(src, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(apply(m))
            linked = set()
            for n, tests in enumerate(stages):
                need = [e for e in self.programs_holding(objects, tests) if e not in linked]
                failure = self.build(m, objects if n == 0 else [], need)
                linked.update(need)
                if failure:
                    return "build", failure, time.monotonic() - started
                batches = make_batches(tests, self.durations, self.args.jobs)
                failures, timed_out = run_batches(batches, self.args.jobs, self.args.timeout,
                                                  os.path.join(self.ws.dir, "logs"))
                if failures:
                    b = failures[0]
                    how = "time-out" if timed_out else b.failed
                    return "killed", "%s %s" % (b.label(), how), time.monotonic() - started
            return "survived", None, time.monotonic() - started
        finally:
            self.ws.restore()
            shutil.rmtree(os.path.join(self.ws.dir, "logs"), ignore_errors=True)


def form_env(t):
    return any(e.startswith("VELK_TEST_CPU_FORM=") for e in t.env)


# --------------------------------------------------------------------------

def baseline(ws, tests, args):
    """Every test once unchanged: its time, and the tests that fail."""
    durations = {}
    path = os.path.join(ws.dir, "durations.json")
    if os.path.exists(path):
        with open(path) as f:
            durations = json.load(f)
    green = os.path.join(ws.dir, "green.txt")
    names = hashlib.sha1("\n".join(sorted(t.name for t in tests)).encode()).hexdigest()
    if os.path.exists(green):
        with open(green) as f:
            if f.read().split() == [ws.tree, names]:
                print("every test passed unchanged on this tree before: not run again", flush=True)
                return durations, []
    print("running every test unchanged (%d) ..." % len(tests), flush=True)
    logs = os.path.join(ws.dir, "logs-baseline")
    batches = make_batches(tests, durations, args.jobs, per_job=4)
    for b in batches:
        b.fail_fast = False
    started = time.monotonic()
    failures, _ = run_batches(batches, args.jobs, max(args.timeout, 1200), logs, stop_on_failure=False, reports=True)
    failed = set(id(b) for b in failures)
    failing = []
    for b in batches:
        if b.command:
            durations[b.tests[0].name] = getattr(b, "elapsed", 1.0)
            if id(b) in failed:
                failing.append(b.tests[0].name)
            continue
        report = read_report(b.report) if b.report else {}
        for t in b.tests:
            secs, ok = report.get(t.case, (None, None))
            if secs is not None:
                durations[t.name] = max(secs, 0.01)
            if ok is False or (id(b) in failed and ok is None):
                failing.append(t.name)  # failed, or its process ended before the report
    with open(path, "w") as f:
        json.dump(durations, f, indent=0, sort_keys=True)
    shutil.rmtree(logs, ignore_errors=True)
    if not failing:
        with open(green, "w") as f:
            f.write("%s %s\n" % (ws.tree, names))
    elif os.path.exists(green):
        os.remove(green)
    print("every test unchanged: %.0f s, %d failing" % (time.monotonic() - started, len(failing)), flush=True)
    return durations, sorted(set(failing))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folders", nargs="*", help="folders or files to draw from (lib and tool by default)")
    ap.add_argument("--base", help="the functions the working tree changed since this revision")
    ap.add_argument("--sample", type=int, help="how many changes to make")
    ap.add_argument("--seed", default="97", help="the sample's seed (97 by default)")
    ap.add_argument("--list", action="store_true", help="show the changes, build and run nothing")
    ap.add_argument("--jobs", type=int, default=os.cpu_count(), help="compiles and test processes at once")
    ap.add_argument("--timeout", type=float, default=60.0,
                    help="seconds a batch of tests may take beyond three times its unchanged time")
    ap.add_argument("--keep-going", action="store_true", help="leave out the tests that fail unchanged")
    ap.add_argument("--equivalent", default=os.path.join(ROOT, "scripts", "mutate_equivalent.txt"))
    ap.add_argument("--build-dir", default=os.path.join("build", "mutate"))
    ap.add_argument("--key", action="append", default=[],
                    help="only the change of this key among those drawn (again for more); to run a survivor again")
    args = ap.parse_args()
    if args.base is None and args.sample is None:
        ap.error("give --sample N, --base REV or both")
    folders = args.folders or ["lib", "tool"]
    started = time.monotonic()

    ws = Workspace(ROOT, args.build_dir, args.jobs)
    interrupted = []

    def on_signal(signum, _frame):
        interrupted.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    ws.restore()
    if not args.list:
        ws.sync()
    parse_root = ws.src if not args.list else ROOT
    files = [f for f in source_files(parse_root, folders) if not is_generated(os.path.join(parse_root, f))]
    lines = None
    if args.base:
        touched = diff_lines(ROOT, args.base, folders)
        files = [f for f in files if f in touched]
    candidates = []
    for f in files:
        candidates.extend(mutants_of_file(os.path.join(parse_root, f), f))
    if args.base:
        # Every line of each function or initialiser a changed line falls in.
        lines = set()
        scopes = collections.defaultdict(set)
        for m in candidates:
            if m.line in touched[m.file]:
                scopes[m.file].add(m.scope)
        for m in candidates:
            if m.scope in scopes[m.file]:
                lines.add((m.file, m.line))
    ranked = choose(candidates, args.seed, args.sample, lines)
    count = args.sample if args.sample is not None else len(ranked)
    if args.key:
        ranked = [m for m in ranked[:count] if m.key in args.key]
        count = len(ranked)
    equivalents = read_equivalents(args.equivalent)
    what = "changed since %s" % args.base if args.base else " ".join(folders)
    print("seed %s: %d of %d lines with a change (%s, %d files)" % (args.seed, min(count, len(ranked)), len(ranked),
                                                                   what, len(files)), flush=True)
    if not args.list:
        for n, m in enumerate(ranked[:count], 1):
            print("%3d %s  [%s]" % (n, m.describe(), m.key))
        print("(a change that does not compile is replaced by the next: %s)"
              % ", ".join(m.describe() for m in ranked[count:count + 5]), flush=True)
    if args.list:
        for n, m in enumerate(ranked[:count], 1):
            print("%3d %s  [%s]%s" % (n, m.describe(), m.key, "  (argued equivalent)" if (m.file, m.key) in equivalents
                                       else ""))
            print(show(m))
        return 0

    try:
        ws.configure_and_build()
        tests = [t for t in ctest_list(ws.build) if t.name not in ("layers", "startup_library_forms")]
        durations, failing = baseline(ws, tests, args)
        if failing:
            print("failing unchanged: " + ", ".join(failing))
            if not args.keep_going:
                print("the tests must pass unchanged first (or --keep-going leaves these out)")
                return 2
            tests = [t for t in tests if t.name not in failing]
        runner = Runner(ws, tests, durations, args, read_layers(ws.src))
        results = []
        made = 0
        build_failures = []
        nocode = []
        queue = list(ranked)
        while queue and made < count:
            m = queue.pop(0)
            if (m.file, m.key) in equivalents:
                made += 1
                results.append((m, "equivalent", equivalents[(m.file, m.key)], 0.0))
                print("[%d/%d] equivalent %s  [%s]" % (made, count, m.describe(), m.key), flush=True)
                continue
            status, detail, secs = runner.run(m)
            if status == "build":
                build_failures.append(m)
                print("   (build failure, replaced) %s  [%s]" % (m.describe(), m.key), flush=True)
                continue
            if status == "nocode":
                nocode.append(m)
                print("   (no code, replaced) %s  [%s]" % (m.describe(), m.key), flush=True)
                continue
            made += 1
            results.append((m, status, detail, secs))
            print("[%d/%d] %-8s %s  [%s]  %.0f s%s" % (made, count, status, m.describe(), m.key, secs,
                                                       "  " + detail if detail else ""), flush=True)
    except KeyboardInterrupt:
        ws.restore()
        print("\ninterrupted: the copy in %s is as it was" % ws.dir)
        return 130
    finally:
        ws.restore()

    killed = [r for r in results if r[1] == "killed"]
    timed = [r for r in killed if "time-out" in (r[2] or "")]
    survived = [r for r in results if r[1] == "survived"]
    equivalent = [r for r in results if r[1] == "equivalent"]
    if survived:
        print("\nsurvived (no test noticed the change):")
        for m, _, _, _ in survived:
            print("  %s  in %s  [%s]" % (m.describe(), m.scope, m.key))
            print(show(m))
    if equivalent:
        print("\nargued equivalent (%s):" % os.path.relpath(args.equivalent, ROOT))
        for m, _, reason, _ in equivalent:
            print("  %s  [%s]: %s" % (m.describe(), m.key, reason))
    if nocode:
        print("\nleft out, no program holds code of the line: " + ", ".join(m.describe() for m in nocode))
    counted = len(killed) + len(survived)
    print("\nseed %s: %d mutants made, %d killed (%d timed out), %d survived, %d argued equivalent; "
          "%d build failures (not counted); noticed %.1f%% of %d; %.0f min"
          % (args.seed, made, len(killed), len(timed), len(survived), len(equivalent), len(build_failures),
             100.0 * len(killed) / counted if counted else 100.0, counted, (time.monotonic() - started) / 60))
    return 0


if __name__ == "__main__":
    sys.exit(main())
