// The websocket client's test fixture, shared by its tests cut by operation
// (connect, handshake, send, receive, close, observer): a fake socket layer
// and user that log every call in order, with the client under test.
#pragma once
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
#include "websocket/websocket_client.h"

namespace websocket_client_fixture {

using bytes = std::vector<uint8_t>;
using events = std::vector<std::string>;

// Everything the client does, in order: socket calls, user callbacks and
// trace lines ("trace: ...").
struct timeline_log {
  events entries;
  size_t traces_seen = 0;

  void flush() {
    while (traces_seen < traces.size()) entries.push_back("trace: " + traces[traces_seen++]);
  }
  void add(const std::string& entry) {
    flush();
    entries.push_back(entry);
  }
  events take() {
    flush();
    events taken;
    taken.swap(entries);
    return taken;
  }
  void reset() {
    entries.clear();
    clear_traces();
    traces_seen = 0;
  }
};

inline timeline_log timeline;
inline std::vector<bytes> sent;  // the bytes of every socket Send, in order
inline int sockets_made = 0;

class FakeSocket : public ISocket {
 public:
  FakeSocket(std::string name, USocket* user) : name(std::move(name)), user(user) {}
  ~FakeSocket() override { timeline.add("~" + name); }
  bool Connect(const char* address) override {
    timeline.add(name + ".Connect " + address);
    return true;
  }
  void Shutdown() override { timeline.add(name + ".Shutdown"); }
  bool Send(const uint8_t* data, uint32_t length) override {
    sent.emplace_back(data, data + length);
    timeline.add(name + ".Send " + std::to_string(length));
    if (completes_sends_at_once) user->SocketSendResult(this);
    return true;
  }
  void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) override {
    pending = buffer;
    pending_length = length;
    ++reads;
    timeline.add(name + ".Recv " + std::to_string(length) + (receive_partial ? " partial" : ""));
  }

  const std::string name;
  USocket* const user;
  uint8_t* pending = nullptr;
  uint32_t pending_length = 0;
  int reads = 0;
  int reads_answered = 0;
  bool completes_sends_at_once = false;  // report each send's completion from inside Send
};

inline FakeSocket* last_socket = nullptr;

class FakeProvider : public ISocketProvider {
 public:
  explicit FakeProvider(std::string name) : name(std::move(name)) {}
  ISocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override {
    last_iomux = iomux;
    last_socket = new FakeSocket("s" + std::to_string(++sockets_made), user);
    timeline.add(name + ".CreateSocket" + (use_ipv6 ? " ipv6" : ""));
    return last_socket;
  }
  const std::string name;
  IIoMux* last_iomux = nullptr;
};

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

class FakeUser : public UWebsocketClient {
 public:
  void WebsocketError(IWebsocketClient*, int error) override {
    timeline.add("WebsocketError " + std::to_string(error));
  }
  void WebsocketConnectComplete(IWebsocketClient*) override { timeline.add("WebsocketConnectComplete"); }
  void WebsocketCloseComplete(IWebsocketClient*) override { timeline.add("WebsocketCloseComplete"); }
  void WebsocketSendResult(IWebsocketClient*) override { timeline.add("WebsocketSendResult"); }
  void WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool text) override {
    message_data.push_back(data);
    messages.push_back(data ? std::string(data, data + length) : std::string());
    timeline.add(std::string("WebsocketRecvResult ") + (text ? "text " : "binary ") + std::to_string(length));
    if (on_recv_result) {
      std::function<void()> action;
      action.swap(on_recv_result);
      action();
    }
  }

  std::vector<std::string> messages;
  std::vector<uint8_t*> message_data;
  std::function<void()> on_recv_result;  // runs once inside the next WebsocketRecvResult
};

// RFC 6455 section 1.3: the sample nonce "the sample nonce" gives the key
// dGhlIHNhbXBsZSBub25jZQ== and the accept value s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
// The four values lay the nonce out least significant byte first.
inline constexpr uint32_t SAMPLE_KEY_VALUES[4] = {0x20656874, 0x706d6173, 0x6e20656c, 0x65636e6f};
inline constexpr char SAMPLE_KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char RESPONSE[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

inline std::string request_for(const std::string& host, const std::string& target = "/") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + SAMPLE_KEY +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

inline void push_sample_key() { random_values.insert(random_values.end(), SAMPLE_KEY_VALUES, SAMPLE_KEY_VALUES + 4); }

inline bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

inline bytes concat(bytes head, const bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A close frame as the client sends it while GetRandom gives 0 (mask bytes 0).
inline bytes close_frame(uint16_t status, const std::string& reason) {
  bytes frame = {0x88, static_cast<uint8_t>(0x80 | (2 + reason.size())), 0, 0, 0, 0, static_cast<uint8_t>(status >> 8),
                 static_cast<uint8_t>(status)};
  return concat(frame, text_bytes(reason));
}

inline std::string send_of(const bytes& frame) { return "Send " + std::to_string(frame.size()); }

inline bool has_entry_starting(const events& list, const std::string& prefix) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

class WebsocketClientFixture : public ::testing::Test {
 protected:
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
    if (!socket->pending || data.size() > socket->pending_length) {
      ADD_FAILURE() << "delivery of " << data.size() << " bytes does not fit the outstanding read";
      return;
    }
    socket->reads_answered = socket->reads;
    if (!data.empty()) memcpy(socket->pending, data.data(), data.size());
    target.SocketRecvResult(socket, socket->pending, static_cast<uint32_t>(data.size()));
  }
  void deliver(FakeSocket* socket, const bytes& data) { deliver(client, socket, data); }

  // The peer's byte stream: each read the client issues gets the next bytes
  // it asked for, until the stream is used up.
  void feed(FakeSocket* socket, const bytes& stream) { feed(client, socket, stream); }
  void feed(WebsocketClient& target, FakeSocket* socket, const bytes& stream) {
    size_t offset = 0;
    while (offset < stream.size()) {
      if (socket->reads == socket->reads_answered) {
        ADD_FAILURE() << "no read outstanding for byte " << offset << " of the stream";
        return;
      }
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
    push_sample_key();
    target.SocketConnectComplete(socket);
    deliver(target, socket, text_bytes(RESPONSE));
    timeline.take();
    sent.clear();
    random_draws = 0;
    return socket;
  }
  FakeSocket* open(const char* uri = "ws://h") { return open(client, uri); }

  // The server closes first; the client replies and tears down, and the
  // socket then reports its close.
  void close_by_server(FakeSocket* socket) {
    feed(socket, {0x88, 0x00});
    client.SocketClose(socket);
    timeline.take();
    sent.clear();
  }

  // The socket reports its close; the result is the entry of its release.
  std::string report_close(WebsocketClient& target, FakeSocket* socket) {
    const std::string gone = "~" + socket->name;
    target.SocketClose(socket);
    return gone;
  }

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
  WebsocketClient client{&iomux, &user, &tcp, &tls};
  uint8_t buffer[8192] = {};
};

}  // namespace websocket_client_fixture
