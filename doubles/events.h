// The events of a double: an "exe" step addressed to it carries one, its
// first child element, and the double's table says what each tag does. A
// tag the table does not have, or a step without a child element, does
// nothing and reports nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/engine_api.h"

template <class object>
struct event {
  const char* name;
  // Given the double, the script document and the event element. The double
  // may be gone when it returns (a user may delete it inside a callback).
  void (*handle)(object& self, const xml_io& doc, uint16_t event);
};

template <class object, size_t n>
void dispatch_event(object& self, uint16_t step, const event<object> (&events)[n]) {
  const xml_io& doc = *current_engine->script_doc();
  uint16_t element = doc.first_child(XML_ELEMENT, step);
  if (element == XML_NONE) return;
  const char* tag = doc.node_text(element);
  for (const event<object>& e : events) {
    if (xml_same_text(tag, e.name)) return e.handle(self, doc, element);
  }
}
