"""Runs one case of wsclient against a loopback server started here, over
ws or wss: the server plays the case's part (bytes written in one write
where the case says so, frames read, the connection held open or closed)
and notes what it saw. A case passes when wsclient ends by itself with the
case's exit status, standard error and server notes; the bound on the wait
(GUARD_SECONDS) only catches a client that does not end, it is never what
passes a case.

usage: wsclient_end.py --wsclient PATH --case NAME --scheme ws|wss --work DIR
       wsclient_end.py --list"""
import argparse
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading

from ws_wire import client_bytes, frame

GUARD_SECONDS = 60
# The server's send buffer, fixed so that the kernel does not grow it, and a
# message far beyond what it and a receive buffer that is not read hold: a
# server sending it blocks until the client reads.
SEND_BUFFER = 1 << 16
BLOCKING_SIZE = 8 << 20


class peer_gone(Exception):
    pass


def close_frame(status, reason=b""):
    return frame(8, status.to_bytes(2, "big") + reason)


class peer(client_bytes):
    """The server's end of the one connection, with what it noted."""

    def __init__(self, connection, notes, events):
        self.connection, self.notes, self.events = connection, notes, events

    def note(self, text):
        self.notes.append(text)

    def signal(self, name):
        self.events.setdefault(name, threading.Event()).set()

    def receive(self):
        try:
            block = self.connection.recv(65536)
        except (ConnectionError, ssl.SSLError, OSError):
            block = b""
        if not block:
            raise peer_gone()
        self.pending += block

    def request(self):
        accept = client_bytes.request(self)
        self.signal("request")
        return accept

    def write(self, data):
        self.connection.sendall(data)

    def read_frame(self):
        """The client's next frame: (opcode, unmasked payload)."""
        first, payload = self.take_frame()
        return first & 15, payload

    def read_close(self):
        """Reads the client's frames up to its close frame; notes its status."""
        while True:
            opcode, payload = self.read_frame()
            if opcode == 8:
                self.note("client closed with %d" % int.from_bytes(payload[:2], "big"))
                self.signal("client close")
                return

    def read_to_end(self):
        """Reads and drops until the client's end of the stream."""
        try:
            while True:
                self.receive()
                self.pending = b""
        except peer_gone:
            self.note("client ended the stream")
            self.signal("client end")

    def hold(self):
        """Keeps the connection open, reading nothing, until the case is over."""
        self.events.setdefault("over", threading.Event()).wait(GUARD_SECONDS)


def response_101(accept, extra=b""):
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


# The servers' parts. Each gets the peer; what it notes is checked.

def http_404(body_size):
    def play(p):
        p.request()
        body = b"x" * body_size
        p.write(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % body_size + body)
        p.read_to_end()
    return play


def close_and_text_in_one_write(p):
    p.write(response_101(p.request()))
    p.read_frame()  # the client's line: it has read the 101 response
    p.write(close_frame(1000, b"bye") + frame(1, b"after the close"))
    p.read_close()
    p.read_to_end()


def close_with_long_payload(p):
    p.write(response_101(p.request()))
    p.read_frame()
    p.write(close_frame(1000, b"r" * 1998))
    p.read_close()
    p.read_to_end()


def long_101_header(p):
    p.write(response_101(p.request(), b"X-Pad: " + b"p" * 1400 + b"\r\n"))
    p.read_to_end()


def padded_101(pad):
    """A response with a header of pad bytes, then the close answered."""
    def play(p):
        p.write(response_101(p.request(), b"X-Pad: " + b"p" * pad + b"\r\n"))
        answer_close(p)
    return play


def with_101(frames, extra=b""):
    """The response (with extra header lines), then frames in one write;
    the client's close answered."""
    def play(p):
        p.write(response_101(p.request(), extra) + frames)
        answer_close(p)
    return play


def ping_with(payload):
    """A ping carrying payload; notes what the pong carried."""
    def play(p):
        p.write(response_101(p.request()) + frame(9, payload))
        opcode, data = p.read_frame()
        p.note("pong %r" % data if opcode == 10 else "no pong")
        p.write(close_frame(1000))
        p.read_close()
        p.read_to_end()
    return play


def wrong_accept_then_bytes(p):
    p.request()
    p.write(response_101(b"AAAAAAAAAAAAAAAAAAAAAAAAAAA=") + b"z" * 920)
    p.read_to_end()


# Every check but the status line would pass.
def refused_holding_101(p):
    accept = p.request()
    p.write(b"HTTP/1.0 403 Forbidden\r\nX-Note: HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    answer_close(p)


def accept_with_more(p):
    p.write(response_101(p.request() + b"x"))
    answer_close(p)


def close_with_101(p):
    p.write(response_101(p.request()) + close_frame(1000))
    p.read_close()
    p.read_to_end()


def close_with(status, reason):
    def play(p):
        p.write(response_101(p.request()) + close_frame(status, reason))
        p.read_close()
        p.read_to_end()
    return play


# The server closes first but never ends its stream: the client's end of
# input comes after it tore down, while its socket still waits.
def close_before_end_of_input(p):
    p.write(response_101(p.request()) + close_frame(1000))
    p.read_close()
    p.read_to_end()
    p.hold()


def too_long(then):
    """A binary message longer than the client takes (-m 1000), written
    whole: the write ends only if the client reads on after refusing it."""
    def play(p):
        p.write(response_101(p.request()))
        p.write(frame(2, b"m" * BLOCKING_SIZE))
        p.note("message written")
        then(p)
    return play


# Answers the client's close and ends its direction first (RFC 6455 section
# 7.1.1), then reads to the client's end so that nothing unread resets it.
def answer_close(p):
    p.read_close()
    p.write(close_frame(1000))
    p.connection.shutdown(socket.SHUT_WR)
    p.read_to_end()


def masked_then_long(p):
    p.write(response_101(p.request()))
    p.write(frame(1, b"masked", mask=b"\1\2\3\4") + frame(2, b"m" * BLOCKING_SIZE))
    p.note("message written")
    answer_close(p)


def never_answers_close(p):
    p.write(response_101(p.request()))
    p.read_close()
    p.hold()


def refused_then_silent(p):
    p.write(response_101(p.request()) + frame(2, b"m" * 5000))
    p.read_close()
    p.hold()


def never_answers_request(p):
    p.request()
    p.hold()


def flood(p):
    """Unsolicited pongs, which the client reads and ignores,
    without end and as fast as they go, until the client closes; then holds
    the connection: the frames already on their way may keep the client busy
    for long on a slow machine."""
    p.write(response_101(p.request()) + frame(9))
    p.read_frame()  # the pong: the client is connected
    p.signal("flooding")
    block = frame(10) * 32768
    p.connection.settimeout(0)
    while len(p.pending) < 2:
        try:
            p.pending += p.connection.recv(65536)
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        p.connection.settimeout(GUARD_SECONDS)
        p.write(block)
        p.connection.settimeout(0)
    p.connection.settimeout(GUARD_SECONDS)
    p.read_close()
    p.hold()


# Each case: the server's part, wsclient's options ("{work}" stands for the
# case's folder), its standard input
# ("none": /dev/null; "open": a pipe held open; "open until EVENT"), the
# server events at each of which SIGTERM is sent, the expected exit status,
# texts standard error must hold, notes the server must have made.
CASES = {}


def case(name, server, status, options=(), stdin="none", sigterm_at=(), stderr_has=(), notes=()):
    CASES[name] = dict(server=server, status=status, options=list(options), stdin=stdin, sigterm_at=list(sigterm_at),
                       stderr_has=list(stderr_has), notes=list(notes))


# Bytes still read ahead when the socket shuts down.
case("http_404_long_body", http_404(3000), 3, stderr_has=["handshake rejected: HTTP/1.1 404 Not Found"],
     notes=["client ended the stream"])
case("http_404_short_body", http_404(600), 3, stderr_has=["handshake rejected: HTTP/1.1 404 Not Found"])
case("close_and_text_in_one_write", close_and_text_in_one_write, 0, stdin="open line",
     notes=["client closed with 1000", "client ended the stream"])
case("close_with_2000_byte_payload", close_with_long_payload, 0, options=["-no-strict"], stdin="open line",
     notes=["client closed with 1000", "client ended the stream"])
case("long_101_header", long_101_header, 3, options=["-no-strict"], stderr_has=["handshake rejected: HTTP/1.1 101"])
case("wrong_accept_then_920_bytes", wrong_accept_then_bytes, 3, stderr_has=["handshake rejected: HTTP/1.1 101"])
# The status line is the first one, the accept value the whole value.
case("refused_with_101_in_a_header", refused_holding_101, 3, stderr_has=["handshake rejected: HTTP/1.0 403 Forbidden"],
     notes=["client closed with 1002"])
case("accept_value_with_more", accept_with_more, 3, stderr_has=["handshake rejected: HTTP/1.1 101"],
     notes=["client closed with 1002"])
# The server's close before the client's end of input is a clean close.
case("close_with_101", close_with_101, 0, notes=["client closed with 1000", "client ended the stream"])
case("close_before_end_of_input", close_before_end_of_input, 0, stdin="open until client end",
     notes=["client closed with 1000"])
# A server's close other than 1000 or 1001 is a failure named with its
# status and its reason whole, or "<no details>" for none.
case("server_error_close", close_with(1011, b"internal error (retry later)"), 4,
     stderr_has=["the server closed with status 1011 (internal error (retry later))\n"],
     notes=["client closed with 1011", "client ended the stream"])
case("server_error_close_without_reason", close_with(1003, b""), 4,
     stderr_has=["the server closed with status 1003 (<no details>)\n"], notes=["client closed with 1003"])
case("server_error_close_no_strict", close_with(1011, b"internal error"), 4, options=["-no-strict"],
     stderr_has=["the server closed with status 1011 (internal error)\n"], notes=["client closed with 1000"])
# wsclient is strict (RFC 6455) unless -no-strict: each refusal is named and
# answered with the close status the RFC gives it.
STRICT_REFUSED = "protocol error: the server sent a frame the client refuses (%s); the client closed with status %d"
case("strict_ping_is_echoed", ping_with(b"keep-alive 1"), 0, stdin="open until client close",
     notes=["pong b'keep-alive 1'", "client closed with 1000"])
case("no_strict_pong_is_empty", ping_with(b"keep-alive 1"), 0, options=["-no-strict"], stdin="open until client close",
     notes=["pong b''", "client closed with 1000"])
case("strict_long_101_header", padded_101(12000), 0, notes=["client closed with 1000"])
case("strict_101_header_beyond_16_kb", padded_101(16400), 3, stderr_has=["handshake rejected: HTTP/1.1 101"])
case("strict_reserved_bit", with_101(bytes([0xc1, 1]) + b"x"), 4, stdin="open",
     stderr_has=[STRICT_REFUSED % ("Reserved bits set with no extension", 1002)], notes=["client closed with 1002"])
case("strict_reserved_opcode", with_101(frame(3)), 4, stdin="open",
     stderr_has=[STRICT_REFUSED % ("Reserved opcode", 1002)], notes=["client closed with 1002"])
case("strict_long_ping", with_101(frame(9, b"p" * 126)), 4, stdin="open",
     stderr_has=[STRICT_REFUSED % ("Control frame payload longer than 125 bytes", 1002)],
     notes=["client closed with 1002"])
case("strict_invalid_text", with_101(frame(1, b"caf\xc3") + frame(0, b"\xa9 \xed\xa0\x80", fin=True)), 4,
     stdin="open", stderr_has=[STRICT_REFUSED % ("Text message is not valid UTF-8", 1007)],
     notes=["client closed with 1007"])
case("strict_close_reason_not_text", with_101(close_frame(1000, b"\xff")), 4,
     stderr_has=[STRICT_REFUSED % ("Close frame reason is not valid UTF-8", 1007)], notes=["client closed with 1007"])
case("strict_close_status_1005", with_101(close_frame(1005)), 4,
     stderr_has=[STRICT_REFUSED % ("Close frame with an invalid status", 1002)], notes=["client closed with 1002"])
case("strict_extension_chosen", with_101(b"", b"Sec-WebSocket-Extensions: permessage-deflate\r\n"), 3,
     stderr_has=["handshake rejected: HTTP/1.1 101 Switching Protocols (Handshake failed: the server chose an "
                 "extension the client did not offer)"], notes=["client closed with 1002"])
# A recording reads at most what a script's data element carries, however
# much the strict response read asks for: the 101 response and a longer
# message in one write are refused as the message, not as the delivery.
case("record_long_message_after_101", with_101(frame(1, b"x" * 9000)), 5, stdin="open",
     options=["-record", "{work}/session.xml"],
     stderr_has=["cannot record: a message is longer than a script's data element carries (8192 bytes)"],
     notes=["client closed with 1009"])
case("strict_protocol_chosen", with_101(b"", b"Sec-WebSocket-Protocol: chat\r\n"), 3,
     stderr_has=["(Handshake failed: the server chose a subprotocol the client did not offer)"])
# After its close frame the client still comes to an end: it reads on after
# refusing a message, and gives up on a server that never ends.
case("too_long_is_read_to_the_end", too_long(answer_close), 5, options=["-m", "1000"], stdin="open",
     stderr_has=["longer than the receive buffer"], notes=["message written", "client closed with 1009"])
case("masked_frame_is_read_to_the_end", masked_then_long, 4, stdin="open", stderr_has=["Client received masked frame"],
     notes=["message written", "client closed with 1002"])
case("close_never_answered", never_answers_close, 4, stderr_has=["did not end the connection"],
     notes=["client closed with 1000"])
case("refusal_never_answered", refused_then_silent, 5, options=["-m", "1000"], stdin="open",
     stderr_has=["longer than the receive buffer"], notes=["client closed with 1009"])
# A stop signal and -t end it whatever it waits for.
case("sigterm_waiting_for_the_response", never_answers_request, 4, sigterm_at=["request"], stderr_has=["interrupted"])
case("timeout_waiting_for_the_response", never_answers_request, 6, options=["-t", "1"], stderr_has=["timed out"])
case("sigterm_while_closing", never_answers_close, 4, sigterm_at=["client close"], stderr_has=["interrupted"])
case("sigterm_after_a_refusal", refused_then_silent, 5, options=["-m", "1000"], stdin="open",
     sigterm_at=["client close"])
# The first signal closes, the second ends the wait for the server's close.
case("sigterm_while_flooded", flood, 4, stdin="open", sigterm_at=["flooding", "client close"],
     stderr_has=["interrupted"], notes=["client closed with 1000"])
case("timeout_while_flooded", flood, 6, stdin="open", options=["-t", "1"], stderr_has=["timed out"])


def make_certificate(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   cwd=folder, check=True, capture_output=True, timeout=GUARD_SECONDS)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    return context


def serve(listener, context, play, notes, events):
    try:
        connection, _ = listener.accept()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        connection.settimeout(GUARD_SECONDS)
        if context:
            connection = context.wrap_socket(connection, server_side=True)
        try:
            play(peer(connection, notes, events))
        finally:
            connection.close()
    except (peer_gone, OSError, ssl.SSLError) as error:
        notes.append("server stopped: %s" % type(error).__name__)


def run_case(args, entry):
    work = os.path.join(args.work, "%s_%s" % (args.case, args.scheme))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    context = make_certificate(work) if args.scheme == "wss" else None
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(GUARD_SECONDS)
    notes, events = [], {name: threading.Event() for name in ("request", "client close", "client end", "flooding",
                                                              "over")}
    server = threading.Thread(target=serve, args=(listener, context, entry["server"], notes, events), daemon=True)
    server.start()

    command = [args.wsclient] + [option.replace("{work}", work) for option in entry["options"]]
    if context:
        command += ["-c", os.path.join(work, "cert.pem")]
    command.append("%s://127.0.0.1:%d/" % (args.scheme, listener.getsockname()[1]))
    stdin = entry["stdin"]
    client = subprocess.Popen(command, stdin=subprocess.DEVNULL if stdin == "none" else subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if stdin == "open line":
        client.stdin.write(b"line\n")
        client.stdin.flush()
    stderr_chunks = []
    reader = threading.Thread(target=lambda: stderr_chunks.append(client.stderr.read()), daemon=True)
    reader.start()

    problems = []
    if stdin.startswith("open until "):
        if events[stdin[len("open until "):]].wait(GUARD_SECONDS):
            client.stdin.close()
    for event in entry["sigterm_at"]:
        if not events[event].wait(GUARD_SECONDS):
            problems.append("the server never saw %r" % event)
            break
        client.send_signal(signal.SIGTERM)
    try:
        status = client.wait(GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        client.kill()
        status = client.wait()
        problems.append("wsclient did not end within %d s (killed)" % GUARD_SECONDS)
    if client.stdin and not client.stdin.closed:
        client.stdin.close()
    events["over"].set()
    reader.join(GUARD_SECONDS)
    server.join(GUARD_SECONDS)
    listener.close()
    stderr = b"".join(stderr_chunks).decode(errors="replace")

    if status != entry["status"]:
        problems.append("exit status %s, expected %s" % (status, entry["status"]))
    for text in entry["stderr_has"]:
        if text not in stderr:
            problems.append("standard error lacks %r" % text)
    for text in entry["notes"]:
        if text not in notes:
            problems.append("the server did not note %r (it noted %r)" % (text, notes))
    return problems, stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wsclient")
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("--scheme", choices=["ws", "wss"])
    parser.add_argument("--work")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    problems, stderr = run_case(args, CASES[args.case])
    for problem in problems:
        print("FAILED: " + problem)
    if problems:
        print("wsclient's standard error:\n" + stderr[-3000:])
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
