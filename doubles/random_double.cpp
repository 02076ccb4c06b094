/*
 * Takes random numbers from the script: one GetRandom call consumes one check step.
 */
#include "doubles/random_double.h"

#include <cstdlib>

#include "doubles/call_check.h"
#include "engine/engine_api.h"

uint32_t GetRandom() {
  uint16_t call = check_call("IRandom", "GetRandom", {returned_arg("ret")});
  const char* ret = current_engine->script_doc()->attribute(call, "ret");
  // Base 0 reads "0x10" as 16 and "010" as 8; a missing "ret" gives 0.
  return ret ? static_cast<uint32_t>(strtoul(ret, nullptr, 0)) : 0;
}
