#!/usr/bin/env python3
"""The runner as a process: what its files and descriptors look like around
the run, which the scenarios cannot set up.

  runner_process.py CASE RUNNER WORKDIR XMLLINT

CASE is one of the functions named in CASES below.
"""
import os
import shutil
import subprocess
import sys

SCRIPT = '<test><steps><exe obj="test_watch" id="1"/></steps></test>\n'


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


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


CASES = {f.__name__: f for f in (result_path_naming_a_script, closed_standard_descriptors)}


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
