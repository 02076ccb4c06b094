// The driver of the message store: the static object "test_msg_store" whose
// "start" event builds the multiplexer double "iomux" and the service on it.
#pragma once
#include <cstdint>

#include "engine/object.h"
#include "doubles/vocabulary.h"

// One static instance, registered before the first script runs. The store it
// builds is held by nothing and lives until the process ends.
class test_msg_store : public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_MSG_STORE.name; }
  test_msg_store() : test_object("test_msg_store") {}

  // Event "start"; others are ignored. A second start, or one after the
  // websocket client driver's, meets the existing "iomux" ("btree-put").
  void exe(uint16_t step) override;
};
