/*
 * Stands in for the network below the websocket client. Calls going down are compared with the
 * script's next step and return at once, while completions come up only when exe gets an event.
 * Recv and deliver share pending_ and pending_length_: Recv records where the client wants its
 * bytes, and a later "SocketRecvResult" event fills that buffer and reports the count.
 */
#include "doubles/socket_doubles.h"

#include <cstring>

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "engine/engine_api.h"
#include "engine/step_data.h"

TestSocketProvider::~TestSocketProvider() { watch_event("_SOCKET_PROVIDER"); }

ISocket* TestSocketProvider::CreateSocket(IIoMux*, USocket* user, bool use_ipv6) {
  // The flag is marked as selecting, so a step that expects use-ipv6 true when false is passed
  // ends as "check missed", not "check failed".
  uint16_t call = check_call(name(), "CreateSocket", {flag_arg("use-ipv6", use_ipv6).selecting(), returned_arg("ret")});
  return new TestSocket(current_engine->script_doc()->attribute(call, "ret"), user);
}

TestSocket::~TestSocket() { watch_event("_SOCKET"); }

bool TestSocket::Connect(const char* address) {
  check_call(name(), "Connect", {text_arg("address", address)});
  return true;
}

void TestSocket::Shutdown() { check_call(name(), "Shutdown"); }

bool TestSocket::Send(const uint8_t* data, uint32_t length) {
  check_call(name(), "Send", {data_arg(data, length)});
  return true;
}

void TestSocket::Recv(uint8_t* buffer, uint32_t length, bool receive_partial) {
  check_call(name(), "Recv", {number_arg("len", static_cast<long>(length)), flag_arg("recvPartial", receive_partial)});
  // Recorded only after the check has accepted the read, so deliver works with a buffer the script
  // agreed to.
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
  dispatch_event(*this, step, events);
}

void TestSocket::deliver(const xml_io& doc, uint16_t event) {
  // An event without a "data" child keeps this 0 and reports a read of zero bytes.
  uint32_t length = 0;
  uint16_t data = doc.child_element(event, "data");
  if (data != XML_NONE) {
    // Decoded into a local buffer first, so that the length is known before the client's buffer is
    // written.
    uint8_t bytes[STEP_DATA_MAX];
    length = step_data(doc, data, bytes);
    // The client's buffer ends where its accepted read ends; more bytes than
    // it asked for are a script error, never an overrun.
    if (length > pending_length_) {
      debug_print("%s: SocketRecvResult delivers %u bytes, but the accepted Recv reads at most %u", name(), length,
                  pending_length_);
      current_engine->error("check failed");
    }
    // Before the first Recv pending_ is null and the limit is 0; skipping an empty copy keeps that
    // null pointer away from memcpy.
    if (length > 0) memcpy(pending_, bytes, length);
  }
  user_->SocketRecvResult(this, pending_, length);
}
