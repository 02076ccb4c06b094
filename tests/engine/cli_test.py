#!/usr/bin/env python3
"""The command line as a user meets it: help, arguments the runner does not
take, warnings about words it will not run, and the summary of several
scripts on standard error, coloured on a terminal only.

  cli_test.py RUNNER WORKDIR
"""
import os
import pty
import shutil
import subprocess
import sys

runner, work = (os.path.abspath(a) for a in sys.argv[1:3])
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []

for name, steps in (("a.xml", '<exe obj="test_watch" id="a"/>'), ("b.xml", '<exe obj="nobody"/>'),
                    ("c.xml", '<exe obj="test_watch" id="c"/>')):
    with open(os.path.join(work, name), "w") as f:
        f.write("<test><steps>%s</steps></test>" % steps)
with open(os.path.join(work, "a.xml")) as f:
    script_a = f.read()

BANNER = "Module Test\n"
USAGE = "usage: module_test -in SCRIPT... [-out RESULT] [-junit REPORT] [-html PAGE] [-debug]\n"

# arguments, status, standard output (exact, or None: begins with the
# banner), fragments of standard error (None: it must be empty), whether
# r.xml is written
CASES = [
    ("-h", 0, None, None, False),
    ("-in a.xml --help", 0, None, None, False),
    ("--in a.xml -out r.xml", 2, BANNER, ["unknown option '--in' (did you mean '-in'?)\n", "\n" + USAGE], False),
    ("-inn a.xml -out r.xml", 2, BANNER, ["unknown option '-inn'\n", USAGE], False),
    ("-in a.xml -out r.xml -", 2, BANNER, ["unknown option '-'\n"], False),
    ("-in a.xml -out r.xml -junit", 2, BANNER, ["'-junit' needs the path of the report", USAGE], False),
    ("-in a.xml -junit out.xml", 2, BANNER, ["the JUnit report 'out.xml' is also the result document"], False),
    ("-in a.xml -out r.xml -junit ./a.xml", 2, BANNER, ["the JUnit report './a.xml' would overwrite the script"],
     False),
    ("-in a.xml -out r.xml -html", 2, BANNER, ["'-html' needs the path of the page", USAGE], False),
    ("-in a.xml -out r.xml -html ./a.xml", 2, BANNER, ["the trace page './a.xml' would overwrite the script"],
     False),
    ("-in a.xml -out r.xml -html r.xml", 2, BANNER, ["the trace page 'r.xml' is also the result document"], False),
    ("-in a.xml -out r.xml -html p.html -junit p.html", 2, BANNER,
     ["the JUnit report and the trace page are both 'p.html'"], False),
    # Words the run does not queue are told, and the run goes on as before.
    ("-in a.xml -out r.xml c.xml", 0, BANNER, ["warning: 'c.xml' is not run: scripts follow -in directly\n"], True),
    ("-in a.xml -out r.xml -in c.xml", 0, BANNER,
     ["warning: 'c.xml' is not run: only the first -in group is queued\n"], True),
    ("-in a.xml -out r.xml -out", 0, BANNER, ["warning: '-out' at the end names no file and is ignored\n"], True),
    # One script that passes: nothing on standard error.
    ("-in a.xml -out r.xml", 0, BANNER, None, True),
    ("-in a.xml b.xml c.xml -out r.xml", 1, BANNER + "Error: obj not found\n",
     ["passed   a.xml\nfailed   b.xml at b.xml:1: obj not found\nnot run  c.xml\n1 passed, 1 failed, 1 not run (3 scripts)\n"],
     True),
    ("-in a.xml c.xml -out r.xml", 0, BANNER, ["passed   a.xml\npassed   c.xml\n2 passed, 0 failed, 0 not run (2 scripts)\n"],
     True),
]

for args, status, stdout, stderr, result in CASES:
    r = os.path.join(work, "r.xml")
    if os.path.exists(r):
        os.remove(r)
    proc = subprocess.run([runner] + args.split(), cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    out, err = proc.stdout.decode(), proc.stderr.decode()

    def fail(what):
        failures.append("%r: %s\n  stdout %r\n  stderr %r" % (args, what, out, err))

    if proc.returncode != status:
        fail("exit status %d, expected %d" % (proc.returncode, status))
    if stdout is not None and out != stdout:
        fail("standard output differs from %r" % stdout)
    if stdout is None and out != BANNER + USAGE + out[len(BANNER + USAGE):]:
        fail("standard output is not the banner and the usage")
    if stderr is None and err:
        fail("standard error is not empty")
    for fragment in stderr or []:
        if fragment not in err:
            fail("standard error lacks %r" % fragment)
    if "\033" in err:
        fail("colour on a pipe")
    if os.path.exists(r) != result:
        fail("result document %s" % ("written" if os.path.exists(r) else "missing"))

with open(os.path.join(work, "a.xml")) as f:
    if f.read() != script_a:
        failures.append("a script was overwritten by a report")


def summary_on_terminal(extra_env):
    """Standard error of a two-script run when it is a terminal."""
    env = dict(os.environ, TERM="xterm")
    env.pop("NO_COLOR", None)
    env.update(extra_env)
    master, slave = pty.openpty()
    proc = subprocess.Popen([runner, "-in", "a.xml", "b.xml", "-out", "r.xml"], cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        chunks.append(chunk)
    proc.wait(timeout=60)
    os.close(master)
    return b"".join(chunks).decode()


coloured = summary_on_terminal({})
if "\033[31mfailed\033[0m   b.xml" not in coloured or "\033[32mpassed\033[0m   a.xml" not in coloured:
    failures.append("no colour on a terminal: %r" % coloured)
# The diagnostic's severity word alone is coloured.
if "b.xml:1:14: \033[1m\033[31merror:\033[0m obj not found" not in coloured:
    failures.append("the diagnostic's error: is not red on a terminal: %r" % coloured)
plain = summary_on_terminal({"NO_COLOR": "1"})
if "\033" in plain or "failed   b.xml" not in plain or "b.xml:1:14: error: obj not found" not in plain:
    failures.append("colour with NO_COLOR set: %r" % plain)

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("ok")
