#!/usr/bin/env python3
"""Writes a corpus of service log files for the qorma-log2csv benchmark:
ordinary log lines of several sources and levels, with a statistics block
(the marker line and 14 "name = value" lines) after every few of them.

  gen_log_corpus.py OUT_DIR [--files N] [--mib M] [--seed S] [--block-every B]

Writes OUT_DIR/corpus-1.log .. corpus-N.log, M MiB in all (default 4 files,
1024 MiB), with a statistics block for one entry in B on average (default
8), and prints the number of statistics blocks written.
"""
import argparse
import os
import random

LEVELS = ["Debug", "Info", "Warning", "Error", "Notice"]
SOURCES = ["util.sysfile", "net.peer", "p2p.sched", "util.dir.backup", "cfgmgr.load", "http.api"]
WORDS = ["peer", "download", "upload", "cache", "retry", "timer", "block", "chunk", "session", "waiting",
         "connected", "closed", "refreshed", "queue", "tracker", "announce", "failed", "done"]
STAT_NAMES = ["uptime", "sessions", "peers", "tasks", "cache hits", "cache size", "queue length",
              "p2p download", "p2p upload", "cdn download", "disk read", "errors", "retries", "wall time"]


def header(rng, day, second, level, source):
    return "[2024-05-%02d %02d:%02d:%02d.%06d UTC+0800][%s]%s(%s) " % (
        day, second // 3600 % 24, second // 60 % 60, second % 60, rng.randrange(1000000),
        level, " " * (10 - len(level) - 1), source)


def stat_block(rng, day, second):
    lines = [header(rng, day, second, "Info", "cfgmgr.stat") + "statistics refreshed"]
    for name in STAT_NAMES:
        if name == "uptime":
            value = "%d days, %d hours" % (rng.randrange(30), rng.randrange(24))
        elif name.endswith("download") or name.endswith("upload") or name == "disk read":
            value = "%d bytes" % rng.randrange(10 ** 12)
        else:
            value = str(rng.randrange(100000))
        lines.append("    %s = %s" % (name, value))
    return lines


def write_file(path, size, rng, day, block_every):
    blocks = 0
    written = 0
    second = 0
    with open(path, "w", newline="\n") as out:
        while written < size:
            chunk = []
            for _ in range(2000):
                second += 1
                if rng.randrange(block_every) == 0:
                    chunk.extend(stat_block(rng, day, second))
                    blocks += 1
                else:
                    text = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12)))
                    chunk.append(header(rng, day, second, rng.choice(LEVELS), rng.choice(SOURCES)) + text)
            data = "\n".join(chunk) + "\n"
            out.write(data)
            written += len(data)
    return blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--seed", type=int, default=20240501)
    parser.add_argument("--block-every", type=int, default=8)
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    rng = random.Random(args.seed)
    size = args.mib * 1024 * 1024 // args.files
    blocks = 0
    for i in range(args.files):
        blocks += write_file(os.path.join(args.out_dir, "corpus-%d.log" % (i + 1)), size, rng, 1 + i,
                             args.block_every)
    print(blocks)


if __name__ == "__main__":
    main()
