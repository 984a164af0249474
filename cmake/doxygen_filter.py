#!/usr/bin/env python3
"""Doxygen input filter: shows Doxygen a header as its reader reads it.

The headers comment their declarations with runs of whole-line // comments
and declare the members of their larger classes in .inc files included
inside the class body. This filter tells Doxygen what those comments mean,
so that the headers keep their own plain style:

  - each included .inc file stands in place of its #include;
  - a run of // lines directly above a declaration (no blank line between)
    documents it, and every further declaration below it up to the next
    blank line, comment, separator or access label: one comment above a
    family of overloads documents each of them;
  - a comment followed by a blank line documents nothing (the introduction
    of a topic), except that the first paragraph of a header's opening
    comment describes the file, with the line that includes it
    (#include <velk/os/log_levels.h>) after it;
  - a separator line, "// --- Title ---", opens a titled group of the
    declarations below it, up to the next separator, access label or the
    end of the class or namespace (not of out-of-class definitions, which
    belong to their class's groups); it is never part of a description;
  - the opening comment of an .inc file without separators ("CDir members:
    listing a directory by wildcard. Included inside the class body; ...")
    titles the group of the file's members, its further paragraphs
    describing them;
  - a trailing // comment on a one-line declaration or an enumerator
    documents it (in place of a comment above its family), one after
    "} name;" the member declared there; a NOLINT documents nothing;
  - a deleted function without a comment of its own is described as
    deleted (a comment above a family does not cover it);
  - comments inside function bodies and inside a declaration are left
    alone;
  - protected members, except those of the classes meant for derivation
    (T... bases and I... interfaces), are the business of the library's own
    subclasses and are not shown;
  - the Velk::IMPL namespace (a class whose base is an IMPL helper built on
    an interface, IMPL::generic_seekable<TSeekableSource, T>, is shown as
    implementing that interface), forward declarations (Doxygen takes them for
    classes) and specialisations of std:: templates (which Doxygen cannot
    place) are not shown.

Comment text is plain text: the characters Doxygen would read as commands
or HTML are escaped, so that the page says what the header says (text in
`backquotes` is shown as code, "quoted text" as written). Every line of a
header stays on its line, so that Doxygen's warnings point into the header
(a member of an .inc file is reported in its class's header, below the
#include).
"""
import os
import re
import sys

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib")
INCLUDE_INC = re.compile(r'^\s*#\s*include\s+"([^"]+\.inc)"\s*$')
COMMENT = re.compile(r"^(\s*)//+ ?(.*)$")
SEPARATOR = re.compile(r"^\s*//\s*-{3}\s*(.*?)[\s-]*$")
ACCESS = re.compile(r"^\s*(public|protected|private)\s*:")
DEFINE = re.compile(r"^\s*#\s*define\b")
# What a brace opens a scope of declarations for, once template heads and
# attributes are taken off the statement.
SCOPE = re.compile(r"^(?:(?:inline|export|typedef)\s+)*(class|struct|union|enum|namespace)\b")
HIDDEN_NAMESPACE = re.compile(r"^namespace\s+(?:Velk::)?IMPL\s*$")
STD_SPECIALISATION = re.compile(r"^(class|struct)\s+std::")
CLASS_NAME = re.compile(r"^(?:class|struct|union)\s+(?:alignas\([^)]*\)\s*)?(\w+)")
# The library names the classes meant for derivation T... and the
# interfaces I...; the protected members of any other class are the business
# of the library's own subclasses.
DERIVATION_BASE = re.compile(r"^[TI][A-Z]")
# A class built on a hidden helper whose first argument is the interface
# it implements (IMPL::generic_seekable<TSeekableSource, T>).
IMPL_BASE = re.compile(r"(:\s*public\s+)IMPL::\w+<\s*([TI][A-Z]\w*)\s*[,>][^{]*\{")
FORWARD = re.compile(r"^(class|struct)\s+\w+\s*;$")
MEMBER_AFTER_BODY = re.compile(r"^\s*}\s*\w+\s*;\s*$")
INC_INTRO = re.compile(r"^\w+ members: (.*?)\.(?: |$)")
DELETED = re.compile(r"=\s*delete\s*;$")
SPECIAL = re.compile(r"([\\<>&@#%$])")
ABBREVIATION = re.compile(r"\b(e\.g|i\.e|cf|vs)\. ")


class IncBoundary(str):
    """Where an included .inc file begins or ends (no line of output)."""

    def __new__(cls, begins, path):
        self = super().__new__(cls, "")
        self.begins = begins
        with open(path, encoding="utf-8") as f:
            titles = [m.group(1) for m in map(SEPARATOR.match, f) if m]
        self.first_title = titles[0] if titles else None
        return self


def inlined(path, depth=0):
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = INCLUDE_INC.match(line)
            target = m and os.path.join(LIB, m.group(1))
            if target and depth < 8 and os.path.exists(target):
                yield IncBoundary(True, target)
                yield from inlined(target, depth + 1)
                yield IncBoundary(False, target)
            else:
                yield line.rstrip("\n")


def escaped_plain(text):
    text = SPECIAL.sub(r"\\\1", text).replace("`", "\\`").replace('"', '\\"').replace("*", "\\*")
    # An underscore that begins or ends a word would open or close emphasis.
    text = re.sub(r"(?<![A-Za-z0-9])_|_(?![A-Za-z0-9])", r"\\_", text)
    return ABBREVIATION.sub(r"\1.\\ ", text)


def escaped(text):
    """Plain comment text as Doxygen text: the specials escaped outside
    `code` spans and "quoted text" (which Doxygen shows as it is), and no
    abbreviation ending the brief sentence. An unpaired backquote or
    quote is text."""
    out = []
    rest = text
    while rest:
        m = re.search(r'`[^`]*`|"[^"]*"', rest)
        if not m:
            out.append(escaped_plain(rest))
            break
        out.append(escaped_plain(rest[:m.start()]))
        out.append(m.group(0))
        rest = rest[m.end():]
    return "".join(out).replace("*/", "*&zwj;/")


def sentence(text):
    """A trailing comment ("the first address") as a brief sentence."""
    return text[:1].upper() + text[1:] if text[:1].islower() else text


def one_line_doc(lines):
    """A comment as a block on one line (its blank lines as paragraph
    breaks), put before a declaration without moving it to another line."""
    return "/** " + " ".join(escaped(text) if text.strip() else "<p>" for text in lines) + " */ "


def split_code(line):
    """The code of a line and its trailing // comment (or None)."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            return line[:i], line[i + 2:].strip()
        i += 1
    return line, None


def code_chars(code):
    """The characters of code outside string and character literals."""
    quote = None
    escape = False
    for c in code:
        if quote:
            if escape:
                escape = False
            elif c == "\\":
                escape = True
            elif c == quote:
                quote = None
            continue
        if c in "\"'":
            quote = c
            continue
        yield c


def without_heads(statement):
    """The statement without its leading template<...> heads and
    [[attributes]]."""
    s = " ".join(statement.split())
    while True:
        if s.startswith("[["):
            end = s.find("]]")
            if end < 0:
                return s
            s = s[end + 2:].lstrip()
            continue
        m = re.match(r"template\s*<", s)
        if not m:
            return s
        depth, i = 0, m.end() - 1
        while i < len(s):
            if s[i] == "<":
                depth += 1
            elif s[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        s = s[i + 1:].lstrip()


class Frame:
    """A scope of declarations: the file, a namespace, a class or an enum."""

    def __init__(self, kind, hidden=False, name=""):
        self.kind = kind
        self.name = name
        self.hidden = hidden  # Velk::IMPL: nothing of it is shown
        self.section_hidden = False  # in a protected: section not shown
        self.statement = ""   # code of the declaration in progress
        self.first = None     # its first output line
        self.trailing = None  # the trailing comment of that line
        self.own_doc = False  # a comment run directly above it
        self.body = 0         # depth of braces of bodies and initialisers
        self.parens = 0
        self.run = []         # output lines of the comment run waiting
        self.doc = None       # the comment documenting the current run
        self.group = False    # a titled group is open
        self.pending_group = None  # (line, indent, title) of a separator
        self.skip_separator = False  # the next separator's group is open

    def between_declarations(self):
        return not self.statement.strip() and self.body == 0 and self.parens == 0


class Filter:
    def __init__(self, include_name=None):
        self.include_name = include_name  # "velk/os/log_levels.h"
        self.frames = [Frame("file")]
        self.out = []
        self.comments = {}  # output line -> (indent, text) of a comment line
        self.file_doc_done = False
        self.in_macro = False
        self.inc_intro = False  # an .inc file's opening comment may come
        self.inc_first_title = None  # the title of that file's first separator

    @property
    def frame(self):
        return self.frames[-1]

    def hiding(self):
        return any(f.hidden or f.section_hidden for f in self.frames)

    # --- Comment runs ----------------------------------------------------------
    def plain(self, f):
        """The waiting run documents nothing."""
        f.run = []

    def as_doc(self, f):
        """The waiting run documents what follows: its lines become a block."""
        lines = f.run
        texts = [self.comments[i][1] for i in lines]
        indent = self.comments[lines[0]][0]
        for n, i in enumerate(lines):
            text = escaped(texts[n])
            self.out[i] = (f"{indent}/** " if n == 0 else f"{indent}    ") + text
        self.out[lines[-1]] += " */"
        f.doc = texts
        f.run = []

    def file_doc(self, f):
        """The first paragraph of the header's opening comment describes the
        file, followed by the line that includes it (a class's page names
        its header so; a header of functions and constants has only this
        page); the rest stays a comment."""
        self.file_doc_done = True
        paragraph = []
        for i in f.run:
            if not self.comments[i][1].strip():
                break
            paragraph.append(i)
        if paragraph:
            for n, i in enumerate(paragraph):
                self.out[i] = ("/** " if n == 0 else "    ") + escaped(self.comments[i][1])
            include = f" <p>`#include <{self.include_name}>`" if self.include_name else ""
            self.out[paragraph[-1]] += f"{include} @file */"
        f.run = []

    def end_run(self, f):
        self.plain(f)
        f.doc = None

    def close_group(self, f, at):
        if f.group:
            self.out[at] = "/** @} */ " + self.out[at]
            f.group = False
        f.pending_group = None

    def open_pending_group(self, f, statement):
        """A separator's group opens on its line, unless the first declaration
        below it is the definition of a class's member, which belongs to the
        class's groups."""
        if f.pending_group is None:
            return
        at, indent, title = f.pending_group
        f.pending_group = None
        name = statement.split("(")[0].split()
        if name and "::" in name[-1]:
            return
        closing = "/** @} */ " if self.out[at].startswith("/** @} */") else ""
        self.out[at] = f"{closing}{indent}/** @name {escaped(title)} */ /** @{{ */"
        f.group = True

    def inc_group(self, f):
        """The opening comment of an included .inc file ("CDir members: listing
        a directory by wildcard. Included inside the class body; ...") titles
        the group of its members; its further paragraphs describe them."""
        texts = [self.comments[i][1] for i in f.run]
        m = INC_INTRO.match(" ".join(texts[: texts.index("")] if "" in texts else texts))
        self.inc_intro = False
        if not m:
            return
        self.close_group(f, f.run[0])
        lines = f.run
        first = texts.index("") if "" in texts else len(lines)  # the first paragraph's end
        indent = self.comments[lines[0]][0]
        topic = sentence(m.group(1))
        if self.inc_first_title:
            # The file's first separator titles the group instead; the topic
            # and its rules open the description.
            title, f.skip_separator = self.inc_first_title, True
        else:
            title = topic
        self.out[lines[0]] = self.out[lines[0]].split("//")[0] + f"/** @name {escaped(title)}"
        for i in lines[1:first]:
            self.out[i] = ""
        if self.inc_first_title and first > 1:
            self.out[lines[1]] = f"{indent}    {escaped(topic)}."
        for i in lines[first:]:
            self.out[i] = f"{indent}    {escaped(self.comments[i][1])}"
        self.out[lines[-1]] += " */ /** @{ */"
        f.group = True
        f.run = []

    def boundary(self, mark):
        f = self.frame
        if mark.begins:
            self.inc_intro = f.kind == "class" and not self.hiding()
            self.inc_first_title = mark.first_title
        else:
            self.inc_intro = False
            if f.group and f.kind == "class":
                self.end_run(f)
                self.out.append("  /** @} */")
                f.group = False

    # --- Lines -----------------------------------------------------------------
    def line(self, line):
        if isinstance(line, IncBoundary):
            self.boundary(line)
            return
        if self.in_macro:
            self.in_macro = line.rstrip().endswith("\\")
            self.out.append("" if self.hiding() else line)
            return
        f = self.frame
        if f.section_hidden and f.between_declarations() and not any(g.hidden for g in self.frames):
            code = split_code(line)[0]
            if ACCESS.match(code) or code.strip().startswith("}"):
                f.section_hidden = False  # the section ends here
        if self.hiding():
            self.out.append("")
            if not COMMENT.match(line) and not line.lstrip().startswith("#"):
                self.scan(split_code(line)[0])
            self.in_macro = line.lstrip().startswith("#") and line.rstrip().endswith("\\")
            return
        at = len(self.out)
        self.out.append(line)
        if not f.between_declarations():
            code = split_code(line)[0]
            if not COMMENT.match(line) and code.strip():
                self.code(line, at, starts=False)
            return
        m = COMMENT.match(line)
        if line.lstrip().startswith("#"):
            self.directive(line, at)
        elif m and SEPARATOR.match(line) and f.skip_separator:
            f.skip_separator = False  # its group opened at the .inc's intro
            self.end_run(f)
        elif m and SEPARATOR.match(line):
            self.end_run(f)
            self.close_group(f, at)
            title = SEPARATOR.match(line).group(1)
            # The group opens once its first declaration is known to be one.
            f.pending_group = (at, m.group(1), title) if title else None
        elif m:
            if not f.run:
                f.doc = None
            self.comments[at] = (m.group(1), m.group(2))
            f.run.append(at)
        elif not line.strip():
            if f.run and not self.file_doc_done and len(self.frames) == 1:
                self.file_doc(f)
            elif f.run and self.inc_intro:
                self.inc_group(f)
            self.end_run(f)
        else:
            self.code(line, at, starts=True)

    def directive(self, line, at):
        """A comment directly above a #define documents it and the #defines
        directly below it; other directives end a run."""
        f = self.frame
        if f.run and not self.file_doc_done and len(self.frames) == 1 and not DEFINE.match(line):
            self.file_doc(f)
        if DEFINE.match(line):
            if f.run:
                self.as_doc(f)
            elif f.doc is not None:
                self.out[at] = one_line_doc(f.doc) + line
        else:
            self.end_run(f)
        self.in_macro = line.rstrip().endswith("\\")

    def code(self, line, at, starts):
        f = self.frame
        code, trailing = split_code(line)
        if starts:
            self.file_doc_done = True
            if ACCESS.match(code):
                self.end_run(f)
                self.close_group(f, at)
                if ACCESS.match(code).group(1) == "protected" and not DERIVATION_BASE.match(f.name):
                    f.section_hidden = True
                    self.out[at] = ""
                return
            if code.strip().startswith("}") and len(self.frames) > 1:
                self.end_run(f)
                self.close_group(f, at)
            elif HIDDEN_NAMESPACE.match(" ".join(code.replace("{", " ").split())):
                self.end_run(f)
            else:
                f.first, f.trailing, f.own_doc = at, trailing, bool(f.run)
                if f.run:
                    self.as_doc(f)
        if f.body == 0 and IMPL_BASE.search(code):
            # The interface a hidden helper base implements stands in for it.
            self.out[at] = IMPL_BASE.sub(r"\1\2 {", self.out[at])
        frames_before = list(self.frames)
        self.scan(code, at)
        if self.hiding():
            self.out[at] = ""
        if self.frames == frames_before and f.kind == "enum" and starts and trailing:
            # An enumerator with its comment; the last one ends at the brace.
            self.annotate(f, at, f.first)
        elif trailing and not trailing.startswith("NOLINT") and MEMBER_AFTER_BODY.match(code):
            # "} payload;  // ..." names a member declared with its type.
            self.out[at] = f"{code.rstrip()}  ///< {escaped(sentence(trailing))}"

    def annotate(self, f, at, first):
        """A trailing comment of a one-line declaration documents it."""
        if f.trailing and not f.trailing.startswith("NOLINT") and first == at and not self.hiding():
            code = split_code(self.out[at])[0].rstrip()
            self.out[at] = f"{code}  ///< {escaped(sentence(f.trailing))}"
            f.trailing = None

    def ended(self, f, at):
        """The declaration in progress in frame f ended on output line at."""
        statement = without_heads(f.statement)
        first = f.first
        f.statement = ""
        f.first = None
        if first is None or self.hiding():
            return
        if FORWARD.match(statement):
            for i in range(first, at + 1):
                self.out[i] = ""
            self.end_run(f)
            return
        self.open_pending_group(f, statement)
        if STD_SPECIALISATION.match(statement):
            self.out[first] = "/** @cond */ " + self.out[first]
            self.out[at] += " /** @endcond */"
            return
        own_trailing = first == at and f.trailing and not f.trailing.startswith("NOLINT")
        if not f.own_doc and not own_trailing:
            if DELETED.search(statement):
                self.out[first] = "/** Deleted. */ " + self.out[first]
            elif f.doc is not None:
                self.out[first] = one_line_doc(f.doc) + self.out[first]
        self.annotate(f, at, first)

    def scan(self, code, at=None):
        """Follows the braces, parentheses and statement ends of a line of
        code."""
        for c in code_chars(code):
            f = self.frame
            f.statement += c
            if c == "{":
                head = without_heads(f.statement[:-1])
                scope = SCOPE.match(head)
                if f.body == 0 and f.parens == 0 and scope:
                    kind = scope.group(1)
                    kind = "class" if kind in ("struct", "union") else kind
                    name = CLASS_NAME.match(head)
                    self.frames.append(Frame(kind, hidden=bool(HIDDEN_NAMESPACE.match(head)),
                                             name=name.group(1) if name else ""))
                else:
                    f.body += 1
            elif c == "}":
                if f.body > 0:
                    f.body -= 1
                    if f.body == 0 and f.parens == 0:
                        self.ended(f, at)
                elif len(self.frames) > 1:
                    if f.statement.strip() != "}":  # an enum's last enumerator
                        f.statement = f.statement[:-1]
                        self.ended(f, at)
                    self.plain(f)
                    closed = self.frames.pop()
                    if closed.kind == "namespace":
                        self.ended(self.frame, at)
            elif c == "(":
                f.parens += 1
            elif c == ")":
                f.parens = max(0, f.parens - 1)
            elif c == ";" and f.body == 0 and f.parens == 0:
                self.ended(f, at)
            elif c == "," and f.kind == "enum" and f.body == 0 and f.parens == 0:
                f.statement = f.statement[:-1]
                self.ended(f, at)
        if self.frame.statement.strip():
            self.frame.statement += " "

    def finish(self, path):
        if len(self.frames) != 1 or not self.frame.between_declarations() or self.in_macro:
            print(f"{path}: doxygen_filter.py lost track of the braces", file=sys.stderr)
        if self.out:
            self.close_group(self.frame, len(self.out) - 1)
        return self.out


def include_name(path):
    """The name a program includes the header by: the path below the
    include/ folder that Doxygen reads it from (None elsewhere)."""
    parts = os.path.abspath(path).split(os.sep)
    if "include" not in parts:
        return None
    below = parts[len(parts) - parts[::-1].index("include"):]
    return "/".join(below) if below and below[0] == "velk" else None


def main():
    path = sys.argv[1]
    filt = Filter(include_name(path))
    for line in inlined(path):
        filt.line(line)
    for line in filt.finish(path):
        print(line)


if __name__ == "__main__":
    main()
