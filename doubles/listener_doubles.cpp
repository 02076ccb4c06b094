#include "doubles/listener_doubles.h"

#include <cstring>

#include "doubles/socket_doubles.h"
#include "engine/engine_api.h"

IWebsocketListener* IWebsocketListener::Create(UWebsocketListener* user) {
  // The one check that is allowed to miss: the step is consumed and the
  // service goes on without a listener.
  uint16_t call = expected_call("IWebsocketListener");
  if (!is_call(call, "Create")) return nullptr;
  return new WebsocketListener(current_engine->script_doc()->attribute(call, "ret"), user);
}

WebsocketListener::~WebsocketListener() { watch_event("_WEBSOCKET_LISTENER"); }

void WebsocketListener::exe(uint16_t step) {
  const xml_io* doc = current_engine->script_doc();
  uint16_t event = doc->first_child(XML_ELEMENT, step);
  if (!is_call(event, "WebsocketListenerAccept")) return;
  user_->WebsocketListenerAccept(new WebsocketConn(doc->attribute(event, "conn")));
}

WebsocketConn::~WebsocketConn() { watch_event("_WEBSOCKET_CONN"); }

void WebsocketConn::Bind(UWebsocketConn* user) {
  user_ = user;
  if (!is_call(expected_call(name()), "Bind")) check_error("check missed", "<chk obj=\"%s\"><Bind/></chk>", name());
}

void WebsocketConn::exe(uint16_t step) {
  if (!user_) return;
  const xml_io* doc = current_engine->script_doc();
  uint16_t event = doc->first_child(XML_ELEMENT, step);
  // The user may delete this connection inside either call: nothing of it is
  // touched after the call.
  if (is_call(event, "WebsocketRecv")) {
    const char* text = doc->attribute(event, "text");
    user_->WebsocketRecv(reinterpret_cast<const uint8_t*>(text), text ? strlen(text) : 0, false);
  } else if (is_call(event, "WebsocketShutdown")) {
    user_->WebsocketShutdown();
  }
}
