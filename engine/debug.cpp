// The debug entries of the result document, reached from every part of the
// runner: formatted into fixed stack buffers and written by the engine.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/engine_api.h"
#include "engine/engine.h"
#include "engine/run_report.h"
#include "host/trace.h"

test* current_engine = nullptr;

namespace {

// Formats into text (capacity bytes, not cleared beforehand) and writes one
// entry; a longer text keeps its first capacity - 1 characters, and a second
// entry says how long it was.
void write_formatted(char* text, uint32_t capacity, const char* format, va_list args) {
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

}  // namespace

void debug_print(const char* format, ...) {
  if (!current_engine) return;
  char text[DEBUG_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  write_formatted(text, sizeof text, format, args);
  va_end(args);
}

void trace_print(const char* format, ...) {
  if (!current_engine) return;
  char text[TRACE_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  write_formatted(text, sizeof text, format, args);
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

// The document is closed without an error entry, so it stays well-formed.
void trace_exit(int status) {
  if (status != 0) report_code_under_test_end();
  if (current_report) current_report->code_under_test_ended_run(status);
  if (current_engine) current_engine->finish();
  end_process(status);
}
