// The websocket client's receiving: messages whole and fragmented into the
// armed buffer, control frames, messages that do not fit, and frames it
// refuses.
#include "tests/websocket/websocket_client_fixture.h"

namespace {

using namespace websocket_client_fixture;
using WebsocketClientReceive = WebsocketClientFixture;

// The final text frame's header 0x81 0x03 carries length 3, so the client asks the socket for
// exactly 3 bytes, reports them, and then asks for the 2 bytes of the next header. The read of the
// first header is missing from the expected list because it is already outstanding when open()
// returns.
TEST_F(WebsocketClientReceive, WholeTextMessageIsReadReportedThenNextHeader) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x81, 0x03, 'a', 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 3"), "WebsocketRecvResult text 3", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
  // The payload is read straight into the armed buffer, so the callback hands back the caller's
  // own pointer.
  EXPECT_EQ(user.message_data[0], buffer);
  // Disarmed: arming again is no misuse.
  client.Recv(buffer, sizeof buffer);
}

// 0x01 starts a text message without the final bit, and 0x80 is a continuation with it. Only the
// final fragment triggers the callback, with the summed length 2 + 1 = 3 and the type taken from
// the first fragment.
TEST_F(WebsocketClientReceive, FragmentedMessageIsReportedOnce) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x01, 0x02, 'a', 'b'});
  feed(socket, {0x80, 0x01});
  // The second fragment is read behind the 2 bytes already stored; reading it at the start of the
  // buffer would overwrite "ab".
  EXPECT_EQ(socket->pending, buffer + 2);
  feed(socket, {'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Recv 2"), on(socket, "Recv 1"),
                                     "WebsocketRecvResult text 3", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
}

// Both headers encode 256, most significant byte first: 0x01 0x00 in 2 bytes, or the same value
// padded to 8. Read in the wrong order, the 16-bit form would give 1.
TEST_F(WebsocketClientReceive, ExtendedLengthsAreReadBeforeThePayload) {
  bytes payload(256);
  // Descending values 255 to 0 make each byte unique, so a shifted or reordered payload cannot
  // compare equal.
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
    // The same user object serves both rounds, so the first round's message must go before the
    // size check below.
    user.messages.clear();
    feed(socket, concat(c.header, payload));
    EXPECT_EQ(timeline.take(), (events{on(socket, c.extension_read), on(socket, "Recv 256"),
                                       "WebsocketRecvResult binary 256", on(socket, "Recv 2")}));
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(text_bytes(user.messages[0]), payload);
    close_by_server(socket);
  }
}

// With length 0 there is nothing to read, so the client does not wait for a buffer as it does for
// a real payload. The callback gets a null data pointer.
TEST_F(WebsocketClientReceive, EmptyTextFrameIsReportedWithoutABuffer) {
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x00});
  EXPECT_EQ(timeline.take(), (events{"WebsocketRecvResult text 0", on(socket, "Recv 2")}));
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{nullptr}));
}

TEST_F(WebsocketClientReceive, MessageThatDoesNotFitGivesError5AndClosesWith1009) {
  const struct {
    const char* name;
    bytes stream;
    uint32_t armed;
    // Socket reads made between the header and the refusal. The 5-byte message is refused from its
    // 2-byte header alone, while the 64-bit form first needs its 8 extension bytes.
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
    // The order matters: the trace comes first, then the user's error callback, and the close
    // frame goes out last.
    events expected;
    for (const std::string& read : c.reads) expected.push_back(on(socket, read));
    expected.push_back(c.traced);
    expected.push_back("WebsocketError 5");
    expected.push_back(on(socket, send_of(reply)));
    EXPECT_EQ(timeline.take(), expected);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    // Disarmed, and nothing more is read.
    client.Recv(buffer, sizeof buffer);
    // Equal counts mean that no read is outstanding, so the rest of the refused message is never
    // fetched.
    EXPECT_EQ(socket->reads, socket->reads_answered);
    client.SocketClose(socket);
    timeline.take();
  }
}

TEST_F(WebsocketClientReceive, PingIsAnsweredWithAnEmptyPong) {
  FakeSocket* socket = open();
  // Queued before the ping because the pong draws its mask from here. 0xddccbbaa goes out lowest
  // byte first, as aa bb cc dd.
  random_values.push_back(0xddccbbaa);
  feed(socket, {0x89, 0x00});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 6"), on(socket, "Recv 2")}));
  ASSERT_EQ(sent.size(), 1u);
  // 0x8a is a final pong and 0x80 the mask bit with length 0. With the 4 mask bytes this makes the
  // 6 bytes of "Send 6".
  EXPECT_EQ(sent[0], (bytes{0x8a, 0x80, 0xaa, 0xbb, 0xcc, 0xdd}));
  EXPECT_EQ(random_draws, 1);
  client.SocketSendResult(socket);  // the upgrade request
  client.SocketSendResult(socket);  // the pong
  EXPECT_TRUE(timeline.take().empty());

  // A pong after the answered ping is expected; the next one is not.
  feed(socket, {0x8a, 0x00});
  // Answering the ping lets one pong pass silently. That pong uses up the allowance, so the next
  // one is traced, but it is only a warning and reading goes on.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2")}));
  feed(socket, {0x8a, 0x00});
  EXPECT_EQ(timeline.take(),
            (events{"trace: WARNING: WebsocketClient::ScanWebsocketFrame(): Received PONG without PING sent",
                    on(socket, "Recv 2")}));
}

// The pong stays at 6 bytes, so the ping's payload is not echoed. The buffer remains armed
// afterwards: the text frame that follows is delivered without another Recv(), and as "a", with
// nothing left over from "xyz".
TEST_F(WebsocketClientReceive, PingPayloadIsReadIntoTheArmedBufferAndNotReported) {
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
TEST_F(WebsocketClientReceive, ProtocolViolationsCloseWith1002) {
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
    // Arming in each round is legal only because the previous round's buffer has been dropped by
    // then; a buffer still armed would make this call assert.
    client.Recv(buffer, sizeof buffer);
    feed(socket, c.stream);
    const bytes reply = close_frame(1002, c.reason);
    events actual = timeline.take();
    // Guards the index below, which would wrap around on a list with fewer than 2 entries. Only
    // the last two entries are compared, since the reads before them differ from stream to stream.
    ASSERT_GE(actual.size(), 2u);
    EXPECT_EQ(actual[actual.size() - 2], std::string("trace: ") + c.traced);
    EXPECT_EQ(actual.back(), on(socket, send_of(reply)));
    EXPECT_FALSE(has_entry_starting(actual, "WebsocketError"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply);
    EXPECT_EQ(socket->reads, socket->reads_answered);
    client.SocketClose(socket);
    timeline.take();
  }
}

TEST_F(WebsocketClientReceive, BytesInAStateThatReadsNothingEndTheProcess) {
  // After the teardown.
  FakeSocket* socket = open();
  feed(socket, {0x88, 0x00});
  timeline.take();
  // Called directly, since after the teardown there is no read for the server's bytes to answer.
  // The traced number is the client's state: 0 here, 8 while a payload waits for its buffer.
  EXPECT_EQ(expect_assertion([&] { client.SocketRecvResult(socket, socket->pending, 2); }), "exit 1");
  EXPECT_EQ(timeline.take(), (events{"trace: Websocketclient::SocketRecvResult(): unhandled state (0)"}));
  client.SocketClose(socket);
  timeline.take();

  // While a payload waits for a buffer no read is outstanding.
  socket = open();
  feed(socket, {0x81, 0x03});
  EXPECT_EQ(expect_assertion([&] { client.SocketRecvResult(socket, socket->pending, 3); }), "exit 1");
  EXPECT_EQ(timeline.take(), (events{"trace: Websocketclient::SocketRecvResult(): unhandled state (8)"}));
}

TEST_F(WebsocketClientReceive, PayloadWaitsUntilABufferIsArmed) {
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x03});
  EXPECT_TRUE(timeline.take().empty());
  client.Recv(buffer, sizeof buffer);
  // The length 3 was kept from the header, so Recv() itself starts the payload read.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 3")}));
  EXPECT_EQ(socket->pending, buffer);
  feed(socket, {'a', 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{"WebsocketRecvResult text 3", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
}

TEST_F(WebsocketClientReceive, WaitingPayloadIsSizeCheckedWhenTheBufferComes) {
  // The empty first fragment needs no buffer, so the client gets as far as the continuation and
  // waits there.
  FakeSocket* socket = open();
  // An empty first fragment, then a continuation of 3 bytes with no buffer armed.
  feed(socket, {0x01, 0x00, 0x80, 0x03});
  timeline.take();
  client.Recv(buffer, 2);
  // The size check runs inside Recv(): 3 bytes do not fit into 2, so the error callback arrives
  // before Recv() returns.
  EXPECT_EQ(timeline.take(),
            (events{"trace: WebsocektClient::StartReadData(): Receivebuffer too small (size = 2, should be 3)",
                    "WebsocketError 5", on(socket, send_of(close_frame(1009, "Recived message is too long")))}));
}

// The client has to disarm before it calls back. Otherwise the nested Recv() would assert, or the
// buffer it sets would be lost when the callback returns.
TEST_F(WebsocketClientReceive, RecvInsideRecvResultArmsTheNextMessageOnly) {
  FakeSocket* socket = open();
  uint8_t second[16];
  client.Recv(buffer, sizeof buffer);
  user.on_recv_result = [&] {
    client.Recv(second, sizeof second);
    timeline.add("armed inside the callback");
  };
  feed(socket, {0x81, 0x01, 'a'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 1", "armed inside the callback",
                                     on(socket, "Recv 2")}));
  feed(socket, {0x82, 0x02, 'b', 'c'});
  // No second "armed inside the callback" entry is expected, so the hook runs for the first
  // message only.
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), "WebsocketRecvResult binary 2", on(socket, "Recv 2")}));
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{buffer, second}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"a", "bc"}));
}

// The check does not depend on a connection: the client has not been connected here.
TEST_F(WebsocketClientReceive, RecvWithABufferArmedIsAnAssertion) {
  client.Recv(buffer, sizeof buffer);
  EXPECT_EQ(expect_assertion([&] { client.Recv(buffer, sizeof buffer); }),
            "WebsocketClient::Recv() called with an already set receive buffer");
}

// Connecting must keep a buffer that was armed earlier, so a user can arm it first and not miss
// the first message.
TEST_F(WebsocketClientReceive, BufferArmedBeforeConnectReceivesTheFirstMessage) {
  client.Recv(buffer, sizeof buffer);
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x01, 'a'});
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{buffer}));
}

// Outside a fragmented message these opcodes are skipped: no callback, no reply and no close.
// Between fragments, opcode 3 is refused as a protocol violation instead.
TEST_F(WebsocketClientReceive, ReservedOpcodesHaveNoEffect) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  for (uint8_t opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE(static_cast<int>(opcode));
    feed(socket, {static_cast<uint8_t>(0x80 | opcode), 0x00});
    EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2")}));
  }
  // With a payload: read into the armed buffer, not reported.
  feed(socket, {0x83, 0x02, 'z', 'z'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Recv 2")}));
  feed(socket, {0x81, 0x01, 'x'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 1", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(sent.empty());
}

// Between two fragments a ping is answered, a pong or a reserved control
// opcode is taken, and the message still completes.
TEST_F(WebsocketClientReceive, ControlFramesBetweenFragmentsAreHandled) {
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
  // Each round uses a new connection. The pong round still expects the warning although earlier
  // rounds answered pings, so that allowance must not carry over to the next connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket* socket = open();
    user.messages.clear();
    client.Recv(buffer, sizeof buffer);
    feed(socket, {0x01, 0x01, 'a'});
    timeline.take();
    feed(socket, c.control);
    events expected;
    // Traces are logged without a socket, so only the socket calls get the prefix from on().
    for (const std::string& e : c.handled) expected.push_back(e.rfind("trace: ", 0) == 0 ? e : on(socket, e));
    EXPECT_EQ(timeline.take(), expected);
    feed(socket, {0x80, 0x01, 'b'});
    EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), "WebsocketRecvResult text 2", on(socket, "Recv 2")}));
    // The ping's 'p' must not count towards the message: the result is "ab" with length 2, not 3.
    EXPECT_EQ(user.messages, (std::vector<std::string>{"ab"}));
    close_by_server(socket);
  }
}

}  // namespace
