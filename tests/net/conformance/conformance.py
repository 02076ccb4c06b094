"""A conformance suite of wsclient against RFC 6455, in the manner of the
Autobahn testsuite's client cases for a client without extensions.

This process is the server of every case, on loopback (ws, or wss with a
certificate made here): each case gets a listener of its own on a free
port and a run of wsclient, with the case's id as the request path and
input held open and empty, so that the client sends nothing and closes
only when the server's part makes it. The server plays
the case (frames written whole, chopped into small writes, or with a probe
between them), then reads what the client sent to the end of its stream:
pongs, data, its close frame. Each case states what RFC 6455 asks and is
judged in Autobahn's terms:

  OK          the client does what RFC 6455 asks;
  NON-STRICT  it refuses what it must, but not as strictly as it could
              (another close code, no close frame, the failure only after
              a later frame), or replies to a valid close without echoing
              its status;
  FAILED      it accepts what it must refuse, delivers what it must not,
              refuses what is valid, or does not end by itself.

The run fails when a verdict differs from the expected one: OK for every
case with the client's default (strict) behaviour; with --no-strict the
known table of the old behaviour (NO_STRICT_VERDICTS). A wait waits for
the thing (the client's frames, its end of stream, its end); wsclient -t
and the server's socket deadline only fire on a hang.

usage: conformance.py --wsclient PATH [--no-strict] [--scheme ws|wss]
                      [--work DIR] [--jobs N] [--table] [--case ID ...]
       conformance.py --list | --check-judge"""
import argparse
import base64
import concurrent.futures
import fnmatch
import hashlib
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ws_wire import client_bytes, frame  # noqa: E402

# Bounds that only a hang reaches: the server's wait for a read, wsclient's
# own limit (-t) and the wait for a connection's end after wsclient's.
SERVER_DEADLINE = 60
CLIENT_LIMIT = 40
OK, NON_STRICT, FAILED = "OK", "NON-STRICT", "FAILED"

TEXT, BINARY, CONTINUATION, CLOSE, PING, PONG = 1, 2, 0, 8, 9, 10


def close_frame(status=None, reason=b""):
    return frame(CLOSE, b"" if status is None else status.to_bytes(2, "big") + reason)


def fragments(opcode, payload, sizes):
    """payload as a message in fragments of the given sizes (the last takes the rest)."""
    pieces, at = [], 0
    for size in sizes:
        pieces.append(payload[at:at + size])
        at += size
    pieces.append(payload[at:])
    return b"".join(frame(opcode if i == 0 else CONTINUATION, piece, fin=i == len(pieces) - 1)
                    for i, piece in enumerate(pieces))


def every(payload, size):
    """The fragment sizes that cut payload into pieces of size bytes."""
    return [size] * ((len(payload) - 1) // size) if payload else []


def response_101(accept, extra=b""):
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


class gone(Exception):
    pass


class connection(client_bytes):
    """The server's end of one connection and what the client sent on it."""

    def __init__(self, sock):
        self.sock = sock
        self.frames = []  # the client's frames: (opcode, fin, rsv, payload)
        self.ended = False  # the client's end of stream came
        self.closed_by_server = False

    def receive(self):
        try:
            block = self.sock.recv(1 << 16)
        except (ConnectionError, ssl.SSLError):
            block = b""  # a reset or a TLS end: the end of the client's stream
        if not block:
            self.ended = True
            raise gone()
        self.pending += block

    def send(self, data, chop=None):
        try:
            if not chop:
                self.sock.sendall(data)
                return
            for at in range(0, len(data), chop):
                self.sock.sendall(data[at:at + chop])
        except (ConnectionError, ssl.SSLError):
            raise gone()

    def next_frame(self):
        first, payload = self.take_frame()
        entry = (first & 15, bool(first & 0x80), (first >> 4) & 7, payload)
        self.frames.append(entry)
        return entry

    def until(self, opcodes):
        """Reads the client's frames up to one of opcodes; None at the end of its stream."""
        try:
            while True:
                opcode = self.next_frame()[0]
                if opcode in opcodes:
                    return opcode
        except gone:
            return None

    def finish(self):
        """Reads up to the client's close frame, answers it (echoing its
        status) unless the server closed first, ends the server's direction
        (the server ends TCP first, RFC 6455 section 7.1.1) and reads to the
        client's end of stream."""
        if not self.ended and not any(f[0] == CLOSE for f in self.frames):
            self.until({CLOSE})
        if not self.ended:
            try:
                if not self.closed_by_server:
                    payload = next(f[3] for f in self.frames if f[0] == CLOSE)
                    self.send(frame(CLOSE, payload[:2]))
                self.sock.shutdown(socket.SHUT_WR)
            except (gone, OSError):
                pass
        try:
            while True:
                self.receive()
                self.pending = b""
        except gone:
            pass


# The steps of a server's part: bytes written (whole, or chop bytes per
# write), and a probe: read the client's frames up to a pong or its close;
# after a close (or its end) the part stops.
def write(data, chop=None):
    return ("write", data, chop)


def closing(status=1000, reason=b"", chop=None):
    return ("close", close_frame(status, reason), chop)


def until_pong():
    return ("until pong",)


class case:
    def __init__(self, cid, what, steps, messages=(), pongs=(), reply=1000, fail=None, handshake=None,
                 options=(), latest_pong=False):
        self.cid, self.what, self.steps = cid, what, steps
        # Expected on standard output: (TEXT or BINARY, bytes), or a function
        # that makes them (for messages of megabytes, made when judged).
        self.messages = messages if callable(messages) else list(messages)
        self.pongs = list(pongs)  # expected pong payloads, in order
        self.reply = reply  # the close status the client must answer with (a set: any of them)
        self.fail = fail  # the close status with which the client must fail the connection
        self.handshake = handshake  # a function(accept) -> the server's response; None: a valid one
        self.options = list(options)
        self.latest_pong = latest_pong  # RFC 6455 5.5.3: pongs for only the latest of pings in a row will do

    def expected(self):
        if self.handshake and self.fail:
            return "fail the connection (handshake)"
        if self.fail:
            return "fail with %d" % self.fail
        echo = self.reply if isinstance(self.reply, int) else "/".join(
            "empty" if r is None else str(r) for r in self.reply)
        count = 1 if callable(self.messages) else len(self.messages)
        parts = ["%d message%s" % (count, "" if count == 1 else "s")] if count else []
        if self.pongs:
            parts.append("%d pong%s" % (len(self.pongs), "" if len(self.pongs) == 1 else "s"))
        return ", ".join(parts + ["close %s" % echo])

    def exit_status(self):
        """wsclient's, as its usage gives them."""
        if self.fail:
            return 3 if self.handshake else 5 if self.fail == 1009 else 4
        replies = self.reply if isinstance(self.reply, set) else {self.reply}
        return 0 if replies & {None, 1000, 1001} else 4


CASES = []


def add(*args, **kwargs):
    CASES.append(case(*args, **kwargs))


TEXT_PATTERN = b"*abcdefghijklmnopqrstuvwxyz0123456789"
BINARY_PATTERN = bytes((i * 7 + 254) & 255 for i in range(256))


def text_of(size):
    return (TEXT_PATTERN * (size // len(TEXT_PATTERN) + 1))[:size]


def binary_of(size):
    return (BINARY_PATTERN * (size // 256 + 1))[:size]


PROBE = frame(PING, b"probe")


def refused(cid, what, bad, code, before=(), chop=None, delivered=()):
    """A frame the client must refuse after the messages before: those (and
    the delivered ones that bad holds before its fault) are delivered, the
    probe ping after the bad frame is not answered."""
    steps = [write(frame(opcode, data)) for opcode, data in before]
    steps += [write(bad, chop), write(PROBE), closing()]
    add(cid, what, steps, messages=list(before) + list(delivered), fail=code)


def section_1():
    for sub, opcode in ((1, TEXT), (2, BINARY)):
        kind, make = ("text", text_of) if opcode == TEXT else ("binary", binary_of)
        for n, size in enumerate((0, 125, 126, 127, 128, 65535, 65536), 1):
            payload = make(size)
            add("1.%d.%d" % (sub, n), "%s message of %d bytes: delivered" % (kind, size),
                [write(frame(opcode, payload)), closing()], messages=[(opcode, payload)])
        payload = make(65536)
        add("1.%d.8" % sub, "%s message of 65536 bytes in writes of 997 bytes: delivered" % kind,
            [write(frame(opcode, payload), 997), closing()], messages=[(opcode, payload)])
        payload = make(300)
        add("1.%d.9" % sub, "%s message of 300 bytes, header and payload a byte per write: delivered" % kind,
            [write(frame(opcode, payload), 1), closing()], messages=[(opcode, payload)])


def section_2():
    add("2.1", "ping without payload: a pong without payload (RFC 6455 5.5.2, 5.5.3)",
        [write(frame(PING)), until_pong(), closing()], pongs=[b""])
    add("2.2", "ping with a text payload: a pong with the same payload",
        [write(frame(PING, b"Hello, world!")), until_pong(), closing()], pongs=[b"Hello, world!"])
    binary = b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff"
    add("2.3", "ping with a binary payload: a pong with the same payload",
        [write(frame(PING, binary)), until_pong(), closing()], pongs=[binary])
    add("2.4", "ping with a payload of 125 bytes: a pong with the same payload",
        [write(frame(PING, binary_of(125))), until_pong(), closing()], pongs=[binary_of(125)])
    refused("2.5", "ping with a payload of 126 bytes: a control frame over 125 bytes (RFC 6455 5.5)",
            frame(PING, binary_of(126)), 1002)
    add("2.6", "ping with a payload of 125 bytes a byte per write: a pong with the same payload",
        [write(frame(PING, binary_of(125)), 1), until_pong(), closing()], pongs=[binary_of(125)])
    add("2.7", "unsolicited pong without payload: nothing answers it (RFC 6455 5.5.3)",
        [write(frame(PONG)), closing()])
    add("2.8", "unsolicited pong with a payload: nothing answers it",
        [write(frame(PONG, b"unsolicited pong payload")), closing()])
    add("2.9", "unsolicited pong, then a ping: only the ping is answered",
        [write(frame(PONG, b"unsolicited pong payload") + frame(PING, b"ping payload")), until_pong(), closing()],
        pongs=[b"ping payload"])
    pings = [b"payload-%d" % i for i in range(10)]
    add("2.10", "ten pings in a row: answered in order, at least the last (RFC 6455 5.5.3)",
        [write(b"".join(frame(PING, p) for p in pings)), closing()], pongs=pings, latest_pong=True)
    add("2.11", "ten pings in a row a byte per write: answered in order, at least the last",
        [write(b"".join(frame(PING, p) for p in pings), 1), closing()], pongs=pings, latest_pong=True)


def section_3():
    hello = (TEXT, b"Hello")
    rows = [
        ("3.1", "text frame with RSV1", frame(TEXT, b"Hello", rsv=4), None),
        ("3.2", "text frame with RSV2", frame(TEXT, b"Hello", rsv=2), None),
        ("3.3", "text frame with RSV1 and RSV2, a byte per write", frame(TEXT, b"Hello", rsv=6), 1),
        ("3.4", "text frame with RSV3", frame(TEXT, b"Hello", rsv=1), None),
        ("3.5", "binary frame with all reserved bits", frame(BINARY, binary_of(8), rsv=7), None),
        ("3.6", "ping with RSV2", frame(PING, b"Hello", rsv=2), None),
        ("3.7", "close with RSV3", frame(CLOSE, (1000).to_bytes(2, "big"), rsv=1), None),
        ("3.8", "continuation with RSV1 inside a message",
         frame(TEXT, b"Hel", fin=False) + frame(CONTINUATION, b"lo", rsv=4), None),
    ]
    for cid, what, bad, chop in rows:
        refused(cid, what + ", no extension negotiated: fail with 1002 (RFC 6455 5.2)", bad, 1002,
                before=[hello], chop=chop)


def section_4():
    hello = (TEXT, b"Hello")
    for sub, opcodes in ((1, (3, 4, 5, 6, 7)), (2, (11, 12, 13, 14, 15))):
        for n, opcode in enumerate(opcodes, 1):
            payload = b"reserved" if n % 2 == 0 else b""
            refused("4.%d.%d" % (sub, n), "frame of reserved opcode %d, %s: fail with 1002 (RFC 6455 5.2)" % (
                opcode, "with a payload" if payload else "empty"), frame(opcode, payload), 1002, before=[hello])


def section_5():
    refused("5.1", "ping in two fragments: control frames are never fragmented (RFC 6455 5.4)",
            frame(PING, b"frag", fin=False) + frame(CONTINUATION, b"mented"), 1002)
    refused("5.2", "pong in two fragments", frame(PONG, b"frag", fin=False) + frame(CONTINUATION, b"mented"), 1002)
    text = b"fragmented text message"
    add("5.3", "text in two fragments: delivered as one message",
        [write(fragments(TEXT, text, [10])), closing()], messages=[(TEXT, text)])
    add("5.4", "text in two fragments a byte per write: delivered",
        [write(fragments(TEXT, text, [10]), 1), closing()], messages=[(TEXT, text)])
    add("5.5", "text in two fragments with a ping between: the pong, then the message (RFC 6455 5.4)",
        [write(frame(TEXT, text[:10], fin=False) + frame(PING, b"between") + frame(CONTINUATION, text[10:])),
         closing()], messages=[(TEXT, text)], pongs=[b"between"])
    add("5.6", "text in two fragments with a ping between, a byte per write: the pong, then the message",
        [write(frame(TEXT, text[:10], fin=False) + frame(PING, b"between") + frame(CONTINUATION, text[10:]), 1),
         closing()], messages=[(TEXT, text)], pongs=[b"between"])
    add("5.7", "text in two fragments with a ping between and a probe after the ping: answered before the end",
        [write(frame(TEXT, text[:10], fin=False) + frame(PING, b"between")), until_pong(),
         write(frame(CONTINUATION, text[10:])), closing()], messages=[(TEXT, text)], pongs=[b"between"])
    refused("5.8", "continuation that ends no message (FIN set): fail with 1002 (RFC 6455 5.4)",
            frame(CONTINUATION, b"orphan"), 1002, before=[(TEXT, b"Hello")])
    refused("5.9", "continuation that starts no message (FIN clear), then its end",
            frame(CONTINUATION, b"orphan", fin=False) + frame(CONTINUATION, b"end"), 1002)
    refused("5.10", "continuation outside a message, a byte per write",
            frame(CONTINUATION, b"orphan", fin=False) + frame(CONTINUATION, b"end"), 1002, chop=1)
    refused("5.11", "text fragment, then a whole text frame inside the message",
            frame(TEXT, b"first", fin=False) + frame(TEXT, b"second"), 1002)
    refused("5.12", "text fragment, then a binary fragment inside the message",
            frame(TEXT, b"first", fin=False) + frame(BINARY, b"second", fin=False) + frame(CONTINUATION, b"end"), 1002)
    refused("5.13", "a message and its end, then a continuation after its end",
            frame(TEXT, b"first", fin=False) + frame(CONTINUATION, b"end") + frame(CONTINUATION, b"again"), 1002,
            delivered=[(TEXT, b"firstend")])
    add("5.14", "text in three fragments with an unsolicited pong between: delivered, nothing answers the pong",
        [write(frame(TEXT, b"one ", fin=False) + frame(PONG, b"unsolicited") + frame(CONTINUATION, b"two ", fin=False)
               + frame(CONTINUATION, b"three")), closing()], messages=[(TEXT, b"one two three")])
    add("5.15", "fragments of 0 bytes at the start, middle and end: one message",
        [write(frame(TEXT, b"", fin=False) + frame(CONTINUATION, b"middle", fin=False)
               + frame(CONTINUATION, b"", fin=False) + frame(CONTINUATION, b"")), closing()],
        messages=[(TEXT, b"middle")])
    add("5.16", "binary in 64 fragments of one byte: delivered",
        [write(fragments(BINARY, binary_of(64), every(binary_of(64), 1))), closing()],
        messages=[(BINARY, binary_of(64))])
    add("5.17", "text fragment, then the server's close: no message, the close echoed (RFC 6455 5.4, 7.1.5)",
        [write(frame(TEXT, b"never ended", fin=False)), closing()])
    # With a receive buffer of exactly the message, a control frame inside it
    # must not count against the buffer.
    message = binary_of(1000)
    add("5.18", "a 1000-byte message in two fragments with a 125-byte ping between, receive buffer 1000 bytes: "
        "both delivered", [write(frame(BINARY, message[:500], fin=False) + frame(PING, text_of(125))
                                 + frame(CONTINUATION, message[500:])), closing()],
        messages=[(BINARY, message)], pongs=[text_of(125)], options=["-m", "1000"])


# UTF-8 (RFC 3629) as RFC 6455 8.1 asks text to be: valid sequences are
# delivered, an invalid one fails the connection with 1007.
VALID_UTF8 = [
    ("Greek kosme", "\u03ba\u1f79\u03c3\u03bc\u03b5".encode()),
    ("first of each length: U+0000, U+0080, U+0800, U+10000", b"\x00 \xc2\x80 \xe0\xa0\x80 \xf0\x90\x80\x80"),
    ("last of each length: U+007F, U+07FF, U+FFFF, U+10FFFF", b"\x7f \xdf\xbf \xef\xbf\xbf \xf4\x8f\xbf\xbf"),
    ("around the surrogates: U+D7FF, U+E000", b"\xed\x9f\xbf \xee\x80\x80"),
    ("U+FFFD and the non-characters U+FFFE, U+FDD0", b"\xef\xbf\xbd \xef\xbf\xbe \xef\xb7\x90"),
    ("mixed text", "Hello-\u00b5@\u00df\u00f6\u00e4\u00fc\u00e0\u00e1-UTF-8!!".encode()),
]
INVALID_UTF8 = [
    ("U+110000, beyond the last code point", b"\xf4\x90\x80\x80"),
    ("lead byte F5", b"\xf5\x80\x80\x80"),
    ("five-byte form", b"\xf8\x88\x80\x80\x80"),
    ("six-byte form", b"\xfc\x84\x80\x80\x80\x80"),
    ("bytes FE and FF", b"\xfe\xff"),
    ("a lone continuation byte", b"\x80"),
    ("continuation bytes only", b"\x80\xbf\x80\xbf"),
    ("a two-byte lead then a blank", b"\xc2 "),
    ("a three-byte lead then a blank", b"\xe0 "),
    ("a four-byte lead then a blank", b"\xf0 "),
    ("a two-byte sequence cut at the end", b"\xc2"),
    ("a three-byte sequence cut at the end", b"\xe0\xa0"),
    ("a four-byte sequence cut at the end", b"\xf0\x90\x80"),
    ("overlong '/' in two bytes", b"\xc0\xaf"),
    ("overlong '/' in three bytes", b"\xe0\x80\xaf"),
    ("overlong '/' in four bytes", b"\xf0\x80\x80\xaf"),
    ("overlong U+07FF in three bytes", b"\xe0\x9f\xbf"),
    ("overlong U+FFFF in four bytes", b"\xf0\x8f\xbf\xbf"),
    ("surrogate U+D800", b"\xed\xa0\x80"),
    ("surrogate U+DFFF", b"\xed\xbf\xbf"),
    ("surrogate pair U+D800 U+DC00", b"\xed\xa0\x80\xed\xb0\x80"),
]


def section_6():
    add("6.1.1", "empty text message: delivered", [write(frame(TEXT)), closing()], messages=[(TEXT, b"")])
    add("6.1.2", "text of three empty fragments: one empty message",
        [write(fragments(TEXT, b"", [0, 0])), closing()], messages=[(TEXT, b"")])
    for n, (what, sequence) in enumerate(VALID_UTF8, 1):
        payload = b"<" + sequence + b">"
        add("6.2.%d.1" % n, "valid UTF-8, %s, in one frame: delivered" % what,
            [write(frame(TEXT, payload)), closing()], messages=[(TEXT, payload)])
        add("6.2.%d.2" % n, "valid UTF-8, %s, in fragments of one byte: delivered" % what,
            [write(fragments(TEXT, payload, every(payload, 1))), closing()], messages=[(TEXT, payload)])
        add("6.2.%d.3" % n, "valid UTF-8, %s, in one frame a byte per write: delivered" % what,
            [write(frame(TEXT, payload), 1), closing()], messages=[(TEXT, payload)])
    # Every place a text can be split, each a message of its own.
    mixed = VALID_UTF8[-1][1] + VALID_UTF8[2][1]
    add("6.3.1", "valid UTF-8 in two fragments split at each byte in turn: every message delivered",
        [write(b"".join(fragments(TEXT, mixed, [at]) for at in range(len(mixed) + 1))), closing()],
        messages=[(TEXT, mixed)] * (len(mixed) + 1))
    for n, (what, sequence) in enumerate(INVALID_UTF8, 1):
        payload = b"ok " + sequence + b" ok"
        refused("6.4.%d.1" % n, "invalid UTF-8, %s, in one frame: fail with 1007 (RFC 6455 8.1)" % what,
                frame(TEXT, payload), 1007, before=[(TEXT, b"valid")])
        refused("6.4.%d.2" % n, "invalid UTF-8, %s, in fragments of one byte: fail with 1007" % what,
                fragments(TEXT, payload, every(payload, 1)), 1007)
        refused("6.4.%d.3" % n, "invalid UTF-8, %s, in one frame a byte per write: fail with 1007" % what,
                frame(TEXT, payload), 1007, chop=1)
    # Failing fast: the fragment that makes the text invalid is followed by
    # a probe; the message's end is sent only after the probe's pong. A
    # client that fails at once never answers the probe (OK), one that
    # fails only at the message's end answers it first (NON-STRICT).
    rows = [
        ("6.5.1", "the invalid sequence U+110000 in the second of three fragments",
         [b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", b"\xf4\x90\x80\x80", b"edited"]),
        ("6.5.2", "a sequence broken over the first two fragments, invalid at the second's first byte",
         [b"kosme \xce", b"A rest", b"of it"]),
        ("6.5.3", "an overlong form in the first fragment", [b"\xc0\xafxx", b"middle", b"end"]),
    ]
    for cid, what, parts in rows:
        add(cid, "fragmented invalid UTF-8, %s: fail with 1007 before the message ends" % what,
            [write(frame(TEXT, parts[0], fin=False) + frame(CONTINUATION, parts[1], fin=False) + PROBE),
             until_pong(), write(frame(CONTINUATION, parts[2])), closing()], fail=1007)
    for n, (what, sequence) in enumerate(INVALID_UTF8[:6] + INVALID_UTF8[18:21], 1):
        payload = b"ok " + sequence + b" ok"
        steps = [write(frame(TEXT, payload[:at], fin=False) + frame(CONTINUATION, payload[at:]))
                 for at in range(len(payload) + 1)]
        # Each split of the same text on a connection of its own: the first
        # invalid message ends a connection.
        for at in range(3, len(payload) - 2):
            add("6.6.%d.%d" % (n, at), "invalid UTF-8, %s, in two fragments split at byte %d: fail with 1007" % (
                what, at), [steps[at], write(PROBE), closing()], fail=1007)


def section_7():
    add("7.1.1", "a text message, then the server's close: delivered, the close echoed with 1000",
        [write(frame(TEXT, b"Hello")), closing()], messages=[(TEXT, b"Hello")])
    add("7.1.2", "two closes from the server: the first answered, nothing after it",
        [closing(), closing()])
    add("7.1.3", "a ping after the server's close: not answered (RFC 6455 5.5.1)",
        [closing(), write(frame(PING, b"after close"))])
    add("7.1.4", "a text message after the server's close: not delivered",
        [closing(), write(frame(TEXT, b"after close"))])
    add("7.1.5", "a fragment, the server's close, then the message's end: nothing delivered",
        [write(frame(TEXT, b"frag", fin=False)), closing(), write(frame(CONTINUATION, b"ment"))])
    add("7.1.6", "a close and a text message in one write: the close answered, the text not delivered",
        [("close", close_frame(1000) + frame(TEXT, b"after close"), None)])
    add("7.1.7", "the server's close a byte per write: echoed with 1000", [closing(chop=1)])
    add("7.3.1", "close without payload: answered (RFC 6455 5.5.1)", [("close", close_frame(), None)],
        reply={None, 1000})
    refused("7.3.2", "close with a payload of one byte: fail with 1002 (RFC 6455 5.5.1)", frame(CLOSE, b"\x03"), 1002)
    add("7.3.3", "close with status 1000 and no reason: echoed", [closing(1000)])
    add("7.3.4", "close with status 1000 and a reason: echoed", [closing(1000, b"Hello World!")])
    add("7.3.5", "close with a reason of 123 bytes (payload 125): echoed", [closing(1000, text_of(123))])
    refused("7.3.6", "close with a reason of 124 bytes (payload 126): a control frame over 125 bytes",
            close_frame(1000, text_of(124)), 1002)
    add("7.5.1", "close with a valid UTF-8 reason: echoed", [closing(1000, "\u03ba\u1f79\u03c3\u03bc\u03b5".encode())])
    refused("7.5.2", "close with an invalid UTF-8 reason: fail with 1007 (RFC 6455 8.1)",
            close_frame(1000, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80edited"), 1007)
    refused("7.5.3", "close with a reason cut inside a sequence: fail with 1007",
            close_frame(1000, b"kosme \xce"), 1007)
    for n, status in enumerate((1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1014, 3000, 3999,
                                4000, 4999), 1):
        add("7.7.%d" % n, "close with the valid status %d: echoed (RFC 6455 5.5.1, 7.4)" % status,
            [closing(status)], reply=status)
    for n, status in enumerate((0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535), 1):
        refused("7.9.%d" % n, "close with the invalid status %d: fail with 1002 (RFC 6455 7.4)" % status,
                close_frame(status), 1002)


def section_9():
    mib = 1 << 20
    rows = [
        ("9.1.1", TEXT, 4 * mib, None, None), ("9.1.2", TEXT, 16 * mib, None, None),
        ("9.2.1", BINARY, 4 * mib, None, None), ("9.2.2", BINARY, 16 * mib, None, None),
        ("9.3.1", TEXT, mib, 64, None), ("9.3.2", BINARY, mib, 64, None),
        ("9.4.1", TEXT, 4 * mib, None, 65536), ("9.4.2", BINARY, 4 * mib, None, mib),
    ]
    for cid, opcode, size, chop, fragment in rows:
        make = text_of if opcode == TEXT else binary_of
        what = "%s message of %d MiB" % ("text" if opcode == TEXT else "binary", size // mib)
        if chop:
            what += " in writes of %d bytes" % chop
        if fragment:
            what += " in fragments of %d KiB" % (fragment // 1024)

        def steps(opcode=opcode, size=size, chop=chop, fragment=fragment, make=make):
            payload = make(size)
            data = fragments(opcode, payload, every(payload, fragment)) if fragment else frame(opcode, payload)
            return [write(data, chop), closing()]
        add(cid, what + ": delivered", steps,
            messages=lambda opcode=opcode, size=size, make=make: [(opcode, make(size))])
    add("9.5.1", "binary message one byte longer than the receive buffer (-m 65536): fail with 1009 (RFC 6455 7.4.1)",
        [write(frame(BINARY, binary_of(65537))), write(PROBE), closing()], fail=1009, options=["-m", "65536"])
    add("9.5.2", "text message in fragments, one byte longer than the receive buffer (-m 65536): fail with 1009",
        [write(fragments(TEXT, text_of(65537), every(text_of(65537), 4096))), write(PROBE), closing()], fail=1009,
        options=["-m", "65536"])


def section_10():
    for n, opcode in enumerate((TEXT, BINARY), 1):
        make = text_of if opcode == TEXT else binary_of
        payload = make(65536)
        add("10.1.%d" % n, "%s message of 64 KiB in fragments of 1300 bytes: delivered" % (
            "text" if opcode == TEXT else "binary"),
            [write(fragments(opcode, payload, every(payload, 1300))), closing()], messages=[(opcode, payload)])


def many_headers(size):
    """Header fields as a server behind proxies sends them, padded so that the
    whole response is size bytes."""
    fields = [b"Server: conformance", b"Date: Sun, 03 Jan 2027 00:00:00 GMT",
              b"Strict-Transport-Security: max-age=31536000; includeSubDomains",
              b"X-Content-Type-Options: nosniff", b"Cache-Control: no-cache, no-store"]
    fields += [b"Set-Cookie: session%02d=%s; Path=/; HttpOnly" % (i, b"c" * 40) for i in range(size // 200)]
    extra = b"".join(f + b"\r\n" for f in fields)

    def response(accept):
        base = len(response_101(accept, extra))
        pad = size - base - len(b"X-Pad: \r\n")
        return response_101(accept, extra + b"X-Pad: " + b"p" * pad + b"\r\n")
    return response


def handshake_faults():
    def plain(status_line, headers):
        return lambda accept: status_line + b"\r\n" + b"".join(h + b"\r\n" for h in headers(accept)) + b"\r\n"

    upgrade, connection = b"Upgrade: websocket", b"Connection: Upgrade"
    faults = [
        ("unrequested extension permessage-deflate (RFC 6455 4.1, 9.1)",
         lambda a: response_101(a, b"Sec-WebSocket-Extensions: permessage-deflate\r\n")),
        ("unrequested subprotocol (RFC 6455 4.1)", lambda a: response_101(a, b"Sec-WebSocket-Protocol: chat\r\n")),
        ("wrong Sec-WebSocket-Accept", lambda a: response_101(base64.b64encode(hashlib.sha1(b"x").digest()))),
        ("no Sec-WebSocket-Accept", plain(b"HTTP/1.1 101 Switching Protocols", lambda a: [upgrade, connection])),
        ("status 200", plain(b"HTTP/1.1 200 OK", lambda a: [upgrade, connection, b"Sec-WebSocket-Accept: " + a])),
        ("status 404 with a body", lambda a: b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
        ("no Upgrade field", plain(b"HTTP/1.1 101 Switching Protocols",
                                   lambda a: [connection, b"Sec-WebSocket-Accept: " + a])),
        ("Upgrade of another protocol", plain(b"HTTP/1.1 101 Switching Protocols",
                                              lambda a: [b"Upgrade: h2c", connection, b"Sec-WebSocket-Accept: " + a])),
        ("no Connection field", plain(b"HTTP/1.1 101 Switching Protocols",
                                      lambda a: [upgrade, b"Sec-WebSocket-Accept: " + a])),
    ]
    for n, (what, response) in enumerate(faults, 1):
        add("12.1.%d" % n, "handshake response with %s: fail the connection" % what,
            [write(frame(TEXT, b"must not be delivered")), closing()], fail=1002, handshake=response)
    valid = [
        ("with field names and values in other cases",
         plain(b"HTTP/1.1 101 Switching Protocols",
               lambda a: [b"UPGRADE: WebSocket", b"connection: upgrade", b"sec-websocket-accept: " + a])),
        ("with Connection: keep-alive, Upgrade",
         plain(b"HTTP/1.1 101 Switching Protocols",
               lambda a: [upgrade, b"Connection: keep-alive, Upgrade", b"Sec-WebSocket-Accept: " + a])),
        ("of 2 KB with many fields", many_headers(2048)),
        ("of 8 KB with many fields", many_headers(8192)),
        ("of 16 KB with many fields", many_headers(16384)),
    ]
    for n, (what, response) in enumerate(valid, 1):
        add("12.2.%d" % n, "valid handshake response %s: connected, a message delivered" % what,
            [write(frame(TEXT, b"connected")), closing()], messages=[(TEXT, b"connected")], handshake=response)
    add("12.2.6", "valid handshake response and the first frame in one write: delivered",
        [closing()], messages=[(TEXT, b"with the response")],
        handshake=lambda a: response_101(a) + frame(TEXT, b"with the response"))
    add("12.2.7", "valid handshake response a byte per write: connected",
        [write(frame(TEXT, b"connected")), closing()], messages=[(TEXT, b"connected")],
        handshake=lambda a: ("chopped", response_101(a)))


section_1()
section_2()
section_3()
section_4()
section_5()
section_6()
section_7()
section_9()
section_10()
handshake_faults()
BY_ID = {c.cid: c for c in CASES}
assert len(BY_ID) == len(CASES), "case ids repeat"

# The verdicts of the old behaviour (wsclient -no-strict) that are not OK,
# by case ids (fnmatch patterns), with what the client does there. Every
# other case is OK.
NO_STRICT_VERDICTS = [
    (FAILED, ["2.2", "2.3", "2.4", "2.6", "2.9", "2.10", "2.11", "5.5", "5.6", "5.7", "5.18"],
     "a pong without the ping's payload"),
    (FAILED, ["2.5"], "a ping over 125 bytes answered"),
    (FAILED, ["3.*"], "reserved bits not looked at"),
    (FAILED, ["4.*"], "reserved opcodes without effect"),
    (FAILED, ["6.4.*", "6.5.*", "6.6.*"], "text not validated as UTF-8: invalid text delivered"),
    (FAILED, ["7.3.2"], "a close payload of one byte taken"),
    (FAILED, ["7.3.6"], "a close over 125 bytes taken"),
    (FAILED, ["7.5.2", "7.5.3"], "the close reason not validated as UTF-8"),
    (NON_STRICT, ["7.7.[2-9]", "7.7.1?"], "every close answered with 1000"),
    (FAILED, ["7.9.*"], "the close status not validated"),
    (FAILED, ["12.1.1", "12.1.2"], "an unrequested extension or subprotocol accepted"),
    (FAILED, ["12.2.3", "12.2.4", "12.2.5"], "a response over 1024 bytes refused"),
]


def known_verdicts(table):
    """Each case's expected verdict and why, from a table as above."""
    known = {}
    for verdict, patterns, why in table:
        for pattern in patterns:
            matched = [c.cid for c in CASES if fnmatch.fnmatchcase(c.cid, pattern)]
            assert matched, "no case matches %s" % pattern
            for cid in matched:
                assert cid not in known, "%s is listed twice" % cid
                known[cid] = (verdict, why)
    return known


def serve(sock, entry, context):
    """Plays entry on one accepted connection; what the client sent and a
    problem of the server's (None when it played to the end)."""
    c = None
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(SERVER_DEADLINE)
        if context:
            sock = context.wrap_socket(sock, server_side=True)
        c = connection(sock)
        accept = c.request()
        play(c, entry, accept)
        c.finish()
        return c.frames, None
    except (socket.timeout, ssl.SSLError, OSError, gone) as error:
        return c.frames if c else [], "server: %s %s" % (type(error).__name__, error)
    finally:
        sock.close()


def play(c, entry, accept):
    response = entry.handshake(accept) if entry.handshake else response_101(accept)
    if isinstance(response, tuple):
        c.send(response[1], 1)
    else:
        c.send(response)
    steps = entry.steps() if callable(entry.steps) else entry.steps
    try:
        for step in steps:
            if step[0] == "until pong":
                if c.until({PONG, CLOSE}) != PONG:
                    return
                continue
            c.send(step[1], step[2])
            if step[0] == "close":
                c.closed_by_server = True
    except gone:
        pass


def judge(entry, stdout, status, frames, problem):
    """The verdict and what was seen, as (verdict, note)."""
    messages = entry.messages() if callable(entry.messages) else entry.messages
    expected_stdout = b"".join((m if opcode == TEXT else m.hex().encode()) + b"\n" for opcode, m in messages)
    closes = [f for f in frames if f[0] == CLOSE]
    close = closes[0] if closes else None
    code = None if close is None or len(close[3]) < 2 else int.from_bytes(close[3][:2], "big")
    pongs = [f[3] for f in (frames[:frames.index(close)] if close else frames) if f[0] == PONG]
    shown = "none" if close is None else "empty" if code is None else str(code)
    seen = "close %s%s, exit %s" % (shown, ", %d pong%s" % (len(pongs), "" if len(pongs) == 1 else "s")
                                    if pongs else "", status)

    def verdict(name, why=None):
        return name, seen + ("; " + why if why else "")

    if problem:
        return verdict(FAILED, problem)
    if status == 6:
        return verdict(FAILED, "wsclient timed out")
    if any(f[0] in (TEXT, BINARY, CONTINUATION) for f in frames):
        return verdict(FAILED, "the client sent data frames")
    if len(closes) > 1 or (close and frames[-1] is not close):
        return verdict(FAILED, "the client sent frames after its close")
    if stdout != expected_stdout:
        lines = stdout.count(b"\n")
        return verdict(FAILED, "delivered %d line%s (%d bytes), expected %d (%d bytes)" % (
            lines, "" if lines == 1 else "s", len(stdout), len(messages), len(expected_stdout)))
    if entry.fail and entry.handshake:
        if status == entry.exit_status() and not pongs:
            return verdict(OK)
        return verdict(FAILED, "the connection was not failed")
    if entry.fail:
        probe_answered = b"probe" in pongs
        if status == 0 or code == 1000:
            return verdict(FAILED, "accepted")
        if code == entry.fail and not probe_answered and status == entry.exit_status():
            return verdict(OK)
        why = []
        if code != entry.fail:
            why.append("closed with %s, not %d" % ("nothing" if close is None else shown, entry.fail))
        if probe_answered:
            why.append("failed only after a later frame")
        if status != entry.exit_status():
            why.append("exit %s, expected %d" % (status, entry.exit_status()))
        return verdict(NON_STRICT, ", ".join(why))
    if entry.latest_pong:
        # A subsequence of the pings' payloads, in order, with the last.
        rest = iter(entry.pongs)
        pongs_right = bool(pongs) and pongs[-1] == entry.pongs[-1] and all(p in rest for p in pongs)
    else:
        pongs_right = pongs == entry.pongs
    if not pongs_right:
        return verdict(FAILED, "pongs %r, expected %r" % ([p[:16] for p in pongs], [p[:16] for p in entry.pongs]))
    if close is None:
        return verdict(FAILED, "no close frame")
    replies = entry.reply if isinstance(entry.reply, set) else {entry.reply}
    if status != entry.exit_status():
        return verdict(FAILED, "exit %s, expected %d" % (status, entry.exit_status()))
    if code in replies:
        return verdict(OK)
    if code in (None, 1000):
        return verdict(NON_STRICT, "the close status not echoed")
    return verdict(FAILED, "answered a valid close with %s" % shown)


def run_case(entry, args, context, certificate):
    """Runs wsclient against a listener of the case's own, in this process:
    the server plays the connection if one comes, or knows there was none
    once wsclient ended."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    command = [args.wsclient, "-t", str(CLIENT_LIMIT)] + entry.options
    if args.no_strict:
        command.append("-no-strict")
    if certificate:
        command += ["-c", certificate]
    command.append("%s://127.0.0.1:%d/%s" % (args.scheme, listener.getsockname()[1], entry.cid))
    # Input open and empty until wsclient ends: it sends nothing and closes
    # only when the server's part makes it.
    read_end, write_end = os.pipe()
    try:
        client = subprocess.Popen(command, stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Before anything can reap it: a pidfd of its own, readable at its end.
        ended = os.pidfd_open(client.pid)
    finally:
        os.close(read_end)
    output = {}

    def collect():
        try:
            output["out"] = client.communicate(timeout=CLIENT_LIMIT + SERVER_DEADLINE)
        except subprocess.TimeoutExpired:
            client.kill()
            output["out"] = client.communicate()
    collector = threading.Thread(target=collect)
    collector.start()
    try:
        ready, _, _ = select.select([listener, ended], [], [], CLIENT_LIMIT + SERVER_DEADLINE)
        if listener in ready:
            frames, problem = serve(listener.accept()[0], entry, context)
        else:
            frames, problem = [], "no connection came"
        collector.join()
    finally:
        os.close(ended)
        os.close(write_end)
        listener.close()
    stdout, stderr = output["out"]
    verdict, note = judge(entry, stdout, client.returncode, frames, problem)
    return verdict, note, stderr


def check_judge():
    """The verdicts judge gives to what a client might do, each row a
    client's frames (opcode, payload), standard output and exit status."""
    def c(opcode, payload=b""):
        return (opcode, True, 0, payload)

    def closed(status):
        return c(CLOSE, status.to_bytes(2, "big"))
    refuse = case("t", "", [], messages=[(TEXT, b"before")], fail=1002)
    echo = case("t", "", [], reply=3000)
    pings = case("t", "", [], pongs=[b"a", b"b", b"c"], latest_pong=True)
    shake = case("t", "", [], fail=1002, handshake=response_101)
    before = b"before\n"
    rows = [
        ("refused as asked", refuse, [closed(1002)], before, 4, OK),
        ("refused, the frame delivered", refuse, [closed(1002)], before + b"bad\n", 4, FAILED),
        ("the bad frame accepted", refuse, [c(PONG, b"probe"), closed(1000)], before, 0, FAILED),
        ("refused with another status", refuse, [closed(1007)], before, 4, NON_STRICT),
        ("refused without a close frame", refuse, [], before, 4, NON_STRICT),
        ("refused after answering a later ping", refuse, [c(PONG, b"probe"), closed(1002)], before, 4, NON_STRICT),
        ("refused, but exit status 0", refuse, [closed(1002)], before, 0, FAILED),
        ("timed out", refuse, [closed(1002)], before, 6, FAILED),
        ("a data frame sent", refuse, [c(TEXT, b"x"), closed(1002)], before, 4, FAILED),
        ("a frame after the close", refuse, [closed(1002), c(PONG)], before, 4, FAILED),
        ("the close status echoed", echo, [closed(3000)], b"", 4, OK),
        ("the close answered with 1000", echo, [closed(1000)], b"", 4, NON_STRICT),
        ("a valid close refused", echo, [closed(1002)], b"", 4, FAILED),
        ("no close frame", echo, [], b"", 4, FAILED),
        ("every ping answered", pings, [c(PONG, b"a"), c(PONG, b"b"), c(PONG, b"c"), closed(1000)], b"", 0, OK),
        ("only the last ping answered", pings, [c(PONG, b"c"), closed(1000)], b"", 0, OK),
        ("the last ping not answered", pings, [c(PONG, b"a"), c(PONG, b"b"), closed(1000)], b"", 0, FAILED),
        ("pongs out of order", pings, [c(PONG, b"b"), c(PONG, b"a"), c(PONG, b"c"), closed(1000)], b"", 0, FAILED),
        ("empty pongs", pings, [c(PONG), c(PONG), c(PONG), closed(1000)], b"", 0, FAILED),
        ("a handshake refused", shake, [closed(1002)], b"", 3, OK),
        ("a handshake refused without a close frame", shake, [], b"", 3, OK),
        ("a bad handshake taken", shake, [closed(1000)], b"hello\n", 0, FAILED),
    ]
    wrong = 0
    for what, entry, frames, stdout, status, expected in rows:
        verdict, note = judge(entry, stdout, status, frames, None)
        if verdict != expected:
            wrong += 1
            print("WRONG VERDICT for %s: %s, expected %s (%s)" % (what, verdict, expected, note))
    return 1 if wrong else 0


def make_certificate(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   cwd=folder, check=True, capture_output=True, timeout=SERVER_DEADLINE)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    return context, os.path.join(folder, "cert.pem")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wsclient")
    parser.add_argument("--no-strict", action="store_true", help="run wsclient -no-strict, judge by the known table")
    parser.add_argument("--scheme", choices=["ws", "wss"], default="ws")
    parser.add_argument("--work", default=".")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--table", action="store_true", help="print every case's verdict")
    parser.add_argument("--case", nargs="*", help="only these cases")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--check-judge", action="store_true", help="check the verdicts on what clients might do")
    args = parser.parse_args()
    if args.check_judge:
        return check_judge()
    if args.list:
        for entry in CASES:
            print("%-10s %s" % (entry.cid, entry.what))
        return 0
    chosen = [BY_ID[cid] for cid in args.case] if args.case else CASES
    context = certificate = None
    if args.scheme == "wss":
        work = os.path.join(args.work, "conformance_%s%s" % (args.scheme, "_no_strict" if args.no_strict else ""))
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        context, certificate = make_certificate(work)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        outcomes = list(pool.map(lambda e: run_case(e, args, context, certificate), chosen))

    expected_table = known_verdicts(NO_STRICT_VERDICTS) if args.no_strict else {}
    mismatches = []
    if args.table:
        print("%-10s %-10s %-34s %s | %s" % ("case", "verdict", "RFC 6455 asks", "the case", "seen"))
    for entry, (verdict, note, stderr) in zip(chosen, outcomes):
        expected, why = expected_table.get(entry.cid, (OK, None))
        if verdict != expected:
            mismatches.append((entry, verdict, note, stderr, expected))
        if args.table:
            print("%-10s %-10s %-34s %s | %s%s" % (entry.cid, verdict, entry.expected(), entry.what, note,
                                                   " (known: %s)" % why if why and verdict == expected else ""))
    sections = {}
    for entry, outcome in zip(chosen, outcomes):
        sections.setdefault(entry.cid.split(".")[0], []).append(outcome[0])
    for section, verdicts in sections.items():
        print("section %-3s %s" % (section, ", ".join(
            "%s %d" % (v, verdicts.count(v)) for v in (OK, NON_STRICT, FAILED) if v in verdicts)))
    totals = {v: sum(1 for o in outcomes if o[0] == v) for v in (OK, NON_STRICT, FAILED)}
    print("wsclient%s over %s: %s" % (" -no-strict" if args.no_strict else "", args.scheme,
                                      ", ".join("%s %d" % item for item in totals.items())))
    for entry, verdict, note, stderr, expected in mismatches:
        print("MISMATCH %s (%s): %s, expected %s; %s" % (entry.cid, entry.what, verdict, expected, note))
        text = stderr.decode(errors="replace").strip()
        if text:
            print("  wsclient: " + text[-400:].replace("\n", "\n  wsclient: "))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
