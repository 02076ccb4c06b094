/*
 * Prints a line per script from the finished report, then the outputs that failed, then the
 * totals. The counts are gathered while the script lines are printed, so the totals have to come
 * last. Paths and causes pass through terminal_text on the way out, and the colour sequences are
 * empty texts when colour is off.
 */
#include "reports/summary.h"

#include <cstring>

#include "reports/terminal_colour.h"
#include "reports/terminal_text.h"

void write_summary(const run_report& report, FILE* out, bool colour) {
  terminal_colour c(colour);
  uint32_t passed = 0, failed = 0, not_run = 0;
  const run_failure& failure = report.failure();
  if (report.ending() == RUN_FAILED && report.failed_script() == report.script_count()) {
    fprintf(out, "%sfailed%s   before the first script: %s\n", c.red(), c.reset(), terminal_text(failure.cause).c_str());
  }
  for (uint32_t i = 0; i < report.script_count(); ++i) {
    const char* path = report.script_path(i);
    switch (report.outcome(i)) {
      case SCRIPT_PASSED:
        ++passed;
        fprintf(out, "%spassed%s   %s%s\n", c.green(), c.reset(), terminal_text(path).c_str(),
                report.ending() == RUN_ASSERTED && i == report.last_started() ? " (an assertion ended the run)" : "");
        break;
      case SCRIPT_FAILED:
        ++failed;
        fprintf(out, "%sfailed%s   %s", c.red(), c.reset(), terminal_text(path).c_str());
        // The place, unless it says no more than the script's name.
        if (failure.file[0] && (failure.line > 0 || strcmp(failure.file, path) != 0)) {
          fprintf(out, " at %s", terminal_text(failure.file).c_str());
          if (failure.line > 0) fprintf(out, ":%u", failure.line);
        }
        fprintf(out, ": %s\n", terminal_text(failure.cause).c_str());
        break;
      // Whatever neither passed nor failed counts here, so before the runner is added the three
      // counts make up the number of scripts.
      default:
        ++not_run;
        fprintf(out, "%snot run%s  %s\n", c.yellow(), c.reset(), terminal_text(path).c_str());
        break;
    }
  }
  // The failures are one text with line feeds between them; it is split before terminal_text,
  // which would show a feed as \x0a.
  for (const char* p = report.output_failures(); *p;) {
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    fprintf(out, "%sfailed%s   module_test: %s\n", c.red(), c.reset(), terminal_text(p, n).c_str());
    p += n + (end ? 1 : 0);
  }
  // The runner's own failure counts among the failed, so that a failed run
  // never reads as one without failures; the totals say so.
  bool runner_failed = report.runner_failed();
  if (runner_failed) ++failed;
  // Two passed scripts and a failed output give "2 passed, 1 failed, 0 not run (2 scripts and the
  // runner)". Bold is set again after the failed count because the reset that ends the red ends
  // bold too.
  fprintf(out, "%s%u passed, %s%u failed%s%s, %u not run (%u scripts%s)%s\n", c.bold(), passed,
          failed > 0 ? c.red() : "", failed, failed > 0 ? c.reset() : "", c.bold(), not_run, report.script_count(),
          runner_failed ? " and the runner" : "", c.reset());
}

void summary_output::run_ended(run_ending, int) {
  if (report_.script_count() > 1) write_summary(report_, out_, terminal_colour(out_).enabled());
}
