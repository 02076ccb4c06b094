#!/usr/bin/env python3
"""Writes large or numerous runner scripts, and verifies a run of one.

Every step is written on a line of its own in the form the runner echoes it
(attributes in double quotes, nothing the encoder would write differently),
so that the steps section of a result document must equal the script's step
lines, in order, with debug entries in between.

  gen_script.py scripts N                 s0.xml .. sN-1.xml, one step each;
                                          prints their names
  gen_script.py watch N OUT [--text K] [--fail-at I]
                                          N "exe" steps on "test_watch", each
                                          with K bytes of character data; step
                                          I (on line I + 4) names the object
                                          "nobody" instead
  gen_script.py boundary OUT --at B (--between | --inside) [--after N]
                                          steps around byte B, where the
                                          runner's first read ends: a step
                                          ends exactly there, or spans it
  gen_script.py big-step OUT --bytes K    one step of K bytes of text
  gen_script.py echo-step OUT --quotes K  one step whose attribute holds K
                                          apostrophes (six bytes each echoed)
  gen_script.py websocket N OUT           a connected websocket client that
                                          receives and sends messages: about
                                          N steps, some 100 bytes each
  gen_script.py verify SCRIPT RESULT      every step of SCRIPT echoed in order
  gen_script.py check RUNNER XMLLINT WORK KIND ARGS...
                                          writes a script of KIND (watch or
                                          websocket) into WORK, runs it, and
                                          requires status 0, every step echoed
                                          and a well-formed result document
"""
import base64
import hashlib
import os
import re
import subprocess
import sys

HEAD = '<?xml version="1.0" encoding="utf-8"?>\n<test>\n<steps>\n'
TAIL = "</steps>\n</test>\n"


def watch_step(i, text=0):
    if text:
        return '<exe obj="test_watch" id="%d">%s</exe>' % (i, "x" * text)
    return '<exe obj="test_watch" id="%d"/>' % i


LAST = '<exe obj="test_watch" id="last"/>\n'


def write(path, lines, last=True):
    """A script of the given step lines and a last step with the id "last"."""
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(HEAD)
        for line in lines:
            out.write(line)
            out.write("\n")
        out.write((LAST if last else "") + TAIL)


def cmd_scripts(n):
    names = []
    for i in range(n):
        name = "s%d.xml" % i
        write(name, [watch_step(i)], last=False)
        names.append(name)
    print(" ".join(names))


def cmd_watch(n, out, text, fail_at=-1):
    write(out, ('<exe obj="nobody" id="%d"/>' % i if i == fail_at else watch_step(i, text) for i in range(n)))


def cmd_boundary(out, at, between, after):
    """The runner's first read ends after byte at - 1. The step there has the
    id "at-boundary", the one after it "after-boundary"."""
    text = HEAD
    i = 0
    while True:
        step = watch_step(i, 40) + "\n"
        if len(text) + len(step) + 200 > at:
            break
        text += step
        i += 1
    if between:
        # The step ends on the last byte read; the line feed after it is the
        # first byte of the next read.
        step = '<exe obj="test_watch" id="at-boundary"/>'
        text += " " * (at - len(text) - len(step)) + step
        assert len(text) == at
    else:
        step = '<exe obj="test_watch" id="at-boundary">%s</exe>' % ("x" * 100)
        text += " " * (at - len(text) - 60) + step
        assert len(text) - len(step) < at < len(text)
    text += '\n<exe obj="test_watch" id="after-boundary">%s</exe>\n' % ("x" * 40)
    for j in range(after):
        text += watch_step(i + j, 40) + "\n"
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text + LAST + TAIL)


def cmd_big_step(out, size):
    write(out, [watch_step(0), '<exe obj="test_watch" id="big">%s</exe>' % ("b" * size), watch_step(2)])


def cmd_echo_step(out, quotes):
    write(out, ['<exe obj="test_watch" v="%s"/>' % ("'" * quotes)])


def hexs(data):
    return data.hex()


def websocket_lines(n):
    """A client connected through "sock1", then message exchanges."""
    key = base64.b64encode(bytes(16)).decode()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    yield '<exe obj="TestWebsocketClient"><start/></exe>'
    yield '<exe obj="WebsocketClientUser"><Connect uri="ws://127.0.0.1:8080/chat"/></exe>'
    yield '<chk obj="TcpSocketProvider"><CreateSocket use-ipv6="false" ret="sock1"/></chk>'
    yield '<chk obj="sock1"><Connect address="127.0.0.1:8080"/></chk>'
    yield '<exe obj="sock1"><SocketConnectComplete/></exe>'
    yield '<chk obj="sock1"><Recv len="1024" recvPartial="true"/></chk>'
    for _ in range(4):
        yield '<chk obj="IRandom"><GetRandom ret="0"/></chk>'
    yield ('<chk obj="sock1"><Send><data type="text">GET / HTTP/1.1<crlf/>Host: 127.0.0.1<crlf/>'
           'Upgrade: websocket<crlf/>Connection: Upgrade<crlf/>Sec-WebSocket-Key: %s<crlf/>'
           'Sec-WebSocket-Version: 13<crlf/><crlf/></data></Send></chk>' % key)
    yield '<exe obj="sock1"><SocketSendResult/></exe>'
    yield ('<exe obj="sock1"><SocketRecvResult><data type="text">HTTP/1.1 101 Switching Protocols<crlf/>'
           'Upgrade: websocket<crlf/>Connection: Upgrade<crlf/>Sec-WebSocket-Accept: %s<crlf/><crlf/>'
           '</data></SocketRecvResult></exe>' % accept)
    yield '<chk obj="sock1"><Recv len="2"/></chk>'
    yield '<chk obj="WebsocketClientUser"><WebsocketConnectComplete/></chk>'
    count = 15
    m = 0
    while count < n:
        payload = ("message %d from the server, a line of chat text" % m).encode()
        yield '<exe obj="WebsocketClientUser"><Recv/></exe>'
        yield '<exe obj="sock1"><SocketRecvResult><data type="hex">81 %02x</data></SocketRecvResult></exe>' % len(payload)
        yield '<chk obj="sock1"><Recv len="%d"/></chk>' % len(payload)
        yield '<exe obj="sock1"><SocketRecvResult><data data="%s"/></SocketRecvResult></exe>' % payload.decode()
        yield ('<chk obj="WebsocketClientUser"><WebsocketRecvResult><data data="%s"/></WebsocketRecvResult></chk>'
               % payload.decode())
        yield '<chk obj="sock1"><Recv len="2"/></chk>'
        reply = ("reply %d from the client, another line of text" % m).encode()
        yield '<exe obj="WebsocketClientUser"><Send text="true"><data data="%s"/></Send></exe>' % reply.decode()
        yield '<chk obj="IRandom"><GetRandom ret="0"/></chk>'
        yield '<chk obj="sock1"><Send><data type="hex">81 %02x 00000000 %s</data></Send></chk>' % (
            0x80 | len(reply), hexs(reply))
        yield '<exe obj="sock1"><SocketSendResult/></exe>'
        yield '<chk obj="WebsocketClientUser"><WebsocketSendResult/></chk>'
        count += 11
        m += 1


def cmd_websocket(n, out):
    write(out, websocket_lines(n))


STEP_LINE = re.compile(r"^<(exe|chk|inc)[ >/]")


def cmd_verify(script, result):
    with open(script, encoding="utf-8") as f:
        expected = [line.rstrip("\n").strip() for line in f if STEP_LINE.match(line.strip())]
    with open(result, encoding="utf-8") as f:
        document = f.read()
    begin = document.find("<steps>\n")
    end = document.rfind("</steps>\n")
    if begin < 0 or end < 0:
        sys.exit("result has no steps section")
    section = re.sub(r"<dbg><!\[CDATA\[.*?\n\]\]></dbg>\n", "", document[begin + 8:end], flags=re.S)
    echoed = section.split("\n")[:-1]
    if echoed == expected:
        print("%d steps echoed in order" % len(expected))
        return
    for i, (a, b) in enumerate(zip(echoed, expected)):
        if a != b:
            sys.exit("step %d echoed as\n  %s\nexpected\n  %s" % (i, a[:300], b[:300]))
    sys.exit("%d steps echoed, %d expected" % (len(echoed), len(expected)))


def cmd_check(runner, xmllint, work, kind, args):
    os.makedirs(work, exist_ok=True)
    script = os.path.join(work, kind + ".xml")
    result = os.path.join(work, kind + ".result.xml")
    if kind == "watch":
        cmd_watch(int(args[0]), script, int(args[1]) if len(args) > 1 else 0)
    else:
        cmd_websocket(int(args[0]), script)
    run = subprocess.run([runner, "-in", script, "-out", result], stdout=subprocess.PIPE)
    if run.returncode != 0:
        sys.exit("runner ended with status %d: %s" % (run.returncode, run.stdout.decode("utf-8", "replace")))
    cmd_verify(script, result)
    lint = subprocess.run([xmllint, "--stream", "--noout", result], stderr=subprocess.PIPE)
    if lint.returncode != 0:
        sys.exit("result document is not well-formed:\n" + lint.stderr.decode("utf-8", "replace")[:2000])
    os.remove(script)
    os.remove(result)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd, args = argv[1], argv[2:]

    def option(name, default=None):
        if name in args:
            return args[args.index(name) + 1]
        return default

    if cmd == "scripts":
        cmd_scripts(int(args[0]))
    elif cmd == "watch":
        cmd_watch(int(args[0]), args[1], int(option("--text", "0")), int(option("--fail-at", "-1")))
    elif cmd == "boundary":
        cmd_boundary(args[0], int(option("--at")), "--between" in args, int(option("--after", "200")))
    elif cmd == "big-step":
        cmd_big_step(args[0], int(option("--bytes")))
    elif cmd == "echo-step":
        cmd_echo_step(args[0], int(option("--quotes")))
    elif cmd == "websocket":
        cmd_websocket(int(args[0]), args[1])
    elif cmd == "verify":
        cmd_verify(args[0], args[1])
    elif cmd == "check":
        cmd_check(args[0], args[1], args[2], args[3], args[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
