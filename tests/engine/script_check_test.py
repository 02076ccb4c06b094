#!/usr/bin/env python3
"""module_test -check and the schema module_test.xsd, as a script author
meets them.

  script_check_test.py CASE RUNNER SCHEMA XMLLINT ROOT WORK

CASE is one of:
  mistakes         a table of scripts with one mistake each: the exact
                   diagnostic and exit status of -check, and whether the
                   schema refuses the script
  project_scripts  every script of examples/ and tests/scripts/: those meant
                   to pass check clean and the schema accepts them; the
                   others report exactly what is listed here
  writes_nothing   -check leaves the folder as it was and prints nothing on
                   standard output; a script naming the schema runs as before
  large_script     a script far larger than the script buffer: every finding
                   on its own line
"""
import os
import shutil
import subprocess
import sys

case, runner, schema, xmllint, root, work = sys.argv[1:7]
runner, schema, root, work = (os.path.abspath(p) for p in (runner, schema, root, work))
work = os.path.join(work, case)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []

START = '<exe obj="TestWebsocketClient"><start/></exe>\n'
SOCKET = (START + '<exe obj="WebsocketClientUser"><Connect uri="ws://127.0.0.1:8080/"/></exe>\n'
          '<chk obj="TcpSocketProvider"><CreateSocket use-ipv6="false" ret="sock1"/></chk>\n')


def script(steps):
    return "<test>\n<steps>\n" + steps + "</steps>\n</test>\n"


def write(folder, files):
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def check(args, cwd):
    proc = subprocess.run([runner, "-check"] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def schema_accepts(path, cwd):
    proc = subprocess.run([xmllint, "--noout", "--schema", schema, path], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    return proc.returncode == 0


# name, files (the first is checked unless args says otherwise), status,
# standard error exactly, whether the schema refuses the first file
MISTAKES = [
    ("clean session", {"a.xml": script(SOCKET + '<chk obj="sock1"><Connect address="127.0.0.1:8080"/></chk>\n'
                                       '<exe obj="sock1"><SocketRecvResult><data type="hex">00<sha1>61</sha1>'
                                       '<rc4 pwd="k">00</rc4></data></SocketRecvResult></exe>\n')},
     0, "", False),
    ("event typo", {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Conect uri="ws://a/"/></exe>\n')},
     0, "a.xml:4:32: warning: <Conect> is no event of WebsocketClientUser, which ignores it"
        " (did you mean <Connect>?)\n"
        "  WebsocketClientUser takes Connect, Close, Send, Recv\n", True),
    ("event of a kind that takes none", {"a.xml": script(START + '<exe obj="iomux"><Run/></exe>\n')},
     0, "a.xml:4:18: warning: <Run> is no event of iomux, which ignores it\n  iomux takes no events\n", True),
    ("call given as an event", {"a.xml": script(SOCKET + '<exe obj="sock1"><Connect address="x"/></exe>\n')},
     0, "a.xml:6:18: warning: <Connect> is no event of sock1, which ignores it\n"
        "  sock1 takes SocketConnectComplete, SocketClose, SocketSendResult, SocketRecvResult\n"
        "  <Connect> is a call: a chk step expects it\n", True),
    ("call typo", {"a.xml": script(SOCKET + '<chk obj="sock1"><Conect address="x"/></chk>\n')},
     1, "a.xml:6:18: error: <Conect> is no call of sock1 (did you mean <Connect>?)\n"
        "  sock1 is called Connect, Shutdown, Send, Recv\n", True),
    ("event given as a call", {"a.xml": script(START + '<chk obj="WebsocketClientUser"><Close/></chk>\n')},
     1, "a.xml:4:32: error: <Close> is no call of WebsocketClientUser\n"
        "  WebsocketClientUser is called WebsocketError, WebsocketConnectComplete, WebsocketCloseComplete, "
        "WebsocketSendResult, WebsocketRecvResult\n"
        "  <Close> is an event: an exe step injects it\n", True),
    ("call attribute no double compares",
     {"a.xml": script(SOCKET + '<chk obj="sock1"><Connect address="127.0.0.1:8080" port="9"/></chk>\n')},
     0, 'a.xml:6:52: warning: <Connect> of sock1 reads no attribute "port"\n'
        "  <Connect> of sock1 reads address\n", True),
    ("attribute near miss", {"a.xml": script(SOCKET + '<chk obj="sock1"><Recv len="2" recvpartial="true"/></chk>\n')},
     0, 'a.xml:6:32: warning: <Recv> of sock1 reads no attribute "recvpartial" (did you mean "recvPartial"?)\n'
        "  <Recv> of sock1 reads len, recvPartial\n", True),
    ("event attribute no double reads",
     {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Close note="bye"/></exe>\n')},
     0, 'a.xml:4:39: warning: <Close> of WebsocketClientUser reads no attribute "note"\n'
        "  <Close> of WebsocketClientUser reads no attributes\n", True),
    ("step attribute no step reads", {"a.xml": script('<exe obj="test_watch" id="x"/>\n')},
     0, 'a.xml:3:23: warning: <exe> reads no attribute "id"\n  <exe> reads obj\n', True),
    ("child element near miss",
     {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Send><date data="x"/></Send></exe>\n')},
     0, "a.xml:4:38: warning: <Send> of WebsocketClientUser reads no element <date> (did you mean <data>?)\n"
        "  <Send> of WebsocketClientUser reads data\n", True),
    ("text no double reads", {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Connect>ws://a/</Connect>'
                                               '</exe>\n')},
     0, "a.xml:4:32: warning: <Connect> of WebsocketClientUser reads no text\n", True),
    ("second element of a step", {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Recv/><Close/></exe>\n')},
     0, "a.xml:4:39: warning: <Close> is ignored: a step is read through its first element only\n", True),
    ("step data element near miss",
     {"a.xml": script(SOCKET + '<chk obj="sock1"><Send><data type="hex"><sha2>00</sha2></data></Send></chk>\n')},
     0, "a.xml:6:41: warning: step data have no element <sha2>, which adds nothing (did you mean <sha1>?)\n"
        "  step data elements are sha1, sha256, md5, rc4, urlencode, base64encode, s, z, crlf, cr, lf\n", True),
    ("step data attribute near miss",
     {"a.xml": script(SOCKET + '<chk obj="sock1"><Send><data type="text"><rc4 pw="k">a</rc4></data></Send></chk>\n')},
     0, 'a.xml:6:47: warning: <rc4> reads no attribute "pw" (did you mean "pwd"?)\n'
        "  <rc4> reads type, pwd, pwd-padding, key, padding\n", True),
    ("step data type near miss",
     {"a.xml": script(SOCKET + '<chk obj="sock1"><Send><data type="Hex">00</data></Send></chk>\n')},
     0, 'a.xml:6:24: warning: <data> of type "Hex" gives no bytes (did you mean "hex"?)\n'
        '  its "type" is hex or text\n', False),
    ("object no earlier step makes", {"a.xml": script(SOCKET + '<chk obj="sock2"><Shutdown/></chk>\n'
                                                      '<exe obj="sock2"><SocketClose/></exe>\n')},
     1, 'a.xml:6:1: error: no earlier step makes an object named "sock2" (did you mean "sock1"?)\n'
        "  objects made so far: IRandom, TcpSocketProvider, TestWebsocketClient, TlsSocketProvider, "
        "WebsocketClientUser, iomux, sock1, test_msg_store, test_watch\n", False),
    ("object made only by a later step", {"a.xml": script('<exe obj="WebsocketClientUser"><Recv/></exe>\n' + START)},
     1, 'a.xml:3:1: error: no earlier step makes an object named "WebsocketClientUser"\n'
        "  objects made so far: IRandom, TestWebsocketClient, test_msg_store, test_watch\n", False),
    ("object name in another case", {"a.xml": script('<exe obj="Test_watch"/>\n')},
     1, 'a.xml:3:1: error: no earlier step makes an object named "Test_watch" (did you mean "test_watch"?)\n'
        "  objects made so far: IRandom, TestWebsocketClient, test_msg_store, test_watch\n", False),
    ("unnamed object reached by exe",
     {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Connect uri="ws://a/"/></exe>\n'
                      '<chk obj="TcpSocketProvider"><CreateSocket use-ipv6="false"/></chk>\n'
                      '<chk obj=""><Connect address="a:80"/></chk>\n<exe obj=""><SocketClose/></exe>\n')},
     1, 'a.xml:7:1: error: no earlier step makes an object named ""\n'
        "  objects made so far: IRandom, TcpSocketProvider, TestWebsocketClient, TlsSocketProvider, "
        "WebsocketClientUser, iomux, test_msg_store, test_watch\n"
        "  an object made without a name is reached by chk steps only\n", False),
    ("object name too long", {"a.xml": script(START + '<exe obj="WebsocketClientUser"><Connect uri="ws://a/"/></exe>\n'
                                               '<chk obj="TcpSocketProvider"><CreateSocket use-ipv6="false" ret="%s"/>'
                                               '</chk>\n' % ("s" * 33))},
     1, 'a.xml:5:30: error: object name too long: "%s" (at most 32 characters)\n' % ("s" * 33), False),
    ("exe on a factory the service asks",
     {"a.xml": script('<exe obj="test_msg_store"><start/></exe>\n'
                      '<chk obj="IWebsocketListener"><Create ret="listener"/></chk>\n'
                      '<chk obj="IFcgi"><Create ret="fcgi"/></chk>\n<exe obj="IFcgi"><FcgiSocket ret="r"/></exe>\n')},
     1, 'a.xml:6:1: error: no exe step reaches "IFcgi": only its calls are checked\n', False),
    ("exe without obj", {"a.xml": script('<exe/>\n')},
     1, 'a.xml:3:1: error: <exe> step without an "obj" attribute\n', True),
    ("chk without a call", {"a.xml": script('<chk obj="test_watch"/>\n')},
     1, "a.xml:3:1: error: <chk> step of test_watch without a call: no call matches it\n", True),
    ("step tag near miss", {"a.xml": script('<exc obj="test_watch"/>\n')},
     1, "a.xml:3:1: error: unknown step <exc> (did you mean <exe>?)\n  steps are exe, chk and inc\n", True),
    ("include that does not open", {"d/a.xml": script('<inc file="parts/none.xml"/>\n')},
     1, "d/a.xml:3:1: error: file open failed\n"
        "  cannot open parts/none.xml: No such file or directory\n"
        "  nor d/parts/none.xml: No such file or directory\n", False),
    ("include cycle", {"a.xml": script('<inc file="b.xml"/>\n'), "b.xml": script('<inc file="a.xml"/>\n')},
     1, "b.xml:3:1: error: include cycle: \"a.xml\" is already being included\n"
        "  included from a.xml:3\n  in a.xml\n  in b.xml\n", False),
    ("mistake in an included script, found beside it",
     {"d/a.xml": script(START + '<inc file="b.xml"/>\n'),
      "d/b.xml": script('<exe obj="WebsocketClientUser"><Clse/></exe>\n')},
     0, "d/b.xml:3:32: warning: <Clse> is no event of WebsocketClientUser, which ignores it (did you mean <Close>?)\n"
        "  included from d/a.xml:4\n"
        "  WebsocketClientUser takes Connect, Close, Send, Recv\n", False),
    ("steps after an expected assertion",
     {"a.xml": script('<chk obj="test_watch"><ASSERT/></chk>\n<exe obj="nobody"/>\n<exe obj="test_watch"/>\n'),
      "b.xml": script('<exe obj="test_watch"/>\n')},
     0, "a.xml:4:1: warning: this step and those after it never run: the expected <ASSERT> at a.xml:3:1 ends the run\n"
        "b.xml: warning: not run: the expected <ASSERT> at a.xml:3:1 ends the run\n", False),
    ("text after an expected assertion, which no run reads",
     {"a.xml": script(START + START + '<chk obj="test_watch"><ASSERT/></chk>\n<exe obj="test_watch">\n')},
     0, "", True),
    ("objects live on into the next script",
     {"a.xml": script(SOCKET), "b.xml": script('<chk obj="sock1"><Connect address="127.0.0.1:8080"/></chk>\n')},
     0, "", False),
    ("text that is not well-formed", {"a.xml": "<test>\n<steps>\n<exe obj=\"test_watch\">\n</steps>\n</test>\n"},
     1, "a.xml:4:1: error: XML read error\n  found </steps>, which does not close <exe>\n", True),
    ("script without steps", {"a.xml": "<test/>\n"},
     1, "a.xml: error: top level tag test missing\n", False),
    ("script that does not open", {}, 1, "none.xml: error: file open failed\n"
                                         "  cannot open none.xml: No such file or directory\n", False),
    ("schema named by the script", {"a.xml": '<test xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                                             'xsi:noNamespaceSchemaLocation="module_test.xsd">\n<steps>\n'
                                             '<exe obj="test_watch"/>\n</steps>\n</test>\n'},
     0, "", False),
]

# Which files each mistake checks, when not the first one written.
ARGS = {
    "steps after an expected assertion": ["a.xml", "b.xml"],
    "objects live on into the next script": ["a.xml", "b.xml"],
    "script that does not open": ["none.xml"],
}


def mistakes():
    for i, (name, files, status, stderr, refused) in enumerate(MISTAKES):
        folder = os.path.join(work, str(i))
        os.makedirs(folder)
        write(folder, files)
        args = ARGS.get(name, list(files)[:1])
        got = check(args, folder)
        if got != (status, "", stderr):
            failures.append("%s: expected status %d and\n%s\ngot status %d, stdout %r and\n%s" %
                            (name, status, stderr, got[0], got[1], got[2]))
        if files and schema_accepts(args[0], folder) == refused:
            failures.append("%s: the schema %s it" % (name, "accepts" if refused else "refuses"))


# What -check finds in the project's own scripts, by the first line of each
# diagnostic. Each is a script made to fail, or one that feeds the runner
# what it ignores on purpose; every other script checks clean.
ID_MARKER = ':27: warning: <exe> reads no attribute "id"'
FOUND = {
    "tests/scripts/engine/assert_unexpected.xml": ["assert_unexpected.xml:10" + ID_MARKER],
    "tests/scripts/engine/cli_in_group.xml": ["cli_in_group.xml:17" + ID_MARKER],
    "tests/scripts/engine/cli_out_last_ignored.xml": ["cli_out_last_ignored.xml:9" + ID_MARKER],
    "tests/scripts/engine/cli_out_twice.xml": ["cli_out_twice.xml:11" + ID_MARKER],
    "tests/scripts/engine/diag_pass_quiet.xml": ["inc/level1.xml:5" + ID_MARKER, "inc/level2.xml:5" + ID_MARKER,
                                                 "inc/level1.xml:8" + ID_MARKER],
    "tests/scripts/engine/echo_lenient_script.xml": ["echo_lenient_script.xml:28" + ID_MARKER],
    "tests/scripts/engine/exe_on_test_watch.xml": [
        "exe_on_test_watch.xml:14:27: warning: <anything> is no event of test_watch, which ignores it"],
    "tests/scripts/engine/fail_exe_expected_chk.xml": [
        "fail_exe_expected_chk.xml:14:5: warning: this step and those after it never run: the expected <ASSERT> at "
        "fail_exe_expected_chk.xml:13:5 ends the run"],
    "tests/scripts/engine/fail_exe_expected_unknown.xml": [
        "fail_exe_expected_unknown.xml:11:5: error: unknown step <step>"],
    "tests/scripts/engine/fail_obj_missing.xml": ['fail_obj_missing.xml:13:5: error: <exe> step without an "obj" '
                                                  'attribute'],
    "tests/scripts/engine/fail_obj_not_found.xml": [
        'fail_obj_not_found.xml:11:5: error: no earlier step makes an object named "Test_watch" '
        '(did you mean "test_watch"?)'],
    "tests/scripts/engine/fail_result_write_stops_the_run.xml": [
        'fail_result_write_stops_the_run.xml:12:5: error: no earlier step makes an object named "nobody"'],
    "tests/scripts/engine/inc_by_next_check.xml": [
        "inc/expect_assert.xml:6:5: warning: this step and those after it never run: the expected <ASSERT> at "
        "inc/expect_assert.xml:5:5 ends the run"],
    "tests/scripts/engine/inc_cycle.xml": [
        'inc/cycle_b.xml:6:5: error: include cycle: "inc/cycle_a.xml" is already being included'],
    "tests/scripts/engine/inc_error_names_file.xml": [
        "inc/unknown_obj.xml:5" + ID_MARKER,
        'inc/unknown_obj.xml:6:5: error: no earlier step makes an object named "nobody"'],
    "tests/scripts/engine/inc_missing_file.xml": ["inc_missing_file.xml:13:5: error: file open failed"],
    "tests/scripts/engine/inc_nesting.xml": ["inc_nesting.xml:20" + ID_MARKER, "inc/level1.xml:5" + ID_MARKER,
                                             "inc/level2.xml:5" + ID_MARKER, "inc/level1.xml:8" + ID_MARKER,
                                             "inc_nesting.xml:22" + ID_MARKER],
    "tests/scripts/engine/inc_without_file.xml": ['inc_without_file.xml:15:5: error: <inc> step without a "file" '
                                                  'attribute'],
    "tests/scripts/engine/pi_between_steps.xml": ["pi_between_steps.xml:16" + ID_MARKER,
                                                  "pi_between_steps.xml:18" + ID_MARKER,
                                                  "pi_between_steps.xml:18:44: warning: <a> is no event of "
                                                  "test_watch, which ignores it",
                                                  "pi_between_steps.xml:20" + ID_MARKER],
    "tests/scripts/msg_store/accept_without_conn.xml": [
        'accept_without_conn.xml:22:5: error: no earlier step makes an object named ""'],
    "tests/scripts/msg_store/bind_missed.xml": [
        'bind_missed.xml:20:5: error: no earlier step makes an object named "c2" (did you mean "c1"?)'],
    "tests/scripts/msg_store/both_drivers.xml": [
        "both_drivers.xml:22:5: warning: this step and those after it never run: the expected <ASSERT> at "
        "both_drivers.xml:21:5 ends the run"],
    "tests/scripts/msg_store/connection.xml": [
        "connection.xml:41:19: warning: <WebsocketClose> is no event of c1, which ignores it",
        "connection.xml:42:25: warning: <WebsocketListenerClose> is no event of listener, which ignores it"],
    "tests/scripts/msg_store/duplicate_request.xml": [
        "duplicate_request.xml:28:5: warning: this step and those after it never run: the expected <ASSERT> at "
        "duplicate_request.xml:27:5 ends the run"],
    "tests/scripts/msg_store/fcgi_create_missed.xml": [
        'fcgi_create_missed.xml:17:5: error: no earlier step makes an object named "fcgi"'],
    "tests/scripts/msg_store/fcgi_request.xml": [
        "fcgi_request.xml:35:21: warning: <FcgiRequest> is no event of fcgi, which ignores it",
        "fcgi_request.xml:36:21: warning: <PutS> is no event of req1, which ignores it"],
    "tests/scripts/msg_store/listener_create_other_call.xml": [
        "listener_create_other_call.xml:20:35: error: <Bind> is no call of IWebsocketListener"],
    "tests/scripts/msg_store/start.xml": ["start.xml:27:31: warning: <stop> is no event of test_msg_store, which "
                                          "ignores it"],
    "tests/scripts/msg_store/start_without_listener.xml": [
        'start_without_listener.xml:25:5: error: no earlier step makes an object named "listener"'],
    "tests/scripts/websocket/create_socket_without_ret.xml": [
        'create_socket_without_ret.xml:19:5: error: no earlier step makes an object named ""'],
    "tests/scripts/websocket/ignored_events.xml": [
        "ignored_events.xml:23:36: warning: <stop> is no event of TestWebsocketClient, which ignores it",
        "ignored_events.xml:24:34: warning: <CreateSocket> is no event of TcpSocketProvider, which ignores it",
        "ignored_events.xml:25:22: warning: <Run> is no event of iomux, which ignores it",
        "ignored_events.xml:26:24: warning: <GetRandom> is no event of IRandom, which ignores it",
        "ignored_events.xml:27:21: warning: <SocketReset> is no event of sock, which ignores it",
        "ignored_events.xml:30:36: warning: <Open> is no event of WebsocketClientUser, which ignores it",
        "ignored_events.xml:31:27: warning: <ASSERT> is no event of test_watch, which ignores it"],
    "tests/scripts/websocket/mismatch_ret_too_long.xml": [
        'mismatch_ret_too_long.xml:14:34: error: object name too long: "a-socket-name-of-thirty-three-chr" '
        '(at most 32 characters)'],
    "tests/scripts/websocket/recv_second_recv.xml": [
        "recv_second_recv.xml:19:5: warning: this step and those after it never run: the expected <ASSERT> at "
        "recv_second_recv.xml:18:5 ends the run"],
    "tests/scripts/websocket/send_offline.xml": [
        "send_offline.xml:20:5: warning: this step and those after it never run: the expected <ASSERT> at "
        "send_offline.xml:19:5 ends the run"],
}


def project_scripts():
    scripts = []
    for top in ("examples", os.path.join("tests", "scripts")):
        for folder, _, names in os.walk(os.path.join(root, top)):
            rel = os.path.relpath(folder, root)
            if "inc" in rel.split(os.sep):
                continue  # parts, checked through the scripts that include them
            scripts += [os.path.join(rel, n) for n in names if n.endswith(".xml")]
    unseen = set(FOUND) - set(scripts)
    if unseen:
        failures.append("listed but not found: %s" % ", ".join(sorted(unseen)))
    for rel in sorted(scripts):
        # From the script's folder, where its scenario runs it.
        folder, name = os.path.split(os.path.join(root, rel))
        status, stdout, stderr = check([name], folder)
        found = [line for line in stderr.splitlines() if not line.startswith("  ")]
        expected = FOUND.get(rel, [])
        wanted_status = 1 if any(": error: " in line for line in expected) else 0
        if (status, stdout, found) != (wanted_status, "", expected):
            failures.append("%s: expected status %d and %s\ngot status %d, stdout %r and\n%s" %
                            (rel, wanted_status, expected, status, stdout, stderr))
        if not expected and not schema_accepts(name, folder):
            failures.append("%s checks clean, but the schema refuses it" % rel)


def listing(folder):
    seen = {}
    for path, _, names in os.walk(folder):
        for n in names:
            full = os.path.join(path, n)
            with open(full, "rb") as f:
                seen[os.path.relpath(full, folder)] = f.read()
    return seen


def writes_nothing():
    write(work, {"clean.xml": script(SOCKET + '<inc file="part.xml"/>\n'),
                 "part.xml": script('<chk obj="sock1"><Connect address="127.0.0.1:8080"/></chk>\n'),
                 "wrong.xml": script('<exe obj="nobody"/>\n<chk obj="test_watch"><ASSERT/></chk>\n<exe/>\n'),
                 "named.xml": '<test xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                              'xsi:noNamespaceSchemaLocation="module_test.xsd">\n<steps>\n'
                              '<exe obj="test_watch"/>\n</steps>\n</test>\n'})
    before = listing(work)
    for args in (["clean.xml"], ["wrong.xml"], ["clean.xml", "wrong.xml", "-out", "r.xml", "-junit", "j.xml"]):
        status, stdout, _ = check(args, work)
        if stdout != "":
            failures.append("-check %s printed on standard output: %r" % (" ".join(args), stdout))
        if listing(work) != before:
            failures.append("-check %s changed the folder" % " ".join(args))
    # Nothing to check is a command line the runner does not take.
    status, stdout, stderr = check([], work)
    if (status, stdout) != (2, "") or not stderr.startswith("module_test: '-check' needs the scripts to check after "
                                                             "it\n\nusage: module_test -in SCRIPT..."):
        failures.append("-check alone: status %d, %r, %r" % (status, stdout, stderr))
    # The runner ignores the schema's attributes: the run is the one without them.
    for name in ("named.xml",):
        proc = subprocess.run([runner, "-in", name, "-out", "r.xml"], cwd=work, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        if (proc.returncode, proc.stdout, proc.stderr) != (0, b"Module Test\n", b""):
            failures.append("a run of %s: status %d, %r, %r" % (name, proc.returncode, proc.stdout, proc.stderr))
        if subprocess.run([xmllint, "--noout", os.path.join(work, "r.xml")]).returncode != 0:
            failures.append("the result document of %s is not well-formed" % name)


def large_script():
    # Far larger than the script buffer, so that reading on compacts the
    # document: every step's "id" is told on its own line, at the attribute
    # or, for a step compaction copied, at the step's start.
    steps, fail_at = 3000, 2500
    subprocess.run([sys.executable, os.path.join(root, "tests", "gen_script.py"), "watch", str(steps), "big.xml",
                    "--text", "1000", "--fail-at", str(fail_at)], cwd=work, check=True, stdout=subprocess.DEVNULL)
    status, stdout, stderr = check(["big.xml"], work)
    found = [line for line in stderr.splitlines() if not line.startswith("  ")]
    expected_lines = []
    for i in range(steps + 1):  # and the closing step "last"
        line = i + 4
        if i == fail_at:
            expected_lines.append(("big.xml:%d:19: warning: <exe> reads no attribute \"id\"" % line,
                                   "big.xml:%d:1: warning: <exe> reads no attribute \"id\"" % line))
            expected_lines.append(("big.xml:%d:1: error: no earlier step makes an object named \"nobody\"" % line,))
        else:
            expected_lines.append(("big.xml:%d:23: warning: <exe> reads no attribute \"id\"" % line,
                                   "big.xml:%d:1: warning: <exe> reads no attribute \"id\"" % line))
    if status != 1 or stdout != "" or len(found) != len(expected_lines):
        failures.append("big.xml: status %d, stdout %r, %d diagnostics for %d" %
                        (status, stdout, len(found), len(expected_lines)))
        return
    for got, wanted in zip(found, expected_lines):
        if got not in wanted:
            failures.append("big.xml: %s, expected %s" % (got, " or ".join(wanted)))
            break


{"mistakes": mistakes, "project_scripts": project_scripts, "writes_nothing": writes_nothing,
 "large_script": large_script}[case]()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
