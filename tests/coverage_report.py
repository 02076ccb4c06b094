#!/usr/bin/env python3
"""Checks the coverage report of a coverage build over the examples: the
summary names the client's files, each with its lines and a percentage, and
the HTML report has a page of each.

The examples write their counters into a folder of their own (GCOV_PREFIX),
so runs of other tests at the same time neither hide nor fake them; the
report runs over that folder with the build's .gcno files copied in.

usage: coverage_report.py RUNNER SOURCE_DIR BUILD_DIR CMAKE REPORT_SCRIPT GCOVR WORK_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys

CODE = ['websocket', 'msg_store', 'foundation']
# Files the examples reach, each with a percentage above 0.
REACHED = ['websocket/websocket_client.cpp', 'websocket/frame.cpp', 'websocket/handshake.cpp',
           'msg_store/msg_store.cpp']


def main():
    runner, source, build, cmake, script, gcovr, work = sys.argv[1:8]
    shutil.rmtree(work, ignore_errors=True)
    counters = os.path.join(work, 'counters')
    report = os.path.join(work, 'report')
    os.makedirs(counters)
    # The counters land at the path of each object below the build folder.
    depth = len([p for p in os.path.realpath(build).split(os.sep) if p])
    env = dict(os.environ, GCOV_PREFIX=counters, GCOV_PREFIX_STRIP=str(depth))
    for example in sorted(glob.glob(os.path.join(source, 'examples', '*.xml'))):
        run = subprocess.run([runner, '-in', example, '-out', os.path.join(work, 'result.xml')], cwd=source,
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode != 0:
            print('%s: status %d\n%s' % (example, run.returncode, run.stdout.decode()))
            return 1
    run = subprocess.run([cmake, '-DGCOVR=' + gcovr, '-DROOT=' + source, '-DOBJECTS=' + counters,
                          '-DOUT=' + report, '-DCOPY=' + build, '-DDETAIL=' + ';'.join(CODE),
                          '-DSUMMARY=' + ';'.join(CODE), '-P', script],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = run.stdout.decode()
    if run.returncode != 0:
        print('the report failed (%d)\n%s' % (run.returncode, out))
        return 1
    failures = []
    for name in REACHED:
        line = re.search(r'^%s\s+(\d+)\s+(\d+)\s+(\d+)%%' % re.escape(name), out, re.M)
        if not line or int(line.group(2)) == 0 or int(line.group(3)) == 0:
            failures.append('the summary gives no reached lines and percentage of ' + name)
    if not re.search(r'^TOTAL\s+\d+\s+\d+\s+\d+%', out, re.M):
        failures.append('the summary has no total')
    index = os.path.join(report, 'index.html')
    if not os.path.exists(index):
        failures.append('no HTML report ' + index)
    else:
        with open(index) as f:
            page = f.read()
        failures += ['the HTML report does not name ' + name for name in REACHED
                     if os.path.basename(name) not in page]
    for failure in failures:
        print(failure)
    if failures:
        print(out)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
