/*
 * Builds a copy of a text for display, a byte or a whole UTF-8 character at a time, with visible
 * escapes for what a terminal could act on.
 */
#include "reports/terminal_text.h"

#include <cstdint>
#include <cstring>

#include "foundation/utf8.h"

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
      // A result of 0 means no character is taken here: only this byte is escaped, and the next is
      // looked at afresh.
      size_t n = utf8_character(p, end);
      // U+0080 to U+009F are the C1 controls (0x9b alone starts a sequence).
      if (n > 0 && !(c == 0xc2 && p[1] < 0xa0)) {
        shown.append(reinterpret_cast<const char*>(p), n);
        p += n;
        continue;
      }
    }
    // The high four bits pick the first digit and the low four the second: 0x1b becomes \x1b.
    char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
    shown.append(escape, sizeof escape);
    ++p;
  }
  return shown;
}

std::string terminal_text(const char* text, const char* line_feed) {
  return terminal_text(text, text ? strlen(text) : 0, line_feed);
}
