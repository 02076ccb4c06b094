/*
 * Drives one non-blocking TCP connection on the multiplexer, from resolving the address to
 * reporting the close. The user's calls only change the state, queue output or arm a read and
 * leave the rest to a posted task, so no callback runs inside them. progress() does the work: it
 * advances the handshake, writes, reads, reports finished sends and ends the session, in that
 * order. Errors and ends of the connection meet in close_due, which progress() turns into
 * SocketClose. update_interest() keeps the watched events in line with the state.
 */
#include "net/tcp_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "host/trace.h"

// "[::1]:443" gives host "::1" and port "443"; without brackets the last colon divides, so
// "a:b:80" gives "a:b" and "80". A null address, a missing colon or an empty part gives false, and
// host and port may have been changed by then.
bool split_address(const char* address, std::string* host, std::string* port) {
  if (!address) return false;
  const char* colon;
  if (address[0] == '[') {
    const char* close = strchr(address, ']');
    if (!close || close[1] != ':') return false;
    host->assign(address + 1, close);
    colon = close + 1;
  } else {
    colon = strrchr(address, ':');
    if (!colon) return false;
    host->assign(address, colon);
  }
  port->assign(colon + 1);
  return !host->empty() && !port->empty();
}

TcpSocket* TcpSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) {
  return new TcpSocket(this, iomux, user, use_ipv6);
}

void TcpSocketProvider::record_error(const std::string& text) {
  error = text;
  trace_print("%s", text.c_str());
}

TcpSocket::TcpSocket(TcpSocketProvider* provider, IIoMux* iomux, USocket* user, bool use_ipv6)
    : provider(provider), iomux(iomux), user(user), use_ipv6(use_ipv6), input(INPUT_SIZE) {}

TcpSocket::~TcpSocket() {
  // The multiplexer holds plain pointers to this object and its tasks, so all of them are
  // withdrawn here. Deleting the socket reports nothing to the user.
  close_descriptor();
  iomux->SetTimer(IOMUX_WITHDRAW, static_cast<IoTask*>(&deferred));
  iomux->SetTimer(IOMUX_WITHDRAW, static_cast<IoTask*>(&linger));
}

bool TcpSocket::Connect(const char* address) {
  // A socket connects once. This false brings no callback, while a bad address or a failed lookup
  // below also leads to SocketClose.
  if (state != SOCKET_IDLE) return false;
  state = SOCKET_CONNECTING;
  address_text = address ? address : "";
  std::string port;
  if (!split_address(address, &host, &port)) {
    fail("connect to " + address_text + ": not a host:port address");
    return false;
  }
  addrinfo hints = {};
  hints.ai_family = use_ipv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    fail("connect to " + address_text + ": " + gai_strerror(status));
    return false;
  }
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    sockaddr_storage storage = {};
    memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(storage);
    address_lengths.push_back(entry->ai_addrlen);
  }
  freeaddrinfo(found);
  return connect_next();
}

// Tries the resolved addresses in order until one connects or starts to.
bool TcpSocket::connect_next() {
  std::string last = "no address";
  while (next_address < addresses.size()) {
    const sockaddr_storage& target = addresses[next_address];
    const socklen_t target_length = address_lengths[next_address];
    // Advanced before the try, so that IoReady(), after a connect that failed later, goes on with
    // the next address.
    ++next_address;
    fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = strerror(errno);
      continue;
    }
    // Frames are small and written as they are built: no waiting for more.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (provider->send_buffer_size() > 0) {
      const int size = provider->send_buffer_size();
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), target_length) == 0 || errno == EINPROGRESS) {
      // Even an immediate success is reported from the loop, by writability.
      update_interest();
      return true;
    }
    last = strerror(errno);
    close_descriptor();
  }
  fail("connect to " + address_text + ": " + last);
  return false;
}

void TcpSocket::IoReady(int, uint32_t events) {
  if (state == SOCKET_CONNECTING) {
    // SO_ERROR holds the outcome of the non-blocking connect, 0 for success.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0 && !(events & (EPOLLERR | EPOLLHUP))) {
      connected();
      return;
    }
    if (error == 0) error = ECONNREFUSED;
    trace_print("connect to %s: %s", address_text.c_str(), strerror(error));
    close_descriptor();
    if (next_address < addresses.size()) {
      connect_next();
      return;
    }
    fail("connect to " + address_text + ": " + strerror(error));
    return;
  }
  // The peer ended while nothing was being read: the user learns it only now.
  if (state == SOCKET_OPEN && !read_buffer && !is_draining && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    provider->record_error("connection to " + address_text +
                           (error ? std::string(": ") + strerror(error) : std::string(" closed by the peer")));
    end_of_peer();
  }
  progress();
}

// The peer ended its side; it may still read, so what the user sent (the
// websocket client's answer to the peer's last bytes) goes out first.
void TcpSocket::end_of_peer() {
  peer_ended = true;
  // With output still queued, flush_writes() sets close_due once the queue is empty or cannot go
  // on.
  if (output_head == output.size()) close_due = true;
}

void TcpSocket::connected() {
  state = SOCKET_HANDSHAKING;
  progress();
}

// Posting again before the task ran does nothing, so several Send() calls in a row share one turn.
void TcpSocket::defer() { iomux->Post(static_cast<IoTask*>(&deferred)); }

// Every step returns false once SocketClose has been reported: the user may
// have deleted the socket, so nothing of it may be touched after that.
void TcpSocket::progress() {
  if (state == SOCKET_HANDSHAKING && !advance_session()) return;
  if (state == SOCKET_OPEN || state == SOCKET_SHUTTING) {
    if (!flush_writes()) return;
    if (!pump_reads()) return;
    if (!report_send_results()) return;
    // The session ends only when the queue is empty, so Shutdown() on an open connection does not
    // cut off bytes already accepted.
    if (state == SOCKET_SHUTTING && output_head == output.size() && !session_ended && !close_due) {
      switch (end_session()) {
        case TRANSFER_DONE:
          session_ended = true;
          // With session_ended set, this now discards input until the peer ends its side, which
          // sets close_due.
          if (!pump_reads()) return;
          break;
        case TRANSFER_WANT_READ:
        case TRANSFER_WANT_WRITE:
          break;
        default:
          close_due = true;
          break;
      }
    }
  }
  if (close_due) {
    // All is settled before the callback, the descriptor closed and the state final, because the
    // user may delete the socket in it.
    close_due = false;
    close_descriptor();
    state = SOCKET_CLOSED;
    user->SocketClose(this);
    return;
  }
  update_interest();
}

bool TcpSocket::advance_session() {
  session_want = start_session();
  switch (session_want) {
    case TRANSFER_DONE:
      state = SOCKET_OPEN;
      user->SocketConnectComplete(this);
      return state != SOCKET_CLOSED;
    case TRANSFER_WANT_READ:
    case TRANSFER_WANT_WRITE:
      // False here means waiting, not failure. progress() then returns without reaching its own
      // update_interest(), so the events are set here.
      update_interest();
      return false;
    default:
      fail("connect to " + address_text + ": " + (failure.empty() ? std::string("closed during the handshake") : failure));
      return false;
  }
}

bool TcpSocket::flush_writes() {
  write_waits_for_read = false;
  while (output_head < output.size() && !close_due) {
    size_t moved = 0;
    switch (write_some(output.data() + output_head, output.size() - output_head, &moved)) {
      case TRANSFER_DONE:
        // Sent bytes stay in front until the queue is empty: with 1000 queued and 600 written,
        // output_head is 600 and the next write offers 400.
        output_head += moved;
        written_total += moved;
        break;
      case TRANSFER_WANT_READ:
        if (peer_ended) {  // nothing comes to read: the rest cannot go
          close_due = true;
          return true;
        }
        write_waits_for_read = true;
        return true;
      case TRANSFER_WANT_WRITE:
        return true;
      default:
        // After the peer's end that end is the connection's: no second error.
        if (peer_ended) {
          close_due = true;
          return true;
        }
        fail("send to " + address_text + ": " + failure);
        return true;
    }
  }
  if (output_head == output.size()) {
    output.clear();
    output_head = 0;
    if (peer_ended) close_due = true;
  }
  return true;
}

// At most READS_PER_TURN reads of the transport per turn of the loop: a peer
// that sends without pause must not keep signals and timers from running.
bool TcpSocket::pump_reads() {
  read_waits_for_write = false;
  uint32_t reads = 0;
  if (peer_ended) return true;  // nothing more comes
  while (!close_due) {
    const bool is_discarding = state == SOCKET_SHUTTING || is_draining;
    if (is_discarding) {
      if (state == SOCKET_SHUTTING && !session_ended) return true;
      // Nobody reads any more: what was read ahead goes too.
      input_head = input_tail = 0;
    } else {
      if (!read_buffer) return true;
      if (input_head < input_tail) {
        // Bytes read ahead are used first. With 10 wanted and 4 at hand, 4 are copied; a partial
        // read is then complete, while a full one goes on for the other 6.
        const size_t moved = std::min<size_t>(input_tail - input_head, read_length - read_filled);
        memcpy(read_buffer + read_filled, input.data() + input_head, moved);
        input_head += moved;
        read_filled += static_cast<uint32_t>(moved);
      }
      if (read_filled > 0 && (read_partial || read_filled == read_length)) {
        uint8_t* buffer = read_buffer;
        const uint32_t length = read_filled;
        // Cleared first, so the user may call Recv() inside the callback without meeting its
        // assertion.
        read_buffer = nullptr;
        user->SocketRecvResult(this, buffer, length);
        if (state == SOCKET_CLOSED) return false;
        continue;
      }
      // The read is not complete, so it took every byte read ahead.
      input_head = input_tail = 0;
    }
    // With a limit of 4, the fifth pass would stop here and post. Only reads of the transport
    // count, not those served from input.
    if (reads++ == READS_PER_TURN) {
      defer();
      return true;
    }
    // Large reads go straight to the caller's buffer; small ones read ahead.
    uint8_t* target = input.data();
    size_t room = input.size();
    const bool is_direct = !is_discarding && read_length - read_filled >= INPUT_SIZE / 2;
    if (is_direct) {
      target = read_buffer + read_filled;
      room = read_length - read_filled;
    }
    size_t moved = 0;
    switch (read_some(target, room, &moved)) {
      case TRANSFER_DONE:
        if (is_direct) {
          read_filled += static_cast<uint32_t>(moved);
        } else if (!is_discarding) {
          input_tail = moved;
        }
        break;
      case TRANSFER_WANT_READ:
        return true;
      case TRANSFER_WANT_WRITE:
        read_waits_for_write = true;
        return true;
      case TRANSFER_CLOSED:
        if (state != SOCKET_SHUTTING) provider->record_error("connection to " + address_text + " closed by the peer");
        end_of_peer();
        return true;
      default:
        fail("receive from " + address_text + ": " + failure);
        return true;
    }
  }
  return true;
}

bool TcpSocket::report_send_results() {
  // send_ends holds running totals: sends of 100 and 50 bytes end at 100 and 150, so with 120
  // written only the first is reported. The entry goes before the callback, in which the user may
  // send again.
  while (!send_ends.empty() && send_ends.front() <= written_total) {
    send_ends.pop_front();
    user->SocketSendResult(this);
    if (state == SOCKET_CLOSED) return false;
  }
  return true;
}

void TcpSocket::linger_expired() {
  // The timer may still fire after the close was reported. Otherwise this limits the wait for a
  // peer that does not end its side.
  if (state != SOCKET_SHUTTING) return;
  close_due = true;
  progress();
}

// Gives errors one common end: the descriptor goes at once, the state turns away further Send()
// and Recv() calls, and close_due brings SocketClose. The post provides the turn for callers
// outside progress(), such as Connect().
void TcpSocket::fail(const std::string& text) {
  provider->record_error(text);
  close_descriptor();
  close_due = true;
  if (state != SOCKET_CLOSED) state = SOCKET_SHUTTING;
  defer();
}

void TcpSocket::close_descriptor() {
  if (fd < 0) return;
  // Done before close(), since the kernel may give the number to a new descriptor at once and the
  // multiplexer would still link it to this socket.
  if (watched) iomux->RemoveFd(fd);
  watched = 0;
  close(fd);
  fd = -1;
}

void TcpSocket::update_interest() {
  if (fd < 0) return;
  uint32_t events = 0;
  switch (state) {
    case SOCKET_CONNECTING:
      events = EPOLLOUT;
      break;
    case SOCKET_HANDSHAKING:
      events = session_want == TRANSFER_WANT_WRITE ? EPOLLOUT : EPOLLIN;
      break;
    case SOCKET_OPEN:
    case SOCKET_SHUTTING: {
      if (peer_ended) {  // only the queue is still written
        if (output_head < output.size()) events = EPOLLOUT;
        break;
      }
      const bool wants_input = state == SOCKET_OPEN ? read_buffer != nullptr || is_draining : session_ended;
      // A read that waits for writability leaves EPOLLIN out unless a write needs it: being level
      // triggered, it would wake the loop again and again without progress.
      if ((wants_input && !read_waits_for_write) || write_waits_for_read) events |= EPOLLIN;
      // With no read armed, unread bytes must not wake the loop, but the peer's end still should.
      if (state == SOCKET_OPEN && !wants_input) events |= EPOLLRDHUP;
      if (output_head < output.size() || read_waits_for_write) events |= EPOLLOUT;
      if (state == SOCKET_SHUTTING && !session_ended && output_head == output.size()) events |= EPOLLOUT;
      break;
    }
    default:
      break;
  }
  if (events == watched) return;
  if (events == 0) {
    // A registration without events would still report EPOLLERR and EPOLLHUP, so the descriptor is
    // taken out altogether.
    iomux->RemoveFd(fd);
  } else {
    iomux->AddFd(fd, static_cast<IoHandler*>(this), events);
  }
  watched = events;
}

void TcpSocket::Shutdown() {
  if (state == SOCKET_SHUTTING || state == SOCKET_CLOSED) return;
  read_buffer = nullptr;
  if (state != SOCKET_OPEN) {
    // The connection is not open yet: queued output is dropped, and the close is reported from the
    // loop, not from here.
    close_descriptor();
    close_due = true;
    state = SOCKET_SHUTTING;
    session_ended = true;
    defer();
    return;
  }
  state = SOCKET_SHUTTING;
  iomux->SetTimer(SHUTDOWN_LINGER_MS, static_cast<IoTask*>(&linger));
  defer();
}

bool TcpSocket::Send(const uint8_t* data, uint32_t length) {
  if (state == SOCKET_SHUTTING || state == SOCKET_CLOSED) return false;
  // The bytes are copied, so the caller may reuse data at once; true means queued, not sent.
  // Before the connection is open they wait and go out after the handshake.
  output.insert(output.end(), data, data + length);
  queued_total += length;
  send_ends.push_back(queued_total);
  if (state == SOCKET_OPEN) defer();
  return true;
}

void TcpSocket::DiscardInput() {
  if (state != SOCKET_OPEN || is_draining) return;
  // An outstanding read ends without a result and later Recv() calls are ignored, while Send()
  // goes on working.
  is_draining = true;
  read_buffer = nullptr;
  defer();
}

void TcpSocket::Recv(uint8_t* buffer, uint32_t length, bool receive_partial) {
  if (read_buffer) ASSERT("TcpSocket::Recv() called with a read outstanding");
  // A read turned away here gets no result. Otherwise the buffer must stay valid until the result,
  // Shutdown(), DiscardInput() or SocketClose.
  if (state == SOCKET_SHUTTING || state == SOCKET_CLOSED || is_draining || length == 0) return;
  read_buffer = buffer;
  read_length = length;
  read_filled = 0;
  read_partial = receive_partial;
  if (state == SOCKET_OPEN) defer();
}

TcpSocket::transfer TcpSocket::read_some(uint8_t* buffer, size_t length, size_t* moved) {
  const ssize_t count = recv(fd, buffer, length, 0);
  if (count > 0) {
    *moved = static_cast<size_t>(count);
    return TRANSFER_DONE;
  }
  // Zero means the peer's orderly end, because pump_reads() does not ask for zero bytes.
  if (count == 0) return TRANSFER_CLOSED;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TRANSFER_WANT_READ;
  failure = strerror(errno);
  return TRANSFER_FAILED;
}

TcpSocket::transfer TcpSocket::write_some(const uint8_t* data, size_t length, size_t* moved) {
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE,
  // which by default ends the process.
  const ssize_t count = send(fd, data, length, MSG_NOSIGNAL);
  if (count >= 0) {
    *moved = static_cast<size_t>(count);
    return TRANSFER_DONE;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TRANSFER_WANT_WRITE;
  failure = strerror(errno);
  return TRANSFER_FAILED;
}

TcpSocket::transfer TcpSocket::end_session() {
  // Ends only the sending side, so the peer's remaining bytes can still be read. Closing with
  // bytes unread could reset the connection and lose output the peer has not read yet.
  if (::shutdown(fd, SHUT_WR) == 0) return TRANSFER_DONE;
  failure = strerror(errno);
  return TRANSFER_FAILED;
}
