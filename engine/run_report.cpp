/*
 * Follows a run through its list of scripts and turns the outcome into a JUnit report, a summary
 * on stderr and the exit status. Each script_started moves on to the next entry, and the one
 * before it thereby counts as passed. The first call that ends the run moves ending_ away from
 * RUN_GOING, after which later starts, failures and endings change nothing. Output failures that
 * come after that are collected apart and still turn a status of 0 into 1. end comes last and does
 * its work once.
 */
#include "engine/run_report.h"

#include <cerrno>
#include <cstring>

#include "engine/diagnostic.h"
#include "engine/junit_report.h"
#include "engine/terminal_colour.h"

// Set by the constructor, so the newest report receives what tell_output_failure passes on; null
// while there is none.
run_report* current_report = nullptr;

namespace {

// Copies text into a buffer of size bytes, cut to fit and terminated.
void copy_text(char* buffer, size_t size, const char* text) {
  snprintf(buffer, size, "%s", text ? text : "");
}

}  // namespace

run_report::run_report(const char* const* scripts, uint32_t count, const char* junit_path)
    : junit_path_(junit_path), run_start_(std::chrono::steady_clock::now()) {
  scripts_.resize(count);
  // Only the pointer is kept, so the path texts must outlive the report.
  for (uint32_t i = 0; i < count; ++i) scripts_[i].path = scripts[i];
  current_report = this;
}

run_report::~run_report() {
  if (junit_) fclose(junit_);
  // A report created later may have taken the place; it stays registered.
  if (current_report == this) current_report = nullptr;
}

bool run_report::open_junit() {
  // Having no path or an already open file counts as success, so end can call this again after an
  // earlier call.
  if (!junit_path_ || junit_) return true;
  junit_ = fopen(junit_path_, "w");
  if (junit_) return true;
  int cause = errno;
  junit_path_ = nullptr;  // told once, by the caller
  errno = cause;
  return false;
}

double run_report::seconds_since(std::chrono::steady_clock::time_point start) const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_report::stop_running(script_outcome outcome) {
  // UINT32_MAX in running_ stands for no script running, which makes a second stop harmless.
  if (running_ == UINT32_MAX) return;
  scripts_[running_].outcome = outcome;
  scripts_[running_].seconds = seconds_since(script_start_);
  running_ = UINT32_MAX;
}

void run_report::script_started(const char*) {
  if (ending_ != RUN_GOING) return;
  stop_running(SCRIPT_PASSED);
  if (next_ >= scripts_.size()) return;
  // next_ is always one past the script started last: with three scripts the second start marks
  // entry 0 passed, sets running_ to 1 and leaves next_ at 2.
  running_ = next_++;
  scripts_[running_].outcome = SCRIPT_RUNNING;
  script_start_ = std::chrono::steady_clock::now();
}

void run_report::debug_entry(const char* text, uint32_t length) {
  if (length > DEBUG_KEPT_MAX) length = DEBUG_KEPT_MAX;
  memcpy(last_debug_, text, length);
  // The terminator goes after the kept bytes, so the buffer needs room for DEBUG_KEPT_MAX + 1.
  last_debug_[length] = 0;
  last_debug_length_ = length;
  // The assertion path writes this entry before it looks for the check.
  if (length > 8 && memcmp(text, "ASSERT: ", 8) == 0) copy_text(last_assertion_, sizeof last_assertion_, last_debug_ + 8);
}

void run_report::fail(const char* cause, const char* file) {
  if (ending_ != RUN_GOING) return;
  if (!cause) cause = "";
  if (!file) file = "";
  char text[TEXT_MAX];
  int n = snprintf(text, sizeof text, "%s: error: %s", file[0] ? file : "module_test", cause);
  // snprintf returns the length it wanted, so n at or above the buffer size means the text was
  // already cut and there is no room for the debug entry.
  if (last_debug_length_ > 0 && n >= 0 && static_cast<size_t>(n) < sizeof text) {
    snprintf(text + n, sizeof text - n, "\nlast debug entry: %s", last_debug_);
  }
  diagnostic plain;
  plain.file = file;
  plain.message = cause;
  plain.text = text;
  // The diagnostic points into this function's own buffer, which is fine because the other fail
  // copies the texts before it returns.
  fail(plain);
}

void run_report::fail(const diagnostic& failure) {
  if (ending_ != RUN_GOING) return;
  copy_text(failure_file_, sizeof failure_file_, failure.file);
  copy_text(failure_message_, sizeof failure_message_, failure.message);
  copy_text(failure_text_, sizeof failure_text_, failure.text);
  failure_.file = failure_file_;
  failure_.line = failure.line;
  failure_.column = failure.column;
  failure_.message = failure_message_;
  failure_.text = failure_text_;
  // Must be read before stop_running clears running_. A failure outside any script is stored as
  // script_count(), one past the last index: 3 for three scripts.
  failed_ = running_ != UINT32_MAX ? running_ : script_count();
  stop_running(SCRIPT_FAILED);
  ending_ = RUN_FAILED;
}

void run_report::assertion_ended_run() {
  if (ending_ != RUN_GOING) return;
  // An assertion that ends the run does not fail its script; the scripts after it stay not run.
  stop_running(SCRIPT_PASSED);
  ending_ = RUN_ASSERTED;
}

void run_report::code_under_test_ended_run(int status) {
  if (ending_ != RUN_GOING) return;
  // Status 0 passes the running script and only cuts the run short; any other status is a failure
  // of that script.
  if (status == 0) {
    stop_running(SCRIPT_PASSED);
    ending_ = RUN_CUT_SHORT;
    return;
  }
  fail("the code under test cannot continue", running_ != UINT32_MAX ? scripts_[running_].path : "");
}

void run_report::run_ended() {
  if (ending_ != RUN_GOING) return;
  stop_running(SCRIPT_PASSED);
  ending_ = RUN_COMPLETED;
}

void run_report::output_failed(const char* cause, const char* path, int error) {
  if (!cause) cause = "";
  if (!path) path = "";
  const char* reason = strerror(error != 0 ? error : EIO);
  if (ending_ == RUN_GOING) {
    // The run ends here: what was running failed, as with a test error.
    const char* script = running_ != UINT32_MAX ? scripts_[running_].path : "";
    char text[TEXT_MAX];
    snprintf(text, sizeof text, "%s: error: %s: %s: %s", script[0] ? script : "module_test", cause, path, reason);
    diagnostic failure;
    failure.file = script;
    failure.message = cause;
    failure.text = text;
    fail(failure);
    return;
  }
  // Only the first cause is kept, while the list below takes every failure that fits.
  if (!output_cause_[0]) copy_text(output_cause_, sizeof output_cause_, cause);
  // Failures are joined by line feeds, which write_summary splits on again. used stays below the
  // buffer size, so a full buffer cuts the new entry instead of overflowing.
  size_t used = strlen(output_failures_);
  snprintf(output_failures_ + used, sizeof output_failures_ - used, "%s%s: %s: %s", used ? "\n" : "", cause, path,
           reason);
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

void run_report::write_summary(FILE* out, bool colour) const {
  terminal_colour c(colour);
  uint32_t passed = 0, failed = 0, not_run = 0;
  if (ending_ == RUN_FAILED && failed_ == script_count()) {
    fprintf(out, "%sfailed%s   before the first script: %s\n", c.red(), c.reset(),
            terminal_text(failure_.message).c_str());
  }
  for (uint32_t i = 0; i < script_count(); ++i) {
    const script_entry& s = scripts_[i];
    switch (s.outcome) {
      case SCRIPT_PASSED:
        ++passed;
        // next_ is one past the script started last, so the note lands on that script alone: with
        // next_ at 2 it is entry 1.
        fprintf(out, "%spassed%s   %s%s\n", c.green(), c.reset(), terminal_text(s.path).c_str(),
                ending_ == RUN_ASSERTED && i + 1 == next_ ? " (an assertion ended the run)" : "");
        break;
      case SCRIPT_FAILED:
        ++failed;
        fprintf(out, "%sfailed%s   %s", c.red(), c.reset(), terminal_text(s.path).c_str());
        // The place, unless it says no more than the script's name.
        if (failure_.file[0] && (failure_.line > 0 || strcmp(failure_.file, s.path) != 0)) {
          fprintf(out, " at %s", terminal_text(failure_.file).c_str());
          if (failure_.line > 0) fprintf(out, ":%u", failure_.line);
        }
        fprintf(out, ": %s\n", terminal_text(failure_.message).c_str());
        break;
      default:
        ++not_run;
        fprintf(out, "%snot run%s  %s\n", c.yellow(), c.reset(), terminal_text(s.path).c_str());
        break;
    }
  }
  for (const char* p = output_failures_; *p;) {
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    fprintf(out, "%sfailed%s   module_test: %s\n", c.red(), c.reset(), terminal_text(p, n).c_str());
    p += n + (end ? 1 : 0);
  }
  // The runner's own failure counts among the failed, so that a failed run
  // never reads as one without failures; the totals say so.
  if (runner_failed()) ++failed;
  fprintf(out, "%s%u passed, %s%u failed%s%s, %u not run (%u scripts%s)%s\n", c.bold(), passed,
          failed > 0 ? c.red() : "", failed, failed > 0 ? c.reset() : "", c.bold(), not_run, script_count(),
          runner_failed() ? " and the runner" : "", c.reset());
}

int run_report::end(int status) {
  // A repeated call hands its status back unchanged and writes no second report.
  if (ended_) return status;
  ended_ = true;
  if (ending_ == RUN_GOING) {
    // Nothing has said yet why the run ended, so the status decides: 3 becomes the failure "the
    // run ended with status 3", 0 a run cut short.
    if (status != 0) {
      char cause[64];
      snprintf(cause, sizeof cause, "the run ended with status %d", status);
      fail(cause, running_ != UINT32_MAX ? scripts_[running_].path : "");
    } else {
      stop_running(SCRIPT_PASSED);
      ending_ = RUN_CUT_SHORT;
    }
  }
  run_seconds_ = seconds_since(run_start_);
  // The result document and the trace page are done: the report shows how
  // they fared; its own failure reaches the summary and the status only.
  const char* junit_path = junit_path_;
  // open_junit clears junit_path_ when it fails, hence the copy for the message. After an earlier
  // failed open the copy is null too, and the failure is not told twice.
  if (junit_path && !open_junit()) tell_output_failure("JUnit write failed", "JUnit report", junit_path, errno);
  if (junit_) {
    errno = 0;
    write_junit_report(*this, junit_);
    bool failed = ferror(junit_) != 0;
    int error = errno;
    errno = 0;
    // Buffered bytes may fail only at the close, so its result counts as well, and its errno
    // replaces that of the writes.
    if (fclose(junit_) != 0) {
      failed = true;
      if (errno != 0) error = errno;
    }
    junit_ = nullptr;
    // ending_ is settled by now, so output_failed adds this to the list that the summary and the
    // returned status read below.
    if (failed) tell_output_failure("JUnit write failed", "JUnit report", junit_path, error);
  }
  if (script_count() > 1) write_summary(stderr, terminal_colour(stderr).enabled());
  // A status other than 0 is passed through as it is.
  return status == 0 && (ending_ == RUN_FAILED || output_failures_[0]) ? 1 : status;
}

void tell_output_failure(const char* cause, const char* what, const char* path, int error) {
  if (error == 0) error = EIO;
  fprintf(stderr, "module_test: cannot write the %s %s: %s\n", what, terminal_text(path).c_str(), strerror(error));
  // Without a report the message on stderr is all that remains of the failure.
  if (current_report) current_report->output_failed(cause, path, error);
}
