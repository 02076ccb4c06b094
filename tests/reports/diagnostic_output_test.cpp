/*
 * Compares, character for character, what the diagnostic output prints for failures, warnings and
 * unwritable files, and how colour is added. Everything is written to a memory stream instead of a
 * terminal: one helper turns the stream into a string, and a second one puts a diagnostic_output
 * on top of it for a single event.
 */
#include "reports/diagnostic_output.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <functional>
#include <string>

namespace {

std::string captured(const std::function<void(FILE*)>& write) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write(out);
  // open_memstream brings text and size up to date only on a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the caller, who frees it.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

// What the listener writes for one event.
std::string written(const std::function<void(diagnostic_output&)>& event) {
  // The output object ends with this lambda, before captured closes the stream it writes to.
  return captured([&](FILE* out) {
    diagnostic_output output(out);
    event(output);
  });
}

// Failures that told their own line, or none, are not printed again.
TEST(DiagnosticOutput, OnlyFailuresWithADiagnosticArePrinted) {
  struct row {
    run_failure::kind_t kind;
    bool printed;
  };
  const row rows[] = {
      {run_failure::TEST_ERROR, true},
      {run_failure::CODE_UNDER_TEST_ENDED, true},
      {run_failure::OUTPUT_FAILED, false},
      {run_failure::ENDED_EARLY, false},
  };
  for (const row& r : rows) {
    run_failure f;
    f.kind = r.kind;
    f.text = "a.xml:3:5: error: check failed\n  expected: <Send/>";
    // A printed failure keeps its inner line break and gains one at the end; for the other kinds
    // even a lone newline would fail the test.
    EXPECT_EQ(written([&](diagnostic_output& o) { o.error(f); }), r.printed ? std::string(f.text) + "\n" : "")
        << "kind " << static_cast<int>(r.kind);
  }
  run_failure w;
  w.kind = run_failure::WARNING;
  w.text = "a.xml:2:1: warning: an expected assertion ended the run";
  EXPECT_EQ(written([&](diagnostic_output& o) { o.warning(w); }), std::string(w.text) + "\n");
}

TEST(DiagnosticOutput, AnOutputThatFailedGetsALineOfItsKind) {
  struct row {
    const char* what;
    bool is_result;
    int error;
    const char* line;
  };
  // is_result chooses the form of the line: a result starts with its cause and leaves out what,
  // the others name what and leave out the cause. The last row has error 0, which is printed as an
  // input/output error rather than as success.
  const row rows[] = {
      {"result document", true, ENOSPC, "result write failed: d\\x0a.xml: No space left on device\n"},
      {"trace page", false, ENOSPC, "module_test: cannot write the trace page d\\x0a.xml: No space left on device\n"},
      {"JUnit report", false, 0, "module_test: cannot write the JUnit report d\\x0a.xml: Input/output error\n"},
  };
  for (const row& r : rows) {
    output_failure f;
    f.cause = r.is_result ? "result write failed" : "page write failed";
    f.what = r.what;
    // The line break in the path must come out as the four characters \x0a, so that a message
    // stays on one line.
    f.path = "d\n.xml";
    f.error = r.error;
    f.is_result = r.is_result;
    EXPECT_EQ(written([&](diagnostic_output& o) { o.output_failed(f); }), r.line) << r.what;
  }
}

TEST(DiagnosticOutput, ColourMarksTheSeverityWordOfTheFirstLine) {
  auto printed = [](const std::string& text, bool colour) {
    return captured([&](FILE* out) { print_diagnostic(out, text, colour); });
  };
  // The "error:" on the second line stays plain. Bold (1) and red (31) start before the word, and
  // the reset (0) follows its colon; a warning gets yellow (33) instead.
  EXPECT_EQ(printed("a.xml:1:2: error: chk failed\n  b: error: x", true),
            "a.xml:1:2: \033[1m\033[31merror:\033[0m chk failed\n  b: error: x\n");
  EXPECT_EQ(printed("a.xml: warning: w", true), "a.xml: \033[1m\033[33mwarning:\033[0m w\n");
  EXPECT_EQ(printed("a.xml:1:2: error: chk failed", false), "a.xml:1:2: error: chk failed\n");
}

}  // namespace
