// What became of each queued script: passed, failed (with the failure) or
// not run, and the outputs that could not be written once the run had
// ended; kept from the events of the run. The JUnit report and the summary
// are written from it when the run ends, so it must be added before them.
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

#include "reports/run_listener.h"

class run_report final : public run_listener {
 public:
  run_report() = default;
  run_report(const run_report&) = delete;
  run_report& operator=(const run_report&) = delete;

  void run_started(const char* const* scripts, uint32_t count) override;
  void script_started(uint32_t index, const char* path) override;
  void error(const run_failure& failure) override;
  void output_failed(const output_failure& failure) override;
  void script_ended(uint32_t index, const char* path, script_outcome outcome) override;
  void run_ended(run_ending ending, int status) override;

  uint32_t script_count() const { return static_cast<uint32_t>(scripts_.size()); }
  const char* script_path(uint32_t index) const { return scripts_[index].path; }
  script_outcome outcome(uint32_t index) const { return scripts_[index].outcome; }
  double seconds(uint32_t index) const { return scripts_[index].seconds; }
  double run_seconds() const { return run_seconds_; }
  run_ending ending() const { return ending_; }
  // The script started last; UINT32_MAX before the first.
  uint32_t last_started() const { return last_started_; }
  // Meaningful once ending() is RUN_FAILED; its texts are the report's copies.
  const run_failure& failure() const { return failure_; }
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

 private:
  struct script_entry {
    const char* path;
    script_outcome outcome = SCRIPT_NOT_RUN;
    double seconds = 0;
  };
  static constexpr uint32_t FILE_MAX = 4096;
  static constexpr uint32_t MESSAGE_MAX = 1024;
  static constexpr uint32_t TEXT_MAX = 16384;

  double seconds_since(std::chrono::steady_clock::time_point start) const;

  // Sized once when the run starts: a failure needs no allocation to be kept.
  std::vector<script_entry> scripts_;
  uint32_t running_ = UINT32_MAX;       // index of the running script
  uint32_t last_started_ = UINT32_MAX;
  uint32_t failed_ = UINT32_MAX;        // index of the failed one (count: outside every script)
  bool has_failure_ = false;
  run_ending ending_ = RUN_GOING;
  std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point script_start_;
  double run_seconds_ = 0;

  run_failure failure_;  // points into the copies below
  char failure_file_[FILE_MAX] = {};
  char failure_message_[MESSAGE_MAX] = {};
  char failure_text_[TEXT_MAX] = {};
  char output_failures_[3 * (FILE_MAX + 128)] = {};
  char output_cause_[64] = {};
};
