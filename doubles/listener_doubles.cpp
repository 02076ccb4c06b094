#include "doubles/listener_doubles.h"

#include <cstring>

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "engine/engine_api.h"

IWebsocketListener* IWebsocketListener::Create(UWebsocketListener* user) {
  // The one check that is allowed to miss: the step is consumed and the
  // service goes on without a listener.
  uint16_t call = find_call("IWebsocketListener", "Create");
  if (call == XML_NONE) return nullptr;
  return new WebsocketListener(current_engine->script_doc()->attribute(call, "ret"), user);
}

WebsocketListener::~WebsocketListener() { watch_event("_WEBSOCKET_LISTENER"); }

void WebsocketListener::exe(uint16_t step) {
  static constexpr event<WebsocketListener> events[] = {
      {"WebsocketListenerAccept",
       [](WebsocketListener& l, const xml_io& doc, uint16_t e) {
         l.user_->WebsocketListenerAccept(new WebsocketConn(doc.attribute(e, "conn")));
       }},
  };
  dispatch_event(*this, step, events);
}

WebsocketConn::~WebsocketConn() { watch_event("_WEBSOCKET_CONN"); }

void WebsocketConn::Bind(UWebsocketConn* user) {
  user_ = user;
  check_call(name(), "Bind");
}

void WebsocketConn::exe(uint16_t step) {
  if (!user_) return;
  // The user may delete this connection inside either call: nothing of it is
  // touched after the call.
  static constexpr event<WebsocketConn> events[] = {
      {"WebsocketRecv",
       [](WebsocketConn& c, const xml_io& doc, uint16_t e) {
         const char* text = doc.attribute(e, "text");
         c.user_->WebsocketRecv(reinterpret_cast<const uint8_t*>(text), text ? strlen(text) : 0, false);
       }},
      {"WebsocketShutdown", [](WebsocketConn& c, const xml_io&, uint16_t) { c.user_->WebsocketShutdown(); }},
  };
  dispatch_event(*this, step, events);
}
