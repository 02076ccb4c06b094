#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target, each in its target's format.

    make_seeds.py OUT_DIR

OUT_DIR/<target>/ receives one file per seed. The leading control bytes a
target reads first (the split position of xml_parse, the capacity of
step_data, the routine and parameter bytes of codecs, the queue, signal and
report bytes of runner, the options of wsclient and wsclient_tls) and the
operation lists of websocket_recv are written here, never by hand. The scripts come
from tests/scripts with their includes written in place and their
expectations dropped, so that each seed runs on its own. campaign.sh merges
the seeds into the checked-in corpora (fuzz/corpus/<target>/), keeping only
those that add coverage.
"""
import base64
import hashlib
import math
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "tests", "scripts")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def steps_of(path):
    """The inner text of a script's steps element, includes written in place."""
    text = read(path)
    match = re.search(rb"<steps>(.*)</steps>", text, re.S)
    if not match:
        return b""
    body = re.sub(rb"<!--.*?-->", b"", match.group(1), flags=re.S)

    def inline(m):
        included = os.path.join(os.path.dirname(path), m.group(1).decode())
        return steps_of(included) if os.path.exists(included) else m.group(0)

    return re.sub(rb'<inc file="([^"]+)"/>', inline, body)


def scripts():
    """Every scenario as a self-contained script, smallest first."""
    found = []
    for area in ("engine", "websocket", "msg_store"):
        folder = os.path.join(SCRIPTS, area)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not name.endswith(".xml") or name.startswith("large_"):
                continue
            steps = steps_of(path)
            script = b'<?xml version="1.0" encoding="utf-8"?>\n<test><steps>' + steps + b"</steps></test>\n"
            found.append((area + "_" + name[:-4], script))
    return found


# Small documents for the parser's corners: every markup form, references,
# portions that end inside each token.
DOCUMENTS = [
    b"<a></a>",
    b"<a/>",
    b"<a x='1' y=\"2\">t</a>",
    b"<a x ='1'/>",
    b"<a x= '1' y '2'/>",
    b"<a>&lt;b&gt;</a>",
    b"<a v='&#x20AC;&#x1F600;&nbsp;&#65;&amp;&quot;&apos;&lt;&gt;'/>",
    b"\xef\xbb\xbf<?xml version='1.0'?>\n<?pi x?><!-- c --><r><!---->x<![CDATA[<y>]]>z<b/></r>",
    b"<a><b><c>t</c></b></e>",
    b"<a>x<!--c--> y<![CDATA[]]>\n</a>",
    b"<!x><!-y/></!x>",
    b"<a x='1'/ >",
    b"<r>" + b"<e/>" * 40 + b"</r>",
    b"<a b='" + b"v" * 5000 + b"'>" + b"t" * 5000 + b"</a>",
]

DATA_ELEMENTS = [
    b'<data data="ab" len="5"/>',
    b'<data data="0123456789" len="0x10"/>',
    b'<data data="x" len="200000"/>',
    b'<data type="hex">01 02\n 0a zz 3</data>',
    b'<data type="text">hello\n    </data>',
    b'<data type="text">a&lt;b&#x20AC;&amp;c<s/><z/><crlf/><cr/><lf/></data>',
    b'<data type="text"><md5>abc</md5><sha1>abc</sha1><sha256 type="hex">616263</sha256></data>',
    b'<data type="hex"><md5>abc</md5><sha1 type="hex">00ff</sha1><sha256>abc</sha256></data>',
    b'<data type="text"><rc4 pwd="k" pwd-padding="4" padding="8"></rc4></data>',
    b'<data type="hex"><rc4 key="0102030405" padding="0x20">text</rc4><rc4>x</rc4></data>',
    b'<data type="text"><urlencode>a b&amp;c=d/e~\xc3\xa9</urlencode></data>',
    b'<data type="text"><base64encode><sha1>dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11</sha1>'
    b"</base64encode></data>",
    b'<data type="hex"><base64encode type="hex">' + b"ab" * 600 + b"</base64encode></data>",
    b'<data type="text"><unknown/>x<md5><md5><rc4 pwd="p">y</rc4></md5></md5></data>',
    b'<data type="other">01</data>',
    b'<data type="hex">' + b"0123456789abcdef" * 700 + b"</data>",
]

URIS = [
    b"ws://server:81/chat?x=1#top",
    b"wss://10.0.0.1:99/a/b.html",
    b"ws://[::1]:81/",
    b"ws://[fe80::1]",
    b"ws://user:pw@server:81/p",
    b"ws://u@[::1]/",
    b"ws:///path",
    b"abc",
    b"ws://h;p=1/x?q#f",
    b"./rel/file",
    b"ws:x",
    b"ws:",
    b"ws://h:80x/",
    b"ws://h:x/",
    b"ws://1host/",
    b"ws://",
    b"ws:/x",
    b"http://a/b?c#d?e",
]

REFERENCE_TEXTS = [
    b"a&lt;b&gt;c&amp;d&quot;e&apos;f",
    b"&#65;&#x41;&#x20AC;&#x1F600;&#0;x",
    b"&nbsp; & lone; &#xzz; &#; &# 12; &#x -5;",
    b"no reference &unterminated",
    b"&#4294967296;&#x110000;&#127;&#128;&#2047;&#2048;&#65535;",
]


def websocket_ops():
    """Operation lists for websocket_recv_fuzz (see its header comment)."""
    key = base64.b64encode(bytes(16))
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    response = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def deliver(data, reported=None):
        n = len(data) if reported is None else reported
        return b"\x00" + struct.pack("<H", n) + data

    def arm(n):
        return b"\x04" + struct.pack("<H", n)

    def connect(uri=b""):
        return b"\x07" + bytes([len(uri)]) + uri

    connected = connect() + b"\x01\x00" + deliver(response) + b"\x03\x00"
    frames = {
        "text": deliver(b"\x81\x03") + deliver(b"abc"),
        "fragmented": deliver(b"\x01\x02") + deliver(b"ab") + deliver(b"\x80\x01") + deliver(b"c"),
        "ext126": deliver(b"\x82\x7e") + deliver(b"\x01\x00") + deliver(bytes(256)),
        "ext127": deliver(b"\x82\x7f") + deliver(b"\x00\x00\x00\x01\x00\x00\x00\x00"),
        "ext_zero": deliver(b"\x82\x7e") + deliver(b"\x00\x00"),
        "ping_pong": deliver(b"\x89\x00") + b"\x03\x00" + deliver(b"\x8a\x00") + deliver(b"\x8a\x00"),
        "masked": deliver(b"\x81\x83") + b"\x02\x00",
        "close": deliver(b"\x88\x02") + deliver(b"\x03\xe8") + b"\x02\x00",
        "close_reason": deliver(b"\x88\x05") + deliver(b"\x03\xe8bye") + b"\x02\x00",
        "too_long": deliver(b"\x82\x7e") + deliver(b"\x20\x00"),
        "reserved": deliver(b"\x83\x00") + deliver(b"\x8b\x00"),
        "ping_inside": deliver(b"\x01\x01") + deliver(b"a") + deliver(b"\x89\x00"),
        "unexpected_continuation": deliver(b"\x80\x00"),
        "empty_unarmed": deliver(b"\x81\x00"),
    }
    seeds = {}
    for name, frame in frames.items():
        seeds["armed_" + name] = connected + arm(8192) + frame
    seeds["waiting_payload"] = connected + deliver(b"\x81\x03") + arm(8) + deliver(b"xyz")
    seeds["send_fragments"] = connected + b"\x05\xff" + bytes(range(255)) + b"\x03\x00\x03\x00"
    seeds["client_close"] = connected + b"\x06" + deliver(b"\x88\x00") + b"\x02\x00"
    seeds["close_before_connect"] = connect() + b"\x06\x01\x00\x02\x00"
    seeds["close_in_handshake"] = connect() + b"\x01\x00\x06" + deliver(response) + b"\x02\x00"
    seeds["handshake_wrong"] = connect() + b"\x01\x00" + deliver(response.replace(b"101", b"200"))
    seeds["handshake_split"] = connect() + b"\x01\x00" + deliver(response[:20])
    seeds["reconnect"] = (connected + arm(100) + frames["close"] + connect(b"wss://[::1]:9/") + b"\x01\x00\x01\x01" +
                          deliver(response) + b"\x02\x01\x02\x00")
    seeds["peer_close"] = connected + b"\x02\x00" + connect(b"ws://10.0.0.1/") + b"\x06"
    seeds["bad_uris"] = connect(b"ws://") + connect(b"ws://[") + connect(b"http://x/") + connect(b"ws:x")
    seeds["short_reads"] = connected + arm(64) + deliver(b"\x81", 1) + deliver(b"\x05", 1) + deliver(b"hello", 9)
    return seeds


def runner_control(queue=0, signal=0, full=0, at=0, tail=0, repeats=0):
    """The runner target's control bytes: the scripts queued, a stop signal
    (1 SIGINT, 2 SIGTERM, 3 SIGINT twice, 4 SIGTERM twice) before the
    runner's call number at, the report written to /dev/full (1 result, 2
    JUnit, 3 page), the script's last tail bytes repeated about repeats
    times (the target takes the square of its byte over two)."""
    signal_bits = (signal - 1) << 2 | 128 if signal else 0
    control = bytes([queue | signal_bits | full << 4 | (64 if tail else 0)]) + struct.pack("<H", at)
    return control + (bytes([tail, math.isqrt(2 * repeats)]) if tail else b"")


def runner_seeds(all_scripts):
    seeds = {name: runner_control() + script for name, script in all_scripts}
    seeds["self_include"] = runner_control() + (
        b'<test><steps><exe obj="test_watch"/><inc file="script.xml"/></steps></test>')
    # Every queue, signal and report on a few scenarios of each kind, the
    # signal early, in the middle and late.
    picked = [pair for i, pair in enumerate(all_scripts) if i % 9 == 0]
    for i, (name, script) in enumerate(picked):
        seeds[name + "_queued"] = runner_control(queue=1 + i % 3) + script
        seeds[name + "_full"] = runner_control(full=1 + i % 3) + script
        for j, at in enumerate((3, 40, 400)):
            seeds[f"{name}_signal{at}"] = runner_control(signal=1 + (i + j) % 4, queue=i % 4, at=at) + script
    # Elements nested towards the node table's limit (3072 entries), steps
    # and comments by the thousand: the repeated tail makes them small.
    for depth in (200, 1500, 2880):
        seeds[f"nested{depth}"] = runner_control(tail=3, repeats=depth) + b"<test><steps></steps><a>"
    for i, unit in enumerate((b"<a><b>", b"<x y='1'>", b"<ab>", b"<c/><d>")):
        seeds[f"nested_units{i}"] = runner_control(tail=len(unit), repeats=2900 // unit.count(b"<")) + (
            b"<test><steps></steps>" + unit)
    for name, unit in (("steps", b'<exe obj="test_watch"><x/></exe>'), ("comments", b"<!-- c -->")):
        seeds[name + "_by_thousands"] = runner_control(tail=len(unit), repeats=2400) + b"<test><steps>" + unit
    return seeds


def websocket_frame(opcode, payload, fin=True):
    """A server frame (unmasked), the length in its shortest form."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += b"\x7e" + struct.pack(">H", n)
    else:
        head += b"\x7f" + struct.pack(">Q", n)
    return head + payload


def wsclient_control(receive=3, input_ends=False, wait=False, signal=0, null_input=False, no_close_notify=False,
                     lines=0, signal_after=0, server_waits=False, strict=False):
    """The wsclient targets' control bytes: -m (0: 8, 1: 126, 2: 1000, 3:
    65536), standard input ending at once, -w, a stop signal (1 SIGINT, 2
    SIGTERM) once signal_after pieces are written, standard input
    /dev/null, a TLS end without close_notify, lines of input, the server
    waiting for the client's close frame, the strict client."""
    flags = receive | input_ends << 2 | wait << 3 | signal << 4 | null_input << 6 | no_close_notify << 7
    return bytes([flags, lines | signal_after << 2 | server_waits << 5 | strict << 6])


def wsclient_seeds():
    """Server byte streams for the wsclient targets: "@ACCEPT@" becomes the
    accept value, "@@@@" separates the pieces the server writes apart."""
    accept_line = b"Sec-WebSocket-Accept: @ACCEPT@\r\n"
    response = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept_line +
                b"\r\n")
    frame = websocket_frame
    close = frame(8, b"\x03\xe8")
    streams = {
        "text_close": response + frame(1, b"hello") + close,
        "binary_close": response + frame(2, bytes(range(20))) + close,
        "fragments": response + frame(1, b"ab", fin=False) + frame(9, b"") + frame(0, b"cd") + close,
        "ext126": response + frame(2, b"x" * 300) + close,
        "ping_pong": response + frame(9, b"p") + frame(10, b"") + frame(1, b"t") + close,
        "close_reason": response + frame(8, b"\x03\xe9going away"),
        "close_empty": response + frame(8, b""),
        "close_error": response + frame(8, b"\x03\xf3oops"),
        "no_close": response + frame(1, b"last words"),
        "cut_frame": response + frame(1, b"abcdef")[:4],
        "close_with_response": response + close,
        "close_then_text": response + close + frame(1, b"after"),
        "long_close": response + frame(8, b"\x03\xe8" + b"r" * 123),
        "masked": response + b"\x81\x82abcd\x01\x02" + close,
        "reserved_bits": response + b"\xc1\x01a" + close,
        "split_response": response[:20] + b"@@@@" + response[20:] + b"@@@@" + frame(1, b"x") + close,
        "split_frames": response + b"@@@@" + frame(1, b"abc")[:1] + b"@@@@" + frame(1, b"abc")[1:] + close,
        "status_404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope.",
        "status_404_body": b"HTTP/1.1 404 Not Found\r\nContent-Length: 600\r\n\r\n" + b"b" * 600,
        "status_200": b"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept_line + b"\r\n",
        "status_http10": b"HTTP/1.0 101 Switching Protocols\r\n\r\n",
        "refused_with_101_later": b"HTTP/1.1 403 Forbidden\r\nX-Note: HTTP/1.1 101\r\n\r\n",
        "accept_wrong": response.replace(b"@ACCEPT@", b"dGhlIHNhbXBsZSBub25jZQ=="),
        "accept_trailing": response.replace(b"@ACCEPT@", b"@ACCEPT@xyz"),
        "accept_missing": response.replace(accept_line, b""),
        "upgrade_missing": response.replace(b"Upgrade: websocket\r\n", b""),
        "connection_list": response.replace(b"Connection: Upgrade", b"Connection: keep-alive, Upgrade"),
        "head_unended": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n",
        "head_long": response[:-2] + b"X-Padding: " + b"p" * 300 + b"\r\n\r\n" + close,
        "nothing": b"",
        # What the strict client refuses or takes apart.
        "reserved_opcode": response + frame(3, b"") + close,
        "control_unfinished": response + frame(9, b"", fin=False) + close,
        "invalid_text": response + frame(1, b"a\xc3(") + close,
        "text_split_character": response + frame(1, b"\xe2\x82", fin=False) + frame(0, b"\xac") + close,
        "close_invalid_status": response + frame(8, b"\x03\xed"),
        "close_one_byte": response + frame(8, b"\x03"),
        "close_registered": response + frame(8, b"\x03\xf4"),
        "ping_data": response + frame(9, b"echo me") + frame(1, b"t") + close,
        "extension_chosen": response[:-2] + b"Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n" + close,
        "protocol_empty": response[:-2] + b"Sec-WebSocket-Protocol:\r\n\r\n" + frame(1, b"x") + close,
        "head_past_1024": response[:-2] + b"X-Padding: " + b"p" * 1500 + b"\r\n\r\n" + frame(1, b"x") + close,
    }
    seeds = {}
    for i, (name, stream) in enumerate(streams.items()):
        seeds[name] = wsclient_control(lines=i % 3) + stream
    # The options on a few streams: input ending at once, -w, a small -m,
    # the server waiting, a stop signal.
    for name in ("text_close", "fragments", "no_close", "close_with_response"):
        stream = streams[name]
        seeds[name + "_input_ends"] = wsclient_control(input_ends=True, lines=1) + stream
        seeds[name + "_wait"] = wsclient_control(input_ends=True, wait=True, lines=2) + stream
        seeds[name + "_small"] = wsclient_control(receive=0) + stream
        seeds[name + "_126"] = wsclient_control(receive=1, input_ends=True) + stream
        seeds[name + "_server_waits"] = wsclient_control(input_ends=True, server_waits=True) + stream
        seeds[name + "_null_input"] = wsclient_control(null_input=True) + stream
        seeds[name + "_signal"] = wsclient_control(signal=1 + len(name) % 2, signal_after=len(name) % 3) + stream
    seeds["no_close_notify"] = wsclient_control(no_close_notify=True) + streams["no_close"]
    # Each stream with the strict client as well, input open and ending.
    for i, (name, stream) in enumerate(streams.items()):
        seeds[name + "_strict"] = wsclient_control(lines=i % 3, strict=True) + stream
        seeds[name + "_strict_input_ends"] = wsclient_control(input_ends=True, lines=1, strict=True) + stream
    return seeds


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def split_of(name, length):
    """A split position that differs from seed to seed, two bytes, least significant first."""
    position = int(hashlib.sha1(name.encode()).hexdigest(), 16) % (length + 1)
    return struct.pack("<H", position)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    all_scripts = scripts()
    for name, seed in runner_seeds(all_scripts).items():
        write(os.path.join(out, "runner"), name, seed)

    documents = [(f"doc{i}", d) for i, d in enumerate(DOCUMENTS)] + all_scripts
    for name, text in documents:
        write(os.path.join(out, "xml_parse"), name, split_of(name, len(text)) + text)

    data_elements = list(DATA_ELEMENTS)
    for _, script in all_scripts:
        data_elements += re.findall(rb"<data\b[^>]*/>|<data\b[^>]*>.*?</data>", script, re.S)
    for i, element in enumerate(sorted(set(data_elements))):
        write(os.path.join(out, "step_data"), f"data{i}", bytes([i * 7 % 256]) + element)

    for i, uri in enumerate(URIS):
        write(os.path.join(out, "uri"), f"uri{i}", uri)

    codecs = [(0, 0, t) for t in REFERENCE_TEXTS]
    codecs += [(1, 0, bytes(range(n))) for n in (0, 1, 2, 3, 4, 50)]
    codecs += [(2, c, t) for c, t in ((4, b"0aFf"), (0x84, b"12 34"), (3, b"abc"), (2, b"010203"), (0x84, b"zz"))]
    codecs += [(3, 0, t) for t in (b"a b&c=d/e~", b"\xe9", b"a" * 3000, b"&" * 1000)]
    codecs += [(4, 0xff, b'a"b&c\nd\re<f>g\'h'), (4, 3, b"<<<<")]
    for i, (routine, parameter, text) in enumerate(codecs):
        write(os.path.join(out, "codecs"), f"codec{i}", bytes([routine, parameter]) + text)

    for name, ops in websocket_ops().items():
        write(os.path.join(out, "websocket_recv"), name, ops)

    for name, seed in wsclient_seeds().items():
        write(os.path.join(out, "wsclient"), name, seed)
        write(os.path.join(out, "wsclient_tls"), name, seed)


if __name__ == "__main__":
    main()
