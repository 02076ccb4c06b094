// The websocket client's Send: messages cut into frames, the send results
// the user gets and those it does not, sends refused or dropped.
#include "tests/websocket/websocket_client_fixture.h"

namespace {

using namespace websocket_client_fixture;
using WebsocketClientSend = WebsocketClientFixture;

// open() leaves the completion of the upgrade request unreported, so the first SocketSendResult
// after it belongs to that request and is swallowed. The second one belongs to the user's message
// and comes back as WebsocketSendResult.
TEST_F(WebsocketClientSend, HandshakeCompletionDoesNotReachTheUser) {
  FakeSocket* socket = open();
  client.SocketSendResult(socket);
  EXPECT_TRUE(timeline.take().empty());

  random_values.push_back(0x3d21fa37);
  client.Send(reinterpret_cast<const uint8_t*>("Hello"), 5, true);
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 11")}));
  // RFC 6455 section 5.7: "Hello" masked with 37 fa 21 3d.
  ASSERT_EQ(sent.size(), 1u);
  // 0x81 is FIN with the text opcode, 0x85 the mask bit with length 5. The mask value goes out
  // least significant byte first, so 'H' 0x48 ^ 0x37 gives 0x7f, and the fifth byte starts the key
  // again: 'o' 0x6f ^ 0x37 gives 0x58.
  EXPECT_EQ(sent[0], (bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  client.SocketSendResult(socket);
  EXPECT_EQ(timeline.take(), (events{"WebsocketSendResult"}));
}

struct fragment_case {
  uint32_t length;
  bool text;
  std::vector<size_t> sizes;  // bytes of each frame
  std::vector<bytes> heads;   // the first two bytes of each frame
};

// Undoes the masking with the key the frame itself carries, right after the length. It knows the
// 7-bit and the 16-bit length forms, which is enough for payloads of at most 256 bytes; a length
// code of 127 would be misread.
bytes unmask_payload(const bytes& frame) {
  const size_t header = 2 + ((frame[1] & 0x7f) == 126 ? 2 : 0);
  const uint8_t* key = frame.data() + header;
  bytes payload;
  // The key index counts from the first payload byte, not from the frame's start: with a 4-byte
  // header the payload begins at index 8, and index 12 uses key[0] again.
  for (size_t i = header + 4; i < frame.size(); ++i) payload.push_back(frame[i] ^ key[(i - header - 4) % 4]);
  return payload;
}

// A frame is its payload plus 6 bytes, or plus 8 once the length needs the 16-bit form: 300 bytes
// go out as 256 + 8 = 264 and 44 + 6 = 50. The first frame bears the opcode, later ones opcode 0,
// and FIN stands on the last alone.
TEST_F(WebsocketClientSend, MessagesAreCutInto256ByteFramesWithOneSendResult) {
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
    // The four bytes of a key differ from one another, 41 31 21 11 for the first frame, so masking
    // that starts at the wrong key byte does not unmask to the message.
    for (uint32_t i = 0; i < c.sizes.size(); ++i) random_values.push_back(0x01010101u * (i + 1) + 0x10203040u);
    bytes message(c.length);
    // Byte 256 becomes 1 where byte 0 is 0, so a second frame that repeated the first one's data
    // would be noticed.
    for (uint32_t i = 0; i < c.length; ++i) message[i] = static_cast<uint8_t>(i ^ (i >> 8));
    client.Send(message.data(), c.length, c.text);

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
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      client.SocketSendResult(socket);
      EXPECT_TRUE(timeline.take().empty()) << "completion " << i;
    }
    client.SocketSendResult(socket);
    EXPECT_EQ(timeline.take(), (events{"WebsocketSendResult"}));
  }
}

TEST_F(WebsocketClientSend, CompletionReportedFromInsideSendIsCounted) {
  FakeSocket* socket = open();
  client.SocketSendResult(socket);  // the upgrade request
  // The first frame's completion now arrives while Send still has 44 bytes to cut; it must not
  // pass for the end of the message.
  socket->completes_sends_at_once = true;
  const bytes message(300, 'm');
  client.Send(message.data(), 300, false);
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 264"), on(socket, "Send 50"), "WebsocketSendResult"}));
}

TEST_F(WebsocketClientSend, CloseReplyCompletionAfterServerCloseCountsAsAMessage) {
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

TEST_F(WebsocketClientSend, BeforeConnectedIsAnAssertion) {
  const std::string offline = "WebsocketClient::Send() called while client is offline";
  const uint8_t data[1] = {'x'};
  EXPECT_EQ(expect_assertion([&] { client.Send(data, 1, true); }), offline);
  client.Connect("ws://h");
  EXPECT_EQ(expect_assertion([&] { client.Send(data, 1, true); }), offline);
  push_sample_key();
  client.SocketConnectComplete(last_socket);
  EXPECT_EQ(expect_assertion([&] { client.Send(data, 1, true); }), offline);
}

TEST_F(WebsocketClientSend, AfterTheCloseFrameIsDropped) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  client.Close();
  client.Send(reinterpret_cast<const uint8_t*>("x"), 1, true);
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22")}));

  // A data frame received while closing moves the state on; still nothing
  // more is sent.
  feed(socket, {0x81, 0x01, 'a'});
  timeline.take();
  client.Send(reinterpret_cast<const uint8_t*>("x"), 1, true);
  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket already is in closing state"}));
  client.SocketSendResult(socket);
  EXPECT_TRUE(timeline.take().empty());
}

// The frame being received keeps its header while the user sends.
TEST_F(WebsocketClientSend, WhileAFrameIsReadLeavesItsHeaderAlone) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  bytes payload(256, 'p');
  // The code 0x7e makes the client ask for 2 length bytes. One user send falls into that read and
  // one into the 256-byte payload read; neither may alter the length or type of the incoming
  // frame.
  feed(socket, {0x82, 0x7e});
  const bytes outgoing(300, 'o');
  client.Send(outgoing.data(), 300, false);
  feed(socket, {0x01, 0x00});
  client.Send(outgoing.data(), 5, true);
  feed(socket, payload);
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Send 264"), on(socket, "Send 50"),
                                     on(socket, "Recv 256"), on(socket, "Send 11"), "WebsocketRecvResult binary 256",
                                     on(socket, "Recv 2")}));
  ASSERT_EQ(user.messages.size(), 1u);
  EXPECT_EQ(text_bytes(user.messages[0]), payload);
}

}  // namespace
