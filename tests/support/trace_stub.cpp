/*
 * Collects formatted trace lines, cut at 1999 characters, and turns assertions and exits into a
 * thrown test_assertion, so a test can catch them and go on.
 */
#include "tests/support/trace_stub.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/trace.h"

std::vector<std::string> traces;

void clear_traces() { traces.clear(); }

void trace_print(const char* format, ...) {
  char line[2000];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  traces.emplace_back(line);
}

void ASSERT(const char* text) { throw test_assertion{text}; }

void trace_exit(int status) { throw test_assertion{"exit " + std::to_string(status)}; }
