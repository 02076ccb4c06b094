#!/usr/bin/env python3
"""Compares two runners' outputs byte for byte, for re-layouts that must
change no behaviour.

  compare_runners.py OLD_RUNNER NEW_RUNNER [ROOT]

Runs both runners from ROOT (default: this checkout) on every script under
tests/scripts, examples and tests/consumer/scripts (each alone), on all
examples together, and on generated sessions (passing, failing, a queue with
a missing script, and a websocket session, each of the last two also
pretty-printed as people write scripts: `xmllint --format`), each time writing the result document, the JUnit
report and the trace page. Exit status, standard output, standard error and
the three files must be equal once times and hexdump addresses (which differ
from run to run) are masked. Prints each case that differs and a count;
exits 1 when any does.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MASK = re.compile(rb'(?<=[\[>])[0-9a-f]{8}: |time="[0-9.]+"|timestamp="[^"]*"|[0-9]+\.[0-9]+ ?s\b|[0-9]+ ms\b')
OUTPUTS = ("status", "stdout", "stderr", "result", "junit", "page")


def cases(root, work):
    gen = os.path.join(root, "tests", "gen_script.py")
    for args in (["watch", "3000", "pass.xml"], ["watch", "3000", "fail.xml", "--fail-at", "1500"],
                 ["websocket", "3000", "session.xml"]):
        subprocess.run([sys.executable, gen] + args, cwd=work, check=True, stdout=subprocess.DEVNULL)
    pretty = []
    for name in ("fail.xml", "session.xml"):
        path = os.path.join(work, "pretty_" + name)
        with open(path, "wb") as out:
            subprocess.run(["xmllint", "--format", os.path.join(work, name)], check=True, stdout=out)
        pretty.append([path])
    scripts = sorted(glob.glob(root + "/tests/scripts/**/*.xml", recursive=True) + glob.glob(root + "/examples/*.xml") +
                     glob.glob(root + "/tests/consumer/scripts/*.xml"))
    found = [[os.path.relpath(s, root)] for s in scripts]
    found.append(sorted(os.path.relpath(s, root) for s in glob.glob(root + "/examples/*.xml")))
    passing, failing = os.path.join(work, "pass.xml"), os.path.join(work, "fail.xml")
    session = os.path.join(work, "session.xml")
    return found + [[passing], [failing], [passing, failing, "missing.xml"], [session]] + pretty


def run(runner, scripts, root, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    files = [os.path.join(folder, name) for name in ("result.xml", "junit.xml", "page.html")]
    argv = [runner, "-in"] + scripts + ["-out", files[0], "-junit", files[1], "-html", files[2]]
    done = subprocess.run(argv, cwd=root, capture_output=True, timeout=300)
    texts = [done.stdout, done.stderr]
    for path in files:
        try:
            with open(path, "rb") as f:
                texts.append(f.read())
        except OSError:
            texts.append(None)
    # Each runner writes into a folder of its own: its name is masked too.
    return [done.returncode] + [MASK.sub(b"T", t.replace(folder.encode(), b"F")) if t is not None else None for t in texts]


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    old, new = (os.path.abspath(p) for p in sys.argv[1:3])
    root = os.path.abspath(sys.argv[3] if len(sys.argv) == 4 else os.path.join(HERE, ".."))
    work = tempfile.mkdtemp(prefix="compare_runners.")
    try:
        all_cases = cases(root, work)
        differ = 0
        for scripts in all_cases:
            a = run(old, scripts, root, os.path.join(work, "old"))
            b = run(new, scripts, root, os.path.join(work, "new"))
            names = [name for name, x, y in zip(OUTPUTS, a, b) if x != y]
            if names:
                differ += 1
                print("differ:", " ".join(scripts), "(" + ", ".join(names) + ")")
        print(f"{len(all_cases)} cases, {differ} differ")
        sys.exit(1 if differ else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
