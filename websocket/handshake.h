// The client side of the RFC 6455 opening handshake (section 4): the key
// drawn from GetRandom, the accept value the server must answer with, the
// upgrade request, and the checks of the server's response. Used by the
// websocket client; everything is written into caller buffers.
#pragma once
#include <cstdint>

constexpr uint32_t HANDSHAKE_KEY_SIZE = 24 + 1;     // base64 of 16 bytes, terminator
constexpr uint32_t HANDSHAKE_ACCEPT_SIZE = 28 + 1;  // base64 of a SHA-1 digest, terminator
constexpr uint32_t HANDSHAKE_REQUEST_SIZE = 1024;
// The request's characters other than the host, for the target "/".
constexpr uint32_t HANDSHAKE_REQUEST_OVERHEAD = 115 + HANDSHAKE_KEY_SIZE - 1;

// Draws four GetRandom values, lays each out least significant byte first
// as the 16 key bytes, and writes their base64 text into key.
void handshake_make_key(char (&key)[HANDSHAKE_KEY_SIZE]);

// The Sec-WebSocket-Accept value for a key: base64 of the SHA-1 of the key
// followed by the websocket GUID (section 4.2.2).
void handshake_accept_for(const char* key, char (&accept)[HANDSHAKE_ACCEPT_SIZE]);

// The upgrade request for the target (a path and query, "/" by default)
// with the host text as the Host header's value. Returns its length; a
// request longer than the buffer has room for is cut.
uint32_t handshake_format_request(char (&request)[HANDSHAKE_REQUEST_SIZE], const char* host, const char* key,
                                  const char* target = "/");

// The checks of a response, in the order they are made. Header fields are
// lines that begin with the name, matched without case, then ": "; the
// status line is the first line (RFC 6455 section 4.1).
enum class handshake_result {
  accepted,                // every check passed
  status_not_101,          // the first line is not "HTTP/1.1 " and the number 101
  connection_not_upgrade,  // no Connection field has the token "Upgrade" (any case)
  upgrade_not_websocket,   // no Upgrade field, or its value is not "websocket" (any case)
  accept_missing,          // no Sec-WebSocket-Accept field
  accept_mismatch,         // its value, without the blanks around it, is not the expected one
  extension_chosen,        // a Sec-WebSocket-Extensions field with a value (handshake_check_choices)
  protocol_chosen,         // a Sec-WebSocket-Protocol field with a value (handshake_check_choices)
};

struct handshake_verdict {
  handshake_result result;
  // accept_mismatch only: the received value without the blanks around it,
  // pointing into the response (valid as long as it is).
  const uint8_t* received_accept;
  uint32_t received_length;
};

// Judges the first length bytes of a response (not terminated); stops at the
// first failed check.
handshake_verdict handshake_check_response(const uint8_t* response, uint32_t length, const char* expected_accept);

// The client offers no extension and no subprotocol, so a response may
// choose none (RFC 6455 section 4.1): accepted, or the first field that
// chooses one. A field counts with any blanks after its colon, and only
// with a value that is not blank.
handshake_result handshake_check_choices(const uint8_t* response, uint32_t length);
