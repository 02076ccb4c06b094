// The one test engine, the step loop: walks the steps of the queued scripts
// (and of the scripts they include), hands "exe" steps to test objects and
// lets them consume "chk" steps. Each open script is a script_reader (one for
// the queue, one more per "inc" level); the result_writer writes the
// document. main builds the engine; it owns the readers, their buffers (but
// the first, which main lends) and the writer for the life of the process
// and is never destroyed there.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/xml_io.h"
#include "engine/engine_api.h"
#include "engine/result_writer.h"
#include "engine/script_reader.h"

constexpr uint32_t SCRIPT_BUFFER_SIZE = 200000;  // script text held at once
constexpr uint32_t SCRIPT_QUEUE_START = 100;     // paths queued before the queue grows
constexpr uint32_t OBJECTS_LIST_START = 10000;   // bytes of object entries before the list grows
constexpr uint32_t INCLUDE_DEPTH_MAX = 32;       // nested "inc" levels, each with its own buffer
constexpr uint32_t DEBUG_TEXT_MAX = 7999;        // characters of one debug_print entry
constexpr uint32_t TRACE_TEXT_MAX = 1999;        // characters of one trace_print entry

// The cause of the test error that ends a run stopped by SIGINT or SIGTERM.
inline constexpr char STOP_CAUSE[] = "run interrupted";

// From here on SIGINT and SIGTERM (unless the process started with them
// ignored) only ask the run to stop: the handler records the signal, and
// the run ends at its next step, or its next read or compaction of a
// script, with the test error STOP_CAUSE, so the document is finished. A
// second one of the same signal ends the process at once. Calls the signal
// breaks off (a blocked read) are not restarted.
void catch_stop_signals();
// The stop signal received so far, or 0.
int stop_signal_received();

// Ends the process with status once standard output, standard error and the
// result file are flushed (1 instead of 0 when the run report found that an
// output could not be written). No static destructor runs afterwards, so nothing
// can reach the registry or the engine after the document was closed.
[[noreturn]] void end_process(int status);

// The code under test ends the run with a status other than 0 (trace_exit):
// its diagnostic goes to standard error and the run report.
void report_code_under_test_end();

// realloc that ends the run with "out of memory" (the document still closed)
// instead of returning null.
void* engine_allocate(void* old, size_t size);

class test_engine final : public test {
 public:
  // buffer: size bytes for the text of top-level scripts (the caller keeps it
  // alive); included scripts get buffers of the same size. result_path null:
  // the document goes to standard output.
  test_engine(char* buffer, uint32_t size, const char* result_path);
  // Only for hosts that build more than one engine (unit tests): closes the
  // files and releases what the engine allocated; current_engine is cleared.
  ~test_engine();

  void run() override;
  void add_script(const char* path) override;
  // A document that did not reach its file whole ends the process here
  // with "result write failed" and status 1.
  void finish() override;
  uint16_t next_check(const char* name) override;
  void hold() override;
  xml_io* script_doc() override { return &reader().document(); }
  // Called qualified inside the engine (test_engine::error), so that the
  // compiler knows that the call does not return.
  [[noreturn]] void error(const char* cause) override;
  void add_object(const char* name) override;
  void debug_write(const char* text, uint32_t length) override;

  // Loads path into the current reader, or the next queued script when path
  // is null; without one no script is open. A path that does not open is
  // tried in folder too, when one is given.
  void load_script(const char* path, const char* folder = nullptr);
  // Moves to the next step and echoes it; no current step after the last one.
  void advance();

  // The step the loop stands on, in script_doc(); XML_NONE when none.
  uint16_t current_step() const { return reader().current(); }
  // Where a step of script_doc() stands in the file of the current script.
  script_position step_position(uint16_t step) { return reader().position(step); }
  uint32_t queued_count() const { return queue_count_; }
  // Hands every later piece of the result document to sink as well.
  void add_sink(result_sink* sink) { writer_.set_sink(sink); }
  // Scripts entered by "inc" and not yet left.
  uint32_t include_depth() const { return depth_; }

 private:
  script_reader& reader() { return *readers_[depth_]; }
  const script_reader& reader() const { return *readers_[depth_]; }
  void enter_include(uint16_t step);
  void leave_include();
  // A write of the document failed: "Error: result write failed", status 1.
  [[noreturn]] void result_write_failed();
  // Ends the run at a step when the document failed or a stop signal came.
  void stop_if_asked();
  // The current reader answered status (FAILED or STOPPED): ends the run.
  [[noreturn]] void read_failed(script_status status);
  // The diagnostic of a run that ends here with cause (severity "error" or
  // "warning"): written on standard error and, for an error, handed to the
  // run report. Positions are computed only now.
  // always_name_loop: name the step the loop runs even where the place is
  // that step.
  void tell(const char* cause, const char* severity, bool always_name_loop = false);
  // The step as the echo writes it, on one or more lines.
  std::string step_text(const script_reader& reader, uint16_t step) const;

  friend void report_code_under_test_end();

  uint32_t buffer_size_;
  const char** queue_ = nullptr;  // room for queue_capacity_ paths, doubled when full
  uint32_t queue_capacity_ = SCRIPT_QUEUE_START;
  uint32_t queue_count_ = 0;  // 32 bits: a grown queue must not wrap
  uint32_t queue_next_ = 0;
  compaction_scratch scratch_;
  // readers_[0] reads the queued scripts; readers_[1 .. depth_] the included
  // ones, innermost last.
  script_reader* readers_[INCLUDE_DEPTH_MAX + 1] = {};
  uint32_t depth_ = 0;
  uint32_t loop_depth_ = 0;  // the reader whose marked step the step loop runs
  bool hold_ = false;
  bool told_ = false;  // a diagnostic was written
  result_writer writer_;
};
