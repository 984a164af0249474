#!/usr/bin/env python3
"""Writes a seeded random sequence of ISXF items and the bytes they must
encode to, from the item layout alone (struct, little-endian), as an
outside check of the C++ writer.

  isxf_golden.py OUT_DIR   -> OUT_DIR/random_items.txt, OUT_DIR/random_items.bin

One item a line: the kind (the Put member without "Put"), then its value:
decimal for integers and control kinds, 0 or 1 for Bool, the bit pattern
in hex for Float (8 digits) and Double (16), the bytes in hex for String
and Blob, the code points in hex separated by commas for WString; "-" for
an empty string, wide string or blob. Void, EofSegNumber and
EofBigSegNumber have no value.
"""
import random
import struct
import sys

SEED = 20240607
COUNT = 400

# kind: (tag, struct format of the payload or None, voidable)
FIXED = {
    "Byte": (0x01, "B", True), "Word": (0x02, "H", True), "DWord": (0x03, "I", True),
    "QWord": (0x05, "Q", True),
    "CtrlCode": (0x80, "B", False), "SegNumber": (0x81, "H", False), "Enum": (0x82, "I", False),
    "ID": (0x83, "I", False), "Size": (0x84, "I", False), "BigSize": (0x85, "Q", False),
    "Command": (0x86, "I", False), "BigID": (0x87, "Q", False), "SmallID": (0x88, "H", False),
    "TinyID": (0x89, "B", False), "SmallEnum": (0x8A, "B", False), "SmallVersion": (0x8B, "B", False),
    "Version": (0x8C, "H", False), "BigSegNumber": (0x8E, "I", False), "CompactCommand": (0x90, "H", False),
}
BARE = {"Void": 0x00, "EofSegNumber": 0x8D, "EofBigSegNumber": 0x8F}
KINDS = list(FIXED) + list(BARE) + ["Float", "Double", "Bool", "String", "WString", "Blob"]


def counted(tag, payload):
    return struct.pack("<BI", tag, len(payload)) + payload


def item(rng, kind):
    """Returns (line, encoded bytes)."""
    zero = rng.random() < 0.25
    if kind in BARE:
        return kind, bytes([BARE[kind]])
    if kind in FIXED:
        tag, fmt, voidable = FIXED[kind]
        bits = struct.calcsize(fmt) * 8
        value = 0 if zero else rng.choice([1, (1 << bits) - 1, rng.getrandbits(bits)])
        if voidable and value == 0:
            return f"{kind} 0", b"\x00"
        return f"{kind} {value}", struct.pack("<B" + fmt, tag, value)
    if kind == "Bool":
        value = 0 if zero else 1
        return f"Bool {value}", b"\x09" if value else b"\x00"
    if kind in ("Float", "Double"):
        width, ifmt, ffmt, tag = (4, "I", "f", 0x06) if kind == "Float" else (8, "Q", "d", 0x07)
        sign = 1 << (width * 8 - 1)
        edge_values = [0, sign, 0x7FC00000 if width == 4 else 0x7FF8000000000000,
                    0x3F800000 if width == 4 else 0x3FF0000000000000]
        bits = rng.choice(edge_values[:2]) if zero else rng.choice(edge_values + [rng.getrandbits(width * 8)] * 4)
        raw = struct.pack("<" + ifmt, bits)
        line = f"{kind} {bits:0{width * 2}x}"
        # The void rule: a value equal to 0.0 (either zero; never a NaN).
        if struct.unpack("<" + ffmt, raw)[0] == 0.0:
            return line, b"\x00"
        return line, bytes([tag]) + raw
    if kind in ("String", "Blob"):
        size = 0 if zero else rng.choice([1, 2, rng.randrange(1, 64), rng.randrange(64, 700)])
        payload = bytes(rng.getrandbits(8) for _ in range(size))
        line = f"{kind} {payload.hex() if payload else '-'}"
        return line, counted(0x0A if kind == "String" else 0x0C, payload) if payload else b"\x00"
    # WString: units of any 32-bit value but 0 (a unit is stored as it is).
    size = 0 if zero else rng.choice([1, rng.randrange(1, 40)])
    units = [rng.choice([0x41, 0xE9, 0x20AC, 0x1F600, rng.getrandbits(32) or 1]) for _ in range(size)]
    line = "WString " + (",".join(f"{u:x}" for u in units) if units else "-")
    payload = b"".join(struct.pack("<I", u) for u in units)
    return line, counted(0x0B, payload) if units else b"\x00"


def main():
    out = sys.argv[1]
    rng = random.Random(SEED)
    lines, stream = [], bytearray()
    for _ in range(COUNT):
        line, encoded = item(rng, rng.choice(KINDS))
        lines.append(line)
        stream += encoded
    with open(f"{out}/random_items.txt", "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(f"{out}/random_items.bin", "wb") as f:
        f.write(stream)


if __name__ == "__main__":
    main()
