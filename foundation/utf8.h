// The one UTF-8 rule (RFC 3629): which bytes form a well-formed sequence.
// Two readers use it: whether bytes are an XML character, by which the
// result document, the reports and the terminal tell text they can show as
// it is from bytes they show as \xNN; and an incremental validator for text
// that arrives in pieces (the websocket client's text messages).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// What a first byte starts: the sequence's length (0: no sequence starts
// with it, 1: ASCII) and the range its second byte must be in, which
// excludes overlong forms, surrogates and values above U+10FFFF; every
// further byte is 0x80 to 0xbf.
struct utf8_lead {
  uint8_t length;
  uint8_t low;
  uint8_t high;
};

constexpr utf8_lead utf8_lead_of(uint8_t c) {
  return c < 0x80   ? utf8_lead{1, 0, 0}
         : c < 0xc2 ? utf8_lead{0, 0, 0}
         : c < 0xe0 ? utf8_lead{2, 0x80, 0xbf}
         : c < 0xf0 ? utf8_lead{3, c == 0xe0 ? uint8_t(0xa0) : uint8_t(0x80), c == 0xed ? uint8_t(0x9f) : uint8_t(0xbf)}
         : c < 0xf5 ? utf8_lead{4, c == 0xf0 ? uint8_t(0x90) : uint8_t(0x80), c == 0xf4 ? uint8_t(0x8f) : uint8_t(0xbf)}
                    : utf8_lead{0, 0, 0};
}

// Length of the well-formed sequence of a non-ASCII character at p, or 0
// (also when [p, end) ends inside it).
inline size_t utf8_sequence(const uint8_t* p, const uint8_t* end) {
  const utf8_lead lead = utf8_lead_of(p[0]);
  if (lead.length < 2 || static_cast<size_t>(end - p) < lead.length) return 0;
  if (p[1] < lead.low || p[1] > lead.high) return 0;
  for (size_t i = 2; i < lead.length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return lead.length;
}

// Length of the well-formed UTF-8 sequence of an XML character at p, or 0.
// ASCII gives 0 too: the callers judge it by XML's own rules. Beyond the
// UTF-8 rule, XML does not allow U+FFFE and U+FFFF.
inline size_t utf8_character(const uint8_t* p, const uint8_t* end) {
  const size_t n = utf8_sequence(p, end);
  if (n == 3 && p[0] == 0xef && p[1] == 0xbf && p[2] >= 0xbe) return 0;
  return n;
}

// Validates text given in any number of pieces, as if given whole: the
// state carries a sequence cut between two pieces. After a false result
// the text is invalid whatever follows; the state is then undefined.
struct utf8_validator {
  uint8_t need = 0;    // continuation bytes still to come
  uint8_t low = 0x80;  // range of the next one
  uint8_t high = 0xbf;

  // Whether [p, end) can continue valid text (it may end inside a sequence).
  bool feed(const uint8_t* p, const uint8_t* end);
  // Whether the text fed so far is valid and ends between characters.
  bool is_complete() const { return need == 0; }
};

inline bool utf8_validator::feed(const uint8_t* p, const uint8_t* end) {
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
  // A sequence cut at the end of the last piece.
  while (need > 0 && p < end) {
    if (*p < low || *p > high) return false;
    ++p;
    --need;
    low = 0x80;
    high = 0xbf;
  }
  while (p < end) {
    // ASCII runs, which most text is, 16 bytes at a time.
    while (end - p >= 16) {
      uint64_t a, b;
      memcpy(&a, p, 8);
      memcpy(&b, p + 8, 8);
      if ((a | b) & HIGH_BITS) break;
      p += 16;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const utf8_lead lead = utf8_lead_of(*p);
    if (lead.length == 0) return false;
    if (end - p >= lead.length) {
      // Unrolled by length: this path carries all non-ASCII text.
      if (p[1] < lead.low || p[1] > lead.high) return false;
      if (lead.length >= 3 && (p[2] & 0xc0) != 0x80) return false;
      if (lead.length == 4 && (p[3] & 0xc0) != 0x80) return false;
      p += lead.length;
      continue;
    }
    // The piece ends inside this sequence: check what is there, keep the rest.
    ++p;
    need = static_cast<uint8_t>(lead.length - 1);
    low = lead.low;
    high = lead.high;
    while (p < end) {
      if (*p < low || *p > high) return false;
      ++p;
      --need;
      low = 0x80;
      high = 0xbf;
    }
  }
  return true;
}
