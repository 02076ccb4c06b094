// The websocket client's opening handshake: the response gathered over
// reads and judged, refused responses, the bytes that come after it, and a
// handshake made afresh.
#include "tests/websocket/websocket_client_fixture.h"

namespace {

using namespace websocket_client_fixture;
using WebsocketClientHandshake = WebsocketClientFixture;

TEST_F(WebsocketClientHandshake, AcceptedReadsTheFirstHeaderBeforeTellingTheUser) {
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

struct rejected_case {
  const char* name;
  std::string response;
  events mismatch;  // trace lines before the failure trace
};

TEST_F(WebsocketClientHandshake, RejectedClosesWith1002AndTearsDown) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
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
    deliver(fresh, socket, text_bytes(c.response));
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
TEST_F(WebsocketClientHandshake, Full1024ByteResponseIsJudgedWithinItsBytes) {
  std::string response = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Pad: ";
  const std::string tail = "\r\nSec-WebSocket-Accept: s3pPLMBi";
  response += std::string(WEBSOCKET_RECEIVE_BUFFER_SIZE - response.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(response.size(), WEBSOCKET_RECEIVE_BUFFER_SIZE);
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, text_bytes(response));
  const events actual = timeline.take();
  ASSERT_GE(actual.size(), 5u);
  EXPECT_EQ(actual[1], "trace:     received:  s3pPLMBi");
  EXPECT_EQ(actual[3], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + response);
  EXPECT_EQ(actual[4], "WebsocketError 1");
}

// A response may come in any number of reads: each read asks for the rest
// of the receive buffer, and the header is judged once its blank line came,
// wherever the reads split it.
TEST_F(WebsocketClientHandshake, ResponseInTwoReadsIsJudgedWholeAtEverySplitPoint) {
  const std::string response = RESPONSE;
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
    EXPECT_EQ(timeline.take(),
              (events{on(socket, "Recv " + std::to_string(WEBSOCKET_RECEIVE_BUFFER_SIZE - split) + " partial")}));
    deliver(fresh, socket, text_bytes(response.substr(split)));
    EXPECT_EQ(timeline.take(), (events{"trace: Websocket client connected to h (127.0.0.1, port 81)",
                                       on(socket, "Recv 2"), "WebsocketConnectComplete"}));
  }
}

TEST_F(WebsocketClientHandshake, ResponseInManyReadsWaitsForItsBlankLine) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  const std::string response = RESPONSE;
  for (const char c : response) deliver(socket, bytes{static_cast<uint8_t>(c)});
  const events actual = timeline.take();
  ASSERT_EQ(actual.size(), response.size() - 1 + 3);
  EXPECT_EQ(actual[response.size() - 2], on(socket, "Recv " + std::to_string(WEBSOCKET_RECEIVE_BUFFER_SIZE -
                                                                               response.size() + 1) + " partial"));
  EXPECT_EQ(actual.back(), "WebsocketConnectComplete");
}

// A read that brings nothing ends the response as it stands: without its
// blank line it is refused, whatever it holds. So is a status line other
// than 101 as soon as it is complete.
TEST_F(WebsocketClientHandshake, IncompleteResponseIsRefusedWhenNothingMoreComes) {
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
  deliver(socket, {});
  const events actual = timeline.take();
  ASSERT_GE(actual.size(), 2u);
  EXPECT_EQ(actual[0], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + head);
  EXPECT_EQ(actual[1], "WebsocketError 1");

  client.SocketClose(socket);
  client.Connect("ws://h");
  socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, text_bytes("HTTP/1.1 404 Not Found\r\nContent-"));
  const events refused = timeline.take();
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[0], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\nHTTP/1.1 404 Not Found\r\nContent-");
  EXPECT_EQ(refused[1], "WebsocketError 1");
}

// The response is the bytes delivered, not what the receive buffer still
// holds from the previous handshake.
TEST_F(WebsocketClientHandshake, ResponseIsJudgedOnTheBytesDelivered) {
  FakeSocket* socket = open();
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  // As long as the previous, accepted response.
  std::string refused = "HTTP/1.1 403 Forbidden\r\n";
  refused += std::string(strlen(RESPONSE) - refused.size(), 'x');
  bytes elsewhere = text_bytes(refused);
  client.SocketRecvResult(socket, elsewhere.data(), static_cast<uint32_t>(elsewhere.size()));
  const events actual = timeline.take();
  ASSERT_GE(actual.size(), 2u);
  EXPECT_EQ(actual[0], "trace: WebsocketClient::ScanHandshakeResponse(): Handshake failed.\n" + refused);
  EXPECT_EQ(actual[1], "WebsocketError 1");
}

// Bytes after the blank line are the start of the frame stream, handled as
// if the socket had delivered them, after WebsocketConnectComplete. Each
// read takes what it can from them; the socket is asked only for the rest.
TEST_F(WebsocketClientHandshake, BytesAfterTheResponseAreTheFirstFrames) {
  client.Recv(buffer, sizeof buffer);
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  // A text message, a ping, and the first byte of a binary frame's header.
  deliver(socket, concat(text_bytes(RESPONSE), {0x81, 0x03, 'a', 'b', 'c', 0x89, 0x00, 0x82}));
  const bytes pong = {0x8a, 0x80, 0, 0, 0, 0};
  EXPECT_EQ(timeline.take(), (events{"trace: Websocket client connected to h (127.0.0.1, port 80)",
                                     "WebsocketConnectComplete", "WebsocketRecvResult text 3", on(socket, send_of(pong)),
                                     on(socket, "Recv 1")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(user.message_data, (std::vector<uint8_t*>{buffer}));
  // The rest comes from the socket as usual.
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x02, 'h', 'i'});
  EXPECT_EQ(timeline.take(), (events{on(socket, "Recv 2"), "WebsocketRecvResult binary 2", on(socket, "Recv 2")}));
  EXPECT_EQ(user.messages.back(), "hi");
}

// Many small frames with the response are handled one after the other,
// not by one call inside the other.
TEST_F(WebsocketClientHandshake, ManyFramesAfterTheResponseAreAllHandled) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  const std::string response = RESPONSE;
  const size_t frames = (WEBSOCKET_RECEIVE_BUFFER_SIZE - response.size()) / 2;
  bytes stream = text_bytes(response);
  for (size_t i = 0; i < frames; ++i) stream = concat(stream, {0x81, 0x00});
  deliver(socket, stream);
  EXPECT_EQ(user.messages.size(), frames);
  EXPECT_EQ(timeline.take().back(), on(socket, "Recv 2"));
}

// A waiting payload among the carried bytes is read when a buffer is armed;
// a close frame's payload among them is read into the receive buffer that
// holds them.
TEST_F(WebsocketClientHandshake, CarriedPayloadWaitsForABufferAndACarriedCloseEndsTheConnection) {
  client.Connect("ws://h");
  FakeSocket* socket = last_socket;
  push_sample_key();
  client.SocketConnectComplete(socket);
  timeline.take();
  deliver(socket, concat(text_bytes(RESPONSE), {0x82, 0x02, 'h', 'i', 0x88, 0x05, 0x03, 0xe9, 'b', 'y', 'e'}));
  EXPECT_EQ(timeline.take(),
            (events{"trace: Websocket client connected to h (127.0.0.1, port 80)", "WebsocketConnectComplete"}));
  client.Recv(buffer, sizeof buffer);
  EXPECT_EQ(timeline.take(), (events{"WebsocketRecvResult binary 2",
                                     "trace: WebsocketClient received close-frame (Status 1001 : bye)",
                                     on(socket, send_of(close_frame(1000, "Received close message"))),
                                     "trace: WebsocketClient closing connection (Status 1000 : Received close message)",
                                     on(socket, "Shutdown")}));
  EXPECT_EQ(user.messages, (std::vector<std::string>{"hi"}));
}

// A second connection completion of the current socket hand shakes afresh:
// the message in progress is dropped, and a new message starts at the
// beginning of the armed buffer.
TEST_F(WebsocketClientHandshake, SecondConnectCompletionStartsReceptionAfresh) {
  FakeSocket* socket = open();
  client.Recv(buffer, sizeof buffer);
  feed(socket, {0x01, 0x02, 'a', 'b'});
  timeline.take();
  push_sample_key();
  client.SocketConnectComplete(socket);
  EXPECT_EQ(timeline.take(),
            (events{on(socket, "Recv 1024 partial"), on(socket, send_of(text_bytes(request_for("h"))))}));
  deliver(socket, text_bytes(RESPONSE));
  EXPECT_EQ(timeline.take().back(), "WebsocketConnectComplete");
  feed(socket, {0x81, 0x01});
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
TEST_F(WebsocketClientHandshake, SecondConnectCompletionDropsAWaitingPayload) {
  FakeSocket* socket = open();
  feed(socket, {0x82, 0x05});
  push_sample_key();
  client.SocketConnectComplete(socket);
  client.Recv(buffer, sizeof buffer);
  EXPECT_EQ(timeline.take(),
            (events{on(socket, "Recv 1024 partial"), on(socket, send_of(text_bytes(request_for("h"))))}));
  deliver(socket, text_bytes("HTTP/1.1 403 Forbidden\r\n\r\n"));
  EXPECT_TRUE(has_entry_starting(timeline.take(), "WebsocketError 1"));
}

}  // namespace
