#!/usr/bin/env python3
"""-update as a user meets it: each script of update/ is run with -update in
a fresh copy of that folder, and must end with its status and "Error: "
line, write exactly the .new files it names (each equal byte for byte to
the one under update/expected/) and no other, tell each updated step on
standard error, and leave a well-formed result document whose steps end
with the error entry. Where the run went to its end, the .new files are
accepted (mv S.new S) and the scripts must then pass. A generated script
far larger than the script buffer has steps updated past the first read
and past compactions, one of them across the end of the first read. A
script read from a pipe is not updated.

  update_test.py RUNNER WORKDIR XMLLINT
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import gen_script  # noqa: E402

runner, work = (os.path.abspath(a) for a in sys.argv[1:3])
xmllint = sys.argv[3]
fixtures = os.path.join(HERE, "update")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []

# script, status, cause on standard output ("" for none), the .new files
# written, the places told "updated" on standard error, and the failure
# that stopped the run ("" when it went to its end)
CASES = [
    ("one_address.xml", 1, "check failed", ["one_address.xml.new"], ["one_address.xml:8:5"], ""),
    ("several.xml", 1, "check failed", ["several.xml.new"],
     ["several.xml:10:5", "several.xml:16:5", "several.xml:23:5", "several.xml:30:5", "several.xml:32:5"], ""),
    ("included.xml", 1, "check failed", ["inc/handshake_wrong.xml.new", "included.xml.new"],
     ["inc/handshake_wrong.xml:6:5", "inc/handshake_wrong.xml:13:5", "included.xml:25:5"], ""),
    # Seen again with the same call, an updated step is told once.
    ("twice_same.xml", 1, "check failed", ["inc/frame_sent.xml.new"], ["inc/frame_sent.xml:5:5"], ""),
    ("no_mismatch.xml", 0, "", [], [], ""),
    # An assertion the script expects ends the run after an updated step: it fails all the same.
    ("asserted.xml", 1, "check failed", ["asserted.xml.new"], ["asserted.xml:9:5"], ""),
    # What the update does not decide stops the run; what it decided before is written.
    ("refuse_other_call.xml", 1, "check missed", ["refuse_other_call.xml.new"], ["refuse_other_call.xml:8:5"],
     "refuse_other_call.xml:10:5: error: check missed"),
    ("refuse_other_object.xml", 1, "check missed", ["refuse_other_object.xml.new"],
     ["refuse_other_object.xml:8:5"], "refuse_other_object.xml:10:5: error: check missed"),
    ("refuse_never_came.xml", 1, "exe expected", ["refuse_never_came.xml.new"], ["refuse_never_came.xml:8:5"],
     "refuse_never_came.xml:9:5: error: exe expected"),
    ("refuse_not_a_check.xml", 1, "obj not found", ["refuse_not_a_check.xml.new"],
     ["refuse_not_a_check.xml:8:5"], "refuse_not_a_check.xml:9:5: error: obj not found"),
    ("refuse_twice_other.xml", 1, "check failed", ["inc/frame_sent.xml.new"], ["inc/frame_sent.xml:5:5"],
     "inc/frame_sent.xml:5:5: error: check failed"),
    ("refuse_twice_old.xml", 1, "check failed", ["inc/frame_sent.xml.new"], ["inc/frame_sent.xml:5:5"],
     "inc/frame_sent.xml:5:5: error: check failed"),
]

ERROR_ENTRY = re.compile(r'<chk obj="test-engine"><error cause="([^"]*)" file="([^"]*)"/></chk>\n</steps>')


def fail(case, message):
    failures.append("%s: %s" % (case, message))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def new_files(folder):
    found = []
    for parent, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(parent, n), folder) for n in names if n.endswith(".new")]
    return sorted(found)


def run(folder, script, update):
    result = os.path.join(folder, "result.xml")
    args = [runner, "-in", script, "-out", result, "-junit", os.path.join(folder, "junit.xml"),
            "-html", os.path.join(folder, "trace.html")] + (["-update"] if update else [])
    proc = subprocess.run(args, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return proc, result


def check_result(case, result, cause):
    junit = os.path.join(os.path.dirname(result), "junit.xml")
    lint = subprocess.run([xmllint, "--noout", "--stream", result, junit], stderr=subprocess.PIPE)
    if lint.returncode != 0:
        fail(case, "result document is not well-formed: " + lint.stderr.decode()[:500])
        return ""
    text = read(result).decode("utf-8", "replace")
    entry = ERROR_ENTRY.search(text)
    if cause and (not entry or entry.group(1) != cause):
        fail(case, "the steps do not end with the error entry %r" % cause)
    if not cause and entry:
        fail(case, "a passed run has an error entry")
    failures_told = re.search(r'failures="(\d+)"', read(junit).decode()).group(1)
    if failures_told != ("1" if cause else "0"):
        fail(case, "the JUnit report counts %s failures" % failures_told)
    return text


def check_case(script, status, cause, written, places, stopped):
    case = script
    folder = os.path.join(work, os.path.splitext(script)[0])
    shutil.copytree(fixtures, folder, ignore=shutil.ignore_patterns("expected"))
    originals = {name: read(os.path.join(folder, name[:-4])) for name in written}
    proc, result = run(folder, script, True)
    stdout, stderr = proc.stdout.decode(), proc.stderr.decode()
    if proc.returncode != status:
        fail(case, "status %d, expected %d; stderr: %s" % (proc.returncode, status, stderr[-1500:]))
    want_stdout = "Module Test\n" + ("Error: %s\n" % cause if cause else "")
    if stdout != want_stdout:
        fail(case, "standard output %r, expected %r" % (stdout, want_stdout))
    if new_files(folder) != sorted(written):
        fail(case, ".new files %s, expected %s" % (new_files(folder), sorted(written)))
    for name in written:
        path = os.path.join(folder, name)
        if os.path.exists(path) and read(path) != read(os.path.join(fixtures, "expected", name)):
            fail(case, "%s differs from the expected file" % name)
        # The script itself is never written.
        if read(os.path.join(folder, name[:-4])) != originals[name]:
            fail(case, "%s was written" % name[:-4])
    told = re.findall(r"^(\S+): updated$", stderr, re.M)
    if told != places:
        fail(case, "updated steps told %s, expected %s" % (told, places))
    for name in written:
        if "module_test: wrote %s: " % name not in stderr:
            fail(case, "standard error does not tell that %s was written" % name)
    if not written and "no step was updated" not in stderr:
        fail(case, "standard error does not say that no step was updated")
    if stopped and "the update stopped at %s" % stopped not in stderr:
        fail(case, "standard error does not say where the update stopped (%s): %s" % (stopped, stderr))
    text = check_result(case, result, cause)
    if text.count("step updated: ") < len(places):
        fail(case, "the result document does not mark each updated step")
    if stopped or not written:
        return
    # Accepting is renaming; the accepted scripts pass.
    for name in written:
        os.replace(os.path.join(folder, name), os.path.join(folder, name[:-4]))
    proc, result = run(folder, script, False)
    if proc.returncode != 0:
        fail(case, "the accepted scripts end with status %d: %s" % (proc.returncode, proc.stderr.decode()[-1500:]))
    check_result(case + " (accepted)", result, "")


def frame(payload, mask):
    """A masked text frame as the client sends it, in the data form of a
    .new step."""
    data = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    h = data.hex()
    return '<data type="hex">%s</data>' % " ".join(h[i:i + 8] for i in range(0, len(h), 8))


def check_large():
    """Steps updated across the end of the first read, after compactions and
    near the end of a script of megabytes; the .new differs from the script
    in exactly those steps, and passes."""
    case = "large script"
    folder = os.path.join(work, "large")
    os.makedirs(folder)
    lines = list(gen_script.websocket_lines(30000))
    sends = [i for i, l in enumerate(lines) if l.startswith('<chk obj="sock1"><Send><data type="hex">81 ')]
    receives = [i for i, l in enumerate(lines) if "<WebsocketRecvResult>" in l]
    head = len(gen_script.HEAD)
    # A frame step whose element spans the end of the first read (200000
    # bytes): blanks before it move its start to 40 bytes before that end.
    at_end = next(i for i in sends if head + sum(len(l) + 1 for l in lines[:i + 1]) > 200000)
    start = head + sum(len(l) + 1 for l in lines[:at_end])
    lines[at_end] = " " * (200000 - 40 - start) + lines[at_end]
    expected = list(lines)
    updates = []  # line index, the step's new text
    # A new random value: the mask and so the frame after it change.
    for i in (at_end, sends[len(sends) // 2]):
        assert lines[i - 1] == '<chk obj="IRandom"><GetRandom ret="0"/></chk>'
        lines[i - 1] = expected[i - 1] = '<chk obj="IRandom"><GetRandom ret="0x04030201"/></chk>'
        payload = bytes.fromhex(re.search(r"00000000 ([0-9a-f]+)<", lines[i]).group(1))
        updates.append((i, '<chk obj="sock1"><Send>%s</Send></chk>' % frame(payload, b"\x01\x02\x03\x04")))
    # One byte of a received message and of the last sent frame.
    r = receives[len(receives) * 3 // 4]
    updates.append((r, lines[r]))
    lines[r] = lines[r].replace('data="message', 'data="massage', 1)
    s = sends[-1]
    payload = bytes.fromhex(re.search(r"00000000 ([0-9a-f]+)<", lines[s]).group(1))
    updates.append((s, '<chk obj="sock1"><Send>%s</Send></chk>' % frame(payload, bytes(4))))
    lines[s] = lines[s][:-len("</data></Send></chk>") - 1] + "0</data></Send></chk>"
    for i, text in updates:
        indent = len(expected[i]) - len(expected[i].lstrip(" "))
        expected[i] = " " * indent + text
    script = os.path.join(folder, "large.xml")
    gen_script.write(script, lines)
    gen_script.write(os.path.join(folder, "expected.xml"), expected)
    proc, result = run(folder, "large.xml", True)
    stderr = proc.stderr.decode()
    if proc.returncode != 1:
        fail(case, "status %d, expected 1: %s" % (proc.returncode, stderr[-1500:]))
    # Line numbers: the head's three lines, then one step per line.
    places = sorted("large.xml:%d:%d" % (i + 4, len(lines[i]) - len(lines[i].lstrip(" ")) + 1) for i, _ in updates)
    told = sorted(re.findall(r"^(\S+): updated$", stderr, re.M))
    if told != places:
        fail(case, "updated steps told %s, expected %s" % (told, places))
    new = os.path.join(folder, "large.xml.new")
    if not os.path.exists(new):
        fail(case, "no .new written: " + stderr[-1500:])
        return
    if read(new) != read(os.path.join(folder, "expected.xml")):
        fail(case, "large.xml.new differs from the expected script")
    check_result(case, result, "check failed")
    os.replace(new, script)
    proc, result = run(folder, "large.xml", False)
    if proc.returncode != 0:
        fail(case, "the accepted script ends with status %d: %s" % (proc.returncode, proc.stderr.decode()[-1500:]))


def check_pipe():
    """A script read from a pipe cannot be read again: its step is not
    updated, and the run stops at it."""
    case = "script from a pipe"
    folder = os.path.join(work, "pipe")
    shutil.copytree(fixtures, folder, ignore=shutil.ignore_patterns("expected"))
    proc = subprocess.run([runner, "-in", "/dev/stdin", "-out", os.path.join(folder, "result.xml"), "-update"],
                          cwd=folder, input=read(os.path.join(folder, "one_address.xml")), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    stderr = proc.stderr.decode()
    if proc.returncode != 1 or proc.stdout.decode() != "Module Test\nError: check failed\n":
        fail(case, "status %d, stdout %r" % (proc.returncode, proc.stdout.decode()))
    if "not updated: /dev/stdin is not a file that can be read again" not in stderr or ": updated\n" in stderr:
        fail(case, "standard error: " + stderr)
    if new_files(folder):
        fail(case, ".new files written: %s" % new_files(folder))


def check_output_named_like_new():
    """A .new that would be one of the run's own outputs is not written: the
    result document, JUnit report or trace page stays what the run wrote."""
    script = "one_address.xml"
    for option in ("-out", "-junit", "-html"):
        case = "%s named %s.new" % (option, script)
        folder = os.path.join(work, "output" + option)
        shutil.copytree(fixtures, folder, ignore=shutil.ignore_patterns("expected"))
        outputs = {"-out": "result.xml", "-junit": "junit.xml", "-html": "trace.html"}
        outputs[option] = script + ".new"
        args = [runner, "-in", script, "-update"]
        for name, path in outputs.items():
            args += [name, path]
        proc = subprocess.run(args, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        stderr = proc.stderr.decode()
        if proc.returncode != 1:
            fail(case, "status %d" % proc.returncode)
        if "module_test: cannot write %s.new: it is an output of this run\n" % script not in stderr:
            fail(case, "standard error: " + stderr)
        if read(os.path.join(folder, script + ".new")) == read(os.path.join(fixtures, "expected", script + ".new")):
            fail(case, "the output was replaced by the script's update")
        if option != "-html":
            lint = subprocess.run([xmllint, "--noout", os.path.join(folder, script + ".new")], stderr=subprocess.PIPE)
            if lint.returncode != 0:
                fail(case, "the output is not well-formed: " + lint.stderr.decode()[:300])


for row in CASES:
    check_case(*row)
check_large()
check_pipe()
check_output_named_like_new()

for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
