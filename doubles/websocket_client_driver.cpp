/*
 * Turns script steps into operations on the websocket client, and the client's callbacks into
 * checks of expected calls. The "start" event builds the multiplexer, the two socket providers and
 * the user; the user builds the client and hands itself over as the receiver of its callbacks.
 * Later events act on that client through client_. A check made during a client call can move the
 * engine on while the event handler is still running, so a handler takes what it needs from the
 * script before it makes the call.
 */
#include "doubles/websocket_client_driver.h"

#include <string>

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "doubles/iomux_double.h"
#include "doubles/socket_doubles.h"
#include "engine/step_data.h"
#include "websocket/websocket_client.h"

namespace {

namespace v = vocabulary;
// Looking a name up with v::attribute, v::event or v::call in a constexpr makes a misspelling a
// build error: find() then reaches its throw, which is no constant expression.
constexpr const char* REQUEST_FROM_URI = v::attribute(v::event(v::TEST_WEBSOCKET_CLIENT, "start"), "request-from-uri");
constexpr const char* STRICT = v::attribute(v::event(v::TEST_WEBSOCKET_CLIENT, "start"), "strict");
constexpr const char* CONNECT_URI = v::attribute(v::event(v::TEST_WEBSOCKET_CLIENT_USER, "Connect"), "uri");
constexpr const char* SEND_TEXT = v::attribute(v::event(v::TEST_WEBSOCKET_CLIENT_USER, "Send"), "text");
constexpr const char* DATA = v::DATA[0];
constexpr const v::call_word& WEBSOCKET_ERROR = v::call(v::TEST_WEBSOCKET_CLIENT_USER, "WebsocketError");
constexpr const char* ERROR_CODE = v::arg(WEBSOCKET_ERROR, "error");
constexpr const char* CONNECT_COMPLETE = v::call(v::TEST_WEBSOCKET_CLIENT_USER, "WebsocketConnectComplete").tag;
constexpr const char* CLOSE_COMPLETE = v::call(v::TEST_WEBSOCKET_CLIENT_USER, "WebsocketCloseComplete").tag;
constexpr const char* SEND_RESULT = v::call(v::TEST_WEBSOCKET_CLIENT_USER, "WebsocketSendResult").tag;
constexpr const char* RECV_RESULT = v::call(v::TEST_WEBSOCKET_CLIENT_USER, "WebsocketRecvResult").tag;

}  // namespace

void TestWebsocketClient::exe(uint16_t step) {
  static constexpr event<TestWebsocketClient> events[] = {
      {"start",
       [](TestWebsocketClient&, const xml_io& doc, uint16_t e) {
         // The order of construction is the order of the objects section.
         test_iomux* iomux = new test_iomux("iomux");
         TestSocketProvider* tcp = new TestSocketProvider("TcpSocketProvider");
         TestSocketProvider* tls = new TestSocketProvider("TlsSocketProvider");
         // Comes last because it is given the three doubles above. Both attributes are read before
         // the constructor runs.
         new TestWebsocketClientUser(iomux, tcp, tls, doc.attribute_bool(e, REQUEST_FROM_URI),
                                     doc.attribute_bool(e, STRICT));
       }},
  };
  static_assert(handles_vocabulary(events, v::TEST_WEBSOCKET_CLIENT));
  dispatch_event(*this, step, v::TEST_WEBSOCKET_CLIENT, events);
}

TestWebsocketClientUser::TestWebsocketClientUser(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls,
                                                 bool request_from_uri, bool strict)
    : test_object("WebsocketClientUser") {
  // The client receives this before client_ is set. The callbacks below use only name(), which the
  // base class has already set up, and never client_.
  WebsocketClient* client = new WebsocketClient(iomux, this, tcp, tls);
  client->SetRequestFromUri(request_from_uri);
  client->SetStrict(strict);
  client_ = client;
}

void TestWebsocketClientUser::exe(uint16_t step) {
  static constexpr event<TestWebsocketClientUser> events[] = {
      {"Connect",
       [](TestWebsocketClientUser& u, const xml_io& doc, uint16_t e) {
         // The client's checks move the engine on, and reading on in a large
         // script moves the script text: the URI must not point into it.
         const char* uri = doc.attribute(e, CONNECT_URI);
         // A missing "uri" is passed on as null, so a script can try that case too; building a
         // std::string from null would be undefined.
         if (uri == nullptr) {
           u.client_->Connect(nullptr);
         } else {
           // The copy lasts until Connect returns, which covers the checks made inside that call
           // but no later use of the pointer.
           std::string copy(uri);
           u.client_->Connect(copy.c_str());
         }
       }},
      {"Close", [](TestWebsocketClientUser& u, const xml_io&, uint16_t) { u.client_->Close(); }},
      {"Send",
       [](TestWebsocketClientUser& u, const xml_io& doc, uint16_t e) {
         uint16_t data = doc.child_element(e, DATA);
         // Without a "data" child the step makes no client call at all.
         if (data == XML_NONE) return;
         uint8_t bytes[STEP_DATA_MAX];
         uint32_t length = step_data(doc, data, bytes);
         // The "text" attribute is evaluated before Send is entered, so the document is not read
         // again once the client's checks may have moved the engine on.
         u.client_->Send(bytes, length, doc.attribute_bool(e, SEND_TEXT));
       }},
      {"Recv", [](TestWebsocketClientUser& u, const xml_io&, uint16_t) { u.client_->Recv(u.buffer_, BUFFER_SIZE); }},
  };
  // Ties the handler table to the vocabulary at build time, so change the two together.
  static_assert(handles_vocabulary(events, v::TEST_WEBSOCKET_CLIENT_USER));
  dispatch_event(*this, step, v::TEST_WEBSOCKET_CLIENT_USER, events);
}

void TestWebsocketClientUser::WebsocketError(IWebsocketClient*, int error) {
  // The code is checked as the one argument "error"; the other callbacks without data pass only
  // their tag.
  check_call(name(), WEBSOCKET_ERROR.tag, {number_arg(ERROR_CODE, error)});
}

void TestWebsocketClientUser::WebsocketConnectComplete(IWebsocketClient*) {
  check_call(name(), CONNECT_COMPLETE);
}

void TestWebsocketClientUser::WebsocketCloseComplete(IWebsocketClient*) { check_call(name(), CLOSE_COMPLETE); }

void TestWebsocketClientUser::WebsocketSendResult(IWebsocketClient*) { check_call(name(), SEND_RESULT); }

// The text flag is not compared: a message is judged by its bytes.
void TestWebsocketClientUser::WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool) {
  check_call(name(), RECV_RESULT, {data_arg(data, length)});
}
