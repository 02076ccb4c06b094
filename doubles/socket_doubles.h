// The socket layer the websocket client is given in the runner: a provider
// that makes sockets named by the script, and sockets whose every call must be
// the next check step and whose callbacks are injected by execute steps.
#pragma once
#include <cstdint>

#include "engine/object.h"
#include "foundation/xml_io.h"
#include "websocket/socket.h"
#include "doubles/vocabulary.h"

// The socket factory. Keeps no list of the sockets it made; they belong to
// whoever called CreateSocket.
class TestSocketProvider : public ISocketProvider, public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_SOCKET_PROVIDER.name; }
  explicit TestSocketProvider(const char* name) : test_object(name) {}
  // Raises the watch event "_SOCKET_PROVIDER".
  ~TestSocketProvider() override;

  // A TestSocket named by the "ret" of the expected CreateSocket.
  ISocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override;
  void exe(uint16_t) override {}
};

// One socket. Never calls back on its own: connects, sends, reads and closes
// complete only when an execute step says so. The user may delete the socket
// inside any callback, SocketClose in particular.
class TestSocket : public ISocket, public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_SOCKET.name; }
  TestSocket(const char* name, USocket* user) : test_object(name), user_(user) {}
  // Raises the watch event "_SOCKET".
  ~TestSocket() override;

  bool Connect(const char* address) override;
  void Shutdown() override;
  bool Send(const uint8_t* data, uint32_t length) override;
  void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) override;

  // Events "SocketConnectComplete", "SocketClose", "SocketSendResult" and
  // "SocketRecvResult" (with an optional "data" child); others are ignored.
  void exe(uint16_t step) override;

 private:
  // "SocketRecvResult": the "data" child goes into the accepted buffer.
  void deliver(const xml_io& doc, uint16_t event);

  USocket* user_;                  // not owned
  uint8_t* pending_ = nullptr;     // buffer of the last accepted Recv; not owned
  uint32_t pending_length_ = 0;    // its length: deliveries never pass it
};
