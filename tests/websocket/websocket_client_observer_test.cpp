// The websocket client's observer: the close frames sent and received and
// every refusal, told as data in their place among the client's calls, and
// nothing else the client does changed by it.
#include "tests/websocket/websocket_client_fixture.h"

#include <iterator>

namespace {

using namespace websocket_client_fixture;

// Logs every callback into the timeline ("observer: ..."), and keeps the
// last refusal's response and the last received reason as bytes.
class LoggingObserver : public WebsocketClientObserver {
 public:
  void WebsocketCloseSent(IWebsocketClient* client, uint16_t status, const char* reason) override {
    clients.push_back(client);
    timeline.add("observer: CloseSent " + std::to_string(status) + " " + (reason ? reason : "null"));
  }
  void WebsocketCloseReceived(IWebsocketClient* client, uint16_t status, const uint8_t* reason,
                              uint32_t length) override {
    clients.push_back(client);
    received_reason = reason ? std::string(reason, reason + length) : "null";
    timeline.add("observer: CloseReceived " + std::to_string(status) + " " + std::to_string(length));
  }
  void WebsocketRefused(IWebsocketClient* client, const websocket_refusal& refusal) override {
    clients.push_back(client);
    what = refusal.what;
    text = refusal.text;
    response = refusal.response ? std::string(refusal.response, refusal.response + refusal.response_length) : "null";
    timeline.add("observer: Refused " + std::to_string(refusal.close_status) + " " + refusal.close_reason);
  }

  std::vector<IWebsocketClient*> clients;  // named by each callback
  std::string received_reason;
  websocket_refused what = websocket_refused::response;
  std::string text;
  std::string response;
};

// The fixture's client with a logging observer.
class WebsocketClientObserved : public WebsocketClientFixture {
 protected:
  void SetUp() override {
    WebsocketClientFixture::SetUp();
    client.SetObserver(&observer);
  }
  LoggingObserver observer;
};

struct received_case {
  const char* name;
  bytes stream;  // the server's close frame
  std::string told;
  std::string reason;
};

// The status and reason as they came, however the trace shows them: no
// status in a payload shorter than 2 bytes, the reason's bytes whole.
TEST_F(WebsocketClientObserved, TellsTheServersCloseWithItsStatusAndReason) {
  bytes long_close = {0x88, 0x7e, 0x07, 0xd0, 0x03, 0xe9};
  long_close.resize(4 + WEBSOCKET_RECEIVE_BUFFER_SIZE, 'r');
  const received_case cases[] = {
      {"empty payload", {0x88, 0x00}, "observer: CloseReceived 0 0", "null"},
      {"1-byte payload", {0x88, 0x01, 0x03}, "observer: CloseReceived 0 0", "null"},
      {"status only", {0x88, 0x02, 0x03, 0xe8}, "observer: CloseReceived 1000 0", "null"},
      {"status and reason", {0x88, 0x05, 0x03, 0xe9, 'b', 'y', 'e'}, "observer: CloseReceived 1001 3", "bye"},
      // The trace stops the reason at its first zero byte; the observer has it all.
      {"reason with a parenthesis and a zero byte", {0x88, 0x07, 0x03, 0xf3, 'a', ')', 0, 'b', 'c'},
       "observer: CloseReceived 1011 5", std::string("a)\0bc", 5)},
      {"payload beyond the receive buffer", long_close, "observer: CloseReceived 1001 1022",
       std::string(WEBSOCKET_RECEIVE_BUFFER_SIZE - 2, 'r')},
  };
  for (const received_case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    feed(socket, c.stream);
    const events actual = timeline.take();
    const auto traced = std::find_if(actual.begin(), actual.end(), [](const std::string& e) {
      return e.rfind("trace: WebsocketClient received close-frame", 0) == 0;
    });
    ASSERT_NE(traced, actual.end());
    // Told after the trace, before the reply goes out.
    EXPECT_EQ(events(traced + 1, actual.end()),
              (events{c.told, on(socket, send_of(close_frame(1000, "Received close message"))),
                      "observer: CloseSent 1000 Received close message",
                      "trace: WebsocketClient closing connection (Status 1000 : Received close message)",
                      on(socket, "Shutdown")}));
    EXPECT_EQ(observer.received_reason, c.reason);
    client.SocketClose(socket);
    timeline.take();
  }
  EXPECT_EQ(observer.clients, std::vector<IWebsocketClient*>(observer.clients.size(), &client));
}

// The user's close, and one made before the connection was up; one close
// frame per connection, so a second Close tells nothing.
TEST_F(WebsocketClientObserved, TellsTheCloseItSends) {
  FakeSocket* socket = open();
  client.Close();
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22"), "observer: CloseSent 1000 Normal shutown"}));
  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket already is in closing state"}));
  // The server's answer gets no second close frame.
  feed(socket, {0x88, 0x02, 0x03, 0xe8});
  EXPECT_FALSE(has_entry_starting(timeline.take(), "observer: CloseSent"));
  client.SocketClose(socket);

  client.Connect("ws://h");
  socket = last_socket;
  timeline.take();
  client.Close();
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22"), "observer: CloseSent 1000 Normal shutown"}));
}

struct refusal_case {
  const char* name;
  websocket_refused what;
  bytes stream;    // after the handshake
  uint32_t armed;  // the armed buffer's size
  const char* text;
  uint16_t status;
  const char* reason;
  bool is_error_5;  // WebsocketError 5 follows the refusal
};

// Each refusal with its words (those of its trace), and the close frame
// that answers it, told before the error callback and the close frame.
TEST_F(WebsocketClientObserved, TellsEachRefusedFrame) {
  const refusal_case cases[] = {
      {"masked frame", websocket_refused::masked_frame, {0x81, 0x83}, 8192, "Client received masked frame", 1002,
       "Received masked frame from server", false},
      {"text frame inside a fragmented message", websocket_refused::data_frame_inside_message,
       {0x01, 0x01, 'a', 0x81, 0x01}, 8192, "Didn't receive expected continous frame", 1002, "Frame / protocol error",
       false},
      {"continuation outside a fragmented message", websocket_refused::continuation_outside_message, {0x80, 0x01},
       8192, "Received unexpected continous frame", 1002, "Frame / protocol error", false},
      {"extended length 0", websocket_refused::extended_length_zero, {0x81, 0x7e, 0x00, 0x00}, 8192,
       "Websocket-Frame error, datalength = 0", 1002, "Rceived ext datalength 0", false},
      {"message longer than the buffer", websocket_refused::message_too_long, {0x81, 0x05}, 4,
       "Receivebuffer too small", 1009, "Recived message is too long", true},
      {"length beyond 32 bits", websocket_refused::length_beyond_32_bits, {0x82, 0x7f, 0, 0, 0, 0x01, 0, 0, 0, 0},
       8192, "Frame payload length to high", 1009, "Recived message is too long", true},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    client.Recv(buffer, c.armed);
    feed(socket, c.stream);
    const events actual = timeline.take();
    const std::string told = "observer: Refused " + std::to_string(c.status) + " " + c.reason;
    const auto refused = std::find(actual.begin(), actual.end(), told);
    ASSERT_NE(refused, actual.end());
    ASSERT_NE(refused, actual.begin());
    // Told right after the trace that names it.
    EXPECT_NE(refused[-1].find(std::string(": ") + c.text), std::string::npos) << refused[-1];
    events after = {on(socket, send_of(close_frame(c.status, c.reason))),
                    "observer: CloseSent " + std::to_string(c.status) + " " + c.reason};
    if (c.is_error_5) after.insert(after.begin(), "WebsocketError 5");
    EXPECT_EQ(events(refused + 1, actual.end()), after);
    EXPECT_EQ(observer.what, c.what);
    EXPECT_EQ(observer.text, c.text);
    EXPECT_EQ(observer.response, "null");
    client.SocketClose(socket);
    timeline.take();
  }
}

// The response is told as the bytes judged, before error 1.
TEST_F(WebsocketClientObserved, TellsTheRefusedResponseWithItsBytes) {
  const std::string response = "HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n";
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, text_bytes(response));
  EXPECT_EQ(timeline.take(),
            (events{"trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + response,
                    "observer: Refused 1002 Handshake protocol missmatch", "WebsocketError 1",
                    on(socket, send_of(close_frame(1002, "Handshake protocol missmatch"))),
                    "observer: CloseSent 1002 Handshake protocol missmatch",
                    "trace: WebsocketClient closing connection (Status 1002 : Handshake protocol missmatch)",
                    on(socket, "Shutdown")}));
  EXPECT_EQ(observer.what, websocket_refused::response);
  EXPECT_EQ(observer.text, "Handshake failed.");
  EXPECT_EQ(observer.response, response);
}

// After the user's close a refused frame is told, but no second close frame
// goes out; the teardown shows the refusal's status.
TEST_F(WebsocketClientObserved, TellsARefusalWhileClosingWithoutASecondClose) {
  FakeSocket* socket = open();
  client.Close();
  timeline.take();
  feed(socket, {0x81, 0x83});
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::SocketRecvResult(): Client received masked frame",
                                     "observer: Refused 1002 Received masked frame from server",
                                     "trace: WebsocketClient::Close(): Websocket already is in closing state"}));
  EXPECT_EQ(observer.what, websocket_refused::masked_frame);
  // Nothing more is read; the server's close comes unasked.
  deliver(socket, {0x88, 0x00});
  EXPECT_EQ(timeline.take(),
            (events{"trace: WebsocketClient received close-frame (Status 0 : <no details>)", "observer: CloseReceived 0 0",
                    "trace: WebsocketClient closing connection (Status 1002 : Received masked frame from server)",
                    on(socket, "Shutdown")}));
}

// A session with every kind of event: with the observer, the client's calls
// and traces are those it makes without one, and a removed observer is
// told nothing more.
TEST_F(WebsocketClientObserved, ChangesNothingElseTheClientDoes) {
  const auto session = [this](WebsocketClientObserver* watching) {
    SetUp();
    sockets_made = 0;
    WebsocketClient fresh(&iomux, &user, &tcp, &tls);
    fresh.SetObserver(watching);
    const auto connect = [&] {
      fresh.Connect("ws://h");
      push_sample_key();
      fresh.SocketConnectComplete(last_socket);
      deliver(fresh, last_socket, text_bytes(RESPONSE));
      return last_socket;
    };
    // A message too long for its buffer; the server's close comes unasked.
    FakeSocket* socket = connect();
    fresh.Recv(buffer, 4);
    feed(fresh, socket, {0x81, 0x05});
    deliver(fresh, socket, {0x88, 0x00});
    fresh.SocketClose(socket);
    // A masked frame.
    socket = connect();
    feed(fresh, socket, {0x81, 0x83});
    deliver(fresh, socket, {0x88, 0x00});
    fresh.SocketClose(socket);
    // The user's close, answered with a status and reason.
    socket = connect();
    fresh.Close();
    feed(fresh, socket, {0x88, 0x05, 0x03, 0xe9, 'b', 'y', 'e'});
    fresh.SocketClose(socket);
    // A refused response.
    fresh.Connect("ws://h");
    fresh.SocketConnectComplete(last_socket);
    deliver(fresh, last_socket, text_bytes("HTTP/1.1 404 Not Found\r\n\r\n"));
    return timeline.take();
  };
  const auto without_observer = [](events all) {
    all.erase(std::remove_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("observer: ", 0) == 0; }),
              all.end());
    return all;
  };
  const events unobserved = session(nullptr);
  const events observed = session(&observer);
  EXPECT_EQ(without_observer(observed), unobserved);
  events told;
  std::copy_if(observed.begin(), observed.end(), std::back_inserter(told),
               [](const std::string& e) { return e.rfind("observer: ", 0) == 0; });
  EXPECT_EQ(told, (events{"observer: Refused 1009 Recived message is too long",
                          "observer: CloseSent 1009 Recived message is too long", "observer: CloseReceived 0 0",
                          "observer: Refused 1002 Received masked frame from server",
                          "observer: CloseSent 1002 Received masked frame from server", "observer: CloseReceived 0 0",
                          "observer: CloseSent 1000 Normal shutown", "observer: CloseReceived 1001 3",
                          "observer: Refused 1002 Handshake protocol missmatch",
                          "observer: CloseSent 1002 Handshake protocol missmatch"}));

  SetUp();
  FakeSocket* socket = open();
  client.SetObserver(nullptr);
  client.Close();
  feed(socket, {0x88, 0x00});
  EXPECT_FALSE(has_entry_starting(timeline.take(), "observer: "));
}

}  // namespace
