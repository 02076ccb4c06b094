// What the websocket client offers its user, the callbacks it makes, and
// the observer that a user may add to learn what the closing handshake
// carried and what the client refused.
#pragma once
#include <cstdint>

constexpr int WEBSOCKET_ERROR_HANDSHAKE = 1;      // the server's handshake response was rejected
constexpr int WEBSOCKET_ERROR_CONNECTED = 2;      // Connect while not offline
constexpr int WEBSOCKET_ERROR_NOT_CONNECTED = 3;  // Close while offline
constexpr int WEBSOCKET_ERROR_URI = 4;            // not a usable ws or wss URI
constexpr int WEBSOCKET_ERROR_TOO_LONG = 5;       // message does not fit the armed buffer or 32 bits

class IWebsocketClient;

// Callbacks to the client's user; every callback names the client first.
class UWebsocketClient {
 public:
  virtual void WebsocketError(IWebsocketClient* client, int error) = 0;
  virtual void WebsocketConnectComplete(IWebsocketClient* client) = 0;
  // The socket reported SocketClose and was released.
  virtual void WebsocketCloseComplete(IWebsocketClient* client) = 0;
  // A message given to Send has been sent completely.
  virtual void WebsocketSendResult(IWebsocketClient* client) = 0;
  // A whole message arrived in the armed buffer.
  virtual void WebsocketRecvResult(IWebsocketClient* client, uint8_t* data, uint32_t length, bool text) = 0;

 protected:
  ~UWebsocketClient() = default;
};

// What the client refused from the server. Each refusal is answered with a
// close frame (RFC 6455 section 7.4.1: 1002 protocol error, 1007 invalid
// data, 1009 too big).
enum class websocket_refused {
  response,                      // the upgrade response (1002; error 1 follows)
  masked_frame,                  // a frame the server masked (1002; section 5.1)
  data_frame_inside_message,     // a text or binary frame between fragments (1002; section 5.4)
  continuation_outside_message,  // a continuation with no fragmented message (1002; section 5.4)
  extended_length_zero,          // an extended payload length of 0 (1002)
  message_too_long,              // a message longer than the armed buffer (1009; error 5 follows)
  length_beyond_32_bits,         // a payload length above 0xFFFFFFFF (1009; error 5 follows)
  // Refused only with the strict setting (WebsocketClient::SetStrict):
  unrequested_extension,   // the response chose an extension the client did not offer (error 1; section 4.1)
  unrequested_protocol,    // the response chose a subprotocol the client did not offer (error 1; section 4.1)
  reserved_bits,           // RSV1, RSV2 or RSV3 set, no extension negotiated (1002; section 5.2)
  reserved_opcode,         // opcode 3 to 7 or 11 to 15 (1002; section 5.2)
  fragmented_control,      // a control frame without FIN (1002; section 5.5)
  control_too_long,        // a control frame's payload over 125 bytes (1002; section 5.5)
  invalid_text,            // a text message that is not UTF-8 (1007; section 8.1)
  close_one_byte,          // a close payload of 1 byte (1002; section 5.5.1)
  close_status_invalid,    // a close status no endpoint may send (1002; section 7.4)
  close_reason_invalid,    // a close reason that is not UTF-8 (1007; section 5.5.1)
};

// A refusal as the observer is told it. The texts are the client's
// constants, valid as long as the program runs.
struct websocket_refusal {
  websocket_refused what;
  const char* text;          // the client's words for it, as its trace shows them
  uint16_t close_status;     // of the close frame the client answers with
  const char* close_reason;  // of that close frame
  // A refused response (response, unrequested_extension,
  // unrequested_protocol) only: the bytes judged, valid during the call;
  // otherwise null and 0.
  const uint8_t* response;
  uint32_t response_length;
};

// Tells a user what the other callbacks do not: the close frames sent and
// received, and what the client refused, as data. Optional
// (IWebsocketClient::SetObserver); a callback does nothing unless
// overridden. Each is made from inside the client's work and names the
// client first; it must not call the client.
class WebsocketClientObserver {
 public:
  // The client sent its close frame, the one of the connection.
  virtual void WebsocketCloseSent(IWebsocketClient* client, uint16_t status, const char* reason);
  // The server's close frame: status 0 when its payload holds none; reason
  // the payload after the status as far as the client read it (up to 1022
  // bytes), valid during the call; null and 0 when there is none. The
  // client then answers with its close frame unless it sent one, and tears
  // down. A close frame the strict setting refuses is told as the refusal
  // only.
  virtual void WebsocketCloseReceived(IWebsocketClient* client, uint16_t status, const uint8_t* reason,
                                      uint32_t length);
  // Before the client answers the refusal with its close frame (unless it
  // sent one already) and, for the response and the too-long ones, before
  // WebsocketError.
  virtual void WebsocketRefused(IWebsocketClient* client, const websocket_refusal& refusal);

 protected:
  ~WebsocketClientObserver() = default;
};

class IWebsocketClient {
 public:
  virtual ~IWebsocketClient() = default;
  // Connects to a ws or wss URI; answered by WebsocketConnectComplete or WebsocketError.
  virtual void Connect(const char* uri) = 0;
  // Starts the closing handshake; WebsocketCloseComplete ends it.
  virtual void Close() = 0;
  // Sends one message (text: opcode 1, else binary); answered by WebsocketSendResult.
  virtual void Send(const uint8_t* data, uint32_t length, bool text) = 0;
  // Arms buffer for the next received message (one-shot); answered by WebsocketRecvResult.
  virtual void Recv(uint8_t* buffer, uint32_t size) = 0;
  // Adds an observer (null: none, the default); it must outlive the client
  // or be replaced first.
  virtual void SetObserver(WebsocketClientObserver* observer) = 0;
};
