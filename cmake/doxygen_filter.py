#!/usr/bin/env python3
"""Doxygen input filter: shows Doxygen a header as the compiler reads it.

The headers comment their declarations with runs of // lines and declare
the members of their larger classes in .inc files included inside the class
body. This filter puts each included .inc file in place of its #include,
blanks out forward declarations (Doxygen takes them for classes) and turns
every run of whole-line // comments into a /** */ block, so that the
comment before a declaration becomes its documentation; the headers keep
their own style.
"""
import os
import re
import sys

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib")
INCLUDE_INC = re.compile(r'^\s*#\s*include\s+"([^"]+\.inc)"\s*$')
COMMENT = re.compile(r"^(\s*)//+ ?(.*)$")
# A forward declaration, which Doxygen would take for a class of its own.
FORWARD = re.compile(r"^\s*(template\s*<[^;{]*>\s*)?(class|struct)\s+\w+\s*;")


def inlined(path, depth=0):
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = INCLUDE_INC.match(line)
            target = m and os.path.join(LIB, m.group(1))
            if target and depth < 8 and os.path.exists(target):
                yield from inlined(target, depth + 1)
            else:
                yield line.rstrip("\n")


def blocks(lines):
    run, indent, template = [], "", None
    for line in lines:
        # A template head on a line of its own belongs to the next line.
        if template is not None:
            line, template = template + " " + line.strip(), None
        elif re.match(r"^\s*template\s*<.*>\s*$", line):
            template = line
            continue
        if FORWARD.match(line):
            yield ""
            continue
        m = COMMENT.match(line)
        if m:
            if not run:
                indent = m.group(1)
            run.append(m.group(2).replace("*/", "* /"))
            continue
        if run:
            yield f"{indent}/** " + f"\n{indent}    ".join(run) + " */"
            run = []
        yield line
    if run:
        yield f"{indent}/** " + f"\n{indent}    ".join(run) + " */"


for line in blocks(inlined(sys.argv[1])):
    print(line)
