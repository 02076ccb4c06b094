// Fuzz target for the websocket client's reception, driven through a socket
// double that keeps the socket contract (a connect completes once, a send
// completes once, a shut-down socket delivers nothing more) while the input
// decides what happens when. The input is a list of operations, each an
// operation byte (its value modulo 8) and its operands:
//   0 n_lo n_hi bytes  the current socket's outstanding read gets the n bytes
//                      (as far as its buffer holds) and is reported as n long
//   1 k                socket k (of those alive) completes its connect
//   2 k                socket k is closed
//   3 k                socket k completes its oldest send
//   4 n_lo n_hi        the user arms a buffer of n bytes
//   5 n bytes          the user sends the n bytes (text when n is odd)
//   6                  the user closes
//   7 n bytes          the user connects to the n bytes as a URI
//                      (n 0: to ws://server:81/chat)
// GetRandom gives 0, so the accept value the server must send is fixed.
// Checks, beyond running under the sanitizers: no socket ever has two reads
// outstanding, every trace fits the trace limit, a message is reported in the
// buffer last armed and within its size, and bytes are never delivered in a
// state that reads nothing (the double only completes reads the client made).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/trace.h"
#include "websocket/random.h"
#include "websocket/websocket_client.h"

namespace {

constexpr int TRACE_LIMIT = 1999;  // characters of one trace line in the runner

struct misuse {};  // an assertion: the run ends there, as it would in the runner

void check(bool condition) {
  if (!condition) __builtin_trap();
}

class fuzz_socket;
std::vector<fuzz_socket*> alive;  // in order of creation

class fuzz_socket : public ISocket {
 public:
  explicit fuzz_socket(USocket* user) : user(user) { alive.push_back(this); }
  ~fuzz_socket() override {
    for (size_t i = 0; i < alive.size(); ++i) {
      if (alive[i] == this) alive.erase(alive.begin() + static_cast<long>(i));
    }
  }
  bool Connect(const char* address) override {
    check(address != nullptr && strlen(address) < 300);
    is_connecting = true;
    return true;
  }
  void Shutdown() override { is_shut_down = true; }
  bool Send(const uint8_t* data, uint32_t length) override {
    check(data != nullptr || length == 0);
    for (uint32_t i = 0; i < length; ++i) sent_checksum += data[i];
    ++sends;
    return true;
  }
  void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) override {
    check(read == nullptr);  // at most one read outstanding
    check(buffer != nullptr);
    read = buffer;
    read_length = length;
    partial = receive_partial;
  }

  USocket* const user;
  bool is_connecting = false;
  bool is_shut_down = false;
  bool is_closed = false;
  uint32_t sends = 0;
  uint8_t* read = nullptr;
  uint32_t read_length = 0;
  bool partial = false;
  uint8_t sent_checksum = 0;
};

class fuzz_provider : public ISocketProvider {
 public:
  ISocket* CreateSocket(IIoMux*, USocket* user, bool) override { return new fuzz_socket(user); }
};

class null_iomux : public IIoMux {
 public:
  void Run() override {}
  void AddFd(int, void*, uint32_t) override {}
  void RemoveFd(int) override {}
  void SetTimeout(uint32_t) override {}
  bool IsRunning() override { return true; }
  void Post(void*) override {}
  void Stop() override {}
  void Wake() override {}
  void SetTimer(uint32_t, void*) override {}
};

class fuzz_user : public UWebsocketClient {
 public:
  void WebsocketError(IWebsocketClient*, int error) override {
    check(error >= 1 && error <= 5);
    if (error == WEBSOCKET_ERROR_TOO_LONG) armed = nullptr;
  }
  void WebsocketConnectComplete(IWebsocketClient*) override {}
  void WebsocketCloseComplete(IWebsocketClient*) override {}
  void WebsocketSendResult(IWebsocketClient*) override {}
  void WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool) override {
    if (length > 0) check(data != nullptr && data == armed && length <= armed_size);
    if (data) check(data == armed);
    armed = nullptr;
  }

  std::vector<std::unique_ptr<uint8_t[]>> buffers;  // kept until the input ends
  uint8_t* armed = nullptr;
  uint32_t armed_size = 0;
};

// Reads operands; past the end of the input every byte is 0.
struct reader {
  const uint8_t* p;
  const uint8_t* end;
  bool at_end() const { return p >= end; }
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint16_t word() {
    uint16_t low = byte();
    return static_cast<uint16_t>(low | byte() << 8);
  }
  std::vector<uint8_t> bytes(size_t n) {
    size_t available = static_cast<size_t>(end - p);
    if (n > available) n = available;
    std::vector<uint8_t> out(p, p + n);
    p += n;
    return out;
  }
};

fuzz_socket* pick(uint8_t k) { return alive.empty() ? nullptr : alive[k % alive.size()]; }

// The socket the client reads from: the newest one not shut down.
fuzz_socket* current() {
  for (size_t i = alive.size(); i > 0; --i) {
    if (!alive[i - 1]->is_shut_down && !alive[i - 1]->is_closed) return alive[i - 1];
  }
  return nullptr;
}

void step(WebsocketClient& client, fuzz_user& user, reader& in) {
  const uint8_t operation = in.byte() % 8;
  switch (operation) {
    case 0: {
      const uint16_t n = in.word();
      std::vector<uint8_t> data = in.bytes(n);
      fuzz_socket* s = current();
      if (!s || !s->read) return;
      uint8_t* buffer = s->read;
      const uint32_t fits = data.size() < s->read_length ? static_cast<uint32_t>(data.size()) : s->read_length;
      if (fits) memcpy(buffer, data.data(), fits);
      s->read = nullptr;
      s->user->SocketRecvResult(s, buffer, n);
      return;
    }
    case 1: {
      fuzz_socket* s = pick(in.byte());
      if (!s || !s->is_connecting || s->is_closed) return;
      s->is_connecting = false;
      s->user->SocketConnectComplete(s);
      return;
    }
    case 2: {
      fuzz_socket* s = pick(in.byte());
      if (!s || s->is_closed) return;
      s->is_closed = true;
      s->read = nullptr;
      s->user->SocketClose(s);  // may delete s
      return;
    }
    case 3: {
      fuzz_socket* s = pick(in.byte());
      if (!s || s->sends == 0 || s->is_closed) return;
      --s->sends;
      s->user->SocketSendResult(s);
      return;
    }
    case 4: {
      const uint16_t n = in.word();
      user.buffers.emplace_back(new uint8_t[n ? n : 1]);
      user.armed = user.buffers.back().get();
      user.armed_size = n;
      client.Recv(user.armed, n);
      return;
    }
    case 5: {
      const uint8_t n = in.byte();
      std::vector<uint8_t> data = in.bytes(n);
      client.Send(data.data(), static_cast<uint32_t>(data.size()), (n & 1) != 0);
      return;
    }
    case 6:
      client.Close();
      return;
    default: {
      const uint8_t n = in.byte();
      std::vector<uint8_t> uri = in.bytes(n);
      std::string text = n == 0 ? std::string("ws://server:81/chat") : std::string(uri.begin(), uri.end());
      client.Connect(text.c_str());
      return;
    }
  }
}

}  // namespace

void trace_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  check(length >= 0 && length <= TRACE_LIMIT);
}

void ASSERT(const char*) { throw misuse{}; }

// Only bytes delivered in a state that reads nothing end the process; the
// double never delivers without an outstanding read.
void trace_exit(int) { __builtin_trap(); }

uint32_t GetRandom() { return 0; }

// Each input is played twice: with the client's strict setting off and on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool strict : {false, true}) {
    null_iomux iomux;
    fuzz_provider tcp, tls;
    fuzz_user user;
    auto client = std::make_unique<WebsocketClient>(&iomux, &user, &tcp, &tls);
    client->SetStrict(strict);
    reader in{data, data + size};
    try {
      for (unsigned steps = 0; !in.at_end() && steps < 10000; ++steps) step(*client, user, in);
    } catch (const misuse&) {
    }
    client.reset();
    check(alive.empty());
  }
  return 0;
}
