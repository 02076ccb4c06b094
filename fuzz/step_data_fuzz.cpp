// Fuzz target for step data decoding. Input: a byte that gives a capacity
// (times 8), then a document whose outermost element is the data element.
// Checks, beyond running under the sanitizers (every output is an exactly
// sized heap buffer):
// - step_data delivers at most STEP_DATA_MAX bytes, the same on a second call
//   (decoding leaves the script's text as it was);
// - a literal with "len" delivers its text repeated cyclically;
// - hex and text content deliver the first bytes of what decode_data gives
//   with the whole work area;
// - decode_data in either mode never returns more than its capacity, and
//   what it writes is the first part of what it writes with more room.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/xml_io.h"
#include "engine/step_data.h"
#include "engine/engine_api.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The whole work area, for the decoding every bounded one is compared with.
uint8_t full[STEP_DATA_WORK];

void check_bounded(const xml_io& doc, uint16_t node, bool hex_mode, uint32_t capacity) {
  const uint32_t whole = decode_data(doc, node, hex_mode, full, STEP_DATA_WORK);
  check(whole <= STEP_DATA_WORK);
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
  const uint32_t n = decode_data(doc, node, hex_mode, out.get(), capacity);
  check(n <= capacity && n <= whole && memcmp(out.get(), full, n) == 0);
  check(n == whole || n == capacity);
}

void check_step_data(const xml_io& doc, uint16_t node) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[STEP_DATA_MAX]);
  const uint32_t n = step_data(doc, node, out.get());
  check(n <= STEP_DATA_MAX);
  std::unique_ptr<uint8_t[]> again(new uint8_t[STEP_DATA_MAX]);
  check(step_data(doc, node, again.get()) == n && memcmp(out.get(), again.get(), n) == 0);

  const char* literal = doc.attribute(node, "data");
  const char* type = doc.attribute(node, "type");
  if (literal && *literal) {
    const size_t period = strlen(literal);
    const char* len = doc.attribute(node, "len");
    const long repeat = len ? strtol(len, nullptr, 0) : 0;
    const size_t expected = repeat >= 1 && repeat < long(STEP_DATA_WORK) ? size_t(repeat) : period;
    check(n == (expected < STEP_DATA_MAX ? expected : STEP_DATA_MAX));
    for (uint32_t i = 0; i < n; ++i) check(out[i] == uint8_t(literal[i % period]));
  } else if (type && (strcmp(type, "hex") == 0 || strcmp(type, "text") == 0)) {
    const uint32_t whole = decode_data(doc, node, strcmp(type, "hex") == 0, full, STEP_DATA_WORK);
    check(n == (whole < STEP_DATA_MAX ? whole : STEP_DATA_MAX) && memcmp(out.get(), full, n) == 0);
  } else {
    check(n == 0);
  }
}

}  // namespace

// Debug entries are formatted, so that their arguments are read, and dropped.
void debug_print(const char* format, ...) {
  char text[8000];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0] * 8u;
  const size_t length = strnlen(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<char[]> text(new char[length + 1]);
  memcpy(text.get(), data + 1, length);
  text[length] = '\0';

  static xml_io doc(nullptr);
  doc.bind(text.get());
  if (doc.parse() != xml_status::COMPLETE) return 0;
  const uint16_t node = doc.first_child(XML_ELEMENT, XML_NONE);
  if (node == XML_NONE) return 0;

  check_step_data(doc, node);
  check_bounded(doc, node, true, capacity);
  check_bounded(doc, node, false, capacity);
  return 0;
}
