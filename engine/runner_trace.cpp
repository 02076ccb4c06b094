// The runner's side of the code under test's host seam (host/trace.h), as
// net/host_trace.cpp is the real layer's: trace lines become debug entries,
// an assertion is a check of "test_watch", and the code under test's own end
// finishes the document before the process ends.
#include <cstdarg>
#include <cstdio>

#include "engine/debug.h"
#include "engine/engine_api.h"
#include "engine/object.h"
#include "engine/process.h"
#include "host/trace.h"
#include "reports/terminal_text.h"

void trace_print(const char* format, ...) {
  if (!current_engine) return;
  char text[TRACE_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  write_debug_entry(text, sizeof text, format, args);
  va_end(args);
}

// The document is closed without an error entry, so it stays well-formed.
void trace_exit(int status) {
  if (current_engine) {
    current_engine->code_under_test_ended(status);
    current_engine->finish();
  }
  end_process(status);
}

// An assertion is itself a check of "test_watch": expected, it ends the run
// successfully; otherwise watch_event ends it with "chk failed". One raised
// while the check of another is looked up ends the run as a failed check.
void ASSERT(const char* text) {
  static bool asserting = false;
  if (!current_engine) {
    fprintf(stderr, "ASSERT: %s\n", terminal_text(text).c_str());
    end_process(1);
  }
  current_engine->assertion_raised(text);
  if (asserting) current_engine->error("chk failed");
  asserting = true;
  watch_event("ASSERT");
  current_engine->assertion_ended_run();
  current_engine->finish();
  end_process(0);
}
