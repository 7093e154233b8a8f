#!/usr/bin/python3
"""TaxCore secure element simulator, the card behind pcscd's virtual reader (vpcd).

The simulator is the vpcd client: connecting to the reader's port inserts the card,
closing the connection removes it. Every message both ways is a 2-byte big-endian length
and the payload; a 1-byte payload from vpcd is a control byte (00 off, 01 on, 02 reset,
04 ATR), anything longer an APDU answered with exactly one framed response.

  se_sim.py --port 35963 --control SOCK --state card.json --cert card.der --card-key card.key
            --taxcore-pub taxcore.pub --proof-key proof.key [--pin 1234] [--atr 3B80800101]
            [--ca-key devca.key] [--journal FILE] [--limit UNITS] [--insert]

Control: JSON lines on the Unix socket SOCK, one answer line per request, either
{"cmd": "set", "knobs": {...}} or the short form `set {"chain": 16}`; commands insert,
remove, set, journal [{"since": N}], clear, state, quit. Answers are {"ok": true, ...} or
{"ok": false, "error": "..."}.

The persistent state (certificate, key, PIN, tries, Sum, Limit, counters, audit) lives in
the --state file and survives power cycles, removal and restarts; the command line seeds
it only when the file does not exist yet. Selection, PIN verification and pending GET
RESPONSE data are cleared by 00/01/02 and by SELECT. Knobs live as long as the process;
null unsets one. INS values are two hex digits ("13"); "names commands" means true (all),
one INS or a list of them.

  chain: k          replies longer than k bytes go out k at a time with 61 xx (0: data only
                    through GET RESPONSE, in chunks of its Le)
  6c: INS...        a 5-byte command whose Le differs from a reply of up to 255 bytes gets
                    6C xx (any other form of a named command gets 6C as well)
  loop6c: INS...    named commands always answer 6C xx
  loop61: true      replies never end: 61 01, and every GET RESPONSE 00 61 01
  sw: {INS: SW}     that command answers only this status word, changing nothing
  amount_len, version_len, key_len, sign_len: n
                    the reply cut or zero-padded to n bytes; sign_len >= 833 lays out 512
                    bytes of internal data and signs bytes 0-576
  cert: VARIANT | {"file": PATH} | {"der": HEX}
                    exported certificate; variants (same key, signed by --ca-key or the card
                    key): production, no-tin, critical, no-url, expired, future, comma-o,
                    two-ou, no-st, uid-dotdot
  sum, limit, tries: n; blocked: bool
                    persistent; blocked sets tries to 0 (false: back to 5)
  foreign: true     SELECT answers 6A 82
  atr: HEX          answered to 04
  delay_ms: n | {INS: n}
                    wait before answering
  hold: INS...      named commands are taken (and journalled) at once but answered only once
                    the knob is unset: the card holds them for as long as a test needs
  drop_on: INS...   close the connection instead of answering (vpcd hands the caller a
                    0-byte reply, then pcscd sees the card removed)
  identity_switch: true | SERIAL | {"cert": PATH, "key": PATH}
                    at the next 02 the card becomes another one (true: serial ZX98WV76)
  bounce_ms: n      the next insert connects, closes after n ms and connects n ms later
  clock: ms | "now" sign response time (default: the request's), audit request time
  pin_reply: "cx"   a wrong PIN answers 63 Cx (x tries left) instead of 63 02
  se_reply: HEX     data answered to SeCommand

Journal entries: {"seq", "t" (ms), "kind": "apdu" (name, apdu, reply, sw), "ctrl" (byte;
04 polls only counted), "event", "se_command" (data) or "violation" (what, apdu)}.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

AID = bytes.fromhex("A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65")
SELECT_HEADER = bytes.fromhex("00A4040010") + AID
DEFAULT_ATR = "3B80800101"
API_VERSION = (3, 1, 2)
MAX_TRIES = 5
MAX_TAX_ITEMS = 32
DEFAULT_LIMIT = 10_000_000_000_000  # 1,000,000,000.0000 in units of 1/10000
BE56_MAX = (1 << 56) - 1
SWITCHED_SERIAL = "ZX98WV76"

OID_TAXCORE_PREFIX = "1.3.6.1.4.1.49952."

# INS -> (name, APDU shape): "short" header + 1-byte Le, "ext" header + 00 + 2-byte Le,
# "data" header + Lc + data (Lc 00 HH LL from 256 bytes on).
COMMANDS = {
    0x04: ("ExportCertificate", "short"),
    0x07: ("ExportPublicKey", "ext"),
    0x09: ("GetApiVersion", "short"),
    0x0A: ("GetAuditVersion", "short"),
    0x11: ("PinVerify", "data"),
    0x12: ("ExportAuditData", "ext"),
    0x13: ("SignInvoice", "data"),
    0x14: ("GetAmountStatus", "short"),
    0x20: ("EndAudit", "data"),
    0x21: ("StartAudit", "ext"),
    0x40: ("SeCommand", "data"),
}
NOT_SENT_BY_DEVICE = {0x0A, 0x12}

CERT_VARIANTS = ("production", "no-tin", "critical", "no-url", "expired", "future",
                 "comma-o", "two-ou", "no-st", "uid-dotdot")

KNOBS = ("chain", "6c", "loop61", "loop6c", "sw", "amount_len", "version_len", "key_len",
         "sign_len", "cert", "sum", "limit", "tries", "blocked", "foreign", "atr", "delay_ms",
         "drop_on", "identity_switch", "bounce_ms", "clock", "pin_reply", "se_reply", "hold")
PERSISTENT_KNOBS = ("sum", "limit", "tries", "blocked")


class Refusal(Exception):
    """A status word answered instead of data."""

    def __init__(self, sw, violation=None):
        super().__init__(f"{sw:04X}")
        self.sw = sw
        self.violation = violation


def be56(n):
    return (n & BE56_MAX).to_bytes(7, "big")


def fit(data, n):
    """The reply cut or zero-padded to n bytes."""
    if n is None:
        return data
    return data[:n] + bytes(max(0, n - len(data)))


def ins_set(value):
    """A knob that names commands: true (all), an INS in hex, or a list of them."""
    if value is True:
        return True
    if isinstance(value, str):
        value = [value]
    return {int(v, 16) for v in value}


def load_key(data):
    return serialization.load_pem_private_key(data, password=None)


def cert_serial(der):
    cert = x509.load_der_x509_certificate(der)
    values = cert.subject.get_attributes_for_oid(x509.NameOID.SERIAL_NUMBER)
    return values[0].value if values else ""


def utf8_der(text):
    raw = text.encode()
    assert len(raw) < 128
    return bytes([0x0C, len(raw)]) + raw


def rebuild_certificate(der, signer, variant=None, serial=None):
    """A copy of the certificate with one thing changed, signed by signer."""
    cert = x509.load_der_x509_certificate(der)
    N = x509.NameOID
    rdns = []
    for rdn in cert.subject.rdns:
        attrs = []
        for a in rdn:
            if variant == "no-st" and a.oid == N.STATE_OR_PROVINCE_NAME:
                continue
            if a.oid == N.SERIAL_NUMBER and (serial is not None or variant == "uid-dotdot"):
                a = x509.NameAttribute(N.SERIAL_NUMBER, serial if serial is not None else "../x")
            elif variant == "comma-o" and a.oid == N.ORGANIZATION_NAME:
                a = x509.NameAttribute(N.ORGANIZATION_NAME, "Firma, d.o.o.")
            attrs.append(a)
        if attrs:
            rdns.append(x509.RelativeDistinguishedName(attrs))
        if variant == "two-ou" and any(a.oid == N.ORGANIZATIONAL_UNIT_NAME for a in rdn):
            rdns.append(x509.RelativeDistinguishedName(
                [x509.NameAttribute(N.ORGANIZATIONAL_UNIT_NAME, "Radnja 2")]))

    start, end = cert.not_valid_before, cert.not_valid_after
    now = datetime.datetime.utcnow().replace(microsecond=0)
    if variant == "expired":
        start, end = now - datetime.timedelta(days=400), now - datetime.timedelta(days=1)
    elif variant == "future":
        start, end = now + datetime.timedelta(days=30), now + datetime.timedelta(days=400)

    b = (x509.CertificateBuilder().subject_name(x509.Name(rdns)).issuer_name(cert.issuer)
         .public_key(cert.public_key()).serial_number(cert.serial_number)
         .not_valid_before(start).not_valid_after(end))
    for ext in cert.extensions:
        oid, value, critical = ext.oid.dotted_string, ext.value, ext.critical
        if oid.startswith(OID_TAXCORE_PREFIX):
            kind = oid.rsplit(".", 1)[1]
            if variant == "no-tin" and kind == "6":
                continue
            if variant == "production":
                oid = OID_TAXCORE_PREFIX + "3.8." + kind
            if variant == "critical" and kind == "5":
                critical = True
            raw = value.value
            if variant == "no-url" and kind == "5":
                raw = utf8_der("no address here")
            value = x509.UnrecognizedExtension(x509.ObjectIdentifier(oid), raw)
        b = b.add_extension(value, critical)
    return b.sign(signer, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


class State:
    """The card's persistent state, written whole (atomically) after every change."""

    def __init__(self, path, seed):
        self.path = path
        if os.path.exists(path):
            with open(path) as f:
                self.data = json.load(f)
        else:
            self.data = seed
            self.save()

    def __getitem__(self, k):
        return self.data[k]

    def __setitem__(self, k, v):
        self.data[k] = v

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.data, f, indent=2)
            f.write("\n")
        os.replace(tmp, self.path)


class Card:
    """The applet: decodes every APDU itself and answers it from its state."""

    def __init__(self, state, taxcore_pub, proof_key, atr, ca_key, journal_file):
        self.lock = threading.RLock()
        self.state = state
        self.taxcore_pub = taxcore_pub
        self.proof_key = proof_key
        self.default_atr = bytes.fromhex(atr)
        self.ca_key = ca_key
        self.journal_file = journal_file
        self.knobs = {}
        self.journal = []
        self.seq = 0
        self.polls = 0
        self.identity = None  # (DER, key) after an identity switch
        self.cert_override = None
        self.power_reset()

    # --- state helpers -------------------------------------------------------------

    def power_reset(self):
        self.selected = False
        self.pin_verified = False
        self.pending = None

    def key(self):
        if self.identity:
            return self.identity[1]
        return load_key(self.state["key"].encode())

    def base_der(self):
        if self.identity:
            return self.identity[0]
        return base64.b64decode(self.state["certificate"])

    def exported_der(self):
        return self.cert_override or self.base_der()

    def uid(self):
        return cert_serial(self.exported_der())

    def signer(self):
        return self.ca_key or self.key()

    def now_ms(self):
        clock = self.knobs.get("clock")
        if isinstance(clock, int) and not isinstance(clock, bool):
            return clock
        return time.time_ns() // 1_000_000

    def record(self, entry):
        self.seq += 1
        entry = {"seq": self.seq, "t": time.time_ns() // 1_000_000, **entry}
        self.journal.append(entry)
        if self.journal_file:
            with open(self.journal_file, "a") as f:
                f.write(json.dumps(entry) + "\n")
        return entry

    def violation(self, what, apdu):
        self.record({"kind": "violation", "what": what, "apdu": apdu.hex().upper()})

    def event(self, what):
        with self.lock:
            self.record({"kind": "event", "what": what})

    # --- knobs ---------------------------------------------------------------------

    def knob_names(self, knob, ins):
        """Whether a knob that names commands covers this INS."""
        value = self.knobs.get(knob)
        if value is None or value is False:
            return False
        selection = ins_set(value)
        return selection is True or ins in selection

    def set_knobs(self, knobs):
        with self.lock:
            for name in knobs:
                if name not in KNOBS:
                    raise ValueError(f"unknown knob {name!r}")
            for name, value in knobs.items():
                if name in PERSISTENT_KNOBS:
                    self.set_persistent(name, value)
                elif name == "cert":
                    self.cert_override = self.certificate_for(value)
                    if value is None:
                        self.knobs.pop(name, None)
                    else:
                        self.knobs[name] = value
                elif value is None:
                    self.knobs.pop(name, None)
                else:
                    if name in ("6c", "loop6c", "drop_on", "hold"):
                        ins_set(value)
                    elif name == "sw":
                        {int(k, 16): int(v, 16) for k, v in value.items()}
                    elif name == "atr":
                        bytes.fromhex(value)
                    elif name == "pin_reply" and value not in ("02", "cx"):
                        raise ValueError("pin_reply is \"02\" or \"cx\"")
                    elif name == "se_reply":
                        bytes.fromhex(value)
                    self.knobs[name] = value
            return dict(self.knobs)

    def set_persistent(self, name, value):
        if name == "blocked":
            self.state["tries"] = 0 if value else MAX_TRIES
        elif name in ("sum", "limit"):
            if not 0 <= int(value) <= BE56_MAX:
                raise ValueError(f"{name} out of range")
            self.state[name] = int(value)
        else:
            self.state["tries"] = int(value)
        self.state.save()

    def certificate_for(self, value):
        if value is None:
            return None
        if isinstance(value, dict) and "file" in value:
            with open(value["file"], "rb") as f:
                raw = f.read()
            if raw.startswith(b"-----"):
                raw = x509.load_pem_x509_certificate(raw).public_bytes(serialization.Encoding.DER)
            return raw
        if isinstance(value, dict) and "der" in value:
            return bytes.fromhex(value["der"])
        if value not in CERT_VARIANTS:
            raise ValueError(f"unknown certificate variant {value!r}")
        return rebuild_certificate(self.base_der(), self.signer(), variant=value)

    def switch_identity(self, value):
        if isinstance(value, dict):
            with open(value["cert"], "rb") as f:
                der = f.read()
            with open(value["key"], "rb") as f:
                key = load_key(f.read())
            self.identity = (der, key)
        else:
            serial = value if isinstance(value, str) else SWITCHED_SERIAL
            der = rebuild_certificate(self.base_der(), self.signer(), serial=serial)
            self.identity = (der, self.key())
        self.cert_override = None
        self.knobs.pop("cert", None)

    # --- vpcd messages -------------------------------------------------------------

    def control(self, byte):
        """A control byte; returns the payload to send back, or None."""
        with self.lock:
            if byte == 0x04:
                self.polls += 1
                atr = self.knobs.get("atr")
                return bytes.fromhex(atr) if atr is not None else self.default_atr
            self.power_reset()
            note = None
            if byte == 0x02 and self.knobs.get("identity_switch"):
                self.switch_identity(self.knobs.pop("identity_switch"))
                note = "identity switched to " + self.uid()
            entry = {"kind": "ctrl", "byte": f"{byte:02X}"}
            if note:
                entry["note"] = note
            self.record(entry)
            return None

    def delay_for(self, apdu):
        d = self.knobs.get("delay_ms")
        if isinstance(d, dict):
            d = d.get(f"{apdu[1]:02X}", 0) if len(apdu) > 1 else 0
        return (d or 0) / 1000.0

    def apdu(self, apdu):
        """One APDU; returns the whole response, status word included, or None to drop
        the connection unanswered (vpcd then hands the caller a 0-byte reply)."""
        with self.lock:
            name = self.name_of(apdu)
            if len(apdu) >= 2 and self.knob_names("drop_on", apdu[1]):
                self.record({"kind": "apdu", "name": name, "apdu": apdu.hex().upper(),
                             "reply": "", "sw": "", "note": "dropped"})
                return None
            else:
                try:
                    reply = self.dispatch(apdu)
                except Refusal as r:
                    self.pending = None
                    if r.violation:
                        self.violation(r.violation, apdu)
                    reply = struct.pack(">H", r.sw)
            self.record({"kind": "apdu", "name": name, "apdu": apdu.hex().upper(),
                         "reply": reply.hex().upper(),
                         "sw": reply[-2:].hex().upper() if len(reply) >= 2 else ""})
            return reply

    def name_of(self, apdu):
        if len(apdu) < 4:
            return "Malformed"
        if apdu[0] == 0x00 and apdu[1] == 0xA4:
            return "SelectSeApplet"
        if apdu[0] == 0x00 and apdu[1] == 0xC0:
            return "GetResponse"
        if apdu[0] == 0x88 and apdu[1] in COMMANDS:
            return COMMANDS[apdu[1]][0]
        return "Unknown"

    def dispatch(self, apdu):
        if len(apdu) < 4:
            raise Refusal(0x6700, "APDU shorter than its header")
        cla, ins, p1, p2 = apdu[:4]
        self.check_pin_elsewhere(apdu)
        sw = self.knobs.get("sw", {})
        forced = {int(k, 16): int(v, 16) for k, v in sw.items()}
        if ins in forced and cla in (0x00, 0x88):
            raise Refusal(forced[ins])

        if ins == 0xC0:
            if cla != 0x00:
                self.pending = None
                raise Refusal(0x6E00, "GET RESPONSE with CLA %02X" % cla)
            return self.get_response(apdu)
        self.pending = None
        if cla == 0x00 and ins == 0xA4:
            return self.select(apdu)
        if cla == 0x00:
            raise Refusal(0x6D00)
        if cla != 0x88:
            raise Refusal(0x6E00)
        if not self.selected:
            raise Refusal(0x6985, "88 command without a successful SELECT since power-on")
        if ins not in COMMANDS:
            raise Refusal(0x6D00)
        if (p1, p2) != (0x04, 0x00):
            raise Refusal(0x6A86, "P1 P2 %02X %02X" % (p1, p2))
        name, shape = COMMANDS[ins]
        le, data = self.parse(apdu, shape)
        if ins in NOT_SENT_BY_DEVICE:
            raise Refusal(0x6D00, name + " is never sent by the device")
        handler = getattr(self, "cmd_" + name)
        return self.answer(apdu, ins, le, handler(data))

    def parse(self, apdu, shape):
        """(Le, data) of an 88 command in its one expected form."""
        body = apdu[4:]
        if shape == "short":
            if len(body) != 1:
                raise Refusal(0x6700, "expected header + Le, got %d bytes" % len(apdu))
            return body[0] or 256, b""
        if shape == "ext":
            if len(body) != 3 or body[0] != 0:
                raise Refusal(0x6700, "expected header + 00 + 2-byte Le, got %d bytes" % len(apdu))
            return (body[1] << 8 | body[2]) or 65536, b""
        if not body:
            raise Refusal(0x6700, "data command without Lc")
        if body[0] != 0:
            if len(body) - 1 != body[0]:
                raise Refusal(0x6700, "Lc %d but %d data bytes" % (body[0], len(body) - 1))
            return None, body[1:]
        if len(body) == 1:
            return None, b""  # Lc 00: no data
        if len(body) < 3:
            raise Refusal(0x6700, "truncated extended Lc")
        lc = body[1] << 8 | body[2]
        if len(body) - 3 != lc:
            raise Refusal(0x6700, "Lc %d but %d data bytes" % (lc, len(body) - 3))
        if lc < 256:
            self.violation("3-byte Lc for %d data bytes" % lc, apdu)
        return None, body[3:]

    def check_pin_elsewhere(self, apdu):
        if apdu[:2] == b"\x88\x11":
            return
        pin = bytes(int(c) for c in self.state["pin"])
        # A PIN with a 0 digit would match zero padding and counters.
        if len(pin) >= 4 and 0 not in pin and pin in apdu:
            self.violation("PIN digits outside PinVerify", apdu)

    # --- chaining and wrong-length answers -----------------------------------------

    def answer(self, apdu, ins, le, data, sw=0x9000):
        if data and self.knob_names("loop6c", ins):
            raise Refusal(0x6C00 | (len(data) if len(data) <= 255 else 0))
        if (data and len(data) <= 255 and le != len(data) and
                self.knob_names("6c", ins)):
            raise Refusal(0x6C00 | len(data))
        if self.knobs.get("loop61") and data:
            self.pending = {"loop": True}
            return b"\x61\x01"
        chain = self.knobs.get("chain")
        if chain is not None and len(data) > chain:
            self.pending = {"data": data[chain:], "sw": sw, "chunk": chain}
            return data[:chain] + bytes([0x61, self.available()])
        return data + struct.pack(">H", sw)

    def available(self):
        n = len(self.pending["data"])
        return n if n < 256 else 0

    def get_response(self, apdu):
        if len(apdu) != 5 or apdu[2:4] != b"\x00\x00":
            self.pending = None
            raise Refusal(0x6700, "GET RESPONSE not 00 C0 00 00 Le")
        if self.pending is None:
            raise Refusal(0x6985, "GET RESPONSE without pending data")
        if self.pending.get("loop"):
            return b"\x00\x61\x01"
        le = apdu[4] or 256
        chunk = self.pending["chunk"] or le
        part = self.pending["data"][:min(le, chunk)]
        self.pending["data"] = self.pending["data"][len(part):]
        if self.pending["data"]:
            return part + bytes([0x61, self.available()])
        sw = self.pending["sw"]
        self.pending = None
        return part + struct.pack(">H", sw)

    # --- commands ------------------------------------------------------------------

    def select(self, apdu):
        self.power_reset()
        if apdu[2:4] != b"\x04\x00":
            raise Refusal(0x6A86)
        if self.knobs.get("foreign"):
            raise Refusal(0x6A82)
        if apdu != SELECT_HEADER:
            if apdu[:5] == SELECT_HEADER[:5] and apdu[5:21] == AID and len(apdu) == 22:
                self.violation("SELECT with a trailing Le", apdu)
            else:
                raise Refusal(0x6A82)
        self.selected = True
        return b"\x90\x00"

    def cmd_ExportCertificate(self, data):
        return self.exported_der()

    def cmd_ExportPublicKey(self, data):
        nums = self.taxcore_pub.public_numbers()
        reply = nums.n.to_bytes(256, "big") + nums.e.to_bytes(3, "big")
        return fit(reply, self.knobs.get("key_len"))

    def cmd_GetApiVersion(self, data):
        reply = struct.pack(">iii", *API_VERSION)
        return fit(reply, self.knobs.get("version_len"))

    def cmd_GetAmountStatus(self, data):
        reply = be56(self.state["sum"]) + be56(self.state["limit"])
        return fit(reply, self.knobs.get("amount_len"))

    def cmd_PinVerify(self, data):
        self.pin_verified = False
        if self.state["tries"] <= 0:
            raise Refusal(0x6983)
        if any(b > 9 for b in data):
            self.violation("PIN not sent as digit values", b"\x88\x11\x04\x00" + bytes([len(data)]) + data)
        pin = bytes(int(c) for c in self.state["pin"])
        if len(data) != len(pin):
            raise Refusal(0x6303)
        if not hmac.compare_digest(data, pin):
            self.state["tries"] -= 1
            self.state.save()
            left = self.state["tries"]
            if left == 0:
                raise Refusal(0x6310)
            raise Refusal(0x63C0 | min(left, 15) if self.knobs.get("pin_reply") == "cx" else 0x6302)
        self.state["tries"] = MAX_TRIES
        self.state.save()
        self.pin_verified = True
        return b""

    def cmd_SignInvoice(self, req):
        if not self.pin_verified:
            raise Refusal(0x6301, "SignInvoice without PinVerify in this selection")
        if len(req) < 58 or (len(req) - 58) % 8:
            raise Refusal(0x6700, "sign request of %d bytes is not 58 + 8N" % len(req))
        n = (len(req) - 58) // 8
        if n & 0xFF != req[57]:
            raise Refusal(0x6700, "sign request count byte %d for %d items" % (req[57], n))
        if n > MAX_TAX_ITEMS:
            raise Refusal(0x6304)
        inv_type, tx_type = req[48], req[49]
        if inv_type > 4 or tx_type > 1:
            raise Refusal(0x6F00)
        tax = sum(int.from_bytes(req[59 + 8 * i:66 + 8 * i], "big") for i in range(n))
        new_sum = self.state["sum"] + tax
        counters = list(self.state["type_counters"])
        slot = inv_type * 2 + tx_type
        if new_sum > BE56_MAX or counters[slot] >= 0x7FFFFFFF or self.state["total_counter"] >= 0x7FFFFFFF:
            raise Refusal(0x63FF)
        if new_sum >= self.state["limit"]:
            raise Refusal(0x6305)
        counters[slot] += 1
        self.state["type_counters"] = counters
        self.state["total_counter"] += 1
        self.state["sum"] = new_sum
        self.state.save()

        clock = self.knobs.get("clock")
        signed_at = req[:8] if clock is None else struct.pack(">q", self.now_ms())
        counts = struct.pack(">ii", counters[slot], self.state["total_counter"])
        total = req[50:57]
        plain = b"KVI1" + counts + be56(new_sum) + total
        internal = self.taxcore_pub.encrypt(plain, padding.PKCS1v15())
        length = self.knobs.get("sign_len")
        if length is not None and length >= 833:
            internal += self.taxcore_pub.encrypt(plain, padding.PKCS1v15())
        body = signed_at + req[8:57] + counts + internal
        reply = body + self.key().sign(body, padding.PKCS1v15(), hashes.SHA256())
        return fit(reply, length)

    def cmd_StartAudit(self, data):
        audit_id = secrets.token_bytes(16)
        uid = self.uid().encode()[:8].ljust(8, b"\0")
        body = (b"KVA1" + audit_id + uid + struct.pack(">i", self.state["total_counter"]) +
                be56(self.state["sum"]) + be56(self.state["limit"]) + struct.pack(">q", self.now_ms()))
        self.state["audit"] = {"id": audit_id.hex(), "counter": self.state["total_counter"],
                               "sum": self.state["sum"]}
        self.state.save()
        return body + self.key().sign(body, padding.PKCS1v15(), hashes.SHA256())

    def cmd_EndAudit(self, proof):
        audit = self.state["audit"]
        if audit is None:
            raise Refusal(0x6306)
        uid = self.uid().encode()[:8].ljust(8, b"\0")
        mac = hmac.new(self.proof_key, proof[:32], hashlib.sha256).digest()
        if (len(proof) != 64 or proof[:4] != b"KVP1" or not hmac.compare_digest(mac, proof[32:]) or
                proof[4:20] != bytes.fromhex(audit["id"]) or proof[20:28] != uid):
            raise Refusal(0x6A80)
        self.state["sum"] = max(0, self.state["sum"] - audit["sum"])
        self.state["audit"] = None
        self.state.save()
        return b""

    def cmd_SeCommand(self, data):
        self.record({"kind": "se_command", "data": data.hex().upper()})
        return bytes.fromhex(self.knobs.get("se_reply", ""))

    # --- reports -------------------------------------------------------------------

    def snapshot(self):
        with self.lock:
            s = self.state.data
            return {
                "selected": self.selected, "pin_verified": self.pin_verified,
                "pending": self.pending is not None, "polls": self.polls,
                "uid": self.uid(),
                "card": {k: s[k] for k in ("pin", "tries", "sum", "limit", "total_counter",
                                           "type_counters", "audit")},
                "knobs": dict(self.knobs),
                "violations": [e for e in self.journal if e["kind"] == "violation"],
            }


class Link:
    """The vpcd connection: connecting inserts the card, closing removes it."""

    def __init__(self, card, host, port):
        self.card, self.host, self.port = card, host, port
        self.mu = threading.Lock()
        self.sock = None
        self.thread = None

    @property
    def inserted(self):
        return self.sock is not None

    def insert(self):
        with self.mu:
            if self.sock is not None:
                return
            deadline = time.monotonic() + 10
            while True:
                try:
                    s = socket.create_connection((self.host, self.port), timeout=2)
                    break
                except OSError as e:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"vpcd at {self.host}:{self.port}: {e}")
                    time.sleep(0.1)
            s.settimeout(None)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock = s
            self.card.event("insert")
            self.thread = threading.Thread(target=self.serve, args=(s,), daemon=True)
            self.thread.start()

    def remove(self):
        with self.mu:
            s, t = self.sock, self.thread
            self.sock = self.thread = None
        if s is None:
            return
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if t is not threading.current_thread():
            t.join()
        s.close()
        self.card.event("remove")

    def serve(self, s):
        try:
            while True:
                head = self.read(s, 2)
                if head is None:
                    break
                payload = self.read(s, struct.unpack(">H", head)[0])
                if payload is None:
                    break
                if len(payload) == 1:
                    out = self.card.control(payload[0])
                    if out is None:
                        continue
                else:
                    delay = self.card.delay_for(payload)
                    out = self.card.apdu(payload)
                    if delay:
                        time.sleep(delay)
                    while out is not None and self.card.knob_names("hold", payload[1]):
                        time.sleep(0.005)
                    if out is None:
                        break
                s.sendall(struct.pack(">H", len(out)) + out)
        except OSError:
            pass
        with self.mu:
            gone = self.sock is s
            if gone:
                self.sock = self.thread = None
        if gone:
            s.close()
            self.card.event("vpcd closed the connection")

    @staticmethod
    def read(s, n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf


class Control:
    """JSON lines on a Unix socket."""

    def __init__(self, path, card, link, done):
        self.card, self.link, self.done = card, link, done
        if os.path.exists(path):
            os.unlink(path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            self.lines(conn)
        except OSError:  # the caller went away
            pass

    def lines(self, conn):
        with conn, conn.makefile("rwb") as f:
            for line in f:
                if not line.strip():
                    continue
                try:
                    answer = self.handle(self.parse(line.decode()))
                except Exception as e:  # every failure goes back to the caller
                    answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                f.write((json.dumps(answer) + "\n").encode())
                f.flush()
                if answer.get("quit"):
                    self.done.set()
                    return

    @staticmethod
    def parse(line):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
        word, _, rest = line.partition(" ")
        req = {"cmd": word}
        if rest.strip():
            arg = json.loads(rest)
            if word == "set":
                req["knobs"] = arg
            else:
                req.update(arg)
        return req

    def handle(self, req):
        cmd = req.get("cmd")
        if cmd == "insert":
            bounce = self.card.knobs.pop("bounce_ms", None)
            self.link.insert()
            if bounce:
                time.sleep(bounce / 1000)
                self.link.remove()
                time.sleep(bounce / 1000)
                self.link.insert()
            return {"ok": True}
        if cmd == "remove":
            self.link.remove()
            return {"ok": True}
        if cmd == "set":
            return {"ok": True, "knobs": self.card.set_knobs(req.get("knobs", {}))}
        if cmd == "journal":
            since = req.get("since", 0)
            with self.card.lock:
                return {"ok": True, "journal": [e for e in self.card.journal if e["seq"] > since]}
        if cmd == "clear":
            with self.card.lock:
                self.card.journal.clear()
            return {"ok": True}
        if cmd == "state":
            snap = self.card.snapshot()
            snap["inserted"] = self.link.inserted
            return {"ok": True, "state": snap}
        if cmd == "quit":
            return {"ok": True, "quit": True}
        raise ValueError(f"unknown command {cmd!r}")


def seed_state(args):
    missing = [n for n in ("cert", "card_key") if getattr(args, n) is None]
    if missing:
        sys.exit("se_sim: a new state file needs --cert and --card-key")
    with open(args.cert, "rb") as f:
        der = f.read()
    if der.startswith(b"-----"):
        der = x509.load_pem_x509_certificate(der).public_bytes(serialization.Encoding.DER)
    with open(args.card_key, "rb") as f:
        key = load_key(f.read())
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    if not args.pin.isdigit() or not 1 <= len(args.pin) <= 10:
        sys.exit("se_sim: --pin must be 1 to 10 digits")
    return {"certificate": base64.b64encode(der).decode(), "key": pem, "pin": args.pin,
            "tries": MAX_TRIES, "sum": 0, "limit": args.limit, "total_counter": 0,
            "type_counters": [0] * 10, "audit": None}


def main():
    p = argparse.ArgumentParser(description="TaxCore card simulator for pcscd's vpcd reader")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=35963)
    p.add_argument("--control", required=True, help="Unix socket for the control lines")
    p.add_argument("--state", required=True, help="persistent card state (JSON)")
    p.add_argument("--cert", help="card certificate, DER or PEM (seeds a new state)")
    p.add_argument("--card-key", help="card private key, PEM (seeds a new state)")
    p.add_argument("--pin", default="1234", help="card PIN (seeds a new state)")
    p.add_argument("--limit", type=int, default=DEFAULT_LIMIT, help="Limit in 1/10000 (seeds a new state)")
    p.add_argument("--taxcore-pub", required=True, help="TaxCore public key, PEM")
    p.add_argument("--proof-key", required=True, help="32-byte key of the proofs of audit")
    p.add_argument("--ca-key", help="signs certificate variants (default: the card key)")
    p.add_argument("--atr", default=DEFAULT_ATR)
    p.add_argument("--journal", help="also append every journal entry to this file")
    p.add_argument("--insert", action="store_true", help="insert the card at start")
    args = p.parse_args()

    state = State(args.state, seed_state(args) if not os.path.exists(args.state) else None)
    with open(args.taxcore_pub, "rb") as f:
        taxcore_pub = serialization.load_pem_public_key(f.read())
    if taxcore_pub.key_size != 2048:
        sys.exit("se_sim: the TaxCore key must be RSA 2048")
    with open(args.proof_key, "rb") as f:
        proof_key = f.read()
    ca_key = None
    if args.ca_key:
        with open(args.ca_key, "rb") as f:
            ca_key = load_key(f.read())

    card = Card(state, taxcore_pub, proof_key, args.atr, ca_key, args.journal)
    link = Link(card, args.host, args.port)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    control = Control(args.control, card, link, done)
    if args.insert:
        link.insert()
    print("se_sim: ready", flush=True)
    while not done.wait(0.5):
        pass
    link.remove()
    control.server.close()
    try:
        os.unlink(args.control)
    except OSError:
        pass


if __name__ == "__main__":
    main()
