// Base64 encoding, hexadecimal decoding and form URL encoding into caller
// buffers. Used by step data decoding and the websocket handshake.
#pragma once
#include <cstdint>

constexpr int URL_FORM_MAX = 2999;  // characters url_form_encode writes at most

// RFC 4648 base64 with padding; out needs 4 * ceil(length / 3) + 1 bytes.
// Returns the characters written (terminator not counted); length <= 0 gives "".
int base64_encode(const uint8_t* data, int length, char* out);

// Value of each hexadecimal digit, -1 for any other byte; a table, since
// hex data in scripts runs to megabytes.
struct hex_values {
  int8_t value[256] = {};
  constexpr hex_values() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                        : -1;
    }
  }
};
inline constexpr hex_values HEX_VALUES;

inline int hex_value(char c) { return HEX_VALUES.value[static_cast<unsigned char>(c)]; }
inline bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Decodes hexadecimal digit pairs into out, at most capacity bytes; stops at
// the first character that is not part of a complete pair and stores that
// position in *end (if end is given). zero_fill clears out[result..capacity).
unsigned hex_decode(const char* text, const char** end, uint8_t* out, unsigned capacity, bool zero_fill);

// hex_decode without zero_fill, the same result; the bytes before limit
// must all be readable and are read by pairs.
unsigned hex_decode_within(const char* text, const char* limit, const char** end, uint8_t* out, unsigned capacity);

// Form URL encoding (unreserved kept, blank as '+', "%XX" otherwise) of a
// zero-terminated text, cut before the escape or character that would exceed
// URL_FORM_MAX; out needs URL_FORM_MAX + 1 bytes. Returns the characters written.
int url_form_encode(const char* text, char* out);
