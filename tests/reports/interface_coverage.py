#!/usr/bin/env python3
"""The runner's -coverage FILE as a user meets it: the examples' interface
coverage against the steps they hold, runs adding up in one file (one after
the other and all at once), a failing run's file, files it cannot add to,
and what the project's own scripts leave unexercised.
Every file written must be well-formed (xmllint).

usage: interface_coverage.py RUNNER XMLLINT WORK_DIR SOURCE_DIR
"""
import collections
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

runner, xmllint, work, source = sys.argv[1:5]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
EXAMPLES = [os.path.join(source, 'examples', name) for name in ('websocket_session.xml', 'msg_store_session.xml')]
failures = []


def run(scripts, coverage, *more):
    args = [runner, '-in'] + scripts + ['-out', os.path.join(work, 'result.xml'), '-coverage', coverage] + list(more)
    return subprocess.run(args, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def counts(path):
    """{(kind, 'event' or 'call', tag): count} and the runs of a coverage file."""
    if subprocess.run([xmllint, '--noout', path]).returncode != 0:
        failures.append('%s is not well-formed' % path)
    root = ET.parse(path).getroot()
    table = {}
    for kind in root:
        for word in kind:
            table[(kind.get('kind'), word.tag, word.get('name'))] = int(word.get('count'))
    return table, int(root.get('runs'))


def steps(path):
    """How many exe steps carry each event tag, and chk steps each call tag."""
    found = collections.Counter()
    for step in ET.parse(path).getroot().find('steps'):
        child = next(iter(step), None)
        if step.tag in ('exe', 'chk') and child is not None:
            found[('event' if step.tag == 'exe' else 'call', child.tag)] += 1
    return found


def by_tag(table):
    found = collections.Counter()
    for (_, what, tag), n in table.items():
        found[(what, tag)] += n
    return +found


def expect(what, got, wanted):
    if got != wanted:
        failures.append('%s: %r, expected %r' % (what, got, wanted))


# Each example alone: every event and call its steps name is counted once per
# step, and nothing else; the kinds no step reaches are listed with 0.
single = {}
for example in EXAMPLES:
    path = os.path.join(work, os.path.basename(example))
    r = run([example], path)
    expect('%s status' % example, r.returncode, 0)
    single[example], runs = counts(path)
    expect('%s runs' % example, runs, 1)
    expect('%s counts by tag' % example, by_tag(single[example]), +steps(example))
expect('the examples list the same entries', set(single[EXAMPLES[0]]), set(single[EXAMPLES[1]]))
expect('the websocket example lists the message store doubles at 0',
       [single[EXAMPLES[0]][k] for k in (('WebsocketConn', 'event', 'WebsocketRecv'), ('FcgiSocket', 'call', 'PutS'))],
       [0, 0])
expect('the websocket example reaches the socket double',
       single[EXAMPLES[0]][('TestSocket', 'event', 'SocketRecvResult')] > 0, True)
expect('the message store example reaches the FastCGI socket',
       single[EXAMPLES[1]][('FcgiSocket', 'call', 'PutS')] > 0, True)

# Two runs into one file add up.
both = os.path.join(work, 'both.xml')
for example in EXAMPLES:
    expect('%s into both.xml' % example, run([example], both).returncode, 0)
table, runs = counts(both)
expect('runs of two', runs, 2)
expect('two runs', table, {k: single[EXAMPLES[0]][k] + single[EXAMPLES[1]][k] for k in table})

# Runs that end at the same time lose nothing: the file is locked from the
# read to the write.
together = os.path.join(work, 'together.xml')
RUNS = 8
args = [runner, '-in', EXAMPLES[0], '-coverage', together]
started = [subprocess.Popen(args + ['-out', os.path.join(work, 'together_%d.xml' % i)], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(RUNS)]
expect('statuses of runs at once', [p.wait() for p in started], [0] * RUNS)
table, runs = counts(together)
expect('runs at once', runs, RUNS)
expect('counts of runs at once', table, {k: RUNS * n for k, n in single[EXAMPLES[0]].items()})

# A failing run writes its file: the steps before the failed check count,
# the failed one does not.
failing = os.path.join(work, 'failing_script.xml')
with open(failing, 'w') as f:
    f.write('<test><steps>\n'
            '<exe obj="TestWebsocketClient"><start/></exe>\n'
            '<exe obj="WebsocketClientUser"><Connect uri="ws://127.0.0.1:81/"/></exe>\n'
            '<chk obj="TcpSocketProvider"><CreateSocket use-ipv6="false" ret="sock"/></chk>\n'
            '<chk obj="sock"><Connect address="127.0.0.1:82"/></chk>\n'
            '</steps></test>\n')
failed = os.path.join(work, 'failed.xml')
r = run([failing], failed)
expect('failing run status', r.returncode, 1)
expect('failing run output', r.stdout, 'Module Test\nError: check failed\n')
if not os.path.exists(failed):
    failures.append('the failing run wrote no coverage file')
else:
    table, runs = counts(failed)
    expect('failing run runs', runs, 1)
    expect('failing run counts', +collections.Counter(table), collections.Counter({
        ('TestWebsocketClient', 'event', 'start'): 1,
        ('TestWebsocketClientUser', 'event', 'Connect'): 1,
        ('TestSocketProvider', 'call', 'CreateSocket'): 1,
    }))

# Standard error (the diagnostic and the summary of two scripts) and the
# trace page are the same with and without -coverage.
plain = subprocess.run([runner, '-in', EXAMPLES[0], failing, '-out', os.path.join(work, 'plain.xml'), '-html',
                        os.path.join(work, 'plain.html')], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
covered = run([EXAMPLES[0], failing], os.path.join(work, 'covered.xml'), '-html', os.path.join(work, 'covered.html'))
expect('standard error with -coverage', covered.stderr, plain.stderr)
if '1 passed, 1 failed' not in plain.stderr:
    failures.append('no summary of two scripts:\n' + plain.stderr)
with open(os.path.join(work, 'plain.html')) as a, open(os.path.join(work, 'covered.html')) as b:
    expect('trace page with -coverage', b.read() == a.read(), True)

# Files it cannot add to: the run says so and ends with status 1; a file
# that holds something else is left as it was.
other = os.path.join(work, 'other.xml')
with open(other, 'w') as f:
    f.write('<result/>\n')
for path, told in ((other, 'module_test: cannot write the interface coverage %s: Invalid argument\n' % other),
                   (os.path.join(work, 'no_folder', 'c.xml'),
                    'module_test: cannot write the interface coverage %s: No such file or directory\n'
                    % os.path.join(work, 'no_folder', 'c.xml'))):
    r = run([EXAMPLES[0]], path)
    expect('status with %s' % path, r.returncode, 1)
    if told not in r.stderr:
        failures.append('standard error with %s lacks %r:\n%s' % (path, told, r.stderr))
with open(other) as f:
    expect('a file that holds something else', f.read(), '<result/>\n')

# The project's own scripts exercise every event and call but the watch
# events of the socket providers and the websocket listener, which the
# runner never destroys. A new entry of the vocabulary needs a script.
suite = os.path.join(work, 'suite.xml')
scripts = []
for folder, _, files in os.walk(os.path.join(source, 'tests', 'scripts')):
    if os.path.basename(folder) != 'inc':
        scripts += [os.path.join(folder, f) for f in files if f.endswith('.xml')]
for script in sorted(scripts) + EXAMPLES:
    subprocess.run([runner, '-in', script, '-out', os.path.join(work, 'suite_result.xml'), '-coverage', suite],
                   cwd=os.path.dirname(script), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
table, runs = counts(suite)
expect('runs of the suite', runs, len(scripts) + len(EXAMPLES))
expect('what the suite leaves unexercised', sorted(k for k, n in table.items() if n == 0),
       [('test_watch', 'call', '_SOCKET_PROVIDER'), ('test_watch', 'call', '_WEBSOCKET_LISTENER')])

for failure in failures:
    print('FAIL: ' + failure)
sys.exit(1 if failures else 0)
