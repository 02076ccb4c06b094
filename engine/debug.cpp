// The debug entries of the result document, reached from every part of the
// runner: formatted into fixed stack buffers and written by the engine.
#include "engine/debug.h"

#include <cstdio>

#include "engine/engine_api.h"
#include "reports/terminal_text.h"

test* current_engine = nullptr;

namespace {

std::string notes;

}  // namespace

void write_debug_entry(char* text, uint32_t capacity, const char* format, va_list args) {
  if (!current_engine) return;
  int length = vsnprintf(text, capacity, format, args);
  if (length < 0) length = 0;
  uint32_t kept = static_cast<uint32_t>(length) < capacity ? static_cast<uint32_t>(length) : capacity - 1;
  current_engine->debug_write(text, kept);
  if (kept < static_cast<uint32_t>(length)) {
    char note[80];
    int n = snprintf(note, sizeof note, "debug text cut to %u of %d characters", kept, length);
    current_engine->debug_write(note, static_cast<uint32_t>(n));
  }
}

void debug_print(const char* format, ...) {
  if (!current_engine) return;
  char text[DEBUG_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  write_debug_entry(text, sizeof text, format, args);
  va_end(args);
}

// The address column shows the low 32 bits of the address, eight digits
// wide, so that lines keep one shape on every platform.
void debug_hexdump(const void* address, uint32_t length) {
  if (!current_engine) return;
  static const char HEX[] = "0123456789abcdef";
  const uint8_t* bytes = static_cast<const uint8_t*>(address);
  for (uint32_t at = 0; at < length; at += 16) {
    char line[8 + 2 + 16 * 3 + 1];
    int n = snprintf(line, sizeof line, "%8.8x: ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(bytes + at)));
    uint32_t count = length - at < 16 ? length - at : 16;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) line[n++] = ' ';
      line[n++] = HEX[bytes[at + i] >> 4];
      line[n++] = HEX[bytes[at + i] & 15];
    }
    line[n] = 0;
    debug_print("%s", line);
  }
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
