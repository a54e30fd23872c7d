#!/usr/bin/env python3
"""Build-time packer of the image pack and the flag pack.

A pack is a signed 32-bit little-endian unpacked size followed by BriefLZ data;
unpacked, it is a run of records, each an int32 LE length and that many bytes
of an .ico file. Images 10 to 40 come from res/images/<n>.ico; the flags from
res/flags/<name>.ico in the order of res/flags.txt.

  pack_images.py packs RES_DIR OUT.cpp       the two packs as C++ arrays
  pack_images.py vectors OUT.cpp             round-trip vectors for the tests

Every pack is unpacked again here and compared before it is written.
"""
import os
import random
import struct
import sys

MAX_UNPACKED = 999_999


# --- BriefLZ --------------------------------------------------------------
# The first byte is stored as it is. After it come 16-bit little-endian tag
# words, read most significant bit first, each placed in the stream where its
# first bit is needed; between them the literal bytes and offset bytes. Bit 0:
# one literal byte. Bit 1: a match, gamma(len - 2), gamma((off - 1) / 256 + 2),
# then the byte (off - 1) % 256. gamma(v), v >= 2: the bits of v below its top
# bit, each followed by 1 when another bit comes and 0 after the last one.

class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.tag_pos = -1
        self.tag = 0
        self.bits = 0  # bits used in the current tag

    def bit(self, b):
        if self.tag_pos < 0 or self.bits == 16:
            self.flush()
            self.tag_pos = len(self.out)
            self.out += b"\0\0"
            self.tag = 0
            self.bits = 0
        self.tag = (self.tag << 1) | b
        self.bits += 1

    def gamma(self, v):
        assert v >= 2
        top = v.bit_length() - 1
        for i in range(top - 1, -1, -1):
            self.bit((v >> i) & 1)
            self.bit(1 if i else 0)

    def byte(self, b):
        self.out.append(b)

    def flush(self):
        if self.tag_pos >= 0:
            t = self.tag << (16 - self.bits)
            self.out[self.tag_pos] = t & 0xFF
            self.out[self.tag_pos + 1] = t >> 8


def _gamma_bits(v):
    return 2 * (v.bit_length() - 1)


def _match_cost(length, off):
    return 1 + _gamma_bits(length - 2) + _gamma_bits(((off - 1) >> 8) + 2) + 8


def _match_len(data, a, b, limit):
    n = 0
    while n + 64 <= limit and data[a + n:a + n + 64] == data[b + n:b + n + 64]:
        n += 64
    while n < limit and data[a + n] == data[b + n]:
        n += 1
    return n


def blz_pack(data, depth=48):
    """Greedy parse with one step of lazy matching over hash chains of 4-byte keys."""
    data = bytes(data)
    n = len(data)
    if n == 0:
        return b""
    w = _BitWriter()
    w.byte(data[0])
    chains = {}

    def insert(p):
        if p + 4 <= n:
            chains.setdefault(data[p:p + 4], []).append(p)

    def best(p):
        if p + 4 > n:
            return 0, 0
        cands = chains.get(data[p:p + 4])
        if not cands:
            return 0, 0
        bl, bo, gain = 0, 0, 0
        for q in reversed(cands[-depth:]):
            length = _match_len(data, q, p, n - p)
            off = p - q
            g = 9 * length - _match_cost(length, off)
            if g > gain:
                bl, bo, gain = length, off, g
        return bl, bo

    insert(0)
    p = 1
    pending = None
    while p < n:
        m = pending if pending is not None else best(p)
        pending = None
        if m[0] >= 4:  # a match leaves at least 3 bytes after p
            insert(p)
            nxt = best(p + 1)
            if nxt[0] > m[0] + 1:
                w.bit(0)
                w.byte(data[p])
                p += 1
                pending = nxt
                continue
            length, off = m
            w.bit(1)
            w.gamma(length - 2)
            w.gamma(((off - 1) >> 8) + 2)
            w.byte((off - 1) & 0xFF)
            for q in range(p + 1, p + length):
                insert(q)
            p += length
        else:
            insert(p)
            w.bit(0)
            w.byte(data[p])
            p += 1
    w.flush()
    return bytes(w.out)


def blz_unpack(src, size):
    """Reference decoder, for the self-check; raises on any fault."""
    out = bytearray()
    if size == 0:
        return bytes(out)
    out.append(src[0])
    pos = 1
    tag = 0
    bits = 0

    def bit():
        nonlocal pos, tag, bits
        if bits == 0:
            if pos + 2 > len(src):
                raise ValueError("tag past the end")
            tag = src[pos] | (src[pos + 1] << 8)
            pos += 2
            bits = 16
        bits -= 1
        return (tag >> bits) & 1

    def gamma():
        v = 1
        while True:
            v = (v << 1) | bit()
            if not bit():
                return v

    while len(out) < size:
        if not bit():
            out.append(src[pos])
            pos += 1
            continue
        length = gamma() + 2
        off = ((gamma() - 2) << 8) + src[pos] + 1
        pos += 1
        if off > len(out) or len(out) + length > size:
            raise ValueError("bad match")
        for _ in range(length):
            out.append(out[-off])
    return bytes(out)


def make_pack(raw):
    body = blz_pack(raw)
    if blz_unpack(body, len(raw)) != bytes(raw):
        raise SystemExit("pack_images: BriefLZ round trip failed")
    return struct.pack("<i", len(raw)) + body


def records(files):
    out = bytearray()
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        if not data:
            raise SystemExit("pack_images: empty image " + path)
        out += struct.pack("<i", len(data)) + data
    if len(out) > MAX_UNPACKED:
        raise SystemExit("pack_images: pack over %d bytes" % MAX_UNPACKED)
    return bytes(out)


def flag_files(res):
    names = []
    for line in open(os.path.join(res, "flags.txt"), encoding="utf-8"):
        fields = line.split("#", 1)[0].split()
        if fields:
            if int(fields[0]) != 10 + len(names):
                raise SystemExit("pack_images: flags.txt slots out of order at " + fields[0])
            names.append(fields[1])
    if len(names) != 106:
        raise SystemExit("pack_images: %d flags, 106 expected" % len(names))
    return [os.path.join(res, "flags", n + ".ico") for n in names]


# --- C++ output -------------------------------------------------------------

def c_array(name, data):
    lines = ["alignas(4) const uint8_t %s[%d] = {" % (name, max(len(data), 1))]
    for i in range(0, len(data), 20):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    if not data:
        lines.append("  0,")
    lines.append("};")
    return "\n".join(lines) + "\n"


def write_out(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def cmd_packs(res, out):
    images = make_pack(records([os.path.join(res, "images", "%d.ico" % n) for n in range(10, 41)]))
    flags = make_pack(records(flag_files(res)))
    text = ("// Generated by res/pack_images.py from res/; do not edit.\n"
            "#include \"core/Res.h\"\n\nnamespace vk {\n\n"
            + c_array("ImagePackData", images)
            + "const size_t ImagePackSize = %d;\n\n" % len(images)
            + c_array("FlagPackData", flags)
            + "const size_t FlagPackSize = %d;\n\n}  // namespace vk\n" % len(flags))
    write_out(out, text)


def vector_inputs():
    rnd = random.Random(20240611)
    text = b"".join(b"line %d: the quick brown fox jumps over the lazy dog\r\n" % (i % 37) for i in range(900))
    block = rnd.randbytes(30000)
    far = block + bytes(50000) + block[:20000]  # copies from more than 65536 bytes back
    mixed = bytearray()
    while len(mixed) < 60000:
        if rnd.random() < 0.5:
            mixed += rnd.randbytes(rnd.randint(1, 40))
        else:
            start = rnd.randint(0, max(0, len(mixed) - 1))
            mixed += mixed[start:start + rnd.randint(4, 300)]
    return [
        ("one byte", b"A"),
        ("two bytes", b"AB"),
        ("four equal", b"zzzz"),
        ("five equal", b"zzzzz"),
        ("run of 300", b"\x07" * 300),
        ("period 3", b"abc" * 2000),
        ("text", text),
        ("random", rnd.randbytes(20000)),
        ("far copies", far),
        ("mixed", bytes(mixed)),
        ("all bytes", bytes(range(256)) * 40),
    ]


def cmd_vectors(out):
    parts = ["// Generated by res/pack_images.py; do not edit.\n"
             "#include <cstddef>\n#include <cstdint>\n\nnamespace vktest {\n"]
    table = []
    for i, (name, raw) in enumerate(vector_inputs()):
        parts.append(c_array("ResRaw%d" % i, raw))
        parts.append(c_array("ResPacked%d" % i, make_pack(raw)))
        table.append('  {"%s", ResRaw%d, %d, ResPacked%d, sizeof(ResPacked%d)},' % (name, i, len(raw), i, i))
    # The largest allowed size, all zeros: only the pack is kept.
    parts.append(c_array("ResPackedMax", make_pack(bytes(MAX_UNPACKED))))
    parts.append("struct ResVector { const char* name; const uint8_t* raw; size_t raw_size;"
                 " const uint8_t* packed; size_t packed_size; };\n")
    parts.append("extern const ResVector ResVectors[];\nextern const size_t ResVectorCount;\n")
    parts.append("const ResVector ResVectors[] = {\n" + "\n".join(table) + "\n"
                 '  {"zeros, largest size", nullptr, %d, ResPackedMax, sizeof(ResPackedMax)},\n};\n'
                 % MAX_UNPACKED)
    parts.append("const size_t ResVectorCount = sizeof(ResVectors) / sizeof(ResVectors[0]);\n\n"
                 "}  // namespace vktest\n")
    write_out(out, "".join(parts))


def main(argv):
    if len(argv) == 4 and argv[1] == "packs":
        cmd_packs(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "vectors":
        cmd_vectors(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
