// The websocket listener and connection contracts the message store uses.
#pragma once
#include <cstdint>

class IWebsocketConn;

class UWebsocketListener {
 public:
  // A connection was accepted; the user takes it over.
  virtual void WebsocketListenerAccept(IWebsocketConn* connection) = 0;

 protected:
  ~UWebsocketListener() = default;
};

class IWebsocketListener {
 public:
  virtual ~IWebsocketListener() = default;
  // A listener reporting to user; may return null.
  static IWebsocketListener* Create(UWebsocketListener* user);
};

class UWebsocketConn {
 public:
  virtual void WebsocketRecv(const uint8_t* data, uint32_t length, bool flag) = 0;
  virtual void WebsocketShutdown() = 0;
  virtual ~UWebsocketConn() = default;
};

class IWebsocketConn {
 public:
  virtual ~IWebsocketConn() = default;
  // The user that receives the connection's callbacks from now on.
  virtual void Bind(UWebsocketConn* user) = 0;
};
