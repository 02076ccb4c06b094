/*
 * Checks the calls the service makes on its FastCGI endpoint and request sockets against the
 * script's next step, and turns "FcgiSocket" events into new requests for the user that was given
 * to Create.
 */
#include "doubles/fcgi_doubles.h"

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "engine/engine_api.h"

IFcgi* IFcgi::Create(IIoMux* iomux, UFcgi* user) {
  uint16_t call = check_call("IFcgi", "Create", {returned_arg("ret")});
  return new Fcgi(current_engine->script_doc()->attribute(call, "ret"), iomux, user);
}

void Fcgi::exe(uint16_t step) {
  static constexpr event<Fcgi> events[] = {
      {"FcgiSocket",
       [](Fcgi& f, const xml_io& doc, uint16_t e) { f.user_->FcgiRequest(new FcgiSocket(doc.attribute(e, "ret"))); }},
  };
  dispatch_event(*this, step, events);
}

// Matched by its "str" as the reader delivers it (references decoded).
void FcgiSocket::PutS(const char* text) { check_call(name(), "PutS", {escaped_text_arg("str", text ? text : "")}); }

void FcgiSocket::Finish() { check_call(name(), "Finish"); }
