// Threads that take work off the step loop (reading a script ahead,
// starting the result file's write-back) start here.
#pragma once
#include <pthread.h>

// Starts run(argument) on a thread with a small stack that takes no
// signals, so that a stop signal still breaks off the step loop's own
// waits. False (nothing started) when it cannot be had, or when the
// process may run on one processor only, where the thread would only take
// turns with the step loop.
bool start_helper_thread(pthread_t* thread, void* (*run)(void*), void* argument);
