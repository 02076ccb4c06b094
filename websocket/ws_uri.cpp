#include "websocket/ws_uri.h"

#include <cstdio>
#include <cstring>

#include "websocket/uri.h"

namespace {

constexpr uint32_t MAX_PORT = 65535;
constexpr uint32_t WS_PORT = 80;
constexpr uint32_t WSS_PORT = 443;

bool is_letter(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A ws or wss URI with two slashes and a host or address.
bool is_usable(const uri_parts& parts) {
  const uri_range& scheme = parts.scheme;
  if (!scheme.begin) return false;
  const long scheme_length = scheme.end - scheme.begin;
  if (scheme_length < 2 || scheme_length > 3) return false;
  if (!is_letter(scheme.begin[0], 'w') || !is_letter(scheme.begin[1], 's')) return false;
  if (!parts.slashes.begin || parts.slashes.end - parts.slashes.begin != 2) return false;
  return parts.address.begin || parts.host.begin;
}

// The port is its leading decimal digits; false when they exceed MAX_PORT.
bool read_port(const char* begin, const char* end, uint32_t* port) {
  uint32_t value = 0;
  for (const char* p = begin; p < end && is_digit(*p); ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > MAX_PORT) return false;
  }
  *port = value;
  return true;
}

// A control character in the host would end the Host header line of the
// upgrade request and let the URI add lines of its own.
bool has_control_character(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void copy_text(char* target, const char* begin, const char* end) {
  const size_t length = static_cast<size_t>(end - begin);
  memcpy(target, begin, length);
  target[length] = '\0';
}

// The resource a URI names: the text after its authority up to the
// fragment, with a leading "/" (RFC 6455 section 3); authority_end is where
// the host, address or port ends. False when it does not fit or holds a
// blank or control character, which would break the request line.
bool read_target(const char* authority_end, char (&target)[WEBSOCKET_MAX_TARGET_LENGTH + 1]) {
  const char* end = authority_end;
  while (*end && *end != '#') ++end;
  const bool needs_slash = *authority_end != '/';
  const size_t length = static_cast<size_t>(end - authority_end) + (needs_slash ? 1 : 0);
  if (length > WEBSOCKET_MAX_TARGET_LENGTH) return false;
  for (const char* p = authority_end; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  char* out = target;
  if (needs_slash) *out++ = '/';
  copy_text(out, authority_end, end);
  return true;
}

}  // namespace

bool ws_uri_read(ws_uri* uri, const char* text, bool request_from_uri) {
  uri_parts parts = {};
  if (!uri_parse(&parts, text) || !is_usable(parts)) return false;
  const uri_range& name = parts.address.begin ? parts.address : parts.host;
  const char* name_begin = name.begin;
  const char* name_end = name.end;
  if (parts.address.begin && *name_begin == '[') {
    // An IPv6 literal is used without its brackets; an unclosed or empty one is no address.
    if (name_end - name_begin < 3 || name_end[-1] != ']') return false;
    ++name_begin;
    --name_end;
  }
  ws_uri read;
  read.use_tls = parts.scheme.end - parts.scheme.begin == 3 && is_letter(parts.scheme.begin[2], 's');
  const uint32_t default_port = read.use_tls ? WSS_PORT : WS_PORT;
  read.port = default_port;
  if (name_end - name_begin > static_cast<long>(WEBSOCKET_MAX_HOST_LENGTH) ||
      has_control_character(name_begin, name_end) ||
      (parts.port.begin && !read_port(parts.port.begin, parts.port.end, &read.port))) {
    return false;
  }
  if (request_from_uri && !read_target(parts.port.begin ? parts.port.end : name.end, read.target)) return false;

  copy_text(read.host, name_begin, name_end);
  if (parts.address.begin) {
    copy_text(read.address, name_begin, name_end);
  } else {
    snprintf(read.address, sizeof read.address, "%s", WEBSOCKET_SERVER_ADDRESS);
  }
  if (!request_from_uri) {
    snprintf(read.host_header, sizeof read.host_header, "%s", read.host);
  } else {
    // Only an IPv6 literal holds a colon; the port is left out when it is the default.
    const bool is_ipv6 = strchr(read.host, ':') != nullptr;
    const int length = snprintf(read.host_header, sizeof read.host_header, is_ipv6 ? "[%s]" : "%s", read.host);
    if (read.port != default_port && length > 0) {
      snprintf(read.host_header + length, sizeof read.host_header - static_cast<size_t>(length), ":%u", read.port);
    }
  }
  *uri = read;
  return true;
}
