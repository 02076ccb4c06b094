#!/usr/bin/env python3
"""Checks the trace page of one run against its result document.

  page_check.py --runner R --xsl test.xsl --work DIR [--status N] [--html]
                [--browser] [--screenshot PNG] SCRIPT

Runs SCRIPT (from its own folder) with the runner, requires the exit status
N and a well-formed result document, and turns the document into a page with
xsltproc and test.xsl. With --html the runner also writes the page itself
(-html), and both pages must show the same thing. With --browser, chromium
(found on PATH) loads the result document over http from the loopback
address (test.xsl beside it) and, with --html, the runner's page from
file://, and dumps each DOM, which must hold the same; --screenshot saves a
picture of the runner's page (or, without --html, of the other).

Each page is read with Python's html.parser and must hold, in the order of
the document: one element of class "step" (plus "exe", "chk" or "inc") per
step echo, with data-obj naming its object (data-file for "inc"), its tag (b)
and name (i), and its call (code) as XML equal to the step's content; one element of class
"dbg" per debug entry, consecutive entries in one <details>; the error entry
as id "error" with its cause and file, linked from the summary. The summary
counts the steps, the legend lists the objects section, and the style rules
of the page give each row the last colour its object was announced with (no
colour for objects never announced).
"""
import argparse
import html
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ROW_TAGS = ("exe", "chk", "inc")
VOID = {"meta", "link", "br", "hr", "img", "input", "wbr"}


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


class Page(html.parser.HTMLParser):
    """What a trace page shows, in a form both pages can be compared in."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.items = []        # rows, debug entries and error entries in page order
        self.legend = []       # (data-obj, text, style) of each legend entry
        self.count = None      # the number of steps the summary shows
        self.failed = []       # (href, text) of links in the summary's error line
        self.head_style = None
        self.rules = []        # (name, colour) of every [data-obj] rule, in order
        self.ids = []          # every id attribute
        self.positions = []    # (data-script, data-line, id) of each row: the runner's page only
        self.diagnostic = None  # the error block's diagnostic text
        self.step_links = []   # hrefs of the error block's links
        self.dumps = []        # the data-dump label of each debug entry (None: none), the runner's page only
        self.groups = 0
        self.stack = []        # (tag, attrs, field): field is (record, key) or None
        self.in_head = False
        # A browser reads every CR (and CR LF) of a page as LF.
        self.feed(text.replace("\r\n", "\n").replace("\r", "\n"))
        self.close()
        for style in self.styles:
            for name, colour in re.findall(r'\[data-obj="((?:[^"\\]|\\.)*)"\]\{background:#([0-9a-f]{6})\}', style):
                self.rules.append((css_unescape(name), colour))

    styles = ()

    def classes(self, attrs):
        return (attrs.get("class") or "").split()

    def inside(self, cls=None, tag=None):
        for t, a, _ in reversed(self.stack):
            if (cls is None or cls in self.classes(a)) and (tag is None or t == tag):
                return a
        return None

    def in_row(self):
        """Whether the element just opened is a child of a step row."""
        return bool(self.stack) and self.stack[-1][0] == "div" and "step" in self.classes(self.stack[-1][1])

    def handle_starttag(self, tag, attr_list):
        attrs = dict(attr_list)
        if "id" in attrs:
            self.ids.append(attrs["id"])
        cls = self.classes(attrs)
        field = None
        if tag == "head":
            self.in_head = True
        elif tag == "style":
            field = ({"head": self.in_head}, "style")
        elif tag == "div" and "step" in cls:
            row = {"kind": "step", "classes": cls, "obj": attrs.get("data-obj"), "file": attrs.get("data-file"),
                   "tag": "", "name": "", "call": None}
            self.items.append(row)
            self.positions.append((attrs.get("data-script"), attrs.get("data-line"), attrs.get("id")))
        elif tag == "pre" and "diagnostic" in cls and self.inside(tag="div") is not None \
                and self.inside(tag="div").get("id") == "error":
            self.diagnostic = ""
            field = (self, "diagnostic")
        elif tag == "a" and self.inside(tag="div") is not None and self.inside(tag="div").get("id") == "error":
            self.step_links.append(attrs.get("href"))
        elif tag in ("b", "i") and self.in_row():
            field = (self.items[-1], "tag" if tag == "b" else "name")
        elif tag == "code" and self.in_row():
            self.items[-1]["call"] = ""
            field = (self.items[-1], "call")
        elif tag == "details" and "debug" in cls:
            self.groups += 1
        elif tag == "div" and "dbg" in cls:
            entry = {"kind": "dbg", "text": "", "group": self.groups if self.inside("debug", "details") else None}
            self.dumps.append(attrs.get("data-dump"))
            self.items.append(entry)
            field = (entry, "text")
        elif tag == "div" and attrs.get("id") == "error":
            self.items.append({"kind": "error", "classes": cls, "obj": attrs.get("data-obj"), "cause": "", "file": ""})
        elif tag == "span" and self.inside(tag="div") is not None and self.inside(tag="div").get("id") == "error" \
                and cls in (["cause"], ["file"]):
            field = (self.items[-1], cls[0])
        elif tag == "b" and self.inside("count") is not None:
            self.count = ""
            field = (self, "count")
        elif tag == "a" and self.inside("failed") is not None:
            self.failed.append([attrs.get("href"), ""])
            field = (self.failed, "last")
        elif tag == "li" and "obj" in cls:
            self.legend.append([attrs.get("data-obj"), "", attrs.get("style")])
            field = (self.legend, "last")
        if tag not in VOID:
            self.stack.append((tag, attrs, field))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag == "head":
            self.in_head = False
        while self.stack:
            t, _, field = self.stack.pop()
            if field and field[1] == "style":
                if field[0]["head"]:
                    self.head_style = field[0].get("text", "")
                else:
                    self.styles = tuple(self.styles) + (field[0].get("text", ""),)
            if t == tag:
                break

    def handle_data(self, data):
        for _, _, field in reversed(self.stack):
            if field is None:
                continue
            record, key = field
            if key == "last":
                record[-1][1] += data
            elif key == "style":
                record["text"] = record.get("text", "") + data
            elif record is self and key == "diagnostic":
                self.diagnostic += data
            elif record is self:
                self.count += data
            else:
                record[key] += data
            return


def css_unescape(text):
    def one(m):
        if m.group(1):
            return chr(int(m.group(1), 16))
        return m.group(2)
    return re.sub(r"\\(?:([0-9a-fA-F]{1,6}) ?|(.))", one, text, flags=re.S)


class Document:
    """The steps, debug entries, error entry and objects of a result document."""

    def __init__(self, path):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            fail("the result document is not well-formed: %s" % e)
        steps = root.find("steps")
        objects = root.find("objects")
        if steps is None or objects is None:
            fail("the result document has no steps or objects section")
        children = list(steps)
        last = children[-1] if children else None
        self.error = None
        if last is not None and last.tag == "chk" and last.get("obj") == "test-engine" and last.find("error") is not None:
            self.error = last.find("error")
            children = children[:-1]
        self.items = children
        self.objects = [(o.get("name"), o.get("color")) for o in objects.findall("obj")]

    def colour_of(self, name):
        colour = None
        for n, c in self.objects:
            if n == name:
                colour = c
        return colour


def norm(text):
    """A text of the document as a page can show it: a CR reads as LF there."""
    return text.replace("\r\n", "\n").replace("\r", "\n") if text is not None else None


def same_xml(a, b):
    return (a.tag == b.tag and a.attrib == b.attrib and (a.text or "") == (b.text or "")
            and (a.tail or "") == (b.tail or "") and len(a) == len(b) and all(same_xml(x, y) for x, y in zip(a, b)))


def check(page, doc, what):
    def bad(msg):
        fail("%s: %s" % (what, msg))

    steps = [e for e in doc.items if e.tag != "dbg"]
    rows = [i for i in page.items if i["kind"] == "step"]
    if len(rows) != len(steps):
        bad("%d step rows for %d steps in the document" % (len(rows), len(steps)))
    kinds_doc = ["dbg" if e.tag == "dbg" else "step" for e in doc.items] + (["error"] if doc.error is not None else [])
    kinds_page = [i["kind"] for i in page.items]
    if kinds_doc != kinds_page:
        bad("page order %s differs from the document's %s" % (kinds_page[:40], kinds_doc[:40]))
    if page.count != str(len(steps)):
        bad("the summary counts %r steps, the document has %d" % (page.count, len(steps)))

    rules = dict(page.rules)
    previous = None
    for n, (e, item) in enumerate(zip(doc.items, [i for i in page.items if i["kind"] != "error"])):
        where = "item %d (%s)" % (n + 1, ET.tostring(e, encoding="unicode")[:120])
        if e.tag == "dbg":
            want = e.text or ""
            if want.endswith("\n"):
                want = want[:-1]
            if item["text"] != want:
                bad("%s: debug text %r, expected %r" % (where, item["text"], want))
            if item["group"] is None:
                bad("%s: a debug entry outside a <details> block" % where)
            if previous and previous["kind"] == "dbg" and previous["group"] != item["group"]:
                bad("%s: consecutive debug entries in two blocks" % where)
        else:
            want_classes = ["step"] + ([e.tag] if e.tag in ROW_TAGS else [])
            if item["classes"] != want_classes:
                bad("%s: classes %s, expected %s" % (where, item["classes"], want_classes))
            if item["obj"] != norm(e.get("obj")):
                bad("%s: data-obj %r, expected %r" % (where, item["obj"], e.get("obj")))
            want_file = e.get("file") if e.tag == "inc" else None
            if item["file"] != norm(want_file):
                bad("%s: data-file %r, expected %r" % (where, item["file"], want_file))
            want_name = (e.get("file") if e.tag == "inc" else e.get("obj")) or ""
            if item["tag"] != e.tag or item["name"] != norm(want_name):
                bad("%s: shows %r %r" % (where, item["tag"], item["name"]))
            has_content = bool(e.text) or len(e) > 0
            if (item["call"] is not None) != has_content:
                bad("%s: call shown: %r" % (where, item["call"]))
            if has_content:
                try:
                    shown = ET.fromstring("<%s>%s</%s>" % (e.tag, item["call"], e.tag))
                except ET.ParseError as err:
                    bad("%s: the call %r is not readable XML: %s" % (where, item["call"], err))
                content = ET.Element(e.tag)
                content.text = e.text
                content.extend(list(e))
                if not same_xml(shown, content):
                    bad("%s: the call shows %r" % (where, item["call"]))
            want_colour = doc.colour_of(e.get("obj")) if e.get("obj") is not None else None
            if rules.get(item["obj"]) != want_colour:
                bad("%s: coloured %r, expected %r" % (where, rules.get(item["obj"]), want_colour))
        previous = item

    errors = [i for i in page.items if i["kind"] == "error"]
    if doc.error is None:
        if errors or "error" in page.ids or page.failed:
            bad("an error entry or error link without an error in the document")
    else:
        if len(errors) != 1 or page.ids.count("error") != 1:
            bad("%d error entries, %d elements with id error" % (len(errors), page.ids.count("error")))
        err = errors[0]
        if err["cause"] != norm(doc.error.get("cause") or "") or err["file"] != norm(doc.error.get("file") or ""):
            bad("error entry shows %r in %r" % (err["cause"], err["file"]))
        if "error" not in err["classes"] or err["obj"] != "test-engine":
            bad("error entry classes %s, data-obj %r" % (err["classes"], err["obj"]))
        if [f[0] for f in page.failed] != ["#error"] or (doc.error.get("cause") or "") not in page.failed[0][1]:
            bad("the summary's link to the error: %r" % page.failed)

    legend = [(obj, style) for obj, _, style in page.legend]
    want = [(norm(name), "background:#" + colour) for name, colour in doc.objects]
    if legend != want:
        bad("legend %r, expected the objects section %r" % (legend, want))
    for (obj, text, _), (name, colour) in zip(page.legend, doc.objects):
        if norm(name) not in text or colour not in text:
            bad("legend entry %r shows %r" % (name, text))
    if not page.head_style:
        bad("no style in the page's head")


def script_steps(path, folder, cwd, out):
    """The (script as the run names it, line, tag) of every step the run can
    reach from the script at path, includes followed as the runner opens
    them: as given, else beside the including script."""
    import xml.parsers.expat
    opened = path
    if not os.path.exists(os.path.join(cwd, path)) and folder is not None:
        opened = folder + path
    if not os.path.exists(os.path.join(cwd, opened)):
        return
    parser = xml.parsers.expat.ParserCreate()
    depth = [0]
    found = []
    steps_at = [None]

    def start(name, attrs):
        depth[0] += 1
        if name == "steps" and depth[0] == 2:
            steps_at[0] = depth[0]
        elif steps_at[0] is not None and depth[0] == steps_at[0] + 1:
            found.append((name, parser.CurrentLineNumber, attrs.get("file")))

    def end(name):
        if steps_at[0] == depth[0]:
            steps_at[0] = None
        depth[0] -= 1

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    with open(os.path.join(cwd, opened), "rb") as f:
        parser.Parse(f.read(), True)
    slash = opened.rfind("/")
    here = opened[:slash + 1] if slash >= 0 else ""
    for name, line, file in found:
        out.append((opened, str(line), name))
        if name == "inc" and file:
            script_steps(file, here, cwd, out)


def check_positions(page, cwd, script, what):
    """Every row names the script its step stands in, as the run opened it,
    and the line of its start tag; the page's style shows them."""
    def bad(msg):
        fail("%s: %s" % (what, msg))
    rows = [i for i in page.items if i["kind"] == "step"]
    if 'content:attr(data-script) ":" attr(data-line)' not in (page.head_style or ""):
        bad("the style does not show the rows' positions")
    for n, ((name, line, _), row) in enumerate(zip(page.positions, rows)):
        if name is None or line is None or not line.isdigit():
            bad("row %d has no position: %r %r" % (n + 1, name, line))
        with open(os.path.join(cwd, name), "rb") as f:
            lines = f.read().split(b"\n")
        if ("<" + row["tag"]).encode() not in lines[int(line) - 1]:
            bad("row %d (%s) at %s:%s, which holds %r" % (n + 1, row["tag"], name, line, lines[int(line) - 1]))
    try:
        walk = []
        script_steps(script, None, cwd, walk)
    except Exception:  # not XML 1.0: the line of each row was checked above
        return
    got = [(name, line, row["tag"]) for (name, line, _), row in zip(page.positions, rows)]
    if got != walk[:len(got)]:
        for n, (g, w) in enumerate(zip(got, walk)):
            if g != w:
                bad("row %d at %r, its step stands at %r" % (n + 1, g, w))
        bad("%d rows for %d steps in the scripts" % (len(got), len(walk)))


def check_failure(page, stderr, must_link, what):
    """The error block holds standard error's diagnostic and links to the
    failing row, which is marked; a page without an error has neither."""
    def bad(msg):
        fail("%s: %s" % (what, msg))
    marked = [n for n, p in enumerate(page.positions) if p[2] == "failed-step"]
    labelled = [d for d in page.dumps if d is not None]
    if page.diagnostic is None:
        if marked or page.step_links or labelled:
            bad("a marked row, a link to it or labelled dumps without a diagnostic")
        return
    # The two dumps of a data mismatch (one line each here), then the
    # actual call's entry.
    want = ["expected", "actual"] if "\n  data differ at offset " in page.diagnostic else []
    if labelled != want or (want and page.dumps[-3:] != want + [None]):
        bad("dumps labelled %r, expected %r before the actual call" % (page.dumps[-4:], want))
    # A browser reads each CR of a page as LF.
    text = stderr.replace("\r\n", "\n").replace("\r", "\n")
    if page.diagnostic + "\n" != text:
        bad("the diagnostic shows %r, standard error has %r" % (page.diagnostic, text))
    if not page.step_links:
        if must_link or marked:
            bad("no link to the failing row; marked rows %r" % marked)
        return
    if page.step_links != ["#failed-step"] or len(marked) != 1:
        bad("links %r to marked rows %r" % (page.step_links, marked))
    name, line = page.positions[marked[0]][:2]
    if not page.diagnostic.startswith("%s:%s:" % (name, line)):
        bad("the marked row at %s:%s, the diagnostic says %r" % (name, line, page.diagnostic.split("\n")[0]))


def compare(a, b, what):
    for key in ("items", "legend", "count", "failed", "rules", "head_style"):
        x, y = getattr(a, key), getattr(b, key)
        if key == "items":
            x = [dict(i, group=None) for i in x]
            y = [dict(i, group=None) for i in y]
        if x != y:
            for n, (p, q) in enumerate(zip(x, y) if isinstance(x, list) else [(x, y)]):
                if p != q:
                    fail("%s: %s differ at %d:\n  %r\n  %r" % (what, key, n, p, q))
            fail("%s: %s differ in length (%d, %d)" % (what, key, len(x), len(y)))


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


class Browser:
    """Headless chromium (found on PATH) with a fresh profile; fails the check
    when it is missing or cannot start."""

    def __init__(self, work):
        self.chromium = shutil.which("chromium")
        if not self.chromium:
            fail("chromium is not on PATH: the page cannot be checked in a browser")
        self.profile = tempfile.mkdtemp(prefix="profile.", dir=work)
        self.flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                      "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            self.flags.append("--no-sandbox")

    def run(self, url, extra):
        try:
            proc = subprocess.run([self.chromium] + self.flags + extra + [url], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=180)
        except subprocess.TimeoutExpired:
            fail("chromium did not finish within 180 s on %s" % url)
        if proc.returncode != 0:
            fail("chromium could not start or load %s (status %d): %s"
                 % (url, proc.returncode, proc.stderr.decode("utf-8", "replace")[-3000:]))
        return proc

    def dom(self, url):
        """The page's DOM as chromium built it."""
        dom = self.run(url, ["--dump-dom"]).stdout.decode("utf-8")
        if "<main" not in dom:
            fail("chromium shows no trace page for %s: %r" % (url, dom[:500]))
        return dom

    def screenshot(self, url, png):
        if os.path.exists(png):
            os.remove(png)
        self.run(url, ["--window-size=1200,1500", "--hide-scrollbars", "--screenshot=" + os.path.abspath(png)])
        with open(png, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                fail("chromium wrote no PNG screenshot")


def serve(folder):
    """An http server for folder on the loopback address, in a thread; the
    browser applies XSLT only to documents that come over http."""
    import functools
    import http.server
    import threading

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--xsl", required=True)
    ap.add_argument("--xsltproc", default="xsltproc")
    ap.add_argument("--work", required=True)
    ap.add_argument("--status", type=int, default=0)
    ap.add_argument("--html", action="store_true")
    ap.add_argument("--browser", action="store_true")
    ap.add_argument("--screenshot")
    ap.add_argument("--failed-row", action="store_true", help="the failing step's row must be marked and linked")
    ap.add_argument("script")
    opt = ap.parse_args()

    work = os.path.abspath(opt.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    result = os.path.join(work, "result.xml")
    page_path = os.path.join(work, "page.html")
    script = os.path.abspath(opt.script)
    args = [os.path.abspath(opt.runner), "-in", os.path.basename(script), "-out", result]
    if opt.html:
        args += ["-html", page_path]
    proc = subprocess.run(args, cwd=os.path.dirname(script), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=600)
    if proc.returncode != opt.status:
        fail("exit status %d, expected %d; stdout %r" % (proc.returncode, opt.status, proc.stdout[-2000:]))
    doc = Document(result)

    made = subprocess.run([opt.xsltproc, opt.xsl, result], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if made.returncode != 0 or made.stderr:
        fail("xsltproc failed: %s" % made.stderr.decode("utf-8", "replace"))
    with open(os.path.join(work, "xslt.html"), "wb") as f:
        f.write(made.stdout)
    from_xslt = Page(made.stdout.decode("utf-8"))
    check(from_xslt, doc, "page from test.xsl")

    written = None
    if opt.html:
        written = Page(read(page_path))
        check(written, doc, "page from -html")
        check_positions(written, os.path.dirname(script), os.path.basename(script), "page from -html")
        check_failure(written, proc.stderr.decode("utf-8"), opt.failed_row, "page from -html")
        if from_xslt.positions and any(p[0] is not None for p in from_xslt.positions):
            fail("the page from test.xsl shows positions the document does not hold")
        compare(written, from_xslt, "-html page against the page from test.xsl")

    if opt.browser:
        browser = Browser(work)
        shutil.copy(opt.xsl, os.path.join(work, "test.xsl"))
        server = serve(work)
        try:
            url = "http://127.0.0.1:%d/result.xml" % server.server_address[1]
            shown = Page(browser.dom(url))
            check(shown, doc, "result document with test.xsl in chromium over http")
            compare(shown, from_xslt, "test.xsl in chromium against xsltproc")
            if opt.screenshot and not opt.html:
                browser.screenshot(url, opt.screenshot)
        finally:
            server.shutdown()
        if opt.html:
            url = "file://" + page_path
            dom = browser.dom(url)
            with open(os.path.join(work, "dom.html"), "w", encoding="utf-8") as f:
                f.write(dom)
            shown = Page(dom)
            check(shown, doc, "-html page in chromium from file://")
            compare(shown, written, "-html page in chromium against the file")
            if (shown.positions, shown.diagnostic, shown.dumps) != (written.positions, written.diagnostic,
                                                                     written.dumps):
                fail("-html page in chromium: positions or diagnostic differ from the file's")
            if opt.screenshot:
                browser.screenshot(url, opt.screenshot)
        shutil.rmtree(browser.profile, ignore_errors=True)
    print("ok: %d items, %d objects" % (len(doc.items), len(doc.objects)))


if __name__ == "__main__":
    main()
