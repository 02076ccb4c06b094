/*
 * Drives a run_report through the events of a run and checks what it then says about that run. A
 * test builds the report from script names, a count and a path for the JUnit file, tells it which
 * scripts start, and ends the run by a failure, an assertion or a plain end. Only then does it
 * read the outcomes, the failure, the terminal summary and the JUnit XML. The last two are
 * captured in memory by the helpers at the top, and most tests pass no path, so the file itself
 * matters just in the final test.
 */
#include "engine/run_report.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "engine/junit_report.h"

namespace {

std::string captured(void (*write)(const run_report&, FILE*), const run_report& report) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream allocates the buffer as the writer fills it. The pointer and the size can be
  // relied on only after a flush or the close, so fclose comes before the copy, and the buffer is
  // the caller's to free.
  FILE* out = open_memstream(&text, &size);
  write(report, out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

// captured takes a plain function pointer, so the lambda must stay without captures; the report
// reaches it as an argument instead.
std::string summary_of(const run_report& r) {
  return captured([](const run_report& report, FILE* out) { report.write_summary(out, false); }, r);
}

std::string junit_of(const run_report& r) { return captured(write_junit_report, r); }

// The report's times vary from run to run; they read as 0 here.
std::string without_times(std::string xml) {
  // The pattern is six characters long, so the value starts at at + 6: for time="0.012" five
  // characters are replaced by one. The search goes on from at + 1 because the zeroed attribute
  // still matches and would be found forever.
  for (size_t at = xml.find("time=\""); at != std::string::npos; at = xml.find("time=\"", at + 1)) {
    size_t end = xml.find('"', at + 6);
    xml.replace(at + 6, end - (at + 6), "0");
  }
  return xml;
}

#ifdef XMLLINT
void expect_well_formed(const std::string& xml) {
  std::string path = ::testing::TempDir() + "run_report_test.xml";
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before the command below reads it.
  std::ofstream(path, std::ios::binary) << xml;
  // The single quotes keep a temporary folder with blanks in its name one argument for the shell.
  std::string command = std::string(XMLLINT) + " --noout '" + path + "'";
  EXPECT_EQ(system(command.c_str()), 0) << xml;
}
#else
// Without XMLLINT the tests still run, but only their comparisons of text check the XML.
void expect_well_formed(const std::string&) {}
#endif

class run_report_test : public ::testing::Test {
 protected:
  // Tests that need fewer scripts pass a smaller count, which takes the names from the front.
  const char* scripts[3] = {"a.xml", "b.xml", "c.xml"};
};

TEST_F(run_report_test, ScriptsThatRanToTheirEndPassed) {
  run_report report(scripts, 3, nullptr);
  for (const char* s : scripts) report.script_started(s);
  // Nothing reports the success of a script by itself: the start of the next one passes the one
  // before, and run_ended passes the last.
  report.run_ended();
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

TEST_F(run_report_test, AFailureStopsTheRunAndTheRestIsNotRun) {
  run_report report(scripts, 3, nullptr);
  report.script_started("a.xml");
  report.script_started("b.xml");
  // The length is given apart from the text and must match it: these are 29 characters without the
  // terminating NUL.
  report.debug_entry("<chk obj=\"sock\"><Send/></chk>", 29);
  // The file named here is not the running script. The failure still counts against b.xml, and
  // inc/part.xml only tells where it happened.
  report.fail("check failed", "inc/part.xml");
  report.end(1);
  EXPECT_EQ(report.outcome(0), SCRIPT_PASSED);
  EXPECT_EQ(report.outcome(1), SCRIPT_FAILED);
  EXPECT_EQ(report.outcome(2), SCRIPT_NOT_RUN);
  EXPECT_EQ(report.failure().text, std::string("inc/part.xml: error: check failed\n"
                                               "last debug entry: <chk obj=\"sock\"><Send/></chk>"));
  EXPECT_EQ(summary_of(report),
            "passed   a.xml\n"
            "failed   b.xml at inc/part.xml: check failed\n"
            "not run  c.xml\n"
            "1 passed, 1 failed, 1 not run (3 scripts)\n");
  std::string xml = without_times(junit_of(report));
  EXPECT_NE(xml.find("failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
  // The message attribute holds just the first line of the failure's text, while the element's
  // body holds all of it. In the body the angle brackets are escaped and the quotes stay as they
  // are.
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

TEST_F(run_report_test, APositionGoesIntoTheSummaryAndTheFailure) {
  run_report report(scripts, 2, nullptr);
  report.script_started("a.xml");
  diagnostic d;
  d.file = "a.xml";
  d.line = 12;
  d.column = 5;
  d.message = "check failed";
  // The text brings its own position, so the column shows in the report. The summary is built from
  // file and line and leaves the column out: "at a.xml:12".
  d.text = "a.xml:12:5: error: check failed\n  expected: <Send/>\n  actual:   <Recv/>";
  report.fail(d);
  d.message = "a second one";
  report.fail(d);  // the run ends at the first
  report.end(1);
  EXPECT_STREQ(report.failure().message, "check failed");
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

TEST_F(run_report_test, AnExpectedAssertionPassesItsScriptAndSkipsTheRest) {
  run_report report(scripts, 3, nullptr);
  report.script_started("a.xml");
  // The status 0 that follows would pass a.xml as well; this call is what adds the note to the
  // summary and gives the skipped scripts their own reason.
  report.assertion_ended_run();
  report.end(0);
  EXPECT_EQ(summary_of(report),
            "passed   a.xml (an assertion ended the run)\n"
            "not run  b.xml\n"
            "not run  c.xml\n"
            "1 passed, 0 failed, 2 not run (3 scripts)\n");
  std::string xml = junit_of(report);
  EXPECT_NE(xml.find("failures=\"0\" errors=\"0\" skipped=\"2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped message=\"not run because an assertion ended the run\"/>"), std::string::npos) << xml;
}

TEST_F(run_report_test, TheCodeUnderTestEndingTheRunFailsTheRunningScript) {
  run_report report(scripts, 2, nullptr);
  report.script_started("a.xml");
  report.script_started("b.xml");
  report.debug_entry("Websocketclient::SocketRecvResult(): unhandled state (0)", 56);
  // This fails the running script with a fixed message, to which the last debug entry is added.
  // The end that follows leaves that text as it is.
  report.code_under_test_ended_run(1);
  report.end(1);
  EXPECT_EQ(report.outcome(1), SCRIPT_FAILED);
  EXPECT_STREQ(report.failure().text,
               "b.xml: error: the code under test cannot continue\n"
               "last debug entry: Websocketclient::SocketRecvResult(): unhandled state (0)");
}

TEST_F(run_report_test, AFailureBeforeTheFirstScriptIsAnErrorOfTheRunner) {
  run_report report(scripts, 2, nullptr);
  report.fail("file open failed", "");
  report.end(1);
  // No script was running, so the index is the number of scripts, one past the last valid one.
  // Code that uses it as an index must check for that first.
  EXPECT_EQ(report.failed_script(), 2u);
  EXPECT_EQ(summary_of(report),
            "failed   before the first script: file open failed\n"
            "not run  a.xml\n"
            "not run  b.xml\n"
            "0 passed, 1 failed, 2 not run (2 scripts and the runner)\n");
  std::string xml = without_times(junit_of(report));
  // The runner gets a test case of its own beside the two scripts, hence three tests, and its
  // failure counts as an error, not as a failure.
  EXPECT_NE(xml.find("tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"module_test\" classname=\"module_test\" time=\"0\">\n"
                     "      <error message=\"module_test: error: file open failed\" type=\"file open failed\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped message=\"not run because the run failed before it\"/>"), std::string::npos) << xml;
  expect_well_formed(xml);
}

TEST_F(run_report_test, AnEndWithoutATestErrorStillSaysWhatHappened) {
  struct row {
    int status;
    script_outcome first;
    const char* reason;
  };
  // No failure is told in either row, so the status alone decides: 1 fails the running script, 0
  // passes it, and b.xml gets a reason that fits.
  const row rows[] = {
      {1, SCRIPT_FAILED, "not run because a.xml failed"},
      {0, SCRIPT_PASSED, "not run because the run ended before it"},
  };
  for (const row& r : rows) {
    run_report report(scripts, 2, nullptr);
    report.script_started("a.xml");
    report.end(r.status);
    report.end(1);  // only the first end counts
    EXPECT_EQ(report.outcome(0), r.first) << "status " << r.status;
    char reason[200];
    // The comparison uses the returned pointer, not the buffer, so it does not rely on the text
    // having been placed there.
    EXPECT_STREQ(report.not_run_reason(reason, sizeof reason), r.reason) << "status " << r.status;
  }
}

TEST_F(run_report_test, TextsThatXmlDoesNotAllowStayWellFormed) {
  // The three names cover markup characters, valid UTF-8 that must pass unchanged, and well-shaped
  // sequences for code points that XML excludes. The third script never starts, yet its name still
  // has to be escaped in the report.
  const char* odd[] = {"a&<b>\".xml", "caf\xc3\xa9.xml", "no\xef\xbf\xbe\xef\xbf\xbf\xed\xa0\x80.xml"};
  run_report report(odd, 3, nullptr);
  report.script_started(odd[0]);
  report.script_started(odd[1]);
  // Here \xc3 is followed by a blank, so it begins no valid UTF-8 sequence and is shown as \xc3,
  // whereas the same byte in the second name is kept. XML does not allow "]]>" in character data,
  // so its last character must be escaped.
  std::string debug = "bytes \x01\x1f \xff\xc3 and ]]> end";
  report.debug_entry(debug.data(), static_cast<uint32_t>(debug.size()));
  report.fail("check failed", odd[1]);
  report.end(1);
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
TEST_F(run_report_test, AnOutputThatCannotBeWrittenFailsTheRun) {
  struct row {
    const char* name;
    void (*until)(run_report&);  // the run up to the failure
    const char* summary;         // the summary's lines after the scripts'
    const char* junit;           // a part of the report
  };
  // The rows differ in who is to blame. With no script running, or after one has already failed,
  // the failure goes to the runner as an error; otherwise it goes to the running script. In the
  // second row both are counted, which gives 2 failed.
  const row rows[] = {
      {"after the last script",
       [](run_report& r) {
         r.script_started("a.xml");
         r.script_started("b.xml");
         r.run_ended();
       },
       "passed   a.xml\npassed   b.xml\nfailed   module_test: page write failed: p.html: No space left on device\n"
       "2 passed, 1 failed, 0 not run (2 scripts and the runner)\n",
       "    <testcase name=\"module_test\" classname=\"module_test\" time=\"0\">\n"
       "      <error message=\"module_test: error: page write failed: p.html: No space left on device\" "
       "type=\"page write failed\">module_test: error: page write failed: p.html: No space left on device</error>\n"
       "    </testcase>\n  </testsuite>"},
      {"after a test error",
       [](run_report& r) {
         r.script_started("a.xml");
         r.fail("check failed", "a.xml");
       },
       "failed   a.xml: check failed\nnot run  b.xml\n"
       "failed   module_test: page write failed: p.html: No space left on device\n"
       "0 passed, 2 failed, 1 not run (2 scripts and the runner)\n",
       "tests=\"3\" failures=\"1\" errors=\"1\" skipped=\"1\""},
      {"while a script runs",
       [](run_report& r) {
         r.script_started("a.xml");
         r.script_started("b.xml");
       },
       "passed   a.xml\nfailed   b.xml: page write failed\n1 passed, 1 failed, 0 not run (2 scripts)\n",
       "<failure message=\"b.xml: error: page write failed: p.html: No space left on device\" "
       "type=\"page write failed\">"},
  };
  for (const row& r : rows) {
    run_report report(scripts, 2, nullptr);
    r.until(report);
    report.output_failed("page write failed", "p.html", ENOSPC);
    // The caller passes 0, but the recorded failure wins and end returns 1.
    EXPECT_EQ(report.end(0), 1) << r.name;
    std::string summary = summary_of(report);
    EXPECT_NE(summary.find(r.summary), std::string::npos) << r.name << "\n" << summary;
    std::string xml = without_times(junit_of(report));
    EXPECT_NE(xml.find(r.junit), std::string::npos) << r.name << "\n" << xml;
    // Both counts at zero would read as a passed run, so no row may show them together.
    EXPECT_EQ(xml.find("failures=\"0\" errors=\"0\""), std::string::npos) << r.name << "\n" << xml;
    expect_well_formed(xml);
  }
}

// Paths go to a terminal as terminal_text shows them.
TEST_F(run_report_test, TheSummaryShowsControlBytesEscaped) {
  // The escape byte would start a terminal command, and the line feed would split the one line
  // that a script has in the summary.
  const char* odd[] = {"a\x1b[2J.xml", "b\n.xml"};
  run_report report(odd, 2, nullptr);
  report.script_started(odd[0]);
  report.script_started(odd[1]);
  report.fail("check failed", "inc\r.xml");
  EXPECT_EQ(summary_of(report),
            "passed   a\\x1b[2J.xml\n"
            "failed   b\\x0a.xml at inc\\x0d.xml: check failed\n"
            "1 passed, 1 failed, 0 not run (2 scripts)\n");
}

TEST_F(run_report_test, TheReportIsWrittenWhenTheProcessEnds) {
  std::string path = ::testing::TempDir() + "run_report_test_junit.xml";
  {
    run_report report(scripts, 1, path.c_str());
    // This is an ASSERT because the checks below have nothing to read if the file could not be
    // opened.
    ASSERT_TRUE(report.open_junit());
    report.script_started("a.xml");
    report.run_ended();
    report.end(0);
  }
  // The file is read after the block, when the report has been destroyed, so the test holds
  // whether end or the destructor writes it.
  std::ifstream in(path);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("<testcase name=\"a.xml\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;

  // The parent folders do not exist, so opening must fail, and open_junit tells this by its result
  // before any script starts.
  std::string nowhere = ::testing::TempDir() + "no/such/folder/junit.xml";
  run_report unwritable(scripts, 1, nowhere.c_str());
  EXPECT_FALSE(unwritable.open_junit());
}

}  // namespace
