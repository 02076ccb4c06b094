// The summary on standard error: a line per queued script (passed, failed
// with its place and cause, not run), the outputs that failed, and the
// totals; written when the run ends and more than one script was queued.
#pragma once
#include <cstdio>

#include "reports/run_listener.h"
#include "reports/run_report.h"

// colour adds escape sequences.
void write_summary(const run_report& report, FILE* out, bool colour);

class summary_output final : public run_listener {
 public:
  // report: added to the engine before this.
  explicit summary_output(const run_report& report, FILE* out = stderr) : report_(report), out_(out) {}
  void run_ended(run_ending ending, int status) override;

 private:
  const run_report& report_;
  FILE* out_;
};
