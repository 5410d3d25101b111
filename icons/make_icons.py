#!/usr/bin/env python3
"""Draws the Ostrelle icon (a ring on a rounded indigo tile, with a small spark) and writes the
PNG, ICO, ICNS and raw 32x32 RGBA files of this folder. Standard library only."""
import math, struct, zlib, os

def render(size):
    ss = 4  # supersampling per axis
    px = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / size
                    v = (y + (sy + 0.5) / ss) / size
                    c = sample(u, v)
                    a = c[3]
                    acc[0] += c[0] * a; acc[1] += c[1] * a; acc[2] += c[2] * a; acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                r, g, b = (acc[i] / acc[3] for i in range(3))
            else:
                r = g = b = 0
            row.append((round(r * 255), round(g * 255), round(b * 255), round(a * 255)))
        px.append(row)
    return px

def sample(u, v):
    # rounded tile
    m, rad = 0.06, 0.2
    qx = max(abs(u - 0.5) - (0.5 - m - rad), 0); qy = max(abs(v - 0.5) - (0.5 - m - rad), 0)
    if math.hypot(qx, qy) > rad:
        return (0, 0, 0, 0)
    t = (u + v) / 2  # diagonal gradient, indigo to teal
    base = (0.20 + 0.02 * t, 0.22 + 0.30 * t, 0.55 + 0.15 * t)
    d = math.hypot(u - 0.47, v - 0.53)
    if 0.19 <= d <= 0.29:  # the ring
        return (0.96, 0.97, 1.0, 1)
    # four-pointed spark at the upper right
    sx, sy = u - 0.74, v - 0.26
    if abs(sx) ** 0.5 + abs(sy) ** 0.5 < 0.28:
        return (1.0, 0.84, 0.35, 1)
    return (*base, 1)

def png(px):
    h, w = len(px), len(px[0])
    raw = b''.join(b'\0' + bytes(c for p in row for c in p) for row in px)
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    imgs = {s: render(s) for s in (16, 24, 32, 48, 64, 128, 256)}
    pngs = {s: png(p) for s, p in imgs.items()}
    def write(name, data):
        with open(os.path.join(here, name), 'wb') as f:
            f.write(data)
    write('32x32.png', pngs[32])
    write('128x128.png', pngs[128])
    write('128x128@2x.png', pngs[256])
    write('32x32.rgba', bytes(c for row in imgs[32] for p in row for c in p))
    # ICO with PNG entries
    sizes = (16, 24, 32, 48, 64, 256)
    head = struct.pack('<HHH', 0, 1, len(sizes))
    off = 6 + 16 * len(sizes)
    dirs, blobs = b'', b''
    for s in sizes:
        d = pngs[s]
        dirs += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(d), off + len(blobs))
        blobs += d
    write('icon.ico', head + dirs + blobs)
    # ICNS with PNG entries (ic07 = 128, ic08 = 256, icp4 = 16, icp5 = 32, icp6 = 64)
    body = b''
    for tag, s in ((b'icp4', 16), (b'icp5', 32), (b'icp6', 64), (b'ic07', 128), (b'ic08', 256)):
        body += tag + struct.pack('>I', 8 + len(pngs[s])) + pngs[s]
    write('icon.icns', b'icns' + struct.pack('>I', 8 + len(body)) + body)

if __name__ == '__main__':
    main()
