#include "reports/html_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "tests/support/engine_fixture.h"

namespace {

class HtmlTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "html_trace_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name.data();
    path = dir + "/page.html";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string page() const { return file_text(path); }
  // What follows the head, up to and including the end of the page.
  std::string body() const {
    std::string p = page();
    const std::string start = "<main class=\"trace\">\n";
    size_t at = p.find(start);
    return at == std::string::npos ? "(no trace)" : p.substr(at + start.size());
  }
  static void step(html_trace& t, const char* tag, const char* obj, const char* file, const std::string& xml) {
    t.step(tag, obj, file, xml.data(), xml.size());
  }

  std::string dir;
  std::string path;
};

std::string row(const std::string& classes, const std::string& attributes, const std::string& tag,
                const std::string& name, const std::string& call) {
  return "<div class=\"" + classes + "\"" + attributes + "><b>" + tag + "</b> <i>" + name + "</i>" +
         (call.empty() ? "" : " <code>" + call + "</code>") + "</div>\n";
}

const std::string DEBUG_OPEN = "<details class=\"debug\" open=\"\"><summary>debug</summary>\n";
const std::string DEBUG_CLOSE = "</details>\n";
std::string dbg(const std::string& text) { return "<div class=\"dbg\">" + text + "</div>\n"; }
std::string legend(const std::string& name, const std::string& colour) {
  return "<li class=\"obj\" data-obj=\"" + name + "\" style=\"background:#" + colour + "\">" + name + " <code>" +
         colour + "</code></li>";
}
std::string rule(const std::string& name, const std::string& colour) {
  return "[data-obj=\"" + name + "\"]{background:#" + colour + "}\n";
}

// The two dumps of a mismatch are labelled by the diagnostic's lengths:
// the data check dumps the expected bytes first, the text check the given
// text; entries that do not have the dumps' shape are left as they are.
TEST_F(HtmlTrace, TheDumpsOfAMismatchAreLabelledExpectedAndActual) {
  const std::string first = "00000010: 61 62";
  const std::string second = "00000100: 61 63";
  struct {
    const char* diagnostic;
    std::vector<std::string> entries;
    std::vector<std::string> labels;  // per entry, "" for none
  } cases[] = {
      {"a.xml:2:3: error: check failed\n  data differ at offset 1: expected 2 bytes, got 2",
       {first, second, "<chk/>"}, {"expected", "actual", ""}},
      {"a.xml:2:3: error: check failed\n  texts differ at offset 1: expected 2 bytes, got 2",
       {first, second, "<chk/>"}, {"actual", "expected", ""}},
      // The lengths ask for three lines, the page has two.
      {"a.xml:2:3: error: check failed\n  data differ at offset 1: expected 20 bytes, got 2",
       {first, second, "<chk/>"}, {"", "", ""}},
      // An empty actual text: one dump line only.
      {"a.xml:2:3: error: check failed\n  texts differ at offset 0: expected 2 bytes, got 0",
       {"not a dump", first, "<chk/>"}, {"", "expected", ""}},
      {"a.xml:2:3: error: obj not found", {first, second, "<chk/>"}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    html_trace t;
    ASSERT_TRUE(t.open(path.c_str()));
    step(t, "chk", "sock", nullptr, "<chk obj=\"sock\"/>");
    for (const std::string& e : c.entries) t.debug_entry(e.data(), static_cast<uint32_t>(e.size()));
    run_failure failure;
    failure.cause = "check failed";
    failure.text = c.diagnostic;
    t.error_entry("check failed", "a.xml", &failure);
    t.finish();
    std::string want = DEBUG_OPEN;
    for (size_t k = 0; k < c.entries.size(); ++k) {
      std::string text = c.entries[k] == "<chk/>" ? "&lt;chk/>" : c.entries[k];
      want += c.labels[k].empty() ? dbg(text)
                                  : "<div class=\"dbg\" data-dump=\"" + c.labels[k] + "\">" + text + "</div>\n";
    }
    want += DEBUG_CLOSE;
    EXPECT_NE(body().find(want), std::string::npos) << c.diagnostic << "\n" << body();
  }
}

TEST_F(HtmlTrace, RowsDebugBlocksErrorAndSummaryInTheOrderOfTheDocument) {
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  t.debug_entry("before any step", 15);
  t.object("sock1", "9090b0");
  step(t, "exe", "sock1", nullptr, "<exe obj=\"sock1\"><SocketConnectComplete/></exe>");
  t.debug_entry("one", 3);
  t.debug_entry("two", 3);
  step(t, "chk", "sock1", nullptr, "<chk obj=\"sock1\"><Recv len=\"2\"/></chk>");
  step(t, "inc", nullptr, "more.xml", "<inc file=\"more.xml\"/>");
  step(t, "exe", "test_watch", nullptr, "<exe obj=\"test_watch\"/>");
  step(t, "foo", nullptr, nullptr, "<foo>text</foo>");
  t.debug_entry("exe expected", 12);
  t.error_entry("exe expected", "a.xml");
  t.finish();
  EXPECT_EQ(page().rfind("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_EQ(body(),
            DEBUG_OPEN + dbg("before any step") + DEBUG_CLOSE +
                row("step exe", " data-obj=\"sock1\"", "exe", "sock1", "&lt;SocketConnectComplete/>") + DEBUG_OPEN +
                dbg("one") + dbg("two") + DEBUG_CLOSE +
                row("step chk", " data-obj=\"sock1\"", "chk", "sock1", "&lt;Recv len=\"2\"/>") +
                row("step inc", " data-file=\"more.xml\"", "inc", "more.xml", "") +
                row("step exe", " data-obj=\"test_watch\"", "exe", "test_watch", "") +
                row("step", "", "foo", "", "text") + DEBUG_OPEN + dbg("exe expected") + DEBUG_CLOSE +
                "<div class=\"error\" id=\"error\" data-obj=\"test-engine\"><b>error</b> "
                "<span class=\"cause\">exe expected</span> <span class=\"file\">a.xml</span></div>\n"
                "</main>\n<header class=\"summary\"><h1>module_test trace</h1><p class=\"count\"><b>5</b> steps</p>"
                "<p class=\"failed\"><a href=\"#error\">Error: exe expected</a></p><ul class=\"legend\">" +
                legend("test-engine", "ff0000") + legend("sock1", "9090b0") + "</ul></header>\n<style>" +
                rule("test-engine", "ff0000") + rule("sock1", "9090b0") + "</style>\n</body></html>\n");
}

TEST_F(HtmlTrace, RunWithoutStepsOrErrorHasTheEngineAloneInTheLegend) {
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  t.finish();
  EXPECT_EQ(body(), "</main>\n<header class=\"summary\"><h1>module_test trace</h1><p class=\"count\"><b>0</b> steps</p>"
                    "<ul class=\"legend\">" +
                        legend("test-engine", "ff0000") + "</ul></header>\n<style>" + rule("test-engine", "ff0000") +
                        "</style>\n</body></html>\n");
}

// Later rules win, so rows of a name announced twice take its last colour.
TEST_F(HtmlTrace, NameAnnouncedTwiceIsListedTwiceAndItsLastRuleComesLast) {
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  t.object("sock", "9090b0");
  t.object("other", "9090f0");
  t.object("sock", "90b090");
  t.finish();
  std::string b = body();
  EXPECT_NE(b.find(legend("sock", "9090b0") + legend("other", "9090f0") + legend("sock", "90b090")),
            std::string::npos);
  EXPECT_NE(b.find(rule("sock", "9090b0") + rule("other", "9090f0") + rule("sock", "90b090") + "</style>"),
            std::string::npos);
}

TEST_F(HtmlTrace, NothingIsWrittenAfterFinish) {
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  t.finish();
  std::string finished = page();
  t.finish();
  step(t, "exe", "x", nullptr, "<exe obj=\"x\"/>");
  t.debug_entry("late", 4);
  t.error_entry("late", "");
  EXPECT_EQ(page(), finished);
}

TEST_F(HtmlTrace, UnwritablePathIsRefused) {
  html_trace t;
  EXPECT_FALSE(t.open((dir + "/missing/page.html").c_str()));
}

// A row far larger than the page's write buffer, and one that ends exactly
// where the buffer would be full, are written whole.
TEST_F(HtmlTrace, RowsLargerThanTheWriteBufferAreWrittenWhole) {
  for (size_t size : {size_t{10}, size_t{65536 - 100}, size_t{65536}, size_t{300000}}) {
    html_trace t;
    ASSERT_TRUE(t.open(path.c_str()));
    std::string data(size, 'd');
    step(t, "exe", "o", nullptr, "<exe obj=\"o\">" + data + "</exe>");
    step(t, "exe", "o", nullptr, "<exe obj=\"o\">" + data + "</exe>");
    t.finish();
    std::string one = row("step exe", " data-obj=\"o\"", "exe", "o", data);
    EXPECT_EQ(body().substr(0, 2 * one.size()), one + one) << size;
  }
}

// Rows of the same tag and name are written from what the first of them
// left, and lines from the line before: each row stays what it would be
// alone, across names that share a start, a tag or a prefix, names that need
// escaping, scripts that change (of every length), and lines that carry,
// repeat or fall.
TEST_F(HtmlTrace, RowsOfKnownNamesAndLinesAreWrittenAsAlone) {
  struct row_case {
    const char* tag;
    const char* obj;
    std::string script;
    uint32_t line;
  };
  const std::string long_script = "scripts/" + std::string(40, 's') + ".xml";
  const std::string middle_script = "scripts/" + std::string(80, 'm') + ".xml";
  const std::string longer_script = "scripts/" + std::string(200, 'l') + ".xml";
  const std::vector<row_case> rows = {
      {"exe", "sock1", "a.xml", 1},
      {"chk", "sock1", "a.xml", 2},
      {"exe", "sock1", "a.xml", 9},
      {"exe", "sock1", "a.xml", 10},
      {"chk", "sock", "a.xml", 11},
      {"chk", "sock12", "a.xml", 19},
      {"exe", "TestWebsocketClient", "a.xml", 99},
      {"exe", "TestWebsocketClientUser", "a.xml", 100},
      {"exe", "TestWebsocketClient", "a.xml", 100},
      {"exe", "a&b", "a.xml", 98},
      {"exe", "a&b", "a.xml", 99},
      {"chk", "sock1", "b.xml", 999},
      {"chk", "sock1", "scripts/b.xml", 1000},
      {"chk", "sock1", long_script, 1005},
      {"chk", "sock1", middle_script, 1005},
      {"chk", "sock1", longer_script, 1006},
      {"chk", "sock1", "a.xml", 4294967295u},
      {"chk", "sock1", "a.xml", 0},
      {"chk", "sock1", "a.xml", 7},
      {"exe", "abcdefghabcdefghabcdefghabcdefgh", "a.xml", 8},
      {"exe", "abcdefghabcdefghabcdefghabcdefgh", "a.xml", 9},
      {"exe", "abcdefghabcdefghabcdefghabcdefghi", "a.xml", 10},
      {"exe", "abcdefghabcdefghabcdefghabcdefghi", "a.xml", 11},
  };
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  std::string want;
  for (const row_case& r : rows) {
    std::string xml = std::string("<") + r.tag + " obj=\"" + r.obj + "\"><Recv len=\"2\"/></" + r.tag + ">";
    std::vector<char> obj(r.obj, r.obj + strlen(r.obj) + 1);
    std::vector<char> script(r.script.begin(), r.script.end());
    script.push_back(0);
    t.step(r.tag, obj.data(), nullptr, xml.data(), xml.size(), script.data(), r.line);
    std::string name = std::string(r.obj) == "a&b" ? "a&amp;b" : r.obj;
    want += row(std::string("step ") + r.tag,
                " data-obj=\"" + name + "\" data-script=\"" + r.script + "\" data-line=\"" + std::to_string(r.line) + "\"",
                r.tag, name, "&lt;Recv len=\"2\"/>");
  }
  t.finish();
  EXPECT_EQ(body().substr(0, want.size()), want);
}

// Rows of steps that repeat are copied from the first of them: each stays
// what it would be alone, across lines that carry, scripts that change and
// change back, echoes that differ in one byte, names that need escaping,
// echoes too long to keep and flushes of the page; the last one, copied,
// still takes the failing step's id.
TEST_F(HtmlTrace, RowsOfRepeatedStepsAreWrittenAsAlone) {
  struct step_case {
    const char* tag;
    const char* obj;
    std::string call;  // as the encoder wrote it
    std::string shown;  // as the row shows it
  };
  const std::string long_text(120, 'x');
  const std::vector<step_case> steps = {
      {"chk", "sock1", "<Recv len=\"2\"/>", "&lt;Recv len=\"2\"/>"},
      {"chk", "sock1", "<Recv len=\"3\"/>", "&lt;Recv len=\"3\"/>"},
      {"exe", "sock1", "<Recv len=\"2\"/>", "&lt;Recv len=\"2\"/>"},
      {"chk", "IRandom", "<GetRandom ret=\"0\"/>", "&lt;GetRandom ret=\"0\"/>"},
      {"exe", "user", "<Send a=\"x\ty\">&amp;<b/></Send>", "&lt;Send a=\"x y\">&amp;amp;&lt;b/>&lt;/Send>"},
      {"exe", "a&b", "<Recv/>", "&lt;Recv/>"},
      {"chk", "sock1", "<Send>" + long_text + "</Send>", "&lt;Send>" + long_text + "&lt;/Send>"},
  };
  const char* scripts[] = {"a.xml", "scripts/b.xml"};
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  std::string want;
  const uint32_t count = 3000;
  const char* script = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const step_case& c = steps[i % steps.size()];
    script = scripts[i / 700 % 2];
    std::string obj_attribute = std::string(c.obj) == "a&b" ? "a&amp;b" : c.obj;
    std::string xml = std::string("<") + c.tag + " obj=\"" + obj_attribute + "\">" + c.call + "</" + c.tag + ">";
    uint32_t line = i + 1;
    t.step(c.tag, c.obj, nullptr, xml.data(), xml.size(), script, line);
    std::string r = row(std::string("step ") + c.tag,
                        " data-obj=\"" + obj_attribute + "\" data-script=\"" + script + "\" data-line=\"" +
                            std::to_string(line) + "\"",
                        c.tag, obj_attribute, c.shown);
    if (i + 1 == count) r.insert(4, " id=\"failed-step\"");
    want += r;
  }
  run_failure failure;
  failure.cause = "check failed";
  failure.file = script;
  failure.line = count;
  failure.at_last_step = true;
  t.error_entry("check failed", script, &failure);
  t.finish();
  EXPECT_EQ(body().substr(0, want.size()), want);
}

// Rows of steps whose echoes differ in a few bytes of their calls are made
// from a kept row of their kind: each stays what it would be alone, across
// bytes written as they are, bytes that the page writes otherwise or that
// change a tag, a value, a CR LF pair or a character around them, names
// that differ in the start tag, and flushes of the page.
TEST_F(HtmlTrace, RowsOfStepsThatDifferInTheirCallsAreWrittenAsAlone) {
  const std::string base = "<chk obj=\"WebsocketClientUser\"><Send a=\"v0 x\">text 0 of 12 &amp; more<b/>\ttail "
                           "and the rest of a line of text</Send></chk>";
  const char* bytes[] = {"1", "7", "a", " ", "\"", "<", ">", "&", "\t", "\r", "\n", "\x01", "\xc3", "\xa9", "\x7f"};
  const size_t kinds = sizeof bytes / sizeof bytes[0];
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::vector<std::string> echoes;
  std::string xml = base;
  for (int i = 0; i < 700; ++i) {
    if (next(8) == 0) xml = base;
    // Mostly one byte of the call, now and then a few; sometimes the name.
    int changes = next(4) == 0 ? 1 + static_cast<int>(next(3)) : 1;
    for (int k = 0; k < changes; ++k) {
      size_t at = 31 + next(static_cast<uint32_t>(xml.size() - 31 - 16));
      xml[at] = next(3) == 0 ? bytes[next(kinds)][0] : static_cast<char>('0' + next(10));
    }
    if (next(20) == 0) xml[28] = xml[28] == 'r' ? 's' : 'r';
    echoes.push_back(xml);
  }
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  std::string want;
  std::string alone_path = dir + "/alone.html";
  for (size_t i = 0; i < echoes.size(); ++i) {
    const std::string& e = echoes[i];
    std::string obj = e.substr(10, 19);
    uint32_t line = static_cast<uint32_t>(3 * i + 1);
    t.step("chk", obj.c_str(), nullptr, e.data(), e.size(), "a.xml", line);
    html_trace alone;
    ASSERT_TRUE(alone.open(alone_path.c_str()));
    alone.step("chk", obj.c_str(), nullptr, e.data(), e.size(), "a.xml", line);
    alone.finish();
    std::string page = file_text(alone_path);
    size_t from = page.find("<div class=\"step");
    want += page.substr(from, page.find("</div>\n", from) + 7 - from);
  }
  t.finish();
  std::string got = body().substr(0, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t at = 0; at < want.size();) {
    size_t end = want.find('\n', at) + 1;
    ASSERT_EQ(got.substr(at, end - at), want.substr(at, end - at)) << "at " << at;
    at = end;
  }
}

// A kept row is written only where the other path would write the row
// without a flush inside it: the failing step's row takes its id at every
// place in the buffer as it would from the other path.
TEST_F(HtmlTrace, KeptRowsAreMarkedAsTheOthersAtEveryPlaceOfTheBuffer) {
  const char* script = "a.xml";
  const std::string kept = "<chk obj=\"sock1\"><Recv len=\"46\" a=\"1\" b=\"2\"/></chk>";
  const std::string other = "<chk obj=\"sock1\"><Recv len=\"46\" a=\"1\" b\"=2/></chk>";
  const std::string fill(5000, 'f');
  bool seen[2] = {false, false};
  for (size_t pad = 0; pad < 6000; pad += 13) {
    bool marked[2];
    for (int last = 0; last < 2; ++last) {
      html_trace t;
      ASSERT_TRUE(t.open(path.c_str()));
      for (int i = 0; i < 12; ++i) t.debug_entry(fill.data(), static_cast<uint32_t>(fill.size()));
      t.step("chk", "sock1", nullptr, kept.data(), kept.size(), script, 1);
      t.step("chk", "sock1", nullptr, kept.data(), kept.size(), script, 2);
      std::string text(pad, 'p');
      t.debug_entry(text.data(), static_cast<uint32_t>(text.size()));
      const std::string& xml = last == 0 ? kept : other;
      t.step("chk", "sock1", nullptr, xml.data(), xml.size(), script, 3);
      run_failure failure;
      failure.cause = "check failed";
      failure.file = script;
      failure.line = 3;
      failure.at_last_step = true;
      t.error_entry("check failed", script, &failure);
      t.finish();
      marked[last] = page().find(" id=\"failed-step\"") != std::string::npos;
    }
    ASSERT_EQ(marked[0], marked[1]) << pad;
    seen[marked[0]] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

// A row's call shows a TAB in an attribute value as a blank, in its first
// element as in the others, and keeps one in text.
TEST_F(HtmlTrace, TabsInTheValuesOfARowsCallAreBlanks) {
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  step(t, "exe", "o", nullptr, "<exe obj=\"o\"><Send a=\"x\ty\">t\tu<b c=\"\t\"/></Send></exe>");
  step(t, "exe", "o", nullptr, "<exe obj=\"o\">\t<Send a=\"x\ty\"/></exe>");
  t.finish();
  EXPECT_EQ(body().substr(0, body().find("</main>")),
            row("step exe", " data-obj=\"o\"", "exe", "o", "&lt;Send a=\"x y\">t\tu&lt;b c=\" \"/>&lt;/Send>") +
                row("step exe", " data-obj=\"o\"", "exe", "o", "\t&lt;Send a=\"x y\"/>"));
}

// Names, scripts and calls that end where their memory does are read no
// further than it.
TEST_F(HtmlTrace, TextsAtTheEndOfTheirMemoryAreReadNoFurther) {
  long page_size = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page_size, 0);
  size_t size = static_cast<size_t>(page_size);
  void* mapped = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* memory = static_cast<char*>(mapped);
  ASSERT_EQ(mprotect(memory + size, size, PROT_NONE), 0);
  // Each text's last byte (its zero byte, for those that have one) is the
  // page's last.
  char* end = memory + size;
  auto place = [&end](const std::string& text, bool terminated) {
    size_t n = text.size() + (terminated ? 1 : 0);
    char* at = end - n;
    memcpy(at, text.c_str(), n);
    end = at - 64;
    return at;
  };
  const std::string call = "<exe obj=\"sock1\"><Recv len=\"2\"/></exe>";
  const char* xml = place(call, false);
  // Its start tag's end among the page's last sixteen bytes.
  const std::string bare = "<exe obj=\"sock1\"/>";
  const char* bare_xml = place(bare, false);
  const char* obj = place("sock1", true);
  const char* script = place("a.xml", true);
  {
    html_trace t;
    ASSERT_TRUE(t.open(path.c_str()));
    for (uint32_t line = 1; line <= 3; ++line) t.step("exe", obj, nullptr, xml, call.size(), script, line);
    t.step("exe", obj, nullptr, bare_xml, bare.size(), script, 4);
    t.put_text(xml, call.size(), html_trace::CALL);
    t.finish();
  }
  munmap(mapped, 2 * size);
  std::string want;
  for (int line = 1; line <= 3; ++line) {
    want += row("step exe", " data-obj=\"sock1\" data-script=\"a.xml\" data-line=\"" + std::to_string(line) + "\"",
                "exe", "sock1", "&lt;Recv len=\"2\"/>");
  }
  want += row("step exe", " data-obj=\"sock1\" data-script=\"a.xml\" data-line=\"4\"", "exe", "sock1", "");
  want += "&lt;exe obj=\"sock1\">&lt;Recv len=\"2\"/>&lt;/exe>";
  EXPECT_EQ(body().substr(0, want.size()), want);
}

// A CR before the line feed the document adds to every debug text is part of
// a CR LF pair there, which reads as one line feed.
TEST_F(HtmlTrace, DebugTextEndingInCrLosesIt) {
  html_trace t;
  ASSERT_TRUE(t.open(path.c_str()));
  t.debug_entry("a\r", 2);
  t.finish();
  EXPECT_EQ(body().substr(0, DEBUG_OPEN.size() + dbg("a").size()), DEBUG_OPEN + dbg("a"));
}

// Each text reaches the page as the reader of the result document sees it:
// bytes XML does not allow as \xNN, character data with CR read as LF,
// attribute values with TAB read as a blank; then made safe for where it
// stands on the page.
TEST_F(HtmlTrace, TextsAreShownAsTheDocumentReadsThemAndSafely) {
  struct row_case {
    html_trace::text_kind kind;
    std::string text;
    std::string shown;
  };
  const std::vector<row_case> cases = {
      {html_trace::CHARACTERS, "a<b&c>d\"e", "a&lt;b&amp;c>d\"e"},
      {html_trace::CHARACTERS, "x]]>y", "x]]>y"},
      {html_trace::CHARACTERS, std::string("\x01\x1f\x7f\t\n", 5) + std::string(1, '\0'), "\\x01\\x1f\x7f\t\n\\x00"},
      {html_trace::CHARACTERS, "x\r\ny\rz\r", "x\ny\nz\n"},
      {html_trace::CHARACTERS, "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {html_trace::CHARACTERS, "\xed\xa0\x80|\xc0\xaf|\xef\xbf\xbe|\xf4\x90\x80\x80|\xc3",
       "\\xed\\xa0\\x80|\\xc0\\xaf|\\xef\\xbf\\xbe|\\xf4\\x90\\x80\\x80|\\xc3"},
      {html_trace::VALUE, "a\"b<c&d\te\rf>g\nh", "a&quot;b&lt;c&amp;d e\nf>g\nh"},
      {html_trace::VALUE, "]]>\x01", "]]>\\x01"},
      {html_trace::CSS_STRING, "q\"b\\s<a\tx\ny\rz&\x01", "q\\22 b\\5c s\\3c a x\\a y\\a z&\\5c x01"},
      {html_trace::CALL, "<a v=\"1\t2\" w=\"&gt;\">x\ty\r\n</a>", "&lt;a v=\"1 2\" w=\"&amp;gt;\">x\ty\n&lt;/a>"},
      {html_trace::CALL, "say \"hi\t\" > <b c=\"\t\"/>\t", "say \"hi\t\" > &lt;b c=\" \"/>\t"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    {
      html_trace t;
      ASSERT_TRUE(t.open(path.c_str()));
      t.put_text("|", 1, html_trace::CHARACTERS);
      t.put_text(cases[i].text.data(), cases[i].text.size(), cases[i].kind);
      t.put_text("|", 1, html_trace::CHARACTERS);
    }
    EXPECT_EQ(body(), "|" + cases[i].shown + "|") << "case " << i;
  }
}

// Texts are read a word of eight bytes at a time: a byte to look at is
// found wherever it stands in its word, in a short name or a long text, in
// the zero-padded last word, and a character split across two words is
// copied whole. Each text is held in a block of its own size, so that a
// read past its end shows under the address sanitizer.
TEST_F(HtmlTrace, BytesToLookAtAreFoundAtEveryPlaceOfTheirWord) {
  struct special_case {
    html_trace::text_kind kind;
    std::string byte;
    std::string shown;
  };
  const std::vector<special_case> specials = {
      {html_trace::VALUE, "\"", "&quot;"},       {html_trace::CHARACTERS, "<", "&lt;"},
      {html_trace::CALL, "&", "&amp;"},          {html_trace::CSS_STRING, "\\", "\\5c "},
      {html_trace::VALUE, "\x01", "\\x01"},     {html_trace::CALL, "\xc3\xa9", "\xc3\xa9"},
      {html_trace::CHARACTERS, "\xc3", "\\xc3"}, {html_trace::VALUE, "", ""},
  };
  for (const special_case& c : specials) {
    for (size_t length = c.byte.size(); length <= 41; ++length) {
      // Every place of the byte in a text of this length, one after another.
      std::string want;
      {
        html_trace t;
        ASSERT_TRUE(t.open(path.c_str()));
        for (size_t at = 0; at + c.byte.size() <= length; ++at) {
          std::string text = std::string(at, 'a') + c.byte + std::string(length - at - c.byte.size(), 'b');
          std::vector<char> held(text.begin(), text.end());
          t.put_text(held.data(), held.size(), c.kind);
          t.put_text("|", 1, html_trace::CHARACTERS);
          want += std::string(at, 'a') + c.shown + std::string(length - at - c.byte.size(), 'b') + "|";
        }
      }
      ASSERT_EQ(body(), want) << "kind " << static_cast<int>(c.kind) << ", " << length << " bytes";
    }
  }
}

// The page's error entry is the document's: a test error's when the
// document took it, else "result write failed" naming a document that
// failed, and never two.
TEST_F(HtmlTrace, ItsErrorEntryIsTheOneTheDocumentHasOrWouldHave) {
  struct row {
    const char* name;
    bool test_error;
    bool in_document;
    int result_error;
    const char* entry;  // cause and file of the page's error entry; null: none
  };
  const row rows[] = {
      {"a test error in the document", true, true, 0, "exe expected</span> <span class=\"file\">a.xml"},
      {"a test error the failed document missed", true, false, ENOSPC,
       "result write failed</span> <span class=\"file\">r.xml"},
      {"a test error, then the document failed", true, true, ENOSPC, "exe expected</span> <span class=\"file\">a.xml"},
      {"the document failed", false, false, ENOSPC, "result write failed</span> <span class=\"file\">r.xml"},
      {"a passed run", false, false, 0, nullptr},
  };
  for (const row& r : rows) {
    html_trace t;
    ASSERT_TRUE(t.open(path.c_str()));
    if (r.test_error) {
      run_failure f;
      f.cause = "exe expected";
      f.script = "a.xml";
      f.in_document = r.in_document;
      t.error(f);
    }
    run_failure other;
    other.kind = run_failure::CODE_UNDER_TEST_ENDED;  // never an entry of the document
    other.cause = "the code under test cannot continue";
    t.error(other);
    t.result_closed("r.xml", r.result_error);
    std::string b = body();
    const std::string start = "<span class=\"cause\">";
    size_t first = b.find(start);
    if (!r.entry) {
      EXPECT_EQ(first, std::string::npos) << r.name << "\n" << b;
      continue;
    }
    EXPECT_EQ(b.compare(first + start.size(), strlen(r.entry), r.entry), 0) << r.name << "\n" << b;
    EXPECT_EQ(b.find(start, first + 1), std::string::npos) << r.name << "\n" << b;
  }
}

using HtmlTraceListener = engine_fixture;

// The page is finished on the error path too: the error entry, then the
// summary that links to it.
TEST_F(HtmlTraceListener, TestErrorFinishesThePage) {
  std::string page_path = dir + "/page.html";
  std::string a = write("a.xml", script("<exe obj=\"nobody\"/>"));
  EXPECT_EXIT(
      {
        start();
        html_trace* page = new html_trace;
        if (!page->open(page_path.c_str())) _exit(3);
        engine->add_listener(page);
        run({a});
      },
      ::testing::ExitedWithCode(1), "");
  std::string page = file_text(page_path);
  // The row names its place and is marked; the error block links to it and
  // holds the whole diagnostic.
  EXPECT_NE(page.find("<div id=\"failed-step\" class=\"step exe\" data-obj=\"nobody\" data-script=\"" + a +
                      "\" data-line=\"1\"><b>exe</b> <i>nobody</i></div>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div class=\"error\" id=\"error\" data-obj=\"test-engine\"><b>error</b> "
                      "<span class=\"cause\">obj not found</span> <span class=\"file\">" +
                      a + "</span> <a class=\"at\" href=\"#failed-step\">step 1, line 1</a><pre class=\"diagnostic\">" +
                      a + ":1:14: error: obj not found\n  no test object is named \"nobody\"\n  objects: </pre></div>\n</main>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"#error\">Error: obj not found</a>"), std::string::npos);
  const std::string closing = "</style>\n</body></html>\n";
  EXPECT_EQ(page.compare(page.size() - closing.size(), closing.size(), closing), 0) << page;
}

}  // namespace
