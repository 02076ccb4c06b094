// The websocket side of the message store in the runner: a listener that the
// script makes connections arrive on, and connections that the script feeds
// messages and shutdowns. Both raise watch events when they are destroyed.
#pragma once
#include <cstdint>

#include "msg_store/websocket_listener.h"
#include "engine/object.h"
#include "doubles/vocabulary.h"

// Made by IWebsocketListener::Create, named by the "ret" of its check.
// The service never destroys it during a run.
class WebsocketListener : public IWebsocketListener, public test_object {
 public:
  const char* kind() const override { return vocabulary::WEBSOCKET_LISTENER.name; }
  WebsocketListener(const char* name, UWebsocketListener* user) : test_object(name), user_(user) {}
  // Raises the watch event "_WEBSOCKET_LISTENER".
  ~WebsocketListener() override;

  // Event "WebsocketListenerAccept": an unbound connection named by its
  // "conn" goes to the user's WebsocketListenerAccept. Others are ignored.
  void exe(uint16_t step) override;

 private:
  UWebsocketListener* user_;  // not owned
};

// One accepted connection, owned by the user it is handed to, who may delete
// it inside WebsocketShutdown.
class WebsocketConn : public IWebsocketConn, public test_object {
 public:
  const char* kind() const override { return vocabulary::WEBSOCKET_CONN.name; }
  explicit WebsocketConn(const char* name) : test_object(name) {}
  // Raises the watch event "_WEBSOCKET_CONN".
  ~WebsocketConn() override;

  // Binds the user before it looks at the script.
  void Bind(UWebsocketConn* user) override;

  // Events "WebsocketRecv" (message from its "text") and "WebsocketShutdown";
  // all events are ignored while no user is bound.
  void exe(uint16_t step) override;

 private:
  UWebsocketConn* user_ = nullptr;  // not owned; null until Bind
};
