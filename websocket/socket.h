// The socket layer the websocket client is given: a factory, the sockets it
// makes, and the callbacks the socket's user implements. In the runner these
// are test doubles; a production build puts real TCP and TLS behind them.
#pragma once
#include <cstdint>

#include "websocket/iomux.h"

class ISocket;

// Socket callbacks; every callback names the reporting socket first. The user
// may delete the socket inside SocketClose and may call Send and Recv from
// inside any callback. Nothing is ever deleted through this view.
class USocket {
 public:
  // The connection started by ISocket::Connect is established.
  virtual void SocketConnectComplete(ISocket* socket) = 0;
  // The connection is closed (after Shutdown, or by the peer).
  virtual void SocketClose(ISocket* socket) = 0;
  // One earlier Send has completed (in the order of the sends).
  virtual void SocketSendResult(ISocket* socket) = 0;
  // The outstanding Recv has completed: length bytes placed in data.
  virtual void SocketRecvResult(ISocket* socket, uint8_t* data, uint32_t length) = 0;

 protected:
  ~USocket() = default;
};

// One stream connection. Owned by whoever called CreateSocket.
class ISocket {
 public:
  virtual ~ISocket() = default;
  // Starts connecting to "host:port" or "[v6]:port"; answered by SocketConnectComplete.
  virtual bool Connect(const char* address) = 0;
  // Starts closing; answered by SocketClose.
  virtual void Shutdown() = 0;
  // Takes the bytes before returning; each Send is answered by one SocketSendResult.
  virtual bool Send(const uint8_t* data, uint32_t length) = 0;
  // Reads into buffer (valid until SocketRecvResult): exactly length bytes, or
  // with receive_partial 1..length bytes. At most one read is outstanding.
  virtual void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) = 0;
};

// Socket factory. Must always return a socket.
class ISocketProvider {
 public:
  virtual ~ISocketProvider() = default;
  // An unconnected socket reporting to user; use_ipv6 when the address that
  // will be connected is an IPv6 literal.
  virtual ISocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) = 0;
};
