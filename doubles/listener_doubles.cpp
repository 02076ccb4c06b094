/*
 * Lets the script act as the remote side of a websocket service. Create takes its name from a
 * check step, an accept event makes a connection and hands it to the listener's user, and that
 * user must call Bind before events on the connection reach it. From then on exe steps become
 * callbacks on the bound user.
 */
#include "doubles/listener_doubles.h"

#include <cstring>

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "engine/engine_api.h"

namespace {

namespace v = vocabulary;
constexpr const v::call_word& CREATE = v::call(v::WEBSOCKET_LISTENER_FACTORY, "Create");
constexpr const char* CREATE_RET = v::arg(CREATE, "ret");
constexpr const char* ACCEPT_CONN = v::attribute(v::event(v::WEBSOCKET_LISTENER, "WebsocketListenerAccept"), "conn");
constexpr const char* RECV_TEXT = v::attribute(v::event(v::WEBSOCKET_CONN, "WebsocketRecv"), "text");
constexpr const char* BIND = v::call(v::WEBSOCKET_CONN, "Bind").tag;
constexpr const char* WATCH_LISTENER = v::call(v::TEST_WATCH, "_WEBSOCKET_LISTENER").tag;
constexpr const char* WATCH_CONN = v::call(v::TEST_WATCH, "_WEBSOCKET_CONN").tag;

}  // namespace

IWebsocketListener* IWebsocketListener::Create(UWebsocketListener* user) {
  // The one check that is allowed to miss: the step is consumed and the
  // service goes on without a listener.
  uint16_t call = find_call(v::WEBSOCKET_LISTENER_FACTORY.name, CREATE.tag);
  if (call == XML_NONE) return nullptr;
  return new WebsocketListener(current_engine->script_doc()->attribute(call, CREATE_RET), user);
}

WebsocketListener::~WebsocketListener() { watch_event(WATCH_LISTENER); }

void WebsocketListener::exe(uint16_t step) {
  static constexpr event<WebsocketListener> events[] = {
      {"WebsocketListenerAccept",
       [](WebsocketListener& l, const xml_io& doc, uint16_t e) {
         // The connection starts with no user. If the callback calls Bind, the matching check must
         // be the step right after this event, because Bind takes the next step at once.
         l.user_->WebsocketListenerAccept(new WebsocketConn(doc.attribute(e, ACCEPT_CONN)));
       }},
  };
  static_assert(handles_vocabulary(events, v::WEBSOCKET_LISTENER));
  dispatch_event(*this, step, v::WEBSOCKET_LISTENER, events);
}

WebsocketConn::~WebsocketConn() { watch_event(WATCH_CONN); }

void WebsocketConn::Bind(UWebsocketConn* user) {
  user_ = user;
  check_call(name(), BIND);
}

void WebsocketConn::exe(uint16_t step) {
  // Leaving before dispatch_event also means that the engine is not told of the event through
  // event_taken.
  if (!user_) return;
  // The user may delete this connection inside either call: nothing of it is
  // touched after the call.
  static constexpr event<WebsocketConn> events[] = {
      {"WebsocketRecv",
       [](WebsocketConn& c, const xml_io& doc, uint16_t e) {
         const char* text = doc.attribute(e, RECV_TEXT);
         // The length leaves out the terminating zero: text="abc" arrives as 3 bytes. A missing
         // attribute arrives as a null pointer with length 0, which the test keeps away from
         // strlen.
         c.user_->WebsocketRecv(reinterpret_cast<const uint8_t*>(text), text ? strlen(text) : 0, false);
       }},
      {"WebsocketShutdown", [](WebsocketConn& c, const xml_io&, uint16_t) { c.user_->WebsocketShutdown(); }},
  };
  static_assert(handles_vocabulary(events, v::WEBSOCKET_CONN));
  dispatch_event(*this, step, v::WEBSOCKET_CONN, events);
}
