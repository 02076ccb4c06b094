#include "websocket/handshake.h"

#include <cstdio>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/digests.h"
#include "websocket/random.h"

namespace {

constexpr char REQUEST_FORMAT[] =
    "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n";
static_assert(sizeof REQUEST_FORMAT - 1 - 6 + 1 + HANDSHAKE_KEY_SIZE - 1 == HANDSHAKE_REQUEST_OVERHEAD,
              "the overhead is the request's fixed text (less the three \"%s\"), the target \"/\" and the key");

constexpr char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

bool is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool starts_with(const uint8_t* p, const uint8_t* end, const char* prefix) {
  const size_t prefix_length = strlen(prefix);
  return static_cast<size_t>(end - p) >= prefix_length && memcmp(p, prefix, prefix_length) == 0;
}

const uint8_t* line_end_of(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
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

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// [p, end) is the text, ASCII letters compared without case (RFC 6455
// section 4.1 matches header names and the Upgrade and Connection values so).
bool equals_ignoring_case(const uint8_t* p, const uint8_t* end, const char* text) {
  const size_t length = strlen(text);
  if (static_cast<size_t>(end - p) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (lower(p[i]) != lower(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t'; }

// One header field of a response: its value runs from after the name's
// ": " to the end of its line (CR, LF or the end of the received bytes).
struct header_value {
  const uint8_t* begin;
  const uint8_t* end;
};

// The next line at or after from that starts with the header name and
// ": ", the name matched without case; begin is null when there is none.
header_value find_header(const uint8_t* data, const uint8_t* from, const uint8_t* end, const char* name) {
  const size_t name_length = strlen(name);
  for (const uint8_t* line = from; line < end;) {
    const uint8_t* line_end = line;
    while (line_end < end && *line_end != '\r' && *line_end != '\n') ++line_end;
    if ((line == data || line[-1] == '\n') && static_cast<size_t>(line_end - line) >= name_length + 2 &&
        equals_ignoring_case(line, line + name_length, name) && line[name_length] == ':' &&
        line[name_length + 1] == ' ') {
      return {line + name_length + 2, line_end};
    }
    line = line_end;
    while (line < end && (*line == '\r' || *line == '\n')) ++line;
  }
  return {nullptr, nullptr};
}

// The value without the blanks around it.
header_value trimmed(header_value v) {
  while (v.begin < v.end && is_space(*v.begin)) ++v.begin;
  while (v.end > v.begin && is_space(v.end[-1])) --v.end;
  return v;
}

// Connection is a comma-separated token list (RFC 7230 section 6.1), and
// may be given on several lines; one token must be "Upgrade".
bool has_connection_upgrade(const uint8_t* data, const uint8_t* end) {
  for (header_value v = find_header(data, data, end, "Connection"); v.begin;
       v = find_header(data, v.end, end, "Connection")) {
    for (const uint8_t* token = v.begin;; ++token) {
      const uint8_t* token_end = token;
      while (token_end < v.end && *token_end != ',') ++token_end;
      const header_value t = trimmed({token, token_end});
      if (equals_ignoring_case(t.begin, t.end, "upgrade")) return true;
      if (token_end == v.end) break;
      token = token_end;
    }
  }
  return false;
}

bool is_upgrade_websocket(const uint8_t* data, const uint8_t* end) {
  const header_value v = trimmed(find_header(data, data, end, "Upgrade"));
  return v.begin && equals_ignoring_case(v.begin, v.end, "websocket");
}

// Whether a line of the header is the named field with a value that is not
// blank, however many blanks follow its colon.
bool has_field_value(const uint8_t* data, const uint8_t* end, const char* name) {
  const size_t name_length = strlen(name);
  for (const uint8_t* line = data; line < end;) {
    const uint8_t* line_end = line_end_of(line, end);
    if (static_cast<size_t>(line_end - line) > name_length && equals_ignoring_case(line, line + name_length, name) &&
        line[name_length] == ':') {
      const header_value v = trimmed({line + name_length + 1, line_end});
      if (v.begin < v.end) return true;
    }
    line = line_end;
    while (line < end && (*line == '\r' || *line == '\n')) ++line;
  }
  return false;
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

uint32_t handshake_format_request(char (&request)[HANDSHAKE_REQUEST_SIZE], const char* host, const char* key,
                                  const char* target) {
  memset(request, 0, sizeof request);
  const int length = snprintf(request, sizeof request, REQUEST_FORMAT, target, host, key);
  if (length < 0) return 0;
  return static_cast<uint32_t>(length) < sizeof request ? static_cast<uint32_t>(length) : sizeof request - 1;
}

handshake_verdict handshake_check_response(const uint8_t* response, uint32_t length, const char* expected_accept) {
  const uint8_t* end = response + length;
  // The status line is the response's first line (RFC 7230 section 3.1.2).
  static const char STATUS_PREFIX[] = "HTTP/1.1 ";
  if (!starts_with(response, end, STATUS_PREFIX) ||
      !is_status_101(response + sizeof STATUS_PREFIX - 1, line_end_of(response, end))) {
    return {handshake_result::status_not_101, nullptr, 0};
  }
  if (!has_connection_upgrade(response, end)) return {handshake_result::connection_not_upgrade, nullptr, 0};
  if (!is_upgrade_websocket(response, end)) return {handshake_result::upgrade_not_websocket, nullptr, 0};
  // The accept value is base64: its case matters, and it is the whole value.
  const header_value found = find_header(response, response, end, "Sec-WebSocket-Accept");
  if (!found.begin) return {handshake_result::accept_missing, nullptr, 0};
  const header_value accept = trimmed(found);
  const size_t accept_length = static_cast<size_t>(accept.end - accept.begin);
  if (accept_length != strlen(expected_accept) || memcmp(accept.begin, expected_accept, accept_length) != 0) {
    return {handshake_result::accept_mismatch, accept.begin, static_cast<uint32_t>(accept_length)};
  }
  return {handshake_result::accepted, nullptr, 0};
}

handshake_result handshake_check_choices(const uint8_t* response, uint32_t length) {
  const uint8_t* end = response + length;
  if (has_field_value(response, end, "Sec-WebSocket-Extensions")) return handshake_result::extension_chosen;
  if (has_field_value(response, end, "Sec-WebSocket-Protocol")) return handshake_result::protocol_chosen;
  return handshake_result::accepted;
}
