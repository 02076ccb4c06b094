/*
 * Runs the engine over small script files written for each test and checks two things: which steps
 * reached the probe object, and what the result document holds. Runs that succeed happen in the
 * test process, where the order is start, add the probe, run, then read the file. Runs that must
 * fail happen in a child process, because the engine ends the process with status 1; the parent
 * then reads the document the child left on disk.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"
#include "tests/support/step_positions.h"

namespace {

using ::testing::ExitedWithCode;

std::string lines(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += item + "\n";
  return s;
}

using Engine = engine_fixture;

// With nothing queued, the steps section closes as soon as it is opened, and the one object listed
// is the engine itself.
TEST_F(Engine, RunWithoutScriptsWritesTheFrameAndTheEngineEntryOnly) {
  start();
  run({});
  EXPECT_EQ(result(), std::string(DOCUMENT_OPENING) + "</steps>\n<objects>\n" +
                          "<obj name=\"test-engine\" color=\"ff0000\"/>\n" + DOCUMENT_CLOSING);
}

TEST_F(Engine, EchoesEveryStepAndHandsExeStepsToTheirObject) {
  start();
  probe& p = add_probe();
  // The declaration, the white space and the comment between steps are not echoed, while &amp;
  // must come back still escaped.
  std::string a =
      write("a.xml", "<?xml version=\"1.0\"?>\n" + script("\n  <exe obj=\"probe\" id=\"1\"/>\n  <!-- a note -->\n"
                                                          "  <exe obj=\"probe\" id=\"2\">text &amp; more</exe>\n"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(steps_section(),
            lines({"<exe obj=\"probe\" id=\"1\"/>", "<exe obj=\"probe\" id=\"2\">text &amp; more</exe>"}));
}

// The probe appends the id of the check each <next> got, or "-" for a miss. Step 1 asks three
// times: c1 matches, c2 is for "probe" and not "other", c3 has no obj, which gives "1 c1 - -". Had
// a miss left its step in place, the third request would have got c2.
TEST_F(Engine, NextCheckConsumesTheStepItMovesOntoWhetherOrNotItMatches) {
  start();
  probe& p = add_probe();
  add_probe("other");
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"><next obj=\"probe\"/><next obj=\"other\"/>"
                                        "<next obj=\"probe\"/></exe>"
                                        "<chk obj=\"probe\" id=\"c1\"/>"  // matches
                                        "<chk obj=\"probe\" id=\"c2\"/>"  // asked for "other": consumed
                                        "<chk id=\"c3\"/>"                // no "obj": consumed
                                        "<exe obj=\"probe\" id=\"2\"/>"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1 c1 - -", "2"}));
}

// Both spellings of an empty list, <steps></steps> and <steps/>, are passed over without an echo,
// and the run goes on to c.xml.
TEST_F(Engine, ScriptWithEmptyStepsIsFollowedByTheNextScript) {
  start();
  probe& p = add_probe();
  std::string a = write("a.xml", script(""));
  std::string b = write("b.xml", "<test><steps/></test>");
  std::string c = write("c.xml", script("<exe obj=\"probe\" id=\"c\"/>"));
  run({a, b, c});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"c"}));
  EXPECT_EQ(steps_section(), lines({"<exe obj=\"probe\" id=\"c\"/>"}));
}

TEST_F(Engine, QueueGrowsBeyondItsFirstHundredPaths) {
  start();
  probe& p = add_probe();
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 250; ++i) {
    std::string id = std::to_string(i);
    paths.push_back(write("s" + id + ".xml", script("<exe obj=\"probe\" id=\"" + id + "\"/>")));
    expected.push_back(id);
  }
  run(paths);
  // The count still covers the scripts already run; it does not fall as the queue is worked off.
  EXPECT_EQ(engine->queued_count(), 250u);
  EXPECT_EQ(p.seen, expected);
}

TEST_F(Engine, HoldKeepsTheEngineOnTheCurrentStep) {
  start();
  std::string a = write("a.xml", script("<exe obj=\"x\" id=\"1\"/><exe obj=\"x\" id=\"2\"/>"));
  engine->add_script(a.c_str());
  engine->load_script(nullptr);
  engine->advance();
  uint16_t first = engine->current_step();
  // One hold absorbs one advance: the next call stays on step 1 and the one after it moves to step
  // 2. The steps section at the end shows that the held step is not echoed twice.
  engine->hold();
  engine->advance();
  EXPECT_EQ(engine->current_step(), first);
  engine->advance();
  EXPECT_STREQ(engine->script_doc()->attribute(engine->current_step(), "id"), "2");
  engine->finish();
  EXPECT_EQ(steps_section(), lines({"<exe obj=\"x\" id=\"1\"/>", "<exe obj=\"x\" id=\"2\"/>"}));
}

TEST_F(Engine, IncludedScriptsNestAndReturnToTheStepAfterEachInc) {
  start();
  probe& p = add_probe();
  // The innermost file is written first because the outer scripts name it by its full path. An
  // <inc> is echoed before the steps it brings in, so the document lists the steps in the order
  // they ran.
  write("c.xml", script("<exe obj=\"probe\" id=\"c1\"/>"));
  write("b.xml",
        script("<exe obj=\"probe\" id=\"b1\"/><inc file=\"" + dir + "/c.xml\"/><exe obj=\"probe\" id=\"b2\"/>"));
  std::string a = write(
      "a.xml", script("<exe obj=\"probe\" id=\"a1\"/><inc file=\"" + dir + "/b.xml\"/><exe obj=\"probe\" id=\"a2\"/>"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"a1", "b1", "c1", "b2", "a2"}));
  EXPECT_EQ(steps_section(), lines({"<exe obj=\"probe\" id=\"a1\"/>", "<inc file=\"" + dir + "/b.xml\"/>",
                                    "<exe obj=\"probe\" id=\"b1\"/>", "<inc file=\"" + dir + "/c.xml\"/>",
                                    "<exe obj=\"probe\" id=\"c1\"/>", "<exe obj=\"probe\" id=\"b2\"/>",
                                    "<exe obj=\"probe\" id=\"a2\"/>"}));
  // Both includes have been left again, so the depth is back at the level of a queued script.
  EXPECT_EQ(engine->include_depth(), 0u);
}

// The first <next> goes through two includes: checks.xml opens with empty.xml, which has no step
// to offer, so the search carries on to c1. The second finds checks.xml at its end and returns to
// a.xml for c2. Neither <inc> counts as a missed check.
TEST_F(Engine, NextCheckEntersAnIncludeAndMatchesItsFirstStep) {
  start();
  probe& p = add_probe();
  write("empty.xml", script(""));
  write("checks.xml", script("<inc file=\"" + dir + "/empty.xml\"/><chk obj=\"probe\" id=\"c1\"/>"));
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"><next obj=\"probe\"/><next obj=\"probe\"/></exe>"
                                        "<inc file=\"" +
                                        dir +
                                        "/checks.xml\"/><chk obj=\"probe\" id=\"c2\"/>"
                                        "<exe obj=\"probe\" id=\"2\"/>"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1 c1 c2", "2"}));
}

// A run that ends in a test error: the document must be complete, hold the
// error entry, and the process must end with status 1.
class EngineError : public engine_fixture {
 protected:
  // Engine and probe are created inside the child process, so the parent keeps no engine from the
  // failed run. The document is kept in a member for the expect_has calls that follow.
  void expect_error(const std::vector<std::string>& paths, uint32_t size = SCRIPT_BUFFER_SIZE) {
    EXPECT_EXIT(
        {
          start(size);
          add_probe();
          run(paths);
        },
        ExitedWithCode(1), "");
    document = result();
    EXPECT_EQ(document.compare(0, sizeof DOCUMENT_OPENING - 1, DOCUMENT_OPENING), 0);
    // A shorter document would make the start position below wrap around and substr throw. A
    // failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_GE(document.size(), sizeof DOCUMENT_CLOSING - 1);
    EXPECT_EQ(document.substr(document.size() - (sizeof DOCUMENT_CLOSING - 1)), DOCUMENT_CLOSING);
  }
  void expect_has(const std::string& fragment) {
    EXPECT_NE(document.find(fragment), std::string::npos) << "missing: " << fragment << "\nin:\n" << document;
  }
  std::string error_entry(const std::string& cause, const std::string& file) {
    return "<chk obj=\"test-engine\"><error cause=\"" + cause + "\" file=\"" + file + "\"/></chk>\n";
  }
  std::string document;
};

// The file includes itself, so the nesting limit is what ends the run: 32 levels are entered and
// the 33rd is refused.
TEST_F(EngineError, IncludeCycleEndsWithAClearError) {
  std::string a = dir + "/a.xml";
  write("a.xml", script("<exe obj=\"probe\"/><inc file=\"" + a + "\"/>"));
  expect_error({a});
  expect_has("<dbg><![CDATA[include nesting too deep: " + a + " would be level 33 of at most 32");
  expect_has(error_entry("include nesting too deep", a));
}

// The error entry names the file that could not be opened, not a.xml, which asked for it.
TEST_F(EngineError, MissingIncludedFileIsNamedByTheErrorEntry) {
  std::string a = write("a.xml", script("<inc file=\"" + dir + "/none.xml\"/>"));
  expect_error({a});
  expect_has(error_entry("file open failed", dir + "/none.xml"));
}

// No object is named "nobody". The step stands in b.xml, so b.xml is named although a.xml is the
// queued script.
TEST_F(EngineError, ErrorInsideAnIncludedScriptNamesTheIncludedFile) {
  std::string b = write("b.xml", script("<exe obj=\"nobody\"/>"));
  std::string a = write("a.xml", script("<inc file=\"" + b + "\"/>"));
  expect_error({a});
  expect_has(error_entry("obj not found", b));
}

TEST_F(EngineError, IncWithoutFileIsAnError) {
  std::string a = write("a.xml", script("<inc/>"));
  std::string b = write("b.xml", script("<exe obj=\"probe\"/>"));
  expect_error({a, b});
  // The fragment runs from the echoed step through the debug entry to the error entry, so nothing
  // may come between them.
  expect_has("<inc/>\n<dbg><![CDATA[inc without a file attribute\n]]></dbg>\n" + error_entry("file missing", a));
}

// The folder "none" does not exist, so the failure comes from start itself, before a script could
// be queued.
TEST_F(EngineError, UnopenableResultFileEndsTheRunBeforeAnyScript) {
  result_path = dir + "/none/result.xml";
  EXPECT_EXIT(start(), ExitedWithCode(1), "");
  EXPECT_FALSE(std::filesystem::exists(result_path));
}

// The result document on its way to the file: a write that fails ends the run.
class ResultDocument : public EngineError {};

TEST_F(ResultDocument, FailedWritesEndTheRunWithTheReasonOnStandardError) {
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\" id=\"2\"/>"));
  // Ignoring SIGXFSZ matters: its default action would kill the process, whereas ignored it lets
  // the write fail with "File too large", which the engine can report. The limit and the signal
  // setting end with the child process.
  EXPECT_EXIT(
      {
        // The file may grow to 150 bytes: the opening fits, the rest fails.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 150;
        setrlimit(RLIMIT_FSIZE, &limit);
        start();
        add_probe();
        run({a});
      },
      ExitedWithCode(1), "result write failed: " + result_path + ": File too large");
  // The bytes that fitted stay in the file, which ends exactly at the limit.
  EXPECT_EQ(result().size(), 150u);
}

// Records where each "exe" step it gets stands, as "offset:line:column".
class position_probe : public test_object {
 public:
  // Registers under the name "where" and keeps a reference to the engine, so it has to be built
  // after start and destroyed before the engine is.
  explicit position_probe(test_engine& engine) : test_object("where"), engine_(engine) {}
  void exe(uint16_t step) override {
    script_position p = engine_.step_position(step);
    seen.push_back(std::to_string(p.offset) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column));
  }
  std::vector<std::string> seen;

 private:
  test_engine& engine_;
};

TEST_F(Engine, StepPositionsInAnIncludedFileAreThoseOfThatFile) {
  std::string inner = "<test>\n  <steps>\n    <exe obj=\"where\"/>\n\n    <exe obj=\"where\"/>\n  </steps>\n</test>\n";
  std::string b = write("b.xml", inner);
  std::string outer = "<test><steps>\n<exe obj=\"where\"/>\n<inc file=\"" + b +
                      "\"/>\n\n\n<exe obj=\"where\"/> <exe obj=\"where\"/>\n</steps></test>\n";
  std::vector<std::string> expected = exe_positions(outer);
  std::vector<std::string> included = exe_positions(inner);
  // The included steps run between the first and second step of the outer file, hence the
  // insertion at index 1.
  expected.insert(expected.begin() + 1, included.begin(), included.end());
  start();
  position_probe p(*engine);
  run({write("a.xml", outer)});
  EXPECT_EQ(p.seen, expected);
  EXPECT_EQ(p.seen[1], "21:3:5");
}

// A script the reader cannot read on (the reader's own tests have every kind):
// the steps before the break run, then the reader's debug entry and the
// error entry "XML read error" naming the file reach the document.
TEST_F(EngineError, TruncatedScriptRunsTheStepsBeforeTheCutThenFails) {
  // The opening tags take 13 characters, the first step 25 and the cut one 24, 62 in all, so the
  // text ends at column 63. Step 2 is never closed and is therefore not echoed.
  std::string a = write("cut.xml", "<test><steps><exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\" id=\"2\">");
  expect_error({a});
  expect_has("<steps>\n<exe obj=\"probe\" id=\"1\"/>\n<dbg><![CDATA[XML error: text ends inside <exe> at line 1, column 63\n"
             "]]></dbg>\n" + error_entry("XML read error", a));
}

// Step "b" is complete and runs before the missing </test> is noticed. The 46 characters before
// the end give column 47, and the error names b.xml.
TEST_F(EngineError, BrokenIncludedScriptNamesTheIncludedFile) {
  std::string b = write("b.xml", "<test><steps><exe obj=\"probe\" id=\"b\"/></steps>");
  std::string a = write("a.xml", script("<inc file=\"" + b + "\"/><exe obj=\"probe\" id=\"a\"/>"));
  expect_error({a});
  expect_has("<exe obj=\"probe\" id=\"b\"/>\n<dbg><![CDATA[XML error: text ends inside <test> at line 1, column 47\n"
             "]]></dbg>\n" + error_entry("XML read error", b));
}

}  // namespace
