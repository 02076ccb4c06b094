/*
 * Turns the script's start event into a message store: the multiplexer double is constructed
 * first, then passed to the store's constructor.
 */
#include "doubles/msg_store_driver.h"

#include "doubles/events.h"
#include "doubles/iomux_double.h"
#include "msg_store/msg_store.h"

void test_msg_store::exe(uint16_t step) {
  static constexpr event<test_msg_store> events[] = {
      {"start", [](test_msg_store&, const xml_io&, uint16_t) { new msg_store(new test_iomux("iomux")); }},
  };
  static_assert(handles_vocabulary(events, vocabulary::TEST_MSG_STORE));
  dispatch_event(*this, step, vocabulary::TEST_MSG_STORE, events);
}
