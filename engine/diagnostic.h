// The compiler-style diagnostic a test error (or an assertion that ends a
// run early) leaves on standard error: "PATH:LINE:COL: error: CAUSE", the
// chain of including scripts and notes. The engine builds it; the parts that
// know more about a failure (a double's differing bytes) add notes through
// diagnostic_note (engine_api.h) before they raise the error.
#pragma once
#include <cstdio>
#include <string>

// The notes added since the last call, one per line, each ending in a line
// feed; emptied.
std::string take_diagnostic_notes();

// Writes text and a line feed; colour marks the severity word of its first
// line ("error:" red and bold, "warning:" yellow and bold).
void print_diagnostic(FILE* out, const std::string& text, bool colour);
