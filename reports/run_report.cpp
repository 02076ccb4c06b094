/*
 * Keeps an entry per script and a copy of the first failure, filled in by the events and read back
 * once the run has ended. run_started sizes the entries, and the later events find theirs by
 * index. running_ ties a failure to its script, so error has to arrive before script_ended clears
 * it.
 */
#include "reports/run_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Copies text into a buffer of size bytes, cut to fit and terminated.
void copy_text(char* buffer, size_t size, const char* text) {
  snprintf(buffer, size, "%s", text ? text : "");
}

}  // namespace

double run_report::seconds_since(std::chrono::steady_clock::time_point start) const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_report::run_started(const char* const* scripts, uint32_t count) {
  scripts_.resize(count);
  for (uint32_t i = 0; i < count; ++i) scripts_[i].path = scripts[i];
  run_start_ = std::chrono::steady_clock::now();
}

void run_report::script_started(uint32_t index, const char*) {
  if (index >= scripts_.size()) return;
  // last_started_ keeps its value when the script ends, unlike running_; the summary uses it to
  // mark the script an assertion ended.
  running_ = last_started_ = index;
  scripts_[index].outcome = SCRIPT_RUNNING;
  script_start_ = std::chrono::steady_clock::now();
}

void run_report::script_ended(uint32_t index, const char*, script_outcome outcome) {
  if (index >= scripts_.size()) return;
  scripts_[index].outcome = outcome;
  scripts_[index].seconds = seconds_since(script_start_);
  if (running_ == index) running_ = UINT32_MAX;
}

void run_report::error(const run_failure& failure) {
  if (has_failure_) return;
  has_failure_ = true;
  // This copies only pointers, whose texts live no longer than the call, so file, cause and text
  // are then pointed at the report's buffers, and script, which has none, is emptied.
  failure_ = failure;
  copy_text(failure_file_, sizeof failure_file_, failure.file);
  copy_text(failure_message_, sizeof failure_message_, failure.cause);
  copy_text(failure_text_, sizeof failure_text_, failure.text);
  failure_.file = failure_file_;
  failure_.cause = failure_message_;
  failure_.text = failure_text_;
  failure_.script = "";
  // With three scripts, a failure while index 1 runs gives 1; one while none runs gives 3, outside
  // every script.
  failed_ = running_ != UINT32_MAX ? running_ : script_count();
}

void run_report::output_failed(const output_failure& failure) {
  if (failure.ends_run) return;  // the failure of the run, which follows
  if (!output_cause_[0]) copy_text(output_cause_, sizeof output_cause_, failure.cause);
  size_t used = strlen(output_failures_);
  // used is at most one less than the buffer's size, so the room left is never 0; a line that does
  // not fit is cut.
  snprintf(output_failures_ + used, sizeof output_failures_ - used, "%s%s: %s: %s", used ? "\n" : "",
           failure.cause ? failure.cause : "", failure.path ? failure.path : "",
           strerror(failure.error != 0 ? failure.error : EIO));
}

void run_report::run_ended(run_ending ending, int) {
  ending_ = ending;
  run_seconds_ = seconds_since(run_start_);
}

const char* run_report::not_run_reason(char* buffer, size_t size) const {
  if (ending_ == RUN_FAILED && failed_ < script_count()) {
    snprintf(buffer, size, "not run because %s failed", scripts_[failed_].path);
  } else if (ending_ == RUN_FAILED) {
    snprintf(buffer, size, "not run because the run failed before it");
  } else if (ending_ == RUN_ASSERTED) {
    snprintf(buffer, size, "not run because an assertion ended the run");
  } else {
    snprintf(buffer, size, "not run because the run ended before it");
  }
  return buffer;
}
