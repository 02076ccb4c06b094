// The random source of the websocket client in the runner: every GetRandom
// call must be the next check step of "IRandom", whose "ret" is the value
// returned, so handshake keys and mask keys are known to the script.
#pragma once
#include "engine/object.h"
#include "websocket/random.h"
#include "doubles/vocabulary.h"

// The static object "IRandom" that GetRandom checks against. Holds no state.
class TestRandom : public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_RANDOM.name; }
  TestRandom() : test_object("IRandom") {}
  void exe(uint16_t) override {}
};
