// The production TCP socket layer behind ISocketProvider and ISocket:
// non-blocking POSIX sockets on an IIoMux (epoll in practice), IPv4 and
// IPv6, name resolution, an output queue. The TLS layer builds on it.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "net/epoll_iomux.h"
#include "websocket/socket.h"

// Splits "host:port" or "[v6]:port" into host (without brackets) and port.
// False when there is no port or an IPv6 bracket is not closed.
bool split_address(const char* address, std::string* host, std::string* port);

class TcpSocketProvider;

// One TCP connection. Callbacks come only from the multiplexer's loop, never
// from inside a call of the socket's user. What the interface leaves open:
//   - Connect resolves the name (blocking, getaddrinfo) and tries each
//     address in turn; a failure is reported by SocketClose alone, and the
//     reason is the provider's last_error.
//   - Send queues what the kernel does not take at once; its SocketSendResult
//     comes when the last of its bytes went to the kernel. Sends that never
//     get there (the connection failed) are not answered.
//   - Shutdown cancels the outstanding read, writes out the queue, ends the
//     session (a FIN; for TLS close_notify first) and waits up to
//     SHUTDOWN_LINGER_MS for the peer's end before the descriptor is closed
//     and SocketClose reported; data arriving meanwhile, and what was read
//     ahead, is discarded.
//   - The peer's end, a reset or any other error closes the socket and is
//     reported by SocketClose; nothing is called after SocketClose. The
//     peer's end is noticed also while no read is outstanding (the client
//     reads nothing more after it refused a frame); bytes not yet read are
//     then dropped.
//   - Reads are served in turns of the multiplexer's loop, at most
//     READS_PER_TURN transport reads each, so that a peer sending without
//     pause cannot keep the loop from its other work.
// Owned by its user (the websocket client); never owns the multiplexer, the
// provider or the user.
class TcpSocket : public ISocket, public IoHandler {
 public:
  static constexpr uint32_t SHUTDOWN_LINGER_MS = 2000;
  static constexpr uint32_t READS_PER_TURN = 16;

  TcpSocket(TcpSocketProvider* provider, IIoMux* iomux, USocket* user, bool use_ipv6);
  ~TcpSocket() override;

  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool Connect(const char* address) override;
  void Shutdown() override;
  bool Send(const uint8_t* data, uint32_t length) override;
  void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) override;

  // For a user that will read nothing more but waits for the peer's end (the
  // websocket client after it refused a frame): the outstanding read is
  // dropped, later ones are refused, and whatever arrives is read and
  // dropped, so that a peer still sending is not held up and its end is
  // reported by SocketClose. Only while the connection is open.
  void DiscardInput();

  void IoReady(int fd, uint32_t events) override;

 protected:
  // Outcome of one step of the transport below the stream.
  enum transfer {
    TRANSFER_DONE,        // the step completed (bytes moved, session up or ended)
    TRANSFER_WANT_READ,   // retry when the descriptor is readable
    TRANSFER_WANT_WRITE,  // retry when the descriptor is writable
    TRANSFER_CLOSED,      // the peer ended the stream in order
    TRANSFER_FAILED,      // an error; failure() says which
  };

  // Once the TCP connection is up: TLS hand shakes here.
  virtual transfer start_session() { return TRANSFER_DONE; }
  virtual transfer read_some(uint8_t* buffer, size_t length, size_t* moved);
  virtual transfer write_some(const uint8_t* data, size_t length, size_t* moved);
  // Ends our direction of the stream (shutdown(SHUT_WR); TLS: close_notify).
  virtual transfer end_session();

  // The host name of the address given to Connect, without brackets.
  const std::string& connect_host() const { return host; }
  int descriptor() const { return fd; }
  // Text for the failure of the last step that returned TRANSFER_FAILED.
  std::string failure;

 private:
  enum socket_state {
    SOCKET_IDLE,         // made, not connecting
    SOCKET_CONNECTING,   // TCP connect in progress
    SOCKET_HANDSHAKING,  // start_session in progress
    SOCKET_OPEN,         // reads and writes flow
    SOCKET_SHUTTING,     // writing out the queue, then ending, then waiting for the peer's end
    SOCKET_CLOSED,       // descriptor closed; SocketClose due or reported
  };

  // Runs the socket's work that must not happen inside a user's call.
  struct Deferred : IoTask {
    TcpSocket* owner;
    explicit Deferred(TcpSocket* owner) : owner(owner) {}
    void IoRun() override { owner->progress(); }
  };
  struct Linger : IoTask {
    TcpSocket* owner;
    explicit Linger(TcpSocket* owner) : owner(owner) {}
    void IoRun() override { owner->linger_expired(); }
  };

  bool connect_next();
  void connected();
  void end_of_peer();
  void progress();
  bool advance_session();
  bool flush_writes();
  bool pump_reads();
  bool report_send_results();
  void linger_expired();
  void fail(const std::string& text);
  void close_descriptor();
  void update_interest();
  void defer();

  static constexpr size_t INPUT_SIZE = 64 * 1024;

  TcpSocketProvider* provider;
  IIoMux* iomux;
  USocket* user;
  bool use_ipv6;
  int fd = -1;
  socket_state state = SOCKET_IDLE;
  bool close_due = false;
  bool session_ended = false;
  bool is_draining = false;  // DiscardInput was called
  bool peer_ended = false;   // the peer's end came: the queue is written out, then the socket closes
  transfer session_want = TRANSFER_DONE;  // what start_session waits for
  bool read_waits_for_write = false;      // TLS: a read needs the descriptor writable
  bool write_waits_for_read = false;      // TLS: a write needs the descriptor readable
  uint32_t watched = 0;                   // events asked of the multiplexer; 0: not watched
  std::string host;
  std::string address_text;
  std::vector<sockaddr_storage> addresses;  // resolved, not yet tried
  std::vector<socklen_t> address_lengths;
  size_t next_address = 0;

  uint8_t* read_buffer = nullptr;  // the outstanding Recv; null when none
  uint32_t read_length = 0;
  uint32_t read_filled = 0;
  bool read_partial = false;
  std::vector<uint8_t> input;  // read ahead of the outstanding Recv
  size_t input_head = 0;
  size_t input_tail = 0;

  std::vector<uint8_t> output;  // bytes not yet taken by the kernel
  size_t output_head = 0;
  uint64_t written_total = 0;
  uint64_t queued_total = 0;
  std::deque<uint64_t> send_ends;  // queued_total at the end of each Send not yet answered

  Deferred deferred{this};
  Linger linger{this};
};

// Makes TcpSockets. Must outlive every socket it made: they report their
// failures to it.
class TcpSocketProvider : public ISocketProvider {
 public:
  // A TcpSocket, for users that need more than ISocket (DiscardInput).
  TcpSocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override;

  // The kernel send buffer of new sockets (SO_SNDBUF); 0 keeps the default.
  void set_send_buffer(int bytes) { send_buffer = bytes; }
  int send_buffer_size() const { return send_buffer; }

  // Why the last socket of this provider failed or was closed by its peer,
  // for its user to show after SocketClose; "" while none did.
  const std::string& last_error() const { return error; }
  void record_error(const std::string& text);

 private:
  int send_buffer = 0;
  std::string error;
};
