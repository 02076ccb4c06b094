#!/usr/bin/env python3
"""Scale of the runner on generated websocket sessions, side by side with
xmllint's streaming read of the same file.

  engine_scale.py RUNNER [--xmllint PATH] [--steps 10000,1000000] [--work DIR]
                  [--html] [--repeat K]

For each size it writes a script with tests/gen_script.py (a connected client
receiving and sending messages), runs the runner on it, checks that it ended
with status 0 and echoed every step, and prints time, steps/s, MB/s and peak
memory for the runner and for `xmllint --stream --noout`. Peak memory must be
the same for every size (fixed buffers only) and time must grow linearly.
With --html the runner also runs writing the trace page beside the result
document (-html), on a line of its own with its time against the run
without it; its peak memory must be flat as well. With --repeat K each
runner time is the fastest of K runs (and its peak memory the highest) (the two kinds alternating), so
that a busy machine disturbs the comparison less.
"""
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
    ap.add_argument("--html", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    opt = ap.parse_args()
    work = opt.work or tempfile.mkdtemp(prefix="engine_scale.")
    print("%10s %8s | %8s %11s %8s %9s | %8s %8s %9s" % ("steps", "MB", "runner s", "steps/s", "MB/s", "peak kB",
                                                          "xmllint", "MB/s", "peak kB"))
    for n in (int(s) for s in opt.steps.split(",")):
        script = os.path.join(work, "session%d.xml" % n)
        result = os.path.join(work, "session%d.result.xml" % n)
        subprocess.run([sys.executable, GEN, "websocket", str(n), script], check=True)
        size = os.path.getsize(script) / 1e6
        with open(script, encoding="utf-8") as f:
            steps = sum(1 for line in f if line.startswith(("<exe", "<chk", "<inc")))
        page = os.path.join(work, "session%d.html" % n)
        runs = {False: [], True: []}
        for _ in range(opt.repeat):
            for with_page in ([False, True] if opt.html else [False]):
                argv = [opt.runner, "-in", script, "-out", result] + (["-html", page] if with_page else [])
                measured = measure(argv)
                if measured[2] != 0:
                    sys.exit("%s ended with status %d" % (" ".join(argv), measured[2]))
                runs[with_page].append(measured)
        seconds = min(r[0] for r in runs[False])
        peak = max(r[1] for r in runs[False])
        subprocess.run([sys.executable, GEN, "verify", script, result], check=True, stdout=subprocess.DEVNULL)
        lint_seconds, lint_peak, lint_status = measure([opt.xmllint, "--stream", "--noout", script])
        if lint_status != 0:
            sys.exit("xmllint ended with status %d on %s" % (lint_status, script))
        print("%10d %8.1f | %8.3f %11.0f %8.1f %9d | %8.3f %8.1f %9d" % (
            steps, size, seconds, steps / seconds, size / seconds, peak, lint_seconds, size / lint_seconds, lint_peak))
        if opt.html:
            html_seconds = min(r[0] for r in runs[True])
            html_peak = max(r[1] for r in runs[True])
            print("%10s %8.1f | %8.3f %11.0f %8.1f %9d | %.2fx the run without -html" % (
                "-html", os.path.getsize(page) / 1e6, html_seconds, steps / html_seconds, size / html_seconds,
                html_peak, html_seconds / seconds))
            os.remove(page)
        os.remove(script)
        os.remove(result)


if __name__ == "__main__":
    main()
