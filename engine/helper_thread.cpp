#include "engine/helper_thread.h"

#include <sched.h>

#include <csignal>
#include <cstddef>

namespace {

// The helpers call little beyond read(2), memchr and sync_file_range.
constexpr size_t STACK = 128 * 1024;

bool has_second_processor() {
  cpu_set_t processors;
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return false;
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) found += CPU_ISSET(cpu, &processors) ? 1 : 0;
  return found == 2;
}

}  // namespace

bool start_helper_thread(pthread_t* thread, void* (*run)(void*), void* argument) {
  if (!has_second_processor()) return false;
  // The new thread inherits the mask: every signal stays with the threads
  // that were there.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, STACK);
  bool started = pthread_create(thread, &attributes, run, argument) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}
