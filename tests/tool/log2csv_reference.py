#!/usr/bin/env python3
"""An independent reference of qorma-log2csv's output, from its rules
alone: the CSV rows of the statistics blocks of the given log files, and
the p2p total as the tool prints it.

  log2csv_reference.py OUT_CSV [--unit g10|g2|t10|t2] [--precision N]
                       [--decimal-point C] FILE...

The files are read in unsigned byte order of their paths (give full
paths). The total is written to standard output with no line end, only
with --unit.
"""
import argparse
import re
import sys
from fractions import Fraction

HEADER = re.compile(rb"\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} "
                    rb"UTC[+-][0-9]{4}\]\[[A-Za-z]{4,7}\] +\(.*\)")
MARKER = b"  (cfgmgr.stat) statistics refreshed"
TRIMMED = b"\0\t\n\v\r "
UNITS = {"g10": 10 ** 9, "g2": 2 ** 30, "t10": 10 ** 12, "t2": 2 ** 40}
U64 = 2 ** 64


def field(text, separator, n):
    parts = text.split(separator)
    return parts[n] if n < len(parts) else b""


def after(text, separator):
    at = text.find(separator)
    return text[at + len(separator):] if at >= 0 else b""


def between(text, open_, close):
    start = text.find(open_)
    if start < 0:
        return b""
    end = text.find(close, start + len(open_))
    return text[start + len(open_):end] if end >= 0 else b""


def str_to_uint(text):
    """Leading whitespace (NUL, TAB, LF, VT, CR, blank), one plus sign,
    decimal digits up to the first other byte; beyond 2^64 - 1 gives
    2^64 - 1. A minus sign there gives 0: a byte count is never negative."""
    i = 0
    while i < len(text) and text[i] in TRIMMED:
        i += 1
    if i < len(text) and text[i] == ord("-"):
        return 0
    if i < len(text) and text[i] == ord("+"):
        i += 1
    start = i
    while i < len(text) and 0x30 <= text[i] <= 0x39:
        i += 1
    if i == start:
        return 0
    # Past 40 significant digits only "too large" matters (and Python
    # refuses to convert very long digit runs).
    digits = text[start:i].lstrip(b"0") or b"0"
    value = int(digits) if len(digits) <= 40 else U64 * U64
    return min(value, U64 - 1)


def csv_field(text):
    if any(c in text for c in b'",\r\n'):
        return b'"' + text.replace(b'"', b'""') + b'"'
    return text


def row_of(block):
    stamp = between(block[0], b"[", b"]")
    time = field(stamp, b" ", 1)
    columns = [field(stamp, b" ", 0), field(time, b":", 0) + b":" + field(time, b":", 1)]
    columns += [after(block[i], b" = ") for i in (1, 3, 5)]
    columns += [field(after(block[i], b" = "), b" ", 0) for i in (7, 9, 11)]
    return columns


def scan(content, rows):
    block = []
    for raw in content.split(b"\n"):
        line = raw.rstrip(TRIMMED).lstrip(TRIMMED)
        if line.startswith(b"[") and HEADER.match(line):
            if len(block) >= 12:
                rows.append(row_of(block))
            block = [line] if line.endswith(MARKER) else []
        elif block:
            block.append(line)
    if len(block) >= 12:
        rows.append(row_of(block))


def round_to_long_double(q):
    """q rounded to the x87 extended format: 64 significant bits, ties to even."""
    if q == 0:
        return q
    exponent = q.numerator.bit_length() - q.denominator.bit_length() - 64
    while q / Fraction(2) ** exponent >= 2 ** 64:
        exponent += 1
    while q / Fraction(2) ** exponent < 2 ** 63:
        exponent -= 1
    scaled = q / Fraction(2) ** exponent
    mantissa = round(scaled)  # Fraction rounds ties to even
    return mantissa * Fraction(2) ** exponent


def format_fixed(value, precision, point):
    """printf "%.*Lf" of a non-negative exact value: ties to even; a
    negative precision means 6. A total over a divisor of at most 2^40
    has at most 104 decimals, so a precision beyond 200 only adds zeros
    far past the 64 characters printed."""
    if precision < 0:
        precision = 6
    precision = min(precision, 200)
    digits = round(value * 10 ** precision)
    text = str(digits).rjust(precision + 1, "0")
    if precision == 0:
        return text
    return text[:-precision] + point + text[-precision:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_csv")
    parser.add_argument("--unit")
    parser.add_argument("--precision", type=int, default=2)
    parser.add_argument("--decimal-point", default=".")
    parser.add_argument("files", nargs="*")
    args = parser.parse_intermixed_args()

    rows = []
    for path in sorted(args.files, key=lambda p: p.encode("utf-8", "surrogateescape")):
        with open(path, "rb") as log:
            scan(log.read(), rows)
    with open(args.out_csv, "wb") as out:
        out.write(b"\r\n".join(b",".join(csv_field(c) for c in row) for row in rows))
    if args.unit in UNITS:
        total = sum(str_to_uint(row[5]) for row in rows) % U64
        value = round_to_long_double(Fraction(total, UNITS[args.unit]))
        sys.stdout.write(format_fixed(value, args.precision, args.decimal_point)[:64])


if __name__ == "__main__":
    main()
