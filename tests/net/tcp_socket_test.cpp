#include "net/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <atomic>
#include <string>
#include <thread>

#include "tests/net/socket_fixture.h"

namespace {

TEST(SplitAddress, HostAndPortOfEveryForm) {
  struct row {
    const char* address;
    bool is_split;
    const char* host;
    const char* port;
  };
  const row rows[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8080", true, "::1", "8080"},
      {"localhost:9", true, "localhost", "9"},
      {"[fe80::1]", false, "", ""},  // no port
      {"[::1:80", false, "", ""},    // bracket not closed
      {"nocolon", false, "", ""},
      {":80", false, "", ""},         // no host
      {"host:", false, "host", ""},  // no port
  };
  for (const row& r : rows) {
    std::string host;
    std::string port;
    EXPECT_EQ(split_address(r.address, &host, &port), r.is_split) << r.address;
    if (r.is_split) {
      EXPECT_EQ(host, r.host) << r.address;
      EXPECT_EQ(port, r.port) << r.address;
    }
  }
}

struct TcpSocketConnection : ::testing::Test {
  EpollIoMux mux;
  TcpSocketProvider provider;
  recording_user user;

  void SetUp() override { user.iomux = &mux; }
  void TearDown() override { delete user.socket; }

  void connect_to(const std::string& address, bool use_ipv6 = false) {
    user.socket = provider.CreateSocket(&mux, &user, use_ipv6);
    user.socket->Connect(address.c_str());
  }
  void connect_and_accept(const loopback_listener& listener, int* server, const std::string& host = "127.0.0.1") {
    const bool use_ipv6 = host.find(':') != std::string::npos;
    connect_to(use_ipv6 ? "[" + host + "]:" + std::to_string(listener.port) : host + ":" + std::to_string(listener.port),
               use_ipv6);
    *server = listener.accept_one();
    ASSERT_GE(*server, 0);
  }
};

TEST_F(TcpSocketConnection, ExchangesBytesWithExactAndPartialReads) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.reads = {{5, false}};
  user.next_read = 100;
  write_all(server, "hello world");
  user.stop_after_received = 11;
  run_bounded(&mux);
  // The exact read waits for all five bytes; the next takes what is there.
  ASSERT_GE(user.calls.size(), 2u);
  EXPECT_EQ(user.calls[0], "connect");
  EXPECT_EQ(user.calls[1], "recv:hello");
  EXPECT_EQ(user.received, "hello world");

  user.socket->Send(reinterpret_cast<const uint8_t*>("abc"), 3);
  user.socket->Send(reinterpret_cast<const uint8_t*>("def"), 3);
  user.stop_after_sends = 2;
  run_bounded(&mux);
  EXPECT_EQ(user.sends, 2u);
  EXPECT_EQ(read_until(server, 6), "abcdef");
  close(server);
}

TEST_F(TcpSocketConnection, ConnectsOverIpv6Loopback) {
  loopback_listener listener(true);
  int server;
  connect_and_accept(listener, &server, "::1");
  user.next_read = 100;
  write_all(server, "over six");
  user.stop_after_received = 8;
  run_bounded(&mux);
  EXPECT_EQ(user.received, "over six");
  close(server);
}

// "localhost" may resolve to ::1 first; the listener is on 127.0.0.1 only,
// so the connection needs the next address after a refusal.
TEST_F(TcpSocketConnection, ResolvesANameAndTriesEachAddress) {
  loopback_listener listener;
  connect_to("localhost:" + std::to_string(listener.port));
  user.next_read = 0;
  std::thread server([&] {
    const int fd = listener.accept_one();
    if (fd >= 0) {
      write_all(fd, "named");
      close(fd);
    }
  });
  user.next_read = 100;
  user.stop_after_received = 5;
  run_bounded(&mux);
  server.join();
  EXPECT_EQ(user.received, "named");
}

TEST_F(TcpSocketConnection, RefusedConnectIsReportedBySocketCloseAlone) {
  loopback_listener bound_only(false, false);  // holds the port without listening
  connect_to("127.0.0.1:" + std::to_string(bound_only.port));
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0], "close");
  EXPECT_NE(provider.last_error().find("Connection refused"), std::string::npos) << provider.last_error();
}

TEST_F(TcpSocketConnection, UnusableAddressIsReportedFromTheLoopNotFromConnect) {
  user.socket = provider.CreateSocket(&mux, &user, false);
  EXPECT_FALSE(user.socket->Connect("no port here"));
  EXPECT_TRUE(user.calls.empty());
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0], "close");
  EXPECT_NE(provider.last_error().find("not a host:port"), std::string::npos) << provider.last_error();
}

TEST_F(TcpSocketConnection, PeerResetEndsTheConnection) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.next_read = 10;
  user.stop_on_connect = true;
  run_bounded(&mux);
  const linger abort_on_close = {1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close(server);  // RST
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 2u);
  EXPECT_EQ(user.calls[1], "close");
  EXPECT_NE(provider.last_error().find("reset"), std::string::npos) << provider.last_error();
}

TEST_F(TcpSocketConnection, PeerCloseComesAfterTheBytesSentBeforeIt) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.next_read = 3;
  user.next_partial = false;
  write_all(server, "abcdef");
  close(server);
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 4u);
  EXPECT_EQ(user.calls[1], "recv:abc");
  EXPECT_EQ(user.calls[2], "recv:def");
  EXPECT_EQ(user.calls[3], "close");
  EXPECT_NE(provider.last_error().find("closed by the peer"), std::string::npos) << provider.last_error();
}

// The websocket client reads nothing more after it refused a frame; the
// peer's end must still reach it.
TEST_F(TcpSocketConnection, PeerCloseIsReportedWhileNothingIsRead) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.stop_on_connect = true;
  run_bounded(&mux);
  write_all(server, "unread");
  close(server);
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 2u);
  EXPECT_EQ(user.calls[1], "close");
}

// Answers what it reads and then reads on or drops the rest, as the
// websocket client answers a frame it refuses with its close frame.
struct answering_user : recording_user {
  bool discards = false;
  void SocketRecvResult(ISocket* reporting, uint8_t* data, uint32_t length) override {
    calls.push_back("recv:" + std::string(reinterpret_cast<char*>(data), length));
    static const uint8_t answer[] = "answer";
    socket->Send(answer, sizeof answer - 1);
    if (discards) {
      static_cast<TcpSocket*>(reporting)->DiscardInput();
    } else {
      socket->Recv(buffer, sizeof buffer, true);
    }
  }
};

// A peer that ended its side after its last bytes still reads: what the
// user sends in answer to them goes out before the socket closes, even when
// the peer's end is read in the same turn as the bytes.
TEST_F(TcpSocketConnection, PeerEndAfterItsBytesStillGetsTheAnswerToThem) {
  for (const bool discards : {false, true}) {
    SCOPED_TRACE(discards ? "discarding after the answer" : "reading after the answer");
    loopback_listener listener;
    answering_user answering;
    answering.iomux = &mux;
    answering.discards = discards;
    answering.stop_on_connect = true;
    answering.socket = provider.CreateSocket(&mux, &answering, false);
    answering.socket->Connect(("127.0.0.1:" + std::to_string(listener.port)).c_str());
    const int server = listener.accept_one();
    ASSERT_GE(server, 0);
    run_bounded(&mux);
    answering.socket->Recv(answering.buffer, sizeof answering.buffer, true);
    write_all(server, "bad");
    shutdown(server, SHUT_WR);
    run_bounded(&mux);
    ASSERT_EQ(answering.calls.back(), "close");
    std::string got;
    char block[64];
    for (ssize_t n; (n = read(server, block, sizeof block)) > 0;) got.append(block, static_cast<size_t>(n));
    EXPECT_EQ(got, "answer");
    close(server);
    delete answering.socket;
  }
}

// A small kernel send buffer and a peer that reads late: most of the bytes
// wait in the socket's queue, and each Send is answered once its last byte
// went out, in order, with every byte arriving intact.
TEST_F(TcpSocketConnection, QueuesWhatTheKernelDoesNotTakeAndAnswersEachSendInOrder) {
  provider.set_send_buffer(4096);
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  const int small = 65536;
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  user.stop_on_connect = true;
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 1u);

  constexpr int SENDS = 32;
  constexpr size_t SIZE = 64 * 1024;
  std::string expected;
  for (int i = 0; i < SENDS; ++i) {
    std::string block(SIZE, static_cast<char>('a' + i % 26));
    block[0] = static_cast<char>(i);
    expected += block;
    user.socket->Send(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size()));
  }
  user.stop_after_sends = 0;
  run_bounded(&mux, 200);  // the peer reads nothing yet: sends wait
  EXPECT_LT(user.sends, static_cast<size_t>(SENDS));

  std::string arrived;
  std::thread reader([&] { arrived = read_until(server, expected.size()); });
  user.stop_after_sends = SENDS;
  run_bounded(&mux);
  reader.join();
  EXPECT_EQ(user.sends, static_cast<size_t>(SENDS));
  EXPECT_TRUE(arrived == expected) << "arrived " << arrived.size() << " of " << expected.size() << " bytes";
  close(server);
}

// Shutdown writes out the queue, answers the sends, ends the stream and
// reports SocketClose once the peer ends too; the user deletes the socket there.
TEST_F(TcpSocketConnection, ShutdownWritesOutTheQueueThenEnds) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.stop_on_connect = true;
  run_bounded(&mux);
  user.socket->Send(reinterpret_cast<const uint8_t*>("last words"), 10);
  user.socket->Shutdown();
  std::string arrived;
  std::thread peer([&] {
    arrived = read_until(server, 1 << 20);  // up to our end of stream
    close(server);
  });
  user.stop_after_sends = 0;
  run_bounded(&mux);
  peer.join();
  EXPECT_EQ(arrived, "last words");
  ASSERT_EQ(user.calls.size(), 3u);
  EXPECT_EQ(user.calls[1], "send");
  EXPECT_EQ(user.calls[2], "close");
  EXPECT_EQ(user.socket, nullptr);
}

// A peer that never ends its side: the socket gives up waiting after the
// linger time and still reports SocketClose.
TEST_F(TcpSocketConnection, ShutdownIsBoundedByTheLingerTime) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.stop_on_connect = true;
  run_bounded(&mux);
  user.socket->Shutdown();
  run_bounded(&mux, TcpSocket::SHUTDOWN_LINGER_MS + 2000);
  ASSERT_EQ(user.calls.size(), 2u);
  EXPECT_EQ(user.calls[1], "close");
  close(server);
}

// Bytes read ahead but never asked for are dropped when the socket shuts
// down, and the wait for the peer's end goes back to the loop.
TEST_F(TcpSocketConnection, ShutdownDropsWhatIsStillReadAhead) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.reads = {{10, false}};
  user.stop_after_received = 10;
  write_all(server, std::string(3000, 'r'));  // one write: one read takes it all
  run_bounded(&mux);
  ASSERT_EQ(user.received, std::string(10, 'r'));
  user.socket->Shutdown();
  std::thread peer([&] {
    read_until(server, 1 << 20);  // up to our end of stream
    close(server);
  });
  {
    hang_guard guard;
    run_bounded(&mux);
  }
  peer.join();
  EXPECT_EQ(user.calls.back(), "close");
  EXPECT_EQ(user.socket, nullptr);
}

// A user that reads no more while the peer still sends: what arrives is
// dropped, so the peer's send ends and its end is reported.
TEST_F(TcpSocketConnection, DiscardInputReadsAndDropsUpToThePeersEnd) {
  loopback_listener listener;
  int server;
  connect_and_accept(listener, &server);
  user.reads = {{10, false}};
  user.stop_after_received = 10;
  const std::string more_than_buffers(32 << 20, 'd');
  write_all(server, "0123456789");
  run_bounded(&mux);
  bool is_written = false;
  std::thread peer([&] {
    write_all(server, more_than_buffers);  // blocks until the client reads
    is_written = true;
    close(server);
  });
  static_cast<TcpSocket*>(user.socket)->DiscardInput();
  {
    hang_guard guard;
    run_bounded(&mux);
  }
  peer.join();
  EXPECT_TRUE(is_written);
  ASSERT_EQ(user.calls.size(), 3u);
  EXPECT_EQ(user.calls[2], "close");
  EXPECT_NE(provider.last_error().find("closed by the peer"), std::string::npos) << provider.last_error();
}

// Reads on and on in small pieces, as the websocket client reads frame
// headers, keeping only a count; once a megabyte came, it sets a timer of
// the loop that stops the loop.
struct endless_reader : USocket, IoTask {
  EpollIoMux* mux = nullptr;
  ISocket* socket = nullptr;
  uint8_t buffer[2];
  uint64_t received = 0;
  bool is_closed = false;
  bool has_timer_run = false;

  void SocketConnectComplete(ISocket*) override { socket->Recv(buffer, sizeof buffer, false); }
  void SocketClose(ISocket*) override {
    is_closed = true;
    mux->Stop();
  }
  void SocketSendResult(ISocket*) override {}
  void SocketRecvResult(ISocket*, uint8_t*, uint32_t length) override {
    if (received < (1 << 20) && received + length >= (1 << 20)) mux->SetTimer(0, static_cast<IoTask*>(this));
    received += length;
    socket->Recv(buffer, sizeof buffer, false);
  }
  void IoRun() override {
    has_timer_run = true;
    mux->Stop();
  }
};

// A peer that sends without pause does not keep the loop from its timers.
TEST(TcpSocketLoop, TimersRunWhileAPeerSendsWithoutPause) {
  EpollIoMux mux;
  TcpSocketProvider provider;
  endless_reader reader;
  reader.mux = &mux;
  loopback_listener listener;
  reader.socket = provider.CreateSocket(&mux, &reader, false);
  reader.socket->Connect(("127.0.0.1:" + std::to_string(listener.port)).c_str());
  const int server = listener.accept_one();
  ASSERT_GE(server, 0);
  std::atomic<bool> is_done{false};
  std::thread peer([&] {
    const std::string block(1 << 16, 'f');
    while (!is_done && send(server, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  {
    hang_guard guard;
    run_bounded(&mux);
  }
  is_done = true;
  shutdown(server, SHUT_RDWR);
  peer.join();
  close(server);
  delete reader.socket;
  EXPECT_TRUE(reader.has_timer_run);
  EXPECT_FALSE(reader.is_closed);
}

TEST_F(TcpSocketConnection, ShutdownBeforeConnectedReportsSocketClose) {
  loopback_listener listener;
  connect_to("127.0.0.1:" + std::to_string(listener.port));
  user.socket->Shutdown();
  run_bounded(&mux);
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0], "close");
}

}  // namespace
