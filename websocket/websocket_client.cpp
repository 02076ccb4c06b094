#include "websocket/websocket_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/trace.h"
#include "websocket/handshake.h"

namespace {

static_assert(HANDSHAKE_REQUEST_OVERHEAD + WEBSOCKET_HOST_HEADER_SIZE - 1 + WEBSOCKET_MAX_TARGET_LENGTH - 1 <
                  HANDSHAKE_REQUEST_SIZE,
              "the upgrade request for the longest host and target must fit its buffer");

// "[" address "]:" port and a terminator.
constexpr uint32_t CONNECT_ADDRESS_SIZE = 1 + WEBSOCKET_MAX_HOST_LENGTH + 2 + 10 + 1;

// The close reasons here and every trace text of the client are matched by
// scripts byte for byte, misspellings included: they are not to be corrected.
constexpr char REASON_NORMAL[] = "Normal shutown";
constexpr char REASON_HANDSHAKE[] = "Handshake protocol missmatch";
constexpr char REASON_MASKED[] = "Received masked frame from server";
constexpr char REASON_PROTOCOL[] = "Frame / protocol error";
constexpr char REASON_EXT_LENGTH[] = "Rceived ext datalength 0";
constexpr char REASON_TOO_LONG[] = "Recived message is too long";
constexpr char REASON_SERVER_CLOSED[] = "Received close message";
// The strict setting's own reasons.
constexpr char REASON_RESERVED_BITS[] = "Reserved bits set";
constexpr char REASON_RESERVED_OPCODE[] = "Reserved opcode";
constexpr char REASON_CONTROL_FRAME[] = "Invalid control frame";
constexpr char REASON_INVALID_TEXT[] = "Invalid UTF-8 text";
constexpr char REASON_INVALID_CLOSE[] = "Invalid close frame";

constexpr uint16_t STATUS_NORMAL = 1000;
constexpr uint16_t STATUS_PROTOCOL_ERROR = 1002;
constexpr uint16_t STATUS_INVALID_DATA = 1007;
constexpr uint16_t STATUS_TOO_BIG = 1009;

// One row per refusal, in the order of websocket_refused: the function its
// trace names, the client's words for it (the trace is "where: text", with
// the details that follow), and the close frame that answers it.
struct refusal_row {
  websocket_refused what;
  const char* where;
  const char* text;
  uint16_t close_status;
  const char* close_reason;
};

constexpr refusal_row REFUSALS[] = {
    {websocket_refused::response, "WebsocketClient::ScanHandshakeResponse()", "Handshake failed.",
     STATUS_PROTOCOL_ERROR, REASON_HANDSHAKE},
    {websocket_refused::masked_frame, "WebsocketClient::SocketRecvResult()", "Client received masked frame",
     STATUS_PROTOCOL_ERROR, REASON_MASKED},
    {websocket_refused::data_frame_inside_message, "WebsocketClient::SocketRecvResult()",
     "Didn't receive expected continous frame", STATUS_PROTOCOL_ERROR, REASON_PROTOCOL},
    {websocket_refused::continuation_outside_message, "WebsocketClient::ScanWebsocketFrame()",
     "Received unexpected continous frame", STATUS_PROTOCOL_ERROR, REASON_PROTOCOL},
    {websocket_refused::extended_length_zero, "WebsocketClient::ScanHeaderExt()",
     "Websocket-Frame error, datalength = 0", STATUS_PROTOCOL_ERROR, REASON_EXT_LENGTH},
    {websocket_refused::message_too_long, "WebsocektClient::StartReadData()", "Receivebuffer too small", STATUS_TOO_BIG,
     REASON_TOO_LONG},
    {websocket_refused::length_beyond_32_bits, "WebsocektClient::StartReadData()", "Frame payload length to high",
     STATUS_TOO_BIG, REASON_TOO_LONG},
    {websocket_refused::unrequested_extension, "WebsocketClient::ScanHandshakeResponse()",
     "Handshake failed: the server chose an extension the client did not offer", STATUS_PROTOCOL_ERROR,
     REASON_HANDSHAKE},
    {websocket_refused::unrequested_protocol, "WebsocketClient::ScanHandshakeResponse()",
     "Handshake failed: the server chose a subprotocol the client did not offer", STATUS_PROTOCOL_ERROR,
     REASON_HANDSHAKE},
    {websocket_refused::reserved_bits, "WebsocketClient::ScanHeader()", "Reserved bits set with no extension",
     STATUS_PROTOCOL_ERROR, REASON_RESERVED_BITS},
    {websocket_refused::reserved_opcode, "WebsocketClient::ScanHeader()", "Reserved opcode", STATUS_PROTOCOL_ERROR,
     REASON_RESERVED_OPCODE},
    {websocket_refused::fragmented_control, "WebsocketClient::ScanHeader()", "Fragmented control frame",
     STATUS_PROTOCOL_ERROR, REASON_CONTROL_FRAME},
    {websocket_refused::control_too_long, "WebsocketClient::ScanHeader()",
     "Control frame payload longer than 125 bytes", STATUS_PROTOCOL_ERROR, REASON_CONTROL_FRAME},
    {websocket_refused::invalid_text, "WebsocketClient::ScanTextPayload()", "Text message is not valid UTF-8",
     STATUS_INVALID_DATA, REASON_INVALID_TEXT},
    {websocket_refused::close_one_byte, "WebsocketClient::ScanCloseFrame()", "Close frame payload of 1 byte",
     STATUS_PROTOCOL_ERROR, REASON_INVALID_CLOSE},
    {websocket_refused::close_status_invalid, "WebsocketClient::ScanCloseFrame()", "Close frame with an invalid status",
     STATUS_PROTOCOL_ERROR, REASON_INVALID_CLOSE},
    {websocket_refused::close_reason_invalid, "WebsocketClient::ScanCloseFrame()",
     "Close frame reason is not valid UTF-8", STATUS_INVALID_DATA, REASON_INVALID_TEXT},
};

constexpr bool refusals_in_order() {
  for (size_t i = 0; i < sizeof REFUSALS / sizeof REFUSALS[0]; ++i) {
    if (static_cast<size_t>(REFUSALS[i].what) != i) return false;
  }
  return true;
}
static_assert(refusals_in_order(), "REFUSALS lists every refusal in the order of websocket_refused");

const refusal_row& refusal_of(websocket_refused what) { return REFUSALS[static_cast<size_t>(what)]; }

// Close statuses an endpoint may send (RFC 6455 section 7.4.1 and the IANA
// registry: 1012 to 1014 are registered since); 1004 to 1006 and 1015 are
// reserved, 1016 to 2999 unassigned, 3000 to 4999 for libraries and
// applications.
bool is_valid_close_status(uint16_t status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

bool is_valid_text(const uint8_t* text, uint32_t length) {
  utf8_validator validator;
  return validator.feed(text, text + length) && validator.is_complete();
}

}  // namespace

void WebsocketClientObserver::WebsocketCloseSent(IWebsocketClient*, uint16_t, const char*) {}
void WebsocketClientObserver::WebsocketCloseReceived(IWebsocketClient*, uint16_t, const uint8_t*, uint32_t) {}
void WebsocketClientObserver::WebsocketRefused(IWebsocketClient*, const websocket_refusal&) {}

WebsocketClient::WebsocketClient(IIoMux* iomux, UWebsocketClient* user, ISocketProvider* tcp, ISocketProvider* tls)
    : iomux(iomux), user(user), tcp_provider(tcp), tls_provider(tls) {}

WebsocketClient::~WebsocketClient() = default;

void WebsocketClient::Connect(const char* uri) {
  if (conn.status != connection_status::offline) {
    trace_print("WebsocketClient::Connect(): Websocket already connected");
    user->WebsocketError(this, WEBSOCKET_ERROR_CONNECTED);
    return;
  }
  if (!ws_uri_read(&conn.uri, uri, request_from_uri)) {
    user->WebsocketError(this, WEBSOCKET_ERROR_URI);
    return;
  }
  conn.is_strict = strict;
  ConnectSocket();
}

void WebsocketClient::ConnectSocket() {
  conn.status = connection_status::connecting;
  const bool use_ipv6 = strchr(conn.uri.address, ':') != nullptr;
  trace_print("---------- WebsocketClient::Connect() ----------");
  trace_print("Host Name  :  %s", conn.uri.host);
  trace_print("IP Address :  %s", conn.uri.address);
  trace_print("Port       :  %u", conn.uri.port);
  trace_print("TLS/SSL    :  %s", conn.uri.use_tls ? "TRUE" : "FALSE");
  trace_print("------------------------------------------------");

  ISocketProvider* provider = conn.uri.use_tls ? tls_provider : tcp_provider;
  socket.reset(provider->CreateSocket(iomux, this, use_ipv6));

  char connect_address[CONNECT_ADDRESS_SIZE];
  if (use_ipv6) {
    snprintf(connect_address, sizeof connect_address, "[%s]:%u", conn.uri.address, conn.uri.port);
  } else {
    snprintf(connect_address, sizeof connect_address, "%s:%u", conn.uri.address, conn.uri.port);
  }
  // Counted in advance: the upgrade request that SendHandshake sends.
  ++conn.socket_sends;
  socket->Connect(connect_address);
}

void WebsocketClient::SocketConnectComplete(ISocket* reporting) {
  // Only the current socket hand shakes: for a torn-down socket, or one the
  // client never made, the request would go out on another socket or on none.
  if (!reporting || reporting != socket.get()) return;
  // The user closed before the connection was up: nothing to hand shake for.
  if (conn.status == connection_status::closing) {
    CloseConnection();
    return;
  }
  // Connect counted the first request in advance; a repeated completion
  // sends one more.
  if (conn.status != connection_status::connecting) ++conn.socket_sends;
  // Every handshake starts reception afresh: no message in progress, no
  // payload waiting, and the response read as the one read outstanding.
  conn.rx = {};
  conn.rx.read = read_state::response;
  conn.rx.read_length = ResponseLimit();
  reporting->Recv(receive_buffer, ResponseLimit(), true);
  SendHandshake();
}

void WebsocketClient::SendHandshake() {
  conn.status = connection_status::handshake;

  char key[HANDSHAKE_KEY_SIZE];
  handshake_make_key(key);
  handshake_accept_for(key, conn.expected_accept);
  char request[HANDSHAKE_REQUEST_SIZE];
  const uint32_t length = handshake_format_request(request, conn.uri.host_header, key, conn.uri.target);
  socket->Send(reinterpret_cast<const uint8_t*>(request), length);
}

// The response is gathered in the receive buffer, each read appended to the
// last, until its header ends with a blank line; the bytes after it are the
// start of the frame stream. The buffer keeps one byte beyond its size for
// the failure trace's terminator.
void WebsocketClient::ScanHandshakeResponse(const uint8_t* data, uint32_t length) {
  if (!data) length = 0;
  const uint32_t limit = ResponseLimit();
  uint32_t gathered = conn.rx.response_length;
  if (length > limit - gathered) length = limit - gathered;
  uint8_t* target = receive_buffer + gathered;
  if (length > 0 && data != target) memmove(target, data, length);
  // The blank line may straddle two reads.
  const uint32_t search_from = gathered > 3 ? gathered - 3 : 0;
  gathered += length;
  conn.rx.response_length = gathered;

  uint32_t header_length = 0;
  for (uint32_t i = search_from; i + 4 <= gathered; ++i) {
    if (memcmp(receive_buffer + i, "\r\n\r\n", 4) == 0) {
      header_length = i + 4;
      break;
    }
  }
  if (header_length == 0) {
    // A status line other than 101 is refused as soon as it is complete:
    // no further bytes can mend it.
    const uint8_t* line_end = static_cast<const uint8_t*>(memchr(receive_buffer, '\n', gathered));
    if (line_end) {
      const uint32_t line_length = static_cast<uint32_t>(line_end - receive_buffer) + 1;
      const handshake_verdict status = handshake_check_response(receive_buffer, line_length, conn.expected_accept);
      if (status.result == handshake_result::status_not_101) {
        FailHandshake(status, gathered);
        return;
      }
    }
    // A read that brings nothing says no more comes; a full buffer takes no
    // more. Either way the response is judged as it stands, and refused even
    // if it passes, for it has no end.
    if (length > 0 && gathered < limit) {
      ReadSocket(receive_buffer + gathered, limit - gathered, true, read_state::response);
      return;
    }
    FailHandshake(handshake_check_response(receive_buffer, gathered, conn.expected_accept), gathered);
    return;
  }

  handshake_verdict verdict = handshake_check_response(receive_buffer, header_length, conn.expected_accept);
  if (verdict.result == handshake_result::accepted && conn.is_strict) {
    verdict.result = handshake_check_choices(receive_buffer, header_length);
  }
  if (verdict.result != handshake_result::accepted) {
    FailHandshake(verdict, header_length);
    return;
  }
  conn.rx.carried_begin = header_length;
  conn.rx.carried_end = gathered;
  conn.status = connection_status::open;
  trace_print("Websocket client connected to %s (%s, port %u)", conn.uri.host, conn.uri.address, conn.uri.port);
  ReadHeader();
  user->WebsocketConnectComplete(this);
}

// The first length bytes of the receive buffer are the response judged. The
// traces show at most WEBSOCKET_RECEIVE_BUFFER_SIZE bytes of it, all the
// default reads, so that a trace line stays within the trace limit also for
// the strict setting's longer response.
void WebsocketClient::FailHandshake(const handshake_verdict& verdict, uint32_t length) {
  // A missing accept header has no received value to show.
  if (verdict.result == handshake_result::accept_mismatch) {
    trace_print("Sec-WebSocket-Accept Key missmatch:");
    trace_print("    received:  %.*s", static_cast<int>(std::min(verdict.received_length, WEBSOCKET_RECEIVE_BUFFER_SIZE)),
                reinterpret_cast<const char*>(verdict.received_accept));
    trace_print("    expected:  %s", conn.expected_accept);
  }
  receive_buffer[length] = '\0';
  const websocket_refused what = verdict.result == handshake_result::extension_chosen
                                     ? websocket_refused::unrequested_extension
                                 : verdict.result == handshake_result::protocol_chosen
                                     ? websocket_refused::unrequested_protocol
                                     : websocket_refused::response;
  const refusal_row& row = refusal_of(what);
  trace_print("%s: %s\n%.*s", row.where, row.text, static_cast<int>(std::min(length, WEBSOCKET_RECEIVE_BUFFER_SIZE)),
              reinterpret_cast<char*>(receive_buffer));
  Refuse(what, receive_buffer, length);
  user->WebsocketError(this, WEBSOCKET_ERROR_HANDSHAKE);
  Close();
  CloseConnection();
}

void WebsocketClient::Close() {
  if (conn.status == connection_status::offline) {
    trace_print("WebsocketClient::Close(): Websocket not connected!");
    user->WebsocketError(this, WEBSOCKET_ERROR_NOT_CONNECTED);
    return;
  }
  // One close frame per connection (RFC 6455 section 5.5.1).
  if (conn.status == connection_status::closing) {
    trace_print("WebsocketClient::Close(): Websocket already is in closing state");
    return;
  }
  conn.status = connection_status::closing;
  if (!conn.close_reason) {
    conn.close_status = STATUS_NORMAL;
    conn.close_reason = REASON_NORMAL;
  }
  const uint16_t status = static_cast<uint16_t>(conn.close_status);
  const char* reason = conn.close_reason;
  frame.EncodeCloseFrame(status, reason);
  SendFrame(false);
  if (observer) observer->WebsocketCloseSent(this, status, reason);
}

void WebsocketClient::Send(const uint8_t* data, uint32_t length, bool text) {
  if (conn.status == connection_status::offline || conn.status == connection_status::connecting ||
      conn.status == connection_status::handshake) {
    ASSERT("WebsocketClient::Send() called while client is offline");
  }
  // No data after a close frame (RFC 6455 section 5.5.1); nothing is reported.
  if (conn.status == connection_status::closing) return;

  const uint32_t base = WEBSOCKET_FRAME_MASKED | (text ? 0 : WEBSOCKET_FRAME_BINARY);
  const uint8_t opcode = text ? WEBSOCKET_OPCODE_TEXT : WEBSOCKET_OPCODE_BINARY;
  if (length <= WEBSOCKET_MAX_PAYLOAD_SIZE) {
    frame.EncodeFrame(base | WEBSOCKET_FRAME_SINGLE, opcode, data, length);
    SendFrame(true);
  } else {
    frame.EncodeFrame(base | WEBSOCKET_FRAME_FIRST, opcode, data, WEBSOCKET_MAX_PAYLOAD_SIZE);
    SendFrame(false);
    uint32_t offset = WEBSOCKET_MAX_PAYLOAD_SIZE;
    while (length - offset > WEBSOCKET_MAX_PAYLOAD_SIZE) {
      frame.EncodeFrame(base | WEBSOCKET_FRAME_MIDDLE, WEBSOCKET_OPCODE_CONTINUATION, data + offset,
                         WEBSOCKET_MAX_PAYLOAD_SIZE);
      SendFrame(false);
      offset += WEBSOCKET_MAX_PAYLOAD_SIZE;
    }
    frame.EncodeFrame(base | WEBSOCKET_FRAME_LAST, WEBSOCKET_OPCODE_CONTINUATION, data + offset, length - offset);
    SendFrame(true);
  }
}

// Counted before the socket sees the bytes, so that a completion reported
// from inside Send finds the counts already up to date.
void WebsocketClient::SendFrame(bool ends_message) {
  ++conn.socket_sends;
  if (ends_message) ++conn.message_sends;
  socket->Send(frame.buffer, static_cast<uint32_t>(frame.header_length + frame.payload_length));
}

// While the counts differ, the completion belongs to a send that is no
// user message's last frame (upgrade request, close, pong, fragments); once
// they are equal every outstanding send ends a message, the oldest first.
void WebsocketClient::SocketSendResult(ISocket*) {
  if (conn.socket_sends == conn.message_sends) {
    user->WebsocketSendResult(this);
    --conn.message_sends;
  }
  --conn.socket_sends;
}

void WebsocketClient::CloseConnection() {
  trace_print("WebsocketClient closing connection (Status %u : %s)", conn.close_status,
              conn.close_reason ? conn.close_reason : "<no details>");
  conn = {};
  // The torn-down socket is held apart from the current one until it reports
  // SocketClose, so that a Connect in between gets a socket of its own; so
  // is every one torn down before it, however many.
  ISocket* closing = socket.get();
  if (!closing) return;
  closing_sockets.push_back(std::move(socket));
  closing->Shutdown();
}

void WebsocketClient::SocketClose(ISocket* reporting) {
  if (!reporting) return;
  const auto closing =
      std::find_if(closing_sockets.begin(), closing_sockets.end(),
                   [reporting](const std::unique_ptr<ISocket>& held) { return held.get() == reporting; });
  if (closing != closing_sockets.end()) {
    closing_sockets.erase(closing);
  } else if (reporting == socket.get()) {
    // The peer ended the connection without a closing handshake: the client
    // is offline again and holds no socket any more.
    socket.reset();
    conn = {};
  } else {
    return;
  }
  user->WebsocketCloseComplete(this);
}

// The carried bytes are read first; the socket is asked only for the rest.
// A read they complete is handled by RunCarriedReads once the callback or
// call that issued it is over, as a socket's result would be.
void WebsocketClient::ReadSocket(uint8_t* buffer, uint32_t length, bool receive_partial, read_state purpose) {
  conn.rx.read = purpose;
  conn.rx.read_length = length;
  const uint32_t served = TakeCarried(buffer, length);
  conn.rx.read_served = served;
  if (served > 0 && (served == length || receive_partial)) {
    conn.rx.read_done = true;
    return;
  }
  socket->Recv(buffer + served, length - served, receive_partial);
}

// Moves up to length carried bytes into the buffer; the number moved. The
// buffer may be the receive buffer itself (a close payload), before them.
uint32_t WebsocketClient::TakeCarried(uint8_t* buffer, uint32_t length) {
  const uint32_t available = conn.rx.carried_end - conn.rx.carried_begin;
  const uint32_t count = available < length ? available : length;
  if (count == 0) return 0;
  memmove(buffer, receive_buffer + conn.rx.carried_begin, count);
  conn.rx.carried_begin += count;
  return count;
}

// One read after the other, in a loop rather than by recursion: the carried
// bytes may hold many small frames.
void WebsocketClient::RunCarriedReads() {
  while (conn.rx.read_done) {
    conn.rx.read_done = false;
    const read_state purpose = conn.rx.read;
    const uint32_t length = conn.rx.read_served;
    conn.rx.read = read_state::idle;
    conn.rx.read_served = 0;
    HandleRead(purpose, nullptr, length);
  }
}

void WebsocketClient::ReadHeader() { ReadSocket(received.buffer, 2, false, read_state::header); }

void WebsocketClient::FailFrame(websocket_refused what) {
  const refusal_row& row = refusal_of(what);
  trace_print("%s: %s", row.where, row.text);
  Refuse(what);
  Close();
}

// The close status and reason are those of the close frame that answers the
// refusal, and of the teardown after it.
void WebsocketClient::Refuse(websocket_refused what, const uint8_t* response, uint32_t response_length) {
  const refusal_row& row = refusal_of(what);
  conn.close_status = row.close_status;
  conn.close_reason = row.close_reason;
  if (!observer) return;
  observer->WebsocketRefused(this, {what, row.text, row.close_status, row.close_reason, response, response_length});
}

void WebsocketClient::Recv(uint8_t* buffer, uint32_t size) {
  if (conn.armed_buffer) ASSERT("WebsocketClient::Recv() called with an already set receive buffer");
  conn.armed_buffer = buffer;
  conn.armed_size = size;
  // Only a frame that is waiting starts its read here; a Recv from inside
  // WebsocketRecvResult finds no frame waiting.
  if (conn.rx.read == read_state::payload_waiting && conn.armed_buffer) ReadPayload();
  if (!is_handling_reads) {
    is_handling_reads = true;
    RunCarriedReads();
    is_handling_reads = false;
  }
}

void WebsocketClient::SocketRecvResult(ISocket*, uint8_t* data, uint32_t length) {
  const read_state purpose = conn.rx.read;
  conn.rx.read = read_state::idle;
  // Never more than was asked for, whatever the socket reports; the carried
  // bytes the read began with count too.
  const uint32_t asked = conn.rx.read_length - conn.rx.read_served;
  if (length > asked) length = asked;
  length += conn.rx.read_served;
  conn.rx.read_served = 0;

  const bool is_outermost = !is_handling_reads;
  is_handling_reads = true;
  HandleRead(purpose, data, length);
  if (is_outermost) {
    RunCarriedReads();
    is_handling_reads = false;
  }
}

void WebsocketClient::HandleRead(read_state purpose, const uint8_t* data, uint32_t length) {
  switch (purpose) {
    case read_state::response:
      // After Close the handshake is not completed; the response is not needed.
      if (conn.status == connection_status::closing) {
        CloseConnection();
      } else {
        ScanHandshakeResponse(data, length);
      }
      return;
    case read_state::header:
      ScanHeader();
      return;
    case read_state::header_ext:
      ScanHeaderExt();
      return;
    case read_state::payload:
      ScanWebsocketFrame(length);
      return;
    case read_state::text_payload:
      ScanTextPayload(length);
      return;
    case read_state::idle:
    case read_state::payload_waiting:
      // While closing, bytes the peer sends unasked are its next frame header.
      if (conn.status == connection_status::closing) {
        ScanHeader();
        return;
      }
      break;
  }
  // Scripts match this text byte for byte, with the state numbers they
  // know (see TracedStateNumber).
  trace_print("Websocketclient::SocketRecvResult(): unhandled state (%u)", TracedStateNumber(purpose));
  trace_exit(1);
}

// The state numbers traces show: 0 offline, 2 connecting, 3 handshake,
// 5 closing, 6 header, 7 extended header, 8 payload, 9 header inside a
// fragmented message.
uint32_t WebsocketClient::TracedStateNumber(read_state read) const {
  switch (read) {
    case read_state::header:
      return conn.rx.fragmented ? 9 : 6;
    case read_state::header_ext:
      return 7;
    case read_state::payload:
    case read_state::payload_waiting:
    case read_state::text_payload:
      return 8;
    case read_state::idle:
    case read_state::response:
      break;
  }
  switch (conn.status) {
    case connection_status::offline:
      return 0;
    case connection_status::connecting:
      return 2;
    case connection_status::handshake:
      return 3;
    case connection_status::closing:
      return 5;
    case connection_status::open:
      break;
  }
  return 6;
}

void WebsocketClient::ScanHeader() {
  received.DecodeHeader();
  // RFC 6455 section 5.1: a server must not mask its frames.
  if (received.is_masked()) {
    FailFrame(websocket_refused::masked_frame);
    return;
  }
  if (conn.is_strict && RefuseStrictHeader()) return;
  // Section 5.4: inside a fragmented message only continuations and control
  // frames may come (whatever the status, so the closing handshake can end
  // there too), and a continuation only inside one.
  const uint8_t opcode = received.opcode();
  if (conn.rx.fragmented && opcode != WEBSOCKET_OPCODE_CONTINUATION && !received.is_control()) {
    FailFrame(websocket_refused::data_frame_inside_message);
    return;
  }
  if (!conn.rx.fragmented && opcode == WEBSOCKET_OPCODE_CONTINUATION) {
    FailFrame(websocket_refused::continuation_outside_message);
    return;
  }
  if (received.extension_length > 0) {
    ReadSocket(received.buffer + 2, received.extension_length, false, read_state::header_ext);
    return;
  }
  if (received.payload_length > 0) {
    StartReadData();
  } else {
    ScanWebsocketFrame(0);
  }
}

// The strict setting's checks of a header (RFC 6455 sections 5.2 and 5.5);
// whether it was refused. A new data message starts its text afresh.
bool WebsocketClient::RefuseStrictHeader() {
  const uint8_t opcode = received.opcode();
  websocket_refused refused;
  // No extension is negotiated, so no reserved bit has a meaning.
  if (received.buffer[0] & 0x70) {
    refused = websocket_refused::reserved_bits;
  } else if ((opcode >= 3 && opcode <= 7) || opcode >= 11) {
    refused = websocket_refused::reserved_opcode;
  } else if (received.is_control() && !received.is_final()) {
    refused = websocket_refused::fragmented_control;
  } else if (received.is_control() && received.payload_length > 125) {
    // The 7-bit length, before any extended one: 126 and 127 say more follows.
    refused = websocket_refused::control_too_long;
  } else {
    if (opcode == WEBSOCKET_OPCODE_TEXT || opcode == WEBSOCKET_OPCODE_BINARY) conn.rx.text = {};
    return false;
  }
  FailFrame(refused);
  return true;
}

void WebsocketClient::ScanHeaderExt() {
  received.DecodeHeaderExt();
  if (received.payload_length == 0) {
    FailFrame(websocket_refused::extended_length_zero);
    return;
  }
  StartReadData();
}

void WebsocketClient::StartReadData() {
  if (received.opcode() == WEBSOCKET_OPCODE_CLOSE) {
    // Read only what fits the receive buffer: the connection ends with this
    // frame, so the rest of a longer payload is never needed.
    const uint64_t length = received.payload_length;
    ReadSocket(receive_buffer,
               length < WEBSOCKET_RECEIVE_BUFFER_SIZE ? static_cast<uint32_t>(length) : WEBSOCKET_RECEIVE_BUFFER_SIZE,
               false, read_state::payload);
    return;
  }
  // Strict: a ping's data is kept for its pong, and no control payload
  // takes room of the user's buffer or waits for one (at most 125 bytes).
  if (conn.is_strict && received.is_control()) {
    ReadSocket(receive_buffer, static_cast<uint32_t>(received.payload_length), false, read_state::payload);
    return;
  }
  if (!conn.armed_buffer) {
    conn.rx.read = read_state::payload_waiting;
    return;
  }
  ReadPayload();
}

void WebsocketClient::ReadPayload() {
  conn.rx.read = read_state::idle;
  const uint64_t length = received.payload_length;
  websocket_refused refused;
  if (length > 0xFFFFFFFFull) {
    refused = websocket_refused::length_beyond_32_bits;
    const refusal_row& row = refusal_of(refused);
    trace_print("%s: %s (max: 0xFFFFFFFF, length: 0x%llX)", row.where, row.text,
                static_cast<unsigned long long>(length));
  } else if (conn.rx.received_total + length > conn.armed_size) {
    refused = websocket_refused::message_too_long;
    const refusal_row& row = refusal_of(refused);
    trace_print("%s: %s (size = %u, should be %llu)", row.where, row.text, conn.armed_size,
                static_cast<unsigned long long>(conn.rx.received_total + length));
  } else if (conn.is_strict && (received.opcode() == WEBSOCKET_OPCODE_TEXT ||
                                 (received.opcode() == WEBSOCKET_OPCODE_CONTINUATION && conn.rx.text_message))) {
    // Each piece is validated as it comes, so invalid text fails at once.
    conn.rx.frame_read = 0;
    ReadSocket(conn.armed_buffer + conn.rx.received_total, static_cast<uint32_t>(length), true,
               read_state::text_payload);
    return;
  } else {
    ReadSocket(conn.armed_buffer + conn.rx.received_total, static_cast<uint32_t>(length), false, read_state::payload);
    return;
  }
  conn.armed_buffer = nullptr;
  conn.armed_size = 0;
  Refuse(refused);
  user->WebsocketError(this, WEBSOCKET_ERROR_TOO_LONG);
  Close();
}

// A piece of a text frame's payload, after those read before it.
void WebsocketClient::ScanTextPayload(uint32_t length) {
  uint8_t* piece = conn.armed_buffer + conn.rx.received_total + conn.rx.frame_read;
  if (!conn.rx.text.feed(piece, piece + length)) {
    FailFrame(websocket_refused::invalid_text);
    return;
  }
  conn.rx.frame_read += length;
  const uint32_t frame_length = static_cast<uint32_t>(received.payload_length);
  if (conn.rx.frame_read < frame_length) {
    ReadSocket(piece + length, frame_length - conn.rx.frame_read, true, read_state::text_payload);
    return;
  }
  ScanWebsocketFrame(frame_length);
}

void WebsocketClient::ScanWebsocketFrame(uint32_t length) {
  const uint8_t opcode = received.opcode();
  const bool is_final = received.is_final();
  // Strict: a text message must not end inside a character.
  if (conn.is_strict && is_final && !conn.rx.text.is_complete() &&
      (opcode == WEBSOCKET_OPCODE_TEXT || (opcode == WEBSOCKET_OPCODE_CONTINUATION && conn.rx.text_message))) {
    FailFrame(websocket_refused::invalid_text);
    return;
  }
  switch (opcode) {
    case WEBSOCKET_OPCODE_CONTINUATION:
      conn.rx.received_total += length;
      if (is_final) DeliverMessage(conn.rx.received_total);
      break;
    case WEBSOCKET_OPCODE_TEXT:
    case WEBSOCKET_OPCODE_BINARY:
      conn.rx.text_message = opcode == WEBSOCKET_OPCODE_TEXT;
      if (is_final) {
        DeliverMessage(length);
      } else {
        conn.rx.received_total += length;
        conn.rx.fragmented = true;
      }
      break;
    case WEBSOCKET_OPCODE_CLOSE:
      ScanCloseFrame(length);
      return;
    case WEBSOCKET_OPCODE_PING:
      // The pong carries no payload, whatever the ping carried, as scripts
      // pin it; strict, it echoes the ping's data (RFC 6455 section 5.5.3).
      if (conn.is_strict) {
        frame.EncodeFrame(WEBSOCKET_FRAME_MASKED | WEBSOCKET_FRAME_SINGLE, WEBSOCKET_OPCODE_PONG, receive_buffer, length);
      } else {
        frame.EncodeFrame(WEBSOCKET_FRAME_MASKED | WEBSOCKET_FRAME_SINGLE, WEBSOCKET_OPCODE_PONG, nullptr, 0);
      }
      SendFrame(false);
      conn.rx.ping_answered = true;
      break;
    case WEBSOCKET_OPCODE_PONG:
      if (!conn.rx.ping_answered)
        trace_print("WARNING: WebsocketClient::ScanWebsocketFrame(): Received PONG without PING sent");
      conn.rx.ping_answered = false;
      break;
    default:
      // Reserved opcodes mean nothing to the client. Inside a fragmented
      // message the header scan lets only the control ones (11 to 15) through,
      // and the message goes on after them.
      break;
  }
  ReadHeader();
}

// Disarmed before the user is told, so that the callback may arm the next
// buffer; no read is outstanding until it returns, so a Recv inside it
// finds no payload waiting.
void WebsocketClient::DeliverMessage(uint32_t length) {
  uint8_t* message = conn.armed_buffer;
  conn.armed_buffer = nullptr;
  conn.armed_size = 0;
  user->WebsocketRecvResult(this, message, length, conn.rx.text_message);
  conn.rx.text_message = false;
  conn.rx.received_total = 0;
  conn.rx.fragmented = false;
  conn.rx.text = {};
}

// The server's status and reason are traced and told the observer. No
// further read: the connection ends with this frame.
void WebsocketClient::ScanCloseFrame(uint32_t length) {
  // A close payload is only ever read into the receive buffer, as far as it fits.
  if (length > WEBSOCKET_RECEIVE_BUFFER_SIZE) length = WEBSOCKET_RECEIVE_BUFFER_SIZE;
  uint16_t server_status = 0;
  const uint8_t* reason = nullptr;
  uint32_t reason_length = 0;
  // A 1-byte payload holds no complete status: it counts as none.
  if (length >= 2) server_status = static_cast<uint16_t>(receive_buffer[0] << 8 | receive_buffer[1]);
  if (length > 2) {
    receive_buffer[length] = '\0';
    reason = receive_buffer + 2;
    reason_length = length - 2;
  }
  const char* traced_reason = reason ? reinterpret_cast<const char*>(reason) : "<no details>";
  trace_print("WebsocketClient received close-frame (Status %u : %.*s)", static_cast<unsigned>(server_status),
              static_cast<int>(reason ? reason_length : strlen(traced_reason)), traced_reason);
  if (conn.is_strict && RefuseStrictClose(length, server_status, reason, reason_length)) {
    CloseConnection();
    return;
  }
  if (observer) observer->WebsocketCloseReceived(this, server_status, reason, reason_length);
  if (conn.status != connection_status::closing) {
    // Strict, the reply echoes the server's status (RFC 6455 section 5.5.1).
    conn.close_status = conn.is_strict && server_status != 0 ? server_status : STATUS_NORMAL;
    conn.close_reason = REASON_SERVER_CLOSED;
    Close();
  }
  CloseConnection();
}

// The strict setting's checks of a close payload (RFC 6455 sections 5.5.1
// and 7.4); whether it was refused, told and answered (the caller tears down).
bool WebsocketClient::RefuseStrictClose(uint32_t length, uint16_t server_status, const uint8_t* reason,
                                        uint32_t reason_length) {
  websocket_refused refused;
  if (length == 1) {
    refused = websocket_refused::close_one_byte;
  } else if (length >= 2 && !is_valid_close_status(server_status)) {
    refused = websocket_refused::close_status_invalid;
  } else if (reason && !is_valid_text(reason, reason_length)) {
    refused = websocket_refused::close_reason_invalid;
  } else {
    return false;
  }
  FailFrame(refused);
  return true;
}
