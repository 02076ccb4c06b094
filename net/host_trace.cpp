/*
 * Sends trace lines and assertion texts to standard error, trace lines only once the level has
 * been raised.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/trace.h"
#include "net/host.h"

namespace {

int trace_level = HOST_TRACE_OFF;

}  // namespace

void host_set_trace_level(int level) { trace_level = level; }

void trace_print(const char* format, ...) {
  if (trace_level < HOST_TRACE_ON) return;
  char line[2000];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "%s\n", line);
}

void ASSERT(const char* text) {
  fprintf(stderr, "ASSERT: %s\n", text);
  fflush(stderr);
  abort();
}

void trace_exit(int status) {
  // _Exit runs no exit handlers and flushes no streams, so buffered output goes out here first.
  fflush(stdout);
  fflush(stderr);
  _Exit(status);
}
