// wsclient: a command-line websocket client on the production socket layer.
// Sends each line of standard input as a text message, prints every message
// received (binary as hex), and closes on end of input or on a signal.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "net/epoll_iomux.h"
#include "net/host.h"
#include "net/recorder.h"
#include "net/tcp_socket.h"
#include "net/tls_socket.h"
#include "websocket/websocket_client.h"
#include "websocket/ws_uri.h"

namespace {

// Exit statuses, also listed by the usage text.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_CONNECT = 2;    // no connection: refused, unreachable, TLS or certificate failure
constexpr int EXIT_HANDSHAKE = 3;  // the server's upgrade response was rejected
constexpr int EXIT_PROTOCOL = 4;   // the connection ended without a clean closing handshake
constexpr int EXIT_TOO_LONG = 5;   // a message did not fit the receive buffer
constexpr int EXIT_TIMEOUT = 6;

// How long the server has, once the client sent its close frame, to end the
// connection (its close frame, or the end of its stream) before the client
// gives up on it (RFC 6455 section 7.1.1 leaves the time open).
constexpr uint32_t CLOSE_WAIT_SECONDS = 5;

const char USAGE[] =
    "usage: wsclient [options] ws://HOST:PORT/PATH | wss://HOST:PORT/PATH\n"
    "Sends each line of standard input as a text message and prints each\n"
    "message received (binary ones in hex), one per line.\n"
    "  -b FILE   first send the contents of FILE as one binary message (repeatable)\n"
    "  -c PATH   trusted CA certificates for wss: a PEM file or a hashed folder\n"
    "  -m BYTES  receive buffer, the longest message taken (default 16777216)\n"
    "  -no-strict  take frames as the scripts' client does: no RFC 6455 checks of\n"
    "            reserved bits and opcodes, control frames, UTF-8 text, close\n"
    "            statuses and handshake choices, empty pongs, responses up to 1024 bytes\n"
    "  -record FILE  also write the session to FILE as a script that module_test\n"
    "            replays; messages and deliveries up to 8192 bytes, -m does not apply\n"
    "  -w        at end of input, close only after one message came per message sent\n"
    "  -t SECS   give up after this many seconds (default: no limit)\n"
    "  -v        trace the client and the socket layer to standard error\n"
    "exit status: 0 closed cleanly, 1 usage, 2 connect or certificate failure,\n"
    "3 handshake rejected, 4 protocol error or connection lost, 5 message too long,\n"
    "6 timed out\n";

struct options {
  std::string uri;
  std::vector<std::string> binary_files;
  std::string ca;
  uint32_t receive_size = 16 * 1024 * 1024;
  bool wait_replies = false;
  uint32_t timeout_seconds = 0;
  bool verbose = false;
  std::string record;  // -record FILE; "" when not recording
  bool strict = true;  // off with -no-strict
};

bool parse_options(int argc, char** argv, options* out) {
  // "-record FILE" and "-no-strict" are long options among getopt's
  // letters: taken out first.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "-no-strict") == 0) {
      out->strict = false;
      for (int j = i; j + 1 <= argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
      continue;
    }
    if (strcmp(argv[i], "-record") != 0) continue;
    if (i + 1 >= argc || !out->record.empty()) return false;
    out->record = argv[i + 1];
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    --i;
  }
  int opt;
  while ((opt = getopt(argc, argv, "b:c:m:wt:vh")) != -1) {
    switch (opt) {
      case 'b':
        out->binary_files.push_back(optarg);
        break;
      case 'c':
        out->ca = optarg;
        break;
      case 'm':
        out->receive_size = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
        break;
      case 'w':
        out->wait_replies = true;
        break;
      case 't':
        out->timeout_seconds = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
        break;
      case 'v':
        out->verbose = true;
        break;
      case 'h':  // asked for: no error
        fputs(USAGE, stdout);
        exit(EXIT_OK);
      default:
        return false;
    }
  }
  if (optind + 1 != argc) return false;
  out->uri = argv[optind];
  return true;
}

// Appends to bytes; an empty file is a success. fread returns 0 both at the end and on an error,
// so ferror tells them apart, and it has to be asked before fclose.
bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  uint8_t block[65536];
  size_t count;
  while ((count = fread(block, 1, sizeof block, file)) > 0) bytes->insert(bytes->end(), block, block + count);
  const bool is_read = !ferror(file);
  fclose(file);
  return is_read;
}

// The host of a URI as the client connects it (an IPv6 literal without
// brackets), "" when the client refuses the URI.
std::string uri_host(const std::string& text) {
  ws_uri uri;
  return ws_uri_read(&uri, text.c_str(), true) ? uri.host : "";
}

// Bytes from a peer as text for a message: up to the first zero byte, and
// with first_line up to the first line end too.
std::string peer_text(const uint8_t* bytes, uint32_t length, bool first_line) {
  const char* text = reinterpret_cast<const char*>(bytes);
  size_t end = 0;
  while (end < length && text[end] != '\0' && !(first_line && (text[end] == '\r' || text[end] == '\n'))) ++end;
  return std::string(text, end);
}

// Makes the client's sockets with a provider of the socket layer and keeps
// the last one made, so that wsclient can tell it to drop what arrives.
struct KeepingProvider : ISocketProvider {
  TcpSocketProvider* maker;
  TcpSocket** kept;
  KeepingProvider(TcpSocketProvider* maker, TcpSocket** kept) : maker(maker), kept(kept) {}
  ISocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override {
    *kept = maker->CreateSocket(iomux, user, use_ipv6);
    return *kept;
  }
};

class Session : public UWebsocketClient, public WebsocketClientObserver, public IoHandler {
 public:
  explicit Session(const options& settings)
      : settings(settings),
        recording(settings.record.empty()
                      ? nullptr
                      : new Recording(this, settings.uri, settings.strict, &tcp_keeper, &tls_keeper)),
        client(&mux, recording ? static_cast<UWebsocketClient*>(&recording->user) : this,
               recording ? static_cast<ISocketProvider*>(&recording->tcp) : &tcp_keeper,
               recording ? static_cast<ISocketProvider*>(&recording->tls) : &tls_keeper),
        api(recording ? static_cast<IWebsocketClient*>(&recording->client) : &client),
        receive_buffer(recording ? RECORD_DATA_MAX : settings.receive_size) {
    if (recording) {
      recording->client.set_client(&client);
      recording->recorder.on_refusal = [this](const std::string& why) {
        fail(EXIT_TOO_LONG, "cannot record: " + why + "; no script written");
        finish();
      };
    }
  }

  int run() {
    for (const std::string& path : settings.binary_files) {
      std::vector<uint8_t> bytes;
      if (!read_file(path, &bytes)) {
        fprintf(stderr, "wsclient: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return EXIT_USAGE;
      }
      binary_messages.push_back(std::move(bytes));
    }
    if (!settings.ca.empty()) tls.set_ca(settings.ca);
    tls.set_server_name(uri_host(settings.uri));
    host_set_trace_level(settings.verbose ? HOST_TRACE_ON : HOST_TRACE_OFF);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    mux.AddFd(signal_fd, static_cast<IoHandler*>(this), EPOLLIN);
    if (settings.timeout_seconds) mux.SetTimer(settings.timeout_seconds * 1000, static_cast<IoTask*>(&timeout));

    // Real servers route by the path and check the Host header's port, and
    // expect RFC 6455 behaviour (pongs that echo their ping).
    client.SetRequestFromUri(true);
    client.SetStrict(settings.strict);
    client.SetObserver(this);
    if (recording) record_random(&recording->recorder);
    api->Recv(receive_buffer.data(), static_cast<uint32_t>(receive_buffer.size()));
    api->Connect(settings.uri.c_str());
    if (!finished) mux.Run();
    fflush(stdout);
    if (recording) end_recording();
    return status;
  }

  // A script only of a whole session that ended cleanly.
  void end_recording() {
    record_random(nullptr);
    const std::string script = recording->recorder.finish();
    if (status != EXIT_OK) {
      if (recording->recorder.refusal().empty()) fprintf(stderr, "wsclient: no script written\n");
      return;
    }
    const std::string why = record_write(settings.record, script);
    if (!why.empty()) fail(EXIT_USAGE, why);
  }

  void WebsocketError(IWebsocketClient*, int error) override {
    switch (error) {
      case WEBSOCKET_ERROR_HANDSHAKE:
        fail(EXIT_HANDSHAKE, "handshake rejected: " + (response_line.empty() ? "no usable response" : response_line));
        break;
      case WEBSOCKET_ERROR_URI:
        fail(EXIT_USAGE, "not a usable ws or wss URI: " + settings.uri);
        finish();
        break;
      case WEBSOCKET_ERROR_TOO_LONG:
        if (recording) {
          fail(EXIT_TOO_LONG, "cannot record: a message is longer than a script's data element carries (" +
                                  std::to_string(RECORD_DATA_MAX) + " bytes); no script written");
        } else {
          fail(EXIT_TOO_LONG, "a message is longer than the receive buffer (" +
                                  std::to_string(settings.receive_size) + " bytes, see -m)");
        }
        stop_reading();
        break;
      default:
        fail(EXIT_PROTOCOL, "client error " + std::to_string(error));
        break;
    }
  }

  // is_connected is set first because close_when_done and the signal path test it. The binary
  // files go out before input is started, so they precede each line of standard input.
  void WebsocketConnectComplete(IWebsocketClient*) override {
    is_connected = true;
    for (const std::vector<uint8_t>& bytes : binary_messages) send(bytes.data(), bytes.size(), false);
    start_input();
  }

  void WebsocketCloseComplete(IWebsocketClient*) override {
    client_socket = nullptr;  // released by the client
    judge_end();
    finish();
  }

  // The exit status of the connection's end; a failure already named stays.
  void judge_end() {
    if (!violation.empty()) {
      fail(EXIT_PROTOCOL, "protocol error: the server sent a frame the client refuses (" + violation +
                              "); the client closed with status " + std::to_string(violation_status));
    } else if (!is_connected) {
      const std::string& why = !tls.last_error().empty() ? tls.last_error() : tcp.last_error();
      fail(EXIT_CONNECT, "cannot connect to " + settings.uri + ": " + (why.empty() ? "connection closed" : why));
    } else if (!server_closed) {
      const std::string& why = !tls.last_error().empty() ? tls.last_error() : tcp.last_error();
      fail(EXIT_PROTOCOL, "connection lost without a closing handshake: " + why);
    } else if (client_status != 1000 && client_status != server_status) {  // an echo is judged as the server's
      fail(EXIT_PROTOCOL, "protocol error: the client closed with status " + std::to_string(client_status) + " (" +
                              client_reason + ")");
    } else if (server_status != 0 && server_status != 1000 && server_status != 1001) {
      fail(EXIT_PROTOCOL, "the server closed with status " + std::to_string(server_status) + " (" + server_reason + ")");
    }
  }

  void WebsocketSendResult(IWebsocketClient*) override {}

  // The client's close frame goes out before it tears down, so its status
  // is the one of the closing handshake's end.
  void WebsocketCloseSent(IWebsocketClient*, uint16_t status, const char* reason) override {
    client_status = status;
    client_reason = reason;
  }

  // The closing handshake is over: the client answers and tears down.
  void WebsocketCloseReceived(IWebsocketClient*, uint16_t status, const uint8_t* reason, uint32_t length) override {
    server_closed = true;
    server_status = status;
    server_reason = length > 0 ? peer_text(reason, length, false) : "<no details>";
  }

  void WebsocketRefused(IWebsocketClient*, const websocket_refusal& refusal) override {
    switch (refusal.what) {
      case websocket_refused::response:
        response_line = peer_text(refusal.response, refusal.response_length, true);
        break;
      case websocket_refused::unrequested_extension:
      case websocket_refused::unrequested_protocol:
        response_line = peer_text(refusal.response, refusal.response_length, true) + " (" + refusal.text + ")";
        break;
      case websocket_refused::masked_frame:
      case websocket_refused::data_frame_inside_message:
      case websocket_refused::continuation_outside_message:
      case websocket_refused::extended_length_zero:
      case websocket_refused::reserved_bits:
      case websocket_refused::reserved_opcode:
      case websocket_refused::fragmented_control:
      case websocket_refused::control_too_long:
      case websocket_refused::invalid_text:
      case websocket_refused::close_one_byte:
      case websocket_refused::close_status_invalid:
      case websocket_refused::close_reason_invalid:
        violation = refusal.text;
        violation_status = refusal.close_status;
        stop_reading();
        break;
      case websocket_refused::message_too_long:
      case websocket_refused::length_beyond_32_bits:
        break;  // WebsocketError tells it
    }
  }

  void WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool text) override {
    if (text) {
      fwrite(data, 1, length, stdout);
    } else {
      static const char digits[] = "0123456789abcdef";
      std::string hex(2 * static_cast<size_t>(length), '0');
      for (uint32_t i = 0; i < length; ++i) {
        hex[2 * i] = digits[data[i] >> 4];
        hex[2 * i + 1] = digits[data[i] & 15];
      }
      fwrite(hex.data(), 1, hex.size(), stdout);
    }
    fputc('\n', stdout);
    fflush(stdout);
    ++received;
    api->Recv(receive_buffer.data(), static_cast<uint32_t>(receive_buffer.size()));
    close_when_done();
  }

  void IoReady(int fd, uint32_t) override {
    if (fd == signal_fd) {
      signalfd_siginfo info;
      while (read(signal_fd, &info, sizeof info) == sizeof info) {
      }
      if (recording) {
        // A stopped recording is not the session it would have been.
        fail(EXIT_PROTOCOL, "interrupted: no script written");
        finish();
        return;
      }
      if (server_closed) {
        // The closing handshake is over; only the socket's end is awaited.
        judge_end();
        finish();
        return;
      }
      if (!is_connected || is_closing) {
        fail(EXIT_PROTOCOL, "interrupted");
        finish();
        return;
      }
      input_done = true;
      settings.wait_replies = false;
      stop_input();
      close_when_done();
      return;
    }
    read_input();
  }

 private:
  struct Timeout : IoTask {
    Session* owner;
    explicit Timeout(Session* owner) : owner(owner) {}
    void IoRun() override {
      owner->fail(EXIT_TIMEOUT, "timed out after " + std::to_string(owner->settings.timeout_seconds) + " s");
      owner->finish();
    }
  };
  struct CloseWait : IoTask {
    Session* owner;
    explicit CloseWait(Session* owner) : owner(owner) {}
    void IoRun() override { owner->close_wait_over(); }
  };
  // Standard input that epoll cannot watch (a regular file, /dev/null) is
  // read a block per turn of the loop.
  struct FileInput : IoTask {
    Session* owner;
    explicit FileInput(Session* owner) : owner(owner) {}
    void IoRun() override { owner->read_input(); }
  };

  // The first failure wins, so later consequences of it neither change the exit status nor print a
  // second message. It does not stop the loop; that takes finish.
  void fail(int code, const std::string& text) {
    if (status != EXIT_OK) return;
    status = code;
    fprintf(stderr, "wsclient: %s\n", text.c_str());
  }

  void finish() {
    finished = true;
    mux.Stop();
  }

  // The client closed after refusing a frame and reads nothing more; the
  // server may still be sending. Its bytes are dropped until its end.
  void stop_reading() {
    is_closing = true;
    if (client_socket) client_socket->DiscardInput();
    start_close_wait();
  }

  void start_close_wait() { mux.SetTimer(CLOSE_WAIT_SECONDS * 1000, static_cast<IoTask*>(&close_wait)); }

  void close_wait_over() {
    // After the teardown only the socket's end is awaited, and it is bounded.
    if (server_closed) return;
    if (violation.empty()) {
      fail(EXIT_PROTOCOL,
           "the server did not end the connection within " + std::to_string(CLOSE_WAIT_SECONDS) +
               " s of the client's close frame");
    }
    judge_end();
    finish();
  }

  // A line read after the server's close, a refusal or a failure has no
  // connection left to go to (the client is offline or closing): it is not
  // sent, and the end already decided stands.
  void send(const uint8_t* data, size_t length, bool text) {
    if (server_closed || !violation.empty() || is_closing || status != EXIT_OK) return;
    ++sent;
    api->Send(data, static_cast<uint32_t>(length), text);
  }

  // epoll refuses regular files, so only pipes, sockets and terminals are tried. If adding one
  // fails, reading falls back to posted tasks as for a file.
  void start_input() {
    struct stat info;
    const bool is_pollable =
        fstat(STDIN_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || isatty(STDIN_FILENO));
    if (is_pollable) {
      mux.AddFd(STDIN_FILENO, static_cast<IoHandler*>(this), EPOLLIN);
      is_watching_input = mux.last_add_error() == 0;
    }
    if (!is_watching_input) mux.Post(static_cast<IoTask*>(&file_input));
  }

  // Can run twice, for instance at end of input under -w and again on a signal; the flag limits
  // RemoveFd to a descriptor that is being watched.
  void stop_input() {
    if (is_watching_input) mux.RemoveFd(STDIN_FILENO);
    is_watching_input = false;
    mux.SetTimer(IOMUX_WITHDRAW, static_cast<IoTask*>(&file_input));
  }

  // Handles one block per call and keeps an incomplete last line in pending_line. Reading "ab\ncd"
  // sends "ab" and keeps "cd"; a following "e\n" then sends "cde". An empty line goes out as an
  // empty message.
  void read_input() {
    if (input_done) return;
    char block[65536];
    const ssize_t count = read(STDIN_FILENO, block, sizeof block);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count > 0) {
      pending_line.append(block, static_cast<size_t>(count));
      size_t start = 0;
      for (size_t end; (end = pending_line.find('\n', start)) != std::string::npos; start = end + 1) {
        send(reinterpret_cast<const uint8_t*>(pending_line.data() + start), end - start, true);
      }
      pending_line.erase(0, start);
      if (!is_watching_input) mux.Post(static_cast<IoTask*>(&file_input));
      return;
    }
    // At the end of input a last line without a newline is still sent. This has to come before
    // close_when_done, which may start the close and compares sent with received.
    if (!pending_line.empty()) send(reinterpret_cast<const uint8_t*>(pending_line.data()), pending_line.size(), true);
    pending_line.clear();
    input_done = true;
    stop_input();
    close_when_done();
  }

  // Not after the teardown: the server's close ended the connection already.
  void close_when_done() {
    if (!input_done || is_closing || !is_connected || server_closed) return;
    if (settings.wait_replies && received < sent) return;
    is_closing = true;
    api->Close();
    start_close_wait();
  }

  options settings;
  EpollIoMux mux;
  TcpSocketProvider tcp;
  TlsSocketProvider tls;
  TcpSocket* client_socket = nullptr;  // the client's, from its making until its release
  KeepingProvider tcp_keeper{&tcp, &client_socket};
  KeepingProvider tls_keeper{&tls, &client_socket};
  // -record: the wrappers between the client and the rest.
  struct Recording {
    ScriptRecorder recorder;
    RecordingProvider tcp;
    RecordingProvider tls;
    RecordingUser user;
    RecordingClient client{&recorder, nullptr};
    Recording(UWebsocketClient* session, const std::string& uri, bool strict, ISocketProvider* real_tcp,
              ISocketProvider* real_tls)
        : recorder(uri, strict),
          tcp(&recorder, "TcpSocketProvider", real_tcp),
          tls(&recorder, "TlsSocketProvider", real_tls),
          user(&recorder, session) {}
  };
  std::unique_ptr<Recording> recording;
  WebsocketClient client;
  IWebsocketClient* api;  // the client, through the recorder when recording
  std::vector<uint8_t> receive_buffer;
  std::vector<std::vector<uint8_t>> binary_messages;
  Timeout timeout{this};
  CloseWait close_wait{this};
  FileInput file_input{this};
  int signal_fd = -1;
  int status = EXIT_OK;
  bool finished = false;
  bool is_connected = false;
  bool is_closing = false;
  bool input_done = false;
  bool is_watching_input = false;
  std::string pending_line;
  uint64_t sent = 0;
  uint64_t received = 0;
  std::string response_line;
  std::string violation;  // why the client refused a frame, "" while it did not
  unsigned violation_status = 0;  // of the close frame that answered it
  unsigned client_status = 0;  // of the client's close frame
  std::string client_reason;
  bool server_closed = false;  // the server's close frame came
  unsigned server_status = 0;
  std::string server_reason;
};

}  // namespace

int main(int argc, char** argv) {
  options settings;
  if (!parse_options(argc, argv, &settings)) {
    fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  Session session(settings);
  return session.run();
}
