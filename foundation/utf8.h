// Whether bytes are an XML character in UTF-8: the one rule by which the
// result document, the reports and the terminal tell text they can show as
// it is from bytes they show as \xNN.
#pragma once
#include <cstddef>
#include <cstdint>

// Length of the well-formed UTF-8 sequence of an XML character at p, or 0.
// Overlong forms, surrogates, values above U+10FFFF and U+FFFE, U+FFFF are
// not characters XML allows.
inline size_t utf8_character(const uint8_t* p, const uint8_t* end) {
  uint8_t c = p[0];
  size_t n = end - p;
  auto follows = [](uint8_t b, uint8_t low, uint8_t high) { return b >= low && b <= high; };
  if (c < 0xc2) return 0;
  if (c < 0xe0) return n >= 2 && follows(p[1], 0x80, 0xbf) ? 2 : 0;
  if (c < 0xf0) {
    if (n < 3) return 0;
    uint8_t low = c == 0xe0 ? 0xa0 : 0x80;
    uint8_t high = c == 0xed ? 0x9f : 0xbf;
    if (!follows(p[1], low, high) || !follows(p[2], 0x80, 0xbf)) return 0;
    if (c == 0xef && p[1] == 0xbf && p[2] >= 0xbe) return 0;
    return 3;
  }
  if (c < 0xf5) {
    if (n < 4) return 0;
    uint8_t low = c == 0xf0 ? 0x90 : 0x80;
    uint8_t high = c == 0xf4 ? 0x8f : 0xbf;
    return follows(p[1], low, high) && follows(p[2], 0x80, 0xbf) && follows(p[3], 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}
