// Fuzz target for wsclient over TCP on loopback (fuzz/wsclient_loopback.cpp).
#include <cstddef>
#include <cstdint>

#include "fuzz/wsclient_loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wsclient_loopback_run(data, size, false);
  return 0;
}
