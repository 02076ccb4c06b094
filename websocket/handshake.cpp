#include "websocket/handshake.h"

#include <cstdio>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/digests.h"
#include "websocket/random.h"

namespace {

constexpr char REQUEST_FORMAT[] =
    "GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n";
static_assert(sizeof REQUEST_FORMAT - 1 - 4 + HANDSHAKE_KEY_SIZE - 1 == HANDSHAKE_REQUEST_OVERHEAD,
              "the overhead is the request's fixed text (less the two \"%s\") and the key");

constexpr char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

bool is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The position right after the first occurrence of needle in [data, end),
// or null. The received bytes are not terminated.
const uint8_t* find_after(const uint8_t* data, const uint8_t* end, const char* needle) {
  const size_t needle_length = strlen(needle);
  for (const uint8_t* p = data; static_cast<size_t>(end - p) >= needle_length; ++p) {
    if (memcmp(p, needle, needle_length) == 0) return p + needle_length;
  }
  return nullptr;
}

bool starts_with(const uint8_t* p, const uint8_t* end, const char* prefix) {
  const size_t prefix_length = strlen(prefix);
  return static_cast<size_t>(end - p) >= prefix_length && memcmp(p, prefix, prefix_length) == 0;
}

// The status code read as C atoi would (leading blanks, a sign, digits),
// but never past end.
bool is_status_101(const uint8_t* p, const uint8_t* end) {
  while (p < end && is_blank(*p)) ++p;
  bool is_negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    is_negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  for (; p < end && is_digit(*p); ++p) {
    if (value < 1000) value = value * 10 + (*p - '0');
  }
  return !is_negative && value == 101;
}

// The header's value begins with the text.
bool header_begins_with(const uint8_t* data, const uint8_t* end, const char* header, const char* value) {
  const uint8_t* p = find_after(data, end, header);
  return p && starts_with(p, end, value);
}

}  // namespace

void handshake_make_key(char (&key)[HANDSHAKE_KEY_SIZE]) {
  uint8_t bytes[16];
  for (int i = 0; i < 4; ++i) {
    const uint32_t value = GetRandom();
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  base64_encode(bytes, sizeof bytes, key);
}

void handshake_accept_for(const char* key, char (&accept)[HANDSHAKE_ACCEPT_SIZE]) {
  char source[HANDSHAKE_KEY_SIZE - 1 + sizeof WEBSOCKET_GUID];
  snprintf(source, sizeof source, "%s%s", key, WEBSOCKET_GUID);
  sha1_context sha1;
  uint8_t digest[20];
  sha1_init(&sha1);
  sha1_update(&sha1, reinterpret_cast<const uint8_t*>(source), static_cast<unsigned>(strlen(source)));
  sha1_final(digest, &sha1);
  base64_encode(digest, sizeof digest, accept);
}

uint32_t handshake_format_request(char (&request)[HANDSHAKE_REQUEST_SIZE], const char* host, const char* key) {
  memset(request, 0, sizeof request);
  const int length = snprintf(request, sizeof request, REQUEST_FORMAT, host, key);
  if (length < 0) return 0;
  return static_cast<uint32_t>(length) < sizeof request ? static_cast<uint32_t>(length) : sizeof request - 1;
}

handshake_verdict handshake_check_response(const uint8_t* response, uint32_t length, const char* expected_accept) {
  const uint8_t* end = response + length;
  const uint8_t* status = find_after(response, end, "HTTP/1.1 ");
  if (!status || !is_status_101(status, end)) return {handshake_result::status_not_101, nullptr, 0};
  if (!header_begins_with(response, end, "Connection: ", "Upgrade")) {
    return {handshake_result::connection_not_upgrade, nullptr, 0};
  }
  if (!header_begins_with(response, end, "Upgrade: ", "websocket")) {
    return {handshake_result::upgrade_not_websocket, nullptr, 0};
  }
  const uint8_t* accept = find_after(response, end, "Sec-WebSocket-Accept: ");
  if (!accept) return {handshake_result::accept_missing, nullptr, 0};
  if (!starts_with(accept, end, expected_accept)) {
    const size_t available = static_cast<size_t>(end - accept);
    const size_t expected_length = strlen(expected_accept);
    return {handshake_result::accept_mismatch, accept,
            static_cast<uint32_t>(available < expected_length ? available : expected_length)};
  }
  return {handshake_result::accepted, nullptr, 0};
}
