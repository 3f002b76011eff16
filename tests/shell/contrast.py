#!/usr/bin/python3
"""Contrast of text and control edges, read from the pixels of a screenshot.

    contrast.py SHOT.png ITEMS.json [SCALE]

ITEMS.json is a list of {"kind": "text"|"edge", "name", "rects": [[x, y, w, h], ...],
"large": bool} in page pixels (SCALE screen pixels each). For text, the
background is the commonest colour in its boxes and the text colour the
colour furthest from it that enough pixels reach; text needs 4.5:1, large
text 3:1. For an edge (a field, a select, a check box) the boundary is the
border or the fill, whichever stands out more from just outside it; it needs
3:1. Prints one line per item and exits 1 when any falls short.
"""
import json
import sys
from collections import Counter

from PIL import Image


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def commonest(pixels):
    """The mean of the commonest colour class (channels in steps of 8)."""
    if not pixels:
        return None
    classes = Counter((r >> 3, g >> 3, b >> 3) for r, g, b in pixels)
    top = classes.most_common(1)[0][0]
    members = [p for p in pixels if (p[0] >> 3, p[1] >> 3, p[2] >> 3) == top]
    return tuple(round(sum(c) / len(members)) for c in zip(*members))


def region(img, x, y, w, h):
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(img.width, x + w), min(img.height, y + h)
    if x1 <= x0 or y1 <= y0:
        return []
    return list(img.crop((x0, y0, x1, y1)).getdata())


def text_contrast(img, rects):
    pixels = []
    for x, y, w, h in rects:
        pixels += region(img, x, y, w, h)
    if len(pixels) < 20:
        return None
    bg = commonest(pixels)
    # Glyph edges blend into the background; the strokes' own colour is what
    # the furthest few pixels reach, not a stray one.
    ranked = sorted(pixels, key=lambda p: ratio(p, bg), reverse=True)
    fg = ranked[min(len(ranked) - 1, max(2, len(ranked) // 100))]
    return ratio(fg, bg), fg, bg


def edge_contrast(img, rect):
    x, y, w, h = rect
    if w < 6 or h < 6:
        return None
    # Just outside: a band two pixels off the box (past a focus ring's blur).
    outside = []
    for d in (3, 4):
        outside += region(img, x + w // 4, y - d, w // 2, 1) + region(img, x + w // 4, y + h - 1 + d, w // 2, 1)
        outside += region(img, x - d, y + h // 4, 1, h // 2) + region(img, x + w - 1 + d, y + h // 4, 1, h // 2)
    # The border: the outermost two rows and columns, away from the corners.
    border = []
    for d in (0, 1):
        border += region(img, x + w // 4, y + d, w // 2, 1) + region(img, x + w // 4, y + h - 1 - d, w // 2, 1)
        border += region(img, x + d, y + h // 4, 1, h // 2) + region(img, x + w - 1 - d, y + h // 4, 1, h // 2)
    fill = region(img, x + 3, y + 3, w - 6, h - 6)
    out = commonest(outside)
    if out is None:
        return None
    best = (0, None, out)
    for part in (border, fill):
        if part:
            # The border's colour: the part of it that stands out most.
            ranked = sorted(part, key=lambda p: ratio(p, out), reverse=True)
            colour = commonest(ranked[:max(1, len(ranked) // 3)]) if part is border else commonest(part)
            r = ratio(colour, out)
            if r > best[0]:
                best = (r, colour, out)
    return best


def hexa(rgb):
    return '#%02x%02x%02x' % tuple(rgb[:3])


def main():
    shot, items_path = sys.argv[1], sys.argv[2]
    scale = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    img = Image.open(shot).convert('RGB')
    with open(items_path, encoding='utf-8') as f:
        items = json.load(f)
    short = 0
    for item in items:
        rects = [[round(v * scale) for v in r] for r in item['rects']]
        if item['kind'] == 'edge':
            found, need = edge_contrast(img, rects[0]), 3.0
        else:
            found, need = text_contrast(img, rects), 3.0 if item.get('large') else 4.5
        if found is None:
            continue
        value, fg, bg = found
        ok = value >= need
        short += not ok
        print('%s %5.2f:1 (needs %.1f) %s on %s  %s %s' % (
            'ok  ' if ok else 'LOW ', value, need, hexa(fg) if fg else '-', hexa(bg), item['kind'], item['name']))
    return 1 if short else 0


if __name__ == '__main__':
    sys.exit(main())
