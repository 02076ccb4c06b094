#!/usr/bin/env python3
"""Where a broken script ends, as its author meets it: the place the
diagnostic names, the JUnit report, the result document.

  script_errors.py CASE RUNNER WORKDIR XMLLINT

CASE is one of the functions named in CASES below.
"""
import os
import re
import shutil
import subprocess
import sys

failures = []


def check(condition, case, what):
    if not condition:
        failures.append("%s: %s" % (case, what))
    return condition


def run(runner, script, timeout=120):
    """Runs one script with a result document and a JUnit report; None when
    the run does not end."""
    for path in ("r.xml", "j.xml"):
        if os.path.exists(path):
            os.remove(path)
    try:
        return subprocess.run([runner, "-in", script, "-out", "r.xml", "-junit", "j.xml"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def well_formed(xmllint, path):
    return os.path.exists(path) and subprocess.run([xmllint, "--noout", path], stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL).returncode == 0


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def place(stderr, script):
    """The line and column of the diagnostic's first line, or None."""
    found = re.match(re.escape(script) + r":(\d+):(\d+): error: ", stderr.decode("utf-8", "replace"))
    return (int(found.group(1)), int(found.group(2))) if found else None


def junit_lines(script):
    """Every line of script the JUnit report names, as FILE:LINE in a text
    or as a line attribute."""
    text = read("j.xml")
    return [int(n) for n in re.findall(re.escape(script) + r":(\d+)", text) + re.findall(r'\bline="(\d+)"', text)]


# The broken step stands on line 3 (after STEPS_BEFORE more in the far
# variant), between two good ones; column: where the diagnostic puts it.
BROKEN_STEPS = [
    ("text after a value", '<exe obj="test_watch" a="b"c/>', 29),
    ("quotes inside a value", '<exe obj="test_watch" a="say "hi""/>', 33),
    ("a tag that lost its end", '<exe obj="x" <x/>', 14),
    ("a '<' in text", '<exe obj="test_watch">a < b</exe>', 26),
    ("a name without a value", '<exe obj="test_watch" a/>', 24),
    ("an unquoted value", '<exe obj="test_watch" a=b/>', 25),
    ("an end tag of another name", '<exe obj="test_watch"></exe2>', 23),
]
STEPS_BEFORE = 8000  # far beyond the first read of the script buffer


def syntax_error_places(runner, xmllint):
    """A syntax error inside a step is reported on the line where xmllint
    finds it, not at the next step; the steps before it run, the result
    document stays well-formed, and the JUnit report names the same line."""
    for far in (False, True):
        before = "".join('<exe obj="test_watch" id="%d"/>\n' % i for i in range(STEPS_BEFORE)) if far else ""
        for name, step, column in BROKEN_STEPS:
            case = name + (" (far)" if far else "")
            script = "broken.xml"
            with open(script, "w") as f:
                f.write('<test><steps>\n<exe obj="test_watch" id="first"/>\n%s%s\n<exe obj="test_watch" id="next"/>\n'
                        '</steps></test>\n' % (before, step))
            line = 3 + (STEPS_BEFORE if far else 0)
            lint = subprocess.run([xmllint, "--noout", script], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            lint_line = re.match(re.escape(script) + r":(\d+):", lint.stderr.decode())
            if not check(lint_line and int(lint_line.group(1)) == line, case, "xmllint: %r" % lint.stderr[:200]):
                continue
            proc = run(runner, script)
            if not check(proc is not None, case, "the run did not end"):
                continue
            check(proc.returncode == 1 and proc.stdout == b"Module Test\nError: XML read error\n", case,
                  "status %d, stdout %r" % (proc.returncode, proc.stdout))
            check(place(proc.stderr, script) == (line, column), case,
                  "diagnostic at %r, expected line %d (xmllint's) and column %d:\n%s" %
                  (place(proc.stderr, script), line, column, proc.stderr.decode("utf-8", "replace")))
            if not check(well_formed(xmllint, "r.xml"), case, "the result document is not well-formed"):
                continue
            result = read("r.xml")
            check('<exe obj="test_watch" id="first"/>' in result and 'id="next"' not in result, case,
                  "the steps before the error did not run, or the one after it did")
            if check(well_formed(xmllint, "j.xml"), case, "the JUnit report is not well-formed"):
                lines = junit_lines(script)
                check(lines and all(n == line for n in lines), case,
                      "the JUnit report names lines %r, expected %d" % (lines, line))


OPENING = '<test><steps><exe obj="test_watch" id="1"/></steps>'


def nesting_depths(runner, xmllint):
    """After the steps, elements nest until 3071 are open ("test"
    included): at the limit the read goes on, one more ends it with the
    load error, at once, and a text that ends inside first says so."""
    # The '<' of the element that would be open as the 3072nd.
    deepest = len(OPENING) + 3 * 3070 + 1
    too_deep = (1, "XML error: <a> at line 1, column %d nests too deep: 3072 elements open, at most 3071" % deepest)
    rows = [
        # (name, elements nested in "test" after the steps, closed, what is inside the innermost, expected)
        ("closed, 3070 levels", 3070, True, "", (0, None)),
        ("closed, 3070 levels with many elements inside", 3070, True, "<b/>" * 3000, (0, None)),
        ("closed, 3071 levels", 3071, True, "", too_deep),
        ("closed, 3072 levels", 3072, True, "", too_deep),
        ("closed, 5000 levels", 5000, True, "", too_deep),
        ("open, 3071 levels", 3071, False, "", (1, "XML error: text ends inside <a> at line 1, column %d" %
                                                (len(OPENING) + 3 * 3071 + 1))),
        ("open, 3072 levels", 3072, False, "", too_deep),
        ("open, 3073 levels", 3073, False, "", too_deep),
    ]
    for name, depth, closed, inside, (status, debug) in rows:
        script = "deep.xml"
        with open(script, "w") as f:
            f.write(OPENING + "<a>" * depth + inside + ("</a>" * depth + "</test>\n" if closed else ""))
        proc = run(runner, script)
        if not check(proc is not None, name, "the run did not end"):
            continue
        check(proc.returncode == status, name, "status %d, expected %d" % (proc.returncode, status))
        if not check(well_formed(xmllint, "r.xml"), name, "the result document is not well-formed"):
            continue
        result = read("r.xml")
        check('<exe obj="test_watch" id="1"/>' in result, name, "the step did not run")
        if debug is None:
            check("<error " not in result, name, "an error entry:\n" + result[-600:])
            continue
        check("<dbg><![CDATA[%s\n]]></dbg>\n<chk obj=\"test-engine\"><error cause=\"XML read error\" file=\"%s\"/>"
              % (debug, script) in result, name, "expected the debug entry %r and the error entry:\n%s" %
              (debug, result[-600:]))
        column = int(debug.split("column ")[1].split()[0])
        check(place(proc.stderr, script) == (1, column), name,
              "diagnostic: %r" % proc.stderr.decode("utf-8", "replace"))


CASES = {f.__name__: f for f in (syntax_error_places, nesting_depths)}


def main():
    case, runner, work, xmllint = sys.argv[1:5]
    runner = os.path.abspath(runner)
    work = os.path.join(os.path.abspath(work), case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chdir(work)
    CASES[case](runner, xmllint)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
