/*
 * Drives a WebsocketClient by hand, without network or event loop, and compares everything it does
 * with an exact, ordered list. The client gets its sockets from fake providers; the sockets, the
 * fake user and the trace stub all end up in one global timeline, and the bytes it sends are kept
 * apart. A test plays the network by calling the client's socket callbacks itself: Connect, then
 * the sample key queued before SocketConnectComplete, then the response, then frames. The client
 * deletes its sockets, so a socket pointer is dead once its close was reported. Globals outlive a
 * test and are cleared in SetUp.
 */
#include "websocket/websocket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/random_stub.h"
#include "tests/support/trace_stub.h"
#include "websocket/random.h"
#include "websocket/uri.h"

namespace {

using bytes = std::vector<uint8_t>;
using events = std::vector<std::string>;

// Everything the client does, in order: socket calls, user callbacks and
// trace lines ("trace: ...").
struct timeline_log {
  // Holds what happened since the last take() or reset(), trace lines included as far as flush()
  // has fetched them.
  events entries;
  // Index of the first trace line not yet copied into entries; it moves on with each copy, so no
  // line is taken twice.
  size_t traces_seen = 0;

  void flush() {
    while (traces_seen < traces.size()) entries.push_back("trace: " + traces[traces_seen++]);
  }
  // Fetching the traces first keeps the true order: a line traced before a socket call would
  // otherwise appear after it.
  void add(const std::string& entry) {
    flush();
    entries.push_back(entry);
  }
  // Ends one step of a test: the caller gets the entries up to now and the log starts empty, so
  // the next take() shows just the effects of the next step. Traces written after the last entry
  // are fetched first.
  events take() {
    flush();
    events taken;
    taken.swap(entries);
    return taken;
  }
  // The trace list and the index into it must be cleared together. An index left at 5 over an
  // emptied list would hide the next five trace lines.
  void reset() {
    entries.clear();
    clear_traces();
    traces_seen = 0;
  }
};

// Global because fake sockets write to it even from their destructors, which run when a client is
// destroyed, after the body of a test has ended. SetUp discards such leftovers.
timeline_log timeline;
std::vector<bytes> sent;  // the bytes of every socket Send, in order
// Not cleared by SetUp, so each socket gets a name of its own for the whole run (s1, s2, ...) and
// a log entry can't be mistaken for one of an earlier socket. Comparing it before and after also
// shows whether a socket was made.
int sockets_made = 0;

// Records the client's calls and completes nothing by itself: a connect, a read or a close stays
// pending until the test calls the matching client callback. The provider creates it with new and
// the client deletes it, except for the stray ones tests put on the stack.
class FakeSocket : public ISocket {
 public:
  FakeSocket(std::string name, USocket* user) : name(std::move(name)), user(user) {}
  // The entry "~s1" is how tests see that the client let go of a socket. The name can still be
  // read here, since members are destroyed after the destructor's body.
  ~FakeSocket() override { timeline.add("~" + name); }
  // True means that the attempt began; whether and when it succeeds is up to the test, which calls
  // SocketConnectComplete.
  bool Connect(const char* address) override {
    timeline.add(name + ".Connect " + address);
    return true;
  }
  void Shutdown() override { timeline.add(name + ".Shutdown"); }
  // The bytes are copied before the call returns, so the client may reuse its send buffer
  // afterwards. The entry is logged before the completion is reported, which puts the user's send
  // result behind the Send that caused it.
  bool Send(const uint8_t* data, uint32_t length) override {
    sent.emplace_back(data, data + length);
    timeline.add(name + ".Send " + std::to_string(length));
    // Calls back into the client while it is still inside its own Send, as a socket that finishes
    // at once would.
    if (completes_sends_at_once) user->SocketSendResult(this);
    return true;
  }
  // Keeps the latest read alone: a second Recv before the first is answered replaces buffer and
  // length. The entry shows length and mode, not the buffer; tests look at pending for that.
  void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) override {
    pending = buffer;
    pending_length = length;
    ++reads;
    timeline.add(name + ".Recv " + std::to_string(length) + (receive_partial ? " partial" : ""));
  }

  const std::string name;
  USocket* const user;
  // Stays set after a read was answered, so it does not tell whether a read is outstanding;
  // comparing reads with reads_answered does.
  uint8_t* pending = nullptr;
  uint32_t pending_length = 0;
  int reads = 0;
  // Equal to reads when the client waits for nothing. Tests use that equality to show that the
  // client stopped reading after a refusal.
  int reads_answered = 0;
  bool completes_sends_at_once = false;  // report each send's completion from inside Send
};

// The socket of the latest Connect that got as far as creating one, not owned here. Tests copy it
// right after Connect, as the next Connect overwrites it.
FakeSocket* last_socket = nullptr;

// Two of these, named "tcp" and "tls", stand in for the plain and the encrypted transport; the
// name in the log entry tells which one the client chose.
class FakeProvider : public ISocketProvider {
 public:
  explicit FakeProvider(std::string name) : name(std::move(name)) {}
  // Ownership of the new socket passes to the client. The user pointer goes into the socket
  // unchanged, so that a send completion from inside Send reaches the client that asked for the
  // socket.
  ISocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override {
    last_iomux = iomux;
    last_socket = new FakeSocket("s" + std::to_string(++sockets_made), user);
    timeline.add(name + ".CreateSocket" + (use_ipv6 ? " ipv6" : ""));
    return last_socket;
  }
  const std::string name;
  IIoMux* last_iomux = nullptr;
};

// Lets the client be built and hand an IIoMux on to the providers. Nothing needs to run in it,
// because the tests call the socket callbacks directly.
class NullIoMux : public IIoMux {
 public:
  void Run() override {}
  void AddFd(int, void*, uint32_t) override {}
  void RemoveFd(int) override {}
  void SetTimeout(uint32_t) override {}
  bool IsRunning() override { return false; }
  void Post(void*) override {}
  void Stop() override {}
  void Wake() override {}
  void SetTimer(uint32_t, void*) override {}
};

// Writes each callback into the timeline, so its place among socket calls and traces can be
// checked. The client argument is ignored, which makes one user enough for several clients.
class FakeUser : public UWebsocketClient {
 public:
  void WebsocketError(IWebsocketClient*, int error) override {
    timeline.add("WebsocketError " + std::to_string(error));
  }
  void WebsocketConnectComplete(IWebsocketClient*) override { timeline.add("WebsocketConnectComplete"); }
  void WebsocketCloseComplete(IWebsocketClient*) override { timeline.add("WebsocketCloseComplete"); }
  void WebsocketSendResult(IWebsocketClient*) override { timeline.add("WebsocketSendResult"); }
  // An empty message may come with a null pointer and is kept as an empty string. The pointer is
  // stored as well, so tests can check that the message lies in the very buffer they armed.
  void WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool text) override {
    message_data.push_back(data);
    messages.push_back(data ? std::string(data, data + length) : std::string());
    timeline.add(std::string("WebsocketRecvResult ") + (text ? "text " : "binary ") + std::to_string(length));
    if (on_recv_result) {
      std::function<void()> action;
      // Moving the action out before running it makes it run once, and lets it set a new
      // on_recv_result without destroying the function being executed.
      action.swap(on_recv_result);
      action();
    }
  }

  // One string per reported message, whatever its number of fragments. SetUp does not clear it, so
  // tests that loop over cases on one user clear it themselves.
  std::vector<std::string> messages;
  std::vector<uint8_t*> message_data;
  std::function<void()> on_recv_result;  // runs once inside the next WebsocketRecvResult
};

// RFC 6455 section 1.3: the sample nonce "the sample nonce" gives the key
// dGhlIHNhbXBsZSBub25jZQ== and the accept value s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
// The four values lay the nonce out least significant byte first.
const uint32_t SAMPLE_KEY_VALUES[4] = {0x20656874, 0x706d6173, 0x6e20656c, 0x65636e6f};
const char* const SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
// A response the client accepts if its key was SAMPLE_KEY; without push_sample_key() before the
// handshake the accept value does not match. It ends with the blank line, 129 bytes in all.
const char* const RESPONSE =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The whole upgrade request, byte for byte, so a change in the order or spelling of the header
// lines shows up. The host is put in as given: a port or the brackets of an IPv6 address must be
// part of the argument.
std::string request_for(const std::string& host, const std::string& target = "/") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + SAMPLE_KEY +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Queues the four random values the client draws for its key. This must happen before
// SocketConnectComplete, where the key is made; values queued earlier and not yet drawn would be
// used first.
void push_sample_key() { random_values.insert(random_values.end(), SAMPLE_KEY_VALUES, SAMPLE_KEY_VALUES + 4); }

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Takes the head by value, so it can be extended and returned without changing the caller's bytes.
bytes concat(bytes head, const bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A close frame as the client sends it while GetRandom gives 0 (mask bytes 0).
bytes close_frame(uint16_t status, const std::string& reason) {
  // The 7-bit length counts the 2 status bytes and the reason, so this holds for reasons of up to
  // 123 bytes. "Normal shutown" has 14: the second byte is 0x80 | 16 = 0x90, and the frame is 2 +
  // 4 + 16 = 22 bytes long.
  bytes frame = {0x88, static_cast<uint8_t>(0x80 | (2 + reason.size())), 0, 0, 0, 0, static_cast<uint8_t>(status >> 8),
                 static_cast<uint8_t>(status)};
  // With a mask of zeros the masked reason equals the plain text, so it is appended as it is.
  return concat(frame, text_bytes(reason));
}

// The log text of sending this frame, still without the socket's name, which on() puts before it.
std::string send_of(const bytes& frame) { return "Send " + std::to_string(frame.size()); }

// Looking from position 0 backwards, rfind can match at the start only, so this is a prefix test
// that doesn't search the whole entry. "WebsocketError" finds "WebsocketError 5"; an empty list
// gives false.
bool has_entry_starting(const events& list, const std::string& prefix) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// Offers one client with its fakes and the moves of the peer: deliver() answers one read, feed()
// answers as many as a byte stream takes, open() runs a whole handshake, close_by_server() ends a
// connection. The variants with a target do the same for a client the test made itself.
class websocket_client_test : public ::testing::Test {
 protected:
  // Also called by tests at the start of each loop round, where it drops what the previous round's
  // client logged while being destroyed. It leaves user, client, last_socket and sockets_made
  // alone.
  void SetUp() override {
    timeline.reset();
    sent.clear();
    random_values.clear();
    random_draws = 0;
  }

  std::string on(const FakeSocket* socket, const std::string& call) { return socket->name + "." + call; }

  // Hands the client bytes the way a socket does: into the buffer of the
  // outstanding read, at most its length.
  void deliver(WebsocketClient& target, FakeSocket* socket, const bytes& data) {
    // Catches a socket that was never read from and data longer than the read, before memcpy could
    // write past the buffer. It does not see that a read was already answered, since pending stays
    // set.
    if (!socket->pending || data.size() > socket->pending_length) {
      ADD_FAILURE() << "delivery of " << data.size() << " bytes does not fit the outstanding read";
      return;
    }
    // Must come before the callback, in which the client may issue its next read. With reads at 3
    // this sets 3; a read issued inside the callback makes reads 4, and the difference marks it as
    // outstanding.
    socket->reads_answered = socket->reads;
    // An empty vector may have a null data pointer, which memcpy must not get even for a length of
    // 0. The callback still runs then, as a read that brought nothing.
    if (!data.empty()) memcpy(socket->pending, data.data(), data.size());
    target.SocketRecvResult(socket, socket->pending, static_cast<uint32_t>(data.size()));
  }
  void deliver(FakeSocket* socket, const bytes& data) { deliver(client, socket, data); }

  // The peer's byte stream: each read the client issues gets the next bytes
  // it asked for, until the stream is used up.
  void feed(FakeSocket* socket, const bytes& stream) { feed(client, socket, stream); }
  // For the stream 81 03 'a' 'b' 'c' the first round answers the 2-byte header read, and the
  // client's reaction to it, a 3-byte payload read, is answered by the second.
  void feed(WebsocketClient& target, FakeSocket* socket, const bytes& stream) {
    size_t offset = 0;
    while (offset < stream.size()) {
      // A client that stopped reading leaves the rest of the stream undeliverable. The test fails
      // here instead of overwriting a buffer whose read was answered already.
      if (socket->reads == socket->reads_answered) {
        ADD_FAILURE() << "no read outstanding for byte " << offset << " of the stream";
        return;
      }
      // The last piece can be shorter than the read asked for, when the stream ends first.
      const size_t length = std::min<size_t>(socket->pending_length, stream.size() - offset);
      deliver(target, socket, bytes(stream.begin() + offset, stream.begin() + offset + length));
      offset += length;
    }
  }

  // Connect, connection completion and the accepted sample response; the
  // log, the sent bytes and the random draws start afresh afterwards.
  FakeSocket* open(WebsocketClient& target, const char* uri = "ws://h") {
    target.Connect(uri);
    FakeSocket* socket = last_socket;
    // Makes the client's key the one that RESPONSE answers, and has to be queued before the key is
    // drawn in the next call.
    push_sample_key();
    target.SocketConnectComplete(socket);
    deliver(target, socket, text_bytes(RESPONSE));
    // Clearing the log here hides the 2-byte header read the client issued at the end of the
    // handshake; it is outstanding when open() returns.
    timeline.take();
    sent.clear();
    random_draws = 0;
    // The upgrade request was sent, but its completion was not reported. The first
    // SocketSendResult a test calls after open() therefore counts for that request, not for a
    // message.
    return socket;
  }
  FakeSocket* open(const char* uri = "ws://h") { return open(client, uri); }

  // The server closes first; the client replies and tears down, and the
  // socket then reports its close.
  void close_by_server(FakeSocket* socket) {
    // Needs an outstanding header read, so a frame must not be half read at this point. 88 00 is a
    // close frame with no payload.
    feed(socket, {0x88, 0x00});
    // The client deletes the socket in this call; the caller's pointer must not be used
    // afterwards.
    client.SocketClose(socket);
    timeline.take();
    sent.clear();
  }

  // The socket reports its close; the result is the entry of its release.
  std::string report_close(WebsocketClient& target, FakeSocket* socket) {
    // The name is copied first, because the socket no longer exists after SocketClose.
    const std::string gone = "~" + socket->name;
    target.SocketClose(socket);
    return gone;
  }

  // The stub turns a failed assertion into a thrown test_assertion, and an exit of the process
  // into one with the text "exit 1". The text is returned for comparison; an action that simply
  // returns gives "no assertion".
  std::string expect_assertion(const std::function<void()>& action) {
    try {
      action();
    } catch (const test_assertion& assertion) {
      return assertion.text;
    }
    return "no assertion";
  }

  NullIoMux iomux;
  FakeProvider tcp{"tcp"};
  FakeProvider tls{"tls"};
  FakeUser user;
  // Declared after the mux, the user and the providers it points to, so it is destroyed before
  // them.
  WebsocketClient client{&iomux, &user, &tcp, &tls};
  // Filled with zeros, which lets a test see whether something was written into it that should not
  // have been.
  uint8_t buffer[8192] = {};
};

// One URI and what must come of it: the provider call, the address given to the socket and the
// values in the trace. An IPv6 address has brackets in connect_address but none in host and
// address.
struct connect_case {
  const char* uri;
  const char* create;  // the provider's CreateSocket, with " ipv6" for an IPv6 socket
  const char* connect_address;
  const char* host;
  const char* address;
  const char* port;
  const char* tls;
};

TEST_F(websocket_client_test, connect_picks_provider_address_port_and_host_header) {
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
    // Besides clearing the draws and sent bytes, this removes the "~" entry that the previous
    // round's client left when it was destroyed with its socket.
    SetUp();
    // A new client per URI is offline at the start; the fixture's client would refuse a second
    // Connect while the first is under way.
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
    // The client registers itself for the socket's callbacks. The cast makes both sides the same
    // base pointer.
    EXPECT_EQ(socket->user, static_cast<USocket*>(&fresh));
    // The chosen provider is read off the expected entry; only that one was handed the mux.
    EXPECT_EQ((std::string(c.create).rfind("tls", 0) == 0 ? tls : tcp).last_iomux, &iomux);

    push_sample_key();
    fresh.SocketConnectComplete(socket);
    const std::string request = request_for(c.host);
    // The read for the response is issued before the request is sent, so an answer can't arrive
    // without a buffer waiting for it.
    EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1024 partial"), on(socket, send_of(text_bytes(request)))}));
    // The key is made of 16 random bytes, drawn as four 32-bit values.
    EXPECT_EQ(random_draws, 4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), request);
  }
}

// The request line's target and the Host value as they are when the request is taken from the URI;
// with the setting off neither field is used.
struct request_case {
  const char* uri;
  const char* target;  // of the request line
  const char* host;    // the Host header's value
};

// With the request taken from the URI: its path and query, and the port
// unless it is the scheme's default. Off, the same URIs ask for "/" with the
// host alone.
TEST_F(websocket_client_test, request_from_uri_carries_path_query_and_port) {
  // The port is left out by the scheme's own default, not by number: 443 disappears with wss while
  // 80 stays with it. The fragment is dropped, a query without a path gets a "/" before it, and an
  // IPv6 host keeps its brackets here.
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
      // The expected host for the default request is cut out of the URI with the same parser the
      // client's library offers. A literal address lands in address, and begin is null there if
      // the URI has a name, which is then in host.
      uri_parts parts = {};
      uri_parse(&parts, c.uri);
      const uri_range& name = parts.address.begin ? parts.address : parts.host;
      std::string host(name.begin, name.end);
      // The default request shows an IPv6 address without brackets: "[::1]" has 5 characters, and
      // 3 from index 1 leave "::1".
      if (host[0] == '[') host = host.substr(1, host.size() - 2);
      EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()),
                from_uri ? request_for(c.host, c.target) : request_for(host));
    }
  }
}

// A blank or control character would break the request line; a target
// longer than its limit would not fit the request. Refused only when the
// request is taken from the URI.
TEST_F(websocket_client_test, request_from_uri_refuses_targets_that_do_not_fit_the_request_line) {
  // Host, port digits and target all at their largest at once, to show that the request still has
  // room. The slash counts for the target, hence one 'p' less than the limit.
  const std::string longest = "ws://" + std::string(WEBSOCKET_MAX_HOST_LENGTH, 'h') + ":65535/" +
                              std::string(WEBSOCKET_MAX_TARGET_LENGTH - 1, 'p');
  // The slash makes this target one character longer than the limit.
  const std::string too_long = "ws://h/" + std::string(WEBSOCKET_MAX_TARGET_LENGTH, 'p');
  const char* const uris[] = {"ws://h/a b", "ws://h/a\tb", "ws://h/a\r\nX: y", "ws://h/\x7f", too_long.c_str()};
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    client.SetRequestFromUri(true);
    client.Connect(uri);
    // The error is the single entry, so the URI was refused before any trace, socket or network
    // call.
    EXPECT_EQ(timeline.take(), (events{"WebsocketError 4"}));
    client.SetRequestFromUri(false);
    client.Connect(uri);
    EXPECT_TRUE(has_entry_starting(timeline.take(), "tcp.CreateSocket"));
    // Brings the client back to offline for the next URI: Close marks the connection as closing,
    // the connect completion then tears it down, and the socket's close releases it. Otherwise the
    // next Connect would give error 2.
    client.Close();
    client.SocketConnectComplete(last_socket);
    client.SocketClose(last_socket);
    timeline.take();
  }
  // The loop's close frames were recorded too; the request checked below has to be the first
  // entry.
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

// The error comes alone, without a trace or a socket. The Connect after the loop works, which
// shows that the failures left the client offline and not half connected.
TEST_F(websocket_client_test, unusable_uri_gives_error_4_and_stays_offline) {
  // One character beyond the longest host name allowed.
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

// Takes a host name of exactly the limit to the wire uncut. The port is missing from the Host line
// because the request is not taken from the URI here.
TEST_F(websocket_client_test, longest_host_name_goes_into_the_request) {
  const std::string host(WEBSOCKET_MAX_HOST_LENGTH, 'a');
  client.Connect(("ws://" + host + ":8080").c_str());
  push_sample_key();
  client.SocketConnectComplete(last_socket);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), request_for(host));
}

// Pins the order at the end of the handshake: the read for the first frame header is already
// outstanding when the user hears of the connection, so whatever the user does in that callback
// meets a client that is reading.
TEST_F(websocket_client_test, accepted_handshake_reads_the_first_header_before_telling_the_user) {
  const std::string responses[] = {
      RESPONSE,
      // Extra headers and their order do not matter; atoi skips blanks.
      "HTTP/1.1  101 OK\r\nServer: x\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nX-A: b\r\n"
      "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
      // Header names and the Upgrade and Connection values in any case
      // (RFC 6455 section 4.1), Connection as a token list.
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
      "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
  };
  for (const std::string& response : responses) {
    SCOPED_TRACE(response);
    SetUp();
    WebsocketClient fresh(&iomux, &user, &tcp, &tls);
    fresh.Connect("ws://h:81");
    FakeSocket* socket = last_socket;
    push_sample_key();
    fresh.SocketConnectComplete(socket);
    timeline.take();
    deliver(fresh, socket, text_bytes(response));
    EXPECT_EQ(timeline.take(), (events{"trace: Websocket client connected to h (127.0.0.1, port 81)",
                                       on(socket, "Recv 2"), "WebsocketConnectComplete"}));
  }
}

// A response the client must refuse. The mismatch lines are filled only for those that carry an
// accept value differing from the expected one; every other refusal goes straight to the failure
// trace.
struct rejected_case {
  const char* name;
  std::string response;
  events mismatch;  // trace lines before the failure trace
};

// The user hears error 1 before the close frame goes out, and the socket is shut down right after
// it without waiting for an answer. WebsocketCloseComplete follows when the socket reports its
// close.
TEST_F(websocket_client_test, rejected_handshake_closes_with_1002_and_tears_down) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // The accept value belonging to the sample key is the expected one in these lines, so the rounds
  // below depend on push_sample_key().
  const events wrong_accept = {"trace: Sec-WebSocket-Accept Key missmatch:",
                               "trace:     received:  AAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                               "trace:     expected:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo="};
  const rejected_case cases[] = {
      {"wrong accept value", head + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", wrong_accept},
      // The received value is shown only as far as its line holds it.
      {"accept value cut short", head + "Sec-WebSocket-Accept: s3pP\r\n\r\n",
       {"trace: Sec-WebSocket-Accept Key missmatch:", "trace:     received:  s3pP",
        "trace:     expected:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
      // The whole value counts, and is shown whole.
      {"accept value with more after it", head + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=x\r\n\r\n",
       {"trace: Sec-WebSocket-Accept Key missmatch:", "trace:     received:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=x",
        "trace:     expected:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
      // No received value to show: no mismatch lines.
      {"no accept header", head + "\r\n", {}},
      // The status line is the first line, whatever a later one holds.
      {"403 with a 101 in a later header",
       "HTTP/1.0 403 Forbidden\r\nX-Note: HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       {}},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", {}},
      {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", {}},
      {"Upgrade value other than websocket", "HTTP/1.1 101 OK\r\nUpgrade: WebSockets\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", {}},
      {"no blank after the colon", "HTTP/1.1 101 OK\r\nUpgrade:websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", {}},
      {"Connection keep-alive", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", {}},
      {"empty read", "", {}},
  };
  const bytes reply = close_frame(1002, "Handshake protocol missmatch");
  for (const rejected_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    WebsocketClient fresh(&iomux, &user, &tcp, &tls);
    fresh.Connect("ws://h");
    FakeSocket* socket = last_socket;
    push_sample_key();
    fresh.SocketConnectComplete(socket);
    timeline.take();
    sent.clear();
    // The row "empty read" delivers zero bytes, which ends the response at once and leaves the
    // failure trace without any text after its first line.
    deliver(fresh, socket, text_bytes(c.response));
    // Starts with the row's own lines and adds what is common to all refusals, in the order in
    // which it must happen.
    events expected = c.mismatch;
    expected.push_back("trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + c.response);
    expected.push_back("WebsocketError 1");
    expected.push_back(on(socket, send_of(reply)));
    expected.push_back("trace: WebsocketClient closing connection (Status 1002 : Handshake protocol missmatch)");
    expected.push_back(on(socket, "Shutdown"));
    EXPECT_EQ(timeline.take(), expected);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    const std::string gone = report_close(fresh, socket);
    EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
  }
}

// 1024 bytes fill the one read; the header search and the failure trace
// stay within them.
TEST_F(websocket_client_test, full_1024_byte_response_is_judged_within_its_bytes) {
  std::string response = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Pad: ";
  const std::string tail = "\r\nSec-WebSocket-Accept: s3pPLMBi";
  // The padding fills up to 1024 bytes exactly, with the accept value cut at the very end and no
  // line end or blank line behind it. A search running past the bytes received would find more
  // than "s3pPLMBi".
  response += std::string(WEBSOCKET_RECEIVE_BUFFER_SIZE - response.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(response.size(), WEBSOCKET_RECEIVE_BUFFER_SIZE);
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, text_bytes(response));
  const events actual = timeline.take();
  // The five entries are the three mismatch lines, the failure trace and the error; indexes 1, 3
  // and 4 are looked at below.
  ASSERT_GE(actual.size(), 5u);
  EXPECT_EQ(actual[1], "trace:     received:  s3pPLMBi");
  EXPECT_EQ(actual[3], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + response);
  EXPECT_EQ(actual[4], "WebsocketError 1");
}

// A response may come in any number of reads: each read asks for the rest
// of the receive buffer, and the header is judged once its blank line came,
// wherever the reads split it.
TEST_F(websocket_client_test, response_in_two_reads_is_judged_whole_at_every_split_point) {
  const std::string response = RESPONSE;
  // Starts at 1 and stops before the full size so that neither part is empty; an empty read would
  // end the response instead of continuing it.
  for (size_t split = 1; split < response.size(); ++split) {
    SCOPED_TRACE(split);
    SetUp();
    WebsocketClient fresh(&iomux, &user, &tcp, &tls);
    fresh.Connect("ws://h:81");
    FakeSocket* socket = last_socket;
    push_sample_key();
    fresh.SocketConnectComplete(socket);
    timeline.take();
    deliver(fresh, socket, text_bytes(response.substr(0, split)));
    // The next read is for what is left of the buffer: after 10 bytes it is 1014 of 1024. Nothing
    // else may happen yet, neither a trace nor a callback.
    EXPECT_EQ(timeline.take(),
              (events{on(socket, "Recv " + std::to_string(WEBSOCKET_RECEIVE_BUFFER_SIZE - split) + " partial")}));
    deliver(fresh, socket, text_bytes(response.substr(split)));
    EXPECT_EQ(timeline.take(), (events{"trace: Websocket client connected to h (127.0.0.1, port 81)",
                                       on(socket, "Recv 2"), "WebsocketConnectComplete"}));
  }
}

TEST_F(websocket_client_test, response_in_many_reads_waits_for_its_blank_line) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  const std::string response = RESPONSE;
  // The most extreme split: 129 reads of one byte. Each one but the last makes the client ask
  // again.
  for (const char c : response) deliver(socket, bytes{static_cast<uint8_t>(c)});
  const events actual = timeline.take();
  // All bytes but the last give one read each, 128 entries; the last gives the connected trace,
  // the first header read and the callback, so 131 in all.
  ASSERT_EQ(actual.size(), response.size() - 1 + 3);
  // Index 127 is the read issued after byte 128, for 1024 - 128 = 896 bytes.
  EXPECT_EQ(actual[response.size() - 2], on(socket, "Recv " + std::to_string(WEBSOCKET_RECEIVE_BUFFER_SIZE -
                                                                               response.size() + 1) + " partial"));
  EXPECT_EQ(actual.back(), "WebsocketConnectComplete");
}

// A read that brings nothing ends the response as it stands: without its
// blank line it is refused, whatever it holds. So is a status line other
// than 101 as soon as it is complete.
TEST_F(websocket_client_test, incomplete_response_is_refused_when_nothing_more_comes) {
  // Everything the client needs to accept, except the blank line that ends the header.
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, text_bytes(head));
  EXPECT_EQ(timeline.take(),
            (events{on(socket, "Recv " + std::to_string(WEBSOCKET_RECEIVE_BUFFER_SIZE - head.size()) + " partial")}));
  // Zero bytes mean that nothing more will come, so the response is judged as it stands and the
  // missing blank line refuses it.
  deliver(socket, {});
  const events actual = timeline.take();
  ASSERT_GE(actual.size(), 2u);
  EXPECT_EQ(actual[0], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + head);
  EXPECT_EQ(actual[1], "WebsocketError 1");

  // Releases the refused connection's socket; the same client then starts a second one.
  client.SocketClose(socket);
  client.Connect("ws://h");
  socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  // The status line is complete and the next header is cut in the middle. The client refuses right
  // away instead of asking for more.
  deliver(socket, text_bytes("HTTP/1.1 404 Not Found\r\nContent-"));
  const events refused = timeline.take();
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[0], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\nHTTP/1.1 404 Not Found\r\nContent-");
  EXPECT_EQ(refused[1], "WebsocketError 1");
}

// Bytes after the blank line are the start of the frame stream, handled as
// if the socket had delivered them, after WebsocketConnectComplete. Each
// read takes what it can from them; the socket is asked only for the rest.
TEST_F(websocket_client_test, bytes_after_the_response_are_the_first_frames) {
  // Armed before the connection exists, because the carried text message is handled within the
  // delivery of the response and needs a buffer then.
  client.Recv(buffer, sizeof buffer);
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  // A text message, a ping, and the first byte of a binary frame's header.
  deliver(socket, concat(text_bytes(RESPONSE), {0x81, 0x03, 'a', 'b', 'c', 0x89, 0x00, 0x82}));
  // An empty pong with mask 0, as no random value is queued when the carried ping is answered.
  const bytes pong = {0x8a, 0x80, 0, 0, 0, 0};
  // No socket read shows up for the frames that came whole. The single byte 0x82 is half a header,
  // so the socket is asked for 1 byte and not for 2.
  EXPECT_EQ(timeline.take(), (events{"trace: Websocket client connected to h (127.0.0.1, port 80)",
                                     "WebsocketConnectComplete", "WebsocketRecvResult text 3", on(socket, send_of(pong)),
                                     on(socket, "Recv 1")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
  // The payload was moved from the receive buffer into the user's buffer; the user does not get a
  // pointer into the client's own memory.
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{buffer}));
  // The rest comes from the socket as usual.
  client.Recv(buffer, sizeof buffer);
  // 0x02 completes the header begun by the carried 0x82: a binary frame of 2 bytes.
  feed(socket, {0x02, 'h', 'i'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), "WebsocketRecvResult binary 2", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages.back(), "hi");
}

// Many small frames with the response are handled one after the other,
// not by one call inside the other.
TEST_F(websocket_client_test, many_frames_after_the_response_are_all_handled) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  const std::string response = RESPONSE;
  // The response takes 129 of the 1024 bytes, which leaves 895 and so room for 447 frames of 2
  // bytes.
  const size_t frames = (WEBSOCKET_RECEIVE_BUFFER_SIZE - response.size()) / 2;
  bytes stream = text_bytes(response);
  // 81 00 is an empty text message. It needs no buffer, so nothing stops the client between the
  // frames.
  for (size_t i = 0; i < frames; ++i) stream = concat(stream, {0x81, 0x00});
  deliver(socket, stream);
  EXPECT_EQ(user.messages.size(), frames);
  // The socket is asked for a header once the carried bytes are used up.
  EXPECT_EQ(timeline.take().back(), on(socket, "Recv 2"));
}

// A waiting payload among the carried bytes is read when a buffer is armed;
// a close frame's payload among them is read into the receive buffer that
// holds them.
TEST_F(websocket_client_test, carried_payload_waits_for_a_buffer_and_a_carried_close_ends_the_connection) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  // Behind the response come a binary message "hi" and a close frame with status 0x03e9 = 1001 and
  // the reason "bye". With no buffer armed the client stops before "hi", and the close frame must
  // wait behind it.
  deliver(socket, concat(text_bytes(RESPONSE), {0x82, 0x02, 'h', 'i', 0x88, 0x05, 0x03, 0xe9, 'b', 'y', 'e'}));
  EXPECT_EQ(timeline.take(),
            (events{"trace: Websocket client connected to h (127.0.0.1, port 80)", "WebsocketConnectComplete"}));
  client.Recv(buffer, sizeof buffer);
  // A single Recv sets everything going: message, close frame, reply and shutdown. No socket read
  // appears, since all of it was carried.
  EXPECT_EQ(timeline.take(), (events{"WebsocketRecvResult binary 2",
                                     "trace: WebsocketClient received close-frame (Status 1001 : bye)",
                                     on(socket, send_of(close_frame(1000, "Received close message"))),
                                     "trace: WebsocketClient closing connection (Status 1000 : Received close message)",
                                     on(socket, "Shutdown")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"hi"}));
}

// Tries all four stages: connecting, waiting for the response, connected and closing. Each refusal
// leaves the running connection untouched, as the handshake goes on with the first socket in
// between.
TEST_F(websocket_client_test, connect_when_not_offline_gives_error_2_and_changes_nothing) {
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

// There is no connection to close, so the user gets an error and no close frame is made.
TEST_F(websocket_client_test, close_when_offline_gives_error_3) {
  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket not connected!", "WebsocketError 3"}));
  EXPECT_TRUE(sent.empty());
}

// The client sends its close frame and keeps reading; the socket is shut down when the server's
// close frame has come.
TEST_F(websocket_client_test, user_close_sends_one_close_frame_and_waits_for_the_server) {
  FakeSocket* socket = open();
  client.Close();
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22")}));
  ASSERT_EQ(sent.size(), 1u);
  // A mask of 0 is expected, because no random value is left in the queue; the one draw counted
  // below is that mask.
  EXPECT_EQ(sent[0], close_frame(1000, "Normal shutown"));
  EXPECT_EQ(random_draws, 1);

  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket already is in closing state"}));

  // The server's close frame gets no second close frame.
  feed(socket, {0x88, 0x02, 0x03, 0xe8});
  // The server's status appears in the first trace, while the second names the close the client
  // itself sent before.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"),
                                     "trace: WebsocketClient received close-frame (Status 1000 : <no details>)",
                                     "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  EXPECT_EQ(sent.size(), 1u);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

// The reads exclude the first header read, which open() issued and cleared from the log.
struct server_close_case {
  const char* name;
  bytes stream;  // what the client reads of the close frame
  events reads;  // the reads it issues after the first header read
  std::string traced;
};

TEST_F(websocket_client_test, server_close_is_traced_answered_and_torn_down) {
  // 0x7e announces a 16-bit length, 0x07d0 = 2000, and 0x03e9 is status 1001. The stream stops
  // after 4 header bytes and 1024 payload bytes, of which 1022 are the reason, because the client
  // reads no further.
  bytes long_close = {0x88, 0x7e, 0x07, 0xd0, 0x03, 0xe9};
  long_close.resize(4 + WEBSOCKET_RECEIVE_BUFFER_SIZE, 'r');
  const server_close_case cases[] = {
      {"empty payload", {0x88, 0x00}, {}, "Status 0 : <no details>"},
      // One byte holds no complete status.
      {"1-byte payload", {0x88, 0x01, 0x03}, {"Recv 1"}, "Status 0 : <no details>"},
      {"status only", {0x88, 0x02, 0x03, 0xe8}, {"Recv 2"}, "Status 1000 : <no details>"},
      {"status and reason", {0x88, 0x05, 0x03, 0xe8, 'b', 'y', 'e'}, {"Recv 5"}, "Status 1000 : bye"},
      // 2000 bytes: only what fits the receive buffer is read, then the connection ends.
      {"payload beyond the receive buffer", long_close, {"Recv 2", "Recv 1024"},
       "Status 1001 : " + std::string(WEBSOCKET_RECEIVE_BUFFER_SIZE - 2, 'r')},
  };
  // The reply's status is 1000 whatever status the server gave, as the strict setting is off.
  const bytes reply = close_frame(1000, "Received close message");
  for (const server_close_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same client opens again for every row, which works because the row before ended with
    // teardown and release.
    FakeSocket* socket = open();
    feed(socket, c.stream);
    events expected;
    for (const std::string& read : c.reads) expected.push_back(on(socket, read));
    expected.push_back("trace: WebsocketClient received close-frame (" + c.traced + ")");
    expected.push_back(on(socket, send_of(reply)));
    expected.push_back("trace: WebsocketClient closing connection (Status 1000 : Received close message)");
    expected.push_back(on(socket, "Shutdown"));
    EXPECT_EQ(timeline.take(), expected);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    const std::string gone = report_close(client, socket);
    EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
  }
}

// Separates the client's own sends from the user's: the first completion after open() is the
// upgrade request's and stays silent, the second is reported.
TEST_F(websocket_client_test, handshake_completion_does_not_reach_the_user) {
  FakeSocket* socket = open();
  client.SocketSendResult(socket);
  EXPECT_TRUE(timeline.take().empty());

  random_values.push_back(0x3d21fa37);
  client.Send(reinterpret_cast<const uint8_t*>("Hello"), 5, true);
  // 11 bytes: 2 of header, 4 of mask and 5 of text.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 11")}));
  // RFC 6455 section 5.7: "Hello" masked with 37 fa 21 3d.
  ASSERT_EQ(sent.size(), 1u);
  // The queued value is written least significant byte first. 'e' 0x65 ^ 0xfa gives 0x9f, and 'o',
  // the fifth byte, meets the first key byte again: 0x6f ^ 0x37 = 0x58.
  EXPECT_EQ(sent[0], (bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  client.SocketSendResult(socket);
  EXPECT_EQ(timeline.take(), (events{"WebsocketSendResult"}));
}

// A message length with the frames it must be cut into. The sizes count header and mask too, so
// one payload byte makes a frame of 7.
struct fragment_case {
  uint32_t length;
  bool text;
  std::vector<size_t> sizes;  // bytes of each frame
  std::vector<bytes> heads;   // the first two bytes of each frame
};

// Takes the payload out of a client frame using the key inside it. Only the 7-bit and 16-bit
// length forms are handled; frames here hold at most 256 bytes, so the 64-bit form does not come
// up.
bytes unmask_payload(const bytes& frame) {
  // A length code of 126 is followed by 2 more length bytes, so the key starts at index 4 then and
  // at index 2 otherwise.
  const size_t header = 2 + ((frame[1] & 0x7f) == 126 ? 2 : 0);
  const uint8_t* key = frame.data() + header;
  bytes payload;
  for (size_t i = header + 4; i < frame.size(); ++i) payload.push_back(frame[i] ^ key[(i - header - 4) % 4]);
  return payload;
}

// Checks the cut at its edges: 256 bytes still fit one frame, 257 need a second with a single
// byte, and an empty message is still one frame. The user gets one result per message, after the
// completion of its last frame.
TEST_F(websocket_client_test, messages_are_cut_into_256_byte_frames_with_one_send_result) {
  const fragment_case cases[] = {
      {0, false, {6}, {{0x82, 0x80}}},
      {5, false, {11}, {{0x82, 0x85}}},
      {256, false, {264}, {{0x82, 0xfe}}},
      {257, false, {264, 7}, {{0x02, 0xfe}, {0x80, 0x81}}},
      {300, false, {264, 50}, {{0x02, 0xfe}, {0x80, 0xac}}},
      {300, true, {264, 50}, {{0x01, 0xfe}, {0x80, 0xac}}},
      {512, false, {264, 264}, {{0x02, 0xfe}, {0x80, 0xfe}}},
      {513, false, {264, 264, 7}, {{0x02, 0xfe}, {0x00, 0xfe}, {0x80, 0x81}}},
  };
  FakeSocket* socket = open();
  client.SocketSendResult(socket);  // the upgrade request
  for (const fragment_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.text ? " text" : " binary"));
    sent.clear();
    random_draws = 0;
    // A nonzero key with four different bytes for each frame: 41 31 21 11, then 42 32 22 12. Bytes
    // masked in the wrong order would not come out right.
    for (uint32_t i = 0; i < c.sizes.size(); ++i) random_values.push_back(0x01010101u * (i + 1) + 0x10203040u);
    bytes message(c.length);
    // Mixes in the block number, so byte 256 is 1 and byte 0 is 0. Plain i would repeat every 256
    // bytes and hide a frame made from the wrong part of the message.
    for (uint32_t i = 0; i < c.length; ++i) message[i] = static_cast<uint8_t>(i ^ (i >> 8));
    client.Send(message.data(), c.length, c.text);

    // Each frame has a mask of its own, the empty one included.
    EXPECT_EQ(random_draws, static_cast<int>(c.sizes.size()));
    ASSERT_EQ(sent.size(), c.sizes.size());
    bytes reassembled;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].size(), c.sizes[i]) << "frame " << i;
      EXPECT_EQ(bytes(sent[i].begin(), sent[i].begin() + 2), c.heads[i]) << "frame " << i;
      reassembled = concat(reassembled, unmask_payload(sent[i]));
    }
    EXPECT_EQ(reassembled, message);

    timeline.take();
    // Runs through all completions but the last. For 513 bytes that is two silent ones, and the
    // third below brings the result.
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      client.SocketSendResult(socket);
      EXPECT_TRUE(timeline.take().empty()) << "completion " << i;
    }
    client.SocketSendResult(socket);
    EXPECT_EQ(timeline.take(), (events{"WebsocketSendResult"}));
  }
}

// The socket reports the 264-byte frame complete before Send has cut the second one. The result
// must still wait for the 50-byte frame, so the count of frames can't be taken as final halfway.
TEST_F(websocket_client_test, completion_reported_from_inside_send_is_counted) {
  FakeSocket* socket = open();
  client.SocketSendResult(socket);  // the upgrade request
  socket->completes_sends_at_once = true;
  const bytes message(300, 'm');
  client.Send(message.data(), 300, false);
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 264"), on(socket, "Send 50"), "WebsocketSendResult"}));
}

TEST_F(websocket_client_test, close_reply_completion_after_server_close_counts_as_a_message) {
  FakeSocket* first = open();
  feed(first, {0x88, 0x00});
  // The close reply's completion finds both counts at 0.
  client.SocketSendResult(first);
  EXPECT_EQ(timeline.take().back(), "WebsocketSendResult");
  client.SocketClose(first);
  timeline.take();

  // The next connection keeps the counts' difference: one result per message.
  FakeSocket* second = open();
  client.SocketSendResult(second);
  EXPECT_TRUE(timeline.take().empty());
  client.Send(reinterpret_cast<const uint8_t*>("x"), 1, true);
  client.SocketSendResult(second);
  EXPECT_EQ(timeline.take(), (events{on(second, "Send 7"), "WebsocketSendResult"}));
}

// Checks offline, connecting and waiting for the response. Until the response is accepted there is
// no frame stream, so sending is a misuse and not an error reported by callback.
TEST_F(websocket_client_test, send_before_connected_is_an_assertion) {
  const std::string offline = "WebsocketClient::Send() called while client is offline";
  const uint8_t data[1] = {'x'};
  EXPECT_EQ(expect_assertion([&] { client.Send(data, 1, true); }), offline);
  client.Connect("ws://h");
  EXPECT_EQ(expect_assertion([&] { client.Send(data, 1, true); }), offline);
  push_sample_key();
  client.SocketConnectComplete(last_socket);
  EXPECT_EQ(expect_assertion([&] { client.Send(data, 1, true); }), offline);
}

TEST_F(websocket_client_test, send_after_the_close_frame_is_dropped) {
  FakeSocket* socket = open();
  // Armed so that the data frame fed below can be read and delivered; without it the client would
  // stop at the payload.
  client.Recv(buffer, sizeof buffer);
  client.Close();
  client.Send(reinterpret_cast<const uint8_t*>("x"), 1, true);
  // 22 bytes is the close frame alone: the send after it left no entry, neither a frame nor an
  // error.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22")}));

  // A data frame received while closing moves the state on; still nothing
  // more is sent.
  feed(socket, {0x81, 0x01, 'a'});
  timeline.take();
  client.Send(reinterpret_cast<const uint8_t*>("x"), 1, true);
  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket already is in closing state"}));
  // A completion after the close frame belongs to one of the client's own sends and does not reach
  // the user.
  client.SocketSendResult(socket);
  EXPECT_TRUE(timeline.take().empty());
}

// The basic cycle: header read, payload read into the user's buffer, report, next header read. The
// buffer serves one message and must be armed again for the next.
TEST_F(websocket_client_test, whole_text_message_is_read_reported_then_next_header) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x81, 0x03, 'a', 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 3"), "WebsocketRecvResult text 3", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(user.message_data[0], buffer);
  // Disarmed: arming again is no misuse.
  client.Recv(buffer, sizeof buffer);
}

TEST_F(websocket_client_test, fragmented_message_is_reported_once) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  // 0x01 is a text frame without FIN, so the message goes on; its 2 bytes are not reported yet.
  feed(socket, {0x01, 0x02, 'a', 'b'});
  feed(socket, {0x80, 0x01});
  // The continuation's payload goes right behind the 2 bytes already there, which makes the
  // message one piece in the user's buffer.
  EXPECT_EQ(socket->pending, buffer + 2);
  feed(socket, {'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Recv 2"), on(socket, "Recv 1"),
                                     "WebsocketRecvResult text 3", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
}

TEST_F(websocket_client_test, extended_lengths_are_read_before_the_payload) {
  bytes payload(256);
  // Counts down from 255, so a payload that was shifted by a few bytes would differ.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(255 - i);
  const struct {
    const char* name;
    bytes header;
    const char* extension_read;
  } cases[] = {
      {"16-bit form", {0x82, 0x7e, 0x01, 0x00}, "Recv 2"},
      {"64-bit form", {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, "Recv 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    client.Recv(buffer, sizeof buffer);
    user.messages.clear();
    feed(socket, concat(c.header, payload));
    // The 2-byte header sets off a read of 2 or 8 length bytes, and only then is the size known:
    // 01 00 is 256 in either form.
    EXPECT_EQ(timeline.take(), (events{on(socket, c.extension_read), on(socket, "Recv 256"),
                                       "WebsocketRecvResult binary 256", on(socket, "Recv 2")}));
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(text_bytes(user.messages[0]), payload);
    // Ends this row's connection so that the next open() finds the client offline.
    close_by_server(socket);
  }
}

// Both rows are refused from the header alone, before any payload is read. The first exceeds the
// armed buffer, 5 against 4; the second announces 0x100000000, one more than 32 bits can hold.
TEST_F(websocket_client_test, message_that_does_not_fit_gives_error_5_and_closes_with_1009) {
  const struct {
    const char* name;
    bytes stream;
    uint32_t armed;
    events reads;
    const char* traced;
  } cases[] = {
      {"one byte longer than the buffer", {0x81, 0x05}, 4, {},
       "trace: WebsocektClient::StartReadData(): Receivebuffer too small (size = 4, should be 5)"},
      {"length beyond 32 bits", {0x82, 0x7f, 0, 0, 0, 0x01, 0, 0, 0, 0}, 8192, {"Recv 8"},
       "trace: WebsocektClient::StartReadData(): Frame payload length to high (max: 0xFFFFFFFF, length: 0x100000000)"},
  };
  const bytes reply = close_frame(1009, "Recived message is too long");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    client.Recv(buffer, c.armed);
    feed(socket, c.stream);
    events expected;
    for (const std::string& read : c.reads) expected.push_back(on(socket, read));
    expected.push_back(c.traced);
    expected.push_back("WebsocketError 5");
    expected.push_back(on(socket, send_of(reply)));
    // No shutdown is among the entries: after the close frame the client waits for the socket to
    // report its close.
    EXPECT_EQ(timeline.take(), expected);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    // Disarmed, and nothing more is read.
    client.Recv(buffer, sizeof buffer);
    // Arming did not assert, so the old buffer had been given up, and no new read was issued for
    // it.
    EXPECT_EQ(socket->reads, socket->reads_answered);
    client.SocketClose(socket);
    timeline.take();
  }
}

TEST_F(websocket_client_test, empty_text_frame_is_reported_without_a_buffer) {
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x00});
  EXPECT_EQ(timeline.take(), (events{"WebsocketRecvResult text 0", on(socket, "Recv 2")}));
  // Nothing was read, so there is no data to point to and the user gets null with length 0. The
  // client can go on without waiting for a Recv.
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{nullptr}));
}

TEST_F(websocket_client_test, ping_is_answered_with_an_empty_pong) {
  FakeSocket* socket = open();
  random_values.push_back(0xddccbbaa);
  feed(socket, {0x89, 0x00});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 6"), on(socket, "Recv 2")}));
  ASSERT_EQ(sent.size(), 1u);
  // 0x8a is FIN with the pong opcode, 0x80 the mask bit with length 0. The mask is drawn and sent
  // even though there is nothing to mask.
  EXPECT_EQ(sent[0], (bytes{0x8a, 0x80, 0xaa, 0xbb, 0xcc, 0xdd}));
  EXPECT_EQ(random_draws, 1);
  client.SocketSendResult(socket);  // the upgrade request
  client.SocketSendResult(socket);  // the pong
  EXPECT_TRUE(timeline.take().empty());

  // A pong after the answered ping is expected; the next one is not.
  feed(socket, {0x8a, 0x00});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2")}));
  feed(socket, {0x8a, 0x00});
  EXPECT_EQ(timeline.take(),
            (events{"trace: WARNING: WebsocketClient::ScanWebsocketFrame(): Received PONG without PING sent",
                    on(socket, "Recv 2")}));
}

// The ping borrows the user's buffer but doesn't use it up: the pong goes out empty, 6 bytes, and
// the next text message is still written from the buffer's start without a new Recv.
TEST_F(websocket_client_test, ping_payload_is_read_into_the_armed_buffer_and_not_reported) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x89, 0x03, 'x', 'y', 'z'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 3"), on(socket, "Send 6"), on(socket, "Recv 2")}));
  feed(socket, {0x81, 0x01, 'a'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 1", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"a"}));
}

// One rule broken per stream; each is answered with a close frame, without
// an error callback, and nothing more is read.
TEST_F(websocket_client_test, protocol_violations_close_with_1002) {
  const struct {
    const char* name;
    bytes stream;
    const char* traced;
    const char* reason;
  } cases[] = {
      {"masked frame from the server", {0x81, 0x83},
       "WebsocketClient::SocketRecvResult(): Client received masked frame", "Received masked frame from server"},
      {"continuation outside a fragmented message", {0x80, 0x01},
       "WebsocketClient::ScanWebsocketFrame(): Received unexpected continous frame", "Frame / protocol error"},
      {"text frame inside a fragmented message", {0x01, 0x01, 'a', 0x81, 0x01},
       "WebsocketClient::SocketRecvResult(): Didn't receive expected continous frame", "Frame / protocol error"},
      {"reserved opcode between two fragments", {0x02, 0x01, 'a', 0x83, 0x00},
       "WebsocketClient::SocketRecvResult(): Didn't receive expected continous frame", "Frame / protocol error"},
      {"16-bit extended length 0", {0x81, 0x7e, 0x00, 0x00},
       "WebsocketClient::ScanHeaderExt(): Websocket-Frame error, datalength = 0", "Rceived ext datalength 0"},
      {"64-bit extended length 0", {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0},
       "WebsocketClient::ScanHeaderExt(): Websocket-Frame error, datalength = 0", "Rceived ext datalength 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    client.Recv(buffer, sizeof buffer);
    feed(socket, c.stream);
    const bytes reply = close_frame(1002, c.reason);
    events actual = timeline.take();
    // Rows differ in how many reads come before the violation, so only the last two entries are
    // compared: the trace and the close frame.
    ASSERT_GE(actual.size(), 2u);
    EXPECT_EQ(actual[actual.size() - 2], std::string("trace: ") + c.traced);
    EXPECT_EQ(actual.back(), on(socket, send_of(reply)));
    EXPECT_FALSE(has_entry_starting(actual, "WebsocketError"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    // Equal counts mean that no read is outstanding after the close frame; whatever else the
    // server sends is not looked at.
    EXPECT_EQ(socket->reads, socket->reads_answered);
    client.SocketClose(socket);
    timeline.take();
  }
}

TEST_F(websocket_client_test, bytes_in_a_state_that_reads_nothing_end_the_process) {
  // After the teardown.
  FakeSocket* socket = open();
  feed(socket, {0x88, 0x00});
  timeline.take();
  // Called directly, since feed() would refuse for lack of an outstanding read. The stub turns the
  // exit into an exception, which lets the test go on.
  EXPECT_EQ(expect_assertion([&] { client.SocketRecvResult(socket, socket->pending, 2); }), "exit 1");
  EXPECT_EQ(timeline.take(), (events{"trace: Websocketclient::SocketRecvResult(): unhandled state (0)"}));
  client.SocketClose(socket);
  timeline.take();

  // While a payload waits for a buffer no read is outstanding.
  socket = open();
  feed(socket, {0x81, 0x03});
  EXPECT_EQ(expect_assertion([&] { client.SocketRecvResult(socket, socket->pending, 3); }), "exit 1");
  // The state in the trace differs from the one after a teardown: here the connection is alive and
  // a 3-byte payload waits for its buffer.
  EXPECT_EQ(timeline.take(), (events{"trace: Websocketclient::SocketRecvResult(): unhandled state (8)"}));
}

TEST_F(websocket_client_test, payload_waits_until_a_buffer_is_armed) {
  FakeSocket* socket = open();
  // The header announces 3 bytes, but there is nowhere to put them, so the client issues no read
  // until Recv is called.
  feed(socket, {0x81, 0x03});
  EXPECT_TRUE(timeline.take().empty());
  client.Recv(buffer, sizeof buffer);
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 3")}));
  // The socket writes straight into the user's buffer, without a copy through the client's own.
  EXPECT_EQ(socket->pending, buffer);
  feed(socket, {'a', 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{"WebsocketRecvResult text 3", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
}

TEST_F(websocket_client_test, waiting_payload_is_size_checked_when_the_buffer_comes) {
  FakeSocket* socket = open();
  // An empty first fragment, then a continuation of 3 bytes with no buffer armed.
  feed(socket, {0x01, 0x00, 0x80, 0x03});
  timeline.take();
  // The size check that could not be made at the header happens now, and the call that arms the
  // buffer itself leads to error 5 and the close frame.
  client.Recv(buffer, 2);
  EXPECT_EQ(timeline.take(),
            (events{"trace: WebsocektClient::StartReadData(): Receivebuffer too small (size = 2, should be 3)",
                    "WebsocketError 5", on(socket, send_of(close_frame(1009, "Recived message is too long")))}));
}

TEST_F(websocket_client_test, recv_inside_recv_result_arms_the_next_message_only) {
  FakeSocket* socket = open();
  uint8_t second[16];
  client.Recv(buffer, sizeof buffer);
  // Arming inside the callback does not assert, so the client must have given up the finished
  // message's buffer before calling the user. It must not clear the new one when the callback
  // returns either.
  user.on_recv_result = [&] {
    client.Recv(second, sizeof second);
    timeline.add("armed inside the callback");
  };
  feed(socket, {0x81, 0x01, 'a'});
  // The next header read comes after the callback, so the buffer armed there is known before any
  // new frame is seen.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 1", "armed inside the callback",
                                     on(socket, "Recv 2")}));
  feed(socket, {0x82, 0x02, 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), "WebsocketRecvResult binary 2", on(socket, "Recv 2")}));
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{buffer, second}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"a", "bc"}));
}

TEST_F(websocket_client_test, reserved_opcodes_have_no_effect) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  // All data and control opcodes without a meaning, sent as whole empty frames: 3 makes 0x83, 11
  // makes 0x8b. Each one is skipped, and the client reads on with the next header.
  for (uint8_t opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE(static_cast<int>(opcode));
    feed(socket, {static_cast<uint8_t>(0x80 | opcode), 0x00});
    EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2")}));
  }
  // With a payload: read into the armed buffer, not reported.
  feed(socket, {0x83, 0x02, 'z', 'z'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Recv 2")}));
  // The message is "x" and not "zzx", so the skipped payload did not move the place where the next
  // message begins.
  feed(socket, {0x81, 0x01, 'x'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 1", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(sent.empty());
}

// The frame being received keeps its header while the user sends.
TEST_F(websocket_client_test, send_while_a_frame_is_read_leaves_its_header_alone) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  bytes payload(256, 'p');
  // A binary frame with a 16-bit length: the client has read half of what describes it when the
  // user starts to send.
  feed(socket, {0x82, 0x7e});
  const bytes outgoing(300, 'o');
  client.Send(outgoing.data(), 300, false);
  feed(socket, {0x01, 0x00});
  client.Send(outgoing.data(), 5, true);
  feed(socket, payload);
  // The 256-byte read and the type binary come from the incoming frame, although a text message
  // was sent in between. Overwriting the received header would change one or the other.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Send 264"), on(socket, "Send 50"),
                                     on(socket, "Recv 256"), on(socket, "Send 11"), "WebsocketRecvResult binary 256",
                                     on(socket, "Recv 2")}));
  ASSERT_EQ(user.messages.size(), 1u);
  EXPECT_EQ(text_bytes(user.messages[0]), payload);
}

// Close while a read is outstanding: the read completes as what it was.
TEST_F(websocket_client_test, close_during_extended_length_read_still_reads_the_frame) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x82, 0x7e});
  client.Close();
  // These two bytes are the length 0x0080 = 128, not a new frame header. The client has to
  // remember that although it is closing now.
  feed(socket, {0x00, 0x80});
  feed(socket, bytes(128, 'q'));
  feed(socket, {0x88, 0x00});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Send 22"), on(socket, "Recv 128"),
                                     "WebsocketRecvResult binary 128", on(socket, "Recv 2"),
                                     "trace: WebsocketClient received close-frame (Status 0 : <no details>)",
                                     "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
}

// The closing state must not forget that a message is open. The final fragment is still taken as
// its continuation and "ab" is delivered after the close frame was sent.
TEST_F(websocket_client_test, close_inside_a_fragmented_message_still_accepts_its_continuation) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x01, 0x01, 'a'});
  client.Close();
  feed(socket, {0x80, 0x01, 'b'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), on(socket, "Recv 2"), on(socket, "Send 22"),
                                     on(socket, "Recv 1"), "WebsocketRecvResult text 2", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"ab"}));
}

// Closing does not cancel a waiting payload: the Recv after it starts the 3-byte read, and the
// message is delivered as usual.
TEST_F(websocket_client_test, close_while_a_payload_waits_still_reads_it) {
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x03});
  client.Close();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {'a', 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22"), on(socket, "Recv 3"), "WebsocketRecvResult text 3",
                                     on(socket, "Recv 2")}));
}

TEST_F(websocket_client_test, close_while_connecting_tears_down_at_the_connect_completion) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  timeline.take();
  client.Close();
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22")}));
  client.SocketConnectComplete(socket);
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  // The single draw is the close frame's mask. A handshake would have drawn four more for its key,
  // so none was begun on the connection that was given up.
  EXPECT_EQ(random_draws, 1);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

TEST_F(websocket_client_test, handshake_response_after_close_is_not_examined) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  client.Close();
  timeline.take();
  deliver(socket, text_bytes(RESPONSE));
  // Even a response that would be accepted leads to the teardown now; the user gets no
  // WebsocketConnectComplete after Close.
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

TEST_F(websocket_client_test, connect_before_the_old_socket_closed_keeps_the_sockets_apart) {
  FakeSocket* first = open();
  // The first connection is torn down, which makes the client offline, but its socket has not
  // reported its close and stays alive.
  feed(first, {0x88, 0x00});
  timeline.take();

  client.Connect("wss://[::1]:9");
  FakeSocket* second = last_socket;
  EXPECT_TRUE(has_entry_starting(timeline.take(), "tls.CreateSocket ipv6"));
  const std::string gone = report_close(client, first);
  // The old socket's end is reported while the new one is still connecting; the client must tell
  // the two apart by the pointer it is given.
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));

  // The new connection goes on as if nothing happened.
  push_sample_key();
  client.SocketConnectComplete(second);
  // The last entry is looked at, because the first connection's close reply was recorded before
  // it.
  EXPECT_EQ(std::string(sent.back().begin(), sent.back().end()), request_for("::1"));
  deliver(second, text_bytes(RESPONSE));
  EXPECT_EQ(timeline.take().back(), "WebsocketConnectComplete");
  close_by_server(second);
  EXPECT_EQ(timeline.take(), events{});
}

// Every torn-down socket stays held until it reports its close, however
// many teardowns come first, and each close is reported to the user.
TEST_F(websocket_client_test, every_torn_down_socket_is_held_until_it_closes) {
  std::vector<FakeSocket*> torn_down;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    FakeSocket* socket = open();
    // Tears the connection down without reporting the socket's close, so after five rounds five
    // sockets are waiting.
    feed(socket, {0x88, 0x00});
    torn_down.push_back(socket);
    names.push_back(socket->name);
  }
  EXPECT_FALSE(has_entry_starting(timeline.take(), "~"));
  // Closes come in any order.
  for (size_t i : {2u, 0u, 4u, 1u, 3u}) {
    client.SocketClose(torn_down[i]);
    EXPECT_EQ(timeline.take(), (events{"~" + names[i], "WebsocketCloseComplete"})) << "socket " << i;
  }
  // None is held twice: a close from a socket not held is ignored.
  FakeSocket stray("stray", &client);
  client.SocketClose(&stray);
  EXPECT_TRUE(timeline.take().empty());
}

// The socket closes without any close frame. The client releases it, goes offline at once and
// reports the end in the usual way, so a new Connect works.
TEST_F(websocket_client_test, peer_close_without_handshake_leaves_the_client_offline) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
  EXPECT_EQ(expect_assertion([&] { client.Send(buffer, 1, true); }),
            "WebsocketClient::Send() called while client is offline");
  // The armed buffer went with the connection.
  client.Recv(buffer, sizeof buffer);
  client.Connect("ws://h");
  EXPECT_TRUE(has_entry_starting(timeline.take(), "tcp.CreateSocket"));
}

TEST_F(websocket_client_test, close_of_a_socket_the_client_does_not_hold_is_ignored) {
  open();
  FakeSocket stray("stray", &client);
  client.SocketClose(&stray);
  EXPECT_TRUE(timeline.take().empty());
}

// Neither a socket torn down before it reports its close nor one the client
// never made may start a handshake: the client holds no socket to send it on.
TEST_F(websocket_client_test, connect_completion_of_a_socket_the_client_does_not_hold_is_ignored) {
  FakeSocket stray("stray", &client);
  client.SocketConnectComplete(&stray);
  EXPECT_TRUE(timeline.take().empty());

  FakeSocket* socket = open();
  feed(socket, {0x88, 0x00});
  timeline.take();
  // Clears the draws so that the check below shows a handshake was not even started: no key was
  // drawn for the torn-down socket.
  random_draws = 0;
  client.SocketConnectComplete(socket);
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(random_draws, 0);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

// The current socket and one still closing from a teardown.
TEST_F(websocket_client_test, destructor_releases_every_held_socket) {
  // Owned by the test, so that it can be destroyed while the log is still looked at; the fixture's
  // client lives until after the body.
  auto owner = std::make_unique<WebsocketClient>(&iomux, &user, &tcp, &tls);
  FakeSocket* first = open(*owner);
  feed(*owner, first, {0x88, 0x00});
  FakeSocket* second = open(*owner);
  // Both names are copied while the sockets exist; reset() deletes them.
  const std::string first_name = first->name;
  const std::string second_name = second->name;
  owner.reset();
  events actual = timeline.take();
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, (events{"~" + first_name, "~" + second_name}));
}

TEST_F(websocket_client_test, recv_with_a_buffer_armed_is_an_assertion) {
  // No connection is needed for this rule: a buffer is armed even while offline, and a second one
  // would silently replace the first.
  client.Recv(buffer, sizeof buffer);
  EXPECT_EQ(expect_assertion([&] { client.Recv(buffer, sizeof buffer); }),
            "WebsocketClient::Recv() called with an already set receive buffer");
}

TEST_F(websocket_client_test, buffer_armed_before_connect_receives_the_first_message) {
  // The buffer survives the whole handshake, since the response goes into the client's own receive
  // buffer.
  client.Recv(buffer, sizeof buffer);
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x01, 'a'});
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{buffer}));
}

// The waiting mark belongs to its frame: the server's close frame, scanned
// as a header while closing, is read into the receive buffer as far as it
// fits, and a Recv after it starts nothing. The client has a heap block of
// its own, so that a write past its receive buffer is seen by the sanitizer.
TEST_F(websocket_client_test, header_scanned_while_a_payload_waits_ends_the_wait) {
  auto owner = std::make_unique<WebsocketClient>(&iomux, &user, &tcp, &tls);
  FakeSocket* socket = open(*owner);
  feed(*owner, socket, {0x81, 0x03});
  owner->Close();
  // 8192 bytes of close payload: status 1001 and a reason of 'r's.
  bytes payload(8192, 'r');
  payload[0] = 0x03;
  payload[1] = 0xe9;
  // No read is outstanding while the payload waits, so feed() would fail here. deliver() hands the
  // bytes over as a header anyway, which is the situation this test is about.
  deliver(*owner, socket, {0x88, 0x7e});
  // 0x2000 = 8192 announces a close payload eight times the size of the receive buffer.
  feed(*owner, socket, {0x20, 0x00});
  owner->Recv(buffer, sizeof buffer);
  // If the wait were still on, this Recv would have started a read into the user's buffer. The
  // read remains the one for the close payload, limited to 1024 bytes.
  EXPECT_EQ(socket->pending_length, WEBSOCKET_RECEIVE_BUFFER_SIZE);
  deliver(*owner, socket, bytes(payload.begin(), payload.begin() + socket->pending_length));
  EXPECT_EQ(timeline.take(),
            (events{on(socket, "Send 22"), on(socket, "Recv 2"), on(socket, "Recv 1024"),
                    "trace: WebsocketClient received close-frame (Status 1001 : " +
                        std::string(WEBSOCKET_RECEIVE_BUFFER_SIZE - 2, 'r') + ")",
                    "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                    on(socket, "Shutdown")}));
  EXPECT_EQ(buffer[0], 0) << "the close payload went into the user's buffer";
}

// A second connection completion of the current socket hand shakes afresh:
// the message in progress is dropped, and a new message starts at the
// beginning of the armed buffer.
TEST_F(websocket_client_test, second_connect_completion_starts_reception_afresh) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  // Leaves a message open after 2 bytes, so both the fragment state and the write position have
  // something to lose.
  feed(socket, {0x01, 0x02, 'a', 'b'});
  timeline.take();
  push_sample_key();
  client.SocketConnectComplete(socket);
  EXPECT_EQ(timeline.take(),
            (events{on(socket, "Recv 1024 partial"), on(socket, send_of(text_bytes(request_for("h"))))}));
  deliver(socket, text_bytes(RESPONSE));
  EXPECT_EQ(timeline.take().back(), "WebsocketConnectComplete");
  feed(socket, {0x81, 0x01});
  // The position went back to the start: without that, the new message would begin at buffer + 2,
  // behind the dropped "ab".
  EXPECT_EQ(socket->pending, buffer);
  feed(socket, {'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 1", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"c"}));
  // Both upgrade requests are the client's own sends.
  client.SocketSendResult(socket);
  client.SocketSendResult(socket);
  EXPECT_TRUE(timeline.take().empty());
}

// A payload that waited on the old connection is not read on the new one:
// the response read stays the only read outstanding.
TEST_F(websocket_client_test, second_connect_completion_drops_a_waiting_payload) {
  FakeSocket* socket = open();
  // Announces 5 bytes with no buffer armed, which leaves the payload waiting when the handshake
  // starts over.
  feed(socket, {0x82, 0x05});
  push_sample_key();
  client.SocketConnectComplete(socket);
  client.Recv(buffer, sizeof buffer);
  EXPECT_EQ(timeline.take(),
            (events{on(socket, "Recv 1024 partial"), on(socket, send_of(text_bytes(request_for("h"))))}));
  // Reaches the handshake check and not a frame's payload, as the refusal shows.
  deliver(socket, text_bytes("HTTP/1.1 403 Forbidden\r\n\r\n"));
  EXPECT_TRUE(has_entry_starting(timeline.take(), "WebsocketError 1"));
}

// The response is the bytes delivered, not what the receive buffer still
// holds from the previous handshake.
TEST_F(websocket_client_test, handshake_response_is_judged_on_the_bytes_delivered) {
  FakeSocket* socket = open();
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  // As long as the previous, accepted response.
  std::string refused = "HTTP/1.1 403 Forbidden\r\n";
  // Filled up to 129 bytes, 24 for the status line and 105 for the 'x's, so the length gives no
  // hint if the old response were judged again.
  refused += std::string(strlen(RESPONSE) - refused.size(), 'x');
  bytes elsewhere = text_bytes(refused);
  // Passes a buffer of its own instead of using deliver(), which would overwrite the old response
  // in the receive buffer.
  client.SocketRecvResult(socket, elsewhere.data(), static_cast<uint32_t>(elsewhere.size()));
  const events actual = timeline.take();
  ASSERT_GE(actual.size(), 2u);
  EXPECT_EQ(actual[0], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + refused);
  EXPECT_EQ(actual[1], "WebsocketError 1");
}

// RFC 6455 section 5.4: control frames may come between the fragments of a
// message, also after the user's Close; the closing handshake ends there.
TEST_F(websocket_client_test, close_reply_inside_a_fragmented_message_ends_the_connection) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x01, 0x01, 'a'});
  client.Close();
  timeline.take();
  random_values.push_back(0);
  // The ping between the fragments is answered with a pong even though the client's close frame
  // has gone out.
  feed(socket, {0x89, 0x00});
  feed(socket, {0x88, 0x02, 0x03, 0xe8});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 6"), on(socket, "Recv 2"), on(socket, "Recv 2"),
                                     "trace: WebsocketClient received close-frame (Status 1000 : <no details>)",
                                     "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

// Between two fragments a ping is answered, a pong or a reserved control
// opcode is taken, and the message still completes.
TEST_F(websocket_client_test, control_frames_between_fragments_are_handled) {
  // Each row is one control frame and the entries it causes. The socket's name is missing there,
  // because it is known only once the row's connection is open.
  const struct {
    const char* name;
    bytes control;
    events handled;
  } cases[] = {
      {"ping", {0x89, 0x00}, {"Send 6", "Recv 2"}},
      {"ping with payload", {0x89, 0x01, 'p'}, {"Recv 1", "Send 6", "Recv 2"}},
      {"pong",
       {0x8a, 0x00},
       {"trace: WARNING: WebsocketClient::ScanWebsocketFrame(): Received PONG without PING sent", "Recv 2"}},
      {"reserved control opcode", {0x8b, 0x00}, {"Recv 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    user.messages.clear();
    client.Recv(buffer, sizeof buffer);
    feed(socket, {0x01, 0x01, 'a'});
    timeline.take();
    feed(socket, c.control);
    events expected;
    // Trace lines stand as they are; the other entries are socket calls and get the socket's name
    // in front.
    for (const std::string& e : c.handled) expected.push_back(e.rfind("trace: ", 0) == 0 ? e : on(socket, e));
    EXPECT_EQ(timeline.take(), expected);
    feed(socket, {0x80, 0x01, 'b'});
    EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 2", on(socket, "Recv 2")}));
    // For the ping with payload, the byte 'p' went through the same buffer and must not end up in
    // the message: "ab", not "apb".
    EXPECT_EQ(user.messages, (std::vector<std::string>{"ab"}));
    close_by_server(socket);
  }
}

// A host with control characters would put its own lines into the upgrade
// request, and a port beyond 65535 would be connected as another number:
// both are refused before anything is sent.
TEST_F(websocket_client_test, host_with_control_characters_or_port_beyond_65535_gives_error_4) {
  const char* const uris[] = {
      "ws://h\r\nX-Injected: 1/", "ws://h\n/", "ws://a\tb/", "ws://h\x7f/", "ws://10.0.0.1\r\n/", "ws://[::1\r]:81/",
      "ws://h:65536/", "ws://h:99999999999/",
      // 2^32 + 80: would wrap to 80.
      "ws://h:4294967376/",
  };
  // The counter is compared after the loop to show that no socket was created for any of these
  // URIs, not just that none was logged.
  const int made = sockets_made;
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    client.Connect(uri);
    EXPECT_EQ(timeline.take(), (events{"WebsocketError 4"}));
  }
  EXPECT_EQ(sockets_made, made);
  EXPECT_TRUE(sent.empty());
  // The largest valid port still connects, so the limit is exactly between 65535 and 65536.
  client.Connect("ws://h:65535/");
  EXPECT_EQ(timeline.take().back(), on(last_socket, "Connect 127.0.0.1:65535"));
}


}  // namespace
