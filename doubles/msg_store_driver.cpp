#include "doubles/msg_store_driver.h"

#include "msg_store/msg_store.h"
#include "doubles/iomux_double.h"
#include "doubles/socket_doubles.h"
#include "engine/engine_api.h"

void test_msg_store::exe(uint16_t step) {
  uint16_t event = current_engine->script_doc()->first_child(XML_ELEMENT, step);
  if (!is_call(event, "start")) return;
  new msg_store(new test_iomux("iomux"));
}
