// The compiler-style diagnostic a test error (or an assertion that ends a
// run early) leaves on standard error: "PATH:LINE:COL: error: CAUSE", the
// chain of including scripts and notes. The engine builds it; the parts that
// know more about a failure (a double's differing bytes) add notes through
// diagnostic_note (engine_api.h) before they raise the error.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// Text that came from a script or a path, as the runner shows it to a
// person: C0 controls but TAB, DEL, C1 controls and bytes of ill-formed
// UTF-8 become the four characters \xNN, one per byte, so that no script or
// file name moves the cursor, starts an escape sequence or begins a line of
// its own. line_feed: what a line feed becomes (a line feed and the indent of
// a continuation line, say); null: \x0a, so that the text keeps to its line.
// The one rule for everything the runner writes on standard error.
std::string terminal_text(const char* text, size_t length, const char* line_feed = nullptr);
std::string terminal_text(const char* text, const char* line_feed = nullptr);

// The notes added since the last call, one per line, each ending in a line
// feed; emptied. Their texts are already shown as terminal_text shows them,
// line feeds kept (the diagnostic indents every line).
std::string take_diagnostic_notes();

// Writes text and a line feed; colour marks the severity word of its first
// line ("error:" red and bold, "warning:" yellow and bold).
void print_diagnostic(FILE* out, const std::string& text, bool colour);
