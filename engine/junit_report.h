// The JUnit XML form of a run report, as CI servers and test tools read it:
// one testsuite for the run, one testcase per queued script in order, a
// failure in the script the run failed in, "skipped" for those not run, and
// a testcase "module_test" with an error when the runner itself failed.
#pragma once
#include <cstdio>

#include "engine/run_report.h"

void write_junit_report(const run_report& report, FILE* out);
