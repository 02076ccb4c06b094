// The JUnit XML form of a run report, as CI servers and test tools read it:
// one testsuite for the run, one testcase per queued script in order, a
// failure in the script the run failed in, "skipped" for those not run, and
// a testcase "module_test" with an error when the runner itself failed.
#pragma once
#include <cstdio>

#include "reports/run_listener.h"
#include "reports/run_report.h"

void write_junit_report(const run_report& report, FILE* out);

// The report as a file, written when the run ends.
class junit_output final : public run_listener {
 public:
  // report: added to the engine before this. path: kept, not copied.
  junit_output(const run_report& report, const char* path) : report_(report), path_(path) {}
  ~junit_output();
  junit_output(const junit_output&) = delete;
  junit_output& operator=(const junit_output&) = delete;

  // Creates the file now, so that a path that cannot be written is known
  // before anything runs. False (errno set) when it cannot be opened; the
  // report is then written nowhere.
  bool open();
  const char* path() const { return path_; }
  // Writes and closes the file; a report that did not reach it whole is
  // told as "JUnit write failed".
  void run_ended(run_ending ending, int status) override;

 private:
  const run_report& report_;
  const char* path_;
  FILE* file_ = nullptr;
};
