// Records a websocket client session on the real socket layer as a script
// the runner replays against its doubles: wrappers between the client and
// the socket providers, the random source and the client's user write each
// call the client makes as the "chk" step the double compares, and each
// callback it gets as the "exe" step that makes the double deliver it.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "websocket/socket.h"
#include "websocket/websocket_api.h"

// The most bytes one data element of a script delivers, and the buffer the
// runner's client driver arms with each "Recv": a recorded session stays
// within both.
constexpr uint32_t RECORD_DATA_MAX = 8192;

class ScriptRecorder {
 public:
  // strict: the client runs with SetStrict on, and the driver starts it so.
  ScriptRecorder(const std::string& uri, bool strict);

  // One step per line, in the order of the session.
  void step(const char* kind, const std::string& object, const std::string& body);
  // A data element: data="text" for printable text, type="text" with <crlf/>
  // for printable lines, type="hex" otherwise. Refuses more than
  // RECORD_DATA_MAX bytes.
  std::string data(const uint8_t* bytes, uint32_t length);
  // Why the session cannot be a script; "" while it can.
  const std::string& refusal() const { return refused; }
  void refuse(const std::string& why);
  // Called once with the first refusal.
  std::function<void(const std::string&)> on_refusal;

  // Calls of the client's user are written and made only outside the
  // client's work: in the runner an "exe" step runs after the step that
  // called back has finished, so calls made inside a callback wait here.
  void enter() { ++depth; }
  void leave();
  void user_call(const std::string& body, std::function<void()> call);

  std::string next_socket_name() { return "sock" + std::to_string(++sockets); }
  // The script so far, closed; nothing more is written after it.
  std::string finish();

 private:
  void run_call(const std::string& body, const std::function<void()>& call);

  std::string text;
  std::string refused;
  bool finished = false;
  int depth = 0;
  int sockets = 0;
  std::deque<std::pair<std::string, std::function<void()>>> waiting;
};

// XML-escapes text for an attribute value.
std::string record_escape(const std::string& text);

// Writes text to path through a temporary file in the same folder renamed
// over it, so path never holds a part. "" on success, else why not.
std::string record_write(const std::string& path, const std::string& text);

// A socket provider of the runner ("TcpSocketProvider", "TlsSocketProvider")
// in front of a real one.
class RecordingProvider : public ISocketProvider {
 public:
  RecordingProvider(ScriptRecorder* recorder, const char* name, ISocketProvider* real)
      : recorder(recorder), name(name), real(real) {}
  ISocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override;

 private:
  ScriptRecorder* recorder;
  const char* name;
  ISocketProvider* real;
};

// The client's user as the runner's driver ("WebsocketClientUser") sees it.
class RecordingUser : public UWebsocketClient {
 public:
  RecordingUser(ScriptRecorder* recorder, UWebsocketClient* user) : recorder(recorder), user(user) {}
  void WebsocketError(IWebsocketClient* client, int error) override;
  void WebsocketConnectComplete(IWebsocketClient* client) override;
  void WebsocketCloseComplete(IWebsocketClient* client) override;
  void WebsocketSendResult(IWebsocketClient* client) override;
  void WebsocketRecvResult(IWebsocketClient* client, uint8_t* data, uint32_t length, bool text) override;

 private:
  ScriptRecorder* recorder;
  UWebsocketClient* user;
};

// The calls on the client, each an "exe" step of the driver. The buffer of
// Recv must hold RECORD_DATA_MAX bytes: the driver arms that many.
class RecordingClient : public IWebsocketClient {
 public:
  RecordingClient(ScriptRecorder* recorder, IWebsocketClient* client) : recorder(recorder), client(client) {}
  void Connect(const char* uri) override;
  void Close() override;
  void Send(const uint8_t* data, uint32_t length, bool text) override;
  void Recv(uint8_t* buffer, uint32_t size) override;
  void SetObserver(WebsocketClientObserver* observer) override { client->SetObserver(observer); }
  void set_client(IWebsocketClient* recorded) { client = recorded; }

 private:
  ScriptRecorder* recorder;
  IWebsocketClient* client;
};

// Records each GetRandom of the production source into recorder (null: stop).
void record_random(ScriptRecorder* recorder);
