// The debug entries of the result document as the runner's parts write them
// (debug_print and debug_hexdump in engine_api.h, trace_print of the runner's
// trace hook), and the notes gathered for the next diagnostic.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

constexpr uint32_t DEBUG_TEXT_MAX = 7999;  // characters of one debug_print entry
constexpr uint32_t TRACE_TEXT_MAX = 1999;  // characters of one trace_print entry

// Formats into text (capacity bytes, not cleared beforehand) and writes one
// entry; a longer text keeps its first capacity - 1 characters, and a second
// entry says how long it was. Nothing without an engine.
void write_debug_entry(char* text, uint32_t capacity, const char* format, va_list args);

// The notes added since the last call, one per line, each ending in a line
// feed; emptied. Their texts are already shown as terminal_text shows them,
// line feeds kept (the diagnostic indents every line).
std::string take_diagnostic_notes();
