#include "foundation/codecs.h"

#include <cstddef>

namespace {

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char UPPER_HEX[] = "0123456789ABCDEF";

// Each digit's value as the first and as the second of a pair, negative for
// any other byte: their OR is the pair's byte or negative, one test for both.
struct pair_halves {
  int16_t first[256] = {};
  int16_t second[256] = {};
  constexpr pair_halves() {
    for (int c = 0; c < 256; ++c) {
      const int v = HEX_VALUES.value[c];
      first[c] = static_cast<int16_t>(v < 0 ? -256 : v << 4);
      second[c] = static_cast<int16_t>(v < 0 ? -256 : v);
    }
  }
};
constexpr pair_halves PAIR_HALVES;

// Characters form encoding keeps as they are.
bool is_form_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

int base64_encode(const uint8_t* data, int length, char* out) {
  char* p = out;
  int i = 0;
  // Comparing the difference avoids the overflow i + 3 could meet near INT_MAX; a negative length
  // skips both loop and tail.
  for (; length - i >= 3; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *p++ = BASE64_ALPHABET[v >> 18];
    *p++ = BASE64_ALPHABET[(v >> 12) & 63];
    *p++ = BASE64_ALPHABET[(v >> 6) & 63];
    *p++ = BASE64_ALPHABET[v & 63];
  }
  int rest = length - i;
  if (rest > 0) {
    // The byte 0x4d alone gives v = 0x4d0000, so indices 19 and 16, then padding: "TQ==".
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    *p++ = BASE64_ALPHABET[v >> 18];
    *p++ = BASE64_ALPHABET[(v >> 12) & 63];
    *p++ = rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  *p = 0;
  return int(p - out);
}

unsigned hex_decode(const char* text, const char** end, uint8_t* out, unsigned capacity, bool zero_fill) {
  unsigned i = 0;
  while (i < capacity) {
    int high = hex_value(*text);
    if (high < 0) break;  // the terminator included
    ++text;
    out[i] = uint8_t(high << 4);
    int low = hex_value(*text);
    if (low < 0) break;
    out[i] = uint8_t(out[i] + low);
    ++text;
    ++i;
  }
  // Starting at i also clears the half byte a lone last digit left: "4a7" puts 0x70 in out[1],
  // zeroed here, and returns 1.
  if (zero_fill) {
    for (unsigned k = i; k < capacity; ++k) out[k] = 0;
  }
  if (end != nullptr) *end = text;
  return i;
}

unsigned hex_decode_within(const char* text, const char* limit, const char** end, uint8_t* out, unsigned capacity) {
  // Whole pairs before limit with one test for both digits; from the first
  // that is not one on, hex_decode itself.
  size_t pairs = size_t(limit - text) / 2;
  if (pairs > capacity) pairs = capacity;
  uint8_t* o = out;
  for (uint8_t* const o_end = out + pairs; o != o_end; ++o, text += 2) {
    const int v = PAIR_HALVES.first[static_cast<unsigned char>(text[0])] |
                  PAIR_HALVES.second[static_cast<unsigned char>(text[1])];
    if (v < 0) break;
    *o = uint8_t(v);
  }
  const unsigned taken = unsigned(o - out);
  return taken + hex_decode(text, end, o, capacity - taken, false);
}

int url_form_encode(const char* text, char* out) {
  if (text == nullptr) {
    if (out != nullptr) *out = 0;
    return 0;
  }
  if (out == nullptr) return 0;
  char* p = out;
  // Counts output characters, not input: with 2 left a letter still fits, but a byte needing an
  // escape ends the loop.
  int budget = URL_FORM_MAX;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0 && budget > 0; ++c) {
    if (is_form_unreserved(*c)) {
      *p++ = char(*c);
      --budget;
    } else if (*c == ' ') {
      *p++ = '+';
      --budget;
    } else {
      // An escape is never split: it goes whole or not at all.
      if (budget < 3) break;
      *p++ = '%';
      *p++ = UPPER_HEX[*c >> 4];
      *p++ = UPPER_HEX[*c & 15];
      budget -= 3;
    }
  }
  *p = 0;
  return int(p - out);
}
