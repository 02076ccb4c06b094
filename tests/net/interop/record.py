"""Records one wsclient session against python3-websockets or node-ws with
-record, then replays the script with the runner: the replay passes, two
replays write the same result document, and one changed byte of the
client's last recorded Send fails the replay with "check failed" at that
step's line. The refusal cases check that a session a script cannot carry
(a message over 8192 bytes either way) or a stopped one leaves no script.

usage: record.py --wsclient PATH --module-test PATH --server python|node --case NAME --work DIR
       record.py --list"""
import argparse
import asyncio
import glob
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402  the servers and the inputs of the interop tests

STEP_SECONDS = interop.STEP_SECONDS


def cases():
    table = {}

    def add(name, **fields):
        entry = dict(mode="echo", options=["-w"], stdin=b"", binaries=[], stdout=b"", status=0, tls=False,
                     stderr_has=[], servers=("python", "node"), replay=True)
        entry.update(fields)
        table[name] = entry

    texts = [interop.text_of(size, size) for size in (0, 125, 126, 8192)]
    binaries = [interop.bytes_of(size, size + 1) for size in (127, 8192)]
    add("echo", stdin=b"".join(t + b"\n" for t in texts), binaries=binaries,
        stdout=b"".join(b.hex().encode() + b"\n" for b in binaries) + b"".join(t + b"\n" for t in texts))
    # Each form of data a script shows, round the runner and back: blanks
    # alone, the XML specials, CR LF lines (text), a line of blanks between
    # them and a lone CR (hex), bytes of every value (hex).
    forms_texts = [b"   ", b"quote \" amp & lt < gt > apos '"]
    forms_binaries = [b"a\r\nb\r\n\r\n", b"a\r\n  \r\nb", b"x\ry", bytes(range(256))]
    add("data_forms", stdin=b"".join(t + b"\n" for t in forms_texts), binaries=forms_binaries,
        stdout=b"".join(b.hex().encode() + b"\n" for b in forms_binaries) + b"".join(t + b"\n" for t in forms_texts))
    message = interop.text_of(1000, 11)
    add("server_fragments", mode="fragment", stdin=message + b"\n", stdout=message + b"\n")
    add("server_fragments_with_ping", mode="fragment_ping", stdin=message + b"\n", stdout=message + b"\n")
    # A session without the strict setting replays with the client as scripts have it.
    add("no_strict_fragments_with_ping", mode="fragment_ping", options=["-w", "-no-strict"], stdin=message + b"\n",
        stdout=message + b"\n")
    add("server_first", mode="greet", stdin=b"after\n", options=[], stdout=b"hello from the server\nafter\n",
        stdin_wait=True)
    add("server_close_first", mode="close_first", stdin=b"one\ntwo\n", options=[], stdout=b"one\n", stdin_wait=True)
    add("wss_echo", tls="trusted", stdin=b"secret\n", binaries=[interop.bytes_of(5000, 3)],
        stdout=interop.bytes_of(5000, 3).hex().encode() + b"\n" + b"secret\n")
    # What a script cannot carry: no script, a message naming the limit.
    add("refuse_long_send", binaries=[interop.bytes_of(8193, 5)], status=5, replay=False,
        stderr_has=["cannot record", "8192 bytes", "no script written"])
    # Input stays open and empty: the server's message ends the session.
    add("refuse_long_message", mode="greet_long", stdin=b"", stdin_open=True, options=[], status=5, replay=False,
        stderr_has=["cannot record: a message is longer", "8192 bytes", "no script written"],
        servers=("python",))
    # The session is whole, but FILE cannot be written: status 1, nothing left.
    add("unwritable", stdin=b"x\n", stdout=b"x\n", status=1, replay=False, folder="missing",
        stderr_has=["cannot write next to"], servers=("python",))
    add("interrupted", stdin=None, options=[], status=4, replay=False, stdout=b"before the signal\n",
        stderr_has=["interrupted: no script written"], signal=signal.SIGINT)
    return table


async def run_client(command, case):
    if case["stdin"] is None:
        # Input stays open: the first message comes back, then the signal.
        process = await asyncio.create_subprocess_exec(*command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                       stderr=subprocess.PIPE)
        process.stdin.write(b"before the signal\n")
        await process.stdin.drain()
        first = await asyncio.wait_for(process.stdout.readline(), STEP_SECONDS)
        process.send_signal(case["signal"])
        rest, stderr = await asyncio.wait_for(process.communicate(), STEP_SECONDS)
        return first + rest, stderr, process.returncode
    if case.get("stdin_open"):
        process = await asyncio.create_subprocess_exec(*command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                       stderr=subprocess.PIPE)
        try:
            stdout, stderr = await asyncio.wait_for(process.communicate(), STEP_SECONDS)
        except asyncio.TimeoutError:
            process.kill()
            stdout, stderr = await process.communicate()
        return stdout, stderr, process.returncode
    return await interop.run_client(command, case)


async def record(args, case, work, script):
    if case["tls"]:
        interop.make_certificates(work)
    server = interop.server_process(args.server, case["mode"], work, case["tls"])
    await server.start()
    try:
        scheme = "wss" if case["tls"] else "ws"
        command = [args.wsclient] + case["options"] + ["-record", script]
        if case["tls"]:
            command += ["-c", os.path.join(work, "ca.pem")]
        for index, data in enumerate(case["binaries"]):
            path = os.path.join(work, "binary%d" % index)
            with open(path, "wb") as out:
                out.write(data)
            command += ["-b", path]
        command.append("%s://127.0.0.1:%d/" % (scheme, server.port))
        result = await run_client(command, case)
        await server.stop()
        return result
    finally:
        if server.process.returncode is None:
            server.process.kill()


def replay(args, script, result):
    run = subprocess.run([args.module_test, "-in", script, "-out", result], capture_output=True,
                         timeout=STEP_SECONDS * 3)
    return run.returncode, (run.stdout + run.stderr).decode(errors="replace")


def is_well_formed(path):
    return subprocess.run(["xmllint", "--noout", path], capture_output=True).returncode == 0


def check_replays(args, work, script, case):
    problems = []
    if not is_well_formed(script):
        return ["the script is not well-formed XML"]
    # The driver starts the client with the setting wsclient ran with.
    start = ('<start request-from-uri="true"/>' if "-no-strict" in case["options"] else
             '<start request-from-uri="true" strict="true"/>')
    with open(script) as file:
        if '<exe obj="TestWebsocketClient">%s</exe>' % start not in file.read():
            problems.append("the script does not start with %s" % start)
    outputs = []
    for turn in (1, 2):
        result = os.path.join(work, "result%d.xml" % turn)
        status, output = replay(args, script, result)
        if status != 0:
            problems.append("replay %d: status %d:\n%s" % (turn, status, output[-3000:]))
        if not is_well_formed(result):
            problems.append("replay %d: the result document is not well-formed" % turn)
        with open(result, "rb") as file:
            outputs.append(file.read())
    if outputs[0] != outputs[1]:
        problems.append("two replays wrote different result documents")

    # One byte of the client's last Send changed: the step that compares it fails.
    with open(script) as file:
        lines = file.read().split("\n")
    sends = [i for i, line in enumerate(lines) if re.search(r'<chk obj="sock\d+"><Send><data type="hex">', line)]
    if not sends:
        return problems + ["no Send in hex in the script"]
    at = sends[-1]
    line = lines[at]
    digit = line.index('type="hex">') + len('type="hex">')
    lines[at] = line[:digit] + ("0" if line[digit] != "0" else "1") + line[digit + 1:]
    changed = os.path.join(work, "changed.xml")
    with open(changed, "w") as file:
        file.write("\n".join(lines))
    status, output = replay(args, changed, os.path.join(work, "changed_result.xml"))
    if not is_well_formed(os.path.join(work, "changed_result.xml")):
        problems.append("the changed replay's result document is not well-formed")
    where = "changed.xml:%d:" % (at + 1)
    if status == 0 or not re.search(re.escape(where) + r"\d+: error: check failed", output):
        problems.append("the changed Send did not fail at %s with check failed: status %d:\n%s" %
                        (where, status, output[-3000:]))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wsclient")
    parser.add_argument("--module-test")
    parser.add_argument("--server", choices=["python", "node"])
    parser.add_argument("--case")
    parser.add_argument("--work")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    table = cases()
    if args.list:
        for name, case in table.items():
            for server in case["servers"]:
                print("%s %s" % (server, name))
        return 0
    case = table[args.case]
    work = os.path.join(args.work, "%s_%s" % (args.server, args.case))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    script = os.path.join(work, case.get("folder", ""), "session.xml")
    stdout, stderr, status = asyncio.run(record(args, case, work, script))
    stderr = stderr.decode(errors="replace")
    problems = []
    if status != case["status"]:
        problems.append("wsclient ended with %d, expected %d" % (status, case["status"]))
    if stdout != case["stdout"]:
        problems.append("standard output %r, expected %r" % (stdout[:200], case["stdout"][:200]))
    for text in case["stderr_has"]:
        if text not in stderr:
            problems.append("standard error lacks %r" % text)
    if glob.glob(script + ".*"):
        problems.append("a temporary file was left: %s" % glob.glob(script + ".*"))
    if not case["replay"]:
        if os.path.exists(script):
            problems.append("a script was written")
    elif not os.path.exists(script):
        problems.append("no script was written")
    elif not problems:
        problems += check_replays(args, work, script, case)
    for problem in problems:
        print("FAILED: " + problem)
    if problems:
        print("wsclient's standard error:\n" + stderr[-3000:])
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
