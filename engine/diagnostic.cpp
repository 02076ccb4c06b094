/*
 * Shows text on a terminal in escaped form, gathers notes for the next diagnostic and prints the
 * finished one. diagnostic_note formats into a fixed buffer, passes the result through
 * terminal_text and appends it to one shared string, which take_diagnostic_notes hands over and
 * empties. print_diagnostic escapes nothing itself, so its text has to be escaped before.
 */
#include "engine/diagnostic.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "engine/engine_api.h"
#include "engine/terminal_colour.h"
#include "engine/utf8_character.h"

namespace {

std::string notes;

}  // namespace

std::string terminal_text(const char* text, size_t length, const char* line_feed) {
  static const char HEX[] = "0123456789abcdef";
  std::string shown;
  if (!text) return shown;
  shown.reserve(length);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + length;
  while (p < end) {
    uint8_t c = *p;
    if ((c >= 0x20 && c < 0x7f) || c == '\t') {
      shown += static_cast<char>(c);
      ++p;
      continue;
    }
    if (c == '\n' && line_feed) {
      shown += line_feed;
      ++p;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8_character(p, end);
      // U+0080 to U+009F are the C1 controls (0x9b alone starts a sequence).
      if (n > 0 && !(c == 0xc2 && p[1] < 0xa0)) {
        shown.append(reinterpret_cast<const char*>(p), n);
        p += n;
        continue;
      }
    }
    // Only one byte is consumed, so a refused sequence is looked at again from its next byte: c2
    // 9b becomes \xc2 and then \x9b.
    char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
    shown.append(escape, sizeof escape);
    ++p;
  }
  return shown;
}

std::string terminal_text(const char* text, const char* line_feed) {
  return terminal_text(text, text ? strlen(text) : 0, line_feed);
}

void diagnostic_note(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Notes quote steps, names and paths; the diagnostic indents their lines.
  notes += terminal_text(text, "\n");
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
  for (const char* candidate : {": error:", ": warning:"}) {
    size_t found = text.find(candidate);
    // npos is the largest size_t, so a text without a line feed is searched whole. A word after
    // the first line does not count, and the earlier of the two wins.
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
  // For ": error:" this is 8 - 2 = 6, the length of "error:".
  size_t length = strlen(word) - 2;  // the word and its colon, without ": "
  fprintf(out, "%.*s: %s%s%.*s%s%s\n", static_cast<int>(at), text.c_str(), c.bold(),
          word[2] == 'e' ? c.red() : c.yellow(), static_cast<int>(length), word + 2, c.reset(),
          text.c_str() + at + 2 + length);
}
