/*
 * On a script's "start" call, creates a msg_store on a test_iomux double; any other call is
 * ignored.
 */
#include "test_doubles/test_msg_store.h"

#include "msg_store/msg_store.h"
#include "test_doubles/iomux_double.h"
#include "test_doubles/socket_doubles.h"
#include "test_engine/test.h"

void test_msg_store::exe(uint16_t step) {
  uint16_t event = current_engine->script_doc()->first_child(XML_ELEMENT, step);
  if (!is_call(event, "start")) return;
  new msg_store(new test_iomux("iomux"));
}
