#!/usr/bin/python3
"""Draws the tray icons into assets/tray: a smart card with a gold chip and a fingerprint,
blue (normal), red (inactive), blue with a yellow warning triangle (warnings); 16 and 32 px."""
import sys
from pathlib import Path
from PIL import Image, ImageDraw

SCALE = 8  # drawn large, then reduced with a box filter

BLUE = (33, 99, 196, 255)
RED = (200, 40, 40, 255)
GOLD = (222, 176, 52, 255)
GOLD_LINE = (150, 110, 20, 255)
PRINT = (255, 255, 255, 235)
YELLOW = (250, 204, 21, 255)
DARK = (40, 32, 0, 255)


def draw(size, body, warning):
    s = size * SCALE
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    u = s / 32.0
    # the card
    d.rounded_rectangle([1 * u, 6 * u, 31 * u, 26 * u], radius=3 * u, fill=body)
    # the chip
    d.rounded_rectangle([5 * u, 11 * u, 13 * u, 18 * u], radius=1.2 * u, fill=GOLD, outline=GOLD_LINE, width=max(1, int(0.6 * u)))
    d.line([5 * u, 14.5 * u, 13 * u, 14.5 * u], fill=GOLD_LINE, width=max(1, int(0.6 * u)))
    d.line([9 * u, 11 * u, 9 * u, 18 * u], fill=GOLD_LINE, width=max(1, int(0.6 * u)))
    # the fingerprint: arcs around a point on the right half
    cx, cy = 23 * u, 16 * u
    for r in (1.5, 3.2, 4.9):
        d.arc([cx - r * u, cy - r * u, cx + r * u, cy + r * u], start=200, end=520, fill=PRINT, width=max(1, int(1.0 * u)))
    if warning:
        d.polygon([(0.5 * u, 31.5 * u), (9 * u, 15 * u), (17.5 * u, 31.5 * u)], fill=YELLOW, outline=DARK)
        d.rectangle([8.2 * u, 20 * u, 9.8 * u, 27 * u], fill=DARK)
        d.rectangle([8.2 * u, 28.5 * u, 9.8 * u, 30 * u], fill=DARK)
    return img.resize((size, size), Image.BOX)


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for name, body, warning in (("normal", BLUE, False), ("inactive", RED, False), ("warning", BLUE, True)):
        for size in (16, 32):
            draw(size, body, warning).save(out / f"{name}-{size}.png", optimize=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/tray")
