#!/usr/bin/env python3
"""Writes the sample service logs of qorma-log2csv (samples/logs by
default): small files that between them show every rule of the statistics
blocks. What each file shows is said above its text.

  gen_sample_logs.py [OUT_DIR]
"""
import os
import sys

INFO = "[Info]    "
NOTICE = "[Notice]  "
WARNING = "[Warning]  "  # the log line pads the level word to ten characters


def line(stamp, level, source, text):
    return "[2024-06-%s UTC+0800]%s(%s) %s" % (stamp, level, source, text)


def stats(stamp, level, values, marker_tail=""):
    """A marker header and the "name = value" lines after it."""
    head = line(stamp, level, "cfgmgr.stat", "statistics refreshed" + marker_tail)
    return [head] + ["    %s = %s" % pair if isinstance(pair, tuple) else pair for pair in values]


def twelve(uptime, download, peers="12"):
    return [("uptime", uptime), ("sessions", "4"), ("peers", peers), ("tasks", "9"),
            ("motd", "ready"), ("cache hits", "310"), ("p2p download", download),
            ("p2p upload", "7340032 bytes"), ("cdn download", "52428800 bytes"),
            ("disk read", "88"), ("errors", "0")]


FILES = {}

# Plain LF lines: two complete blocks between other log lines; a block of
# more than 12 lines (the lines after line 11 are not used); a level word
# that the log line pads with one blank only ("[Warning] (") is a header
# but no marker: it closes the open block and opens none, so the lines
# after it are dropped.
FILES["service-01.log"] = [
    line("01 08:00:00.000001", INFO, "p2p.sched", "service started"),
    *stats("01 08:05:00.125000", INFO, twelve("0 days, 0 hours", "1073741824 bytes")),
    line("01 08:05:01.000000", INFO, "net.peer", "12 peers connected"),
    *stats("01 08:10:00.250000", INFO, twelve("0 days, 0 hours", "536870912 bytes", "14")
           + [("wall time", "600 s"), ("retries", "2")]),
    line("01 08:10:00.500000", "[Warning] ", "cfgmgr.stat", "statistics refreshed"),
    "    uptime = dropped: no block is open",
]

# CR LF line ends; indented header lines; a Notice marker; a block of 11
# lines (no row); another header inside a block closes it early (no row);
# "a = b = c" keeps "b = c"; a value after " =  " (two blanks) gives an
# empty word; a value holding a quote and a comma is quoted in the CSV.
FILES["service-02.log"] = [
    "   " + line("02 09:00:00.000000", INFO, "p2p.sched", "indented header line"),
    *stats("02 09:05:00.000000", NOTICE, twelve("1 day, 1 hour", "2000000000 bytes")[:10]),
    *stats("02 09:10:00.000000", INFO, twelve("1 day, 1 hour", "3000000000 bytes")[:6]),
    "\t" + line("02 09:10:30.000000", WARNING, "util.sysfile", "disk almost full"),
    "    p2p download = 999 bytes (dropped with its block)",
    "  " + "\n".join(stats("02 09:15:00.000000", NOTICE, [
        ("uptime", "1 day, 2 hours = 26 hours"), ("sessions", "5"), ("peers", "16"), ("tasks", "3"),
        ("motd", 'say "hi", then bye'), ("cache hits", "1"), ("p2p download", " 123 bytes"),
        ("p2p upload", "1"), ("cdn download", "64 MB"), ("disk read", "2"), ("errors", "none")])),
]

# Trailing blanks after the marker; the last block of the file is still
# open at its end: its 10 lines and the empty line after the final line
# feed make 11 block lines after the marker, so it gives a row whose last
# column is empty.
FILES["service-03.log"] = [
    *stats("03 10:00:00.000000", INFO, twelve("2 days, 0 hours", "4294967296 bytes")[:10], "   "),
]

# No statistics block at all: the file gives no row.
FILES["service-04.log"] = [
    line("04 11:00:00.000000", INFO, "p2p.sched", "service started"),
    line("04 11:00:01.000000", "[Error]   ", "net.peer", "tracker unreachable"),
    "    uptime = 1 day (not in a block)",
]

CRLF = {"service-02.log"}


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "samples", "logs")
    os.makedirs(out_dir, exist_ok=True)
    for name, lines in FILES.items():
        text = "\n".join(lines) + "\n"
        if name in CRLF:
            text = text.replace("\n", "\r\n")
        with open(os.path.join(out_dir, name), "w", newline="") as f:
            f.write(text)


if __name__ == "__main__":
    main()
