#include "msg_store/msg_store.h"

#include <cstdio>

msg_store::msg_store(IIoMux* iomux) : iomux_(iomux), fcgi_(nullptr), listener_(nullptr) {
  // Made in the body: the listener comes before the endpoint, which the
  // order of the fields would not give.
  listener_ = IWebsocketListener::Create(this);
  fcgi_ = IFcgi::Create(iomux_, this);
}

void msg_store::WebsocketListenerAccept(IWebsocketConn* connection) {
  printf("connect\n");
  connection->Bind(new msg_store_websocket(connection));
}

void msg_store::FcgiRequest(IFcgiSocket* socket) {
  socket->PutS("Content-Type: text/html\r\n");
  socket->PutS("\r\n\r\n");
  socket->PutS("<html><body>Test</body></html>");
  socket->Finish();
}

msg_store_websocket::~msg_store_websocket() { delete connection_; }

void msg_store_websocket::WebsocketRecv(const uint8_t* data, uint32_t length, bool) {
  for (uint32_t i = 0; i < length; i++) printf("%02x ", data[i]);
  printf("\n");
}

void msg_store_websocket::WebsocketShutdown() {
  printf("shutdown\n");
  delete this;
}
