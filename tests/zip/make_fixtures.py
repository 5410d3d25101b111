#!/usr/bin/env python3
"""Writes the ZIP reader's test archives into the folder given as the only argument.

Archives of the common methods come from Python's zipfile and from 7z; the others (XZ and
Zstandard entries, hand-made Deflate64 streams, ZIP64 records, entries with wrong sizes or
checksums) are assembled here byte by byte.
"""
import bz2
import io
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

OUT = sys.argv[1]

TEXT = ("Ostrelle reads every method: café, naïve, 日本語, 🎉.\n" * 6).encode()

STORED, DEFLATE, DEFLATE64, BZIP2, LZMA, ZSTD, XZ = 0, 8, 9, 12, 14, 93, 95


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


# --- compressors -------------------------------------------------------------------------------


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_lzma(data):
    """ZIP's LZMA form: version, properties size, properties, raw LZMA with an end marker."""
    f = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}
    props = lzma._encode_filter_properties(f)
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[f])
    return struct.pack("<BBH", 9, 4, len(props)) + props + raw


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


class Bits:
    """An LSB-first bit writer for hand-made Deflate64 streams."""

    def __init__(self):
        self.acc, self.n, self.out = 0, 0, bytearray()

    def put(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):  # Huffman codes go most significant bit first
        self.put(int(format(code, f"0{length}b")[::-1], 2), length)

    def align(self):
        if self.n:
            self.put(0, 8 - self.n)

    def data(self):
        self.align()
        return bytes(self.out)


def fixed_litlen(bits, sym):
    if sym < 144:
        bits.code(0x30 + sym, 8)
    elif sym < 256:
        bits.code(0x190 + sym - 144, 9)
    elif sym < 280:
        bits.code(sym - 256, 7)
    else:
        bits.code(0xC0 + sym - 280, 8)


LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99,
            115, 131, 163, 195, 227]
LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025,
             1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 30)]


def deflate64_stream(ops, final_stored=None):
    """A Deflate64 stream from ops: ("stored", bytes) blocks and ("fixed", items) blocks whose
    items are bytes (literals) or (length, distance) pairs. Length 3..65538 uses code 285 with
    16 extra bits from 259 on; 258 itself is code 284 with extra 31. Returns (stream, output)."""
    bits, out = Bits(), bytearray()
    for i, (kind, body) in enumerate(ops):
        final = 1 if i == len(ops) - 1 else 0
        bits.put(final, 1)
        if kind == "stored":
            bits.put(0, 2)
            bits.align()
            bits.put(len(body), 16)
            bits.put(len(body) ^ 0xFFFF, 16)
            for b in body:
                bits.put(b, 8)
            out += body
            continue
        bits.put(1, 2)
        for item in body:
            if isinstance(item, int):  # a bare symbol, for streams that must fail
                fixed_litlen(bits, item)
                continue
            if isinstance(item, bytes):
                for b in item:
                    fixed_litlen(bits, b)
                out += item
                continue
            length, dist = item
            if length > 258:
                fixed_litlen(bits, 285)
                bits.put(length - 3, 16)
            else:
                c = max(i for i in range(len(LEN_BASE)) if LEN_BASE[i] <= length)
                fixed_litlen(bits, 257 + c)
                bits.put(length - LEN_BASE[c], LEN_EXTRA[c])
            d = max(i for i in range(32) if DIST_BASE[i] <= dist)
            bits.code(d, 5)
            bits.put(dist - DIST_BASE[d], DIST_EXTRA[d])
            for _ in range(length):
                out.append(out[-dist] if dist <= len(out) else 0)
        fixed_litlen(bits, 256)
    return bits.data(), bytes(out)


# --- a small archive writer --------------------------------------------------------------------


class Item:
    def __init__(self, name, data, method=STORED, payload=None, flags=0, crc=None, size=None):
        self.name = name.encode() if isinstance(name, str) else name
        self.method, self.flags = method, flags
        self.payload = data if payload is None else payload
        self.crc = zlib.crc32(data) if crc is None else crc
        self.size = len(data) if size is None else size
        if method == LZMA:
            self.flags |= 2  # the LZMA data ends with an end marker


def build(items, comment=b"", zip64=False, descriptor=False):
    out, central = bytearray(), bytearray()
    for it in items:
        offset = len(out)
        flags = it.flags | (8 if descriptor else 0)
        crc, csize, size = it.crc, len(it.payload), it.size
        if zip64:
            local_extra = struct.pack("<HHQQ", 1, 16, size, csize)
            central_extra = struct.pack("<HHQQQ", 1, 24, size, csize, offset)
            l_csize = l_size = c_csize = c_size = c_off = 0xFFFFFFFF
        else:
            local_extra = central_extra = b""
            l_csize, l_size, c_csize, c_size, c_off = csize, size, csize, size, offset
        l_crc = crc
        if descriptor:
            l_crc, l_csize, l_size = 0, 0 if not zip64 else l_csize, 0 if not zip64 else l_size
        version = 45 if zip64 else 20
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, it.method, 0, 0x21,
                           l_crc, l_csize, l_size, len(it.name), len(local_extra))
        out += it.name + local_extra + it.payload
        if descriptor:
            if zip64:
                out += struct.pack("<IIQQ", 0x08074B50, crc, csize, size)
            else:
                out += struct.pack("<IIII", 0x08074B50, crc, csize, size)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, flags,
                               it.method, 0, 0x21, crc, c_csize, c_size, len(it.name),
                               len(central_extra), 0, 0, 0, 0, c_off)
        central += it.name + central_extra
    cd_at, cd_size = len(out), len(central)
    out += central
    count = len(items)
    if zip64:
        end64_at = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size,
                           cd_at)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64_at, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, len(comment))
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_at,
                           len(comment))
    return bytes(out + comment)


def method_items(text, prefix=""):
    # The text is one line repeated: the repeats become one match longer than 258 bytes.
    line = text[: text.index(b"\n") + 1]
    small_d64, expected = deflate64_stream([("fixed", [line, (len(text) - len(line), len(line))])])
    assert expected == text
    return [
        Item(prefix + "stored.txt", text),
        Item(prefix + "deflate.txt", text, DEFLATE, deflate(text)),
        Item(prefix + "deflate64.txt", text, DEFLATE64, small_d64),
        Item(prefix + "bzip2.txt", text, BZIP2, bz2.compress(text)),
        Item(prefix + "lzma.txt", text, LZMA, zip_lzma(text)),
        Item(prefix + "xz.txt", text, XZ, xz(text)),
        Item(prefix + "zstd.txt", text, ZSTD, zstd(text)),
    ]


def main():
    os.makedirs(OUT, exist_ok=True)
    write("text.txt", TEXT)

    # Every method in one archive, and the same entries behind ZIP64 records and with data
    # descriptors.
    write("methods.zip", build(method_items(TEXT)))
    write("zip64.zip", build(method_items(TEXT), zip64=True))
    write("descriptor.zip", build(method_items(TEXT), descriptor=True))
    write("zip64-descriptor.zip", build(method_items(TEXT), zip64=True, descriptor=True))
    write("empty.zip", build([]))
    # A comment that holds an end record signature of its own.
    write("comment-trap.zip", build(method_items(TEXT)[:2],
                                    comment=b"PK\x05\x06 looks like an end record " * 3))

    # Python's own writer, with an archive comment.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, method in [("stored.txt", zipfile.ZIP_STORED),
                             ("deflate.txt", zipfile.ZIP_DEFLATED),
                             ("bzip2.txt", zipfile.ZIP_BZIP2), ("lzma.txt", zipfile.ZIP_LZMA)]:
            z.writestr(zipfile.ZipInfo(name), TEXT, compress_type=method)
        z.comment = b"an archive comment"
    write("python.zip", buf.getvalue())

    # Python's writer on a stream it cannot seek back in: every entry has a data descriptor.
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    stream = Unseekable()
    with zipfile.ZipFile(stream, "w") as z:
        for name, method in [("stored.txt", zipfile.ZIP_STORED),
                             ("deflate.txt", zipfile.ZIP_DEFLATED)]:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            with z.open(info, "w") as f:
                f.write(TEXT)
    write("python-descriptor.zip", bytes(stream.data))

    # Deflate64 from 7z: a text whose repeats lie about 45 KiB back, beyond Deflate's window.
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "sigma", "omega", "kappa", "lambda", "tau"]
    block = " ".join(rng.choice(words) + str(rng.randrange(1000)) for _ in range(5200)).encode()
    big = block + b"\n" + block + b"\n" + block[: len(block) // 2]
    write("big.txt", big)
    for archive, method in [("deflate64-7z.zip", "Deflate64"), ("lzma-7z.zip", "LZMA:eos=off")]:
        path = os.path.join(OUT, archive)
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["7z", "a", "-tzip", f"-mm={method}", "-mx=9", "-bd", "-bso0", "-bsp0",
                        archive, "big.txt"], cwd=OUT, check=True)

    # A hand-made Deflate64 stream: a stored block, then fixed-code matches with lengths beyond
    # 258 (code 285 with 16 extra bits), exactly 258 (code 284), and distances 32769 and up
    # (codes 30 and 31).
    d64, d64_out = deflate64_stream([
        ("stored", b"0123456789"),
        ("fixed", [b"abc", (60000, 3), b"Z", (100, 40000), (258, 60000), (65538, 7),
                   (1000, 65536), b"end\n"]),
    ])
    write("deflate64-long.txt", d64_out)

    # Entries a reader must refuse, each for one reason.
    faults = [
        Item("deflate64-long.txt", d64_out, DEFLATE64, d64),
        Item("encrypted.txt", TEXT, STORED, flags=1),
        Item("encrypted-unknown-method.bin", TEXT, 99, flags=1),
        Item("unknown-method.bin", TEXT, 97),
        Item("latin1.txt", "café crème\n".encode("latin-1")),
        Item("bom.txt", b"\xef\xbb\xbfbom\n"),
        Item("empty.txt", b""),
        Item("bad-crc.txt", TEXT, DEFLATE, deflate(TEXT), crc=zlib.crc32(TEXT) ^ 1),
        Item("cut-deflate.txt", TEXT, DEFLATE, deflate(TEXT)[:-5]),
        Item("cut-zstd.txt", TEXT, ZSTD, zstd(TEXT)[:-5]),
        Item("cut-xz.txt", TEXT, XZ, xz(TEXT)[:-20]),
        Item("cut-bzip2.txt", TEXT, BZIP2, bz2.compress(TEXT)[:-10]),
        Item("cut-lzma.txt", TEXT, LZMA, zip_lzma(TEXT)[:-10]),
        Item("garbage-deflate64.txt", TEXT, DEFLATE64, b"\xff" * 40),
        Item("d64-distance-too-far.txt", b"abcdef", DEFLATE64,
             deflate64_stream([("fixed", [b"abc", (3, 4)])])[0]),
        Item("d64-symbol-286.txt", b"abc", DEFLATE64,
             deflate64_stream([("fixed", [b"abc", 286])])[0]),
    ]
    # Declared sizes that disagree with the data: one entry per method, smaller and larger.
    for it in method_items(TEXT):
        base = it.name.decode()[:-4]
        for tag, delta in [("small", -10), ("large", 10)]:
            faults.append(Item(f"{tag}-{base}.txt", b"", it.method, it.payload, crc=it.crc,
                               size=it.size + delta))
    write("faults.zip", build(faults))

    # A real encrypted entry.
    path = os.path.join(OUT, "zipcrypto-7z.zip")
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["7z", "a", "-tzip", "-psecret", "-mem=ZipCrypto", "-bd", "-bso0", "-bsp0",
                    "zipcrypto-7z.zip", "text.txt"], cwd=OUT, check=True)


main()
