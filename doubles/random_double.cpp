#include "doubles/random_double.h"

#include <cstdlib>

#include "doubles/socket_doubles.h"
#include "engine/engine_api.h"

uint32_t GetRandom() {
  uint16_t call = expected_call("IRandom");
  if (!is_call(call, "GetRandom"))
    check_error("check missed", "<chk obj=\"%s\"><GetRandom ret=\"\"/></chk>", "IRandom");
  const char* ret = current_engine->script_doc()->attribute(call, "ret");
  return ret ? static_cast<uint32_t>(strtoul(ret, nullptr, 0)) : 0;
}
