#!/usr/bin/env python3
"""Checks that a runner built with coverage writes its counters on each way a
run ends, although every run ends through _exit.

Each run writes its counters into a folder of its own (GCOV_PREFIX), so runs
of other tests at the same time neither hide nor fake them.

usage: coverage_counters.py RUNNER SOURCE_DIR WORK_DIR
"""
import os
import shutil
import subprocess
import sys

SCRIPT_HEAD = '<?xml version="1.0" encoding="utf-8"?>\n<test><steps>\n'
SCRIPT_TAIL = '</steps></test>\n'

# name, script (steps inline, or a file of the project), result path, status
CASES = [
    ('status_0', 'examples/websocket_session.xml', None, 0),
    ('test_error', '<exe obj="test_watch"/><chk obj="test_watch"><ASSERT/></chk>\n', None, 1),
    ('expected_assertion',
     '<exe obj="TestWebsocketClient"><start/></exe>\n'
     '<exe obj="TestWebsocketClient"><start/></exe>\n'
     '<chk obj="test_watch"><ASSERT/></chk>\n', None, 0),
    ('unexpected_assertion', 'tests/scripts/engine/assert_unexpected.xml', None, 1),
    ('unhandled_state', 'tests/scripts/websocket/recv_after_teardown.xml', None, 1),
    ('failed_write', '<exe obj="test_watch"/>\n', '/dev/full', 1),
]

# Counters that every run must leave: the end of the process and the client.
EXPECTED = ['process.cpp.gcda', 'websocket_client.cpp.gcda']


def counters(folder):
    found = set()
    for _, _, files in os.walk(folder):
        found.update(f for f in files if f.endswith('.gcda'))
    return found


def main():
    runner, source, work = sys.argv[1:4]
    failures = []
    for name, script, result, status in CASES:
        folder = os.path.join(work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if script.endswith('.xml'):
            path = os.path.join(source, script)
        else:
            path = os.path.join(folder, 'script.xml')
            with open(path, 'w') as f:
                f.write(SCRIPT_HEAD + script + SCRIPT_TAIL)
        prefix = os.path.join(folder, 'gcda')
        env = dict(os.environ, GCOV_PREFIX=prefix, GCOV_PREFIX_STRIP='0')
        out = result or os.path.join(folder, 'result.xml')
        run = subprocess.run([runner, '-in', path, '-out', out], cwd=source, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode != status:
            failures.append('%s: status %d, expected %d\n%s%s' % (
                name, run.returncode, status, run.stdout.decode(), run.stderr.decode()))
            continue
        missing = [c for c in EXPECTED if c not in counters(prefix)]
        if missing:
            failures.append('%s: no counters written for %s' % (name, ', '.join(missing)))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
