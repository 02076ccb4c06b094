/*
 * Replaces the network below the websocket client with script steps. Calls from the client are
 * checked against the next step and return at once; their outcomes arrive later, when exe steps
 * trigger the user's callbacks. Recv and deliver share the pending buffer: Recv records where the
 * bytes may go and how many fit, and deliver fills it from the script.
 */
#include "doubles/socket_doubles.h"

#include <cstring>

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "engine/engine_api.h"
#include "engine/step_data.h"

namespace {

namespace v = vocabulary;
constexpr const v::call_word& CREATE_SOCKET = v::call(v::TEST_SOCKET_PROVIDER, "CreateSocket");
constexpr const char* CREATE_SOCKET_IPV6 = v::arg(CREATE_SOCKET, "use-ipv6");
constexpr const char* CREATE_SOCKET_RET = v::arg(CREATE_SOCKET, "ret");
constexpr const v::call_word& CONNECT = v::call(v::TEST_SOCKET, "Connect");
constexpr const char* CONNECT_ADDRESS = v::arg(CONNECT, "address");
constexpr const char* SHUTDOWN = v::call(v::TEST_SOCKET, "Shutdown").tag;
constexpr const char* SEND = v::call(v::TEST_SOCKET, "Send").tag;
constexpr const v::call_word& RECV = v::call(v::TEST_SOCKET, "Recv");
constexpr const char* RECV_LEN = v::arg(RECV, "len");
constexpr const char* RECV_PARTIAL = v::arg(RECV, "recvPartial");
constexpr const char* DATA = v::DATA[0];
constexpr const char* WATCH_SOCKET_PROVIDER = v::call(v::TEST_WATCH, "_SOCKET_PROVIDER").tag;
constexpr const char* WATCH_SOCKET = v::call(v::TEST_WATCH, "_SOCKET").tag;

}  // namespace

TestSocketProvider::~TestSocketProvider() { watch_event(WATCH_SOCKET_PROVIDER); }

ISocket* TestSocketProvider::CreateSocket(IIoMux*, USocket* user, bool use_ipv6) {
  // A different use-ipv6 is reported as "check missed", since selecting makes it count as another
  // call; ret is only read, not compared.
  uint16_t call = check_call(name(), CREATE_SOCKET.tag, {flag_arg(CREATE_SOCKET_IPV6, use_ipv6).selecting(), returned_arg(CREATE_SOCKET_RET)});
  return new TestSocket(current_engine->script_doc()->attribute(call, CREATE_SOCKET_RET), user);
}

TestSocket::~TestSocket() { watch_event(WATCH_SOCKET); }

bool TestSocket::Connect(const char* address) {
  check_call(name(), CONNECT.tag, {text_arg(CONNECT_ADDRESS, address)});
  // Reached only after the check passed, as a mismatch ends the run. Whether the connection
  // completes or closes is left to a later event.
  return true;
}

void TestSocket::Shutdown() { check_call(name(), SHUTDOWN); }

bool TestSocket::Send(const uint8_t* data, uint32_t length) {
  check_call(name(), SEND, {data_arg(data, length)});
  return true;
}

void TestSocket::Recv(uint8_t* buffer, uint32_t length, bool receive_partial) {
  check_call(name(), RECV.tag, {number_arg(RECV_LEN, static_cast<long>(length)), flag_arg(RECV_PARTIAL, receive_partial)});
  // Stored only once the check has passed, and replaced by the next Recv. The partial flag is
  // compared but not kept, so it has no effect on a delivery.
  pending_ = buffer;
  pending_length_ = length;
}

void TestSocket::exe(uint16_t step) {
  // The user may delete this socket inside any callback: nothing of it is
  // touched after the call.
  static constexpr event<TestSocket> events[] = {
      {"SocketConnectComplete", [](TestSocket& s, const xml_io&, uint16_t) { s.user_->SocketConnectComplete(&s); }},
      {"SocketClose", [](TestSocket& s, const xml_io&, uint16_t) { s.user_->SocketClose(&s); }},
      {"SocketSendResult", [](TestSocket& s, const xml_io&, uint16_t) { s.user_->SocketSendResult(&s); }},
      {"SocketRecvResult", [](TestSocket& s, const xml_io& doc, uint16_t e) { s.deliver(doc, e); }},
  };
  // dispatch_event finds the tag in the vocabulary and runs the handler at the same index, so a
  // swapped pair here would call the wrong callback; this stops the build instead.
  static_assert(handles_vocabulary(events, v::TEST_SOCKET));
  dispatch_event(*this, step, v::TEST_SOCKET, events);
}

void TestSocket::deliver(const xml_io& doc, uint16_t event) {
  uint32_t length = 0;
  uint16_t data = doc.child_element(event, DATA);
  // Without a "data" child the length stays 0 and the user still gets its callback, with zero
  // bytes.
  if (data != XML_NONE) {
    uint8_t bytes[STEP_DATA_MAX];
    length = step_data(doc, data, bytes);
    // The client's buffer ends where its accepted read ends; more bytes than
    // it asked for are a script error, never an overrun.
    if (length > pending_length_) {
      debug_print("%s: SocketRecvResult delivers %u bytes, but the accepted Recv reads at most %u", name(), length,
                  pending_length_);
      current_engine->error("check failed");
    }
    // With no Recv so far pending_ is null and the limit is 0; skipping empty data keeps that null
    // out of memcpy. After a Recv of 4, data of 2 bytes fills the first two and reports 2.
    if (length > 0) memcpy(pending_, bytes, length);
  }
  user_->SocketRecvResult(this, pending_, length);
}
