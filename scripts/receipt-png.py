#!/usr/bin/python3
"""Draws the receipts a network printer stand-in received as PNG pictures.

    scripts/receipt-png.py [-n N] [-o OUT.png] [--tail DOTS] [--port P] [--build DIR] [FILE]

FILE holds ESC/POS jobs one after the other; by default it is the stand-in's file of the
make run device on port P (PORT, else 8787) of the build tree DIR (the clone's build folder):
DIR/device-run/printer.escpos, or DIR/device-P-run/printer.escpos for another port. Each job
starts with ESC @. The picture is receipt N (1 = the first, -1 = the last, the default),
written to OUT.png (default DIR/receipt.png, or DIR/receipt-P.png). It reads what the device
sends: ESC @, raster images (GS v 0), dot and line feeds (ESC J, ESC d), the cut (GS V), the
drawer pulse (ESC p) and NUL, which printers ignore between commands. --tail draws only the last DOTS dots of paper, for
receipts too long to draw whole.
"""
import argparse
import os
import re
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
        if b == 0x00:  # NUL: ignored between commands
            i += 1
        elif b == 0x1B:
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


STAND_IN = "127.0.0.1:9100"


def settings(path):
    """The dotted keys and plain values of a settings file, read line by line."""
    out, path_at = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^( *)([A-Za-z0-9_-]+):(.*)$", line.rstrip("\r\n"))
            if not m:
                continue
            depth = len(m.group(1)) // 2
            path_at[depth] = m.group(2)
            key = ".".join(path_at[d] for d in range(depth + 1))
            value = re.sub(r"\s+#.*$", "", m.group(3)).strip().strip("'\"")
            out[key] = value
    return out


def printer_problem(config):
    """Why the device's receipts do not reach the stand-in, or None."""
    try:
        s = settings(config)
    except OSError:
        return None
    if s.get("pos.printer.printing-enabled") != "true":
        return f"printing is off (pos.printer.printing-enabled in {config}); the panel's POS servis tab switches it on"
    want = {"pos.printer.type": "EscPosPrinter", "pos.printer.escpos.connection": "network",
            "pos.printer.escpos.address": STAND_IN}
    if any(s.get(k) != v for k, v in want.items()):
        return (f"the printer set is {s.get('pos.printer.type') or 'none'} "
                f"at {s.get('pos.printer.escpos.address') or 'no address'} ({config})")
    return None


def give_back(path):
    """Run through sudo, the picture is the calling user's."""
    uid, gid = os.environ.get("SUDO_UID", ""), os.environ.get("SUDO_GID", "")
    if os.geteuid() == 0 and uid.isdigit() and gid.isdigit() and uid != "0":
        os.chown(path, int(uid), int(gid))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description="ESC/POS receipts as PNG pictures")
    ap.add_argument("file", nargs="?", help="the ESC/POS jobs (default: the demo device's printer stand-in)")
    ap.add_argument("-n", type=int, default=-1, help="the receipt: 1 = the first, -1 = the last")
    ap.add_argument("-o", help="the PNG file to write (default: under the build folder)")
    ap.add_argument("--port", default=os.environ.get("PORT", "8787"), help="the demo device's port (PORT, else 8787)")
    ap.add_argument("--build", default=os.path.join(root, "build"), help="the build folder of make run")
    ap.add_argument("--width", type=int, default=576, help="paper width in dots")
    ap.add_argument("--tail", type=int, default=None, help="draw only the last DOTS dots")
    a = ap.parse_args()
    if not re.fullmatch(r"[0-9]{1,5}", a.port):
        print(f"receipt-png: {a.port} is not a port", file=sys.stderr)
        return 2
    base = os.path.join(a.build, "device" if a.port == "8787" else f"device-{a.port}")
    suffix = "" if a.port == "8787" else f"-{a.port}"
    out = a.o or os.path.join(a.build, f"receipt{suffix}.png")
    start = "make run" if a.port == "8787" else f"PORT={a.port} make run"
    problem = None
    if a.file:
        path = a.file
    else:
        path = os.path.join(base + "-run", "printer.escpos")
        if not os.path.isdir(base):
            print(f"receipt-png: no demo device has run on port {a.port} (no folder {base}); start one with {start}",
                  file=sys.stderr)
            return 1
        problem = printer_problem(os.path.join(base, "config", "config.yaml"))
    try:
        with open(path, "rb") as f:
            data = f.read()
        receipts = parse(data)
    except FileNotFoundError:
        receipts = []
    except (OSError, ValueError) as e:
        print(f"receipt-png: {path}: {e}", file=sys.stderr)
        if "cut short" in str(e):
            print("receipt-png: the printer may still be receiving it; try again", file=sys.stderr)
        return 1
    if problem:
        print(f"receipt-png: the device on port {a.port} sends no receipts to the stand-in: {problem}", file=sys.stderr)
    if not receipts:
        if not problem:
            print(f"receipt-png: nothing was printed yet ({path} holds no receipt); an invoice sent to /pos/v3/invoices "
                  "or the panel's test receipt prints one", file=sys.stderr)
        return 1
    if a.n == 0 or abs(a.n) > len(receipts):
        held = f"{len(receipts)} receipt" + ("" if len(receipts) == 1 else "s")
        print(f"receipt-png: {path} holds {held}, not {a.n}", file=sys.stderr)
        return 1
    k = a.n - 1 if a.n > 0 else len(receipts) + a.n
    if os.path.dirname(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
    r = receipts[k]
    r.picture(a.width, a.tail).save(out)
    give_back(out)
    print(f"{out}: receipt {k + 1} of {len(receipts)}, {r.height} dots long")
    return 0


if __name__ == "__main__":
    sys.exit(main())
