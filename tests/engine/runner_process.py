#!/usr/bin/env python3
"""The runner as a process: what its files and descriptors look like around
the run, which the scenarios cannot set up.

  runner_process.py CASE RUNNER WORKDIR XMLLINT

CASE is one of the functions named in CASES below.
"""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SCRIPT = '<test><steps><exe obj="test_watch" id="1"/></steps></test>\n'


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_until(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            fail("gave up waiting for " + what)
        time.sleep(0.01)


def default_stop_signals():
    # A shell may start a job with SIGINT ignored, which the runner respects.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def catches(pid, number):
    """Whether the process has a handler for the signal (SigCgt of /proc)."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (number - 1) & 1 == 1
    except OSError:
        pass
    return False


def read(path):
    with open(path, "rb") as f:
        return f.read()


def well_formed(xmllint, path):
    return subprocess.run([xmllint, "--noout", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def result_path_naming_a_script(runner, work, xmllint):
    """A result path that names a queued script, however it is spelled, is
    refused before anything is written, and the script stays as it was."""
    os.mkdir("sub")
    with open("s.xml", "w") as f:
        f.write(SCRIPT)
    with open("other.xml", "w") as f:
        f.write(SCRIPT)
    os.symlink("s.xml", "link.xml")
    os.link("s.xml", "hard.xml")
    spellings = [
        ("the same path", ["-in", "s.xml", "-out", "s.xml"]),
        ("a leading ./", ["-in", "s.xml", "-out", "./s.xml"]),
        ("through a folder and back", ["-in", "s.xml", "-out", "sub/../s.xml"]),
        ("the absolute path", ["-in", "s.xml", "-out", os.path.abspath("s.xml")]),
        ("a symbolic link", ["-in", "s.xml", "-out", "link.xml"]),
        ("a hard link", ["-in", "s.xml", "-out", "hard.xml"]),
        ("the second of two scripts", ["-in", "other.xml", "s.xml", "-out", "s.xml"]),
        ("a script that does not exist yet", ["-in", "new.xml", "-out", "./new.xml"]),
    ]
    for what, args in spellings:
        proc = subprocess.run([runner] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 1 or proc.stdout != b"Module Test\nError: result file is a script\n":
            fail("%s: status %d, stdout %r" % (what, proc.returncode, proc.stdout))
        if read("s.xml") != SCRIPT.encode() or read("other.xml") != SCRIPT.encode():
            fail("%s: the script was changed" % what)
        if os.path.exists("new.xml"):
            fail("%s: the result file was created" % what)

    # A result beside the scripts, and one that exists already, are written.
    for args in (["-in", "s.xml", "link.xml", "-out", "r.xml"], ["-in", "s.xml", "-out", "r.xml"]):
        proc = subprocess.run([runner] + args, stdout=subprocess.PIPE)
        if proc.returncode != 0 or not well_formed(xmllint, "r.xml"):
            fail("%r: status %d, stdout %r" % (args, proc.returncode, proc.stdout))


def closed_standard_descriptors(runner, work, xmllint):
    """Started with standard input, output or error closed, the runner still
    keeps its banner and error lines out of the result document."""
    with open("s.xml", "w") as f:
        f.write(SCRIPT)
    for fd in (0, 1, 2):
        for script, status in (("s.xml", 0), ("none.xml", 1)):
            result = "r%d.xml" % fd
            if os.path.exists(result):
                os.remove(result)
            # The shell starts the runner with the descriptor closed.
            proc = subprocess.run(["sh", "-c", 'exec "$0" -in "$1" -out "$2" %d>&-' % fd, runner, script, result])
            if proc.returncode != status:
                fail("descriptor %d closed, %s: status %d, expected %d" % (fd, script, proc.returncode, status))
            text = read(result)
            if b"Module Test" in text or b"Error: " in text or not well_formed(xmllint, result):
                fail("descriptor %d closed, %s: the result document holds console output or is not "
                     "well-formed:\n%r" % (fd, script, text[-400:]))


LEAF = ['<exe obj="test_watch" id="%d"/>' % i for i in range(1000)]
FANOUT = 1000


def write_endless_script():
    """top.xml: 1000 includes of l1.xml, each 1000 includes of l0.xml, each
    1000 steps: 10^9 steps, tens of gigabytes of echo. Returns the size of
    that echo."""
    def script(name, steps):
        with open(name, "w") as f:
            f.write("<test><steps>\n" + "".join(s + "\n" for s in steps) + "</steps></test>\n")
    script("l0.xml", LEAF)
    script("l1.xml", ['<inc file="l0.xml"/>'] * FANOUT)
    script("top.xml", ['<inc file="l1.xml"/>'] * FANOUT)
    leaf_bytes = sum(len(step) + 1 for step in LEAF)
    return FANOUT * (len('<inc file="l1.xml"/>\n') + FANOUT * (len('<inc file="l0.xml"/>\n') + leaf_bytes))


def endless_echo():
    """The echo of top.xml's steps, line by line, as the run makes it."""
    for _ in range(FANOUT):
        yield '<inc file="l1.xml"/>'
        for _ in range(FANOUT):
            yield '<inc file="l0.xml"/>'
            yield from LEAF


def stopped_state(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] in "tT"


# The runner writes its document in blocks of this size: the steps it ran
# but has not written yet fit in one.
RESULT_BLOCK = 64 * 1024


def stopped_runs(runner, work, xmllint):
    """SIGINT or SIGTERM in the middle of a run: the document is finished at
    the next step with the error entry, everything echoed before is kept, and
    the run ends with status 1. Also while "-debug" waits for a debugger.

    The run is frozen with SIGSTOP first, so that the test knows it is in its
    steps with more to come when the stop signal arrives: the signal is
    pending when SIGCONT lets the run go on, and the script only reads and
    writes regular files, which no signal breaks off."""
    echo_size = write_endless_script()
    for name in ("SIGINT", "SIGTERM"):
        number = getattr(signal, name)
        result = "stopped_%s.xml" % name
        proc = subprocess.Popen([runner, "-in", "top.xml", "-out", result], stdout=subprocess.PIPE,
                                preexec_fn=default_stop_signals)
        # The first block of the document is on disk: the run is in its steps.
        wait_until(lambda: os.path.exists(result) and os.path.getsize(result) > 0, "the first block of " + result)
        proc.send_signal(signal.SIGSTOP)
        wait_until(lambda: proc.poll() is not None or stopped_state(proc.pid), "the run to stop")
        if proc.returncode is not None:
            fail("%s: the run ended before it was stopped (status %d)" % (name, proc.returncode))
        on_disk = read(result)
        if len(on_disk) + RESULT_BLOCK >= echo_size:
            fail("%s: the run may have reached its last step (%d bytes on disk)" % (name, len(on_disk)))
        proc.send_signal(number)
        proc.send_signal(signal.SIGCONT)
        try:
            stdout, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("%s: the run did not end" % name)
        text = read(result).decode("utf-8", "replace")
        if proc.returncode != 1 or stdout != b"Module Test\nError: run interrupted\n":
            fail("%s: status %d, stdout %r" % (name, proc.returncode, stdout))
        if not well_formed(xmllint, result):
            fail("%s: the document is not well-formed:\n%s" % (name, text[-600:]))
        entry = re.search(r'<dbg><!\[CDATA\[stopped by %s\n\]\]></dbg>\n'
                          r'<chk obj="test-engine"><error cause="run interrupted" file="(top|l1|l0)\.xml"/></chk>\n'
                          r'</steps>\n' % name, text)
        if not entry:
            fail("%s: the document lacks the error entry:\n%s" % (name, text[-600:]))
        # Every step up to the stop, in order, and all that was on disk before.
        steps = text[text.index("<steps>\n") + 8:entry.start()].splitlines()
        expected = endless_echo()
        if not read(result).startswith(on_disk) or any(step != next(expected) for step in steps):
            fail("%s: the steps echoed before the stop are not all kept:\n%s" % (name, text[-600:]))

        proc = subprocess.Popen([runner, "-debug", "-in", "top.xml", "-out", "waiting.xml"],
                                stdout=subprocess.PIPE, preexec_fn=default_stop_signals)
        wait_until(lambda: catches(proc.pid, number), "the runner to catch " + name)
        proc.send_signal(number)
        try:
            stdout, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("%s while waiting for a debugger: the runner did not end" % name)
        if proc.returncode != 1 or stdout != b"Module Test\nError: run interrupted\n":
            fail("%s while waiting for a debugger: status %d, stdout %r" % (name, proc.returncode, stdout))
        if os.path.exists("waiting.xml"):
            fail("%s while waiting for a debugger: a result document was written" % name)


def sleeping(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"


def stopped_while_blocked(runner, work, xmllint):
    """A run blocked in a call (here opening a FIFO nobody writes) ends on
    SIGTERM all the same, and the error names the stop, not the call."""
    os.mkfifo("fifo.xml")
    proc = subprocess.Popen([runner, "-in", "fifo.xml", "-out", "r.xml"], stdout=subprocess.PIPE,
                            preexec_fn=default_stop_signals)
    # Once the result file exists, the only place the runner can sleep is the
    # open of the FIFO.
    wait_until(lambda: os.path.exists("r.xml") and sleeping(proc.pid), "the runner to block on the FIFO")
    proc.send_signal(signal.SIGTERM)
    try:
        stdout, _ = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("the blocked run did not end")
    text = read("r.xml").decode("utf-8", "replace")
    if proc.returncode != 1 or stdout != b"Module Test\nError: run interrupted\n":
        fail("status %d, stdout %r" % (proc.returncode, stdout))
    entry = ('<dbg><![CDATA[stopped by SIGTERM: file open failed\n]]></dbg>\n'
             '<chk obj="test-engine"><error cause="run interrupted" file="fifo.xml"/></chk>\n')
    if entry not in text or not well_formed(xmllint, "r.xml"):
        fail("the document lacks the error entry or is not well-formed:\n" + text)


def stopped_while_reading(runner, work, xmllint):
    """A run busy reading a script that never ends (a FIFO this test keeps
    filling) ends on SIGTERM or SIGINT with the stop: after its steps, and
    inside a call whose next check lies beyond text still coming."""
    rows = [
        # (where, the script's beginning, what follows it for ever, the steps echoed before the stop)
        ("after the steps", '<test><steps>\n<exe obj="test_watch" id="1"/>\n</steps>\n', "<b/>" * 4096,
         ['<exe obj="test_watch" id="1"/>']),
        ("inside a call", '<test><steps>\n<exe obj="TestWebsocketClient"><start/></exe>\n'
         '<exe obj="WebsocketClientUser"><Connect uri="ws://127.0.0.1:8080/chat"/></exe>\n<!-- ', "-" * 16384,
         ['<exe obj="TestWebsocketClient"><start/></exe>',
          '<exe obj="WebsocketClientUser"><Connect uri="ws://127.0.0.1:8080/chat"/></exe>']),
    ]
    for where, head, filler, echoed in rows:
        for name in ("SIGTERM", "SIGINT"):
            case = "%s, %s" % (where, name)
            for path in ("fifo.xml", "r.xml"):
                if os.path.exists(path):
                    os.remove(path)
            os.mkfifo("fifo.xml")
            proc = subprocess.Popen([runner, "-in", "fifo.xml", "-out", "r.xml"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, preexec_fn=default_stop_signals)
            fed = {"bytes": 0, "pipe": None}
            feeder = threading.Thread(target=feed_for_ever, args=("fifo.xml", head, filler, fed), daemon=True)
            feeder.start()
            # More than the pipe and the script buffer hold has been written:
            # the runner has read on past its first buffer, into text that
            # has no end.
            wait_until(lambda: proc.poll() is not None or
                       (fed["pipe"] is not None and fed["bytes"] > fed["pipe"] + 2 * SCRIPT_BUFFER_SIZE),
                       case + ": the runner to read on")
            if proc.poll() is not None:
                fail("%s: the run ended before the signal, status %d" % (case, proc.returncode))
            proc.send_signal(getattr(signal, name))
            try:
                stdout, _ = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                fail("%s: the run did not end" % case)
            feeder.join()
            text = read("r.xml").decode("utf-8", "replace")
            if proc.returncode != 1 or stdout != b"Module Test\nError: run interrupted\n":
                fail("%s: status %d, stdout %r" % (case, proc.returncode, stdout))
            if not well_formed(xmllint, "r.xml"):
                fail("%s: the document is not well-formed:\n%s" % (case, text[-600:]))
            entry = ('<dbg><![CDATA[stopped by %s\n]]></dbg>\n'
                     '<chk obj="test-engine"><error cause="run interrupted" file="fifo.xml"/></chk>\n</steps>\n' % name)
            at = text.find("<steps>\n")
            for line in echoed + [entry]:
                at = text.find(line, at) if at >= 0 else -1
            if at < 0:
                fail("%s: the document lacks the steps or the error entry:\n%s" % (case, text[-600:]))


SCRIPT_BUFFER_SIZE = 200000  # the runner's script buffer
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)  # Linux


def feed_for_ever(path, head, filler, fed):
    """Writes head, then filler again and again, into the FIFO path, counting
    the filler's bytes and noting the pipe's size in fed. Opening waits for
    the reader's open; writing ends when the reader is gone."""
    try:
        with open(path, "wb", buffering=0) as fifo:
            fed["pipe"] = fcntl.fcntl(fifo.fileno(), F_GETPIPE_SZ)
            fifo.write(head.encode())
            chunk = filler.encode()
            while True:
                fed["bytes"] += fifo.write(chunk)
    except OSError:
        pass


CASES = {f.__name__: f for f in (result_path_naming_a_script, closed_standard_descriptors, stopped_runs,
                                  stopped_while_blocked, stopped_while_reading)}


def main():
    case, runner, work, xmllint = sys.argv[1:5]
    runner = os.path.abspath(runner)
    work = os.path.join(os.path.abspath(work), case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chdir(work)
    CASES[case](runner, work, xmllint)
    print("ok")


if __name__ == "__main__":
    main()
