/*
 * Collects note lines in one process-wide string until a diagnostic takes them, and prints a
 * finished diagnostic with its severity word coloured on request.
 */
#include "engine/diagnostic.h"

#include <cstdarg>
#include <cstring>

#include "engine/engine_api.h"
#include "engine/terminal_colour.h"

namespace {

std::string notes;

}  // namespace

void diagnostic_note(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  notes += text;
  notes += '\n';
}

std::string take_diagnostic_notes() {
  std::string taken;
  taken.swap(notes);
  return taken;
}

void print_diagnostic(FILE* out, const std::string& text, bool colour) {
  size_t line_end = text.find('\n');
  size_t at = std::string::npos;
  const char* word = nullptr;
  // The earliest severity word of the first line wins, so one in a later line is never coloured.
  // For "a.xml:3:5: error: x", at is 9 and the coloured part is the six characters "error:".
  for (const char* candidate : {": error:", ": warning:"}) {
    size_t found = text.find(candidate);
    if (found < line_end && found < at) {
      at = found;
      word = candidate;
    }
  }
  if (!colour || !word) {
    fprintf(out, "%s\n", text.c_str());
    return;
  }
  terminal_colour c(true);
  size_t length = strlen(word) - 2;  // the word and its colon, without ": "
  fprintf(out, "%.*s: %s%s%.*s%s%s\n", static_cast<int>(at), text.c_str(), c.bold(),
          word[2] == 'e' ? c.red() : c.yellow(), static_cast<int>(length), word + 2, c.reset(),
          text.c_str() + at + 2 + length);
}
