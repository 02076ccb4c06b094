// The engine interface every part of the runner reaches through
// current_engine, and the debug-entry functions of the result document.
// The one engine is built by main and lives until the process ends.
#pragma once
#include <cstdint>

#include "foundation/xml_io.h"

// One debug entry, at most 7999 characters (longer texts are cut).
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

class test {
 public:
  // Executes all queued scripts; returns after the last step of the last one.
  virtual void run() = 0;
  // Queues a script path (the text is not copied).
  virtual void add_script(const char* path) = 0;
  // Closes the result document (objects section, closing tags, flush).
  virtual void finish() = 0;
  // Moves to the next step and returns it if it is a "chk" step for name,
  // else XML_NONE. The step moved onto is consumed either way.
  virtual uint16_t next_check(const char* name) = 0;
  // The next advance stays on the current step.
  virtual void hold() = 0;
  // The document in which steps are resolved.
  virtual xml_io* script_doc() = 0;
  // A test error: error entry, "Error: %s\n", finish, exit status 1.
  [[noreturn]] virtual void error(const char* cause) = 0;
  // Announces a test object in the objects section.
  virtual void add_object(const char* name) = 0;
  // Writes one debug entry of length bytes.
  virtual void debug_write(const char* text, uint32_t length) = 0;

  // What the doubles and the code under test's hooks tell the engine, as
  // data for its listeners and its diagnostics. An engine that keeps no
  // record (a unit test's stand-in) takes the defaults.
  //
  // A call of the code under test on object that the script did not expect
  // where it stood (cause "check failed", "check missed" or "chk failed"):
  // actual, length bytes, is the call as the script should have held it,
  // written as a debug entry and shown as the diagnostic's "actual:".
  [[noreturn]] virtual void check_failed(const char* cause, const char* object, const char* operation,
                                         const char* actual, uint32_t length) {
    (void)object;
    (void)operation;
    debug_write(actual, length);
    error(cause);
    __builtin_unreachable();  // error ends the run; the call is virtual, so the compiler cannot tell
  }
  // -update: whether a call that differs from its step only in its
  // arguments or data may become that step's expectation. Asked only once a
  // check failed, so that a check costs nothing more while it is off.
  bool updates_steps() const { return updates_steps_; }
  // The call operation on object differs from the step taken in its
  // arguments or data (cause "check failed"): record, length bytes, is the
  // check record; step, step_length bytes, the step's whole element as it
  // should read. True: the engine took step as that step's expectation, and
  // the call goes on as if it had matched; false: check_failed follows.
  virtual bool step_updated(const char* /*object*/, const char* /*operation*/, const char* /*record*/,
                            uint32_t /*length*/, const char* /*step*/, uint32_t /*step_length*/) {
    return false;
  }
  // The call operation on object was the one the step just taken expected.
  // Inline, so that a check costs one test while nobody follows them.
  void check_passed(const char* object, const char* operation) {
    if (follows_checks_) on_check_passed(object, operation);
    call_taken(object, operation);
  }
  // The call operation on object matched its step (a passed check, or a
  // call that may miss and did not).
  void call_taken(const char* object, const char* operation) {
    if (follows_interfaces_) on_interface_used(nullptr, object, operation, true);
  }
  // A double of kind took the event tag of the "exe" step being run.
  void event_taken(const char* kind, const char* tag) {
    if (follows_interfaces_) on_interface_used(kind, nullptr, tag, false);
  }
  // The code under test raised an assertion: the debug entry "ASSERT: TEXT";
  // the engine keeps the text for a diagnostic that follows.
  virtual void assertion_raised(const char* text) { debug_print("ASSERT: %s", text); }
  // The assertion was expected: the run ends as passed (finish follows).
  virtual void assertion_ended_run() {}
  // The code under test ends the process with status (trace_exit; finish
  // follows): with a status other than 0 it cannot continue, and the run
  // fails with its diagnostic.
  virtual void code_under_test_ended(int /*status*/) {}

 protected:
  ~test() = default;  // the engine is never destroyed through this view
  // Whether on_check_passed is to hear of every passed check.
  void follow_checks(bool on) { follows_checks_ = on; }
  void update_steps(bool on) { updates_steps_ = on; }
  virtual void on_check_passed(const char* /*object*/, const char* /*operation*/) {}
  // Whether on_interface_used is to hear of every event and passed check; a
  // call's kind is null, and found from its object.
  void follow_interfaces(bool on) { follows_interfaces_ = on; }
  virtual void on_interface_used(const char* /*kind*/, const char* /*object*/, const char* /*tag*/, bool /*call*/) {}

 private:
  bool follows_checks_ = false;
  bool follows_interfaces_ = false;
  bool updates_steps_ = false;
};

// Null until the engine's constructor stores itself here.
extern test* current_engine;
// trace_print (host/trace.h) is the same with at most 1999 characters.

// A line for the diagnostic of the test error that follows (standard error
// and the run report, never the result document); at most 2047 characters.
void diagnostic_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Debug entries showing the bytes in hexadecimal, 16 to a line.
void debug_hexdump(const void* address, uint32_t length);
