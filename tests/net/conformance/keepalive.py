"""wsclient on a long-lived connection to a python3-websockets server that
pings it every 0.1 s and fails the connection (1011 "keepalive ping
timeout") when a ping's pong does not carry its data (RFC 6455 5.5.3).

By default the connection must survive the pings: the server must have
matched --pongs pongs (it counts them and says so; the test waits for that,
not for a time) while the connection stays open; then wsclient's input ends
and it closes cleanly with 1000.

With --no-strict (wsclient -no-strict, whose pongs carry no data) the test
pins the old behaviour: no pong is matched, the server fails the connection
with 1011 "keepalive ping timeout" and wsclient ends with status 4 and says
so. Every wait is for a line or a process end, bounded only against a hang.

usage: keepalive.py --wsclient PATH [--no-strict] [--pongs N]"""
import argparse
import os
import queue
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
# The Debian interpreter: python3-websockets is installed for it.
PYTHON = "/usr/bin/python3"
HANG_SECONDS = 60


class lines:
    """A process's standard output, line by line, as it comes."""

    def __init__(self, stream):
        self.queue, self.seen = queue.Queue(), []
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            self.queue.put(line.decode(errors="replace").rstrip("\n"))
        self.queue.put(None)

    def until(self, pattern):
        """The first line matching pattern; None at the end of the output or on a hang."""
        while True:
            try:
                line = self.queue.get(timeout=HANG_SECONDS)
            except queue.Empty:
                return None
            if line is None:
                self.queue.put(None)
                return None
            self.seen.append(line)
            if re.match(pattern, line):
                return line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wsclient", required=True)
    parser.add_argument("--no-strict", action="store_true")
    parser.add_argument("--pongs", type=int, default=30)
    args = parser.parse_args()

    server = subprocess.Popen([PYTHON, os.path.join(HERE, "keepalive_server.py"), "--pongs", str(args.pongs)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems = []
    client = None
    try:
        events = lines(server.stdout)
        port = events.until(r"PORT \d+$")
        if not port:
            print("FAILED: the server did not start: " + server.stderr.read().decode(errors="replace")[-2000:])
            return 1
        command = [args.wsclient, "-t", str(HANG_SECONDS)] + (["-no-strict"] if args.no_strict else [])
        client = subprocess.Popen(command + ["ws://127.0.0.1:%s/" % port.split()[1]], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        outcome = events.until(r"(MATCHED \d+|SENT .*|CLOSE .*)$")
        if args.no_strict:
            if outcome != "SENT 1011 keepalive ping timeout":
                problems.append("expected the server to fail the connection for the ping timeout, got %r" % outcome)
            if any(line.startswith("PONG") for line in events.seen):
                problems.append("the server matched a pong of the old client")
        elif outcome != "MATCHED %d" % args.pongs:
            problems.append("the connection did not survive %d pings: %r" % (args.pongs, outcome))
        else:
            # Still open after the pongs; the client's close ends it cleanly.
            client.stdin.close()
            client.stdin = None
            close = events.until(r"CLOSE .*$")
            if close is None or not close.startswith("CLOSE 1000"):
                problems.append("the connection did not end with the client's clean close: %r" % close)
        try:
            stdout, stderr = client.communicate(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            client.kill()
            stdout, stderr = client.communicate()
            problems.append("wsclient did not end")
        text = stderr.decode(errors="replace")
        expected_status = 4 if args.no_strict else 0
        if client.returncode != expected_status:
            problems.append("wsclient ended with status %s, expected %d" % (client.returncode, expected_status))
        if args.no_strict and "the server closed with status 1011 (keepalive ping timeout)" not in text:
            problems.append("wsclient did not tell of the server's 1011 close")
        pongs = sum(1 for line in events.seen if line.startswith("PONG"))
        if outcome and outcome.startswith("SENT "):
            end = "the server closed with " + outcome[len("SENT "):]
        else:
            end = "closed by the client" if outcome and outcome.startswith("MATCHED") else repr(outcome)
        print("wsclient%s against python3-websockets pinging every 0.1 s: %d pong%s matched, then %s" % (
            " -no-strict" if args.no_strict else "", pongs, "" if pongs == 1 else "s", end))
        for problem in problems:
            print("FAILED: " + problem)
        if problems:
            print("server:\n" + "\n".join(events.seen[-10:]))
            print("wsclient's standard error:\n" + text[-2000:])
        return 1 if problems else 0
    finally:
        if client and client.poll() is None:
            client.kill()
            client.wait()
        server.terminate()
        try:
            server.wait(HANG_SECONDS)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
