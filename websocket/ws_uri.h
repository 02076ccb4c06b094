// What a ws or wss URI means to the websocket client: TLS or not, the host,
// the address that is connected, the port, and the upgrade request's target
// and Host header. Built on uri_parse; the client reads one per Connect.
#pragma once
#include <cstdint>

// Where a host name is connected to: the client does not resolve names; the
// host name goes into the Host header and the trace only.
constexpr char WEBSOCKET_SERVER_ADDRESS[] = "127.0.0.1";

// Longest host text accepted from a URI (RFC 1035 limits names to 255 octets).
constexpr uint32_t WEBSOCKET_MAX_HOST_LENGTH = 255;
// Longest request target (path and query) taken from a URI when the request
// names the URI's resource; a longer one is refused.
constexpr uint32_t WEBSOCKET_MAX_TARGET_LENGTH = 512;
// The Host header's value: "[" host "]:" port and a terminator.
constexpr uint32_t WEBSOCKET_HOST_HEADER_SIZE = 1 + WEBSOCKET_MAX_HOST_LENGTH + 2 + 5 + 1;

// Owned by the caller; every text is a terminated copy. The defaults are
// those of no connection.
struct ws_uri {
  bool use_tls = false;  // the scheme is wss
  uint32_t port = 80;    // the URI's, else 80 for ws and 443 for wss
  char host[WEBSOCKET_MAX_HOST_LENGTH + 1] = {};     // an IPv6 literal without its brackets
  char address[WEBSOCKET_MAX_HOST_LENGTH + 1] = {};  // the host when it is an address, else WEBSOCKET_SERVER_ADDRESS
  char target[WEBSOCKET_MAX_TARGET_LENGTH + 1] = "/";  // of the request line
  char host_header[WEBSOCKET_HOST_HEADER_SIZE] = {};   // the Host header's value
};

// Reads text as a ws or wss URI (scheme in any case, two slashes, a host or
// address). With request_from_uri off the target is "/" and the Host header
// the host alone, and the path is not looked at; on, the target is the
// URI's path and query ("/" when it has none, never the fragment) and the
// Host header carries ":port" when the port is not the scheme's default, an
// IPv6 literal in brackets (RFC 6455 section 4.1).
// Returns false, with uri untouched, for a text that is no usable URI: null,
// another scheme, no host, an unclosed or empty IPv6 literal, a host longer
// than WEBSOCKET_MAX_HOST_LENGTH or holding a control character, a port
// above 65535, and (request_from_uri only) a target with a blank or control
// character or longer than WEBSOCKET_MAX_TARGET_LENGTH.
bool ws_uri_read(ws_uri* uri, const char* text, bool request_from_uri);
