#include "fuzz/run_deadline.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Nanoseconds of CLOCK_MONOTONIC at which the run becomes a hang; 0 while
// no run is bounded.
std::atomic<long long> deadline{0};
std::atomic<const char*> running{""};
std::atomic<long long> bound{0};

long long now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void watch() {
  const timespec pause = {0, 50 * 1000 * 1000};
  for (;;) {
    nanosleep(&pause, nullptr);
    const long long due = deadline.load();
    if (due == 0 || now() < due) continue;
    // Straight to the descriptor: the run may have stderr pointing elsewhere.
    char message[256];
    const int n = snprintf(message, sizeof message, "==%d== hang: %s did not end within %.1f s\n",
                           static_cast<int>(getpid()), running.load(), static_cast<double>(bound.load()) / 1e9);
    if (n > 0) (void)!write(STDERR_FILENO, message, static_cast<size_t>(n));
    abort();
  }
}

}  // namespace

void run_deadline_start(double seconds, const char* what) {
  static std::thread* watchdog = new std::thread(watch);
  (void)watchdog;
  running = what;
  bound = static_cast<long long>(seconds * 1e9);
  deadline = now() + bound.load();
}

void run_deadline_end() { deadline = 0; }
