// Lets a script drive the websocket client under test: "TestWebsocketClient"
// builds the client with all its doubles, and "WebsocketClientUser" turns
// execute steps into client operations and every client callback into a check.
#pragma once
#include <cstdint>

#include "engine/object.h"
#include "websocket/iomux.h"
#include "websocket/socket.h"
#include "websocket/websocket_api.h"
#include "doubles/vocabulary.h"

// The static driver. Its "start" event builds "iomux", "TcpSocketProvider",
// "TlsSocketProvider" and "WebsocketClientUser", in this order; they live
// until the process ends. It does not remember them. Its boolean attribute
// "request-from-uri" turns on the client's SetRequestFromUri, and "strict"
// its SetStrict (each off when missing), as recorded scripts need.
class TestWebsocketClient : public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_WEBSOCKET_CLIENT.name; }
  TestWebsocketClient() : test_object("TestWebsocketClient") {}
  void exe(uint16_t step) override;
};

// The client's user. Builds the client and keeps it for the rest of the run;
// the multiplexer and providers must outlive it.
class TestWebsocketClientUser : public UWebsocketClient, public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_WEBSOCKET_CLIENT_USER.name; }
  static constexpr uint32_t BUFFER_SIZE = 8192;

  TestWebsocketClientUser(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls, bool request_from_uri,
                          bool strict);

  void WebsocketError(IWebsocketClient* client, int error) override;
  void WebsocketConnectComplete(IWebsocketClient* client) override;
  void WebsocketCloseComplete(IWebsocketClient* client) override;
  void WebsocketSendResult(IWebsocketClient* client) override;
  void WebsocketRecvResult(IWebsocketClient* client, uint8_t* data, uint32_t length, bool text) override;

  // Events "Connect" (attribute "uri"), "Close", "Send" (a "data" child and
  // the boolean "text") and "Recv"; others are ignored.
  void exe(uint16_t step) override;

 private:
  IWebsocketClient* client_;
  uint8_t buffer_[BUFFER_SIZE];  // armed by every "Recv" event
};
