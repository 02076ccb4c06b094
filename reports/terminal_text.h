// How the runner shows a person text that came from a script or a path.
#pragma once
#include <cstddef>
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
