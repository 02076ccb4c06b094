// The websocket client (client side of RFC 6455): connects to a ws or wss
// URI through a socket provider, performs the opening handshake, sends
// masked messages in 256-byte fragments, receives whole and fragmented
// messages into the user's buffer, answers pings and closes the connection.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/utf8.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"
#include "websocket/iomux.h"
#include "websocket/socket.h"
#include "websocket/websocket_api.h"
#include "websocket/ws_uri.h"

// The connection's status. Connect: offline -> connecting; the socket's
// connect completion sends the upgrade request (handshake); an accepted
// response opens the connection. Close sends the one close frame of the
// connection and enters closing from any other status. A received close
// frame or a rejected handshake tears the connection down to offline; the
// socket is released when it reports SocketClose, and the peer closing the
// socket makes the client offline too.
enum class connection_status { offline, connecting, handshake, open, closing };

// The one outstanding socket read, apart from the status: closing does not
// say what is being read, so received bytes are judged by this. A frame is
// read header -> header_ext (when an extended length follows) -> payload;
// payload_waiting is a frame whose payload waits for Recv to arm a buffer,
// with no read outstanding; text_payload (strict setting only) is a text
// frame's payload read in pieces as they arrive, each validated as UTF-8;
// idle is no read outstanding.
enum class read_state { idle, response, header, header_ext, payload, payload_waiting, text_payload };

// The handshake response is gathered, over as many reads as it takes, in a
// buffer of this many bytes; a response whose header does not end within it
// is refused. A close frame's payload is read into it as far as it fits.
constexpr uint32_t WEBSOCKET_RECEIVE_BUFFER_SIZE = 1024;
// With the strict setting the response may take this many bytes: real
// servers behind proxies send cookies and security headers.
constexpr uint32_t WEBSOCKET_STRICT_RESPONSE_SIZE = 16384;

// Owns its sockets (deleted when they report SocketClose, or by the
// destructor) and its frame objects. Never owns the multiplexer, the user or
// the providers; they must outlive it. The user's receive buffer is borrowed
// from Recv until it is reported.
class WebsocketClient : public IWebsocketClient, public USocket {
 public:
  WebsocketClient(IIoMux* iomux, UWebsocketClient* user, ISocketProvider* tcp, ISocketProvider* tls);
  ~WebsocketClient() override;

  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // How the upgrade request names the resource; read by each Connect.
  // Off (the default): the request asks for "/" and the Host header carries
  // the host alone, whatever the URI says. On, as production programs want
  // (servers route by path and check Host): the request line carries the
  // URI's path and query ("/" when it has none; never the fragment), and the
  // Host header the host with ":port" when the port is not the scheme's
  // default (80 for ws, 443 for wss), an IPv6 literal in brackets (RFC 6455
  // section 4.1). A target with a blank or control character, or longer than
  // WEBSOCKET_MAX_TARGET_LENGTH, is then refused with error 4 (ws_uri_read).
  void SetRequestFromUri(bool on) { request_from_uri = on; }

  // RFC 6455 conformance; read by each Connect. Off (the default), the
  // client behaves as scripts pin it. On, as real servers and conformance
  // suites expect: a pong echoes its ping's data (section 5.5.3); reserved
  // bits or opcodes, fragmented control frames and control payloads over
  // 125 bytes are refused (1002); text messages and close reasons must be
  // UTF-8 (1007), validated as each piece of a text frame arrives; a close
  // payload of 1 byte or an invalid status is refused (1002), a valid status
  // is echoed; a response choosing an extension or subprotocol is refused,
  // and one of up to WEBSOCKET_STRICT_RESPONSE_SIZE bytes is read; control
  // payloads go to the receive buffer, never to the user's.
  void SetStrict(bool on) { strict = on; }

  void Connect(const char* uri) override;
  void Close() override;
  void Send(const uint8_t* data, uint32_t length, bool text) override;
  void Recv(uint8_t* buffer, uint32_t size) override;
  void SetObserver(WebsocketClientObserver* added) override { observer = added; }

  void SocketConnectComplete(ISocket* socket) override;
  void SocketClose(ISocket* socket) override;
  void SocketSendResult(ISocket* socket) override;
  void SocketRecvResult(ISocket* socket, uint8_t* data, uint32_t length) override;

 private:
  void ConnectSocket();
  void SendHandshake();
  void ScanHandshakeResponse(const uint8_t* data, uint32_t length);
  void FailHandshake(const handshake_verdict& verdict, uint32_t length);
  void HandleRead(read_state purpose, const uint8_t* data, uint32_t length);
  uint32_t TakeCarried(uint8_t* buffer, uint32_t length);
  void RunCarriedReads();
  void CloseConnection();
  void SendFrame(bool ends_message);
  void ReadSocket(uint8_t* buffer, uint32_t length, bool receive_partial, read_state purpose);
  uint32_t TracedStateNumber(read_state read) const;
  void ReadHeader();
  void FailFrame(websocket_refused what);
  void Refuse(websocket_refused what, const uint8_t* response = nullptr, uint32_t response_length = 0);

  void ScanHeader();
  void ScanHeaderExt();
  void StartReadData();
  void ReadPayload();
  void ScanWebsocketFrame(uint32_t length);
  void DeliverMessage(uint32_t length);
  void ScanCloseFrame(uint32_t length);
  bool RefuseStrictHeader();
  void ScanTextPayload(uint32_t length);
  bool RefuseStrictClose(uint32_t length, uint16_t server_status, const uint8_t* reason, uint32_t reason_length);
  uint32_t ResponseLimit() const {
    return conn.is_strict ? WEBSOCKET_STRICT_RESPONSE_SIZE : WEBSOCKET_RECEIVE_BUFFER_SIZE;
  }

  IIoMux* iomux;
  UWebsocketClient* user;
  WebsocketClientObserver* observer = nullptr;  // see SetObserver
  ISocketProvider* tcp_provider;
  ISocketProvider* tls_provider;
  // Members are released in reverse order: the current socket before the closing ones.
  // Torn-down sockets, each held until it reports SocketClose, oldest first.
  std::vector<std::unique_ptr<ISocket>> closing_sockets;
  std::unique_ptr<ISocket> socket;  // the current connection's socket
  WebsocketFrame frame;                     // outgoing frames
  WebsocketFrame received;                  // the received frame header; a Send cannot touch it
  // Sized for the strict response; one byte for a terminator.
  uint8_t receive_buffer[WEBSOCKET_STRICT_RESPONSE_SIZE + 1] = {};
  bool request_from_uri = false;  // see SetRequestFromUri
  bool strict = false;            // see SetStrict
  // A socket result or a Recv is running reads; reads that carried bytes
  // complete are handled when it ends, never inside another callback.
  bool is_handling_reads = false;

  // What is being received; a new handshake starts it afresh with rx = {}.
  struct reception {
    read_state read = read_state::idle;
    uint32_t read_length = 0;  // length of the outstanding read
    uint32_t read_served = 0;  // of it, bytes taken from the carried bytes
    bool read_done = false;    // the carried bytes completed it; to be handled
    uint32_t response_length = 0;  // bytes of the response gathered in the receive buffer
    // Bytes that came after the response's blank line, kept in the receive
    // buffer at [carried_begin, carried_end): the start of the frame stream,
    // read from before the socket.
    uint32_t carried_begin = 0;
    uint32_t carried_end = 0;
    bool text_message = false;
    uint32_t received_total = 0;  // bytes of the message received so far
    bool fragmented = false;      // inside a fragmented message
    bool ping_answered = false;
    uint32_t frame_read = 0;  // text_payload: bytes of the frame's payload read so far
    utf8_validator text;      // strict: the text message so far
  };

  // Everything that belongs to one connection; a teardown starts the next
  // one afresh with conn = {}.
  struct connection {
    connection_status status = connection_status::offline;
    bool is_strict = false;  // SetStrict as Connect found it
    ws_uri uri;  // what the URI given to Connect means; host and address "" when offline
    char expected_accept[HANDSHAKE_ACCEPT_SIZE] = {};  // Sec-WebSocket-Accept the server must send; "" when none
    uint32_t close_status = 1000;                      // for the next close frame; used only with a reason
    const char* close_reason = nullptr;                // one of the client's constant texts, or null
    // The user's, from Recv until it is reported; a buffer armed before
    // Connect, or before a new handshake, takes the first message.
    uint8_t* armed_buffer = nullptr;
    uint32_t armed_size = 0;
    int32_t socket_sends = 0;   // socket sends not yet completed
    int32_t message_sends = 0;  // user messages not yet reported as sent
    reception rx;
  };
  connection conn;
};
