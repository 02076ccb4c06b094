// libFuzzer target for uri_parse: no read past the terminator (the text is
// an exactly sized heap copy, so AddressSanitizer sees any overrun) and every
// component a well-formed range inside the text. Build from the project root:
//   clang++ -std=c++17 -g -fsanitize=fuzzer,address,undefined -I. fuzz/uri_fuzz.cpp websocket/uri.cpp
#include <cstdint>
#include <cstring>
#include <memory>

#include "websocket/uri.h"

namespace {

bool is_well_formed(const uri_range& range, const char* text, const char* end) {
  if (!range.begin && !range.end) return true;
  return range.begin && range.end && text <= range.begin && range.begin <= range.end && range.end <= end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  memcpy(text.get(), data, length);
  text[length] = '\0';

  uri_parts parts = {};
  const bool is_parsed = uri_parse(&parts, text.get());
  for (const uri_range* range = &parts.scheme; range <= &parts.params; ++range) {
    if (!is_well_formed(*range, text.get(), text.get() + length)) __builtin_trap();
    if (!is_parsed && range->begin) __builtin_trap();
  }
  if (parts.address.begin && parts.host.begin) __builtin_trap();
  return 0;
}
