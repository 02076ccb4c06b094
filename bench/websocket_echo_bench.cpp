// Echo over loopback through the production socket layer: the websocket
// client against an echo server named by WS_ECHO_URI (websocket_echo.py
// starts node-ws and runs node-ws's own client of the same shape beside
// this). Round trip: one binary message in flight, so the time per
// iteration is the round-trip latency. Window: WINDOW messages in flight,
// one sent per echo received, so the rate is the echo throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/epoll_iomux.h"
#include "net/tcp_socket.h"
#include "net/tls_socket.h"
#include "websocket/websocket_client.h"

namespace {

constexpr uint32_t LARGEST_MESSAGE = 1 << 20;
constexpr int WINDOW = 16;
// A stalled server must not hang the run.
constexpr uint32_t IDLE_LIMIT_MS = 5000;

// One connection for the whole run, opened by the first benchmark.
class echo_session final : public UWebsocketClient {
 public:
  echo_session() : client(&mux, this, &tcp, &tls), receive_buffer(LARGEST_MESSAGE) {}

  // False with a reason when the server cannot be reached.
  bool open(const char* uri, std::string* why) {
    mux.SetTimeout(IDLE_LIMIT_MS);
    client.SetRequestFromUri(true);
    client.Recv(receive_buffer.data(), LARGEST_MESSAGE);
    client.Connect(uri);
    if (!done) mux.Run();
    done = false;
    if (!is_open) {
      *why = "cannot open " + std::string(uri) + ": " + (tcp.last_error().empty() ? "handshake failed" : tcp.last_error());
    }
    return is_open;
  }

  void send(const std::vector<uint8_t>& message) {
    ++sent;
    client.Send(message.data(), static_cast<uint32_t>(message.size()), false);
  }

  // Runs the loop until count echoes have come in all (several may come in
  // one read); false when the server went away, or quiet for IDLE_LIMIT_MS,
  // first.
  bool wait_until(uint64_t count) {
    waiting_for = count;
    while (received < count && is_open) {
      const uint64_t before = received;
      mux.Run();
      if (received == before) return false;
    }
    return received >= count;
  }

  uint64_t sent = 0;
  uint64_t received = 0;

  void WebsocketError(IWebsocketClient*, int) override { stop(false); }
  void WebsocketConnectComplete(IWebsocketClient*) override {
    is_open = true;
    done = true;
    mux.Stop();
  }
  void WebsocketCloseComplete(IWebsocketClient*) override { stop(false); }
  void WebsocketSendResult(IWebsocketClient*) override {}
  void WebsocketRecvResult(IWebsocketClient*, uint8_t*, uint32_t, bool) override {
    ++received;
    client.Recv(receive_buffer.data(), LARGEST_MESSAGE);
    if (received >= waiting_for) mux.Stop();
  }

 private:
  void stop(bool open_now) {
    is_open = open_now;
    done = true;
    mux.Stop();
  }

  EpollIoMux mux;
  TcpSocketProvider tcp;
  TlsSocketProvider tls;
  WebsocketClient client;
  std::vector<uint8_t> receive_buffer;
  bool is_open = false;
  bool done = false;
  uint64_t waiting_for = 0;
};

echo_session* session_or_skip(benchmark::State& state) {
  static std::unique_ptr<echo_session> session;
  static std::string failure;
  if (!session && failure.empty()) {
    const char* uri = getenv("WS_ECHO_URI");
    if (!uri) {
      failure = "WS_ECHO_URI names no echo server (bench/websocket_echo.py starts one)";
    } else {
      session.reset(new echo_session);
      if (!session->open(uri, &failure)) session.reset();
    }
  }
  if (!session) state.SkipWithError(failure.c_str());
  return session.get();
}

void report(benchmark::State& state, uint32_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_round_trip(benchmark::State& state) {
  echo_session* session = session_or_skip(state);
  if (!session) return;
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> message(size, 0x5a);
  for (auto _ : state) {
    session->send(message);
    if (!session->wait_until(session->sent)) {
      state.SkipWithError("the echo server went quiet or away");
      return;
    }
  }
  report(state, size);
}

void BM_window(benchmark::State& state) {
  echo_session* session = session_or_skip(state);
  if (!session) return;
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> message(size, 0x5a);
  uint64_t echoed = session->received;
  for (int i = 0; i < WINDOW; ++i) session->send(message);
  for (auto _ : state) {
    if (!session->wait_until(++echoed)) {
      state.SkipWithError("the echo server went quiet or away");
      return;
    }
    session->send(message);
  }
  // Drained outside the timed loop, so the next run starts with none in flight.
  if (!session->wait_until(session->sent)) state.SkipWithError("the echo server went quiet or away");
  report(state, size);
}

BENCHMARK(BM_round_trip)->Arg(64)->Arg(LARGEST_MESSAGE)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_window)->Arg(64)->Arg(LARGEST_MESSAGE)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
