/*
 * Plays the events of script runs into a run_report and checks how its outcomes, its summary and
 * its JUnit form tell them. played_run holds the report and sends the events in the order
 * run_started, script_started, error where there is one, script_ended, run_ended. summary_of and
 * junit_of then render the report to a string through captured, and without_times makes JUnit
 * texts comparable. The last test drives the listeners that write the two forms when a run ends.
 */
#include "reports/run_report.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "reports/junit_report.h"
#include "reports/summary.h"

namespace {

// The writers need a FILE*, so this gives them a stream that grows in memory. The buffer comes
// from malloc and belongs to the caller, which is why it is copied into a string and then freed.
std::string captured(void (*write)(const run_report&, FILE*), const run_report& report) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write(report, out);
  // Closing flushes the stream and sets text and size to their final values, so it has to come
  // before the copy.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

std::string summary_of(const run_report& r) {
  // The lambda fixes the third argument and captures nothing, so it converts to the plain function
  // pointer that captured takes.
  return captured([](const run_report& report, FILE* out) { write_summary(report, out, false); }, r);
}

std::string junit_of(const run_report& r) { return captured(write_junit_report, r); }

// The report's times vary from run to run; they read as 0 here.
std::string without_times(std::string xml) {
  // The pattern time=" is 6 characters long, so the value starts at at + 6 and runs up to the next
  // quote: time="0.25" becomes time="0". The search goes on from at + 1, past the start of this
  // match, so the loop ends.
  for (size_t at = xml.find("time=\""); at != std::string::npos; at = xml.find("time=\"", at + 1)) {
    size_t end = xml.find('"', at + 6);
    xml.replace(at + 6, end - (at + 6), "0");
  }
  return xml;
}

#ifdef XMLLINT
void expect_well_formed(const std::string& xml) {
  std::string path = ::testing::TempDir() + "run_report_test.xml";
  // The unnamed stream is destroyed at the end of this statement, which closes the file before
  // xmllint reads it.
  std::ofstream(path, std::ios::binary) << xml;
  std::string command = std::string(XMLLINT) + " --noout '" + path + "'";
  EXPECT_EQ(system(command.c_str()), 0) << xml;
}
#else
// Without xmllint the tests still compare the texts; just the check by a real parser drops out.
void expect_well_formed(const std::string&) {}
#endif

// Plays the events of a run, as the engine raises them, into a report.
struct played_run {
  const char* scripts[3] = {"a.xml", "b.xml", "c.xml"};
  // Points to the array in use, not to a copy of it. An array given to start must outlive the
  // calls of started and ended, which look their paths up here.
  const char* const* paths = scripts;
  run_report report;

  // The count must not exceed the entries of the array, which are 3 when queued is left out.
  void start(uint32_t count, const char* const* queued = nullptr) {
    if (queued) paths = queued;
    report.run_started(paths, count);
  }
  void started(uint32_t index) { report.script_started(index, paths[index]); }
  void ended(uint32_t index, script_outcome outcome) { report.script_ended(index, paths[index], outcome); }
  // The scripts before index ran to their end; index is started.
  void run_until(uint32_t index) {
    // run_until(1) starts and passes script 0, then leaves script 1 running; run_until(0) just
    // starts script 0.
    for (uint32_t i = 0; i < index; ++i) {
      started(i);
      ended(i, SCRIPT_PASSED);
    }
    started(index);
  }
  // A failure of the running script (index), or outside every script.
  void fail(const char* cause, const char* file, const char* text, uint32_t index = UINT32_MAX, uint32_t line = 0,
            uint32_t column = 0) {
    run_failure f;
    f.file = file;
    f.cause = cause;
    f.text = text;
    f.line = line;
    f.column = column;
    report.error(f);
    // The error goes in while the script still runs, and its end follows. With the default index
    // no script_ended is sent, which serves failures outside a script and tests that send a
    // further error for the same one.
    if (index != UINT32_MAX) ended(index, SCRIPT_FAILED);
  }
  // The status is 1 for RUN_FAILED and 0 for the other endings, an expected assertion among them.
  void end(run_ending ending) { report.run_ended(ending, ending == RUN_FAILED ? 1 : 0); }
  void output_failed(const char* cause, const char* path, int error, bool ends_run) {
    output_failure f;
    f.cause = cause;
    // The same in all tests; the expected texts are made of the cause, the path and the error's
    // message and do not contain it.
    f.what = "trace page";
    f.path = path;
    f.error = error;
    // When true, the caller goes on to fail the running script, as the last row of
    // AnOutputThatCannotBeWrittenFailsTheRun does.
    f.ends_run = ends_run;
    report.output_failed(f);
  }
};

// GoogleTest makes a new object for each test, so every test starts with an empty report and the
// default paths.
class RunReport : public ::testing::Test, public played_run {};

// Both forms are compared whole, so an added, missing or reordered line shows here; later tests
// mostly look for parts.
TEST_F(RunReport, ScriptsThatRanToTheirEndPassed) {
  start(3);
  for (uint32_t i = 0; i < 3; ++i) {
    started(i);
    ended(i, SCRIPT_PASSED);
  }
  end(RUN_COMPLETED);
  EXPECT_EQ(summary_of(report),
            "passed   a.xml\n"
            "passed   b.xml\n"
            "passed   c.xml\n"
            "3 passed, 0 failed, 0 not run (3 scripts)\n");
  EXPECT_EQ(without_times(junit_of(report)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"module_test\" tests=\"3\" failures=\"0\" errors=\"0\" time=\"0\">\n"
            "  <testsuite name=\"module_test\" tests=\"3\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"0\">\n"
            "    <testcase name=\"a.xml\" classname=\"module_test\" time=\"0\"/>\n"
            "    <testcase name=\"b.xml\" classname=\"module_test\" time=\"0\"/>\n"
            "    <testcase name=\"c.xml\" classname=\"module_test\" time=\"0\"/>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

TEST_F(RunReport, AFailureStopsTheRunAndTheRestIsNotRun) {
  start(3);
  run_until(1);
  // The failure lies in another file than the script, so the summary adds "at inc/part.xml". In
  // JUnit the first line of the text becomes the message and the whole text the body, where angle
  // brackets are escaped and quotes stay.
  fail("check failed", "inc/part.xml",
       "inc/part.xml: error: check failed\nlast debug entry: <chk obj=\"sock\"><Send/></chk>", 1);
  end(RUN_FAILED);
  EXPECT_EQ(report.outcome(0), SCRIPT_PASSED);
  EXPECT_EQ(report.outcome(1), SCRIPT_FAILED);
  // c.xml got no event at all; its outcome follows from never having been started.
  EXPECT_EQ(report.outcome(2), SCRIPT_NOT_RUN);
  EXPECT_EQ(summary_of(report),
            "passed   a.xml\n"
            "failed   b.xml at inc/part.xml: check failed\n"
            "not run  c.xml\n"
            "1 passed, 1 failed, 1 not run (3 scripts)\n");
  std::string xml = without_times(junit_of(report));
  EXPECT_NE(xml.find("failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("    <testcase name=\"b.xml\" classname=\"module_test\" time=\"0\">\n"
                     "      <failure message=\"inc/part.xml: error: check failed\" type=\"check failed\">"
                     "inc/part.xml: error: check failed\n"
                     "last debug entry: &lt;chk obj=\"sock\"&gt;&lt;Send/&gt;&lt;/chk&gt;</failure>\n"
                     "    </testcase>\n"
                     "    <testcase name=\"c.xml\" classname=\"module_test\" time=\"0\">\n"
                     "      <skipped message=\"not run because b.xml failed\"/>\n"
                     "    </testcase>\n"),
            std::string::npos)
      << xml;
  expect_well_formed(xml);
}

TEST_F(RunReport, APositionGoesIntoTheSummaryAndTheFailure) {
  start(2);
  started(0);
  const char* text = "a.xml:12:5: error: check failed\n  expected: <Send/>\n  actual:   <Recv/>";
  // No index is given, so a.xml is still running when the second error arrives.
  fail("check failed", "a.xml", text, UINT32_MAX, 12, 5);
  fail("a second one", "a.xml", text, 0, 12, 5);  // the run ends at the first
  end(RUN_FAILED);
  EXPECT_STREQ(report.failure().cause, "check failed");
  // The summary shows the line but not the column, 12 and 5 giving a.xml:12. The column reaches
  // the JUnit report as part of the text.
  EXPECT_EQ(summary_of(report),
            "failed   a.xml at a.xml:12: check failed\n"
            "not run  b.xml\n"
            "0 passed, 1 failed, 1 not run (2 scripts)\n");
  std::string xml = junit_of(report);
  EXPECT_NE(xml.find("<failure message=\"a.xml:12:5: error: check failed\" type=\"check failed\">"
                     "a.xml:12:5: error: check failed\n  expected: &lt;Send/&gt;\n"),
            std::string::npos)
      << xml;
}

TEST_F(RunReport, AnExpectedAssertionPassesItsScriptAndSkipsTheRest) {
  start(3);
  started(0);
  ended(0, SCRIPT_PASSED);
  // The script passed before the run ended, so the ending alone produces the note after a.xml and
  // the reason given for the two skipped scripts.
  end(RUN_ASSERTED);
  EXPECT_EQ(summary_of(report),
            "passed   a.xml (an assertion ended the run)\n"
            "not run  b.xml\n"
            "not run  c.xml\n"
            "1 passed, 0 failed, 2 not run (3 scripts)\n");
  std::string xml = junit_of(report);
  EXPECT_NE(xml.find("failures=\"0\" errors=\"0\" skipped=\"2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped message=\"not run because an assertion ended the run\"/>"), std::string::npos) << xml;
}

TEST_F(RunReport, AFailureBeforeTheFirstScriptIsAnErrorOfTheRunner) {
  start(2);
  fail("file open failed", "", "module_test: error: file open failed");
  end(RUN_FAILED);
  // The scripts have the indexes 0 and 1, so 2, the script count, stands for the runner.
  EXPECT_EQ(report.failed_script(), 2u);
  EXPECT_EQ(summary_of(report),
            "failed   before the first script: file open failed\n"
            "not run  a.xml\n"
            "not run  b.xml\n"
            "0 passed, 1 failed, 2 not run (2 scripts and the runner)\n");
  std::string xml = without_times(junit_of(report));
  // The runner counts as a test of its own here: two skipped scripts and one error make 3. A
  // failure outside the scripts is an error, one inside a script a failure.
  EXPECT_NE(xml.find("tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"module_test\" classname=\"module_test\" time=\"0\">\n"
                     "      <error message=\"module_test: error: file open failed\" type=\"file open failed\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped message=\"not run because the run failed before it\"/>"), std::string::npos) << xml;
  expect_well_formed(xml);
}

// How the run ended decides what the scripts not run are told.
TEST_F(RunReport, TheScriptsNotRunSayHowTheRunEnded) {
  struct row {
    script_outcome first;
    run_ending ending;
    const char* reason;
  };
  const row rows[] = {
      {SCRIPT_FAILED, RUN_FAILED, "not run because a.xml failed"},
      {SCRIPT_PASSED, RUN_CUT_SHORT, "not run because the run ended before it"},
  };
  for (const row& r : rows) {
    // Each row needs a report of its own, since the outcomes of one run would otherwise meet the
    // events of the next.
    run_report played;
    played.run_started(scripts, 2);
    played.script_started(0, "a.xml");
    if (r.first == SCRIPT_FAILED) {
      run_failure f;
      f.file = "a.xml";
      f.cause = "the run ended with status 1";
      played.error(f);
    }
    played.script_ended(0, "a.xml", r.first);
    // The status is 0 in both rows, so the expected reasons differ by the script's failure and the
    // ending, not by the status.
    played.run_ended(r.ending, 0);
    EXPECT_EQ(played.outcome(0), r.first) << r.reason;
    EXPECT_EQ(played.outcome(1), SCRIPT_NOT_RUN) << r.reason;
    // A reason can contain a script's path, so the caller supplies the room; the buffer stays in
    // scope while the returned text is compared.
    char reason[200];
    EXPECT_STREQ(played.not_run_reason(reason, sizeof reason), r.reason);
  }
}

TEST_F(RunReport, TextsThatXmlDoesNotAllowStayWellFormed) {
  // One path for each treatment: markup characters become entities, well-formed UTF-8 stays as it
  // is, and encoded code points that XML excludes are written as \xNN, byte by byte.
  const char* odd[] = {"a&<b>\".xml", "caf\xc3\xa9.xml", "no\xef\xbf\xbe\xef\xbf\xbf\xed\xa0\x80.xml"};
  start(3, odd);
  run_until(1);
  // Covers the body as well: control bytes, bytes that are no UTF-8, and "]]>", which XML does not
  // allow in character data, so its bracket must come out as &gt;.
  std::string text = std::string(odd[1]) + ": error: check failed\nlast debug entry: bytes \x01\x1f \xff\xc3 and ]]> end";
  fail("check failed", odd[1], text.c_str(), 1);
  end(RUN_FAILED);
  std::string xml = junit_of(report);
  EXPECT_NE(xml.find("name=\"a&amp;&lt;b&gt;&quot;.xml\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"caf\xc3\xa9.xml\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("bytes \\x01\\x1f \\xff\\xc3 and ]]&gt; end"), std::string::npos) << xml;
  // U+FFFE, U+FFFF and a surrogate are no characters of XML either.
  EXPECT_NE(xml.find("name=\"no\\xef\\xbf\\xbe\\xef\\xbf\\xbf\\xed\\xa0\\x80.xml\""), std::string::npos) << xml;
  expect_well_formed(xml);
}

// An output that cannot be written fails the run: the script that was
// running when it ended the run, or else the runner itself, and neither
// the summary nor the JUnit report reads as a passed run.
TEST_F(RunReport, AnOutputThatCannotBeWrittenFailsTheRun) {
  struct row {
    const char* name;
    void (*until)(played_run&);  // the run up to the failure, and the failure
    const char* summary;              // the summary's lines after the scripts'
    const char* junit;                // a part of the report
  };
  const row rows[] = {
      {"after the last script",
       [](played_run& t) {
         // Both scripts have ended when the output fails, so the runner is charged: 2 passed and 1
         // failed, although the run itself ends as RUN_COMPLETED.
         t.run_until(1);
         t.ended(1, SCRIPT_PASSED);
         t.output_failed("page write failed", "p.html", ENOSPC, false);
         t.end(RUN_COMPLETED);
       },
       "passed   a.xml\npassed   b.xml\nfailed   module_test: page write failed: p.html: No space left on device\n"
       "2 passed, 1 failed, 0 not run (2 scripts and the runner)\n",
       "    <testcase name=\"module_test\" classname=\"module_test\" time=\"0\">\n"
       "      <error message=\"module_test: error: page write failed: p.html: No space left on device\" "
       "type=\"page write failed\">module_test: error: page write failed: p.html: No space left on device</error>\n"
       "    </testcase>\n  </testsuite>"},
      {"after a test error",
       [](played_run& t) {
         t.started(0);
         t.fail("check failed", "a.xml", "a.xml: error: check failed", 0);
         // No script runs any more, so this adds a second failure beside that of a.xml: 2 failed
         // in the summary, one failure and one error in JUnit.
         t.output_failed("page write failed", "p.html", ENOSPC, false);
         t.end(RUN_FAILED);
       },
       "failed   a.xml: check failed\nnot run  b.xml\n"
       "failed   module_test: page write failed: p.html: No space left on device\n"
       "0 passed, 2 failed, 1 not run (2 scripts and the runner)\n",
       "tests=\"3\" failures=\"1\" errors=\"1\" skipped=\"1\""},
      {"while a script runs",
       [](played_run& t) {
         t.run_until(1);
         // The error that follows tells of the same event. It is counted once, for b.xml, and no
         // line for the runner appears.
         t.output_failed("page write failed", "p.html", ENOSPC, true);
         t.fail("page write failed", "b.xml", "b.xml: error: page write failed: p.html: No space left on device", 1);
         t.end(RUN_FAILED);
       },
       "passed   a.xml\nfailed   b.xml: page write failed\n1 passed, 1 failed, 0 not run (2 scripts)\n",
       "<failure message=\"b.xml: error: page write failed: p.html: No space left on device\" "
       "type=\"page write failed\">"},
  };
  for (const row& r : rows) {
    played_run t;
    t.start(2);
    r.until(t);
    std::string summary = summary_of(t.report);
    EXPECT_NE(summary.find(r.summary), std::string::npos) << r.name << "\n" << summary;
    std::string xml = without_times(junit_of(t.report));
    EXPECT_NE(xml.find(r.junit), std::string::npos) << r.name << "\n" << xml;
    // Checked for every row: no totals in the report may show zero failures together with zero
    // errors.
    EXPECT_EQ(xml.find("failures=\"0\" errors=\"0\""), std::string::npos) << r.name << "\n" << xml;
    expect_well_formed(xml);
  }
}

// Paths go to a terminal as terminal_text shows them.
TEST_F(RunReport, TheSummaryShowsControlBytesEscaped) {
  // Shown raw, the first path would send a terminal sequence and the second would break its
  // summary line in two.
  const char* odd[] = {"a\x1b[2J.xml", "b\n.xml"};
  start(2, odd);
  run_until(1);
  fail("check failed", "inc\r.xml", "inc\r.xml: error: check failed", 1);
  EXPECT_EQ(summary_of(report),
            "passed   a\\x1b[2J.xml\n"
            "failed   b\\x0a.xml at inc\\x0d.xml: check failed\n"
            "1 passed, 1 failed, 0 not run (2 scripts)\n");
}

// What the summary listener and the JUnit file write when the run ends.
TEST_F(RunReport, TheReportsAreWrittenWhenTheRunEnds) {
  std::string path = ::testing::TempDir() + "run_report_test_junit.xml";
  char* text = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&text, &size);
  {
    // The inner block ends both outputs before err is closed and the JUnit file is read back.
    junit_output junit(report, path.c_str());
    summary_output one_script(report, err);
    ASSERT_TRUE(junit.open());
    start(1);
    started(0);
    ended(0, SCRIPT_PASSED);
    // The report is told first, because the two outputs are built on it and need its ending when
    // they write.
    for (run_listener* l : std::initializer_list<run_listener*>{&report, &junit, &one_script}) {
      l->run_ended(RUN_COMPLETED, 0);
    }
  }
  fclose(err);
  // The size is final only after fclose. With one script the summary listener writes nothing,
  // while the JUnit file is still written.
  EXPECT_EQ(size, 0u) << "a single script is quiet";
  free(text);
  std::ifstream in(path);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("<testcase name=\"a.xml\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;

  // The folders do not exist, so open has to report the failure by its return value.
  std::string nowhere = ::testing::TempDir() + "no/such/folder/junit.xml";
  junit_output unwritable(report, nowhere.c_str());
  EXPECT_FALSE(unwritable.open());
}

}  // namespace
