#include "doubles/fcgi_doubles.h"

#include <cstring>
#include <string>

#include "doubles/socket_doubles.h"
#include "engine/engine_api.h"

IFcgi* IFcgi::Create(IIoMux* iomux, UFcgi* user) {
  uint16_t call = expected_call("IFcgi");
  if (!is_call(call, "Create")) check_error("check missed", "<chk obj=\"IFcgi\"><Create ret=\"\"/></chk>");
  return new Fcgi(current_engine->script_doc()->attribute(call, "ret"), iomux, user);
}

void Fcgi::exe(uint16_t step) {
  const xml_io* doc = current_engine->script_doc();
  uint16_t event = doc->first_child(XML_ELEMENT, step);
  if (!is_call(event, "FcgiSocket")) return;
  user_->FcgiRequest(new FcgiSocket(doc->attribute(event, "ret")));
}

void FcgiSocket::PutS(const char* text) {
  if (!text) text = "";
  uint32_t length = strlen(text);
  uint16_t call = expected_call(name());
  bool tag_matched = is_call(call, "PutS");
  if (tag_matched) {
    const char* expected = current_engine->script_doc()->attribute(call, "str");
    if (text_equal(expected, text)) return;
    // The given text first: the other way round from Send.
    debug_hexdump(text, length);
    debug_hexdump(expected, expected ? strlen(expected) : 0);
  }
  // Sized from the text (each byte escapes to at most six), so the record
  // shows the whole text however long it is.
  std::string record = "<chk obj=\"";
  record += name();
  record += "\"><PutS str=\"";
  size_t at = record.size();
  record.resize(at + 6 * size_t{length});
  record.resize(at + xml_escape(text, length, &record[at]));
  record += "\"/></chk>";
  current_engine->debug_write(record.data(), record.size());
  current_engine->error(tag_matched ? "check failed" : "check missed");
}

void FcgiSocket::Finish() {
  if (!is_call(expected_call(name()), "Finish")) check_error("check missed", "<chk obj=\"%s\"><Finish/></chk>", name());
}
