// The socket layer the websocket client is given in the runner: a provider
// that makes sockets named by the script, and sockets whose every call must be
// the next check step and whose callbacks are injected by execute steps.
// Also the check pattern every double of the runner follows.
#pragma once
#include <cstdint>

#include "engine/object.h"
#include "websocket/socket.h"

// The expected call for a double named object: the first child element of the
// next step when that step is a "chk" for object, else XML_NONE. The step is
// consumed either way.
uint16_t expected_call(const char* object);

// True when call is an element whose tag is exactly operation.
bool is_call(uint16_t call, const char* operation);

// Compares length bytes at data with the "data" child of call (decoded by
// step_data). A mismatch writes two hex dumps, expected first, and returns
// false; a call without a "data" child returns false without dumps.
bool data_matches(uint16_t call, const uint8_t* data, uint32_t length);

// Writes the check record (a printf format with its arguments) and ends the
// run with cause ("check missed" or "check failed").
[[noreturn]] void check_error(const char* cause, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The socket factory. Keeps no list of the sockets it made; they belong to
// whoever called CreateSocket.
class TestSocketProvider : public ISocketProvider, public test_object {
 public:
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
  USocket* user_;                  // not owned
  uint8_t* pending_ = nullptr;     // buffer of the last accepted Recv; not owned
  uint32_t pending_length_ = 0;    // its length: deliveries never pass it
};
