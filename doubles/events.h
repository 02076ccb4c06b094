// The events of a double: an "exe" step addressed to it carries one, its
// first child element. The tags are its kind's events in the vocabulary
// (doubles/vocabulary.h); the double's table gives what each does, in the
// same order, which each double asserts at compile time. A tag the
// vocabulary does not have, or a step without a child element, does nothing
// and reports nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "doubles/vocabulary.h"
#include "engine/engine_api.h"

template <class object>
struct event {
  const char* name;
  // Given the double, the script document and the event element. The double
  // may be gone when it returns (a user may delete it inside a callback).
  void (*handle)(object& self, const xml_io& doc, uint16_t event);
};

// Whether handlers are kind's events, one for one and in order.
template <class object, size_t n>
constexpr bool handles_vocabulary(const event<object> (&handlers)[n], const vocabulary::double_kind& kind) {
  if (n != kind.events.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!vocabulary::same(handlers[i].name, kind.events[i].tag)) return false;
  }
  return true;
}

template <class object, size_t n>
void dispatch_event(object& self, uint16_t step, const vocabulary::double_kind& kind,
                    const event<object> (&handlers)[n]) {
  const xml_io& doc = *current_engine->script_doc();
  uint16_t element = doc.first_child(XML_ELEMENT, step);
  if (element == XML_NONE) return;
  const char* tag = doc.node_text(element);
  for (size_t i = 0; i < n; ++i) {
    if (!xml_same_text(tag, kind.events[i].tag)) continue;
    current_engine->event_taken(kind.name, kind.events[i].tag);
    return handlers[i].handle(self, doc, element);
  }
}
