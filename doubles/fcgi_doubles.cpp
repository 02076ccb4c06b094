/*
 * Plays the FastCGI endpoint and its request sockets from the script. A check step names the
 * endpoint, an exe step later names a request socket and passes it to the user, and what the user
 * writes there is matched against the following steps. The script's words come from the vocabulary
 * as constants.
 */
#include "doubles/fcgi_doubles.h"

#include "doubles/call_check.h"
#include "doubles/events.h"
#include "engine/engine_api.h"

namespace {

namespace v = vocabulary;
constexpr const v::call_word& CREATE = v::call(v::FCGI_FACTORY, "Create");
constexpr const char* CREATE_RET = v::arg(CREATE, "ret");
constexpr const char* SOCKET_RET = v::attribute(v::event(v::FCGI, "FcgiSocket"), "ret");
constexpr const v::call_word& PUTS = v::call(v::FCGI_SOCKET, "PutS");
constexpr const char* PUTS_STR = v::arg(PUTS, "str");
constexpr const char* FINISH = v::call(v::FCGI_SOCKET, "Finish").tag;

}  // namespace

IFcgi* IFcgi::Create(IIoMux* iomux, UFcgi* user) {
  // A mismatch ends the run inside check_call, so call is a real element here and needs no test
  // for XML_NONE.
  uint16_t call = check_call(v::FCGI_FACTORY.name, CREATE.tag, {returned_arg(CREATE_RET)});
  return new Fcgi(current_engine->script_doc()->attribute(call, CREATE_RET), iomux, user);
}

void Fcgi::exe(uint16_t step) {
  static constexpr event<Fcgi> events[] = {
      {"FcgiSocket",
       [](Fcgi& f, const xml_io& doc, uint16_t e) { f.user_->FcgiRequest(new FcgiSocket(doc.attribute(e, SOCKET_RET))); }},
  };
  static_assert(handles_vocabulary(events, v::FCGI));
  dispatch_event(*this, step, v::FCGI, events);
}

// Matched by its "str" as the reader delivers it (references decoded).
void FcgiSocket::PutS(const char* text) { check_call(name(), PUTS.tag, {escaped_text_arg(PUTS_STR, text ? text : "")}); }

void FcgiSocket::Finish() { check_call(name(), FINISH); }
