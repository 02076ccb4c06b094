// The websocket client's strict setting (RFC 6455 conformance): each rule
// with the setting on, beside what the same bytes do with it off (the
// default the other tests pin): pongs, frame headers, UTF-8 text across
// fragments and reads, close frames, handshake choices and length, and
// control frames inside a message.
#include "tests/websocket/websocket_client_fixture.h"

namespace {

using namespace websocket_client_fixture;

// Keeps the last refusal and whether a server close was told.
class RefusalObserver : public WebsocketClientObserver {
 public:
  void WebsocketRefused(IWebsocketClient*, const websocket_refusal& refusal) override {
    ++refusals;
    what = refusal.what;
    close_status = refusal.close_status;
  }
  void WebsocketCloseReceived(IWebsocketClient*, uint16_t, const uint8_t*, uint32_t) override { ++closes_received; }
  int refusals = 0;
  websocket_refused what = websocket_refused::response;
  uint16_t close_status = 0;
  int closes_received = 0;
};

class WebsocketClientStrict : public WebsocketClientFixture {
 protected:
  void SetUp() override {
    WebsocketClientFixture::SetUp();
    client.SetObserver(&observer);
  }

  // A connection with the setting as given, a buffer armed.
  FakeSocket* open_with(bool strict) {
    client.SetStrict(strict);
    FakeSocket* socket = open();
    client.Recv(buffer, sizeof buffer);
    observer = {};
    user.messages.clear();
    return socket;
  }

  // The stream has the client refuse with its trace "where: text" and the
  // close frame status/reason, then read nothing more.
  void expect_refusal(FakeSocket* socket, websocket_refused what, const std::string& traced, uint16_t status,
                      const std::string& reason) {
    const events actual = timeline.take();
    const bytes reply = close_frame(status, reason);
    ASSERT_GE(actual.size(), 2u);
    EXPECT_EQ(actual[actual.size() - 2], "trace: " + traced);
    EXPECT_EQ(actual.back(), on(socket, send_of(reply)));
    EXPECT_FALSE(has_entry_starting(actual, "WebsocketError"));
    EXPECT_FALSE(has_entry_starting(actual, "WebsocketRecvResult"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    EXPECT_EQ(socket->reads, socket->reads_answered);
    EXPECT_EQ(observer.refusals, 1);
    EXPECT_EQ(observer.what, what);
    EXPECT_EQ(observer.close_status, status);
  }

  static bool has_close_frame(const std::vector<bytes>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const bytes& f) { return !f.empty() && f[0] == 0x88; });
  }

  RefusalObserver observer;
};

// RFC 6455 section 5.5.3: the pong carries the ping's application data.
TEST_F(WebsocketClientStrict, PongEchoesThePingsDataWithTheSettingOnOnly) {
  const std::string data_125(125, 'd');
  for (const std::string& data : {std::string(), std::string("hello"), data_125}) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::to_string(data.size()) + (strict ? " bytes, on" : " bytes, off"));
      FakeSocket* socket = open_with(strict);
      feed(socket, concat({0x89, static_cast<uint8_t>(data.size())}, text_bytes(data)));
      const std::string pong = strict ? data : "";
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], concat({0x8a, static_cast<uint8_t>(0x80 | pong.size()), 0, 0, 0, 0}, text_bytes(pong)));
      // Not a message of the user's.
      EXPECT_TRUE(user.messages.empty());
      close_by_server(socket);
    }
  }
}

// One rule of sections 5.2 and 5.5 broken per stream: refused with 1002 when
// on; with the setting off the same bytes are taken, and no close is sent.
TEST_F(WebsocketClientStrict, FrameHeadersOutsideTheRfcAreRefusedWith1002) {
  const std::string bits = "WebsocketClient::ScanHeader(): Reserved bits set with no extension";
  const std::string opcode = "WebsocketClient::ScanHeader(): Reserved opcode";
  const std::string fragmented = "WebsocketClient::ScanHeader(): Fragmented control frame";
  const std::string too_long = "WebsocketClient::ScanHeader(): Control frame payload longer than 125 bytes";
  const bytes long_payload(126, 'p');
  const struct {
    const char* name;
    bytes stream;
    websocket_refused what;
    const std::string& traced;
    const char* reason;
  } cases[] = {
      {"RSV1", {0xc1, 0x01, 'a'}, websocket_refused::reserved_bits, bits, "Reserved bits set"},
      {"RSV2", {0xa2, 0x01, 'a'}, websocket_refused::reserved_bits, bits, "Reserved bits set"},
      {"RSV3 on a ping", {0x99, 0x00}, websocket_refused::reserved_bits, bits, "Reserved bits set"},
      {"opcode 3", {0x83, 0x00}, websocket_refused::reserved_opcode, opcode, "Reserved opcode"},
      {"opcode 7", {0x87, 0x01, 'z'}, websocket_refused::reserved_opcode, opcode, "Reserved opcode"},
      {"opcode 11", {0x8b, 0x00}, websocket_refused::reserved_opcode, opcode, "Reserved opcode"},
      {"opcode 15", {0x8f, 0x00}, websocket_refused::reserved_opcode, opcode, "Reserved opcode"},
      {"ping without FIN", {0x09, 0x00}, websocket_refused::fragmented_control, fragmented, "Invalid control frame"},
      {"pong without FIN", {0x0a, 0x01, 'p'}, websocket_refused::fragmented_control, fragmented,
       "Invalid control frame"},
      {"ping of 126 bytes", concat({0x89, 0x7e, 0x00, 0x7e}, long_payload), websocket_refused::control_too_long,
       too_long, "Invalid control frame"},
      {"pong in the 64-bit form", concat({0x8a, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0x7e}, long_payload),
       websocket_refused::control_too_long, too_long, "Invalid control frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open_with(true);
    feed(socket, bytes(c.stream.begin(), c.stream.begin() + 2));
    expect_refusal(socket, c.what, c.traced, 1002, c.reason);
    client.SocketClose(socket);
    timeline.take();

    socket = open_with(false);
    feed(socket, c.stream);
    EXPECT_FALSE(has_close_frame(sent));
    EXPECT_EQ(observer.refusals, 0);
    close_by_server(socket);
  }
}

// Section 5.4: the fragmentation rules hold with the setting on as off.
TEST_F(WebsocketClientStrict, FragmentationErrorsAreRefusedWith1002) {
  const struct {
    const char* name;
    bytes stream;
    websocket_refused what;
    const char* traced;
  } cases[] = {
      {"continuation without a message", {0x80, 0x01}, websocket_refused::continuation_outside_message,
       "WebsocketClient::ScanWebsocketFrame(): Received unexpected continous frame"},
      {"continuation after a whole message", {0x81, 0x01, 'a', 0x80, 0x01},
       websocket_refused::continuation_outside_message,
       "WebsocketClient::ScanWebsocketFrame(): Received unexpected continous frame"},
      {"text frame inside a fragmented message", {0x01, 0x01, 'a', 0x81, 0x01},
       websocket_refused::data_frame_inside_message,
       "WebsocketClient::SocketRecvResult(): Didn't receive expected continous frame"},
      {"binary frame inside a fragmented message", {0x02, 0x01, 'a', 0x02, 0x01},
       websocket_refused::data_frame_inside_message,
       "WebsocketClient::SocketRecvResult(): Didn't receive expected continous frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open_with(true);
    feed(socket, c.stream);
    timeline.take();
    // What went before the broken frame was taken; the refusal is the one close frame.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], close_frame(1002, "Frame / protocol error"));
    EXPECT_EQ(observer.what, c.what);
    EXPECT_EQ(socket->reads, socket->reads_answered);
    client.SocketClose(socket);
    timeline.take();
  }
}

// Section 8.1: a text message must be UTF-8 as a whole, whatever its
// fragments; binary messages are not looked at. Off, the bytes are delivered.
TEST_F(WebsocketClientStrict, TextMessagesMustBeUtf8AcrossFragments) {
  const struct {
    const char* name;
    std::vector<bytes> frames;
    bool is_valid;
  } cases[] = {
      {"whole valid", {{0x81, 0x05, 'c', 'a', 'f', 0xc3, 0xa9}}, true},
      {"noncharacter U+FFFF", {{0x81, 0x03, 0xef, 0xbf, 0xbf}}, true},
      {"surrogate", {{0x81, 0x03, 0xed, 0xa0, 0x80}}, false},
      {"overlong", {{0x81, 0x02, 0xc0, 0xaf}}, false},
      {"character cut between fragments", {{0x01, 0x02, 'a', 0xe2}, {0x00, 0x01, 0x82}, {0x80, 0x01, 0xac}}, true},
      {"invalid only together", {{0x01, 0x01, 0xe2}, {0x80, 0x01, 0x28}}, false},
      {"message ends inside a character", {{0x01, 0x01, 'a'}, {0x80, 0x01, 0xe2}}, false},
      {"single frame ends inside a character", {{0x81, 0x02, 'a', 0xf0}}, false},
      {"empty final fragment after a cut character", {{0x01, 0x01, 0xe2}, {0x80, 0x00}}, false},
      {"binary is not text", {{0x82, 0x02, 0xff, 0xfe}}, true},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? ", on" : ", off"));
      FakeSocket* socket = open_with(strict);
      for (const bytes& f : c.frames) feed(socket, f);
      const bool is_delivered = !strict || c.is_valid;
      EXPECT_EQ(user.messages.size(), is_delivered ? 1u : 0u);
      if (is_delivered) {
        EXPECT_FALSE(has_close_frame(sent));
        close_by_server(socket);
        continue;
      }
      expect_refusal(socket, websocket_refused::invalid_text,
                     "WebsocketClient::ScanTextPayload(): Text message is not valid UTF-8", 1007,
                     "Invalid UTF-8 text");
      client.SocketClose(socket);
      timeline.take();
    }
  }
}

// The payload of a text frame is read in pieces as they come, each
// validated: invalid text fails before the rest of its frame arrives.
TEST_F(WebsocketClientStrict, InvalidTextFailsAsItsPieceArrives) {
  FakeSocket* socket = open_with(true);
  feed(socket, {0x81, 0x08});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 8 partial")}));
  deliver(socket, {'o', 'k', 0xe2});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 5 partial")}));
  EXPECT_EQ(socket->pending, buffer + 3);
  deliver(socket, {0x82, 0xac, 0xff});
  expect_refusal(socket, websocket_refused::invalid_text,
                 "WebsocketClient::ScanTextPayload(): Text message is not valid UTF-8", 1007, "Invalid UTF-8 text");
  client.SocketClose(socket);
  timeline.take();

  // Valid pieces make the whole message.
  socket = open_with(true);
  feed(socket, {0x81, 0x04});
  deliver(socket, {'a', 0xe2});
  deliver(socket, {0x82, 0xac});
  EXPECT_EQ(user.messages, (std::vector<std::string>{"a\xe2\x82\xac"}));
}

// Sections 5.5.1 and 7.4: a status no endpoint may send, a 1-byte payload
// and a reason that is not UTF-8 are refused; a valid status is echoed.
TEST_F(WebsocketClientStrict, CloseFramesAreCheckedAndTheirStatusEchoed) {
  // "response" stands for no refusal; the reply is 1000 with the setting off in every row.
  const struct {
    const char* name;
    bytes payload;
    uint16_t reply;
    websocket_refused what;
  } cases[] = {
      {"no payload", {}, 1000, websocket_refused::response},
      {"1000", {0x03, 0xe8}, 1000, websocket_refused::response},
      {"1001 with a reason", {0x03, 0xe9, 'b', 'y', 'e'}, 1001, websocket_refused::response},
      {"1003", {0x03, 0xeb}, 1003, websocket_refused::response},
      {"1007", {0x03, 0xef}, 1007, websocket_refused::response},
      {"1011", {0x03, 0xf3}, 1011, websocket_refused::response},
      {"1014", {0x03, 0xf6}, 1014, websocket_refused::response},
      {"3000", {0x0b, 0xb8}, 3000, websocket_refused::response},
      {"4999", {0x13, 0x87}, 4999, websocket_refused::response},
      {"reason in UTF-8", {0x03, 0xe8, 0xc3, 0xa9}, 1000, websocket_refused::response},
      {"1-byte payload", {0x03}, 1002, websocket_refused::close_one_byte},
      {"0", {0x00, 0x00}, 1002, websocket_refused::close_status_invalid},
      {"999", {0x03, 0xe7}, 1002, websocket_refused::close_status_invalid},
      {"1004", {0x03, 0xec}, 1002, websocket_refused::close_status_invalid},
      {"1005", {0x03, 0xed}, 1002, websocket_refused::close_status_invalid},
      {"1006", {0x03, 0xee}, 1002, websocket_refused::close_status_invalid},
      {"1015", {0x03, 0xf7}, 1002, websocket_refused::close_status_invalid},
      {"1016", {0x03, 0xf8}, 1002, websocket_refused::close_status_invalid},
      {"2999", {0x0b, 0xb7}, 1002, websocket_refused::close_status_invalid},
      {"5000", {0x13, 0x88}, 1002, websocket_refused::close_status_invalid},
      {"65535", {0xff, 0xff}, 1002, websocket_refused::close_status_invalid},
      {"reason not UTF-8", {0x03, 0xe8, 'a', 0xff}, 1007, websocket_refused::close_reason_invalid},
      {"reason ends inside a character", {0x03, 0xe8, 0xe2, 0x82}, 1007, websocket_refused::close_reason_invalid},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? ", on" : ", off"));
      FakeSocket* socket = open_with(strict);
      feed(socket, concat({0x88, static_cast<uint8_t>(c.payload.size())}, c.payload));
      const bool is_refused = strict && c.what != websocket_refused::response;
      const uint16_t reply = strict ? c.reply : 1000;
      const char* reason = !is_refused        ? "Received close message"
                           : c.reply == 1007 ? "Invalid UTF-8 text"
                                             : "Invalid close frame";
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], close_frame(reply, reason));
      EXPECT_EQ(observer.refusals, is_refused ? 1 : 0);
      if (is_refused) {
        EXPECT_EQ(observer.what, c.what);
      }
      // A refused close frame is told as the refusal only.
      EXPECT_EQ(observer.closes_received, is_refused ? 0 : 1);
      // The connection ends with the frame either way.
      EXPECT_TRUE(has_entry_starting(timeline.take(), on(socket, "Shutdown")));
      EXPECT_EQ(socket->reads, socket->reads_answered);
      client.SocketClose(socket);
      timeline.take();
    }
  }
}

// Section 4.1: the client offers no extension and no subprotocol, so a
// response that chooses one fails the handshake (error 1).
TEST_F(WebsocketClientStrict, ResponseChoosingAnExtensionOrSubprotocolIsRefused) {
  const std::string response_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const struct {
    const char* name;
    std::string field;
    bool is_refused;
    websocket_refused what;
  } cases[] = {
      {"extension", "Sec-WebSocket-Extensions: permessage-deflate\r\n", true, websocket_refused::unrequested_extension},
      {"extension without a blank, in lower case", "sec-websocket-extensions:permessage-deflate\r\n", true,
       websocket_refused::unrequested_extension},
      {"subprotocol", "Sec-WebSocket-Protocol: chat\r\n", true, websocket_refused::unrequested_protocol},
      {"empty extension field", "Sec-WebSocket-Extensions: \r\n", false, websocket_refused::response},
      {"other field with the name inside", "X-Note: Sec-WebSocket-Protocol: chat\r\n", false,
       websocket_refused::response},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? ", on" : ", off"));
      client.SetStrict(strict);
      observer = {};
      client.Connect("ws://h");
      FakeSocket* socket = last_socket;
      push_sample_key();
      client.SocketConnectComplete(socket);
      timeline.take();
      deliver(socket, text_bytes(response_head + c.field + accept + "\r\n"));
      const events actual = timeline.take();
      if (strict && c.is_refused) {
        EXPECT_TRUE(has_entry_starting(actual, "WebsocketError 1"));
        EXPECT_FALSE(has_entry_starting(actual, "WebsocketConnectComplete"));
        EXPECT_EQ(observer.what, c.what);
      } else {
        EXPECT_TRUE(has_entry_starting(actual, "WebsocketConnectComplete"));
        EXPECT_EQ(observer.refusals, 0);
      }
      client.Close();
      client.SocketClose(socket);
      timeline.take();
      sent.clear();
    }
  }
}

// A response of up to 16384 bytes is read with the setting on; off, one
// that does not end within 1024 bytes is refused as before.
TEST_F(WebsocketClientStrict, ResponseOfUpTo16KbIsReadWithTheSettingOn) {
  const std::string head = RESPONSE;
  const auto padded_to = [&](size_t size) {
    std::string padding = "X-Pad: " + std::string(size - head.size() - 9, 'p') + "\r\n";
    return head.substr(0, head.size() - 2) + padding + "\r\n";
  };
  const struct {
    const char* name;
    bool strict;
    size_t size;
    bool is_accepted;
    uint32_t first_read;
  } cases[] = {
      {"1500 bytes, on", true, 1500, true, 16384},       {"16384 bytes, on", true, 16384, true, 16384},
      {"16385 bytes, on", true, 16385, false, 16384},    {"1024 bytes, off", false, 1024, true, 1024},
      {"1500 bytes, off", false, 1500, false, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = padded_to(c.size);
    ASSERT_EQ(response.size(), c.size);
    ASSERT_EQ(response.substr(response.size() - 4), "\r\n\r\n");
    client.SetStrict(c.strict);
    client.Connect("ws://h");
    FakeSocket* socket = last_socket;
    push_sample_key();
    client.SocketConnectComplete(socket);
    EXPECT_EQ(socket->pending_length, c.first_read);
    timeline.take();
    // In reads of 1000 bytes, as a proxy might pass it on.
    for (size_t at = 0; at < response.size() && socket->reads > socket->reads_answered;) {
      const size_t piece = std::min<size_t>(1000, socket->pending_length);
      deliver(socket, text_bytes(response.substr(at, piece)));
      at += piece;
    }
    const events actual = timeline.take();
    EXPECT_EQ(has_entry_starting(actual, "WebsocketConnectComplete"), c.is_accepted);
    EXPECT_EQ(has_entry_starting(actual, "WebsocketError 1"), !c.is_accepted);
    client.Close();
    client.SocketClose(socket);
    timeline.take();
    sent.clear();
  }
}

// A refused response of up to 16384 bytes is shown in the failure trace as
// far as the default shows one, 1024 bytes, and so is a received accept
// value: a trace line stays within the runner's 1999 characters.
TEST_F(WebsocketClientStrict, FailureTraceOfALongResponseShowsItsFirst1024Bytes) {
  const std::string long_accept(3000, 'A');
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + long_accept + "\r\nX-Pad: " + std::string(5000, 'p') +
                               "\r\n\r\n";
  client.SetStrict(true);
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, text_bytes(response));
  const events actual = timeline.take();
  EXPECT_TRUE(has_entry_starting(actual, "WebsocketError 1"));
  const std::string shown_accept = "trace:     received:  " + long_accept.substr(0, 1024);
  EXPECT_NE(std::find(actual.begin(), actual.end(), shown_accept), actual.end());
  const std::string shown_response =
      "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + response.substr(0, 1024);
  EXPECT_NE(std::find(actual.begin(), actual.end(), shown_response), actual.end());
}

// With the setting on a control frame's payload never takes room of the
// user's buffer, nor waits for one; off, a ping inside a message counts
// against the buffer as before.
TEST_F(WebsocketClientStrict, ControlFramesInsideAMessageDoNotCountAgainstTheBuffer) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "on" : "off");
    client.SetStrict(strict);
    FakeSocket* socket = open();
    client.Recv(buffer, 4);
    user.messages.clear();
    feed(socket, {0x01, 0x03, 'a', 'b', 'c'});
    feed(socket, {0x89, 0x05});
    if (!strict) {
      EXPECT_TRUE(has_entry_starting(timeline.take(), "WebsocketError 5"));
      client.SocketClose(socket);
      timeline.take();
      continue;
    }
    feed(socket, text_bytes("ping!"));
    feed(socket, {0x80, 0x01, 'd'});
    EXPECT_EQ(user.messages, (std::vector<std::string>{"abcd"}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], concat({0x8a, 0x85, 0, 0, 0, 0}, text_bytes("ping!")));
    close_by_server(socket);
  }

  // No buffer armed: the ping is answered at once with the setting on.
  client.SetStrict(true);
  FakeSocket* socket = open();
  feed(socket, {0x89, 0x02, 'h', 'i'});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], concat({0x8a, 0x82, 0, 0, 0, 0}, text_bytes("hi")));
}

}  // namespace
