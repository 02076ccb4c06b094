#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "host/trace.h"
#include "net/host.h"
#include "websocket/random.h"

namespace {

// Mask keys must be unpredictable (RFC 6455 section 5.3); the kernel's
// source is, and drawing it in blocks keeps one system call off every frame.
constexpr int POOL_SIZE = 64;
thread_local uint32_t pool[POOL_SIZE];
thread_local int pool_left = 0;
void (*random_listener)(uint32_t) = nullptr;

void refill() {
  uint8_t* target = reinterpret_cast<uint8_t*>(pool);
  size_t missing = sizeof pool;
  while (missing > 0) {
    const ssize_t count = getrandom(target, missing, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      ASSERT("GetRandom(): the kernel's random source failed");
    }
    target += count;
    missing -= static_cast<size_t>(count);
  }
  pool_left = POOL_SIZE;
}

}  // namespace

void host_set_random_listener(void (*listener)(uint32_t)) { random_listener = listener; }

uint32_t GetRandom() {
  if (pool_left == 0) refill();
  const uint32_t value = pool[--pool_left];
  if (random_listener) random_listener(value);
  return value;
}
