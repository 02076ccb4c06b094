/*
 * Passes each trace line to the tap, if one is set, and then to standard error if the level allows
 * it, and ends the process for ASSERT and trace_exit.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/trace.h"
#include "net/host.h"

namespace {

int trace_level = HOST_TRACE_OFF;
void (*trace_tap)(const char*, void*) = nullptr;
void* trace_tap_context = nullptr;

}  // namespace

void host_set_trace_level(int level) { trace_level = level; }

void host_set_trace_tap(void (*tap)(const char* line, void* context), void* context) {
  trace_tap = tap;
  trace_tap_context = context;
}

void trace_print(const char* format, ...) {
  char line[2000];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (trace_tap) trace_tap(line, trace_tap_context);
  if (trace_level >= HOST_TRACE_ON) fprintf(stderr, "%s\n", line);
}

void ASSERT(const char* text) {
  fprintf(stderr, "ASSERT: %s\n", text);
  fflush(stderr);
  abort();
}

void trace_exit(int status) {
  // _Exit runs no exit handlers and need not flush stdio, so buffered output could be lost without
  // these two calls.
  fflush(stdout);
  fflush(stderr);
  _Exit(status);
}
