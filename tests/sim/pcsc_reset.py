#!/usr/bin/python3
"""Resets the card in a reader the way a second PC/SC client would:
SCardConnect (shared) then SCardReconnect with SCARD_RESET_CARD, so every other handle
on that card sees SCARD_W_RESET_CARD on its next call.

  pcsc_reset.py READER      exact reader name, or a unique prefix of one
"""

import sys

from smartcard import scard


def fail(what, hr):
    sys.exit(f"pcsc_reset: {what}: {scard.SCardGetErrorMessage(hr)} (0x{hr & 0xFFFFFFFF:08X})")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pcsc_reset.py READER")
    want = sys.argv[1]
    hr, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if hr != scard.SCARD_S_SUCCESS:
        fail("SCardEstablishContext", hr)
    try:
        hr, readers = scard.SCardListReaders(ctx, [])
        if hr != scard.SCARD_S_SUCCESS:
            fail("SCardListReaders", hr)
        names = [r for r in readers if r == want] or [r for r in readers if r.startswith(want)]
        if len(names) != 1:
            sys.exit(f"pcsc_reset: no single reader {want!r} among {readers}")
        hr, card, proto = scard.SCardConnect(ctx, names[0], scard.SCARD_SHARE_SHARED,
                                             scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        if hr != scard.SCARD_S_SUCCESS:
            fail("SCardConnect", hr)
        hr, proto = scard.SCardReconnect(card, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1,
                                         scard.SCARD_RESET_CARD)
        if hr != scard.SCARD_S_SUCCESS:
            fail("SCardReconnect", hr)
        hr = scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
        if hr != scard.SCARD_S_SUCCESS:
            fail("SCardDisconnect", hr)
    finally:
        scard.SCardReleaseContext(ctx)


if __name__ == "__main__":
    main()
