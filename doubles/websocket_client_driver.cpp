#include "doubles/websocket_client_driver.h"

#include <string>

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "doubles/iomux_double.h"
#include "doubles/socket_doubles.h"
#include "engine/step_data.h"
#include "websocket/websocket_client.h"

void TestWebsocketClient::exe(uint16_t step) {
  static constexpr event<TestWebsocketClient> events[] = {
      {"start",
       [](TestWebsocketClient&, const xml_io& doc, uint16_t e) {
         // The order of construction is the order of the objects section.
         test_iomux* iomux = new test_iomux("iomux");
         TestSocketProvider* tcp = new TestSocketProvider("TcpSocketProvider");
         TestSocketProvider* tls = new TestSocketProvider("TlsSocketProvider");
         new TestWebsocketClientUser(iomux, tcp, tls, doc.attribute_bool(e, "request-from-uri"),
                                     doc.attribute_bool(e, "strict"));
       }},
  };
  dispatch_event(*this, step, events);
}

TestWebsocketClientUser::TestWebsocketClientUser(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls,
                                                 bool request_from_uri, bool strict)
    : test_object("WebsocketClientUser") {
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
         const char* uri = doc.attribute(e, "uri");
         if (uri == nullptr) {
           u.client_->Connect(nullptr);
         } else {
           std::string copy(uri);
           u.client_->Connect(copy.c_str());
         }
       }},
      {"Close", [](TestWebsocketClientUser& u, const xml_io&, uint16_t) { u.client_->Close(); }},
      {"Send",
       [](TestWebsocketClientUser& u, const xml_io& doc, uint16_t e) {
         uint16_t data = doc.child_element(e, "data");
         if (data == XML_NONE) return;
         uint8_t bytes[STEP_DATA_MAX];
         uint32_t length = step_data(doc, data, bytes);
         u.client_->Send(bytes, length, doc.attribute_bool(e, "text"));
       }},
      {"Recv", [](TestWebsocketClientUser& u, const xml_io&, uint16_t) { u.client_->Recv(u.buffer_, BUFFER_SIZE); }},
  };
  dispatch_event(*this, step, events);
}

void TestWebsocketClientUser::WebsocketError(IWebsocketClient*, int error) {
  check_call(name(), "WebsocketError", {number_arg("error", error)});
}

void TestWebsocketClientUser::WebsocketConnectComplete(IWebsocketClient*) {
  check_call(name(), "WebsocketConnectComplete");
}

void TestWebsocketClientUser::WebsocketCloseComplete(IWebsocketClient*) { check_call(name(), "WebsocketCloseComplete"); }

void TestWebsocketClientUser::WebsocketSendResult(IWebsocketClient*) { check_call(name(), "WebsocketSendResult"); }

// The text flag is not compared: a message is judged by its bytes.
void TestWebsocketClientUser::WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool) {
  check_call(name(), "WebsocketRecvResult", {data_arg(data, length)});
}
