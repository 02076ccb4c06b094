// What the websocket client offers its user, and the callbacks it makes.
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
};
