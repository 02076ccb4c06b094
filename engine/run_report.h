// What became of each queued script: passed, failed (with the diagnostic) or
// not run, told by the engine as the run goes, and the outputs of the run that
// could not be written. When the process ends it is written as a JUnit XML
// report (with -junit) and, when more than one script was queued, as a
// summary on standard error. main builds the one report before the engine;
// it lives until the process ends.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

// One test error, as a person reads it. The texts are copied by fail.
struct diagnostic {
  const char* file = "";     // the script the failure is in ("" before any was opened)
  uint32_t line = 0;         // 1-based; 0 when unknown
  uint32_t column = 0;       // 1-based; 0 when unknown
  const char* message = "";  // the cause ("check failed")
  const char* text = "";     // the whole diagnostic; its first line is the headline
};

enum script_outcome : uint8_t {
  SCRIPT_NOT_RUN,  // not started (yet)
  SCRIPT_RUNNING,  // started, not yet followed by the next one
  SCRIPT_PASSED,   // ran to its end, or to an assertion it expected
  SCRIPT_FAILED,   // the test error of the run happened in it
};

// How the run ended, which decides what the scripts not run are told.
enum run_ending : uint8_t {
  RUN_GOING,      // still running
  RUN_COMPLETED,  // the step loop finished the last script
  RUN_FAILED,     // a test error
  RUN_ASSERTED,   // an assertion the script expected ended the run
  RUN_CUT_SHORT,  // the process ended early without a test error
};

class run_report {
 public:
  // scripts: the queued paths in order (not copied: the process's arguments).
  // junit_path: where the JUnit report goes; null for none.
  run_report(const char* const* scripts, uint32_t count, const char* junit_path);
  ~run_report();
  run_report(const run_report&) = delete;
  run_report& operator=(const run_report&) = delete;

  // Creates the JUnit file now, so that a path that cannot be written is
  // known before anything runs. False (errno set) when it cannot be opened;
  // the report is then written nowhere.
  bool open_junit();

  // The engine took the next queued script; the one before it has finished.
  void script_started(const char* path);
  // Keeps the last debug entry for a diagnostic without a position.
  void debug_entry(const char* text, uint32_t length);
  // The test error of the run, without a position: "FILE: error: CAUSE" and
  // the last debug entry.
  void fail(const char* cause, const char* file);
  // The test error of the run; only the first one counts.
  void fail(const diagnostic& failure);
  // An expected assertion ends the run: the running script passed.
  void assertion_ended_run();
  // The code under test ended the process (trace_exit) with status.
  void code_under_test_ended_run(int status);
  // The step loop finished the last queued script.
  void run_ended();
  // An output of the run (the result document, the trace page, the JUnit
  // report) did not reach path whole for the reason error (an errno), and
  // the run fails: in the running script, else as an error of the runner.
  void output_failed(const char* cause, const char* path, int error);
  // The process ends with status: writes the JUnit report and the summary.
  // Returns the status to end with: 1 for a failed run (an output that
  // failed, say) when status was 0. Only the first call writes.
  int end(int status);

  uint32_t script_count() const { return static_cast<uint32_t>(scripts_.size()); }
  const char* script_path(uint32_t index) const { return scripts_[index].path; }
  script_outcome outcome(uint32_t index) const { return scripts_[index].outcome; }
  double seconds(uint32_t index) const { return scripts_[index].seconds; }
  double run_seconds() const { return run_seconds_; }
  run_ending ending() const { return ending_; }
  // The last debug entry (cut to 2000 bytes), "" before the first.
  const char* last_debug_entry() const { return last_debug_; }
  // The text of the last assertion raised ("ASSERT: TEXT" entry), or "".
  const char* last_assertion() const { return last_assertion_; }
  // Meaningful once ending() is RUN_FAILED.
  const diagnostic& failure() const { return failure_; }
  // The outputs that failed once the run had ended, one "CAUSE: PATH: REASON"
  // line each ("" when none), and the first one's cause.
  const char* output_failures() const { return output_failures_; }
  const char* first_output_cause() const { return output_cause_; }
  // Whether the runner itself failed: before the first script, or in
  // writing an output after the run had ended. The JUnit report shows it as
  // an error of the extra test case "module_test".
  bool runner_failed() const { return (ending_ == RUN_FAILED && failed_ == script_count()) || output_failures_[0]; }
  // The script the failure happened in; script_count() when it happened
  // outside every script (before the first one started, say).
  uint32_t failed_script() const { return failed_; }
  // Why the scripts that did not run were not run, e.g. "not run because
  // a.xml failed"; written into buffer.
  const char* not_run_reason(char* buffer, size_t size) const;

  // The summary: a line per script and the totals; colour adds escape
  // sequences.
  void write_summary(FILE* out, bool colour) const;

 private:
  struct script_entry {
    const char* path;
    script_outcome outcome = SCRIPT_NOT_RUN;
    double seconds = 0;
  };
  static constexpr uint32_t FILE_MAX = 4096;
  static constexpr uint32_t MESSAGE_MAX = 1024;
  static constexpr uint32_t TEXT_MAX = 16384;
  static constexpr uint32_t DEBUG_KEPT_MAX = 2000;

  void stop_running(script_outcome outcome);
  double seconds_since(std::chrono::steady_clock::time_point start) const;

  // Sized once at construction: a failure needs no allocation to be kept.
  std::vector<script_entry> scripts_;
  uint32_t next_ = 0;                          // index of the next script to start
  uint32_t running_ = UINT32_MAX;              // index of the running script
  uint32_t failed_ = UINT32_MAX;               // index of the failed one (count: outside every script)
  run_ending ending_ = RUN_GOING;
  bool ended_ = false;
  const char* junit_path_;
  FILE* junit_ = nullptr;
  std::chrono::steady_clock::time_point run_start_;
  std::chrono::steady_clock::time_point script_start_;
  double run_seconds_ = 0;

  diagnostic failure_;  // points into the copies below
  char failure_file_[FILE_MAX] = {};
  char failure_message_[MESSAGE_MAX] = {};
  char failure_text_[TEXT_MAX] = {};
  char last_debug_[DEBUG_KEPT_MAX + 1] = {};
  uint32_t last_debug_length_ = 0;
  char last_assertion_[256] = {};
  char output_failures_[3 * (FILE_MAX + 128)] = {};
  char output_cause_[64] = {};
};

// An output of the run other than the result document could not be written:
// "module_test: cannot write the WHAT PATH: REASON" on standard error, and
// the report (when there is one) learns of it.
void tell_output_failure(const char* cause, const char* what, const char* path, int error);

// The one report of the runner; null where none was built (unit tests).
extern run_report* current_report;
