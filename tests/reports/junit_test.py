#!/usr/bin/env python3
"""The -junit report of whole runs, read by a real consumer (junitparser) and
checked against the strict JUnit schema (junit.xsd beside this file).

  junit_test.py RUNNER XMLLINT WORKDIR SCENARIO_DIR

Each case also runs without -junit: standard output, the exit status and the
result document must be the same either way.
"""
import os
import re
import shutil
import subprocess
import sys

import junitparser

runner, work, scenarios = (os.path.abspath(a) for a in (sys.argv[1], sys.argv[3], sys.argv[4]))
xmllint = sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

failures = []


def check(condition, case, what):
    if not condition:
        failures.append("%s: %s" % (case, what))
    return condition


def write(name, steps):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<test>\n  <steps>\n%s  </steps>\n</test>\n' % steps)
    return path


passing = write("pass.xml", '    <exe obj="test_watch" id="1"/>\n')
second = write("second.xml", '    <exe obj="test_watch" id="2"/>\n')
unknown_object = write("unknown.xml", '    <exe obj="test_watch"/>\n    <exe obj="nobody"/>\n')
asserting = write("assert.xml",
                  '    <exe obj="TestWebsocketClient"><start/></exe>\n'
                  '    <exe obj="WebsocketClientUser"><Send text="true"><data data="hi"/></Send></exe>\n'
                  '    <chk obj="test_watch"><ASSERT/></chk>\n'
                  '    <exe obj="test_watch" id="after"/>\n')
part = write("part.xml", '    <chk obj="sock"><Shutdown/></chk>\n')
including = write("including.xml", '    <inc file="%s"/>\n' % part)
teardown = os.path.join(scenarios, "websocket", "recv_after_teardown.xml")
# A name with characters XML does not allow (U+FFFE, U+FFFF, ESC).
odd_name = write("odd\ufffe\uffff\x1b.xml", '    <exe obj="nobody"/>\n')
odd_shown = os.path.join(work, "odd\\xef\\xbf\\xbe\\xef\\xbf\\xbf\\x1b.xml")
full = "/dev/full: No space left on device"

# name, -in paths, more arguments, working folder, status,
# [(test case, outcome, type, text in the message or None, file the message
#   names first or None)]
CASES = [
    ("one script", [passing], [], work, 0, [(passing, "passed", None, None, None)]),
    ("passed, failed, not run", [passing, unknown_object, second], [], work, 1, [
        (passing, "passed", None, None, None),
        (unknown_object, "failure", "obj not found", unknown_object + ":5:5: error: obj not found", unknown_object),
        (second, "skipped", None, "not run because %s failed" % unknown_object, None),
    ]),
    ("expected assertion with scripts queued", [passing, asserting, second, passing], [], work, 0, [
        (passing, "passed", None, None, None),
        (asserting, "passed", None, None, None),
        (second, "skipped", None, "not run because an assertion ended the run", None),
        (passing, "skipped", None, "not run because an assertion ended the run", None),
    ]),
    ("failure in an included script", [including], [], work, 1, [
        (including, "failure", "exe expected", part + ":4:5: error: exe expected", part),
    ]),
    ("code under test ends the run", ["recv_after_teardown.xml", passing], [], os.path.dirname(teardown), 1, [
        ("recv_after_teardown.xml", "failure", "the code under test cannot continue",
         "recv_after_teardown.xml:35:5: error: the code under test cannot continue", "recv_after_teardown.xml"),
        (passing, "skipped", None, "not run because recv_after_teardown.xml failed", None),
    ]),
    ("result file cannot be opened", [passing, second], ["-out", os.path.join(work, "none", "r.xml")], work, 1, [
        ("module_test", "error", "file open failed", "module_test: error: file open failed", None),
        (passing, "skipped", None, "not run because the run failed before it", None),
        (second, "skipped", None, "not run because the run failed before it", None),
    ]),
    # An output that could not be written is an error of the runner, after the
    # scripts, and the report does not read as a passed run.
    ("result document cannot be written", [passing, second], ["-out", "/dev/full"], work, 1, [
        (passing, "passed", None, None, None),
        (second, "passed", None, None, None),
        ("module_test", "error", "result write failed", "module_test: error: result write failed: " + full, None),
    ]),
    ("trace page cannot be written", [passing, second], ["-html", "/dev/full"], work, 1, [
        (passing, "passed", None, None, None),
        (second, "passed", None, None, None),
        ("module_test", "error", "page write failed", "module_test: error: page write failed: " + full, None),
    ]),
    ("trace page cannot be written after a failure", [unknown_object, second], ["-html", "/dev/full"], work, 1, [
        (unknown_object, "failure", "obj not found", unknown_object + ":5:5: error: obj not found", unknown_object),
        (second, "skipped", None, "not run because %s failed" % unknown_object, None),
        ("module_test", "error", "page write failed", "module_test: error: page write failed: " + full, None),
    ]),
    ("names XML does not allow", [odd_name], [], work, 1, [
        (odd_shown, "failure", "obj not found", None, None),
    ]),
]


def masked(document):
    # Hex dumps show buffer addresses, which differ from run to run.
    return re.sub(rb"[0-9a-f]{8}: ", b"ADDRESS: ", document) if document is not None else None


def run(args, cwd, result):
    if os.path.exists(result):
        os.remove(result)
    proc = subprocess.run([runner] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    document = None
    if os.path.exists(result):
        with open(result, "rb") as f:
            document = f.read()
    return proc, masked(document)


for index, (name, scripts, more, cwd, status, expected) in enumerate(CASES):
    result = os.path.join(work, "result%d.xml" % index)
    report = os.path.join(work, "junit%d.xml" % index)
    out = ["-out", result] + more
    plain, plain_document = run(["-in"] + scripts + out, cwd, result)
    proc, document = run(["-in"] + scripts + out + ["-junit", report], cwd, result)
    check(proc.returncode == status, name, "exit status %d, expected %d" % (proc.returncode, status))
    check(plain.returncode == proc.returncode, name, "-junit changed the exit status")
    check(plain.stdout == proc.stdout, name, "-junit changed standard output: %r" % proc.stdout)
    check(plain_document == document, name, "-junit changed the result document")
    check(document is None or subprocess.run([xmllint, "--noout", result]).returncode == 0, name,
          "the result document is not well-formed")
    if not check(os.path.exists(report), name, "no report written; stderr %r" % proc.stderr):
        continue

    lint = subprocess.run([xmllint, "--noout", "--schema", os.path.join(here, "junit.xsd"), report],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(lint.returncode == 0, name, "not of the JUnit shape: " + lint.stdout.decode())

    try:
        xml = junitparser.JUnitXml.fromfile(report)
    except Exception as e:  # not well-formed: told above by xmllint too
        check(False, name, "junitparser cannot read the report: %s" % e)
        continue
    suites = list(xml)
    if not check(len(suites) == 1, name, "%d test suites" % len(suites)):
        continue
    suite = suites[0]
    cases = list(suite)
    check([c.name for c in cases] == [e[0] for e in expected], name,
          "test cases %r" % [c.name for c in cases])
    outcomes = []
    for case, (_, outcome, kind, message, file) in zip(cases, expected):
        results = case.result
        got = "passed" if not results else type(results[0]).__name__.lower()
        outcomes.append(got)
        check(got == outcome, name, "%s: %s, expected %s" % (case.name, got, outcome))
        if not results:
            continue
        r = results[0]
        if message is not None:
            check(r.message == message, name, "%s: message %r, expected %r" % (case.name, r.message, message))
        if outcome in ("failure", "error"):
            check(r.type == kind, name, "%s: type %r" % (case.name, r.type))
            check((r.text or "").split("\n")[0] == r.message, name,
                  "%s: the message is not the first line of the text %r" % (case.name, r.text))
            # The file and the line are in the message, not in attributes.
            check(file is None or r.message.startswith(file + ":"), name,
                  "%s: the message %r does not name %r" % (case.name, r.message, file))
    for attribute, outcome in (("failures", "failure"), ("errors", "error"), ("skipped", "skipped")):
        count = int(suite._elem.get(attribute))
        check(count == outcomes.count(outcome), name, "%s=%d for %r" % (attribute, count, outcomes))
        if attribute != "skipped":
            check(xml._elem.get(attribute) == suite._elem.get(attribute), name, "testsuites %s differs" % attribute)
    check(int(suite._elem.get("tests")) == len(cases), name, "tests=%s" % suite._elem.get("tests"))
    # A run that failed never reads as one without failures and errors.
    check(status == 0 or int(suite._elem.get("failures")) + int(suite._elem.get("errors")) > 0, name,
          "a failed run without failures or errors")

# A report that cannot be written is told before anything runs.
result = os.path.join(work, "unwritable.xml")
proc, document = run(["-in", passing, "-out", result, "-junit", os.path.join(work, "none", "j.xml")], work, result)
check(proc.returncode == 1, "unwritable report", "exit status %d" % proc.returncode)
check(b"cannot write the JUnit report" in proc.stderr, "unwritable report", "stderr %r" % proc.stderr)
check(document is None, "unwritable report", "the result document was written")

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("ok: %d runs" % (len(CASES) + 1))
