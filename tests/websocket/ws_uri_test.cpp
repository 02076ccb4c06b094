#include "websocket/ws_uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// What a URI means, with the request taken from it and as by default.
struct meaning_case {
  const char* text;
  bool use_tls;
  uint32_t port;
  const char* host;
  const char* address;
  const char* target;       // from the URI; "/" by default
  const char* host_header;  // from the URI; the host alone by default
};

const meaning_case MEANINGS[] = {
    {"ws://h", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    {"wss://h", true, 443, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    // The scheme in any case; three letters whose third is not s are plain ws.
    {"WS://h", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    {"wSs://h", true, 443, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    {"wsx://h", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    // Path and query go into the target, the fragment never.
    {"wss://h:8443/chat?x=1#top", true, 8443, "h", WEBSOCKET_SERVER_ADDRESS, "/chat?x=1", "h:8443"},
    {"ws://h/", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    {"ws://h?x=1", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/?x=1", "h"},
    {"ws://h:81#f", false, 81, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h:81"},
    {"ws://user:pw@server:81/p;q", false, 81, "server", WEBSOCKET_SERVER_ADDRESS, "/p;q", "server:81"},
    // The scheme's default port is left out of Host, another scheme's is not.
    {"ws://h:80/a/b", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/a/b", "h"},
    {"wss://h:443/x", true, 443, "h", WEBSOCKET_SERVER_ADDRESS, "/x", "h"},
    {"wss://h:80/x", true, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/x", "h:80"},
    // The port is its leading digits.
    {"ws://h:80x/", false, 80, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h"},
    {"ws://h:65535/", false, 65535, "h", WEBSOCKET_SERVER_ADDRESS, "/", "h:65535"},
    // An address is connected as it is; an IPv6 literal loses its brackets
    // but for the Host header taken from the URI.
    {"ws://10.0.0.1:99/a", false, 99, "10.0.0.1", "10.0.0.1", "/a", "10.0.0.1:99"},
    {"ws://[::1]:81/p", false, 81, "::1", "::1", "/p", "[::1]:81"},
    {"wss://[fe80::1]/p", true, 443, "fe80::1", "fe80::1", "/p", "[fe80::1]"},
};

TEST(WsUriRead, GivesTlsPortHostAddressTargetAndHostHeader) {
  for (const meaning_case& c : MEANINGS) {
    for (const bool from_uri : {true, false}) {
      SCOPED_TRACE(std::string(c.text) + (from_uri ? " from the URI" : " as by default"));
      ws_uri uri;
      ASSERT_TRUE(ws_uri_read(&uri, c.text, from_uri));
      EXPECT_EQ(uri.use_tls, c.use_tls);
      EXPECT_EQ(uri.port, c.port);
      EXPECT_STREQ(uri.host, c.host);
      EXPECT_STREQ(uri.address, c.address);
      EXPECT_STREQ(uri.target, from_uri ? c.target : "/");
      EXPECT_STREQ(uri.host_header, from_uri ? c.host_header : c.host);
    }
  }
}

// Reads a heap copy of exactly strlen + 1 bytes, so that a read past the
// terminator is caught by AddressSanitizer.
bool read_copy(ws_uri* uri, const std::string& text, bool from_uri) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  return ws_uri_read(uri, copy.get(), from_uri);
}

struct refusal_case {
  std::string text;
  bool by_default;  // refused with the request as by default too, not only when taken from the URI
};

TEST(WsUriRead, RefusesWhatIsNoUsableUriAndLeavesTheRecordUntouched) {
  const std::string too_long_host = "ws://" + std::string(WEBSOCKET_MAX_HOST_LENGTH + 1, 'a');
  const refusal_case cases[] = {
      {"", true},
      {"ws:", true},
      {"wsss://h", true},
      {"http://h", true},
      {"w://h", true},
      {":x", true},
      // Two slashes and a host or address.
      {"ws:/h", true},
      {"ws:h", true},
      {"ws://", true},
      {"ws:///path", true},
      // An IPv6 literal must be closed and not empty.
      {"ws://[", true},
      {"ws://[]", true},
      {"ws://[::1", true},
      {too_long_host, true},
      // A control character would end the Host header's line.
      {"ws://h\r\nX-Injected: 1/", true},
      {"ws://a\tb/", true},
      {"ws://h\x7f/", true},
      {"ws://10.0.0.1\r\n/", true},
      {"ws://[::1\r]:81/", true},
      // A port beyond 65535 is not wrapped; 2^32 + 80 would be 80.
      {"ws://h:65536/", true},
      {"ws://h:4294967376/", true},
      // A blank or control character would break the request line, and a
      // target beyond its limit would not fit the request.
      {"ws://h/a b", false},
      {"ws://h/a\tb", false},
      {"ws://h/a\r\nX: y", false},
      {"ws://h/\x7f", false},
      {"ws://h/" + std::string(WEBSOCKET_MAX_TARGET_LENGTH, 'p'), false},
  };
  ws_uri marked;
  strcpy(marked.host, "marker");
  for (const refusal_case& c : cases) {
    for (const bool from_uri : {true, false}) {
      SCOPED_TRACE(c.text + (from_uri ? " from the URI" : " as by default"));
      const bool is_refused = from_uri || c.by_default;
      ws_uri uri = marked;
      EXPECT_EQ(read_copy(&uri, c.text, from_uri), !is_refused);
      if (is_refused) {
        EXPECT_STREQ(uri.host, "marker");
      }
    }
  }
  ws_uri uri = marked;
  EXPECT_FALSE(ws_uri_read(&uri, nullptr, true));
  EXPECT_STREQ(uri.host, "marker");
}

// The longest host with the longest port and target still fits every field.
TEST(WsUriRead, TakesTheLongestHostPortAndTarget) {
  const std::string host(WEBSOCKET_MAX_HOST_LENGTH, 'h');
  const std::string target = "/" + std::string(WEBSOCKET_MAX_TARGET_LENGTH - 1, 'p');
  ws_uri uri;
  ASSERT_TRUE(read_copy(&uri, "wss://" + host + ":65535" + target, true));
  EXPECT_EQ(uri.host, host);
  EXPECT_EQ(uri.target, target);
  EXPECT_EQ(uri.host_header, host + ":65535");
  // An IPv6 literal is as long without its brackets; Host has them back.
  const std::string ipv6 = "::" + std::string(WEBSOCKET_MAX_HOST_LENGTH - 2, 'f');
  ASSERT_TRUE(read_copy(&uri, "wss://[" + ipv6 + "]:65535", true));
  EXPECT_EQ(uri.address, ipv6);
  EXPECT_EQ(uri.host_header, "[" + ipv6 + "]:65535");
}

}  // namespace
