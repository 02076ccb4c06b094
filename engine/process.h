// The runner as a process: how it ends, how it gets memory, and the stop
// signals. Below the engine: the parts that only end the process, allocate
// or look at a stop signal include this and nothing of the engine. The one
// engine registers itself as the owner, so that the end of the process, a
// failed allocation and a stop signal reach it.
#pragma once
#include <csignal>
#include <cstddef>

// The cause of the test error that ends a run stopped by SIGINT or SIGTERM.
inline constexpr char STOP_CAUSE[] = "run interrupted";

// What the process tells its owner.
class process_owner {
 public:
  // The process ends with status: every output is finished here. Returns
  // the status to end with (1 instead of 0 when an output failed). Called
  // once.
  virtual int process_ending(int status) = 0;
  // An allocation failed: the run ends with "out of memory".
  [[noreturn]] virtual void out_of_memory() = 0;

 protected:
  ~process_owner() = default;
};

// owner: null when it goes (an engine destroyed by a unit test).
void set_process_owner(process_owner* owner);

// Ends the process with status once the owner finished every output and
// standard output, standard error and the result file are flushed. No
// static destructor runs afterwards, so nothing can reach the registry or
// the engine after the document was closed.
[[noreturn]] void end_process(int status);

// realloc that ends the run with "out of memory" (the document still closed)
// instead of returning null; without an owner it prints "Error: out of
// memory" and ends with status 1.
void* engine_allocate(void* old, size_t size);

// From here on SIGINT and SIGTERM (unless the process started with them
// ignored) only ask the run to stop: the handler records the signal, and
// the run ends at its next step, or its next read or compaction of a
// script, with the test error STOP_CAUSE, so the document is finished. A
// second one of the same signal ends the process at once. Calls the signal
// breaks off (a blocked read) are not restarted.
void catch_stop_signals();
// The stop signal received so far, or 0. Inline: every step asks.
namespace process_detail {
extern volatile sig_atomic_t stop_signal;
}  // namespace process_detail
inline int stop_signal_received() { return process_detail::stop_signal; }
