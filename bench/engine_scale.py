#!/usr/bin/env python3
"""Scale of the runner on generated websocket sessions, side by side with
xmllint's streaming read of the same file.

  engine_scale.py RUNNER [--xmllint PATH] [--steps 10000,1000000] [--work DIR]
                  [--repeat N] [--compare OTHER_RUNNER] [--html]
                  [--forms generated,pretty] [--pugixml PUGIXML_PRINT]
                  [--instructions STEPS]

For each size it writes a script with tests/gen_script.py (a connected client
receiving and sending messages), runs the runner on it, checks that it ended
with status 0 and echoed every step, and prints time, steps/s, MB/s and peak
memory for the runner and for `xmllint --stream --noout`. Peak memory must be
the same for every size (fixed buffers only) and time must grow linearly.

With --repeat N the runs of one size are interleaved N times (runner,
xmllint, then the --compare runner if given) and each figure is the median,
so that a slower moment of the machine falls on all of them alike; the
"x lint" column is the runner's median time over xmllint's, "x run" each
line's median time over the runner's, and a compared runner gets a line of
its own. With --html the runner also runs writing the
trace page beside the result document (-html), on a line of its own; its
peak memory must be flat as well.

Each size is run in two forms: the script as the generator writes it (one
step per line) and the same pretty-printed as people write scripts by hand
(`xmllint --format`: indented, children on lines of their own). With
--pugixml (bench/pugixml_print, built when pugixml is installed) a line
"pugixml" times pugixml reading the script in place and printing every step,
the anchor the whole run is held against.

With --instructions N the size N (default 100000) is also run once under
valgrind (callgrind, no cache model), which counts instructions: unlike
times these do not move with the load of the machine. It prints
instructions per input byte for the runner, the runner with -html, the
--compare runner and pugixml, and each over the runner's.
"""
import statistics
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "tests", "gen_script.py")


def measure(argv):
    """(seconds, peak resident kB, status) of one child process. The peak is
    the child's own high-water mark after its exec, read from /proc while it
    runs (a parent's wait4 figures would include the memory of this script)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    return time.perf_counter() - start, peak, proc.returncode


def write_script(n, form, work, xmllint):
    """The generated session of about n steps in form; its path."""
    generated = os.path.join(work, "session%d.xml" % n)
    if not os.path.exists(generated):
        subprocess.run([sys.executable, GEN, "websocket", str(n), generated], check=True)
    if form == "generated":
        return generated
    pretty = os.path.join(work, "session%d.pretty.xml" % n)
    with open(pretty, "wb") as out:
        subprocess.run([xmllint, "--format", generated], check=True, stdout=out)
    return pretty


def instructions(argv):
    """Instructions the process runs, as callgrind counts them."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    found = re.search(rb"Collected : ([0-9]+)", done.stderr)
    if not found:
        sys.exit("no instruction count from valgrind for %s" % argv[0])
    return int(found.group(1))


def count_instructions(opt, work, n):
    print("\ninstructions per input byte, %d steps (valgrind)" % n)
    print("%-10s %-9s %10s %8s" % ("form", "line", "per byte", "x run"))
    for form in opt.forms.split(","):
        script = write_script(n, form, work, opt.xmllint)
        size = os.path.getsize(script)
        result = os.path.join(work, "count.result.xml")
        lines = [("runner", [opt.runner, "-in", script, "-out", result])]
        if opt.html:
            lines.append(("html", [opt.runner, "-in", script, "-out", result, "-html",
                                   os.path.join(work, "count.html")]))
        if opt.compare:
            lines.append(("compare", [opt.compare, "-in", script, "-out", result]))
        if opt.pugixml:
            lines.append(("pugixml", [opt.pugixml, script]))
        counts = {label: instructions(argv) for label, argv in lines}
        for label, _ in lines:
            print("%-10s %-9s %10.2f %8.2f" % (form, label, counts[label] / size, counts[label] / counts["runner"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runner")
    ap.add_argument("--xmllint", default="xmllint")
    ap.add_argument("--steps", default="10000,1000000")
    ap.add_argument("--work", default=None)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--compare", default=None)
    ap.add_argument("--html", action="store_true")
    ap.add_argument("--forms", default="generated,pretty")
    ap.add_argument("--pugixml", default=None)
    ap.add_argument("--instructions", type=int, nargs="?", const=100000, default=None)
    opt = ap.parse_args()
    work = opt.work or tempfile.mkdtemp(prefix="engine_scale.")
    print("%-9s %-8s %10s %8s | %8s %11s %8s %9s | %8s %8s %9s | %6s %6s" % (
        "form", "runner", "steps", "MB", "time s", "steps/s", "MB/s", "peak kB", "xmllint", "MB/s", "peak kB",
        "x lint", "x run"))
    runners = [("runner", opt.runner, False)]
    if opt.html:
        runners.append(("html", opt.runner, True))
    if opt.compare:
        runners.append(("compare", opt.compare, False))
    if opt.pugixml:
        runners.append(("pugixml", opt.pugixml, False))
    for n, form in ((int(s), f) for s in opt.steps.split(",") for f in opt.forms.split(",")):
        script = write_script(n, form, work, opt.xmllint)
        result = os.path.join(work, "session%d.result.xml" % n)
        size = os.path.getsize(script) / 1e6
        # The steps as the generator wrote them, one per line, in either form.
        generated = os.path.join(work, "session%d.xml" % n)
        with open(generated, encoding="utf-8") as f:
            steps = sum(1 for line in f if line.startswith(("<exe", "<chk", "<inc")))
        page = os.path.join(work, "session%d.html" % n)
        times = {label: [] for label, _, _ in runners}
        peaks = {label: 0 for label, _, _ in runners}
        lint_times = []
        lint_peak = 0
        for _ in range(max(1, opt.repeat)):
            for label, runner, with_page in runners:
                if label == "pugixml":
                    seconds, peak, status = measure([runner, script])
                    if status != 0:
                        sys.exit("%s ended with status %d on %s" % (runner, status, script))
                    times[label].append(seconds)
                    peaks[label] = max(peaks[label], peak)
                    continue
                seconds, peak, status = measure([runner, "-in", script, "-out", result] +
                                                (["-html", page] if with_page else []))
                if status != 0:
                    sys.exit("%s ended with status %d on %s" % (runner, status, script))
                subprocess.run([sys.executable, GEN, "verify", generated, result], check=True,
                               stdout=subprocess.DEVNULL)
                times[label].append(seconds)
                peaks[label] = max(peaks[label], peak)
                if label == "runner":
                    lint_seconds, peak, lint_status = measure([opt.xmllint, "--stream", "--noout", script])
                    if lint_status != 0:
                        sys.exit("xmllint ended with status %d on %s" % (lint_status, script))
                    lint_times.append(lint_seconds)
                    lint_peak = max(lint_peak, peak)
        lint = statistics.median(lint_times)
        plain = statistics.median(times["runner"])
        for label, _, _ in runners:
            seconds = statistics.median(times[label])
            print("%-9s %-8s %10d %8.1f | %8.3f %11.0f %8.1f %9d | %8.3f %8.1f %9d | %6.2f %6.2f" % (
                form, label, steps, size, seconds, steps / seconds, size / seconds, peaks[label], lint, size / lint,
                lint_peak, seconds / lint, seconds / plain))
        os.remove(result)
        if os.path.exists(page):
            os.remove(page)
    if opt.instructions:
        count_instructions(opt, work, opt.instructions)
    for name in os.listdir(work):
        if name.startswith(("session", "count.")):
            os.remove(os.path.join(work, name))

if __name__ == "__main__":
    main()
