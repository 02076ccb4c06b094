/*
 * Answers each random number request with the value its check step carries.
 */
#include "doubles/random_double.h"

#include <cstdlib>

#include "doubles/call_check.h"
#include "doubles/vocabulary.h"
#include "engine/engine_api.h"

namespace {

namespace v = vocabulary;
constexpr const v::call_word& GET_RANDOM = v::call(v::TEST_RANDOM, "GetRandom");
constexpr const char* GET_RANDOM_RET = v::arg(GET_RANDOM, "ret");

}  // namespace

uint32_t GetRandom() {
  uint16_t call = check_call("IRandom", GET_RANDOM.tag, {returned_arg(GET_RANDOM_RET)});
  const char* ret = current_engine->script_doc()->attribute(call, GET_RANDOM_RET);
  // Base 0 lets the script choose the notation: "16" and "0x10" both give 16, "010" gives 8.
  return ret ? static_cast<uint32_t>(strtoul(ret, nullptr, 0)) : 0;
}
