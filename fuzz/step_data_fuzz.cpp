// Fuzz target for step data decoding: the input after its first byte is a
// document whose outermost element is decoded by step_data into an exactly
// sized heap buffer of STEP_DATA_MAX bytes, and by decode_data in both modes
// into one of the capacity the first byte gives. Any write past a buffer, or
// a length beyond it, shows as a crash. Build from the project root:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/step_data_fuzz.cpp
//       engine/step_data.cpp foundation/xml_io.cpp foundation/md5.cpp foundation/sha1.cpp foundation/sha256.cpp foundation/rc4.cpp foundation/digest_accel.cpp foundation/codecs.cpp
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/xml_io.h"
#include "engine/step_data.h"
#include "engine/engine_api.h"
#include "host/trace.h"

namespace {

struct table_full {};

void decode_bounded(const xml_io& doc, uint16_t node, bool hex_mode, uint32_t capacity) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
  if (decode_data(doc, node, hex_mode, out.get(), capacity) > capacity) __builtin_trap();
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

void ASSERT(const char*) { throw table_full{}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0] * 8u;
  const size_t length = strnlen(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<char[]> text(new char[length + 1]);
  memcpy(text.get(), data + 1, length);
  text[length] = '\0';

  static xml_io doc(nullptr);
  doc.bind(text.get());
  try {
    if (doc.parse() != XML_COMPLETE) return 0;
  } catch (const table_full&) {
    return 0;
  }
  const uint16_t node = doc.first_child(XML_ELEMENT, XML_NONE);
  if (node == XML_NONE) return 0;

  std::unique_ptr<uint8_t[]> out(new uint8_t[STEP_DATA_MAX]);
  if (step_data(doc, node, out.get()) > STEP_DATA_MAX) __builtin_trap();
  decode_bounded(doc, node, true, capacity);
  decode_bounded(doc, node, false, capacity);
  return 0;
}
