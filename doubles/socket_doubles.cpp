#include "doubles/socket_doubles.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/step_data.h"
#include "engine/engine_api.h"

uint16_t expected_call(const char* object) {
  uint16_t step = current_engine->next_check(object);
  if (step == XML_NONE) return XML_NONE;
  return current_engine->script_doc()->first_child(XML_ELEMENT, step);
}

bool is_call(uint16_t call, const char* operation) {
  return call != XML_NONE && strcmp(current_engine->script_doc()->node_text(call), operation) == 0;
}

bool data_matches(uint16_t call, const uint8_t* data, uint32_t length) {
  const xml_io& doc = *current_engine->script_doc();
  uint16_t element = doc.child_element(call, "data");
  if (element == XML_NONE) return false;
  uint8_t expected[STEP_DATA_MAX];
  uint32_t expected_length = step_data(doc, element, expected);
  if (expected_length == length && (length == 0 || memcmp(expected, data, length) == 0)) return true;
  debug_hexdump(expected, expected_length);
  debug_hexdump(data, length);
  return false;
}

void check_error(const char* cause, const char* format, ...) {
  char record[8000];
  va_list args;
  va_start(args, format);
  vsnprintf(record, sizeof record, format, args);
  va_end(args);
  debug_print("%s", record);
  current_engine->error(cause);
  __builtin_unreachable();  // error ends the process; the call is virtual, so the compiler cannot tell
}

static const char* bool_text(bool value) { return value ? "true" : "false"; }

TestSocketProvider::~TestSocketProvider() { watch_event("_SOCKET_PROVIDER"); }

ISocket* TestSocketProvider::CreateSocket(IIoMux*, USocket* user, bool use_ipv6) {
  uint16_t call = expected_call(name());
  const xml_io& doc = *current_engine->script_doc();
  // A differing flag is reported as a missing call: the script expected
  // another kind of socket, not the same call with another argument.
  if (is_call(call, "CreateSocket") && doc.attribute_bool(call, "use-ipv6") == use_ipv6)
    return new TestSocket(doc.attribute(call, "ret"), user);
  check_error("check missed", "<chk obj=\"%s\"><CreateSocket use-ipv6=\"%s\" ret=\"\"/></chk>", name(),
              bool_text(use_ipv6));
}

TestSocket::~TestSocket() { watch_event("_SOCKET"); }

bool TestSocket::Connect(const char* address) {
  uint16_t call = expected_call(name());
  const char* cause = "check missed";
  if (is_call(call, "Connect")) {
    if (text_equal(current_engine->script_doc()->attribute(call, "address"), address)) return true;
    cause = "check failed";
  }
  check_error(cause, "<chk obj=\"%s\"><Connect address=\"%s\"/></chk>", name(), address ? address : "");
}

void TestSocket::Shutdown() {
  if (is_call(expected_call(name()), "Shutdown")) return;
  check_error("check missed", "<chk obj=\"%s\"><Shutdown/></chk>", name());
}

bool TestSocket::Send(const uint8_t* data, uint32_t length) {
  uint16_t call = expected_call(name());
  const char* cause = "check missed";
  if (is_call(call, "Send")) {
    if (data_matches(call, data, length)) return true;
    cause = "check failed";
  }
  check_error(cause, "<chk obj=\"%s\"><Send><data/></Send></chk>", name());
}

void TestSocket::Recv(uint8_t* buffer, uint32_t length, bool receive_partial) {
  uint16_t call = expected_call(name());
  const char* cause = "check missed";
  if (is_call(call, "Recv")) {
    const xml_io& doc = *current_engine->script_doc();
    if (attribute_number(call, "len") == static_cast<long>(length) &&
        doc.attribute_bool(call, "recvPartial") == receive_partial) {
      pending_ = buffer;
      pending_length_ = length;
      return;
    }
    cause = "check failed";
  }
  check_error(cause, "<chk obj=\"%s\"><Recv len=\"%i\" recvPartial=\"%s\"/></chk>", name(), static_cast<int>(length),
              bool_text(receive_partial));
}

void TestSocket::exe(uint16_t step) {
  const xml_io& doc = *current_engine->script_doc();
  uint16_t event = doc.child_element(step, nullptr);
  if (event == XML_NONE) return;
  const char* tag = doc.node_text(event);
  // The user may delete this socket inside any callback: nothing of it is
  // touched after the call.
  if (strcmp(tag, "SocketConnectComplete") == 0) {
    user_->SocketConnectComplete(this);
  } else if (strcmp(tag, "SocketClose") == 0) {
    user_->SocketClose(this);
  } else if (strcmp(tag, "SocketSendResult") == 0) {
    user_->SocketSendResult(this);
  } else if (strcmp(tag, "SocketRecvResult") == 0) {
    uint32_t length = 0;
    uint16_t data = doc.child_element(event, "data");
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
      if (length > 0) memcpy(pending_, bytes, length);
    }
    user_->SocketRecvResult(this, pending_, length);
  }
}
