#include "engine/process.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#ifdef MODULE_TEST_COVERAGE_DUMP
// _exit skips the atexit handler that writes the coverage counters.
extern "C" void __gcov_dump(void);
#endif

namespace {

process_owner* owner = nullptr;

using process_detail::stop_signal;

// Only records the signal (all a handler may safely do); SA_RESETHAND puts
// the default action back for a second one.
void on_stop_signal(int signal_number) { stop_signal = signal_number; }

}  // namespace

volatile sig_atomic_t process_detail::stop_signal = 0;

void set_process_owner(process_owner* new_owner) { owner = new_owner; }

void end_process(int status) {
  // The owner goes first, so that what it writes while ending cannot lead
  // back here a second time.
  process_owner* ending = owner;
  owner = nullptr;
  if (ending) status = ending->process_ending(status);
  fflush(nullptr);
#ifdef MODULE_TEST_COVERAGE_DUMP
  __gcov_dump();
#endif
  _exit(status);
}

void* engine_allocate(void* old, size_t size) {
  void* p = realloc(old, size);
  if (p) return p;
  if (owner) owner->out_of_memory();
  fputs("Error: out of memory\n", stdout);
  end_process(1);
}

void catch_stop_signals() {
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction action = {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked read returns, so the run reaches its next step.
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}
