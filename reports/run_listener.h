// The one route of what a run reports. The engine raises each event once,
// as it happens, to every listener it holds, in the order they were added;
// every output of the runner but the result document is a listener. Events
// carry data: no listener asks another output what happened. The texts an
// event points to live only for the call; a listener copies what it keeps.
// Listeners hear the events from when they are added; none is owned.
#pragma once
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>

// A step echoed into the result document.
struct echoed_step {
  const char* tag;   // its tag
  const char* obj;   // its "obj" attribute; null when missing
  const char* file;  // an "inc" step's "file" attribute; null when missing and for other tags
  const char* xml;   // the step as the writer encoded it, length bytes (not cleaned)
  size_t length;
  // Where its start tag stands: the script as the run opened it, and its
  // line (from 1); null and 0 when unknown.
  const char* script = nullptr;
  uint32_t line = 0;
  // The same for the steps of one opening of one script, so that a
  // listener need not compare its path each step; 0: not told.
  uint32_t script_serial = 0;
};

// A call of the code under test on a double, taken against the step that
// expected it.
struct checked_call {
  const char* object;     // the double
  const char* operation;  // the call it got
  // A failed check: the expected step as the echo writes it ("" when the
  // scripts had ended), and the call as the script should have held it,
  // actual_length bytes (also a debug entry of the document). A passed
  // check: both null, the step being the one just echoed.
  const char* expected;
  const char* actual;
  uint32_t actual_length;
};

// An event a double took from an "exe" step, or a call of the code under
// test that a "chk" step expected (a passed check): its kind of double and
// its tag, both as the doubles' vocabulary spells them.
struct used_interface {
  const char* kind;  // "TestSocket"
  const char* tag;   // "SocketRecvResult"
  bool call;         // a call; else an event
};

// The failure that ends a run, made once where it is known, or a warning.
struct run_failure {
  enum kind_t : uint8_t {
    TEST_ERROR,             // a test error: "Error: CAUSE"
    CODE_UNDER_TEST_ENDED,  // the code under test cannot continue (trace_exit with a status other than 0)
    OUTPUT_FAILED,          // an output could not be written while a script ran (its own line was told)
    ENDED_EARLY,            // the process ended with a status other than 0 and no failure before
    WARNING,                // no failure: an expected assertion ended the run with scripts left
  };
  kind_t kind = TEST_ERROR;
  const char* file = "";   // the script the place is in, as opened ("" before any was)
  uint32_t line = 0;       // 1-based; 0 when unknown
  uint32_t column = 0;     // 1-based; 0 when unknown
  const char* cause = "";  // "check failed"
  const char* text = "";   // the whole diagnostic; its first line is the headline
  // The place is the start tag of the step echoed last (line and column are
  // that step's).
  bool at_last_step = false;
  // TEST_ERROR: the running script as the error entry names it, and whether
  // the result document took that entry (it does not once it failed).
  const char* script = "";
  bool in_document = false;

  // Whether the diagnostic goes to standard error (the others told their
  // own line, or none).
  bool shown() const { return kind == TEST_ERROR || kind == CODE_UNDER_TEST_ENDED || kind == WARNING; }
};

// An output that did not reach its file whole.
struct output_failure {
  const char* cause = "";  // "page write failed"
  const char* what = "";   // "trace page"
  const char* path = "";
  int error = 0;           // an errno; 0 reads as EIO
  bool is_result = false;  // the result document
  // Set by the engine: the run was going, so the running script fails with
  // it (the error event follows); otherwise it is an error of the runner.
  bool ends_run = false;
};

enum script_outcome : uint8_t {
  SCRIPT_NOT_RUN,  // not started (yet)
  SCRIPT_RUNNING,  // started, not yet ended
  SCRIPT_PASSED,   // ran to its end, or to an assertion it expected
  SCRIPT_FAILED,   // the failure of the run happened in it
};

// How the run ended, which decides what the scripts not run are told.
enum run_ending : uint8_t {
  RUN_GOING,      // still running
  RUN_COMPLETED,  // the step loop finished the last script
  RUN_FAILED,     // a failure
  RUN_ASSERTED,   // an assertion the script expected ended the run
  RUN_CUT_SHORT,  // the process ended early without a failure
};

// Where a listener whose output failed says so; the engine is one, and
// raises output_failed to every listener.
class output_monitor {
 public:
  virtual void output_failed(const output_failure& failure) = 0;

 protected:
  ~output_monitor() = default;
};

class run_listener {
 public:
  // Whether the listener takes the events of every step (echoes and debug
  // entries), and of every passed check; asked once, when it is added, so
  // that the others cost a step nothing.
  virtual bool follows_steps() const { return false; }
  virtual bool follows_checks() const { return false; }
  // Whether it takes each event and passed check by the double's kind.
  virtual bool follows_interfaces() const { return false; }

  // The queued scripts, in order (the texts live as long as the run).
  virtual void run_started(const char* const* /*scripts*/, uint32_t /*count*/) {}
  // The engine took queued script index; the one before it has ended.
  virtual void script_started(uint32_t /*index*/, const char* /*path*/) {}
  virtual void step_echoed(const echoed_step& /*step*/) {}
  // A test object announced in the objects section, with its colour (six
  // hex digits).
  virtual void object_added(const char* /*name*/, const char* /*colour*/) {}
  // A debug entry of the result document, length bytes as given to the engine.
  virtual void debug_entry(const char* /*text*/, uint32_t /*length*/) {}
  virtual void check_passed(const checked_call& /*call*/) {}  // only with follows_checks
  virtual void check_failed(const checked_call& /*call*/) {}
  virtual void interface_used(const used_interface& /*used*/) {}  // only with follows_interfaces
  // The failure of the run (the first counts), or a warning.
  virtual void error(const run_failure& /*failure*/) {}
  virtual void warning(const run_failure& /*warning*/) {}
  virtual void output_failed(const output_failure& /*failure*/) {}
  virtual void script_ended(uint32_t /*index*/, const char* /*path*/, script_outcome /*outcome*/) {}
  // The result document is closed: nothing more is written into it. error:
  // the errno of its first failed write (0 when it is whole); path: its path.
  virtual void result_closed(const char* /*path*/, int /*error*/) {}
  // The process ends with status: the last event.
  virtual void run_ended(run_ending /*ending*/, int /*status*/) {}

  // Set by the engine when it adds the listener.
  void watch_outputs(output_monitor* monitor) { monitor_ = monitor; }

 protected:
  ~run_listener() = default;  // never deleted through this view
  // This listener's own output could not be written.
  void tell_output_failure(const output_failure& failure) {
    if (monitor_) monitor_->output_failed(failure);
  }
  // Closes the file of this listener's own output (path, named what in the
  // failure) and tells its failure as cause: error is the errno of its
  // first failed write (0: none), else the flush's or the close's.
  void close_output(FILE* file, int error, const char* cause, const char* what, const char* path) {
    errno = 0;
    if (fflush(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    errno = 0;
    if (fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error == 0) return;
    output_failure failure;
    failure.cause = cause;
    failure.what = what;
    failure.path = path;
    failure.error = error;
    tell_output_failure(failure);
  }

 private:
  output_monitor* monitor_ = nullptr;
};
