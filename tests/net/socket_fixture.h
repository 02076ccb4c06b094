// Shared pieces of the socket layer's tests: a user that records every
// callback, a loopback listener, and a loop run bounded in time.
#pragma once
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/epoll_iomux.h"
#include "websocket/socket.h"

// Records the callbacks in order ("connect", "send", "recv:<bytes>",
// "close"); reads again after each read when asked to, and deletes the
// socket in SocketClose as the websocket client does.
struct recording_user : USocket {
  IIoMux* iomux = nullptr;
  ISocket* socket = nullptr;
  std::vector<std::string> calls;
  std::string received;
  uint8_t buffer[1 << 16];
  uint32_t next_read = 0;  // 0: no further read
  bool next_partial = true;
  std::deque<std::pair<uint32_t, bool>> reads;  // taken before next_read, in order
  bool stop_on_connect = false;
  size_t stop_after_received = 0;
  size_t stop_after_sends = 0;
  size_t sends = 0;

  void SocketConnectComplete(ISocket*) override {
    calls.push_back("connect");
    read_next();
    if (stop_on_connect) iomux->Stop();
  }
  void read_next() {
    if (!reads.empty()) {
      socket->Recv(buffer, reads.front().first, reads.front().second);
      reads.pop_front();
    } else if (next_read) {
      socket->Recv(buffer, next_read, next_partial);
    }
  }
  void SocketClose(ISocket* reporting) override {
    calls.push_back("close");
    if (reporting == socket) {
      delete socket;
      socket = nullptr;
    }
    iomux->Stop();
  }
  void SocketSendResult(ISocket*) override {
    calls.push_back("send");
    if (++sends == stop_after_sends) iomux->Stop();
  }
  void SocketRecvResult(ISocket*, uint8_t* data, uint32_t length) override {
    const std::string bytes(reinterpret_cast<char*>(data), length);
    calls.push_back("recv:" + bytes);
    received += bytes;
    if (stop_after_received && received.size() >= stop_after_received) {
      iomux->Stop();
      return;
    }
    read_next();
  }
};

// A listening TCP socket on a loopback address and a free port.
struct loopback_listener {
  int fd = -1;
  uint16_t port = 0;

  explicit loopback_listener(bool ipv6 = false, bool listens = true) {
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage = {};
    socklen_t length;
    if (ipv6) {
      sockaddr_in6* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    } else {
      sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    }
    bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    if (listens) listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~loopback_listener() { close(fd); }

  // The next connection, waiting at most two seconds; -1 when none came.
  int accept_one() const {
    timeval wait = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Kills the test process (SIGALRM) if a loop never returns, as a busy one
// would not let the idle time end it: only a guard against a hang.
struct hang_guard {
  explicit hang_guard(unsigned seconds = 60) { alarm(seconds); }
  ~hang_guard() { alarm(0); }
  hang_guard(const hang_guard&) = delete;
  hang_guard& operator=(const hang_guard&) = delete;
};

// Runs the loop until a callback stops it or nothing happened for a while.
inline void run_bounded(EpollIoMux* iomux, uint32_t idle_ms = 3000) {
  iomux->SetTimeout(idle_ms);
  iomux->Run();
}

inline void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) return;
    done += static_cast<size_t>(count);
  }
}

// Reads until the peer's end or until want bytes arrived (2 s at most).
inline std::string read_until(int fd, size_t want) {
  timeval wait = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string bytes;
  char block[65536];
  while (bytes.size() < want) {
    const ssize_t count = read(fd, block, sizeof block);
    if (count <= 0) break;
    bytes.append(block, static_cast<size_t>(count));
  }
  return bytes;
}
