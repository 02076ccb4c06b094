#include "doubles/websocket_client_driver.h"

#include <cstring>
#include <string>

#include "doubles/iomux_double.h"
#include "doubles/socket_doubles.h"
#include "engine/step_data.h"
#include "engine/engine_api.h"
#include "websocket/websocket_client.h"

void TestWebsocketClient::exe(uint16_t step) {
  const xml_io& doc = *current_engine->script_doc();
  uint16_t event = doc.child_element(step, nullptr);
  if (event == XML_NONE || strcmp(doc.node_text(event), "start") != 0) return;
  // The order of construction is the order of the objects section.
  test_iomux* iomux = new test_iomux("iomux");
  TestSocketProvider* tcp = new TestSocketProvider("TcpSocketProvider");
  TestSocketProvider* tls = new TestSocketProvider("TlsSocketProvider");
  new TestWebsocketClientUser(iomux, tcp, tls);
}

TestWebsocketClientUser::TestWebsocketClientUser(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls)
    : test_object("WebsocketClientUser"), client_(new WebsocketClient(iomux, this, tcp, tls)) {}

void TestWebsocketClientUser::exe(uint16_t step) {
  const xml_io& doc = *current_engine->script_doc();
  uint16_t event = doc.child_element(step, nullptr);
  if (event == XML_NONE) return;
  const char* tag = doc.node_text(event);
  if (strcmp(tag, "Connect") == 0) {
    // The client's checks move the engine on, and reading on in a large
    // script moves the script text: the URI must not point into it.
    const char* uri = doc.attribute(event, "uri");
    if (uri == nullptr) {
      client_->Connect(nullptr);
    } else {
      std::string copy(uri);
      client_->Connect(copy.c_str());
    }
  } else if (strcmp(tag, "Close") == 0) {
    client_->Close();
  } else if (strcmp(tag, "Send") == 0) {
    uint16_t data = doc.child_element(event, "data");
    if (data == XML_NONE) return;
    uint8_t bytes[STEP_DATA_MAX];
    uint32_t length = step_data(doc, data, bytes);
    client_->Send(bytes, length, doc.attribute_bool(event, "text"));
  } else if (strcmp(tag, "Recv") == 0) {
    client_->Recv(buffer_, BUFFER_SIZE);
  }
}

void TestWebsocketClientUser::WebsocketError(IWebsocketClient*, int error) {
  uint16_t call = expected_call(name());
  const char* cause = "check missed";
  if (is_call(call, "WebsocketError")) {
    if (attribute_number(call, "error") == error) return;
    cause = "check failed";
  }
  check_error(cause, "<chk obj=\"%s\"><WebsocketError error=\"%i\"/></chk>", name(), error);
}

void TestWebsocketClientUser::WebsocketConnectComplete(IWebsocketClient*) {
  if (is_call(expected_call(name()), "WebsocketConnectComplete")) return;
  check_error("check missed", "<chk obj=\"%s\"><WebsocketConnectComplete/></chk>", name());
}

void TestWebsocketClientUser::WebsocketCloseComplete(IWebsocketClient*) {
  if (is_call(expected_call(name()), "WebsocketCloseComplete")) return;
  check_error("check missed", "<chk obj=\"%s\"><WebsocketCloseComplete/></chk>", name());
}

void TestWebsocketClientUser::WebsocketSendResult(IWebsocketClient*) {
  if (is_call(expected_call(name()), "WebsocketSendResult")) return;
  check_error("check missed", "<chk obj=\"%s\"><WebsocketSendResult/></chk>", name());
}

// The text flag is not compared: a message is judged by its bytes.
void TestWebsocketClientUser::WebsocketRecvResult(IWebsocketClient*, uint8_t* data, uint32_t length, bool) {
  uint16_t call = expected_call(name());
  const char* cause = "check missed";
  if (is_call(call, "WebsocketRecvResult")) {
    if (data_matches(call, data, length)) return;
    cause = "check failed";
  }
  check_error(cause, "<chk obj=\"%s\"><WebsocketRecvResult><data/></WebsocketRecvResult></chk>", name());
}
