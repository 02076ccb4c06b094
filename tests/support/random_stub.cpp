/*
 * Serves GetRandom from the test's queue, counting each draw, even one that finds it empty.
 */
#include "tests/support/random_stub.h"

#include "websocket/random.h"

std::deque<uint32_t> random_values;
int random_draws = 0;

uint32_t GetRandom() {
  ++random_draws;
  if (random_values.empty()) return 0;
  const uint32_t value = random_values.front();
  random_values.pop_front();
  return value;
}
