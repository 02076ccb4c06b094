#!/usr/bin/env python3
"""Runs one script-level scenario with the built runner and judges its outputs.

A scenario is a runner script whose top-level "test" element carries, beside
"steps", an "expect" element the runner never reads:

  <expect status="1" cwd="script|tmp">
    <args>-in {script} -out {result}</args>    optional; this is the default
    <file name="x.xml"><![CDATA[...]]></file>  written into {tmp} before the run (a
                                               name may hold folders: "parts/a.xml")
    <generate args="watch 30000 big.xml"/>     runs gen_script.py (beside this file)
                                               in {tmp} before the run; what it
                                               prints is {generated}
    <stdout>exact standard output</stdout>     optional
    <stdout-has>a fragment of it</stdout-has>  any number
    <stderr>exact standard error</stderr>      optional (empty: nothing at all)
    <stderr-has>a fragment of it</stderr-has>  any number; the diagnostic of a
                                               failing run, say
    <result>                                   fragments of the result document
      <has>...</has>                           must appear, each after the previous
      <lacks>...</lacks>                       must not appear anywhere
    </result>
    <result-exact>whole document</result-exact>
    <no-result/>                               the run must not write {result}
  </expect>

Placeholders in args, file names and expected texts: {script} (the scenario's
file name), {dir} (its folder), {result} (the result path), {tmp} (a fresh
folder), {generated} (the output of the generate elements). Every result document is checked with xmllint for well-formedness.
On failure the runner's own diagnosis (the error entry and the last debug
entries) is shown.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET


def fail(msg, result_text=None):
    print("FAIL: " + msg)
    if result_text is not None:
        errors = re.findall(r'<chk obj="test-engine">.*?</chk>', result_text)
        dbg = re.findall(r"<dbg><!\[CDATA\[(.*?)\n\]\]></dbg>", result_text, re.S)
        if errors:
            print("runner's error entry: " + errors[-1])
        if dbg:
            print("last debug entries:")
            for d in dbg[-8:]:
                print("  " + d)
        print("--- result document (last 3000 bytes) ---")
        print(result_text[-3000:])
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--xmllint", default="xmllint")
    ap.add_argument("--work", required=True)
    ap.add_argument("scenario")
    opt = ap.parse_args()

    scenario = os.path.abspath(opt.scenario)
    sdir = os.path.dirname(scenario)
    name = os.path.relpath(scenario, sdir)
    tag = re.sub(r"[^A-Za-z0-9_.-]", "_", os.path.splitext(os.path.basename(scenario))[0])
    work = os.path.join(os.path.abspath(opt.work), os.path.basename(sdir) + "__" + tag)
    shutil.rmtree(work, ignore_errors=True)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    result = os.path.join(work, "result.xml")

    expect = ET.parse(scenario).getroot().find("expect")
    if expect is None:
        fail("scenario has no <expect> element")

    generated = []

    def subst(text):
        return (text.replace("{script}", name).replace("{dir}", sdir)
                .replace("{result}", result).replace("{tmp}", tmp)
                .replace("{generated}", " ".join(generated)))

    for f in expect.findall("file"):
        path = os.path.join(tmp, subst(f.get("name")))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(subst(f.text or ""))

    generator = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_script.py")
    for g in expect.findall("generate"):
        made = subprocess.run([sys.executable, generator] + subst(g.get("args", "")).split(), cwd=tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if made.returncode != 0:
            fail("generate %r failed: %s" % (g.get("args"), made.stderr.decode("utf-8", "replace")))
        generated.append(made.stdout.decode("utf-8").strip())

    args_el = expect.find("args")
    args = subst(args_el.text if args_el is not None else "-in {script} -out {result}").split()
    cwd = tmp if expect.get("cwd") == "tmp" else sdir
    proc = subprocess.run([os.path.abspath(opt.runner)] + args, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    stdout = proc.stdout.decode("utf-8", "replace")
    stderr = proc.stderr.decode("utf-8", "replace")

    result_text = None
    if os.path.exists(result):
        with open(result, "rb") as r:
            result_text = r.read().decode("utf-8", "replace")

    want_status = int(expect.get("status", "0"))
    if proc.returncode != want_status:
        fail("exit status %d, expected %d; stdout: %r; stderr: %r"
             % (proc.returncode, want_status, stdout, proc.stderr.decode("utf-8", "replace")[-2000:]),
             result_text)

    el = expect.find("stdout")
    if el is not None and stdout != subst(el.text or ""):
        fail("standard output %r, expected %r" % (stdout, subst(el.text or "")), result_text)
    for el in expect.findall("stdout-has"):
        if subst(el.text or "") not in stdout:
            fail("standard output %r lacks %r" % (stdout, subst(el.text or "")), result_text)

    el = expect.find("stderr")
    if el is not None and stderr != subst(el.text or ""):
        fail("standard error %r, expected %r" % (stderr, subst(el.text or "")), result_text)
    for el in expect.findall("stderr-has"):
        if subst(el.text or "") not in stderr:
            fail("standard error %r lacks %r" % (stderr, subst(el.text or "")), result_text)

    if expect.find("no-result") is not None:
        if result_text is not None:
            fail("a result document was written", result_text)
        print("ok")
        return

    if result_text is None:
        fail("no result document was written")
    lint = subprocess.run([opt.xmllint, "--noout", result], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if lint.returncode != 0:
        fail("result document is not well-formed XML:\n" + lint.stderr.decode("utf-8", "replace")[:2000],
             result_text)

    el = expect.find("result-exact")
    if el is not None and result_text != subst(el.text or ""):
        fail("result document differs from the expected one:\n%r\nexpected:\n%r"
             % (result_text, subst(el.text or "")), result_text)

    res = expect.find("result")
    if res is not None:
        pos = 0
        for item in res:
            text = subst(item.text or "")
            if item.tag == "has":
                at = result_text.find(text, pos)
                if at < 0:
                    where = "anywhere" if text not in result_text else "after the previous fragment"
                    fail("result document lacks %r %s" % (text, where), result_text)
                pos = at + len(text)
            elif item.tag == "lacks":
                if text in result_text:
                    fail("result document holds %r" % text, result_text)
            else:
                fail("unknown expectation <%s>" % item.tag)
    print("ok")


if __name__ == "__main__":
    main()
