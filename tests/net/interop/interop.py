"""Runs one interop case of wsclient against a websocket server we did not
write (python3-websockets or node-ws, from Debian), started here on a free
loopback port and stopped here. A recording proxy between the two keeps the
raw bytes of both directions (WORK/<case>.capture) and, for some cases,
shapes the server's upgrade response the way other real servers and
networks deliver it. Every case checks the bytes end to end; every step is
bounded in time.

A case marked as a known fault of the client checks the behaviour RFC 6455
asks for. When that fails with the case's named symptom, this prints
"KNOWN CLIENT FAULT" and exits 1, which the test's WILL_FAIL turns into a
pass; any other outcome (the fault mended, or a failure of another kind)
exits 0 and so fails the test, so that nothing passes unnoticed.

usage: interop.py --wsclient PATH --server python|node --case NAME --work DIR
       interop.py --list"""
import argparse
import asyncio
import os
import random
import re
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The Debian interpreters: the packages under test are installed for them.
PYTHON = "/usr/bin/python3"
NODE = shutil.which("node") or shutil.which("nodejs")
STEP_SECONDS = 20
SIZES = [0, 125, 126, 127, 65535, 65536, 1 << 20]


class case_failed(Exception):
    pass


def text_of(size, seed):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-"
    rng = random.Random(seed)
    return "".join(rng.choice(alphabet) for _ in range(size)).encode()


def bytes_of(size, seed):
    return random.Random(seed).randbytes(size)


# Each case: server mode, proxy shaping, wsclient options, standard input,
# binary messages (sent first, by -b), the expected standard output and
# exit status, lines the server must log, text standard error must hold,
# a check of the capture, and the servers it runs on.
def cases():
    table = {}

    def add(name, **fields):
        entry = dict(mode="echo", shape=None, options=["-w"], stdin=b"", binaries=[], stdout=b"", status=0,
                     server_logs=[], stderr_has=[], capture_check=None, servers=("python", "node"), tls=False,
                     fault=None)
        entry.update(fields)
        table[name] = entry

    for size in SIZES:
        text = text_of(size, size)
        binary = bytes_of(size, size + 1)
        add("echo_%d" % size, stdin=text + b"\n", binaries=[binary],
            stdout=binary.hex().encode() + b"\n" + text + b"\n",
            server_logs=["CLOSE 1000 Normal shutown"])
    # The client takes a message as long as the buffer its user arms; one
    # byte more is its designed refusal: error 5 and a close with 1009.
    add("receive_buffer_refusal", options=["-w", "-m", "65535"], binaries=[bytes_of(65536, 7)], status=5,
        stderr_has=["longer than the receive buffer"], server_logs=["CLOSE 1009 Recived message is too long"])
    message = text_of(1000, 11)
    add("client_fragments", stdin=message + b"\n", stdout=message + b"\n", capture_check=client_fragments_of(message))
    add("server_fragments", mode="fragment", stdin=message + b"\n", binaries=[bytes_of(999, 12)],
        stdout=bytes_of(999, 12).hex().encode() + b"\n" + message + b"\n")
    add("server_fragments_with_ping", mode="fragment_ping", stdin=message + b"\n", stdout=message + b"\n",
        server_logs=["CLOSE 1000 Normal shutown"], capture_check=answers_ping)
    # The server closes first: the client answers with 1000 and its reason.
    add("server_close_first", mode="close_first", stdin=b"one\ntwo\n", stdout=b"one\n", options=[],
        server_logs=["CLOSE 1000 Received close message"], stdin_wait=True)
    add("server_close_empty", mode="close_empty", stdin=b"one\n", stdout=b"one\n", options=["-v"],
        stderr_has=["WebsocketClient received close-frame (Status 0 : <no details>)"],
        server_logs=["CLOSE 1000 Received close message"], stdin_wait=True)
    # A status the server gives is echoed (RFC 6455 section 5.5.1).
    add("server_close_reason", mode="close_reason", stdin=b"one\n", stdout=b"one\n", options=["-v"],
        stderr_has=["WebsocketClient received close-frame (Status 1001 : going away: test over)"],
        server_logs=["CLOSE 1001 Received close message"], stdin_wait=True)
    # The server greets first, and the proxy delivers its first frame in the
    # same write as the 101 response; it closes after the first echo, so the
    # greeting cannot stand in for the reply.
    add("first_message_with_101", mode="greet", shape="coalesce", stdin=b"after\n", options=["-t", "5"],
        stdout=b"hello from the server\nafter\n", server_logs=["CLOSE 1000 Received close message"],
        stdin_wait=True)
    add("response_in_several_reads", shape="split", stdin=b"x\n", stdout=b"x\n")
    add("upgrade_value_case", shape="upgrade_case", stdin=b"x\n", stdout=b"x\n")
    add("connection_value_case", shape="connection_case", stdin=b"x\n", stdout=b"x\n")
    add("request_path", mode="path", path="/chat", stdin=b"x\n", stdout=b"x\n")
    # Straight to the server: through the proxy, Host would name the proxy's port.
    add("host_with_port", mode="host", direct=True, stdin=b"x\n", stdout=b"x\n")
    add("masked_server_frame", mode="masked", stdin=b"x\n", status=4, options=["-w", "-t", "10"], servers=("python",),
        stderr_has=["protocol error", "Client received masked frame", "1002"], server_logs=["CLOSE 1002 Received masked frame from server"])
    add("signal_closes_cleanly", stdin=None, stdout=b"before the signal\n", options=[],
        server_logs=["CLOSE 1000 Normal shutown"])
    add("connect_refused", status=2, options=[], stderr_has=["Connection refused"], servers=("none",))
    add("wss_echo", tls="trusted", stdin=b"secret\n", binaries=[bytes_of(70000, 3)],
        stdout=bytes_of(70000, 3).hex().encode() + b"\n" + b"secret\n", server_logs=["CLOSE 1000 Normal shutown"])
    add("wss_host_name", tls="trusted", host="localhost", stdin=b"named\n", stdout=b"named\n")
    add("wss_wrong_host_name", tls="wrong_name", status=2, options=[],
        stderr_has=["certificate verify failed", "mismatch"])
    add("wss_unknown_ca", tls="untrusted", status=2, options=[], stderr_has=["certificate verify failed"])
    return table


def answers_ping(capture):
    if not any(opcode == 10 for opcode, _, _ in parse_frames(capture["to_server"], masked=True)):
        raise case_failed("the client sent no pong")


def client_fragments_of(message):
    def check(capture):
        frames = parse_frames(capture["to_server"], masked=True)
        data = [f for f in frames if f[0] in (0, 1, 2)]
        got = [(opcode, fin, len(payload)) for opcode, fin, payload in data]
        want = [(1, False, 256), (0, False, 256), (0, False, 256), (0, True, 232)]
        if got != want:
            raise case_failed("client frames %r, expected %r" % (got, want))
        if b"".join(p for _, _, p in data) != message:
            raise case_failed("the fragments do not add up to the message")
    return check


def parse_frames(stream, masked):
    header_end = stream.find(b"\r\n\r\n")
    data = stream[header_end + 4:]
    frames = []
    while len(data) >= 2:
        opcode, fin = data[0] & 15, bool(data[0] & 0x80)
        length, at = data[1] & 127, 2
        if length == 126:
            length, at = int.from_bytes(data[2:4], "big"), 4
        elif length == 127:
            length, at = int.from_bytes(data[2:10], "big"), 10
        key = b"\0\0\0\0"
        if data[1] & 0x80:
            key, at = data[at:at + 4], at + 4
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(data[at:at + length]))
        frames.append((opcode, fin, payload))
        data = data[at + length:]
    return frames


def make_certificates(folder):
    script = """set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=interop-ca
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
openssl req -newkey rsa:2048 -nodes -keyout wrong.key -out wrong.csr -subj /CN=wrong.example
printf 'subjectAltName=DNS:wrong.example\\n' > wrong.cnf
openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wrong.pem -days 2 -extfile wrong.cnf
"""
    subprocess.run(["sh", "-c", script], cwd=folder, check=True, capture_output=True, timeout=STEP_SECONDS)


class server_process:
    def __init__(self, kind, mode, work, tls):
        self.kind, self.mode, self.work, self.tls = kind, mode, work, tls
        self.lines = []

    async def start(self):
        if self.kind == "python":
            command = [PYTHON, os.path.join(HERE, "py_server.py")]
        else:
            if not NODE:
                raise case_failed("node is not installed")
            command = [NODE, os.path.join(HERE, "node_server.js")]
        command += ["--mode", self.mode, "--lifetime", "60"]
        if self.tls:
            name = "wrong" if self.tls == "wrong_name" else "server"
            command += ["--cert", os.path.join(self.work, name + ".pem"),
                        "--key", os.path.join(self.work, name + ".key")]
        env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
        self.process = await asyncio.create_subprocess_exec(*command, stdout=subprocess.PIPE,
                                                            stderr=subprocess.PIPE, env=env)
        line = await asyncio.wait_for(self.process.stdout.readline(), STEP_SECONDS)
        match = re.match(rb"PORT (\d+)", line)
        if not match:
            error = await self.process.stderr.read()
            raise case_failed("the %s server did not start: %r %s" % (self.kind, line, error.decode()[-2000:]))
        self.port = int(match.group(1))
        self.reader = asyncio.ensure_future(self.read_lines())

    async def read_lines(self):
        while True:
            line = await self.process.stdout.readline()
            if not line:
                return
            self.lines.append(line.decode().rstrip("\n"))

    async def wait_for_lines(self, lines):
        """Until the server logged every one of lines, or ended, or a step's
        time passed (the check then names what is missing)."""
        deadline = asyncio.get_running_loop().time() + STEP_SECONDS
        while not all(line in self.lines for line in lines) and not self.reader.done():
            if asyncio.get_running_loop().time() > deadline:
                return
            await asyncio.sleep(0.01)

    async def stop(self):
        if self.process.returncode is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(self.process.wait(), STEP_SECONDS)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()
        await asyncio.wait_for(self.reader, STEP_SECONDS)


class recording_proxy:
    """Passes bytes both ways on loopback and keeps them; shapes the server's
    upgrade response on request."""

    def __init__(self, target_port, shape):
        self.target_port, self.shape = target_port, shape
        self.capture = {"to_server": b"", "to_client": b"", "to_client_writes": []}

    async def start(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    async def serve(self, client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)

        async def upstream():
            while True:
                block = await client_reader.read(65536)
                if not block:
                    break
                self.capture["to_server"] += block
                server_writer.write(block)
                await server_writer.drain()
            server_writer.close()

        async def downstream():
            pending = b""
            shaped = self.shape is None
            while True:
                block = await server_reader.read(65536)
                if not block:
                    break
                if shaped:
                    await self.deliver(client_writer, block)
                    continue
                pending += block
                end = pending.find(b"\r\n\r\n")
                if end < 0:
                    continue
                if self.shape == "coalesce" and not self.has_whole_frame(pending[end + 4:]):
                    continue
                shaped = True
                header, rest = pending[:end + 4], pending[end + 4:]
                if self.shape == "upgrade_case":
                    header = header.replace(b"Upgrade: websocket", b"Upgrade: WebSocket")
                if self.shape == "connection_case":
                    header = header.replace(b"Connection: Upgrade", b"Connection: upgrade")
                if self.shape == "split":
                    thirds = [header[:len(header) // 3], header[len(header) // 3:2 * len(header) // 3],
                              header[2 * len(header) // 3:]]
                    for piece in thirds:
                        await self.deliver(client_writer, piece)
                        await asyncio.sleep(0.2)
                    header = b""
                await self.deliver(client_writer, header + rest)
            client_writer.close()

        await asyncio.gather(upstream(), downstream(), return_exceptions=True)

    @staticmethod
    def has_whole_frame(data):
        if len(data) < 2:
            return False
        length, at = data[1] & 127, 2
        if length == 126:
            at = 4
        elif length == 127:
            at = 10
        if len(data) < at:
            return False
        if length >= 126:
            length = int.from_bytes(data[2:at], "big")
        return len(data) >= at + length

    async def deliver(self, writer, data):
        if not data:
            return
        self.capture["to_client"] += data
        self.capture["to_client_writes"].append(data)
        writer.write(data)
        await writer.drain()


def write_capture(path, capture):
    def shown(data, limit=600):
        text = data[:limit].decode("latin-1").encode("unicode_escape").decode()
        return text + ("... (%d bytes)" % len(data) if len(data) > limit else "")
    with open(path, "w") as out:
        out.write("client to server:\n%s\n\nserver to client, write by write:\n" % shown(capture["to_server"]))
        for data in capture["to_client_writes"][:8]:
            out.write("%s\n" % shown(data))


async def run_case(args, case):
    work = os.path.join(args.work, "%s_%s" % (args.server, args.case))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if case["tls"]:
        make_certificates(work)
    server = None
    proxy = None
    try:
        port = None
        if args.server != "none":
            server = server_process(args.server, case["mode"], work, case["tls"])
            await server.start()
            port = server.port
            if not case["tls"] and not case.get("direct"):
                proxy = recording_proxy(server.port, case["shape"])
                await proxy.start()
                port = proxy.port
        else:
            # A port that was free a moment ago and that nobody listens on.
            probe = await asyncio.start_server(lambda r, w: None, "127.0.0.1", 0)
            port = probe.sockets[0].getsockname()[1]
            probe.close()
            await probe.wait_closed()
        scheme = "wss" if case["tls"] else "ws"
        host = case.get("host", "127.0.0.1")
        uri = "%s://%s:%d%s" % (scheme, host, port, case.get("path", "/"))
        command = [args.wsclient] + case["options"]
        if case["tls"] and case["tls"] != "untrusted":
            command += ["-c", os.path.join(work, "ca.pem")]
        for index, data in enumerate(case["binaries"]):
            path = os.path.join(work, "binary%d" % index)
            with open(path, "wb") as out:
                out.write(data)
            command += ["-b", path]
        command.append(uri)
        stdout, stderr, status = await run_client(command, case)
        if server:
            # The server logs the end of the connection after the client is gone.
            await server.wait_for_lines(case["server_logs"])
            await server.stop()
        if proxy:
            await proxy.stop()
            write_capture(os.path.join(work, "capture.txt"), proxy.capture)
        return check(case, stdout, stderr, status, server.lines if server else [], proxy)
    finally:
        if server and server.process.returncode is None:
            server.process.kill()


async def run_client(command, case):
    stdin_data = case["stdin"]
    process = await asyncio.create_subprocess_exec(*command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE)
    if stdin_data is None:
        # Input stays open: the first message goes out, then a signal ends it.
        process.stdin.write(b"before the signal\n")
        await process.stdin.drain()
        first = await asyncio.wait_for(process.stdout.readline(), STEP_SECONDS)
        process.send_signal(signal.SIGTERM)
        rest, stderr = await asyncio.wait_for(process.communicate(), STEP_SECONDS)
        return first + rest, stderr, process.returncode
    if case.get("stdin_wait"):
        # Input stays open until the server has closed: its close comes first.
        lines = stdin_data.split(b"\n")
        process.stdin.write(lines[0] + b"\n")
        await process.stdin.drain()
        try:
            stdout, stderr = await asyncio.wait_for(process.communicate(), STEP_SECONDS)
        except asyncio.TimeoutError:
            process.kill()
            stdout, stderr = await process.communicate()
        return stdout, stderr, process.returncode
    try:
        stdout, stderr = await asyncio.wait_for(process.communicate(stdin_data), STEP_SECONDS)
    except asyncio.TimeoutError:
        process.kill()
        stdout, stderr = await process.communicate()
        stderr += b"\n(killed after %d s)" % STEP_SECONDS
    return stdout, stderr, process.returncode


def check(case, stdout, stderr, status, server_lines, proxy):
    problems = []
    if stdout != case["stdout"]:
        problems.append("standard output differs: %d bytes, expected %d; starts %r, expected %r" % (
            len(stdout), len(case["stdout"]), stdout[:80], case["stdout"][:80]))
    if status != case["status"]:
        problems.append("exit status %s, expected %s" % (status, case["status"]))
    text = stderr.decode(errors="replace")
    for part in case["stderr_has"]:
        if part not in text:
            problems.append("standard error lacks %r" % part)
    for line in case["server_logs"]:
        if line not in server_lines:
            problems.append("the server did not log %r (it logged %r)" % (line, server_lines))
    if case["capture_check"] and proxy:
        try:
            case["capture_check"](proxy.capture)
        except case_failed as error:
            problems.append(str(error))
    if case["shape"] == "coalesce" and proxy:
        writes = proxy.capture["to_client_writes"]
        if not writes or b"\r\n\r\n" not in writes[0] or writes[0].endswith(b"\r\n\r\n"):
            problems.append("the proxy did not deliver a frame in the same write as the 101 response")
    return problems, status, text, stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wsclient")
    parser.add_argument("--server", choices=["python", "node", "none"])
    parser.add_argument("--case")
    parser.add_argument("--work")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    table = cases()
    if args.list:
        for name, case in table.items():
            for server in case["servers"]:
                print("%s %s %s" % (server, name, "fault" if case["fault"] else "-"))
        return 0
    case = table[args.case]
    fault = case["fault"]
    try:
        problems, status, stderr, stdout = asyncio.run(run_case(args, case))
    except Exception as error:  # a missing package or a server that does not start fails the test
        print("FAILED: %s: %s" % (type(error).__name__, error))
        return 0 if fault else 1
    if fault is None:
        for problem in problems:
            print("FAILED: " + problem)
        if problems:
            print("wsclient's standard error:\n" + stderr[-3000:])
        return 1 if problems else 0
    description, fault_status, fault_text, fault_stdout = fault
    if not problems:
        print("the client does what RFC 6455 asks here: the fault (%s) is mended; remove WILL_FAIL" % description)
        return 0
    symptom = ((fault_status is None or status == fault_status) and (fault_text is None or fault_text in stderr)
               and (fault_stdout is None or stdout == fault_stdout))
    if case["shape"] == "coalesce":
        symptom = symptom and all("the proxy did not deliver" not in p for p in problems)
    if symptom:
        print("KNOWN CLIENT FAULT: " + description)
        for problem in problems:
            print("  " + problem)
        print("wsclient's standard error:\n" + stderr[-1500:])
        return 1
    print("FAILED, and not with the known fault's symptom (%s):" % description)
    for problem in problems:
        print("  " + problem)
    print("wsclient's standard error:\n" + stderr[-3000:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
