/*
 * Stands between a websocket client and its sockets, its user, its caller and the random source,
 * and writes what crosses each border as a script step before passing it on. The wrappers share
 * one ScriptRecorder, which collects the steps as text and counts how deep the session is inside
 * callbacks and calls. A user's call made at depth zero runs at once; the others wait in a queue
 * until the depth is zero again. finish() closes the text and record_write() stores it.
 */
#include "net/recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "foundation/step_data_element.h"
#include "net/host.h"

namespace {

// The random listener is a plain function pointer without a context, so the recorder it writes to
// is kept here.
ScriptRecorder* random_recorder = nullptr;

void record_random_value(uint32_t value) {
  char body[64];
  snprintf(body, sizeof body, "<GetRandom ret=\"0x%08x\"/>", value);
  random_recorder->step("chk", "IRandom", body);
}

// One socket of the session, named for the script; owns the real one.
class RecordingSocket : public ISocket, public USocket {
 public:
  // real is still empty here; adopt() must fill it before any call is forwarded.
  RecordingSocket(ScriptRecorder* recorder, std::string name, USocket* user)
      : recorder(recorder), name(std::move(name)), user(user) {}
  // The step is written first; the real socket goes when the members are destroyed after this
  // body.
  ~RecordingSocket() override { recorder->step("chk", "test_watch", "<_SOCKET/>"); }

  void adopt(ISocket* socket) { real.reset(socket); }

  bool Connect(const char* address) override {
    recorder->step("chk", name, "<Connect address=\"" + record_escape(address ? address : "") + "\"/>");
    return real->Connect(address);
  }
  void Shutdown() override {
    recorder->step("chk", name, "<Shutdown/>");
    real->Shutdown();
  }
  bool Send(const uint8_t* data, uint32_t length) override {
    recorder->step("chk", name, "<Send>" + recorder->data(data, length) + "</Send>");
    return real->Send(data, length);
  }
  void Recv(uint8_t* buffer, uint32_t length, bool receive_partial) override {
    // The script keeps the length the client asked for: a partial read of 10000 is written as
    // 10000, while the real socket is asked for 8192. A full read is never shortened.
    recorder->step("chk", name,
                   "<Recv len=\"" + std::to_string(length) + "\"" + (receive_partial ? " recvPartial=\"true\"" : "") +
                       "/>");
    // A partial read may bring less than it asks for: the real one brings
    // at most what a data element carries (the strict response read asks
    // for more).
    real->Recv(buffer, receive_partial && length > RECORD_DATA_MAX ? RECORD_DATA_MAX : length, receive_partial);
  }

  // Each callback is an event of the socket double; the user may delete
  // this socket inside it, so nothing of it is touched afterwards.
  void SocketConnectComplete(ISocket*) override {
    deliver("<SocketConnectComplete/>", [this] { user->SocketConnectComplete(this); });
  }
  void SocketClose(ISocket*) override {
    deliver("<SocketClose/>", [this] { user->SocketClose(this); });
  }
  void SocketSendResult(ISocket*) override {
    deliver("<SocketSendResult/>", [this] { user->SocketSendResult(this); });
  }
  void SocketRecvResult(ISocket*, uint8_t* data, uint32_t length) override {
    deliver("<SocketRecvResult>" + recorder->data(data, length) + "</SocketRecvResult>",
            [this, data, length] { user->SocketRecvResult(this, data, length); });
  }

 private:
  // The event's step, then the callback inside the recorder's callback depth;
  // the recorder is held apart, since the callback may delete this socket.
  template <typename Callback>
  void deliver(const std::string& event, Callback callback) {
    ScriptRecorder* r = recorder;
    r->step("exe", name, event);
    // Raised before the callback, so that calls the user makes in it wait until leave().
    r->enter();
    callback();
    r->leave();
  }

  ScriptRecorder* recorder;
  std::string name;
  USocket* user;
  std::unique_ptr<ISocket> real;
};

}  // namespace

// Each character is looked at once, so an ampersand that comes from a replacement is not escaped
// again. Apostrophes stay, which suits attribute values in double quotes.
std::string record_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

ScriptRecorder::ScriptRecorder(const std::string& uri, bool strict) {
  char date[64];
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  // "--" may not appear inside a comment.
  std::string shown = uri;
  // Each search starts from the front again, which also settles longer runs: "---" becomes
  // "-%2D-", which holds no pair, and the loop ends.
  for (size_t at; (at = shown.find("--")) != std::string::npos;) shown.replace(at, 2, "-%2D");
  text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- Recorded by wsclient -record from " + shown + " on " + date +
         " -->\n<test>\n  <steps>\n";
  step("exe", "TestWebsocketClient",
       std::string("<start request-from-uri=\"true\"") + (strict ? " strict=\"true\"" : "") + "/>");
}

// The body goes in as it is, so the caller escapes it first. Steps after finish() are dropped,
// such as that of a socket destroyed later.
void ScriptRecorder::step(const char* kind, const std::string& object, const std::string& body) {
  if (finished) return;
  text += std::string("    <") + kind + " obj=\"" + object + "\">" + body + "</" + kind + ">\n";
}

std::string ScriptRecorder::data(const uint8_t* bytes, uint32_t length) {
  if (length > RECORD_DATA_MAX) {
    refuse("a delivery of " + std::to_string(length) + " bytes is longer than a script's data element carries (" +
           std::to_string(RECORD_DATA_MAX) + " bytes)");
    // The empty element lets the live session go on; the refusal is what marks the script as
    // unusable.
    return "<data/>";
  }
  return step_data_element(bytes, length, data_references::keep_apostrophe);
}

void ScriptRecorder::refuse(const std::string& why) {
  if (!refused.empty()) return;
  refused = why;
  if (on_refusal) on_refusal(why);
}

void ScriptRecorder::leave() {
  if (--depth > 0) return;
  // Each call leaves the queue before it runs, because run_call() ends in leave(), which may empty
  // the rest itself. With Send and Recv waiting, Send runs, its inner leave() runs Recv, and this
  // loop then finds nothing left.
  while (!waiting.empty()) {
    std::pair<std::string, std::function<void()>> call = std::move(waiting.front());
    waiting.pop_front();
    run_call(call.first, call.second);
  }
}

void ScriptRecorder::user_call(const std::string& body, std::function<void()> call) {
  if (depth > 0) {
    waiting.emplace_back(body, std::move(call));
    return;
  }
  run_call(body, call);
}

void ScriptRecorder::run_call(const std::string& body, const std::function<void()>& call) {
  step("exe", "WebsocketClientUser", body);
  enter();
  call();
  leave();
}

// Each call appends the closing tags, so it is to be called once, after the last step.
std::string ScriptRecorder::finish() {
  text += "  </steps>\n</test>\n";
  finished = true;
  return text;
}

std::string record_write(const std::string& path, const std::string& text) {
  // In the same folder, because rename() works only within one file system. mkstemp() replaces the
  // six X's and gives the file owner-only access, which the rename keeps.
  std::string temporary = path + ".partial-XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) return "cannot write next to " + path + ": " + strerror(errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  const bool is_written = written == text.size() && fsync(fd) == 0;
  // close() may change errno, so the error of the write or fsync is kept for the message.
  const int saved = errno;
  close(fd);
  if (!is_written || rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = strerror(is_written ? errno : saved);
    unlink(temporary.c_str());
    return "cannot write " + path + ": " + why;
  }
  return "";
}

ISocket* RecordingProvider::CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) {
  const std::string socket_name = recorder->next_socket_name();
  recorder->step("chk", name,
                 std::string("<CreateSocket use-ipv6=\"") + (use_ipv6 ? "true" : "false") + "\" ret=\"" + socket_name +
                     "\"/>");
  // The wrapper is the real socket's user, so it has to exist before the real one is made. The
  // caller gets the wrapper, and deleting it deletes both.
  RecordingSocket* socket = new RecordingSocket(recorder, socket_name, user);
  socket->adopt(real->CreateSocket(iomux, socket, use_ipv6));
  return socket;
}

void RecordingUser::WebsocketError(IWebsocketClient* client, int error) {
  recorder->step("chk", "WebsocketClientUser", "<WebsocketError error=\"" + std::to_string(error) + "\"/>");
  user->WebsocketError(client, error);
}

void RecordingUser::WebsocketConnectComplete(IWebsocketClient* client) {
  recorder->step("chk", "WebsocketClientUser", "<WebsocketConnectComplete/>");
  user->WebsocketConnectComplete(client);
}

void RecordingUser::WebsocketCloseComplete(IWebsocketClient* client) {
  recorder->step("chk", "WebsocketClientUser", "<WebsocketCloseComplete/>");
  user->WebsocketCloseComplete(client);
}

void RecordingUser::WebsocketSendResult(IWebsocketClient* client) {
  recorder->step("chk", "WebsocketClientUser", "<WebsocketSendResult/>");
  user->WebsocketSendResult(client);
}

void RecordingUser::WebsocketRecvResult(IWebsocketClient* client, uint8_t* data, uint32_t length, bool text) {
  recorder->step("chk", "WebsocketClientUser",
                 "<WebsocketRecvResult>" + recorder->data(data, length) + "</WebsocketRecvResult>");
  user->WebsocketRecvResult(client, data, length, text);
}

void RecordingClient::Connect(const char* uri) {
  // The call may wait: the text must outlive the caller's.
  std::string copy = uri ? uri : "";
  recorder->user_call("<Connect uri=\"" + record_escape(copy) + "\"/>", [this, copy] { client->Connect(copy.c_str()); });
}

void RecordingClient::Close() {
  recorder->user_call("<Close/>", [this] { client->Close(); });
}

void RecordingClient::Send(const uint8_t* data, uint32_t length, bool text) {
  // The bytes are copied because the call may wait. The data element is built now, so a text over
  // the limit is refused at once, although the call is still made.
  std::vector<uint8_t> copy(data, data + length);
  recorder->user_call(std::string("<Send") + (text ? " text=\"true\"" : "") + ">" + recorder->data(data, length) +
                          "</Send>",
                      [this, copy, text] { client->Send(copy.data(), static_cast<uint32_t>(copy.size()), text); });
}

void RecordingClient::Recv(uint8_t* buffer, uint32_t size) {
  // Only the address is kept: the buffer must stay valid while the call waits and until the read
  // has ended.
  recorder->user_call("<Recv/>", [this, buffer, size] { client->Recv(buffer, size); });
}

void record_random(ScriptRecorder* recorder) {
  // Set before the listener, which uses it without a check.
  random_recorder = recorder;
  host_set_random_listener(recorder ? record_random_value : nullptr);
}
