// The websocket client's Connect: what a URI picks (provider, address,
// port, request target, Host header), what it refuses, and which socket may
// start a handshake.
#include "tests/websocket/websocket_client_fixture.h"

#include "websocket/uri.h"

namespace {

using namespace websocket_client_fixture;
using WebsocketClientConnect = WebsocketClientFixture;

struct connect_case {
  const char* uri;
  const char* create;  // the provider's CreateSocket, with " ipv6" for an IPv6 socket
  const char* connect_address;
  const char* host;
  const char* address;
  const char* port;
  const char* tls;
};

TEST_F(WebsocketClientConnect, PicksProviderAddressPortAndHostHeader) {
  const connect_case cases[] = {
      {"ws://h", "tcp.CreateSocket", "127.0.0.1:80", "h", "127.0.0.1", "80", "FALSE"},
      {"wss://h", "tls.CreateSocket", "127.0.0.1:443", "h", "127.0.0.1", "443", "TRUE"},
      {"wss://h:8443/chat?x=1", "tls.CreateSocket", "127.0.0.1:8443", "h", "127.0.0.1", "8443", "TRUE"},
      {"ws://[::1]:81/", "tcp.CreateSocket ipv6", "[::1]:81", "::1", "::1", "81", "FALSE"},
      {"wss://[fe80::1]", "tls.CreateSocket ipv6", "[fe80::1]:443", "fe80::1", "fe80::1", "443", "TRUE"},
      {"ws://10.0.0.1:99/a", "tcp.CreateSocket", "10.0.0.1:99", "10.0.0.1", "10.0.0.1", "99", "FALSE"},
      {"WS://h", "tcp.CreateSocket", "127.0.0.1:80", "h", "127.0.0.1", "80", "FALSE"},
      {"Ws://h", "tcp.CreateSocket", "127.0.0.1:80", "h", "127.0.0.1", "80", "FALSE"},
      {"wSs://h", "tls.CreateSocket", "127.0.0.1:443", "h", "127.0.0.1", "443", "TRUE"},
      // Three letters whose third is not s: plain ws.
      {"wsx://h", "tcp.CreateSocket", "127.0.0.1:80", "h", "127.0.0.1", "80", "FALSE"},
      // The port is its leading digits.
      {"ws://h:80x/", "tcp.CreateSocket", "127.0.0.1:80", "h", "127.0.0.1", "80", "FALSE"},
      {"ws://user:pw@server:81/p", "tcp.CreateSocket", "127.0.0.1:81", "server", "127.0.0.1", "81", "FALSE"},
  };
  for (const connect_case& c : cases) {
    SCOPED_TRACE(c.uri);
    SetUp();
    WebsocketClient fresh(&iomux, &user, &tcp, &tls);
    fresh.Connect(c.uri);
    FakeSocket* socket = last_socket;
    EXPECT_EQ(timeline.take(), (events{"trace: ---------- WebsocketClient::Connect() ----------",
                                       std::string("trace: Host Name  :  ") + c.host,
                                       std::string("trace: IP Address :  ") + c.address,
                                       std::string("trace: Port       :  ") + c.port,
                                       std::string("trace: TLS/SSL    :  ") + c.tls,
                                       "trace: ------------------------------------------------", c.create,
                                       on(socket, std::string("Connect ") + c.connect_address)}));
    EXPECT_EQ(socket->user, static_cast<USocket*>(&fresh));
    EXPECT_EQ((std::string(c.create).rfind("tls", 0) == 0 ? tls : tcp).last_iomux, &iomux);

    push_sample_key();
    fresh.SocketConnectComplete(socket);
    const std::string request = request_for(c.host);
    EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1024 partial"), on(socket, send_of(text_bytes(request)))}));
    EXPECT_EQ(random_draws, 4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), request);
  }
}

struct request_case {
  const char* uri;
  const char* target;  // of the request line
  const char* host;    // the Host header's value
};

// With the request taken from the URI: its path and query, and the port
// unless it is the scheme's default. Off, the same URIs ask for "/" with the
// host alone.
TEST_F(WebsocketClientConnect, RequestFromUriCarriesPathQueryAndPort) {
  const request_case cases[] = {
      {"ws://h:8080/chat?room=1#top", "/chat?room=1", "h:8080"},
      {"ws://h", "/", "h"},
      {"ws://h/", "/", "h"},
      {"ws://h?x=1", "/?x=1", "h"},
      {"ws://h:80/a/b", "/a/b", "h"},
      {"wss://h:443/x", "/x", "h"},
      {"wss://h:80/x", "/x", "h:80"},
      {"ws://h:81#f", "/", "h:81"},
      {"ws://[::1]:81/p", "/p", "[::1]:81"},
      {"wss://[fe80::1]/p", "/p", "[fe80::1]"},
      {"ws://10.0.0.1:99/a", "/a", "10.0.0.1:99"},
      {"ws://user:pw@server:81/p;q", "/p;q", "server:81"},
  };
  for (const request_case& c : cases) {
    for (const bool from_uri : {true, false}) {
      SCOPED_TRACE(std::string(c.uri) + (from_uri ? " from the URI" : " as by default"));
      SetUp();
      WebsocketClient fresh(&iomux, &user, &tcp, &tls);
      fresh.SetRequestFromUri(from_uri);
      fresh.Connect(c.uri);
      push_sample_key();
      fresh.SocketConnectComplete(last_socket);
      ASSERT_EQ(sent.size(), 1u);
      uri_parts parts = {};
      uri_parse(&parts, c.uri);
      const uri_range& name = parts.address.begin ? parts.address : parts.host;
      std::string host(name.begin, name.end);
      if (host[0] == '[') host = host.substr(1, host.size() - 2);
      EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()),
                from_uri ? request_for(c.host, c.target) : request_for(host));
    }
  }
}

// A blank or control character would break the request line; a target
// longer than its limit would not fit the request. Refused only when the
// request is taken from the URI.
TEST_F(WebsocketClientConnect, RequestFromUriRefusesTargetsThatDoNotFitTheRequestLine) {
  const std::string longest = "ws://" + std::string(WEBSOCKET_MAX_HOST_LENGTH, 'h') + ":65535/" +
                              std::string(WEBSOCKET_MAX_TARGET_LENGTH - 1, 'p');
  const std::string too_long = "ws://h/" + std::string(WEBSOCKET_MAX_TARGET_LENGTH, 'p');
  const char* const uris[] = {"ws://h/a b", "ws://h/a\tb", "ws://h/a\r\nX: y", "ws://h/\x7f", too_long.c_str()};
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    client.SetRequestFromUri(true);
    client.Connect(uri);
    EXPECT_EQ(timeline.take(), (events{"WebsocketError 4"}));
    client.SetRequestFromUri(false);
    client.Connect(uri);
    EXPECT_TRUE(has_entry_starting(timeline.take(), "tcp.CreateSocket"));
    client.Close();
    client.SocketConnectComplete(last_socket);
    client.SocketClose(last_socket);
    timeline.take();
  }
  sent.clear();
  client.SetRequestFromUri(true);
  client.Connect(longest.c_str());
  push_sample_key();
  client.SocketConnectComplete(last_socket);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()),
            request_for(std::string(WEBSOCKET_MAX_HOST_LENGTH, 'h') + ":65535",
                        "/" + std::string(WEBSOCKET_MAX_TARGET_LENGTH - 1, 'p')));
}

TEST_F(WebsocketClientConnect, UnusableUriGivesError4AndStaysOffline) {
  const std::string too_long_host = "ws://" + std::string(WEBSOCKET_MAX_HOST_LENGTH + 1, 'a');
  const char* const uris[] = {
      nullptr, "", "ws:", "wsss://h", "ws:/h", "ws:h", "ws://", "ws:///path", "http://h", "w://h", ":x",
      // An IPv6 literal must be closed and not empty.
      "ws://[", "ws://[]", "ws://[::1", too_long_host.c_str(),
  };
  for (const char* uri : uris) {
    SCOPED_TRACE(uri ? uri : "null");
    client.Connect(uri);
    EXPECT_EQ(timeline.take(), (events{"WebsocketError 4"}));
  }
  client.Connect("ws://h");
  EXPECT_TRUE(has_entry_starting(timeline.take(), "tcp.CreateSocket"));
}

TEST_F(WebsocketClientConnect, LongestHostNameGoesIntoTheRequest) {
  const std::string host(WEBSOCKET_MAX_HOST_LENGTH, 'a');
  client.Connect(("ws://" + host + ":8080").c_str());
  push_sample_key();
  client.SocketConnectComplete(last_socket);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), request_for(host));
}

// A host with control characters would put its own lines into the upgrade
// request, and a port beyond 65535 would be connected as another number:
// both are refused before anything is sent.
TEST_F(WebsocketClientConnect, HostWithControlCharactersOrPortBeyond65535GivesError4) {
  const char* const uris[] = {
      "ws://h\r\nX-Injected: 1/", "ws://h\n/", "ws://a\tb/", "ws://h\x7f/", "ws://10.0.0.1\r\n/", "ws://[::1\r]:81/",
      "ws://h:65536/", "ws://h:99999999999/",
      // 2^32 + 80: would wrap to 80.
      "ws://h:4294967376/",
  };
  const int made = sockets_made;
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    client.Connect(uri);
    EXPECT_EQ(timeline.take(), (events{"WebsocketError 4"}));
  }
  EXPECT_EQ(sockets_made, made);
  EXPECT_TRUE(sent.empty());
  client.Connect("ws://h:65535/");
  EXPECT_EQ(timeline.take().back(), on(last_socket, "Connect 127.0.0.1:65535"));
}

TEST_F(WebsocketClientConnect, WhenNotOfflineGivesError2AndChangesNothing) {
  const events refused = {"trace: WebsocketClient::Connect(): Websocket already connected", "WebsocketError 2"};
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  timeline.take();
  client.Connect("wss://other");
  EXPECT_EQ(timeline.take(), refused);

  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  client.Connect("wss://other");
  EXPECT_EQ(timeline.take(), refused);

  deliver(socket, text_bytes(RESPONSE));
  EXPECT_EQ(timeline.take().back(), "WebsocketConnectComplete");
  client.Connect("wss://other");
  EXPECT_EQ(timeline.take(), refused);

  client.Close();
  timeline.take();
  client.Connect("wss://other");
  EXPECT_EQ(timeline.take(), refused);
}

TEST_F(WebsocketClientConnect, BeforeTheOldSocketClosedKeepsTheSocketsApart) {
  FakeSocket* first = open();
  feed(first, {0x88, 0x00});
  timeline.take();

  client.Connect("wss://[::1]:9");
  FakeSocket* second = last_socket;
  EXPECT_TRUE(has_entry_starting(timeline.take(), "tls.CreateSocket ipv6"));
  const std::string gone = report_close(client, first);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));

  // The new connection goes on as if nothing happened.
  push_sample_key();
  client.SocketConnectComplete(second);
  EXPECT_EQ(std::string(sent.back().begin(), sent.back().end()), request_for("::1"));
  deliver(second, text_bytes(RESPONSE));
  EXPECT_EQ(timeline.take().back(), "WebsocketConnectComplete");
  close_by_server(second);
  EXPECT_EQ(timeline.take(), events{});
}

// Neither a socket torn down before it reports its close nor one the client
// never made may start a handshake: the client holds no socket to send it on.
TEST_F(WebsocketClientConnect, CompletionOfASocketTheClientDoesNotHoldIsIgnored) {
  FakeSocket stray("stray", &client);
  client.SocketConnectComplete(&stray);
  EXPECT_TRUE(timeline.take().empty());

  FakeSocket* socket = open();
  feed(socket, {0x88, 0x00});
  timeline.take();
  random_draws = 0;
  client.SocketConnectComplete(socket);
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(random_draws, 0);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

}  // namespace
