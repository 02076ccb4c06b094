#!/usr/bin/env python3
"""The command line as a user meets it: help, arguments the runner does not
take, reports that would overwrite another file however it is spelled,
warnings about words it will not run, outputs that cannot be written, the
summary of several scripts on standard error, coloured on a terminal only,
and texts of scripts and paths shown there with their control bytes
escaped.

  cli_test.py RUNNER WORKDIR XMLLINT
"""
import os
import pty
import shutil
import subprocess
import sys

runner, work = (os.path.abspath(a) for a in sys.argv[1:3])
xmllint = sys.argv[3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []
# A folder, a link to it, and a link to a file that does not exist yet.
os.makedirs(os.path.join(work, "d"))
os.symlink("d", os.path.join(work, "linked"))
os.symlink("d/later.xml", os.path.join(work, "to_later.xml"))

for name, steps in (("a.xml", '<exe obj="test_watch" id="a"/>'), ("b.xml", '<exe obj="nobody"/>'),
                    ("c.xml", '<exe obj="test_watch" id="c"/>')):
    with open(os.path.join(work, name), "w") as f:
        f.write("<test><steps>%s</steps></test>" % steps)
with open(os.path.join(work, "a.xml")) as f:
    script_a = f.read()

BANNER = "Module Test\n"
USAGE = "usage: module_test -in SCRIPT... [-out RESULT] [-junit REPORT] [-html PAGE] [-coverage FILE] [-update] [-debug]\n"

# arguments (split at blanks, or a list), status, standard output (exact,
# or None: begins with the banner), fragments of standard error (None: it
# must be empty), whether r.xml is written, and optionally fragments
# standard error must not hold
FAILED_PAGE = "failed   module_test: page write failed: /dev/full: No space left on device\n"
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
    ("-in a.xml -out r.xml -coverage", 2, BANNER, ["'-coverage' needs the path of the file", USAGE], False),
    ("-in a.xml -out r.xml -coverage ./a.xml", 2, BANNER,
     ["the interface coverage './a.xml' would overwrite the script"], False),
    ("-in a.xml -out r.xml -coverage ./r.xml", 2, BANNER,
     ["the interface coverage './r.xml' is also the result document"], False),
    ("-in a.xml -out r.xml -junit j.xml -coverage ./j.xml", 2, BANNER,
     ["the interface coverage './j.xml' is also another report"], False),
    ("-in a.xml -out r.xml -html p.html -coverage d/../p.html", 2, BANNER,
     ["the interface coverage 'd/../p.html' is also another report"], False),
    ("-in a.xml -out r.xml -html r.xml", 2, BANNER, ["the trace page 'r.xml' is also the result document"], False),
    ("-in a.xml -out r.xml -html p.html -junit p.html", 2, BANNER,
     ["the JUnit report and the trace page are both 'p.html'"], False),
    # One file under two spellings is still one file, whether it exists or not.
    ("-in a.xml -out d/r.xml -junit d/./r.xml", 2, BANNER,
     ["the JUnit report 'd/./r.xml' is also the result document"], False),
    ("-in a.xml -out d/r.xml -html d/./r.xml", 2, BANNER,
     ["the trace page 'd/./r.xml' is also the result document"], False),
    ("-in a.xml -out d/r.xml -html linked/../d/r.xml", 2, BANNER,
     ["the trace page 'linked/../d/r.xml' is also the result document"], False),
    ("-in a.xml -out d/r.xml -junit linked/r.xml", 2, BANNER,
     ["the JUnit report 'linked/r.xml' is also the result document"], False),
    ("-in a.xml -out d/later.xml -junit to_later.xml", 2, BANNER,
     ["the JUnit report 'to_later.xml' is also the result document"], False),
    ("-in a.xml -out r.xml -junit d/p.html -html ./d/p.html", 2, BANNER,
     ["the JUnit report and the trace page are both './d/p.html'"], False),
    ("-in a.xml -out r.xml -junit ./r.xml", 2, BANNER, ["the JUnit report './r.xml' is also the result document"],
     False),
    ("-in a.xml -out r.xml -html %s/a.xml" % work, 2, BANNER, ["would overwrite the script 'a.xml'"], False),
    ("-in a.xml -out r.xml -html d/r.xml -junit linked/j.xml", 0, BANNER, None, True),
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
    # An output that cannot be written fails the run, says where and why, and
    # the summary does not count the run as passed.
    ("-in a.xml c.xml -out r.xml -html /dev/full", 1, BANNER,
     ["module_test: cannot write the trace page /dev/full: No space left on device\n",
      "passed   c.xml\n" + FAILED_PAGE + "2 passed, 1 failed, 0 not run (2 scripts and the runner)\n"], True, ["0 failed"]),
    ("-in a.xml -out r.xml -html /dev/full", 1, BANNER,
     ["module_test: cannot write the trace page /dev/full: No space left on device\n"], True),
    ("-in a.xml c.xml -out r.xml -junit /dev/full", 1, BANNER,
     ["module_test: cannot write the JUnit report /dev/full: No space left on device\n",
      "failed   module_test: JUnit write failed: /dev/full: No space left on device\n2 passed, 1 failed"], True,
     ["0 failed"]),
    ("-in a.xml c.xml -out /dev/full", 1, BANNER + "Error: result write failed\n",
     ["result write failed: /dev/full: No space left on device\n",
      "failed   module_test: result write failed: /dev/full: No space left on device\n2 passed, 1 failed"], False,
     ["0 failed"]),
    ("-in a.xml b.xml -out r.xml -html /dev/full", 1, BANNER + "Error: obj not found\n",
     ["failed   b.xml at b.xml:1: obj not found\n" + FAILED_PAGE + "1 passed, 2 failed, 0 not run (2 scripts and the runner)\n"],
     True),
    ("-in a.xml -out r.xml -html none/p.html", 1, BANNER + "Error: file open failed\n",
     ["module_test: error: file open failed\n  cannot write the trace page none/p.html: No such file or directory\n"],
     True),
    ("-in a.xml -out r.xml -junit none/j.xml", 1, BANNER,
     ["module_test: cannot write the JUnit report none/j.xml: No such file or directory\n"], False),
]

for args, status, stdout, stderr, result, *more in CASES:
    absent = more[0] if more else []
    r = os.path.join(work, "r.xml")
    # Each case starts without the files an earlier one wrote.
    for made in [r] + [os.path.join(work, "d", name) for name in os.listdir(os.path.join(work, "d"))]:
        if os.path.exists(made):
            os.remove(made)
    proc = subprocess.run([runner] + (args if isinstance(args, list) else args.split()), cwd=work,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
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
    for fragment in absent:
        if fragment in err:
            fail("standard error holds %r" % fragment)
    if "\033" in err:
        fail("colour on a pipe")
    if os.path.exists(r) != result:
        fail("result document %s" % ("written" if os.path.exists(r) else "missing"))
    if result and subprocess.run([xmllint, "--noout", r]).returncode != 0:
        fail("the result document is not well-formed")

with open(os.path.join(work, "a.xml")) as f:
    if f.read() != script_a:
        failures.append("a script was overwritten by a report")

# A result document that cannot be written, at the end or in the middle of a
# script (more steps than one block of the document): the trace page, done
# after it, ends with its error entry, and the JUnit report, done after both,
# fails the script the run ended in or has the runner's error.
with open(os.path.join(work, "long.xml"), "w") as f:
    f.write("<test><steps>%s</steps></test>" % "".join('<exe obj="test_watch" id="%d"/>' % i for i in range(3000)))
PAGE_ERROR = ('<div class="error" id="error" data-obj="test-engine"><b>error</b> <span class="cause">result write '
              'failed</span> <span class="file">/dev/full</span></div>\n')
REFLECTED = [
    ("a.xml c.xml", ["failed   module_test: result write failed: /dev/full: No space left on device\n"],
     ['<error message="module_test: error: result write failed: /dev/full: No space left on device" '
      'type="result write failed">']),
    ("long.xml c.xml", ["failed   long.xml: result write failed\nnot run  c.xml\n"],
     ['<failure message="long.xml: error: result write failed: /dev/full: No space left on device" '
      'type="result write failed">']),
]
for scripts, summary, junit in REFLECTED:
    for made in ("p.html", "j.xml"):
        if os.path.exists(os.path.join(work, made)):
            os.remove(os.path.join(work, made))
    proc = subprocess.run([runner, "-in"] + scripts.split() + ["-out", "/dev/full", "-html", "p.html", "-junit", "j.xml"],
                          cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    err = proc.stderr.decode()
    if proc.returncode != 1 or proc.stdout != (BANNER + "Error: result write failed\n").encode():
        failures.append("%s to /dev/full: status %d, stdout %r" % (scripts, proc.returncode, proc.stdout))
    for fragment in ["result write failed: /dev/full: No space left on device\n"] + summary:
        if fragment not in err:
            failures.append("%s to /dev/full: standard error lacks %r:\n%s" % (scripts, fragment, err))
    with open(os.path.join(work, "p.html")) as f:
        page = f.read()
    if PAGE_ERROR not in page or 'Error: result write failed</a>' not in page or not page.endswith("</html>\n"):
        failures.append("%s to /dev/full: the page does not end with the failure:\n%s" % (scripts, page[-800:]))
    with open(os.path.join(work, "j.xml")) as f:
        report = f.read()
    if subprocess.run([xmllint, "--noout", os.path.join(work, "j.xml")]).returncode != 0 or \
            any(fragment not in report for fragment in junit):
        failures.append("%s to /dev/full: the JUnit report lacks the failure:\n%s" % (scripts, report))

# Texts of scripts and paths with control bytes: standard error shows each
# byte as \xNN, so nothing reaches the terminal raw and no name begins a line
# of its own. (name of the script, its steps or None for none,
# arguments after "-in" and the script, fragments of standard error)
FORGED = "x\x1b[2J\nFILE:1:1: error: y.xml"
SOCKET = ('<exe obj="TestWebsocketClient"><start/></exe>'
          '<exe obj="WebsocketClientUser"><Connect uri="ws://127.0.0.1:81/"/></exe>'
          '<chk obj="TcpSocketProvider"><CreateSocket use-ipv6="false" ret="s&#27;[2J"/></chk>'
          '<chk obj="s&#27;[2J"><Connect address="127.0.0.1:80"/></chk>')
SHOWN = [
    ("object.xml", '<exe obj="a&#27;[2Jb&#155;c&#13;d"/>', [],
     ['object.xml:1:14: error: obj not found\n  no test object is named "a\\x1b[2Jb\\xc2\\x9bc\\x0dd"\n']),
    ("ret.xml", SOCKET, [],
     ['  expected: <chk obj="s\\x1b[2J"><Connect address="127.0.0.1:80"/></chk>\n',
      '  actual:   <chk obj="s\\x1b[2J"><Connect address="127.0.0.1:81"/></chk>\n']),
    ("include.xml", '<inc file="x&#27;[2J&#10;FILE:1:1: error: y.xml"/>', [],
     ["include.xml:1:14: error: file open failed\n  cannot open x\\x1b[2J\\x0aFILE:1:1: error: y.xml: "]),
    (FORGED, '<exe obj="nobody"/>', ["a.xml"],
     ["x\\x1b[2J\\x0aFILE:1:1: error: y.xml:1:14: error: obj not found\n",
      "failed   x\\x1b[2J\\x0aFILE:1:1: error: y.xml at x\\x1b[2J\\x0aFILE:1:1: error: y.xml:1: obj not found\n"]),
    (FORGED, None, ["a.xml"],
     ["x\\x1b[2J\\x0aFILE:1:1: error: y.xml: error: file open failed\n"
      "  cannot open x\\x1b[2J\\x0aFILE:1:1: error: y.xml: No such file or directory\n"]),
    ("a.xml", None, ["-out", "r.xml", "-\x1b[2J"], ["unknown option '-\\x1b[2J'\n"]),
    ("a.xml", None, ["-out", "r.xml", "w\x1b[2J"], ["warning: 'w\\x1b[2J' is not run"]),
    ("a.xml", None, ["-out", "r.xml", "-junit", "\x1b]0;title\x07r.xml/"],
     ["cannot write the JUnit report \\x1b]0;title\\x07r.xml/: "]),
    ("a.xml", None, ["-out", "\x1bnone/r.xml"],
     ["  cannot write the result document \\x1bnone/r.xml: No such file or directory\n"]),
    ("s\x1b.xml", None, ["-out", "./s\x1b.xml"], ["result file ./s\\x1b.xml is the script s\\x1b.xml\n"]),
]
for name, steps, more, fragments in SHOWN:
    path = os.path.join(work, name)
    if os.path.exists(path) and name != "a.xml":
        os.remove(path)
    if steps is not None:
        with open(path, "w") as f:
            f.write("<test><steps>%s</steps></test>" % steps)
    proc = subprocess.run([runner, "-in", name] + more, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    err = proc.stderr.decode("utf-8", "replace")
    for fragment in fragments:
        if fragment not in err:
            failures.append("%r: standard error lacks %r:\n%s" % (name, fragment, err))
    raw = [c for c in err if (ord(c) < 0x20 and c not in "\n\t") or 0x7f <= ord(c) < 0xa0]
    forged = [line for line in err.splitlines() if line.startswith("FILE:")]
    if raw or forged:
        failures.append("%r: standard error holds control bytes %r or forged lines %r:\n%r" % (name, raw, forged, err))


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
