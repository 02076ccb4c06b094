// Stand-ins for the engine's trace and assertion path in unit tests that do
// not run an engine: traces are collected, an assertion throws.
#pragma once
#include <string>
#include <vector>

struct test_assertion {
  std::string text;
};

// Every trace_print line since the last clear_traces().
extern std::vector<std::string> traces;
void clear_traces();
