// The websocket client's closing handshake from either side, a close while
// a read is in progress or before the handshake, and the sockets held until
// they close.
#include "tests/websocket/websocket_client_fixture.h"

namespace {

using namespace websocket_client_fixture;
using WebsocketClientClose = WebsocketClientFixture;

TEST_F(WebsocketClientClose, WhenOfflineGivesError3) {
  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket not connected!", "WebsocketError 3"}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(WebsocketClientClose, UserCloseSendsOneCloseFrameAndWaitsForTheServer) {
  FakeSocket* socket = open();
  client.Close();
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22")}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], close_frame(1000, "Normal shutown"));
  EXPECT_EQ(random_draws, 1);

  client.Close();
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient::Close(): Websocket already is in closing state"}));

  // The server's close frame gets no second close frame.
  feed(socket, {0x88, 0x02, 0x03, 0xe8});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"),
                                     "trace: WebsocketClient received close-frame (Status 1000 : <no details>)",
                                     "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  EXPECT_EQ(sent.size(), 1u);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

struct server_close_case {
  const char* name;
  bytes stream;  // what the client reads of the close frame
  events reads;  // the reads it issues after the first header read
  std::string traced;
};

TEST_F(WebsocketClientClose, ServerCloseIsTracedAnsweredAndTornDown) {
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
  const bytes reply = close_frame(1000, "Received close message");
  for (const server_close_case& c : cases) {
    SCOPED_TRACE(c.name);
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

// RFC 6455 section 5.4: control frames may come between the fragments of a
// message, also after the user's Close; the closing handshake ends there.
TEST_F(WebsocketClientClose, ServersReplyInsideAFragmentedMessageEndsTheConnection) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x01, 0x01, 'a'});
  client.Close();
  timeline.take();
  random_values.push_back(0);
  feed(socket, {0x89, 0x00});
  feed(socket, {0x88, 0x02, 0x03, 0xe8});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 6"), on(socket, "Recv 2"), on(socket, "Recv 2"),
                                     "trace: WebsocketClient received close-frame (Status 1000 : <no details>)",
                                     "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

// Close while a read is outstanding: the read completes as what it was.
TEST_F(WebsocketClientClose, DuringExtendedLengthReadStillReadsTheFrame) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x82, 0x7e});
  client.Close();
  feed(socket, {0x00, 0x80});
  feed(socket, bytes(128, 'q'));
  feed(socket, {0x88, 0x00});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), on(socket, "Send 22"), on(socket, "Recv 128"),
                                     "WebsocketRecvResult binary 128", on(socket, "Recv 2"),
                                     "trace: WebsocketClient received close-frame (Status 0 : <no details>)",
                                     "trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
}

TEST_F(WebsocketClientClose, InsideAFragmentedMessageStillAcceptsItsContinuation) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x01, 0x01, 'a'});
  client.Close();
  feed(socket, {0x80, 0x01, 'b'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 1"), on(socket, "Recv 2"), on(socket, "Send 22"),
                                     on(socket, "Recv 1"), "WebsocketRecvResult text 2", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"ab"}));
}

TEST_F(WebsocketClientClose, WhileAPayloadWaitsStillReadsIt) {
  FakeSocket* socket = open();
  feed(socket, {0x81, 0x03});
  client.Close();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {'a', 'b', 'c'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22"), on(socket, "Recv 3"), "WebsocketRecvResult text 3",
                                     on(socket, "Recv 2")}));
}

// The waiting mark belongs to its frame: the server's close frame, scanned
// as a header while closing, is read into the receive buffer as far as it
// fits, and a Recv after it starts nothing. The client has a heap block of
// its own, so that a write past its receive buffer is seen by the sanitizer.
TEST_F(WebsocketClientClose, HeaderScannedWhileAPayloadWaitsEndsTheWait) {
  auto owner = std::make_unique<WebsocketClient>(&iomux, &user, &tcp, &tls);
  FakeSocket* socket = open(*owner);
  feed(*owner, socket, {0x81, 0x03});
  owner->Close();
  // 8192 bytes of close payload: status 1001 and a reason of 'r's.
  bytes payload(8192, 'r');
  payload[0] = 0x03;
  payload[1] = 0xe9;
  deliver(*owner, socket, {0x88, 0x7e});
  feed(*owner, socket, {0x20, 0x00});
  owner->Recv(buffer, sizeof buffer);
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

TEST_F(WebsocketClientClose, WhileConnectingTearsDownAtTheConnectCompletion) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  timeline.take();
  client.Close();
  EXPECT_EQ(timeline.take(), (events{on(socket, "Send 22")}));
  client.SocketConnectComplete(socket);
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  EXPECT_EQ(random_draws, 1);
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

TEST_F(WebsocketClientClose, HandshakeResponseAfterCloseIsNotExamined) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  client.Close();
  timeline.take();
  deliver(socket, text_bytes(RESPONSE));
  EXPECT_EQ(timeline.take(), (events{"trace: WebsocketClient closing connection (Status 1000 : Normal shutown)",
                                     on(socket, "Shutdown")}));
  const std::string gone = report_close(client, socket);
  EXPECT_EQ(timeline.take(), (events{gone, "WebsocketCloseComplete"}));
}

// Every torn-down socket stays held until it reports its close, however
// many teardowns come first, and each close is reported to the user.
TEST_F(WebsocketClientClose, EveryTornDownSocketIsHeldUntilItCloses) {
  std::vector<FakeSocket*> torn_down;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    FakeSocket* socket = open();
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

TEST_F(WebsocketClientClose, PeerCloseWithoutHandshakeLeavesTheClientOffline) {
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

TEST_F(WebsocketClientClose, FromASocketTheClientDoesNotHoldIsIgnored) {
  open();
  FakeSocket stray("stray", &client);
  client.SocketClose(&stray);
  EXPECT_TRUE(timeline.take().empty());
}

// The current socket and one still closing from a teardown.
TEST_F(WebsocketClientClose, DestructorReleasesEveryHeldSocket) {
  auto owner = std::make_unique<WebsocketClient>(&iomux, &user, &tcp, &tls);
  FakeSocket* first = open(*owner);
  feed(*owner, first, {0x88, 0x00});
  FakeSocket* second = open(*owner);
  const std::string first_name = first->name;
  const std::string second_name = second->name;
  owner.reset();
  events actual = timeline.take();
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, (events{"~" + first_name, "~" + second_name}));
}

}  // namespace
