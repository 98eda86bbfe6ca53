#!/usr/bin/env python3
"""Draws the built-in avatar set and the application logo.

Thirty flat cartoon faces (ten animals in three colourings and moods), each
an opaque 128 x 128 RGBA PNG on one background colour, written to
src/assets/avatars/avatar_<n>.png, and the 512 x 512 logo written to
src/assets/icon.png. Only the standard library is used: every shape is a
signed distance function, a pixel takes as much of a shape's colour as the
shape covers of it (one-pixel anti-aliasing), and the PNG writer is a few
lines over zlib. The output is deterministic; it is committed, and this
script is run again only when the drawings change:

    python3 scripts/draw_avatars.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = os.path.join(HERE, '..', 'src', 'assets')


# --- colours and PNG -------------------------------------------------------

def rgb(text):
    text = text.lstrip('#')
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) floats in 0..255."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((round(r), round(g), round(b), round(a)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(raw), 9))
    png += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


# --- shapes: signed distance in pixels (negative inside) --------------------

class Shape:
    def __init__(self, dist, box):
        self.dist = dist
        self.box = box  # x0, y0, x1, y1


def circle(cx, cy, r):
    return Shape(lambda x, y: math.hypot(x - cx, y - cy) - r, (cx - r, cy - r, cx + r, cy + r))


def ellipse(cx, cy, rx, ry, angle=0.0):
    c, s = math.cos(angle), math.sin(angle)
    k = min(rx, ry)

    def dist(x, y):
        dx, dy = x - cx, y - cy
        u, v = dx * c + dy * s, -dx * s + dy * c
        return (math.hypot(u / rx, v / ry) - 1.0) * k

    m = max(rx, ry)
    return Shape(dist, (cx - m, cy - m, cx + m, cy + m))


def capsule(x0, y0, x1, y1, r):
    vx, vy = x1 - x0, y1 - y0
    length2 = vx * vx + vy * vy or 1e-9

    def dist(x, y):
        t = max(0.0, min(1.0, ((x - x0) * vx + (y - y0) * vy) / length2))
        return math.hypot(x - (x0 + t * vx), y - (y0 + t * vy)) - r

    return Shape(dist, (min(x0, x1) - r, min(y0, y1) - r, max(x0, x1) + r, max(y0, y1) + r))


def arc(cx, cy, radius, start, end, width):
    """A stroke along a circle from angle start to end (radians, y down, clockwise)."""
    half = width / 2
    ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (start, end)]

    def dist(x, y):
        a = math.atan2(y - cy, x - cx)
        while a < start:
            a += 2 * math.pi
        if a <= end:
            return abs(math.hypot(x - cx, y - cy) - radius) - half
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - half

    r = radius + half
    return Shape(dist, (cx - r, cy - r, cx + r, cy + r))


def polygon(points, rounding=0.0):
    n = len(points)

    def dist(x, y):
        best = float('inf')
        inside = False
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[(i + 1) % n]
            ex, ey = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * ex + (y - ay) * ey) / (ex * ex + ey * ey)))
            best = min(best, math.hypot(x - ax - t * ex, y - ay - t * ey))
            if (ay > y) != (by > y) and x < ax + (y - ay) * ex / (by - ay):
                inside = not inside
        return (-best if inside else best) - rounding

    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return Shape(dist, (min(xs) - rounding, min(ys) - rounding, max(xs) + rounding, max(ys) + rounding))


def rounded_rect(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def dist(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r

    return Shape(dist, (x0, y0, x1, y1))


def clip(shape, keep):
    """The part of shape inside keep."""
    return Shape(lambda x, y: max(shape.dist(x, y), keep.dist(x, y)), shape.box)


def below(y0):
    return Shape(lambda x, y: y0 - y, (-1e9, y0, 1e9, 1e9))


def above(y0):
    return Shape(lambda x, y: y - y0, (-1e9, -1e9, 1e9, y0))


# --- canvas ----------------------------------------------------------------

class Canvas:
    def __init__(self, size, background):
        self.size = size
        r, g, b = background
        self.px = [[[r, g, b] for _ in range(size)] for _ in range(size)]

    def fill(self, shape, colour, opacity=1.0):
        r, g, b = colour
        x0, y0, x1, y1 = shape.box
        for y in range(max(0, int(y0) - 2), min(self.size, int(y1) + 3)):
            row = self.px[y]
            for x in range(max(0, int(x0) - 2), min(self.size, int(x1) + 3)):
                cover = 0.5 - shape.dist(x + 0.5, y + 0.5)
                if cover <= 0:
                    continue
                a = min(1.0, cover) * opacity
                p = row[x]
                p[0] += (r - p[0]) * a
                p[1] += (g - p[1]) * a
                p[2] += (b - p[2]) * a

    def save(self, path):
        write_png(path, self.size, self.size, [[(p[0], p[1], p[2], 255) for p in row] for row in self.px])


# --- faces -----------------------------------------------------------------
# Drawn on a 128 grid. A face kind draws its head and features; the mood
# picks the eyes and the mouth.

INK = rgb('#2b2b3a')
WHITE = rgb('#ffffff')
BLUSH = rgb('#ff8fa3')


def eyes(c, mood, lx, rx, y, r=5.0, colour=INK):
    if mood == 'happy':
        for x in (lx, rx):
            c.fill(arc(x, y + 3, r + 1, math.pi * 1.1, math.pi * 1.9, 3.2), colour)
    else:
        for x in (lx, rx):
            c.fill(circle(x, y, r), colour)
            c.fill(circle(x + r * 0.35, y - r * 0.4, r * 0.32), WHITE)


def mouth(c, mood, x, y, w=9.0, colour=INK):
    if mood == 'open':
        c.fill(clip(ellipse(x, y, w * 0.8, w * 0.9), below(y)), colour)
        c.fill(clip(ellipse(x, y + w * 0.55, w * 0.45, w * 0.3), below(y)), rgb('#ff6b81'))
    elif mood == 'o':
        c.fill(ellipse(x, y + 3, w * 0.4, w * 0.5), colour)
    else:
        c.fill(arc(x, y - w * 0.35, w * 0.75, math.pi * 0.15, math.pi * 0.85, 3.0), colour)


def cheeks(c, lx, rx, y, colour=BLUSH, rx_=7.0):
    for x in (lx, rx):
        c.fill(ellipse(x, y, rx_, rx_ * 0.6), colour, 0.55)


def cat(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(polygon([(64 + side * 18, 44), (64 + side * 44, 22), (64 + side * 42, 58)], 3), face)
        c.fill(polygon([(64 + side * 26, 44), (64 + side * 40, 31), (64 + side * 39, 50)], 1), accent)
    c.fill(ellipse(64, 72, 40, 35), face)
    eyes(c, mood, 48, 80, 68)
    c.fill(polygon([(60, 78), (68, 78), (64, 83)], 1), rgb('#ff7a93'))
    if mood == 'open':
        mouth(c, mood, 64, 87, 7)
    else:
        c.fill(arc(59, 82, 5, math.pi * 0.1, math.pi * 0.9, 2.6), INK)
        c.fill(arc(69, 82, 5, math.pi * 0.1, math.pi * 0.9, 2.6), INK)
    for side in (-1, 1):
        c.fill(capsule(64 + side * 26, 80, 64 + side * 46, 77, 1.1), INK, 0.7)
        c.fill(capsule(64 + side * 26, 85, 64 + side * 45, 88, 1.1), INK, 0.7)
    cheeks(c, 42, 86, 82)


def bear(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(circle(64 + side * 31, 38, 14), face)
        c.fill(circle(64 + side * 31, 38, 7.5), accent)
    c.fill(circle(64, 70, 38), face)
    c.fill(ellipse(64, 84, 17, 13), accent)
    eyes(c, mood, 49, 79, 64)
    c.fill(ellipse(64, 78, 6, 4.5), INK)
    mouth(c, mood, 64, 85, 7)
    cheeks(c, 40, 88, 78)


def bunny(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(ellipse(64 + side * 16, 30, 9.5, 25, side * 0.18), face)
        c.fill(ellipse(64 + side * 16, 32, 4.5, 17, side * 0.18), accent)
    c.fill(ellipse(64, 78, 36, 32), face)
    eyes(c, mood, 50, 78, 74, 4.6)
    c.fill(ellipse(64, 84, 4, 3), rgb('#ff7a93'))
    mouth(c, mood, 64, 90, 6.5)
    cheeks(c, 41, 87, 87, accent)


def frog(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(circle(64 + side * 22, 46, 15), face)
    c.fill(ellipse(64, 76, 44, 32), face)
    for side in (-1, 1):
        c.fill(circle(64 + side * 22, 46, 10), WHITE)
    if mood == 'happy':
        for side in (-1, 1):
            c.fill(arc(64 + side * 22, 49, 6, math.pi * 1.1, math.pi * 1.9, 3.2), INK)
    else:
        for side in (-1, 1):
            c.fill(circle(64 + side * 22 + 1, 47, 5), INK)
            c.fill(circle(64 + side * 22 + 3, 45, 1.7), WHITE)
    if mood == 'open':
        mouth(c, mood, 64, 82, 12)
    else:
        c.fill(arc(64, 62, 24, math.pi * 0.25, math.pi * 0.75, 3.2), INK)
    cheeks(c, 34, 94, 82, accent, 8)


def panda(c, face, accent, mood):
    dark = rgb('#33334a')
    for side in (-1, 1):
        c.fill(circle(64 + side * 31, 38, 14), dark)
    c.fill(circle(64, 70, 38), face)
    for side in (-1, 1):
        c.fill(ellipse(64 + side * 15, 67, 10, 13, side * -0.6), dark)
    if mood == 'happy':
        for side in (-1, 1):
            c.fill(arc(64 + side * 15, 70, 5, math.pi * 1.1, math.pi * 1.9, 2.8), WHITE)
    else:
        for side in (-1, 1):
            c.fill(circle(64 + side * 14, 66, 4.2), WHITE)
            c.fill(circle(64 + side * 14, 66, 2.2), dark)
    c.fill(ellipse(64, 80, 6, 4.2), dark)
    mouth(c, mood, 64, 87, 6.5, dark)
    cheeks(c, 40, 88, 82, accent)


def chick(c, face, accent, mood):
    for dx, angle in ((-6, -0.5), (0, 0.0), (6, 0.5)):
        c.fill(ellipse(64 + dx, 28, 4.5, 10, angle), face)
    c.fill(circle(64, 72, 40), face)
    eyes(c, mood, 49, 79, 66, 5.2)
    if mood == 'open':
        c.fill(polygon([(54, 77), (74, 77), (64, 84)], 2), accent)
        c.fill(polygon([(56, 86), (72, 86), (64, 93)], 2), accent)
    else:
        c.fill(polygon([(54, 77), (74, 77), (64, 90)], 2.5), accent)
    cheeks(c, 38, 90, 82)


def pig(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(polygon([(64 + side * 18, 38), (64 + side * 40, 26), (64 + side * 38, 52)], 4), accent)
    c.fill(circle(64, 72, 38), face)
    eyes(c, mood, 47, 81, 63, 4.6)
    c.fill(ellipse(64, 80, 15, 11), accent)
    for side in (-1, 1):
        c.fill(ellipse(64 + side * 5.5, 80, 2.6, 3.8), rgb('#b8546a'))
    mouth(c, mood, 64, 95, 6)
    cheeks(c, 38, 90, 78, rgb('#ff6f8d'))


def mouse(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(circle(64 + side * 32, 40, 21), face)
        c.fill(circle(64 + side * 32, 40, 13), accent)
    c.fill(ellipse(64, 76, 34, 31), face)
    eyes(c, mood, 51, 77, 72, 4.6)
    c.fill(circle(64, 83, 4.5), rgb('#ff7a93'))
    mouth(c, mood, 64, 90, 6)
    for side in (-1, 1):
        c.fill(capsule(64 + side * 14, 85, 64 + side * 34, 81, 1.0), INK, 0.6)
        c.fill(capsule(64 + side * 14, 89, 64 + side * 33, 92, 1.0), INK, 0.6)


def fox(c, face, accent, mood):
    for side in (-1, 1):
        c.fill(polygon([(64 + side * 14, 42), (64 + side * 42, 18), (64 + side * 40, 56)], 3), face)
        c.fill(polygon([(64 + side * 22, 42), (64 + side * 38, 28), (64 + side * 37, 50)], 1), INK)
    c.fill(polygon([(22, 54), (106, 54), (64, 104)], 12), face)
    for side in (-1, 1):
        c.fill(polygon([(64, 80), (64 + side * 33, 66), (64, 101)], 4), accent)
    eyes(c, mood, 48, 80, 66, 4.6)
    c.fill(ellipse(64, 92, 6, 4.5), INK)
    if mood == 'open':
        mouth(c, mood, 64, 98, 5)


def robot(c, face, accent, mood):
    c.fill(capsule(64, 18, 64, 34, 2.2), accent)
    c.fill(circle(64, 18, 6), rgb('#ff6b81'))
    for side in (-1, 1):
        c.fill(rounded_rect(64 + side * 46 - 5, 60, 64 + side * 46 + 5, 84, 3), accent)
    c.fill(rounded_rect(22, 34, 106, 106, 18), face)
    c.fill(rounded_rect(32, 48, 96, 94, 12), accent)
    if mood == 'happy':
        for x in (50, 78):
            c.fill(arc(x, 68, 6, math.pi * 1.1, math.pi * 1.9, 3.4), rgb('#7cf2d0'))
    else:
        for x in (50, 78):
            c.fill(circle(x, 65, 6.5), rgb('#7cf2d0'))
    if mood == 'open':
        c.fill(rounded_rect(54, 78, 74, 88, 4), rgb('#7cf2d0'))
    else:
        c.fill(arc(64, 74, 8, math.pi * 0.2, math.pi * 0.8, 3.2), rgb('#7cf2d0'))


# (kind, face colour, accent colour) for each animal's three versions; the
# order of the set mixes animals so that neighbours in the picker differ.
KINDS = {
    'cat': (cat, [('#ffb561', '#ffd9a8'), ('#8a8fa3', '#f3c3cf'), ('#f4efe8', '#ffc2cf')]),
    'bear': (bear, [('#b07a52', '#e8c39e'), ('#f0d2a8', '#fff2dc'), ('#7d6a64', '#c9b3a6')]),
    'bunny': (bunny, [('#ffffff', '#ffc2d4'), ('#e9d7c4', '#ffc7b3'), ('#c9c9d6', '#ffd0dc')]),
    'frog': (frog, [('#7ed47a', '#ff9aa8'), ('#4fc3a1', '#ffb3a1'), ('#b3d86a', '#ff9ab0')]),
    'panda': (panda, [('#ffffff', '#ff9aaf'), ('#fdf6ee', '#ffb0a0'), ('#f5f7fb', '#c6b8ff')]),
    'chick': (chick, [('#ffd84d', '#ff9433'), ('#ffe98a', '#ff8a3d'), ('#ffc940', '#ff7a2e')]),
    'pig': (pig, [('#ffc1cc', '#ff9fb2'), ('#ffd2c2', '#ffab99'), ('#f8b3c4', '#f28aa4')]),
    'mouse': (mouse, [('#b9bccb', '#ffc2d1'), ('#d8c7b8', '#ffb8c4'), ('#9aa0b5', '#ffcbd6')]),
    'fox': (fox, [('#ff8c42', '#ffffff'), ('#e9694a', '#fff3e6'), ('#f2b04a', '#fffaf0')]),
    'robot': (robot, [('#9fb3c8', '#2f3b52'), ('#ffb0a0', '#3a3350'), ('#a5d8c8', '#27404a')]),
}
ORDER = ['cat', 'bear', 'bunny', 'frog', 'panda', 'chick', 'pig', 'mouse', 'fox', 'robot']
MOODS = ['smile', 'happy', 'open']
BACKGROUNDS = [
    '#cfe8ff', '#d7f5e3', '#ffe3d3', '#efe0ff', '#fff3bf', '#ffd9e5', '#d3f0f5', '#fde2c8', '#e4e9f7', '#dff5c8',
    '#ffdede', '#d6e4ff', '#e8f8ee', '#f7e1f5', '#fff0d6', '#d9f1ff', '#ece6ff', '#ffe8cc', '#e1f7f2', '#ffeaf0',
    '#dce7f3', '#f3f9d2', '#ffe0d6', '#e0ecff', '#f0e6da', '#d8f3e8', '#ffe6f2', '#e6f0d8', '#f2e8ff', '#d9eef2',
]


def draw_avatar(n):
    version, index = divmod(n - 1, len(ORDER))
    draw, colourings = KINDS[ORDER[index]]
    face, accent = colourings[version]
    c = Canvas(128, rgb(BACKGROUNDS[n - 1]))
    draw(c, rgb(face), rgb(accent), MOODS[(index + version) % len(MOODS)])
    return c


# --- logo ------------------------------------------------------------------

def draw_logo(size=512):
    """A rounded square in the product's blue with a paper plane crossing two arcs."""
    s = size / 512
    top, bottom = rgb('#60a5fa'), rgb('#6366f1')
    pixels = [[[0.0, 0.0, 0.0, 0.0] for _ in range(size)] for _ in range(size)]
    tile = rounded_rect(16 * s, 16 * s, 496 * s, 496 * s, 112 * s)
    for y in range(size):
        for x in range(size):
            cover = 0.5 - tile.dist(x + 0.5, y + 0.5)
            if cover <= 0:
                continue
            t = (x + y) / (2 * size)
            p = pixels[y][x]
            for i in range(3):
                p[i] = top[i] + (bottom[i] - top[i]) * t
            p[3] = 255 * min(1.0, cover)

    def paint(shape, colour, opacity=1.0):
        x0, y0, x1, y1 = shape.box
        for y in range(max(0, int(y0) - 2), min(size, int(y1) + 3)):
            for x in range(max(0, int(x0) - 2), min(size, int(x1) + 3)):
                p = pixels[y][x]
                if p[3] == 0:
                    continue
                cover = 0.5 - shape.dist(x + 0.5, y + 0.5)
                if cover <= 0:
                    continue
                a = min(1.0, cover) * opacity
                for i in range(3):
                    p[i] += (colour[i] - p[i]) * a

    paint(arc(256 * s, 300 * s, 150 * s, math.pi * 0.62, math.pi * 1.05, 22 * s), WHITE, 0.45)
    paint(arc(256 * s, 300 * s, 100 * s, math.pi * 0.62, math.pi * 1.05, 18 * s), WHITE, 0.3)
    plane = [(120 * s, 250 * s), (400 * s, 130 * s), (300 * s, 390 * s), (250 * s, 300 * s)]
    paint(polygon(plane, 10 * s), WHITE)
    paint(polygon([(250 * s, 300 * s), (400 * s, 130 * s), (262 * s, 352 * s)], 2 * s), rgb('#c7d2fe'))
    write_png(os.path.join(ASSETS, 'icon.png'), size, size, pixels)


def main():
    out = os.path.join(ASSETS, 'avatars')
    os.makedirs(out, exist_ok=True)
    for n in range(1, 31):
        draw_avatar(n).save(os.path.join(out, f'avatar_{n}.png'))
    draw_logo()


if __name__ == '__main__':
    main()
