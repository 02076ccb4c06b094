#!/usr/bin/env python3
"""Scale of the runner on generated websocket sessions, side by side with
xmllint's streaming read of the same file.

  engine_scale.py RUNNER [--xmllint PATH] [--steps 10000,1000000] [--work DIR]
                  [--repeat N] [--compare OTHER_RUNNER] [--html]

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
"""
import statistics
import argparse
import os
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runner")
    ap.add_argument("--xmllint", default="xmllint")
    ap.add_argument("--steps", default="10000,1000000")
    ap.add_argument("--work", default=None)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--compare", default=None)
    ap.add_argument("--html", action="store_true")
    opt = ap.parse_args()
    work = opt.work or tempfile.mkdtemp(prefix="engine_scale.")
    print("%-8s %10s %8s | %8s %11s %8s %9s | %8s %8s %9s | %6s %6s" % (
        "runner", "steps", "MB", "time s", "steps/s", "MB/s", "peak kB", "xmllint", "MB/s", "peak kB", "x lint",
        "x run"))
    runners = [("runner", opt.runner, False)]
    if opt.html:
        runners.append(("html", opt.runner, True))
    if opt.compare:
        runners.append(("compare", opt.compare, False))
    for n in (int(s) for s in opt.steps.split(",")):
        script = os.path.join(work, "session%d.xml" % n)
        result = os.path.join(work, "session%d.result.xml" % n)
        subprocess.run([sys.executable, GEN, "websocket", str(n), script], check=True)
        size = os.path.getsize(script) / 1e6
        with open(script, encoding="utf-8") as f:
            steps = sum(1 for line in f if line.startswith(("<exe", "<chk", "<inc")))
        page = os.path.join(work, "session%d.html" % n)
        times = {label: [] for label, _, _ in runners}
        peaks = {label: 0 for label, _, _ in runners}
        lint_times = []
        lint_peak = 0
        for _ in range(max(1, opt.repeat)):
            for label, runner, with_page in runners:
                seconds, peak, status = measure([runner, "-in", script, "-out", result] +
                                                (["-html", page] if with_page else []))
                if status != 0:
                    sys.exit("%s ended with status %d on %s" % (runner, status, script))
                subprocess.run([sys.executable, GEN, "verify", script, result], check=True, stdout=subprocess.DEVNULL)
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
            print("%-8s %10d %8.1f | %8.3f %11.0f %8.1f %9d | %8.3f %8.1f %9d | %6.2f %6.2f" % (
                label, steps, size, seconds, steps / seconds, size / seconds, peaks[label], lint, size / lint,
                lint_peak, seconds / lint, seconds / plain))
        os.remove(script)
        os.remove(result)
        if os.path.exists(page):
            os.remove(page)

if __name__ == "__main__":
    main()
