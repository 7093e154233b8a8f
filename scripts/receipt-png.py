#!/usr/bin/python3
"""Draws the receipts a network printer stand-in received as PNG pictures.

    scripts/receipt-png.py [-n N] [-o OUT.png] [--tail DOTS] [FILE]

FILE holds ESC/POS jobs one after the other (default build/device-run/printer.escpos); each
job starts with ESC @. The picture is receipt N (1 = the first, -1 = the last, the default),
written to OUT.png (default receipt.png); --tail draws only its last DOTS dots of paper, for
receipts too long to draw whole. It reads what the device sends: ESC @, raster
images (GS v 0), dot and line feeds (ESC J, ESC d), the cut (GS V) and the drawer pulse (ESC p).
"""
import argparse
import sys

from PIL import Image

LINE_DOTS = 30  # one line of ESC d, at the printers' default line spacing
CUT_MARGIN = 16


class Receipt:
    def __init__(self):
        self.bands = []  # (y, width in bytes, rows, bits)
        self.height = 0
        self.width = 0

    def feed(self, dots):
        self.height += dots

    def raster(self, width_bytes, rows, bits):
        self.bands.append((self.height, width_bytes, rows, bits))
        self.height += rows
        self.width = max(self.width, width_bytes * 8)

    def picture(self, paper_dots, tail=None):
        width = max(self.width, paper_dots)
        top = max(0, self.height - tail) if tail else 0
        img = Image.new("1", (width, self.height - top + CUT_MARGIN), 1)
        px = img.load()
        for y0, wb, rows, bits in self.bands:
            if y0 + rows <= top:
                continue
            for r in range(max(0, top - y0), rows):
                row = bits[r * wb:(r + 1) * wb]
                for i, byte in enumerate(row):
                    if not byte:
                        continue
                    for b in range(8):
                        if byte & (0x80 >> b):
                            px[i * 8 + b, y0 + r - top] = 0
        return img


def parse(data):
    """The receipts in data, or raises ValueError at the first command it does not know."""
    receipts = []
    cur = None
    i = 0

    def need(n):
        if i + n > len(data):
            raise ValueError(f"the command at byte {i} is cut short")

    while i < len(data):
        b = data[i]
        if b == 0x1B:
            need(2)
            c = data[i + 1]
            if c == 0x40:  # ESC @: a new job
                cur = Receipt()
                receipts.append(cur)
                i += 2
                continue
            if cur is None:
                cur = Receipt()
                receipts.append(cur)
            if c == 0x4A:  # ESC J n: feed n dots
                need(3)
                cur.feed(data[i + 2])
                i += 3
            elif c == 0x64:  # ESC d n: feed n lines
                need(3)
                cur.feed(data[i + 2] * LINE_DOTS)
                i += 3
            elif c == 0x70:  # ESC p m t1 t2: drawer pulse
                need(5)
                i += 5
            else:
                raise ValueError(f"unknown command ESC 0x{c:02X} at byte {i}")
        elif b == 0x1D:
            need(2)
            c = data[i + 1]
            if cur is None:
                cur = Receipt()
                receipts.append(cur)
            if c == 0x76:  # GS v 0 m xL xH yL yH d...: raster image
                need(8)
                wb = data[i + 4] | data[i + 5] << 8
                rows = data[i + 6] | data[i + 7] << 8
                need(8 + wb * rows)
                cur.raster(wb, rows, data[i + 8:i + 8 + wb * rows])
                i += 8 + wb * rows
            elif c == 0x56:  # GS V m [n]: cut
                need(3)
                n = 4 if data[i + 2] in (0x41, 0x42) else 3
                need(n)
                i += n
            else:
                raise ValueError(f"unknown command GS 0x{c:02X} at byte {i}")
        else:
            raise ValueError(f"unexpected byte 0x{b:02X} at byte {i}")
    return receipts


def main():
    ap = argparse.ArgumentParser(description="ESC/POS receipts as PNG pictures")
    ap.add_argument("file", nargs="?", default="build/device-run/printer.escpos")
    ap.add_argument("-n", type=int, default=-1, help="the receipt: 1 = the first, -1 = the last")
    ap.add_argument("-o", default="receipt.png", help="the PNG file to write")
    ap.add_argument("--width", type=int, default=576, help="paper width in dots")
    ap.add_argument("--tail", type=int, default=None, help="draw only the last DOTS dots")
    a = ap.parse_args()
    try:
        with open(a.file, "rb") as f:
            data = f.read()
        receipts = parse(data)
    except (OSError, ValueError) as e:
        print(f"receipt-png: {a.file}: {e}", file=sys.stderr)
        if isinstance(e, FileNotFoundError) or "cut short" in str(e):
            print("receipt-png: the printer may still be receiving it; try again", file=sys.stderr)
        return 1
    if not receipts:
        print(f"receipt-png: {a.file} holds no receipt", file=sys.stderr)
        return 1
    if a.n == 0 or abs(a.n) > len(receipts):
        print(f"receipt-png: {a.file} holds {len(receipts)} receipts, not {a.n}", file=sys.stderr)
        return 1
    k = a.n - 1 if a.n > 0 else len(receipts) + a.n
    r = receipts[k]
    r.picture(a.width, a.tail).save(a.o)
    print(f"{a.o}: receipt {k + 1} of {len(receipts)}, {r.height} dots long")
    return 0


if __name__ == "__main__":
    sys.exit(main())
