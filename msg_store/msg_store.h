// The message store: a sample service that accepts websocket connections and
// prints what they receive on standard output, and answers every FastCGI
// request with a fixed page. Built by the "start" event of "test_msg_store".
#pragma once
#include <cstdint>

#include "msg_store/fcgi.h"
#include "msg_store/websocket_listener.h"
#include "websocket/iomux.h"

// Lives until the process ends; keeps its listener and endpoint, never
// releases them, and owns nothing else.
class msg_store final : public UWebsocketListener, public UFcgi {
 public:
  // Makes the listener first, then the FastCGI endpoint.
  explicit msg_store(IIoMux* iomux);

  // Prints "connect" and hands the connection to a new msg_store_websocket.
  void WebsocketListenerAccept(IWebsocketConn* connection) override;
  // Answers with a fixed HTML page; the socket stays with the endpoint.
  void FcgiRequest(IFcgiSocket* socket) override;

 private:
  IIoMux* iomux_;                 // not owned
  IFcgi* fcgi_;                   // kept, never used or released
  IWebsocketListener* listener_;  // kept, never used or released; may be null
};

// The handler of one accepted connection. Owns the connection and deletes
// it with itself; it deletes itself when the connection ends.
class msg_store_websocket final : public UWebsocketConn {
 public:
  explicit msg_store_websocket(IWebsocketConn* connection) : connection_(connection) {}
  ~msg_store_websocket() override;

  // Prints the message as "%02x " per byte and a line feed.
  void WebsocketRecv(const uint8_t* data, uint32_t length, bool flag) override;
  // Prints "shutdown" and deletes the handler; nothing may call it afterwards.
  void WebsocketShutdown() override;

 private:
  IWebsocketConn* connection_;  // owned
};
