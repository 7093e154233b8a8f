#!/usr/bin/python3
"""The card simulator through the real stack: pyscard -> pcscd -> vpcd -> se_sim.py.

Needs pcscd with tests/rig/reader.conf.d in a private namespace (KVIRN_RIG=1): run it
under tests/rig/run, or by hand under tests/sim/dev-shell.sh. Skipped otherwise.
"""

import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from smartcard import scard
from smartcard.CardConnection import CardConnection
from smartcard.System import readers

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "tests", "sim", "se_sim.py")
RESET = os.path.join(ROOT, "tests", "sim", "pcsc_reset.py")
PKI_SH = os.path.join(ROOT, "tests", "rig", "pki.sh")
READER, PORT = "Virtual PCD 00 00", 35963
PIN = "1234"
DEADLINE = 15  # seconds; a safety net, not a measurement

AID = "A000000748464A492D546178436F7265"
SELECT = "00A4040010" + AID
PIN_OK = "8811040004" + "01020304"
CERT, API, AMOUNT, PUBKEY, START = "8804040000", "8809040000", "8814040000", "88070400000000", "88210400000000"

PKI = None
TMP = None


def setUpModule():
    global PKI, TMP
    if os.environ.get("KVIRN_RIG") != "1":
        raise unittest.SkipTest("no test rig: KVIRN_RIG is not set (tests/rig/run or tests/sim/dev-shell.sh)")
    if not os.path.exists("/run/pcscd/pcscd.comm"):
        if os.environ.get("KVIRN_RIG_REQUIRED") == "1":
            raise RuntimeError("the rig's pcscd is not running")
        raise unittest.SkipTest("no test rig: pcscd is not running")
    TMP = tempfile.TemporaryDirectory(prefix="se_sim_test.")
    PKI = os.path.join(TMP.name, "pki")
    subprocess.run(["sh", PKI_SH, PKI], check=True)


def tearDownModule():
    if TMP:
        TMP.cleanup()


def pki(name):
    with open(os.path.join(PKI, name), "rb") as f:
        return f.read()


def h(s):
    return bytes.fromhex(s.replace(" ", ""))


def until(what, cond):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def reader_state():
    """(state flags, ATR) of the reader as pcscd reports it."""
    hr, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    try:
        hr, states = scard.SCardGetStatusChange(ctx, 0, [(READER, scard.SCARD_STATE_UNAWARE)])
        assert hr == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(hr)
        return states[0][1], bytes(states[0][2])
    finally:
        scard.SCardReleaseContext(ctx)


def present():
    return reader_state()[0] & scard.SCARD_STATE_PRESENT


def absent():
    return reader_state()[0] & scard.SCARD_STATE_EMPTY


def sign_request(items, when=1_700_000_000_123, tin="123456789", buyer="", inv=0, tx=0, total=1_234_500):
    """Sign request bytes, laid out here from the field table."""
    req = struct.pack(">q", when) + tin.encode().rjust(20, b"\0") + buyer.encode().rjust(20, b"\0")
    req += bytes([inv, tx]) + total.to_bytes(8, "big")[1:] + bytes([len(items) & 0xFF])
    for cat, amount in items:
        req += bytes([cat]) + amount.to_bytes(8, "big")[1:]
    return req


def data_apdu(ins, data):
    lc = bytes([len(data)]) if len(data) < 256 else b"\0" + struct.pack(">H", len(data))
    return bytes([0x88, ins, 0x04, 0x00]) + lc + data


def proof(audit_id, uid=b"AB12CD34", counter=0, key=None):
    body = b"KVP1" + audit_id + uid + struct.pack(">i", counter)
    return body + hmac.new(key or pki("proof.key"), body, hashlib.sha256).digest()


class Sim:
    """One simulator process and its control socket."""

    def __init__(self, folder, state=None):
        self.folder = folder
        self.sock = os.path.join(folder, "sim.sock")
        self.state_file = state or os.path.join(folder, "card.json")
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self.log = open(os.path.join(folder, "sim.log"), "ab")
        self.proc = subprocess.Popen(
            [sys.executable, SIM, "--port", str(PORT), "--control", self.sock, "--state", self.state_file,
             "--cert", os.path.join(PKI, "card.der"), "--card-key", os.path.join(PKI, "card.key"),
             "--taxcore-pub", os.path.join(PKI, "taxcore.pub"), "--proof-key", os.path.join(PKI, "proof.key"),
             "--ca-key", os.path.join(PKI, "devca.key"), "--pin", PIN],
            stdout=self.log, stderr=self.log)
        until("the control socket", lambda: os.path.exists(self.sock) or self.proc.poll() is not None)
        assert self.proc.poll() is None, "se_sim.py exited, see " + self.log.name

    def call(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.sock)
            s.sendall(line.encode() + b"\n")
            answer = json.loads(s.makefile("rb").readline())
        assert answer["ok"], answer
        return answer

    def set(self, **knobs):
        return self.call("set " + json.dumps(knobs))

    def state(self):
        return self.call("state")["state"]

    def journal(self, since=0):
        return self.call(json.dumps({"cmd": "journal", "since": since}))["journal"]

    def last_seq(self):
        j = self.journal()
        return j[-1]["seq"] if j else 0

    def quit(self):
        if self.proc.poll() is None:
            self.call("quit")
            self.proc.wait(DEADLINE)
        self.log.close()


class Conn:
    """A pyscard connection to the reader; tx answers raw bytes, status word included."""

    def __init__(self):
        until("card presence", present)
        reader = [r for r in readers() if str(r) == READER][0]
        self.c = reader.createConnection()
        self.c.connect(CardConnection.T1_protocol)

    def tx(self, apdu):
        if isinstance(apdu, str):
            apdu = h(apdu)
        hr, resp = scard.SCardTransmit(self.c.component.hcard, scard.SCARD_PCI_T1, list(apdu))
        if hr != scard.SCARD_S_SUCCESS:
            raise OSError(scard.SCardGetErrorMessage(hr))
        return bytes(resp)

    def close(self):
        try:
            self.c.disconnect()
        except Exception:  # already gone with the card
            pass


class SimTest(unittest.TestCase):
    """A fresh card (new state file) inserted and connected for every test."""

    def setUp(self):
        until("an empty reader", absent)  # a card of the test before may still be reported
        self.tmp = tempfile.mkdtemp(dir=TMP.name)
        self.sim = Sim(self.tmp)
        self.sim.call("insert")
        self.conn = Conn()

    def tearDown(self):
        self.conn.close()
        self.sim.quit()
        until("removal", absent)  # else the next card could meet the old one's state

    def tx(self, apdu):
        return self.conn.tx(apdu)

    def sw(self, apdu):
        return self.tx(apdu)[-2:].hex().upper()

    def violations(self, since=0):
        return [e["what"] for e in self.sim.journal(since) if e["kind"] == "violation"]

    def program_exchange(self, apdu):
        """Follows 61 and 6C the way the device does; (data, status words seen)."""
        apdu = h(apdu) if isinstance(apdu, str) else apdu
        reply = self.tx(apdu)
        sws = [reply[-2:].hex().upper()]
        if reply[-2] == 0x6C and len(apdu) == 5:
            reply = self.tx(apdu[:4] + reply[-1:])
            sws.append(reply[-2:].hex().upper())
        data = b""
        while reply[-2] == 0x61 and len(sws) < 40:
            data += reply[:-2]
            reply = self.tx(bytes([apdu[0] & 0x03, 0xC0, 0, 0, reply[-1]]))
            sws.append(reply[-2:].hex().upper())
        return data + reply[:-2], sws


class StatusWords(SimTest):
    # (name, knobs, [(APDU, status word)], a violation expected)
    ROWS = [
        ("select", {}, [(SELECT, "9000")], False),
        ("select of another applet", {}, [("00A4040010" + "A0" * 16, "6A82")], False),
        ("foreign card", {"foreign": True}, [(SELECT, "6A82")], False),
        ("88 command before SELECT", {}, [("00A4040010" + "A0" * 16, "6A82"), (AMOUNT, "6985")], True),
        ("PIN right", {}, [(SELECT, "9000"), (PIN_OK, "9000")], False),
        ("PIN wrong", {}, [(SELECT, "9000"), ("8811040004 01020305", "6302")], False),
        ("PIN wrong, tries in SW2", {"pin_reply": "cx"}, [(SELECT, "9000"), ("8811040004 09090909", "63C4")], False),
        ("PIN of wrong size", {}, [(SELECT, "9000"), ("8811040003 010203", "6303")], False),
        ("PIN, last try used", {"tries": 1}, [(SELECT, "9000"), ("8811040004 09090909", "6310"),
                                             (PIN_OK, "6983")], False),
        ("PIN blocked", {"blocked": True}, [(SELECT, "9000"), (PIN_OK, "6983")], False),
        ("PIN forced refusal", {"sw": {"11": "6310"}}, [(SELECT, "9000"), (PIN_OK, "6310")], False),
        ("sign without PIN", {}, [(SELECT, "9000"), (data_apdu(0x13, sign_request([(1, 100)])).hex(), "6301")], True),
        ("PIN is lost by SELECT", {}, [(SELECT, "9000"), (PIN_OK, "9000"), (SELECT, "9000"),
                                       (data_apdu(0x13, sign_request([])).hex(), "6301")], True),
        ("sign request not 58 + 8N", {}, [(SELECT, "9000"), (PIN_OK, "9000"),
                                          (data_apdu(0x13, sign_request([(1, 5)]) + b"\0").hex(), "6700")], True),
        ("sign, too many tax items", {}, [(SELECT, "9000"), (PIN_OK, "9000"),
                                          (data_apdu(0x13, sign_request([(1, 1)] * 33)).hex(), "6304")], False),
        ("sign reaching the limit", {"sum": 9_999, "limit": 10_000},
         [(SELECT, "9000"), (PIN_OK, "9000"), (data_apdu(0x13, sign_request([(1, 1)])).hex(), "6305")], False),
        ("Lc not matching the data", {}, [(SELECT, "9000"), ("8811040005 01020304", "6700")], True),
        ("forced status word", {"sw": {"14": "6307"}}, [(SELECT, "9000"), (AMOUNT, "6307")], False),
        ("EndAudit without audit", {}, [(SELECT, "9000"), (data_apdu(0x20, b"KVP1" + bytes(60)).hex(), "6306")], False),
        ("SeCommand without data", {}, [(SELECT, "9000"), ("8840040000", "9000")], False),
        ("PIN digits in another command", {}, [(SELECT, "9000"), ("8840040004 01020304", "9000")], True),
        ("unknown INS", {}, [(SELECT, "9000"), ("8899040000", "6D00")], False),
        ("unknown CLA", {}, [(SELECT, "9000"), ("8014040000", "6E00")], False),
        ("GET RESPONSE with CLA 88", {"chain": 10}, [(SELECT, "9000"), (API, "6102"), ("88C0000002", "6E00")], True),
    ]

    def test_table(self):
        for name, knobs, steps, violation in self.ROWS:
            with self.subTest(name):
                self.sim.set(**{"tries": 5, "sum": 0, "limit": 10 ** 13, **knobs})
                since = self.sim.last_seq()
                for apdu, want in steps:
                    self.assertEqual(self.sw(apdu), want, apdu)
                self.assertEqual(bool(self.violations(since)), violation, self.violations(since))
                self.sim.set(**{k: None for k in knobs if k not in ("tries", "blocked", "sum", "limit")})
        card = self.sim.state()["card"]
        self.assertEqual(card["total_counter"], 0)  # no refused sign moved a counter
        self.assertEqual(card["sum"], 0)

    def test_wrong_pin_costs_a_try_and_a_right_one_restores_them(self):
        self.tx(SELECT)
        self.assertEqual(self.sw("8811040004 05050505"), "6302")
        self.assertEqual(self.sim.state()["card"]["tries"], 4)
        self.assertEqual(self.sw(PIN_OK), "9000")
        self.assertEqual(self.sim.state()["card"]["tries"], 5)


class Replies(SimTest):
    def test_certificate_and_short_replies(self):
        der = pki("card.der")
        self.tx(SELECT)
        self.assertEqual(self.tx(CERT), der + h("9000"))
        pub = serialization.load_pem_public_key(pki("taxcore.pub")).public_numbers()
        self.assertEqual(self.tx(PUBKEY), pub.n.to_bytes(256, "big") + pub.e.to_bytes(3, "big") + h("9000"))
        self.assertEqual(struct.unpack(">iii", self.tx(API)[:-2]), (3, 1, 2))
        self.sim.set(sum=10000, limit=10000000)
        self.assertEqual(self.tx(AMOUNT), h("00000000002710 00000000989680 9000"))
        self.sim.set(amount_len=13, version_len=11, key_len=258)
        self.assertEqual([len(self.tx(a)) - 2 for a in (AMOUNT, API, PUBKEY)], [13, 11, 258])

    def test_chaining_and_wrong_length(self):
        der = pki("card.der")
        self.tx(SELECT)
        self.sim.set(chain=200)
        data, sws = self.program_exchange(CERT)
        self.assertEqual(data, der)
        self.assertEqual(len(sws), -(-len(der) // 200))
        self.assertEqual(sws[-1], "9000")
        self.assertEqual(sws[0], "61" + ("%02X" % (len(der) - 200) if len(der) - 200 < 256 else "00"))
        self.sim.set(chain=0)  # data only through GET RESPONSE
        self.assertEqual(self.program_exchange(API), (struct.pack(">iii", 3, 1, 2), ["610C", "9000"]))
        self.sim.set(chain=None, **{"6c": "09"})
        self.assertEqual(self.program_exchange(API), (struct.pack(">iii", 3, 1, 2), ["6C0C", "9000"]))
        self.assertEqual(self.sw(START)[:2], "90", "6C is only for the named commands")
        self.sim.set(**{"6c": None, "loop6c": "14"})
        for _ in range(3):
            self.assertEqual(self.sw("881404000E"), "6C0E")
        self.sim.set(loop6c=None, loop61=True)
        self.assertEqual(self.sw(AMOUNT), "6101")
        for _ in range(3):
            self.assertEqual(self.tx("00C0000001"), h("00 6101"))
        self.assertEqual(self.violations(), [])
        self.sim.set(loop61=None, drop_on="14")
        self.assertEqual(self.tx(AMOUNT), b"")  # the card vanishes: a 0-byte reply
        until("removal", absent)
        self.assertFalse(self.sim.state()["inserted"])


    def test_held_commands_wait_for_the_knob(self):
        self.tx(SELECT)
        self.sim.set(hold="14")
        since = self.sim.last_seq()
        answer = []
        t = threading.Thread(target=lambda: answer.append(self.tx(AMOUNT)))
        t.start()
        until("the command journalled", lambda: any(e.get("name") == "GetAmountStatus"
                                                    for e in self.sim.journal(since)))
        self.assertEqual(answer, [], "held")
        self.sim.set(hold=None)
        t.join(DEADLINE)
        self.assertEqual(answer[0][-2:], h("9000"))


class Signing(SimTest):
    def verify(self, reply, req, counters, total_sum, d=256):
        card_pub = x509.load_der_x509_certificate(pki("card.der")).public_key()
        taxcore = serialization.load_pem_private_key(pki("taxcore.key"), None)
        self.assertEqual(reply[:57], req[:57])
        self.assertEqual(struct.unpack(">ii", reply[57:65]), counters)
        plain = taxcore.decrypt(reply[65:321], padding.PKCS1v15())
        self.assertEqual(plain, b"KVI1" + struct.pack(">ii", *counters) + total_sum.to_bytes(7, "big") + req[50:57])
        card_pub.verify(reply[65 + d:321 + d], reply[:65 + d], padding.PKCS1v15(), hashes.SHA256())

    def test_sign_response(self):
        self.tx(SELECT)
        self.tx(PIN_OK)
        first = sign_request([(1, 200_000), (4, 35_000)])
        reply = self.tx(data_apdu(0x13, first))
        self.assertEqual((len(reply), reply[-2:]), (579, h("9000")))
        self.verify(reply[:-2], first, (1, 1), 235_000)
        # a refund counts apart; 25 items need the 3-byte Lc
        refund = sign_request([(2, 10)] * 25, tx=1, buyer="10:123456789", when=1_700_000_999_000)
        apdu = data_apdu(0x13, refund)
        self.assertEqual(apdu[4:7], b"\x00\x01\x02")  # 258 bytes
        reply = self.tx(apdu)
        self.verify(reply[:-2], refund, (1, 2), 235_250)
        self.sim.set(sign_len=900, clock=86_400_000)
        third = sign_request([(1, 1)])
        reply = self.tx(data_apdu(0x13, third))[:-2]
        self.assertEqual((len(reply), reply[:8]), (900, struct.pack(">q", 86_400_000)))
        self.verify(reply, struct.pack(">q", 86_400_000) + third[8:], (2, 3), 235_251, d=512)
        self.sim.set(sign_len=576)
        self.assertEqual(len(self.tx(data_apdu(0x13, third))), 578)
        card = self.sim.state()["card"]
        self.assertEqual((card["total_counter"], card["sum"]), (4, 235_252))
        self.assertEqual(card["type_counters"], [3, 1, 0, 0, 0, 0, 0, 0, 0, 0])
        self.assertEqual(self.violations(), [])


class Audit(SimTest):
    def start(self):
        reply = self.tx(START)
        self.assertEqual((len(reply), reply[-2:]), (312, h("9000")))
        return reply[:-2]

    def test_audit_cycle(self):
        self.tx(SELECT)
        self.tx(PIN_OK)
        self.tx(data_apdu(0x13, sign_request([(1, 70_000)])))
        req = self.start()
        card_pub = x509.load_der_x509_certificate(pki("card.der")).public_key()
        card_pub.verify(req[54:], req[:54], padding.PKCS1v15(), hashes.SHA256())
        self.assertEqual(req[:4], b"KVA1")
        self.assertEqual(req[20:28], b"AB12CD34")
        self.assertEqual(struct.unpack(">i", req[28:32])[0], 1)
        self.assertEqual((int.from_bytes(req[32:39], "big"), int.from_bytes(req[39:46], "big")), (70_000, 10 ** 13))
        self.assertLess(abs(struct.unpack(">q", req[46:54])[0] - time.time() * 1000), 60_000)
        audit_id = req[4:20]

        self.tx(data_apdu(0x13, sign_request([(1, 5_000)])))  # after the start: stays in Sum
        self.assertEqual(self.sw(data_apdu(0x20, proof(audit_id, key=bytes(32)))), "6A80")
        self.assertEqual(self.sw(data_apdu(0x20, proof(audit_id, uid=b"XX000000"))), "6A80")
        self.assertEqual(self.sw(data_apdu(0x20, proof(audit_id, counter=1))), "9000")
        self.assertEqual(self.tx(AMOUNT)[:7], (5_000).to_bytes(7, "big"))
        self.assertEqual(self.sw(data_apdu(0x20, proof(audit_id, counter=1))), "6306")

        stale = self.start()[4:20]
        fresh = self.start()[4:20]
        self.assertEqual(self.sw(data_apdu(0x20, proof(stale))), "6A80")
        self.assertEqual(self.sw(data_apdu(0x20, proof(fresh))), "9000")
        self.assertEqual(self.sim.state()["card"]["audit"], None)


class Lifecycle(SimTest):
    def test_insertion_and_removal_seen_by_pcscd(self):
        self.assertEqual(reader_state()[1], h("3B80800101"))
        self.conn.close()
        self.sim.call("remove")
        until("removal", absent)
        self.sim.set(atr="3B00")
        self.sim.call("insert")
        until("the other ATR", lambda: present() and reader_state()[1] == h("3B00"))
        reader = [r for r in readers() if str(r) == READER][0]
        with self.assertRaises(Exception):  # no T=1 offered
            reader.createConnection().connect(CardConnection.T1_protocol)
        self.sim.call("remove")
        self.sim.set(atr=None)
        until("removal", absent)
        self.sim.call("insert")
        self.conn = Conn()
        kinds = [e.get("what") or e.get("byte") for e in self.sim.journal() if e["kind"] in ("event", "ctrl")]
        self.assertEqual(kinds.count("insert"), 3)
        self.assertEqual(kinds.count("remove"), 2)
        self.assertEqual(kinds[-1], "01")

    def test_reset_and_identity_switch(self):
        self.tx(SELECT)
        self.tx(PIN_OK)
        self.sim.set(identity_switch=True)
        since = self.sim.last_seq()
        subprocess.run([sys.executable, RESET, READER], check=True)
        self.assertIn("02", [e.get("byte") for e in self.sim.journal(since)])
        self.conn.close()
        self.conn = Conn()
        self.assertEqual(self.sw(AMOUNT), "6985")  # the reset forgot the selection
        self.tx(SELECT)
        der = self.tx(CERT)[:-2]
        serial = x509.load_der_x509_certificate(der).subject.get_attributes_for_oid(x509.NameOID.SERIAL_NUMBER)
        self.assertEqual(serial[0].value, "ZX98WV76")
        self.assertEqual(self.tx(START)[20:28], b"ZX98WV76")

    def test_certificate_variants(self):
        self.tx(SELECT)
        N = x509.NameOID
        for variant, check in [
            ("production", lambda c: any(e.oid.dotted_string == "1.3.6.1.4.1.49952.3.8.5" for e in c.extensions)),
            ("no-tin", lambda c: not any(e.oid.dotted_string.endswith(".6") for e in c.extensions)),
            ("critical", lambda c: [e.critical for e in c.extensions if e.oid.dotted_string.endswith(".5")] == [True]),
            ("no-url", lambda c: b"http" not in [e for e in c.extensions if e.oid.dotted_string.endswith(".5")][0]
             .value.value),
            ("expired", lambda c: c.not_valid_after < c.not_valid_before.now()),
            ("future", lambda c: c.not_valid_before > c.not_valid_before.now()),
            ("comma-o", lambda c: c.subject.get_attributes_for_oid(N.ORGANIZATION_NAME)[0].value == "Firma, d.o.o."),
            ("no-st", lambda c: not c.subject.get_attributes_for_oid(N.STATE_OR_PROVINCE_NAME)),
            ("two-ou", lambda c: len(c.subject.get_attributes_for_oid(N.ORGANIZATIONAL_UNIT_NAME)) == 2),
            ("uid-dotdot", lambda c: c.subject.get_attributes_for_oid(N.SERIAL_NUMBER)[0].value == "../x"),
        ]:
            with self.subTest(variant):
                self.sim.set(cert=variant)
                cert = x509.load_der_x509_certificate(self.tx(CERT)[:-2])
                self.assertTrue(check(cert))
                devca = x509.load_pem_x509_certificate(pki("devca.pem")).public_key()
                devca.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(), hashes.SHA256())
        self.sim.set(cert=None)
        self.assertEqual(self.tx(CERT)[:-2], pki("card.der"))

    def test_state_survives_a_restart(self):
        self.tx(SELECT)
        self.tx("8811040004 09090909")
        self.tx(PIN_OK)
        self.tx(data_apdu(0x13, sign_request([(1, 1_000)], inv=3)))
        audit_id = self.tx(START)[4:20]
        before = self.sim.state()["card"]
        self.conn.close()
        self.sim.quit()
        until("removal", absent)

        self.sim = Sim(self.tmp)
        self.sim.call("insert")
        self.conn = Conn()
        self.assertEqual(self.sim.state()["card"], before)
        self.assertEqual(before["type_counters"][6], 1)
        self.assertEqual(self.sw(CERT), "6985")  # volatile state starts empty
        self.tx(SELECT)
        self.assertEqual(self.sw(data_apdu(0x13, sign_request([(1, 1)]))), "6301")
        self.assertEqual(self.sw(data_apdu(0x20, proof(audit_id, counter=1))), "9000")
        self.assertEqual(self.sim.state()["card"]["sum"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
